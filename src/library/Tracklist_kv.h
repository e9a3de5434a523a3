// Tracks and track lists.
//
// A TkvTrack is one entry of a list: a music file, a radio URL or a CD track,
// with its tag fields, rating, play count and state flags. Its texts are kept
// as UTF-8 in one block, so a library of a hundred thousand tracks costs
// little more than its texts.
//
// A TkvTrackList owns its tracks, keeps them in order, is saved to and loaded
// from a binary list file, carries the two random pools, and reports every
// change through one notice (OnChange) that is held back while any thread
// holds the lock shared by all lists.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QImage>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/Types_kv.h"

class TkvTrackList;
namespace kvdetail {
class RecordReader;
}

// State flags of a track.
enum TkvTrackFlag : quint16 {
  tfNone0 = 0x0001,
  tfNewlyAdded = 0x0002,
  tfFileNotFound = 0x0004,
  tfTagNotRead = 0x0008,
  tfTagNotFound = 0x0010,
  tfTagNotValid = 0x0020,
  tfTagNotSupported = 0x0040,
  tfTagNotSaved = 0x0080,
  tfTagReadOnly = 0x0100,
  tfTagHasImage = 0x0200,
};

// Field keys by which the grids and other services name a track's fields.
enum TkvFieldKey : int {
  fkAlbum = 1, fkArtist = 2, fkDuration = 3, fkFileName = 4, fkFormat = 5, fkGenre = 6,
  fkPlayCount = 7, fkRating = 8, fkState = 9, fkTitle = 10, fkTrackNo = 11, fkYear = 12,
  fkAlbumArtist = 13, fkBitRate = 14, fkPicture = 15, fkProgress = 16,
};

class TkvTrack {
 public:
  // The picture path that says: the picture was removed, delete the tag's
  // picture when the tags are saved.
  static constexpr const char* PictureClearMarker = "kivo://picture/clear";
  static constexpr quint16 NewTrackFlags = tfNewlyAdded | tfTagNotRead;

  explicit TkvTrack(TkvTrackList* owner = nullptr);
  ~TkvTrack();
  TkvTrack(const TkvTrack&) = delete;
  TkvTrack& operator=(const TkvTrack&) = delete;

  // Copies the fields (not BitRate, Progress or Owner), without notices. A
  // source picture file is copied into a temporary file of the copy's own.
  void Assign(const TkvTrack& source);
  // Assign, and take the source's owner.
  void CopyFrom(const TkvTrack* source);
  // Every field empty or 0, DriveIndex -1; no notice.
  void Reset();

  QString Album() const { return Text(txAlbum); }
  QString Artist() const { return Text(txArtist); }
  QString FileName() const { return Text(txFileName); }
  QString Format() const { return Text(txFormat); }
  QString Genre() const { return Text(txGenre); }
  QString Title() const { return Text(txTitle); }
  QString TrackNo() const { return Text(txTrackNo); }
  QString Year() const { return Text(txYear); }
  QString AlbumArtist() const { return Text(txAlbumArtist); }
  QString BitRate() const { return Text(txBitRate); }
  QString Comment() const { return Text(txComment); }
  QString TypeKey() const { return Text(txTypeKey); }
  QString PicturePath() const { return Text(txPicturePath); }
  qint32 Duration() const { return m_duration; }
  qint32 PlayCount() const { return m_playCount; }
  quint8 Rating() const { return m_rating; }
  quint16 Flags() const { return m_flags; }
  bool HasFlag(quint16 flag) const { return (m_flags & flag) != 0; }
  qint32 DriveIndex() const { return m_driveIndex; }
  double FileDate() const { return m_fileDate; }
  qint32 Progress() const { return m_progress; }
  TkvTrackList* Owner() const { return m_owner; }

  // Position in the owner list, or -1.
  int Index() const;
  // The texts of the set flags in bit order, joined by ", ".
  QString StateText() const;
  static QString StateText(quint16 flags);
  // FileName without its folder.
  QString DisplayFileName() const;

