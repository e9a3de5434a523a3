/*
 * Holds tracks and ordered lists of them, finds tracks by file name, reports changes and reads and
 * writes the binary list files. A track's notifying setters end in NotifyChanged, which goes
 * through the list's TrackChanged and Notify to DeliverPending and the OnChange callback. All
 * lists share one lock that a thread may take repeatedly; notices raised while it is held wait for
 * the last Unlock. Loading runs from LoadFromFile through ReadFromBytes to ReadRecord, saving from
 * SaveToFile through WriteInSteps to WriteRecords. A save takes the list's save mutex before the
 * shared lock, so it must not be started with the shared lock held.
 */
#include "library/Tracklist_kv.h"

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Streams_kv.h"
#include "fileio/AtomicFile.h"
#include "library/StreamFormats_kv.h"
#include "library/TagHooks_kv.h"

namespace {

// The cast matters where char is signed: bytes of UTF-8 letters above 127 would be negative there,
// count as blanks and be cut from the ends of a text.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Trims characters up to the blank at both ends, as the program always has.
QByteArrayView TrimBlanks(QByteArrayView text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.sliced(first, last - first);
}

// The extension of a file name with its dot: what follows the last "." of the
// last path element, or nothing.
QByteArrayView ExtensionOf(QByteArrayView fileName) {
  // Searches from the end and stops at the first "/", so a dot in a folder name is not taken:
  // "/a.b/song" has no extension, "/a.b/song.mp3" gives ".mp3".
  for (qsizetype i = fileName.size() - 1; i >= 0; --i) {
    const char c = fileName[i];
    if (c == '.') return fileName.sliced(i);
    if (c == '/') break;
  }
  return {};
}

// The type key of a file name or URL and its row in the format table. The key
// is a view into the file name, or a lower-cased scheme kept here.
struct TypeKeyFacts {
  // The key may point into this object's own scheme buffer, so a copy of the struct would still
  // refer to the original. Both the file name and this object must outlive the use of key.
  QByteArrayView key;
  const TkvStreamFormat* format = nullptr;
  char scheme[16];
};

// The extension is tried first and wins over the scheme: a URL whose last element ends in ".mp3"
// gets the key ".mp3". The scheme is used only when the table does not know the extension. With
// neither, the key stays the unknown extension, or empty, and format stays null.
void TypeKeyOf(QByteArrayView fileName, TypeKeyFacts& facts) {
  const QByteArrayView ext = ExtensionOf(fileName);
  facts.key = ext;
  facts.format = StreamFormats().Find(ext);
  if (facts.format) return;
  const qsizetype scheme = fileName.indexOf("://");
  if (scheme < 0) return;
  // A scheme of exactly 16 characters still fits, since no terminating zero is stored; the view
  // carries the length.
  if (scheme > qsizetype(sizeof facts.scheme)) {
    // No scheme of the table is that long; the key still names it.
    facts.key = fileName.first(scheme);
    return;
  }
  for (qsizetype i = 0; i < scheme; ++i) {
    const char c = fileName[i];
    facts.scheme[i] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  facts.key = QByteArrayView(facts.scheme, scheme);
  facts.format = StreamFormats().Find(facts.key);
}

// The flag word with "Tag is ReadOnly" as the format table and the user's
// choice on writing other formats give it. Only rows the user can open for
// writing lose the flag again; elsewhere it stays as it was.
quint16 WithReadOnlyRule(quint16 flags, const TkvStreamFormat* format) {
  if (TagsReadOnly(format)) return quint16(flags | tfTagReadOnly);
  if (format && format->TagsWritableOnRequest) return quint16(flags & ~tfTagReadOnly);
  return flags;
}

// The order here is the order in which StateText joins the texts, separated by commas.
constexpr struct {
  quint16 bit;
  const char* text;
} kFlagTexts[] = {
    {tfNewlyAdded, "Newly added"},        {tfFileNotFound, "File not Found"},
    {tfTagNotRead, "Tag not Read"},       {tfTagNotFound, "Tag not Found"},
    {tfTagNotValid, "Tag not Valid"},     {tfTagNotSupported, "Tag not Supported"},
    {tfTagNotSaved, "Tag not Saved"},     {tfTagReadOnly, "Tag is ReadOnly"},
    {tfTagHasImage, "Tag has Image"},
};

}  // namespace

// ---------------------------------------------------------------------------
// TkvTrack

TkvTagHooks& TagHooks() {
  // Being a local static, the hooks exist from the first call on, whichever part of the program
  // asks first.
  static TkvTagHooks hooks;
  return hooks;
}

TkvTrack::TkvTrack(TkvTrackList* owner) : m_owner(owner) {}

TkvTrack::~TkvTrack() = default;

QString TkvTrack::Text(TextField field) const { return QString::fromUtf8(Utf8(field)); }

// Stores the texts back to back in one block, with m_ends holding where each one stops. The new
// block is filled completely before the old one is released, so the given views may point into the
// track's own present texts, as those from SetText do.
void TkvTrack::SetTexts(const std::array<QByteArrayView, txCount>& texts) {
  // A listed track that gets another file name moves in its list's index.
  const bool renamed = m_listed && m_owner && texts[txFileName] != Utf8(txFileName);
  if (renamed) {
    TkvTrackList::Lock();
    // The index is keyed by a hash of the current name, so the entry must come out before the
    // texts change. Afterwards UnindexFile would look under the new hash and not find it.
    m_owner->UnindexFile(this);
  }
  size_t total = 0;
  for (const QByteArrayView& t : texts) total += size_t(t.size());
  std::unique_ptr<char[]> block(total ? new char[total] : nullptr);
  uint32_t end = 0;
  // Texts "AB", "" and "CDE" give the ends 2, 2 and 5. An empty text has no bytes to copy, and its
  // data pointer may be null, so memcpy is skipped for it.
  for (int i = 0; i < txCount; ++i) {
    if (!texts[i].isEmpty()) std::memcpy(block.get() + end, texts[i].data(), size_t(texts[i].size()));
    end += uint32_t(texts[i].size());
    m_ends[i] = end;
  }
  m_texts = std::move(block);
  if (renamed) {
    m_owner->IndexFile(this);
    TkvTrackList::Unlock();
  }
}

// Changes one text by rebuilding the whole block. False means the text was equal already, which
// lets callers leave out the change notice.
bool TkvTrack::SetText(TextField field, QByteArrayView utf8) {
  if (Utf8(field) == utf8) return false;
  std::array<QByteArrayView, txCount> texts;
  for (int i = 0; i < txCount; ++i) texts[i] = i == field ? utf8 : Utf8(TextField(i));
  // The views point into the old block, which lives until SetTexts replaces it.
  SetTexts(texts);
  return true;
}

bool TkvTrack::RawMode() const { return m_owner && m_owner->RawMode(); }

// In raw mode, which the list sets while loading, the value is stored untrimmed. tagField tells
// NotifyChanged whether the change also has to be written to the file's tag.
void TkvTrack::SetTextField(TextField field, const QString& value, bool trim, bool tagField) {
  const QByteArray utf8 = value.toUtf8();
  const QByteArrayView stored = trim && !RawMode() ? TrimBlanks(utf8) : QByteArrayView(utf8);
  if (SetText(field, stored)) NotifyChanged(tagField);
}

// Copies the values without a change notice of its own; only SetPicturePath below sends one. Owner
// and listing stay as they are. On a listed track the new file name also moves its index entry,
// through SetTexts.
void TkvTrack::Assign(const TkvTrack& source) {
  if (&source == this) return;
  std::array<QByteArrayView, txCount> texts;
  for (int i = 0; i < txCount; ++i) {
    const TextField f = TextField(i);
    // BitRate is not copied; the picture gets a file of its own below.
    texts[i] = (f == txBitRate || f == txPicturePath) ? Utf8(f) : source.Utf8(f);
  }
  SetTexts(texts);
  m_duration = source.m_duration;
  m_rating = source.m_rating;
  m_playCount = source.m_playCount;
  m_flags = source.m_flags;
  m_driveIndex = source.m_driveIndex;
  m_fileDate = source.m_fileDate;

  const QString picture = source.PicturePath();
  if (picture.isEmpty()) return;
  if (picture == QLatin1String(PictureClearMarker)) {
    SetPicturePath(picture);
    return;
  }
  // Each track deletes its picture file when the path changes, so two tracks must not share one.
  // If no temporary name can be had, the track keeps its former picture path.
  const QString copy = NewTempFileName(ProgramFolder() + QLatin1String("tmp"));
  if (copy.isEmpty()) return;
  SetPicturePath(copy);
  // QFile::copy does not overwrite, so a file already standing under the temporary name has to go
  // first.
  QFile::remove(copy);
  QFile::copy(picture, copy);
}

// Also takes over the source's owner, so raw mode follows that list. It does not make the track
// listed, so NotifyChanged stays silent for a track that was not.
void TkvTrack::CopyFrom(const TkvTrack* source) {
  if (!source) return;
  Assign(*source);
  m_owner = source->m_owner;
}

// Empties the values without notice and keeps owner and listing. A listed track stays findable,
// now under the empty file name.
void TkvTrack::Reset() {
  SetTexts({});
  std::fill(std::begin(m_ends), std::end(m_ends), 0u);
  m_duration = 0;
  m_rating = 0;
  m_playCount = 0;
  m_flags = 0;
  m_fileDate = 0;
  m_progress = 0;
  m_driveIndex = -1;
}

int TkvTrack::Index() const { return m_owner ? m_owner->IndexOf(this) : -1; }

QString TkvTrack::StateText(quint16 flags) {
  QString text;
  for (const auto& f : kFlagTexts) {
    if (!(flags & f.bit)) continue;
    if (!text.isEmpty()) text += QLatin1String(", ");
    text += QLatin1String(f.text);
  }
  return text;
}

QString TkvTrack::StateText() const { return StateText(m_flags); }

QString TkvTrack::DisplayFileName() const {
  const QByteArrayView name = Utf8(txFileName);
  const qsizetype slash = name.lastIndexOf('/');
  return QString::fromUtf8(slash >= 0 ? name.sliced(slash + 1) : name);
}

// Looks first at the track's own picture file, then asks the hook to read the file's tag. When the
// hook finds nothing either, the image flag is dropped directly, without a notice, so the next
// call returns at once.
QImage TkvTrack::GetPicture() {
  if (!HasFlag(tfTagHasImage)) return {};
  QImage image;
  const QString path = PicturePath();
  if (!path.isEmpty() && path != QLatin1String(PictureClearMarker)) {
    // SetText is used instead of SetPicturePath because forgetting the path is no edit: it must
    // neither notify nor mark the tag as unsaved.
    if (QFile::exists(path)) image.load(path);
    else SetText(txPicturePath, {});  // a vanished picture file is forgotten quietly
  }
  if (image.isNull() && TagHooks().ReadTagPicture) {
    image = TagHooks().ReadTagPicture(*this);
    if (image.isNull()) m_flags &= quint16(~tfTagHasImage);
  }
  return image;
}

void TkvTrack::SetAlbum(const QString& v) { SetTextField(txAlbum, WordRules(v), true, true); }
void TkvTrack::SetArtist(const QString& v) { SetTextField(txArtist, WordRules(v), true, true); }
void TkvTrack::SetTitle(const QString& v) { SetTextField(txTitle, WordRules(v), true, true); }
void TkvTrack::SetAlbumArtist(const QString& v) {
  SetTextField(txAlbumArtist, WordRules(v), true, true);
}
void TkvTrack::SetGenre(const QString& v) { SetTextField(txGenre, v, true, true); }
void TkvTrack::SetTrackNo(const QString& v) { SetTextField(txTrackNo, v, true, true); }
void TkvTrack::SetYear(const QString& v) { SetTextField(txYear, v, true, true); }
void TkvTrack::SetComment(const QString& v) { SetTextField(txComment, v, true, true); }
void TkvTrack::SetFormat(const QString& v) { SetTextField(txFormat, v, false, false); }
void TkvTrack::SetBitRate(const QString& v) { SetTextField(txBitRate, v, false, false); }

// The rules are passed over in raw mode, so texts are then kept as given.
QString TkvTrack::WordRules(const QString& value) const {
  if (RawMode() || !TagHooks().ApplyWordRules) return value;
  return TagHooks().ApplyWordRules(value);
}

void TkvTrack::SetPlayCount(qint32 value) {
  if (value == m_playCount) return;
  m_playCount = value;
  NotifyChanged(true);
}

void TkvTrack::SetRating(int value) {
  if (value == m_rating) return;
  // A value outside 0 to 7 is stored as 0, so 9 becomes 0 rather than 7.
  m_rating = quint8(value > 7 || value < 0 ? 0 : value);
  NotifyChanged(true);
}

void TkvTrack::SetPicturePath(const QString& value) {
  const QByteArray utf8 = value.toUtf8();
  if (Utf8(txPicturePath) == QByteArrayView(utf8)) return;
  // The old picture file is ours (a temporary copy); it goes with the old path.
  const QString old = PicturePath();
  if (!old.isEmpty() && old != QLatin1String(PictureClearMarker)) QFile::remove(old);
  SetText(txPicturePath, utf8);
  NotifyChanged(true);
}

void TkvTrack::SetDuration(qint32 value) {
  if (value == m_duration) return;
  m_duration = value;
  NotifyChanged(false);
}

void TkvTrack::SetFlags(quint16 value) {
  if (value == m_flags) return;
  m_flags = value;
  NotifyChanged(false);
}

void TkvTrack::SetProgress(qint32 value) {
  if (value == m_progress) return;
  m_progress = value;
  NotifyChanged(false);
}

// The type key, format name and read-only flag all depend on the name, so they are derived again
// after each change. An unchanged name returns early and leaves them alone.
void TkvTrack::SetFileName(const QString& value) {
  if (!SetText(txFileName, value.toUtf8())) return;
  NotifyChanged(false);
  UpdateTypeKey();
}

// A null image stores the clear marker instead of an empty path, which keeps "picture removed"
// apart from "no picture file known".
void TkvTrack::SetPicture(const QImage& image) {
  if (image.isNull()) {
    SetPicturePath(QLatin1String(PictureClearMarker));
    SetFlags(m_flags & quint16(~tfTagHasImage));
    return;
  }
  const QString file = NewTempFileName(ProgramFolder() + QLatin1String("tmp"));
  if (file.isEmpty()) return;
  // Setting the path removes the previous picture file, so it comes before the new image is saved
  // under the new name.
  SetPicturePath(file);
  image.save(file, "JPG");
  SetFlags(m_flags | tfTagHasImage);
}

// Derives type key, format name and read-only flag from the file name. Without notify the values
// are written directly; with it, SetFormat and SetFlags report what really changed.
void TkvTrack::ApplyTypeKey(bool notify) {
  TypeKeyFacts facts;
  // A copy, because the key may be a view into the name and SetText below replaces the block that
  // holds the track's texts.
  const QByteArray fileName = Utf8(txFileName).toByteArray();
  TypeKeyOf(fileName, facts);
  SetText(txTypeKey, facts.key);
  if (!notify) {
    SetText(txFormat, facts.format ? QByteArrayView(facts.format->FormatNameUtf8) : QByteArrayView());
    m_flags = WithReadOnlyRule(m_flags, facts.format);
    return;
  }
  SetFormat(facts.format ? facts.format->FormatName : QString());
  SetFlags(WithReadOnlyRule(m_flags, facts.format));
}

void TkvTrack::UpdateTypeKey() { ApplyTypeKey(true); }

// A track that is in no list is filled silently, without being marked as unsaved. The flag is set
// directly, as SetFlags would send a second notice, and before TrackChanged, so the receiver sees
// it.
void TkvTrack::NotifyChanged(bool tagField) {
  if (!m_owner || !m_listed) return;
  if (tagField && !HasFlag(tfTagNotSupported)) m_flags |= tfTagNotSaved;
  m_owner->TrackChanged(this);
}

// Gives a field in its natural type, numbers as numbers, so that callers can compare them by
// value. An unknown key gives an invalid QVariant.
QVariant TkvTrack::Value(int key) const {
  switch (key) {
    case fkAlbum: return Album();
    case fkArtist: return Artist();
    case fkDuration: return m_duration;
    case fkFileName: return FileName();
    case fkFormat: return Format();
    case fkGenre: return Genre();
    case fkPlayCount: return m_playCount;
    case fkRating: return int(m_rating);
    case fkState: return StateText();
    case fkTitle: return Title();
    case fkTrackNo: return TrackNo();
    case fkYear: return Year();
    case fkAlbumArtist: return AlbumArtist();
    case fkBitRate: return BitRate();
    case fkProgress: return m_progress;
    default: return {};
  }
}

// ---------------------------------------------------------------------------
// The shared lock

void TkvListLock::Lock() {
  // Nested calls such as Remove calling Delete lock again on the same thread, so this mutex has to
  // allow that. The order, m_mutex before m_deferredMutex, must be kept.
  m_mutex.lock();
  std::lock_guard<std::mutex> guard(m_deferredMutex);
  m_holders.fetch_add(1, std::memory_order_acq_rel);
}

void TkvListLock::Unlock() {
  // The thread that releases the lock last delivers the notices held back
  // meanwhile, still holding it so no list can go away under the delivery.
  for (;;) {
    std::vector<TkvTrackList*> due;
    {
      std::lock_guard<std::mutex> guard(m_deferredMutex);
      // m_holders counts nested holds as well. After two Locks by one thread the first Unlock
      // finds 2 and delivers nothing; the second finds 1 and takes the waiting lists.
      if (m_holders.load(std::memory_order_acquire) == 1) due.swap(m_deferred);
      if (due.empty()) {
        // The count drops under the same guard that found no list waiting. Otherwise DeferIfHeld
        // could add a list between the test and the drop, and its notice would lie there until
        // some later Unlock.
        m_holders.fetch_sub(1, std::memory_order_acq_rel);
        break;
      }
    }
    // Runs without m_deferredMutex, because DeliverPending takes the list lock again and Lock
    // needs that mutex. A receiver may cause new notices, so the loop then looks once more.
    for (TkvTrackList* list : due) list->DeliverPending();
  }
  m_mutex.unlock();
}

// True means the notice now waits for the last Unlock. A list waits only once however many changes
// it had, since its pending bits gather them.
bool TkvListLock::DeferIfHeld(TkvTrackList* list) {
  std::lock_guard<std::mutex> guard(m_deferredMutex);
  if (m_holders.load(std::memory_order_acquire) == 0) return false;
  if (std::find(m_deferred.begin(), m_deferred.end(), list) == m_deferred.end())
    m_deferred.push_back(list);
  return true;
}

void TkvListLock::Forget(TkvTrackList* list) {
  std::lock_guard<std::mutex> guard(m_deferredMutex);
  m_deferred.erase(std::remove(m_deferred.begin(), m_deferred.end(), list), m_deferred.end());
}

// ---------------------------------------------------------------------------
// TkvTrackList

TkvListLock& TkvTrackList::SharedLock() {
  static TkvListLock lock;
  return lock;
}

TkvTrackList::TkvTrackList() = default;

TkvTrackList::~TkvTrackList() {
  // The lock keeps a delivery on another thread from using the list meanwhile. Forget must come
  // before Unlock, which would otherwise call DeliverPending on a list being destroyed.
  Lock();
  OnChange = nullptr;
  SharedLock().Forget(this);
  m_randomPool.clear();
  m_ratedPool.clear();
  m_byFile.clear();
  m_tracks.clear();
  Unlock();
}

TkvTrack* TkvTrackList::Get(int index) const {
  return index >= 0 && index < Count() ? m_tracks[size_t(index)].get() : nullptr;
}

int TkvTrackList::IndexOf(const TkvTrack* track) const {
  for (size_t i = 0; i < m_tracks.size(); ++i)
    if (m_tracks[i].get() == track) return int(i);
  return -1;
}

// The list owns the track; the returned pointer holds until the track is removed. It is listed at
// once under an empty file name, and setting the name later moves its index entry.
TkvTrack* TkvTrackList::AddNew() {
  auto track = std::make_unique<TkvTrack>(this);
  TkvTrack* raw = track.get();
  Add(std::move(track));
  return raw;
}

int TkvTrackList::Add(std::unique_ptr<TkvTrack> track) { return Insert(Count(), std::move(track)); }

int TkvTrackList::Insert(int index, std::unique_ptr<TkvTrack> track) {
  {
    TkvListLocker lock;
    // An index outside the list is moved to the nearest end: in a list of three, 99 appends and -1
    // inserts at the front.
    index = std::clamp(index, 0, Count());
    track->m_owner = this;
    track->m_listed = true;
    IndexFile(track.get());
    m_tracks.insert(m_tracks.begin() + index, std::move(track));
    // m_layout counts changes of the tracks' number or order, not of their contents. WriteInSteps
    // compares it to see whether its positions still hold.
    ++m_layout;
    m_modified = true;
  }
  // Called after the inner lock is released, so that without an outer holder the notice is
  // delivered right away.
  Notify(2);
  return index;
}

void TkvTrackList::AddCopies(const TkvTrackList& source) {
  TkvListUpdate update(*this);
  m_tracks.reserve(m_tracks.size() + source.m_tracks.size());
  m_byFile.reserve(m_tracks.size() + source.m_tracks.size());
  for (const auto& t : source.m_tracks) {
    // Each copy is indexed as it is added, so duplicates inside the source
    // are caught too.
    if (Unique && FindIndexed(t->Utf8(TkvTrack::txFileName))) continue;
    // AddNew indexes the copy under an empty name, and Assign then moves it to its real one. As
    // Assign leaves out the bit rate, the copies have none.
    AddNew()->Assign(*t);
  }
}

void TkvTrackList::Clear() {
  Lock();
  // The pools and m_changedTrack hold plain pointers to tracks, so they are emptied before the
  // tracks are destroyed.
  m_randomPool.clear();
  m_ratedPool.clear();
  m_changedTrack = nullptr;
  m_byFile.clear();
  while (!m_tracks.empty()) m_tracks.pop_back();
  m_tracks.shrink_to_fit();
  ++m_layout;
  m_modified = true;
  Unlock();
  Notify(2);
}

// Must run before a track is destroyed, as nothing else clears these plain pointers to it.
void TkvTrackList::RemoveFromPools(TkvTrack* track) {
  auto drop = [track](std::vector<TkvTrack*>& pool) {
    pool.erase(std::remove(pool.begin(), pool.end(), track), pool.end());
  };
  drop(m_randomPool);
  drop(m_ratedPool);
  if (m_changedTrack == track) m_changedTrack = nullptr;
}

void TkvTrackList::Delete(int index) {
  Lock();
  if (index >= 0 && index < Count()) {
    RemoveFromPools(m_tracks[size_t(index)].get());
    UnindexFile(m_tracks[size_t(index)].get());
    m_tracks.erase(m_tracks.begin() + index);
    ++m_layout;
    // Gives memory back only when much lies idle: with 100 tracks left, above a capacity of 264.
    // Single deletions thus seldom copy the whole array.
    if (m_tracks.capacity() > 2 * m_tracks.size() + 64) m_tracks.shrink_to_fit();
    m_modified = true;
  }
  Unlock();
  Notify(2);
}

int TkvTrackList::Remove(TkvTrack* track) {
  // Holding the lock keeps the found index valid until Delete uses it. Delete's notice is deferred
  // meanwhile and goes out at the Unlock below.
  Lock();
  const int index = IndexOf(track);
  if (index >= 0) Delete(index);
  Unlock();
  return index;
}

// Removes many tracks in one pass, with a set for the lookups, instead of searching and shifting
// the list for each. Pointers that are not in this list have no effect.
void TkvTrackList::RemoveTracks(std::vector<TkvTrack*>& tracks) {
  TkvListUpdate update(*this);
  const std::unordered_set<TkvTrack*> doomed(tracks.begin(), tracks.end());
  auto isDoomed = [&doomed](TkvTrack* t) { return doomed.count(t) != 0; };
  const size_t before = m_tracks.size();
  // The file names are needed to find the index entries, so this comes before the tracks are
  // destroyed.
  for (const auto& t : m_tracks)
    if (isDoomed(t.get())) UnindexFile(t.get());
  m_tracks.erase(std::remove_if(m_tracks.begin(), m_tracks.end(),
                                [&](const std::unique_ptr<TkvTrack>& t) { return isDoomed(t.get()); }),
                 m_tracks.end());
  if (m_tracks.size() != before) {
    ++m_layout;
    m_randomPool.erase(std::remove_if(m_randomPool.begin(), m_randomPool.end(), isDoomed),
                       m_randomPool.end());
    m_ratedPool.erase(std::remove_if(m_ratedPool.begin(), m_ratedPool.end(), isDoomed),
                      m_ratedPool.end());
    if (isDoomed(m_changedTrack)) m_changedTrack = nullptr;
    if (m_tracks.capacity() > 2 * m_tracks.size() + 64) m_tracks.shrink_to_fit();
    m_modified = true;
    m_pendingChanges |= pcListChanged;
  }
  // The pointers in it may now refer to destroyed tracks, so the caller's vector is emptied.
  tracks.clear();
}

void TkvTrackList::Move(int from, int to) {
  Lock();
  const int count = Count();
  if (from >= 0 && from < count && to >= 0) {
    // The target is the position after the move: in A, B, C, moving 0 to 2 gives B, C, A. A target
    // past the end means the last place, while a bad source or negative target moves nothing.
    to = std::min(to, count - 1);
    auto moving = std::move(m_tracks[size_t(from)]);
    m_tracks.erase(m_tracks.begin() + from);
    m_tracks.insert(m_tracks.begin() + to, std::move(moving));
    ++m_layout;
  }
  Unlock();
  Notify(2);
}

namespace {
size_t FileNameHash(QByteArrayView fileName) { return qHash(fileName, 0); }
}  // namespace

// The index holds a hash and a plain pointer, not the name. The track's name must not change
// without UnindexFile before and IndexFile after, as SetTexts does.
void TkvTrackList::IndexFile(TkvTrack* track) {
  m_byFile.emplace(FileNameHash(track->Utf8(TkvTrack::txFileName)), track);
}

void TkvTrackList::UnindexFile(TkvTrack* track) {
  auto [first, last] = m_byFile.equal_range(FileNameHash(track->Utf8(TkvTrack::txFileName)));
  // Compares pointers, because tracks with the same file name, or with names of equal hash, share
  // this range.
  for (auto it = first; it != last; ++it) {
    if (it->second == track) {
      m_byFile.erase(it);
      return;
    }
  }
}

TkvTrack* TkvTrackList::FindIndexed(QByteArrayView fileName) const {
  auto [first, last] = m_byFile.equal_range(FileNameHash(fileName));
  TkvTrack* found = nullptr;
  int matches = 0;
  for (auto it = first; it != last; ++it) {
    // Different names can have the same hash, so the name itself decides. The list is walked only
    // when two or more tracks really match; the usual lookup does not depend on the list's length.
    if (it->second->Utf8(TkvTrack::txFileName) != fileName) continue;
    found = it->second;
    ++matches;
  }
  if (matches <= 1) return found;
  // The same file more than once (a queue): the first in list order.
  for (const auto& t : m_tracks)
    if (t->Utf8(TkvTrack::txFileName) == fileName) return t.get();
  return found;
}

TkvTrack* TkvTrackList::FindByFile(const QString& fileName) const {
  const QByteArray wanted = fileName.toUtf8();
  TkvListLocker lock;
  return FindIndexed(wanted);
}

// Only the latest changed track is remembered. When several change under one hold of the lock, a
// single notice goes out with m_changedTrack naming the last.
void TkvTrackList::TrackChanged(TkvTrack* track) {
  Lock();
  m_changedTrack = track;
  m_modified = true;
  Unlock();
  Notify(1);
}

void TkvTrackList::SetPendingChanges(quint8 bits) {
  Lock();
  m_pendingChanges = bits;
  m_modified = true;
  Unlock();
}

void TkvTrackList::SetListFile(const QString& fileName) {
  if (fileName == m_listFile) return;
  // Saved outside the lock: a save takes its own order of locks.
  if (!m_listFile.isEmpty()) SaveToFile();
  Lock();
  m_listFile = fileName;
  Unlock();
}

void TkvTrackList::RefreshTagsReadOnly() {
  Lock();
  for (const auto& t : m_tracks) {
    TypeKeyFacts facts;
    TypeKeyOf(t->Utf8(TkvTrack::txFileName), facts);
    // SetFlags notifies only for tracks whose flag really changes. As the lock is held, those
    // notices become one delivery at the Unlock.
    t->SetFlags(WithReadOnlyRule(t->Flags(), facts.format));
  }
  Unlock();
}

bool TkvTrackList::HasUnsavedTags() const {
  Lock();
  bool unsaved = false;
  for (const auto& t : m_tracks) {
    // Tracks whose file is missing, or whose tag is unsupported or read-only, do not count, as
    // their tags could not be written anyway.
    if (t->HasFlag(tfTagNotSaved) &&
        !(t->Flags() & (tfFileNotFound | tfTagNotSupported | tfTagReadOnly))) {
      unsaved = true;
      break;
    }
  }
  Unlock();
  return unsaved;
}

// The argument is a bit number, not a mask: 1 adds the value 2 and 2 adds the value 4. Numbers
// outside 1 to 7 add no bit but still start a delivery of what is pending.
void TkvTrackList::Notify(quint8 bit) {
  if (bit >= 1 && bit <= 7) {
    Lock();
    m_pendingChanges |= quint8(1u << bit);
    Unlock();
  }
  // Held by anybody: the thread that releases the lock last delivers it.
  if (SharedLock().DeferIfHeld(this)) return;
  DeliverPending();
}

void TkvTrackList::DeliverPending() {
  // Under the lock: another thread may be adding bits meanwhile, and the
  // receiver reads them. It only posts a message, so holding the lock is cheap.
  TkvListLocker lock;
  // Without a track change among the bits, a remembered track would mislead the receiver, so it is
  // cleared before the call.
  if (!(m_pendingChanges & pcTrackChanged)) m_changedTrack = nullptr;
  if (m_pendingChanges && OnChange) OnChange(this);
  // Cleared only after the call, because the receiver reads the pending bits from the list.
  m_changedTrack = nullptr;
  m_pendingChanges = 0;
}

// ---------------------------------------------------------------------------
// List files

quint16 TkvTrackList::ConvertOldFlags(qint32 old) {
  const quint8 low = quint8(old & 0xFF);
  quint16 flags = 0;
  const quint16 map[] = {0, tfNewlyAdded, tfFileNotFound, tfTagNotRead, tfTagNotFound,
                         tfTagNotValid, tfTagNotSupported, tfTagNotSaved, tfTagReadOnly};
  for (int mask = 1; mask <= 8; ++mask)
    if (low & mask) flags |= map[mask];
  return flags;
}

namespace kvdetail {

// Reads a list file from memory. Running past the end raises EReadError.
class RecordReader {
 public:
  explicit RecordReader(QByteArrayView data) : m_data(data) {}
  bool AtEnd() const { return m_pos >= m_data.size(); }

