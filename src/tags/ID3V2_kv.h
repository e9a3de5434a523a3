// The ID3v2 tag at the start of an audio file: read (versions 2.3 and 2.4)
// into a list of frames, a handful of frame kinds read and changed, and the
// list written back as version 2.3. The only code that touches the bytes of
// an ID3v2 tag. One instance works on one file at a time, on one thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <vector>

#include "core/Classes_kv.h"
#include "fileio/AtomicFile.h"

class ETags : public EKivoError {
 public:
  using EKivoError::EKivoError;
};
class EV2ReadFailOpen : public ETags {
 public:
  using ETags::ETags;
};
class EV2TagUnreadable : public ETags {
 public:
  using ETags::ETags;
};
class EV2WriteFailOpen : public ETags {
 public:
  using ETags::ETags;
};
class EV2InternalError : public ETags {
 public:
  using ETags::ETags;
};

struct TkvFrameHeader {
  // The stored header: identifier, size (as stored), status flags, format flags.
  char Raw[10] = {};
  // The additional header bytes that follow it in the file.
  QByteArray ExtraBytes;

  QByteArray Id() const { return QByteArray(Raw, 4); }
};

struct TkvFrame {
  TkvFrameHeader Header;
  QByteArray Data;  // after the additional header bytes; still compressed when Compression
  bool TagAlterPreservation = false;
  bool FileAlterPreservation = false;
  bool ReadOnly = false;
  bool GroupingIdentity = false;
  bool Compression = false;
  bool Encryption = false;
  bool Unsynchronisation = false;
  bool DataLengthIndicator = false;
  quint32 DecompressedSize = 0;
  quint8 EncryptionMethod = 0;
  quint8 GroupId = 0;
  // Set when the program stored this frame's data (its text is already in a
  // form a 2.3 reader understands).
  bool Changed = false;
  // Flags that the version read does not define: the frame is never decoded,
  // and a 2.3 frame is written back byte for byte.
  bool UnknownFlags = false;
};

using TkvFrames = std::vector<TkvFrame>;

struct TkvPopularimeter {
  quint8 Rating = 0;
  quint32 Counter = 0;
};

class TkvID3v2 {
 public:
  // The largest tag the reader accepts; bigger ones are refused as unreadable.
  static constexpr qint64 MaxTagSize = 256 * 1024 * 1024;

  TkvID3v2();
  ~TkvID3v2();
  TkvID3v2(const TkvID3v2&) = delete;
  TkvID3v2& operator=(const TkvID3v2&) = delete;

  void Reset();
  // True when a 2.3 or 2.4 tag was parsed; false (no exception) when the file
  // is missing, has no "ID3" header, another major version or a damaged size
  // (see Damaged). Throws EV2ReadFailOpen / EV2TagUnreadable. With forUpdate
  // the file stays locked against other writers (an advisory lock) until
  // SaveToFile, Unlock, Reset or the next load.
  bool LoadFromFile(const QString& fileName, bool forUpdate = false);
  // Writes the frames as a 2.3 tag into FileName(): in place when the new tag
  // is as long as the old one, otherwise through a new file renamed over the
  // old. False when the file no longer exists. Throws EV2WriteFailOpen when
  // the file is not the one read (changed or replaced since), EV2TagUnreadable
  // for a damaged tag, EV2InternalError or ETags. Releases the lock.
  bool SaveToFile();
  void Unlock();
  // The tag read could not be parsed whole: it is never written over.
  bool Damaged() const { return m_damaged; }

  int FindFrame(const QByteArray& id, int startIndex = 0);
  int AddFrame(const QByteArray& id);  // returns the new frame's index
  void DeleteFrame(int index);
  void ClearFrames();
  void ResetFrameFlags(int index);
  void DecompressFrame(int index);

  // Texts are UTF-8 QStrings in memory; see the .cpp for how they are written.
  QString GetText(const QByteArray& id);
  void SetText(const QByteArray& id, const QString& text);

  int FindComment(const QByteArray& language, const QString& description);
  QString GetComment(const QByteArray& language, const QString& description);
  void SetComment(const QByteArray& language, const QString& description, const QString& text);

  int FindPrivate(const QByteArray& owner);
  void SetPrivate(const QByteArray& owner, const QByteArray& bytes);

  int FindPopularimeter(const QByteArray& email);
  TkvPopularimeter GetPopularimeter(const QByteArray& email);
  void SetPopularimeter(const QByteArray& email, quint8 rating, quint32 counter);

  // The first picture, fitted into 150 x 150 and re-encoded as JPEG quality
  // 80; a null image when there is none or it cannot be decoded.
  QImage GetPicture();
  // A null image deletes the first APIC frame.
  void SetPicture(const QImage& image);
  // Deletes every APIC frame, readable or not.
  void RemovePictures();
  void RemoveGeneralObject();

  QString FileName() const { return m_fileName; }
  bool TagPresent() const { return m_tagPresent; }
  int MajorVersion() const { return m_majorVersion; }
  int Revision() const { return m_revision; }
  bool FlagUnsynchronisation() const { return m_flags & 0x80; }
  bool FlagExtendedHeader() const { return m_flags & 0x40; }
  bool FlagExperimental() const { return m_flags & 0x20; }
  bool FlagFooter() const { return m_flags & 0x10; }
  bool CrcPresent() const { return m_crcPresent; }
  quint32 Crc() const { return m_crc; }
  bool IsUpdate() const { return m_isUpdate; }
  bool RestrictionsPresent() const { return m_restrictionsPresent; }
  quint8 Restrictions() const { return m_restrictions; }
  qint64 TagSize() const { return m_tagSize; }
  qint64 TotalSize() const { return m_totalSize; }
  int ExtHeaderSize() const { return m_extHeaderSize; }
  const TkvFrames& Frames() const { return m_frames; }
  int FrameCount() const { return int(m_frames.size()); }
  int PaddingSize() const { return m_paddingSize; }

 private:
  // Parses the tag body read from file offset 10 (header already decoded);
  // false when the tag is to be refused as damaged.
  bool ParseBody(QByteArray body);
  void WriteInPlace(int fd, const QByteArray& path, const QByteArray& tag);
  void Rewrite(int fd, const QString& target, const QByteArray& tag);
  // Whether the file open as fd and named by path is still the one read.
  bool IsFileRead(int fd, const QByteArray& path) const;

  // An open descriptor that closes itself.
  class Descriptor {
   public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept;
    int Get() const { return m_fd; }
    void Close();

   private:
    int m_fd = -1;
  };

  QString m_fileName;
  bool m_tagPresent = false;
  int m_majorVersion = 0;
  int m_revision = 0;
  quint8 m_flags = 0;
  bool m_crcPresent = false;
  quint32 m_crc = 0;
  bool m_isUpdate = false;
  bool m_restrictionsPresent = false;
  quint8 m_restrictions = 0;
  qint64 m_tagSize = 0;
  qint64 m_totalSize = 0;
  int m_extHeaderSize = 0;
  TkvFrames m_frames;
  int m_paddingSize = 0;
  bool m_damaged = false;
  // The file as read, and its lock while it is held for an update.
  kvio::FileIdentity m_identity;
  Descriptor m_lock;
};

// A picture's bytes (any format the image codecs read) as a tag shows it:
// fitted into 150 x 150 and re-encoded as JPEG quality 80; a null image when
// they cannot be decoded.
QImage TagPictureFromBytes(QByteArray bytes);
