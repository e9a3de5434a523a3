#include "tags/Tags_kv.h"

#include <QFile>
#include <QFileInfo>
#include <limits>
#include <memory>
#include <optional>

#include "audio/StreamInfo_kv.h"
#include "core/Helpers_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "library/Genres_kv.h"
#include "library/StreamFormats_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"
#include "tags/OtherTags_kv.h"
#include "tags/TagUtil_kv.h"

// ---------------------------------------------------------------------------
// Settings

TkvTagSettings::TkvTagSettings() : TKivoObject(true) {
  SetSettingsName(QStringLiteral("Tags"));
  SetPersistent(true);
}

TkvTagSettings& TagSettings() { return SingletonOf<TkvTagSettings>(); }

// ---------------------------------------------------------------------------
// The facade

namespace {

const QByteArray kLanguage = QByteArrayLiteral("eng");
const QByteArray kPrivateData = QByteArrayLiteral("Reserved");

// The genre a bare number stands for, or none when it is no genre number.
QString GenreName(QStringView number) {
  if (number.isEmpty() || number.size() > 3) return QString();
  for (QChar c : number)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return QString();
  const int id = number.toInt();
  return id < GenreCount ? GenreNames().at(id) : QString();
}

// "(17)Rock" is Rock; "(17)" alone and a bare "17" are the genre of that
// number (older writers leave only the reference); an unknown reference reads
// as no genre, an unknown bare number as itself.
// ID3v1-style genre references such as "(17)" stand in front of the text
// (several may follow each other; "((" starts a text with a parenthesis). Only
// those are taken off: "Rock (Live)" stays as it is.
QString GenreFromTcon(const QString& tcon) {
  QStringView rest(tcon);
  QStringView lastRef;
  while (rest.startsWith(QLatin1Char('(')) && !rest.startsWith(QLatin1String("(("))) {
    const qsizetype close = rest.indexOf(QLatin1Char(')'));
    if (close < 0) break;
    lastRef = rest.sliced(1, close - 1);
    rest = rest.sliced(close + 1);
  }
  if (!rest.isEmpty()) {
    if (rest.startsWith(QLatin1String("(("))) return rest.sliced(1).toString();
    if (lastRef.isNull()) {
      const QString name = GenreName(tcon);  // a bare number
      return name.isEmpty() ? tcon : name;
    }
    return rest.toString();
  }
  if (lastRef == QLatin1String("RX")) return QStringLiteral("Remix");
  if (lastRef == QLatin1String("CR")) return QStringLiteral("Cover");
  return GenreName(lastRef);
}

}  // namespace

TkvTags::TkvTags() = default;

void TkvTags::Reset() {
  FileName.clear();
  Title.clear();
  Artist.clear();
  Album.clear();
  AlbumArtist.clear();
  TrackNumber.clear();
  Year.clear();
  Genre.clear();
  Comment.clear();
  Rating = 0;
  PlayCount = 0;
  Picture = QImage();
  HasPicture = false;
  m_pictureAssigned = false;
  m_saved = false;
  m_id3v2.Reset();
}

bool TkvTags::Read(const QString& fileName, bool withPicture) { return Load(fileName, withPicture, false); }

bool TkvTags::ReadForUpdate(const QString& fileName) { return Load(fileName, false, true); }

bool TkvTags::Load(const QString& fileName, bool withPicture, bool forUpdate) {
  Reset();
  FileName = fileName;
  if (!m_id3v2.LoadFromFile(fileName, forUpdate)) return false;
  Title = m_id3v2.GetText("TIT2");
  Artist = m_id3v2.GetText("TPE1");
  // Older versions of the program kept the album artist in TSOP.
  AlbumArtist = m_id3v2.FindFrame("TPE2") >= 0 ? m_id3v2.GetText("TPE2") : m_id3v2.GetText("TSOP");
  Album = m_id3v2.GetText("TALB");
  Year = m_id3v2.GetText("TYER");
  // A 2.4 tag keeps the year in its recording time. Once the program has
  // written the tag, its TYER frame counts, even empty (a cleared year).
  if (Year.isEmpty() && (m_id3v2.MajorVersion() == 4 || m_id3v2.FindFrame("TYER") < 0))
    Year = m_id3v2.GetText("TDRC").left(4);
  TrackNumber = m_id3v2.GetText("TRCK");
  Comment = m_id3v2.GetComment(kLanguage, QString());
  Genre = GenreFromTcon(m_id3v2.GetText("TCON"));
  if (withPicture)
    AssignPicture(m_id3v2.GetPicture());
  else
    HasPicture = m_id3v2.FindFrame("APIC") >= 0;
  m_pictureAssigned = false;
  const TkvPopularimeter popm = m_id3v2.GetPopularimeter(KivoUser);
  Rating = popm.Rating;
  PlayCount = qint32(qMin<quint32>(popm.Counter, quint32(std::numeric_limits<qint32>::max())));
  return true;
}