  // Copies the bytes with memcpy because numbers in the file follow texts of any length and are
  // not aligned. The bounds are checked before anything is read.
  template <class T>
  T Number() {
    T value{};
    if (m_pos + qsizetype(sizeof(T)) > m_data.size()) throw EReadError(kEnded);
    std::memcpy(&value, m_data.data() + m_pos, sizeof(T));  // little-endian files, little-endian host
    m_pos += sizeof(T);
    return value;
  }
  QByteArrayView Text() {
    const qint32 length = Number<qint32>();
    // Comparing with the bytes left, rather than adding the length to the position, cannot
    // overflow however large the stored length is.
    if (length < 0 || length > m_data.size() - m_pos)
      throw EReadError(QStringLiteral("Stream read error: a text of %1 bytes does not fit the file")
                           .arg(length));
    // No copy is made: the view is valid only as long as the data given to the reader.
    const QByteArrayView text = m_data.sliced(m_pos, length);
    m_pos += length;
    return text;
  }

  static inline const QString kEnded = QStringLiteral("Stream read error: the file ends early");

 private:
  QByteArrayView m_data;
  qsizetype m_pos = 0;
};

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "list files are read by copying little-endian bytes");

}  // namespace kvdetail

using kvdetail::RecordReader;

void TkvTrackList::ReadFromStream(QIODevice& stream) {
  const QByteArray data = stream.readAll();
  ReadFromBytes(data);
}

