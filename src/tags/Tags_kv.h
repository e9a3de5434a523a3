// Where a track meets the tags in its file: the tag facade over the ID3v2
// reader and writer, the routines that move tags between files and tracks
// (files without an ID3v2 tag are read through TagLib, and FLAC, Ogg, Opus
// and M4A files written through it when the user allows it), and the tag
// settings.
#pragma once

#include <QImage>
#include <QString>
#include <atomic>

#include "core/Classes_kv.h"
#include "tags/ID3V2_kv.h"

class TkvTrack;
class TkvTrackList;

// The persisted tag options (section "Tags"; unlisted).
class TkvTagSettings : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool UseWordRules READ UseWordRules WRITE SetUseWordRules)
  Q_PROPERTY(bool UseMasks READ UseMasks WRITE SetUseMasks)
  Q_PROPERTY(bool Cleanup READ Cleanup WRITE SetCleanup)
  Q_PROPERTY(bool WriteOtherFormats READ WriteOtherFormats WRITE SetWriteOtherFormats)

 public:
  TkvTagSettings();
  bool UseWordRules() const { return m_useWordRules; }
  void SetUseWordRules(bool on) { m_useWordRules = on; }
  bool UseMasks() const { return m_useMasks; }
  void SetUseMasks(bool on) { m_useMasks = on; }
  bool Cleanup() const { return m_cleanup; }
  void SetCleanup(bool on) { m_cleanup = on; }
  // "Write tags of FLAC, Ogg, Opus and M4A files" (through TagLib); off, those
  // formats keep "Tag is ReadOnly".
  bool WriteOtherFormats() const { return m_writeOtherFormats; }
  void SetWriteOtherFormats(bool on) { m_writeOtherFormats = on; }
  // For tools that change the options for one run: nothing is ever saved.

 private:
  // Read from any thread without a lock; written on the main thread only.
  std::atomic<bool> m_useWordRules{true};
  std::atomic<bool> m_useMasks{true};
  std::atomic<bool> m_cleanup{true};
  std::atomic<bool> m_writeOtherFormats{false};
};

TkvTagSettings& TagSettings();

// The track fields that live in tags, filled from and written to an ID3v2 tag.
class TkvTags {
 public:
  static constexpr const char* KivoUser = "Kivo-User";
  static constexpr const char* PrivateOwner = "KV-InternalFrame";

  TkvTags();
  void Reset();
  // True when an ID3v2 tag was parsed (the fields are then filled). Tag
  // exceptions pass through. Without withPicture, Picture stays null and
  // HasPicture only says that the tag holds a picture frame: decoding the
  // picture costs more than reading all the rest.
  bool Read(const QString& fileName, bool withPicture = true);
  // Read without the picture for a Write that follows: the file stays locked
  // against other writers until Write or Unlock.
  bool ReadForUpdate(const QString& fileName);
  void Unlock() { m_id3v2.Unlock(); }
  // Writes the fields into the frames and saves; must follow a Read of the
  // same file. Tag exceptions pass through. A file that vanished is reported
  // with a message box and leaves Saved() false.
  void Write();
  // The track-number padding and the word rules a write applies, on their
  // own (for files written through TagLib).
  void PrepareForWrite();
  bool Saved() const { return m_saved; }
  // Replaces the picture. Only an assigned picture is written: the one Read
  // found is a thumbnail and the stored one stays as it is.
  void AssignPicture(const QImage& image);

  TkvID3v2& ID3v2() { return m_id3v2; }

  QString FileName;
  QString Title;
  QString Artist;
  QString Album;
  QString AlbumArtist;
  QString TrackNumber;
  QString Year;
  QString Genre;
  QString Comment;
  quint8 Rating = 0;
  qint32 PlayCount = 0;
  QImage Picture;
  bool HasPicture = false;

 private:
  bool Load(const QString& fileName, bool withPicture, bool forUpdate);

  TkvID3v2 m_id3v2;
  bool m_pictureAssigned = false;
  bool m_saved = false;
};

// Fill the track from its file / write its pending tag changes into the file.
// list (may be null) is locked around every change of the track; tags (may be
// null) is a facade to reuse. Failures are shown and leave the flags as they
// are (a failed write keeps "Tag not Saved").
void ReadTrackTags(TkvTrackList* list, TkvTrack& track, TkvTags* tags = nullptr);
void WriteTrackTags(TkvTrackList* list, TkvTrack& track, TkvTags* tags = nullptr);
// The picture of the file's ID3v2 tag (or, without one, of its Vorbis
// comments or MP4 atoms), or a null image.
QImage ReadTagPicture(const TkvTrack& track);

// Plugs the routines above and the word rules into the library.
void InstallTagHooks();