void TkvTags::AssignPicture(const QImage& image) {
  Picture = image;
  HasPicture = !image.isNull();
  m_pictureAssigned = true;
}

void TkvTags::PrepareForWrite() {
  // One digit gets a leading zero; no track number stays none.
  if (TrackNumber.size() == 1) TrackNumber.prepend(QLatin1Char('0'));
  if (TagSettings().UseWordRules()) {
    Title = ApplyWordRules(Title);
    Artist = ApplyWordRules(Artist);
    Album = ApplyWordRules(Album);
    AlbumArtist = ApplyWordRules(AlbumArtist);
  }
}

void TkvTags::Write() {
  m_saved = false;
  if (TagSettings().Cleanup()) m_id3v2.RemoveGeneralObject();
  PrepareForWrite();
  m_id3v2.SetText("TIT2", Title);
  m_id3v2.SetText("TPE1", Artist);
  m_id3v2.SetText("TALB", Album);
  // TPE2 is what other taggers show as the album artist; a TSOP frame of an
  // earlier save is left as it is.
  m_id3v2.SetText("TPE2", AlbumArtist);
  m_id3v2.SetText("TYER", Year);
  m_id3v2.SetText("TCON", Genre);
  m_id3v2.SetText("TRCK", TrackNumber);
  m_id3v2.SetComment(kLanguage, QString(), Comment);
  // The picture read from the tag is only a thumbnail of the stored one:
  // writing it back would shrink the user's cover at every save.
  // No picture means none at all, not one less.
  if (m_pictureAssigned && Picture.isNull()) m_id3v2.RemovePictures();
  else if (m_pictureAssigned) m_id3v2.SetPicture(Picture);
  m_id3v2.SetPopularimeter(KivoUser, Rating, quint32(qMax(PlayCount, 0)));
  m_id3v2.SetPrivate(PrivateOwner, kPrivateData);
  m_saved = m_id3v2.SaveToFile();
  if (!m_saved) ShowError(QStringLiteral("Saving Tags failed... MSG0012.TEST"));
}

// ---------------------------------------------------------------------------
// Tracks and files

namespace {

// Holds the list lock for one group of track changes; no list, no lock.
class TrackGuard {
 public:
  explicit TrackGuard(TkvTrackList* list) : m_list(list) {
    if (m_list) TkvTrackList::Lock();
  }
  ~TrackGuard() {
    if (m_list) TkvTrackList::Unlock();
  }
  TrackGuard(const TrackGuard&) = delete;
  TrackGuard& operator=(const TrackGuard&) = delete;

 private:
  TkvTrackList* m_list;
};

bool FileExists(const QString& fileName) {
  const QFileInfo info(fileName);
  return !fileName.isEmpty() && info.exists() && !info.isDir();
}

void ShowFailure(const std::exception& e) { ShowError(QString::fromUtf8(e.what())); }
void ShowUnknownFailure() { ShowError(QStringLiteral("Unknown error while reading or writing tags")); }

constexpr quint16 kReadClears = tfFileNotFound | tfTagNotRead | tfTagNotFound | tfTagNotValid | tfTagHasImage;
constexpr quint16 kWriteClears = tfNewlyAdded | tfTagNotRead | tfTagNotFound | tfTagNotValid | tfTagNotSaved;

// The text fields a tag and a track share, from the tag.
void SetTextFields(TkvTrack& track, const TkvTags& tags) {
  track.SetArtist(tags.Artist);
  track.SetTitle(tags.Title);
  track.SetAlbum(tags.Album);
  track.SetAlbumArtist(tags.AlbumArtist);
  track.SetGenre(tags.Genre);
  track.SetTrackNo(tags.TrackNumber);
  track.SetYear(tags.Year);
}

// Marks the track "File not Found" when its file is gone; true then.
bool MarkIfMissing(TkvTrackList* list, TkvTrack& track, const QString& fileName) {
  if (FileExists(fileName)) return false;
  TrackGuard guard(list);
  track.SetFlags(track.Flags() | tfFileNotFound);
  return true;
}

}  // namespace