// The oldest list files the program ever wrote.
constexpr qint64 kFirstFileVersion = 20000;

// Takes no lock around the reading loop; LoadFromFile holds it for the whole call. Empty data is a
// valid empty list, the counterpart of WriteTo, which writes nothing for one.
void TkvTrackList::ReadFromBytes(QByteArrayView data) {
  if (data.isEmpty()) {
    Clear();
    return;
  }
  // The header is checked before the list is touched: what is not a list
  // file leaves the list as it was (and so it is not saved over that file).
  RecordReader in(data);
  const qint64 version = in.Number<qint64>();
  if (version < kFirstFileVersion)
    throw EReadError(
        QStringLiteral("Stream read error: %1 is not the version of a list file").arg(version));
  const qint32 count = in.Number<qint32>();
  if (count < 0)
    throw EReadError(QStringLiteral("Stream read error: a negative track count (%1)").arg(count));
  Clear();
  m_fileVersion = version;
  if (count == 0) return;
  // Never trust the count for the allocation: a record takes at least 50 bytes.
  m_tracks.reserve(size_t(std::min<qint64>(count, data.size() / 50 + 1)));
  m_byFile.reserve(m_tracks.capacity());
  for (qint32 i = 0; i < count; ++i) {
    // A count larger than what the file holds ends at the end of the file.
    if (in.AtEnd()) throw EReadError(RecordReader::kEnded);
    auto track = std::make_unique<TkvTrack>(this);
    // Read before the track counts as listed, so SetTexts does not look for an index entry that is
    // not there yet. IndexFile follows once the name is known. A record that throws is dropped,
    // while the earlier ones stay.
    ReadRecord(in, *track, m_fileVersion);
    track->m_listed = true;
    IndexFile(track.get());
    m_tracks.push_back(std::move(track));
    ++m_layout;
  }
}