  // The picture, when the track has one: from its picture file, else from the
  // tag. A vanished picture file is forgotten quietly.
  QImage GetPicture();

  // Setters do nothing when the value is the same; otherwise they store it
  // and tell the owner (tag fields also mark the tag "not saved").
  void SetAlbum(const QString& value);
  void SetArtist(const QString& value);
  void SetTitle(const QString& value);
  void SetAlbumArtist(const QString& value);
  void SetGenre(const QString& value);
  void SetTrackNo(const QString& value);
  void SetYear(const QString& value);
  void SetComment(const QString& value);
  void SetPlayCount(qint32 value);
  void SetRating(int value);  // above 7 becomes 0
  void SetPicturePath(const QString& value);
  void SetDuration(qint32 value);
  void SetFormat(const QString& value);
  void SetFlags(quint16 value);
  void SetBitRate(const QString& value);
  void SetProgress(qint32 value);
  void SetFileName(const QString& value);
  void SetDriveIndex(qint32 value) { m_driveIndex = value; }
  void SetFileDate(double value) { m_fileDate = value; }
  // Stores an image as the track's picture (in a temporary file) or, with a
  // null image, marks the picture removed.
  void SetPicture(const QImage& image);

  // TypeKey from FileName, then the format name and "Tag is ReadOnly" from the
  // format table.
  void UpdateTypeKey();
  // Tells the owner that this track changed.
  void NotifyChanged(bool tagField);

  // Grid access by field key.
  QVariant Value(int key) const;

  // Raw UTF-8 of a text field, without conversion (for files and sorting).
  enum TextField : uint8_t {
    txAlbum, txArtist, txFileName, txFormat, txGenre, txTitle, txTrackNo, txYear,
    txAlbumArtist, txBitRate, txComment, txTypeKey, txPicturePath, txCount
  };
  // Inline: the filter scans call it for every track and field.
  QByteArrayView Utf8(TextField field) const {
    const uint32_t start = field == 0 ? 0 : m_ends[field - 1];
    return QByteArrayView(m_texts.get() + start, qsizetype(m_ends[field] - start));
  }
  // Bytes of all texts together.
  size_t TextSize() const { return m_ends[txCount - 1]; }

 private:
  friend class TkvTrackList;

  QString Text(TextField field) const;
  void SetTexts(const std::array<QByteArrayView, txCount>& texts);
  bool SetText(TextField field, QByteArrayView utf8);
  void SetTextField(TextField field, const QString& value, bool trim, bool tagField);
  QString WordRules(const QString& value) const;
  void ApplyTypeKey(bool notify);
  bool RawMode() const;

  TkvTrackList* m_owner = nullptr;
  // All texts back to back; m_ends[i] is where text i ends.
  std::unique_ptr<char[]> m_texts;
  uint32_t m_ends[txCount] = {};
  double m_fileDate = 0;
  qint32 m_duration = 0;
  qint32 m_playCount = 0;
  qint32 m_driveIndex = -1;
  qint32 m_progress = 0;
  quint16 m_flags = NewTrackFlags;
  quint8 m_rating = 0;
  bool m_listed = false;  // in its owner's list (not only pointing at it)
};

// The rows a view of a list shows, in its order and after its filter; set on
// the list by the grid data source that shows it.
class IkvListRows {
 public:
  virtual ~IkvListRows() = default;
  virtual int RowCount() const = 0;
  // The track of a row, or none for a row without one (a group row).
  virtual TkvTrack* RowTrack(int row) const = 0;
  // The list reported a change; called with the lock held, on the thread that
  // delivered the notice.
  virtual void Refresh() {}
};

// The lock shared by all track lists: re-entrant, and it knows whether any
// thread holds it. Notices held back while it is held are delivered by the
// thread that releases it last.
class TkvListLock {
 public:
  void Lock();
  void Unlock();
  bool Held() const { return m_holders.load(std::memory_order_acquire) > 0; }