void ReadTrackTags(TkvTrackList* list, TkvTrack& track, TkvTags* tags) {
  try {
    QString fileName;
    QString typeKey;
    {
      TrackGuard guard(list);
      if (track.HasFlag(tfTagNotSaved) || track.HasFlag(tfTagNotSupported)) return;
      fileName = track.FileName();
      typeKey = track.TypeKey();
    }
    if (MarkIfMissing(list, track, fileName)) return;
    {
      TrackGuard guard(list);
      if (!track.HasFlag(tfTagNotFound)) {
        track.SetArtist(QString());
        track.SetTitle(QString());
        track.SetAlbum(QString());
        track.SetGenre(QString());
        track.SetTrackNo(QString());
        track.SetYear(QString());
        track.SetComment(QString());
      }
      // Clearing the fields marked the tag unsaved; it was not before.
      track.SetFlags(track.Flags() & quint16(~(kReadClears | tfTagNotSaved)));
    }
    // Duration and bit rate from the stream facts; only files have them.
    const TkvEngineKind engine = EngineClassFor(typeKey);
    const bool hasEngine = engine != TkvEngineKind::None;
    TkvStreamInfo info;
    if (engine == TkvEngineKind::File) ReadFileStreamInfo(fileName, info);

    std::unique_ptr<TkvTags> own;
    if (!tags) {
      own = std::make_unique<TkvTags>();
      tags = own.get();
    }
    // The flag is all a track keeps of the picture.
    const bool id3v2 = tags->Read(fileName, false);
    TkvOtherTags other;
    if (!id3v2 && hasEngine) other = ReadOtherTags(fileName);
    const double fileDate = FileDateOrZero(fileName);

    TrackGuard guard(list);
    if (hasEngine) {
      track.SetDuration(qint32(info.Duration));
      track.SetBitRate(QString::number(info.BitRate));
    }
    if (id3v2) {
      SetTextFields(track, *tags);
      track.SetPlayCount(tags->PlayCount);
      track.SetRating(tags->Rating);
      track.SetComment(tags->Comment);
      if (tags->HasPicture) track.SetFlags(track.Flags() | tfTagHasImage);
    } else if (!other.Empty()) {
      track.SetArtist(other.Artist);
      track.SetTitle(other.Title);
      track.SetAlbum(other.Album);
      track.SetGenre(other.Genre);
      track.SetTrackNo(other.TrackNumber);
      track.SetYear(other.Year);
      track.SetComment(other.Comment);
      if (!other.AlbumArtist.isEmpty()) track.SetAlbumArtist(other.AlbumArtist);
      if (other.Rating) track.SetRating(other.Rating);
      if (other.PlayCount) track.SetPlayCount(other.PlayCount);
      if (other.HasPicture) track.SetFlags(track.Flags() | tfTagHasImage);
    } else {
      track.SetFlags(track.Flags() | tfTagNotFound);
    }
    if (track.Artist().isEmpty() || track.Title().isEmpty()) {
      if (track.Title().isEmpty()) track.SetTitle(NameWithoutExtension(fileName));
      if (!track.HasFlag(tfTagNotFound)) track.SetFlags(track.Flags() | tfTagNotValid);
    }
    track.SetFileDate(fileDate);
    track.SetFlags(track.Flags() & quint16(~tfTagNotSaved));
  } catch (const std::exception& e) {
    ShowFailure(e);
  } catch (...) {
    ShowUnknownFailure();
  }
}

namespace {

// The picture a write stores: none keeps the stored one, a null image
// removes it.
std::optional<QImage> PictureToWrite(const QString& picturePath) {
  if (picturePath == QLatin1String(TkvTrack::PictureClearMarker)) return QImage();
  if (!FileExists(picturePath)) return std::nullopt;
  QImage image;
  if (!image.load(picturePath)) throw EKivoError(QStringLiteral("The picture %1 cannot be read").arg(picturePath));
  return image;
}

// Writes the fields of a FLAC, Ogg, Opus or M4A file through TagLib; the
// facade only prepares the texts as an ID3v2 write would.
void WriteThroughTagLib(TkvTags& tags, const std::optional<QImage>& picture) {
  tags.PrepareForWrite();
  TkvOtherTags fields;
  fields.Artist = tags.Artist;
  fields.Title = tags.Title;
  fields.Album = tags.Album;
  fields.AlbumArtist = tags.AlbumArtist;
  fields.Genre = tags.Genre;
  fields.TrackNumber = tags.TrackNumber;
  fields.Year = tags.Year;
  fields.Comment = tags.Comment;
  fields.Rating = tags.Rating;
  fields.PlayCount = tags.PlayCount;
  tags.HasPicture = WriteOtherTags(tags.FileName, fields, picture).HasPicture;
}

}  // namespace