// The fields have no names or markers in the file, so the order of the reads is the format and
// must match WriteRecords for the current version. The texts are views into the file data until
// SetTexts copies them.
void TkvTrackList::ReadRecord(kvdetail::RecordReader& in, TkvTrack& track, qint64 version) {
  using T = TkvTrack;
  // The value is not used, but it has to be read to bring the reader to the first text.
  if (version <= 21000) in.Number<qint32>();
  std::array<QByteArrayView, T::txCount> texts;
  texts[T::txArtist] = in.Text();
  texts[T::txAlbum] = in.Text();
  texts[T::txAlbumArtist] = in.Text();
  texts[T::txGenre] = in.Text();
  texts[T::txTitle] = in.Text();
  texts[T::txFileName] = in.Text();
  track.m_duration = in.Number<qint32>();
  texts[T::txYear] = in.Text();
  texts[T::txTrackNo] = in.Text();
  texts[T::txBitRate] = in.Text();
  track.m_playCount = in.Number<qint32>();
  in.Text();  // the stored format name; the format table's replaces it
  const quint8 rating = in.Number<quint8>();
  track.m_rating = rating > 7 ? 0 : rating;
  if (version == 20000 || version == 21000 || version == 22000 || version == 23000) {
    track.m_flags = ConvertOldFlags(in.Number<qint32>());
  } else if (version >= 24000) {
    const QByteArrayView bits = in.Text();
    quint16 flags = 0;
    // The first character is bit 0, so "101" gives the flags 5. Characters beyond the sixteenth
    // are ignored, and a shorter text leaves the remaining bits clear.
    for (qsizetype i = 0; i < bits.size() && i < 16; ++i)
      if (bits[i] == '1') flags |= quint16(1u << i);
    track.m_flags = flags;
  }
  if (version >= 21000) texts[T::txComment] = in.Text();
  if (version >= 23000) {
    texts[T::txPicturePath] = in.Text();
    track.m_fileDate = in.Number<double>();
  }
  // The key may point into facts, so facts has to live until SetTexts at the end has copied it.
  TypeKeyFacts facts;
  TypeKeyOf(texts[T::txFileName], facts);
  texts[T::txTypeKey] = facts.key;
  texts[T::txFormat] = facts.format ? QByteArrayView(facts.format->FormatNameUtf8) : QByteArrayView();
  track.m_flags = WithReadOnlyRule(track.m_flags, facts.format);
  track.SetTexts(texts);
}