 private:
  friend class TkvTrackList;
  // Keeps the list's notice for the last release when anybody holds the lock.
  bool DeferIfHeld(TkvTrackList* list);
  void Forget(TkvTrackList* list);

  std::recursive_mutex m_mutex;
  std::atomic<int> m_holders{0};
  std::mutex m_deferredMutex;
  std::vector<TkvTrackList*> m_deferred;
};

class TkvTrackList {
 public:
  // PendingChanges bits.
  enum : quint8 { pcTrackChanged = 2, pcListChanged = 4 };
  static constexpr qint64 CurrentFileVersion = 24000;

  TkvTrackList();
  ~TkvTrackList();
  TkvTrackList(const TkvTrackList&) = delete;
  TkvTrackList& operator=(const TkvTrackList&) = delete;

  static TkvListLock& SharedLock();
  static void Lock() { SharedLock().Lock(); }
  static void Unlock() { SharedLock().Unlock(); }
  void BeginUpdate() { Lock(); }
  void EndUpdate() {
    Unlock();
    Notify(0);
  }

  int Count() const { return int(m_tracks.size()); }
  TkvTrack* Get(int index) const;
  int IndexOf(const TkvTrack* track) const;
  TkvTrack* AddNew();
  int Add(std::unique_ptr<TkvTrack> track);
  int Insert(int index, std::unique_ptr<TkvTrack> track);
  void AddCopies(const TkvTrackList& source);
  void Clear();
  void Delete(int index);
  int Remove(TkvTrack* track);
  // Deletes each given track that is in the list, then empties the given list.
  void RemoveTracks(std::vector<TkvTrack*>& tracks);
  void Move(int from, int to);
  // The first track whose file name is exactly the given one (Linux names
  // differ by letter case); a hash lookup.
  TkvTrack* FindByFile(const QString& fileName) const;
  void TrackChanged(TkvTrack* track);
  void SetPendingChanges(quint8 bits);
  void SetListFile(const QString& fileName);
  bool HasUnsavedTags() const;
  // Sets or clears "Tag is ReadOnly" on every track after the user changed
  // whether the tags of other formats may be written.
  void RefreshTagsReadOnly();

  // A damaged file is read as far as it goes; the next save first keeps it
  // whole beside the new one (NAME.DATE.damaged) and is not done when that
  // fails.
  void LoadFromFile();
  // Never writes over the file before the list was loaded from it (when a
  // load is expected) nor before a damaged file was kept. The tracks are
  // written out under the lock, the file without it.
  void SaveToFile();
  // A load from the list file is due: until LoadFromFile has run, the list is
  // not saved over its file.
  void ExpectLoad();
  bool LoadPending() const { return m_loadPending.load(); }
  // The last load did not read the whole file.
  bool Damaged() const { return m_damaged; }
  // Reads a list from a stream of any version; the list is cleared first.
  // Throws EReadError when a text runs past the end, and when the version or
  // the count cannot be those of a list file; what was read stays.
  void ReadFromStream(QIODevice& stream);
  void ReadFromBytes(QByteArrayView data);
  void WriteToStream(QIODevice& stream) const;
  // The list file's bytes.
  void WriteTo(QByteArray& out) const;

  void RebuildRandomPools(const TkvRatingTypes& ratings);
  const std::vector<TkvTrack*>& RandomPool() const { return m_randomPool; }
  const std::vector<TkvTrack*>& RatedPool() const { return m_ratedPool; }
  // Takes one entry out of a pool (the track stays in the list).
  void TakeFromRandomPool(std::size_t index);
  void TakeFromRatedPool(std::size_t index);

  // Delivers pending notices (bit 1..7 adds that bit first).
  void Notify(quint8 bit);

  std::function<void(TkvTrackList*)> OnChange;
  TkvTrack* ChangedTrack() const { return m_changedTrack; }
  quint8 PendingChanges() const { return m_pendingChanges; }