void WriteTrackTags(TkvTrackList* list, TkvTrack& track, TkvTags* tags) {
  try {
    QString fileName, artist, title, album, albumArtist, genre, trackNo, year, comment, picturePath, typeKey;
    qint32 playCount = 0;
    quint8 rating = 0;
    {
      TrackGuard guard(list);
      if (!track.HasFlag(tfTagNotSaved) || track.HasFlag(tfTagNotSupported) || track.HasFlag(tfTagReadOnly))
        return;
      fileName = track.FileName();
      artist = track.Artist();
      title = track.Title();
      album = track.Album();
      albumArtist = track.AlbumArtist();
      genre = track.Genre();
      trackNo = track.TrackNo();
      year = track.Year();
      comment = track.Comment();
      playCount = track.PlayCount();
      rating = track.Rating();
      picturePath = track.PicturePath();
      typeKey = track.TypeKey();
    }
    // Formats written through TagLib, only while the user allows it (a flag
    // set before the setting changed does not count).
    const TkvStreamFormat* format = StreamFormats().Find(typeKey);
    const bool throughTagLib = format && format->TagsReadOnly && format->TagsWritableOnRequest;
    if (throughTagLib && TagsReadOnly(format)) return;
    if (MarkIfMissing(list, track, fileName)) return;

    std::unique_ptr<TkvTags> own;
    if (!tags) {
      own = std::make_unique<TkvTags>();
      tags = own.get();
    }
    // Keeps the frames the program does not manage; the stored picture is
    // only rewritten when the track has a new one. The file stays locked
    // against other writers from this read to the write.
    struct Unlock {
      TkvTags* tags;
      ~Unlock() { tags->Unlock(); }
    } unlock{tags};
    if (throughTagLib) {
      tags->Reset();
      tags->FileName = fileName;
    } else {
      tags->ReadForUpdate(fileName);
    }
    tags->Artist = artist;
    tags->Title = title;
    tags->Album = album;
    tags->AlbumArtist = albumArtist;
    tags->Genre = genre;
    tags->TrackNumber = trackNo;
    tags->Year = year;
    tags->PlayCount = playCount;
    tags->Rating = rating;
    tags->Comment = comment;
    const std::optional<QImage> picture = PictureToWrite(picturePath);
    if (throughTagLib) {
      WriteThroughTagLib(*tags, picture);
    } else {
      if (picture) tags->AssignPicture(*picture);
      tags->Write();
      // A vanished file was reported by Write; the edits stay pending.
      if (!tags->Saved()) return;
    }
    const double fileDate = FileDateOrZero(fileName);

    TrackGuard guard(list);
    SetTextFields(track, *tags);
    track.SetPicturePath(QString());  // deletes a temporary picture file
    track.SetFileDate(fileDate);
    quint16 flags = track.Flags() & quint16(~kWriteClears);
    flags = tags->HasPicture ? quint16(flags | tfTagHasImage) : quint16(flags & ~tfTagHasImage);
    track.SetFlags(flags);
  } catch (const std::exception& e) {
    ShowFailure(e);
  } catch (...) {
    ShowUnknownFailure();
  }
}

QImage ReadTagPicture(const TkvTrack& track) {
  try {
    QString fileName;
    {
      // The owner's lock keeps the texts still while they are copied.
      TrackGuard guard(track.Owner());
      if (track.HasFlag(tfTagNotSaved) || track.HasFlag(tfTagNotSupported)) return QImage();
      fileName = track.FileName();
    }
    if (!FileExists(fileName)) return QImage();
    TkvID3v2 id3v2;
    if (id3v2.LoadFromFile(fileName)) return id3v2.GetPicture();
    // Vorbis comments and MP4 atoms keep pictures too.
    QImage picture;
    ReadOtherTags(fileName, &picture);
    return picture;
  } catch (const std::exception& e) {
    ShowFailure(e);
  } catch (...) {
    ShowUnknownFailure();
  }
  return QImage();
}

void InstallTagHooks() {
  // Made here, on the main thread, rather than by the first worker reading
  // tags. The word lists are loaded with the library, not here.
  TagSettings();
  TkvTagHooks& hooks = TagHooks();
  hooks.ReadTrackTags = [](TkvTrackList* lockOwner, TkvTrack& track) { ReadTrackTags(lockOwner, track); };
  hooks.ReadTagPicture = [](const TkvTrack& track) { return ReadTagPicture(track); };
  hooks.WriteOtherFormats = [] { return TagSettings().WriteOtherFormats(); };
  hooks.ApplyWordRules = [](const QString& text) {
    return TagSettings().UseWordRules() ? ApplyWordRules(text) : text;
  };
}