namespace {
// The counterpart of RecordReader: numbers as raw bytes, texts as a 32-bit length followed by
// their UTF-8 bytes, without a terminator.
class RecordWriter {
 public:
  explicit RecordWriter(QByteArray& out) : m_out(out) {}
  template <class T>
  void Number(T value) {
    m_out.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  void Text(QByteArrayView text) {
    Number<qint32>(qint32(text.size()));
    m_out.append(text);
  }

 private:
  QByteArray& m_out;
};
}  // namespace

void TkvTrackList::WriteToStream(QIODevice& stream) const {
  QByteArray out;
  WriteTo(out);
  if (stream.write(out) != out.size())
    throw EKivoError(QStringLiteral("Stream write error: %1").arg(stream.errorString()));
}

void TkvTrackList::WriteTo(QByteArray& out) const {
  out.clear();
  // An empty list becomes an empty file, without even a header; ReadFromBytes accepts that.
  if (m_tracks.empty()) return;
  WriteHeader(out);
  WriteRecords(out, 0, m_tracks.size());
}

void TkvTrackList::WriteHeader(QByteArray& out) const {
  RecordWriter w(out);
  w.Number<qint64>(CurrentFileVersion);
  w.Number<qint32>(qint32(m_tracks.size()));
}

void TkvTrackList::WriteRecords(QByteArray& out, size_t from, size_t to) const {
  size_t estimate = 0;
  // Of the 80 bytes, thirteen text lengths take 52, the numbers 17 and the flag text 10, which
  // makes 79. The buffer therefore seldom has to grow while records are added.
  for (size_t i = from; i < to; ++i) estimate += 80 + m_tracks[i]->TextSize();
  out.reserve(out.size() + qsizetype(estimate));
  RecordWriter w(out);
  const bool radio = Name == QLatin1String("Radio");
  char flagText[10];
  for (size_t i = from; i < to; ++i) {
    const TkvTrack* t = m_tracks[i].get();
    using T = TkvTrack;
    w.Text(t->Utf8(T::txArtist));
    w.Text(t->Utf8(T::txAlbum));
    w.Text(t->Utf8(T::txAlbumArtist));
    w.Text(t->Utf8(T::txGenre));
    w.Text(t->Utf8(T::txTitle));
    w.Text(t->Utf8(T::txFileName));
    w.Number<qint32>(t->m_duration);
    w.Text(t->Utf8(T::txYear));
    w.Text(t->Utf8(T::txTrackNo));
    w.Text(t->Utf8(T::txBitRate));
    w.Number<qint32>(t->m_playCount);
    w.Text(t->Utf8(T::txFormat));
    w.Number<quint8>(t->m_rating);
    if (radio) {
      // The field stays in the record with length 0, so the fields after it keep their places. On
      // loading, the flags start at 0 and only the read-only rule sets one.
      w.Text({});
    } else {
      // Writes ten characters, bit 0 first: flags 5 become "1010000000". A flag above bit 9 would
      // need a longer text here; the reader takes up to 16.
      for (int b = 0; b < 10; ++b) flagText[b] = (t->m_flags & (1u << b)) ? '1' : '0';
      w.Text(QByteArrayView(flagText, 10));
    }
    w.Text(t->Utf8(T::txComment));
    w.Text(t->Utf8(T::txPicturePath));
    w.Number<double>(t->m_fileDate);
  }
}

// Returns false when the order changed between two steps; out then holds a partial list and must
// not be used. The next call clears it and begins again.
bool TkvTrackList::WriteInSteps(QByteArray& out) {
  // Each step holds the lock for a few thousand tracks only, so that the
  // windows never wait long. Tracks changed after their step was written
  // leave the list modified; a list whose order changed is begun again.
  constexpr size_t kStep = 4096;
  quint64 layout = 0;
  size_t count = 0;
  {
    TkvListLocker lock;
    out.clear();
    count = m_tracks.size();
    layout = m_layout;
    if (count == 0) return true;
    WriteHeader(out);
  }
  // With 10000 tracks the steps are 0 to 4096, 4096 to 8192 and 8192 to 10000. Between them other
  // threads can get the lock.
  for (size_t from = 0; from < count; from += kStep) {
    TkvListLocker lock;
    if (m_layout != layout) return false;
    WriteRecords(out, from, std::min(count, from + kStep));
  }
  return true;
}

TkvListFileData::~TkvListFileData() { Release(); }

// Ends the validity of the views handed out by Bytes, whether they point into the mapping or into
// m_read. It may be called repeatedly, as the members return to their empty state.
void TkvListFileData::Release() {
  if (m_map) ::munmap(m_map, m_mapSize);
  if (m_fd >= 0) ::close(m_fd);
  m_map = nullptr;
  m_mapSize = 0;
  m_fd = -1;
  m_read.clear();
  m_bytes = {};
}

bool TkvListFileData::Open(const QString& fileName, QString* error) {
  Release();
  // The reason is made into a text before Release runs, because closing the file may change errno.
  auto fail = [this, error](const QString& reason) {
    Release();
    if (error) *error = reason;
    return false;
  };
  // Not blocking: opening a pipe for reading would wait for a writer.
  m_fd = ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return fail(QString::fromLocal8Bit(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("not a regular file, so not a list file"));
  if (st.st_size > MaxBytes)
    return fail(QStringLiteral("%1 bytes is larger than a list file can be (%2 bytes at most)")
                    .arg(qint64(st.st_size))
                    .arg(MaxBytes));
  const auto size = std::size_t(st.st_size);
  // An empty file is a success with no bytes. It returns here because mmap refuses a length of 0.
  if (size == 0) return true;
  // Parsed straight from the mapped file: no copy of a library's megabytes.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, m_fd, 0);
  if (map != MAP_FAILED) {
    m_map = map;
    m_mapSize = size;
    m_bytes = QByteArrayView(static_cast<const char*>(map), qsizetype(size));
    return true;
  }
  // Reached when the file system cannot map files: the content is read in the ordinary way. One
  // read may deliver less than asked for, hence the loop, and an interrupted one is repeated.
  m_read.resize(qsizetype(size));
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(m_fd, m_read.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (n == 0) break;  // shortened meanwhile
    got += std::size_t(n);
  }
  m_read.truncate(qsizetype(got));
  m_bytes = m_read;
  return true;
}

// From here until LoadFromFile has finished, SaveToFile refuses to write, so a list still empty
// cannot replace its stored file.
void TkvTrackList::ExpectLoad() { m_loadPending = true; }

// Holds the lock throughout, so other threads see the list before or after the load, not halfway.
// Errors do not leave this method; they are shown and logged.
void TkvTrackList::LoadFromFile() {
  Lock();
  m_rawMode = true;
  m_damaged = false;
  try {
    if (!m_listFile.isEmpty() && QFile::exists(m_listFile)) {
      TkvListFileData file;
      QString error;
      if (!file.Open(m_listFile, &error))
        throw EKivoError(QStringLiteral("Cannot open file \"%1\". %2").arg(m_listFile, error));
      // From here on a failure leaves a file that was not read whole.
      m_damaged = true;
      ReadFromBytes(file.Bytes());
      m_damaged = false;
      // ReadFromBytes marks the list as modified through Clear, but after a full load it equals
      // its file.
      m_modified = false;
    } else {
      // No file holds no tracks: the list is what is stored.
      Clear();
      m_modified = false;
    }
  } catch (const std::exception& e) {
    // Quiet: the tracks read before the damage stay.
    ShowError(QString::fromUtf8(e.what()), false);
    Log(QStringLiteral("Error! List %1 not read whole: %2").arg(Name, QString::fromUtf8(e.what())),
        QStringLiteral("Tracklist"));
  }
  // Drops the notices that Clear raised during the load. The Unlock then has nothing to deliver,
  // and Notify below reports the finished list once.
  m_pendingChanges = 0;
  m_rawMode = false;
  m_loadPending = false;
  Unlock();
  Notify(2);
}

bool TkvTrackList::KeepDamagedFile() {
  if (!QFileInfo::exists(m_listFile)) return true;  // nothing left to keep
  const QString stem = m_listFile + QLatin1Char('.') + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
  QString kept = stem + QLatin1String(".damaged");
  // A name already taken is not overwritten: after ".damaged" come "-2.damaged", "-3.damaged" and
  // so on, until a free one is found.
  for (int n = 2; QFileInfo::exists(kept); ++n) kept = stem + QStringLiteral("-%1.damaged").arg(n);
  // A second name for the same file: the list file stays whole until the new
  // one replaces it. Where links are not possible, a copy.
  const bool kept_ = ::link(QFile::encodeName(m_listFile).constData(), QFile::encodeName(kept).constData()) == 0 ||
                     QFile::copy(m_listFile, kept);
  if (!kept_) {
    Log(QStringLiteral("Error! List %1 not saved: its damaged file could not be kept as %2").arg(Name, kept),
        QStringLiteral("Tracklist"));
    return false;
  }
  Log(QStringLiteral("Warning! List %1 did not load whole: its damaged file is kept as %2").arg(Name, kept),
      QStringLiteral("Tracklist"));
  // Cleared only when the file has been kept. After a failure it stays set, and the next save
  // tries again instead of overwriting the file.
  m_damaged = false;
  return true;
}

void TkvTrackList::SaveToFile() {
  if (m_listFile.isEmpty()) return;
  // Lets one save of this list run at a time. It is held while the file is written, whereas the
  // shared lock is released, so other threads can work on the lists.
  std::lock_guard<std::mutex> saving(m_saveMutex);
  QString fileName;
  QByteArray data;
  {
    TkvListLocker lock;
    fileName = m_listFile;
    if (fileName.isEmpty()) return;
    if (m_loadPending) {
      Log(QStringLiteral("Warning! List %1 not saved: it has not been loaded yet").arg(Name),
          QStringLiteral("Tracklist"));
      return;
    }
    if (m_damaged && !KeepDamagedFile()) return;
    // A change from here on marks it modified again.
    m_modified = false;
  }
  bool written = false;
  // After three tries that were each broken by a change of order, the list is written under one
  // hold of the lock, which cannot be interrupted.
  for (int attempt = 0; attempt < 3 && !written; ++attempt) written = WriteInSteps(data);
  if (!written) {
    // Reordered all the while: written in one step.
    TkvListLocker lock;
    WriteTo(data);
  }
  try {
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    QString error;
    if (!kvio::WriteFileAtomically(fileName, data, &error))
      throw EKivoError(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, error));
  } catch (const std::exception& e) {
    {
      TkvListLocker lock;
      // The content did not reach the disk, so the list counts as modified again and SaveLists
      // will try it once more.
      m_modified = true;
    }
    ShowError(QString::fromUtf8(e.what()), false);
    Log(QStringLiteral("Error! List %1 not saved: %2").arg(Name, QString::fromUtf8(e.what())),
        QStringLiteral("Tracklist"));
  }
}

// The pool may have been rebuilt or shortened since the caller chose the index, so it is checked
// under the lock; one that is too large does nothing.
void TkvTrackList::TakeFromRandomPool(std::size_t index) {
  TkvListLocker lock;
  if (index < m_randomPool.size()) m_randomPool.erase(m_randomPool.begin() + std::ptrdiff_t(index));
}

void TkvTrackList::TakeFromRatedPool(std::size_t index) {
  TkvListLocker lock;
  if (index < m_ratedPool.size()) m_ratedPool.erase(m_ratedPool.begin() + std::ptrdiff_t(index));
}

// Fills both pools anew with plain pointers, leaving out tracks whose file was not found. Lists
// that remove tracks on playing get no rated pool.
void TkvTrackList::RebuildRandomPools(const TkvRatingTypes& ratings) {
  TkvListLocker lock;
  m_randomPool.clear();
  m_ratedPool.clear();
  auto consider = [&](TkvTrack* t) {
    if (!t || t->HasFlag(tfFileNotFound)) return;
    m_randomPool.push_back(t);
    if (!RemoveOnPlay && ratings.Contains(TkvRatingType(t->Rating()))) m_ratedPool.push_back(t);
  };
  // With a view, only the tracks it shows are taken, so a filter also limits random play. Rows
  // without a track give null, which consider skips.
  if (View) {
    const int rows = View->RowCount();
    for (int r = 0; r < rows; ++r) consider(View->RowTrack(r));
  } else {
    for (const auto& t : m_tracks) consider(t.get());
  }
}