  bool Unique = false;
  bool RemoveOnPlay = false;
  IkvListRows* View = nullptr;
  QString Name;
  QString Caption;
  QString ListFile() const { return m_listFile; }
  qint64 FileVersion() const { return m_fileVersion; }
  bool Modified() const { return m_modified; }
  void SetModified(bool modified) { m_modified = modified; }
  bool RawMode() const { return m_rawMode; }
  // Changes whenever tracks are added, removed or moved; read it under the
  // lock.
  quint64 LayoutStamp() const { return m_layout; }

  // Old (20000..23000) flag values to the current flag word.
  static quint16 ConvertOldFlags(qint32 old);

 private:
  void WriteHeader(QByteArray& out) const;
  void WriteRecords(QByteArray& out, size_t from, size_t to) const;
  // WriteTo in steps of the lock; false when the order changed meanwhile.
  bool WriteInSteps(QByteArray& out);
  // Keeps the damaged file beside the list file; false when it could not.
  bool KeepDamagedFile();
  friend class TkvListLock;
  void RemoveFromPools(TkvTrack* track);
  // The file-name index; call with the lock held.
  friend class TkvTrack;
  void IndexFile(TkvTrack* track);
  void UnindexFile(TkvTrack* track);
  TkvTrack* FindIndexed(QByteArrayView fileName) const;
  void ReadRecord(kvdetail::RecordReader& in, TkvTrack& track, qint64 version);
  void DeliverPending();

  std::vector<std::unique_ptr<TkvTrack>> m_tracks;
  std::vector<TkvTrack*> m_randomPool;
  std::vector<TkvTrack*> m_ratedPool;
  // Tracks by the hash of their file name, so that finding a file never
  // walks a library of a hundred thousand tracks.
  std::unordered_multimap<size_t, TkvTrack*> m_byFile;
  TkvTrack* m_changedTrack = nullptr;
  quint8 m_pendingChanges = 0;
  QString m_listFile;
  qint64 m_fileVersion = 0;
  bool m_modified = false;
  bool m_rawMode = false;
  bool m_damaged = false;
  quint64 m_layout = 0;  // counts the changes of which tracks are where
  std::atomic<bool> m_loadPending{false};
  std::mutex m_saveMutex;  // one save of the list at a time, in order
};

// The bytes of a list file, mapped when the system allows it and read whole
// otherwise. Only a regular file of at most MaxBytes is taken: a device, a
// pipe or a folder is never read (reading /dev/zero would never end).
class TkvListFileData {
 public:
  // Larger than any library; a list of 100000 tracks takes some 30 MB.
  static constexpr qint64 MaxBytes = qint64(512) * 1024 * 1024;

  TkvListFileData() = default;
  ~TkvListFileData();
  TkvListFileData(const TkvListFileData&) = delete;
  TkvListFileData& operator=(const TkvListFileData&) = delete;

  // False with the reason (fit to show after the file name) when the file
  // cannot be read or is not a list file by its kind or size.
  bool Open(const QString& fileName, QString* error);
  QByteArrayView Bytes() const { return m_bytes; }

 private:
  void Release();

  int m_fd = -1;
  void* m_map = nullptr;
  std::size_t m_mapSize = 0;
  QByteArray m_read;  // when the file could not be mapped
  QByteArrayView m_bytes;
};

// Holds the lock shared by all lists for a scope.
class TkvListLocker {
 public:
  TkvListLocker() { TkvTrackList::Lock(); }
  ~TkvListLocker() { TkvTrackList::Unlock(); }
  TkvListLocker(const TkvListLocker&) = delete;
  TkvListLocker& operator=(const TkvListLocker&) = delete;
};

// BeginUpdate/EndUpdate of a list for a scope: its notices arrive as one at
// the end.
class TkvListUpdate {
 public:
  explicit TkvListUpdate(TkvTrackList& list) : m_list(list) { m_list.BeginUpdate(); }
  ~TkvListUpdate() { m_list.EndUpdate(); }
  TkvListUpdate(const TkvListUpdate&) = delete;
  TkvListUpdate& operator=(const TkvListUpdate&) = delete;

 private:
  TkvTrackList& m_list;
};
