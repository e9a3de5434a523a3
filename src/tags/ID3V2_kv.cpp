#include "tags/ID3V2_kv.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr qint64 kHeaderSize = 10;
// Room for the header and the extended header of a written tag.
// The written tag has no extended header: TagLib (and the players built on
// it) misread the 2.3 extended header and then find no frame at all.
constexpr qint64 kWrittenHeaders = 10;
constexpr qint64 kDefaultPadding = 1012;
constexpr qint64 kMaxPadding = 2024;
// Inflation stops here: a hostile frame must not make us allocate without end.
constexpr qint64 kMaxInflated = 16 * 1024 * 1024;
constexpr qint64 kMaxInflateRatio = 1000;
// Pictures larger than this are refused before they are decoded.
constexpr qint64 kMaxPicturePixels = 25 * 1000 * 1000;
constexpr int kPictureBox = 150;

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString ReadFailOpenText(const QString& file) {
  return QStringLiteral(
             "Unable to read the ID3V2x tags (%1)\r\n\r\nThe file couldn't be opened for "
             "reading\r\n\r\nMake sure that the file isn't opened in another application\r\n"
             "Check if the file exists and is valid (Size > 0Kb)\r\nCheck that the file isn't "
             "located on a network drive that's suddenly unreachable")
      .arg(file);
}

QString TagUnreadableText(const QString& file) {
  return QStringLiteral(
             "Unable to read the ID3V2x tags (%1)\r\nThe file was opened correctly but became "
             "suddenly unareadable\r\nPerhaps the file is damaged or is not a valid MP3-file...?")
      .arg(file);
}

QString InternalErrorText(const QString& file) {
  return QStringLiteral(
             "Unable to write the ID3V2x tags (%1)\r\n\r\nBuilding the TagHeader resulted in a "
             "checksum error\r\nPlease report it when this error occurs")
      .arg(file);
}

QString ReadOnlyText(const QString& file, int error) {
  return QStringLiteral(
             "Unable to write the ID3V2x tags (%1)\r\n\r\nThe file is read-only. Trying to make "
             "it writeable failed.\r\nWindows returned error: %2")
      .arg(file, SystemError(error));
}

QString WriteFailOpenText(const QString& file) {
  return QStringLiteral(
             "Unable to write the ID3V2x tags (%1)\r\n\r\nMake sure that the file isn't opened "
             "in another application\r\nCheck if the file exists and is valid (Size > 0Kb)\r\n"
             "Check that the file isn't located on a network drive that's suddenly unreachable")
      .arg(file);
}

QString BackupFailText(const QString& file, const QString& error) {
  return QStringLiteral(
             "Unable to write the ID3V2x tags (%1)\r\n\r\nCould not create backup (by renaming "
             "the file)\r\nWindows returned error: %2")
      .arg(file, error);
}

quint8 ByteAt(const QByteArray& d, qsizetype i) { return quint8(d.at(i)); }

quint32 BigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const uchar*>(p);
  return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// Weighted 2^(7(n-1)) .. 1; bit 7 is not masked, as other readers do not
// either, which is why a tag size can exceed 2^28.
quint64 Syncsafe(const char* p, int n) {
  const auto* u = reinterpret_cast<const uchar*>(p);
  quint64 value = 0;
  for (int i = 0; i < n; ++i) value = value * 128 + u[i];
  return value;
}

void PutBigEndian32(char* p, quint32 value) {
  p[0] = char(value >> 24);
  p[1] = char(value >> 16);
  p[2] = char(value >> 8);
  p[3] = char(value);
}

QByteArray BigEndianBytes(quint32 value) {
  QByteArray out(4, Qt::Uninitialized);
  PutBigEndian32(out.data(), value);
  return out;
}

// Reverses unsynchronisation: the 0x00 inserted after every 0xFF goes.
QByteArray Deunsync(const QByteArray& in) {
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    out.append(in.at(i));
    if (quint8(in.at(i)) == 0xFF && i + 1 < in.size() && in.at(i + 1) == 0) ++i;
  }
  return out;
}

bool IsIdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only the identifier tells a frame: its size may take every byte of its field.
bool IsFrameHeader(const char* h) {
  return IsIdChar(h[0]) && IsIdChar(h[1]) && IsIdChar(h[2]) && IsIdChar(h[3]);
}

bool IsWide(int encoding) { return encoding == 1 || encoding == 2; }
int TerminatorLength(int encoding) { return IsWide(encoding) ? 2 : 1; }

// The index of the terminator of the string starting at pos, or -1.
qsizetype FindTerminator(const QByteArray& d, qsizetype pos, int encoding) {
  if (!IsWide(encoding)) return d.indexOf('\0', pos);
  for (qsizetype i = pos; i + 1 < d.size(); i += 2)
    if (d.at(i) == 0 && d.at(i + 1) == 0) return i;
  return -1;
}

QString DecodeUtf16(const char* p, qsizetype bytes, bool bigEndian) {
  QString out(bytes / 2, Qt::Uninitialized);
  const auto* u = reinterpret_cast<const uchar*>(p);
  for (qsizetype i = 0; i < out.size(); ++i) {
    const uchar hi = bigEndian ? u[2 * i] : u[2 * i + 1];
    const uchar lo = bigEndian ? u[2 * i + 1] : u[2 * i];
    out[i] = QChar(char16_t((hi << 8) | lo));
  }
  return out;
}

// One string without its terminator. Under encoding 1 a string without its
// own mark keeps the byte order of the one before (bigEndian carries it).
QString DecodeString(const QByteArray& raw, int encoding, bool& bigEndian) {
  QString out;
  switch (encoding) {
    case 0:
      out = QString::fromLatin1(raw);
      break;
    case 1: {
      qsizetype skip = 0;
      if (raw.size() >= 2 && ByteAt(raw, 0) == 0xFF && ByteAt(raw, 1) == 0xFE) {
        bigEndian = false;
        skip = 2;
      } else if (raw.size() >= 2 && ByteAt(raw, 0) == 0xFE && ByteAt(raw, 1) == 0xFF) {
        bigEndian = true;
        skip = 2;
      }
      out = DecodeUtf16(raw.constData() + skip, raw.size() - skip, bigEndian);
      break;
    }
    case 2:
      out = DecodeUtf16(raw.constData(), raw.size(), true);
      break;
    case 3:
      out = QString::fromUtf8(raw);
      break;
    default:
      return QString();
  }
  // A stray byte-order mark is no part of the text.
  if (out.startsWith(QChar(0xFEFF))) out.remove(0, 1);
  return out;
}

// The strings from pos to the end of d, joined by "; " (2.4 frames may hold
// several); empty ones, such as those left by trailing terminators, are
// dropped so that no zero ever reaches a QString.
QString DecodeValues(const QByteArray& d, qsizetype pos, int encoding, bool& bigEndian) {
  if (encoding < 0 || encoding > 3) return QString();
  QStringList values;
  while (pos < d.size()) {
    qsizetype end = FindTerminator(d, pos, encoding);
    if (end < 0) end = d.size();
    const QString value = DecodeString(d.mid(pos, end - pos), encoding, bigEndian);
    if (!value.isEmpty()) values.append(value);
    pos = end + TerminatorLength(encoding);
  }
  return values.join(QStringLiteral("; "));
}

QString DecodeValues(const QByteArray& d, qsizetype pos, int encoding) {
  bool bigEndian = false;
  return DecodeValues(d, pos, encoding, bigEndian);
}

bool FitsLatin1(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xFF; });
}

// The encoding a 2.3 reader understands for these texts: ISO-8859-1 when it
// can carry them, otherwise UTF-16 with a mark.
quint8 ChooseEncoding(std::initializer_list<QString> texts) {
  for (const QString& text : texts)
    if (!FitsLatin1(text)) return 1;
  return 0;
}

QByteArray Utf16WithMark(const QString& text) {
  QByteArray out("\xFF\xFE", 2);
  out.reserve(2 + text.size() * 2);
  for (QChar c : text) {
    out.append(char(c.unicode() & 0xFF));
    out.append(char(c.unicode() >> 8));
  }
  return out;
}

QByteArray EncodeString(const QString& text, quint8 encoding) {
  return encoding == 0 ? text.toLatin1() : Utf16WithMark(text);
}

QByteArray Terminator(quint8 encoding) { return QByteArray(TerminatorLength(encoding), '\0'); }

// Strict decoding for the conversion to 2.3: data that does not decode
// cleanly is left alone rather than changed.
std::optional<QString> DecodeStrict(const QByteArray& raw, int encoding) {
  if (encoding == 2) {
    if (raw.size() % 2 != 0) return std::nullopt;
    bool bigEndian = true;
    return DecodeString(raw, 2, bigEndian);
  }
  QStringDecoder decoder(QStringConverter::Utf8);
  QString text = decoder(raw);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Rewrites the strings of d from pos as UTF-16 with a mark: count strings, each
// terminated, or all strings to the end when count < 0. What follows them is
// kept as it is. None when a string is not cleanly encoded.
std::optional<QByteArray> StringsToUtf16(const QByteArray& d, qsizetype pos, int count,
                                         int encoding) {
  QByteArray out = d.left(pos);
  int done = 0;
  while (pos < d.size() && (count < 0 || done < count)) {
    qsizetype end = FindTerminator(d, pos, encoding);
    const bool terminated = end >= 0;
    if (!terminated) {
      if (count >= 0) return std::nullopt;
      end = d.size();
    }
    const std::optional<QString> text = DecodeStrict(d.mid(pos, end - pos), encoding);
    if (!text) return std::nullopt;
    if (!text->isEmpty()) out += Utf16WithMark(*text);
    if (terminated) out += QByteArray(2, '\0');
    pos = terminated ? end + TerminatorLength(encoding) : d.size();
    ++done;
  }
  if (count >= 0 && done < count) return std::nullopt;
  out += d.mid(pos);
  out[0] = 1;
  return out;
}

// Encodings 2 and 3 exist only since 2.4; a frame written into a 2.3 tag gets
// its texts as UTF-16 with a mark instead, where its layout is known.
void MakeReadableFor23(TkvFrame& frame) {
  if (frame.Changed || frame.UnknownFlags || frame.Compression || frame.Encryption || frame.Data.isEmpty()) return;
  const QByteArray& d = frame.Data;
  const int encoding = ByteAt(d, 0);
  if (encoding != 2 && encoding != 3) return;
  const QByteArray id = frame.Header.Id();
  std::optional<QByteArray> converted;
  if (id.startsWith('T')) {
    converted = StringsToUtf16(d, 1, -1, encoding);
  } else if (id == "COMM" || id == "USLT") {
    if (d.size() >= 4) converted = StringsToUtf16(d, 4, -1, encoding);
  } else if (id == "APIC" || id == "GEOB") {
    // The MIME type is always ISO-8859-1; the picture type byte follows it in
    // APIC; then the description (GEOB: file name and description).
    const qsizetype mimeEnd = d.indexOf('\0', 1);
    if (mimeEnd < 0) return;
    const qsizetype pos = id == "APIC" ? mimeEnd + 2 : mimeEnd + 1;
    if (pos > d.size()) return;
    converted = StringsToUtf16(d, pos, id == "APIC" ? 1 : 2, encoding);
  }
  if (converted) frame.Data = *converted;
}

struct ZStream {
  z_stream s{};
  bool ready = false;
  ZStream() { ready = inflateInit(&s) == Z_OK; }
  ~ZStream() {
    if (ready) inflateEnd(&s);
  }
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
};

// Inflates in with a cap on the output; false when the data is damaged or
// would grow past the cap.
bool Inflate(const QByteArray& in, quint32 guess, QByteArray& out) {
  if (in.isEmpty()) return false;
  const qint64 cap = std::min(kMaxInflated, qint64(in.size()) * kMaxInflateRatio);
  ZStream z;
  if (!z.ready) return false;
  // One byte beyond the cap tells a stream that ends exactly there from one
  // that goes on.
  qint64 capacity = guess > 0 ? qint64(guess) : qint64(in.size()) * 4;
  capacity = std::clamp<qint64>(capacity, 64, cap + 1);
  QByteArray buffer(capacity, Qt::Uninitialized);
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
  z.s.avail_in = uInt(in.size());
  qint64 produced = 0;
  for (;;) {
    z.s.next_out = reinterpret_cast<Bytef*>(buffer.data() + produced);
    z.s.avail_out = uInt(buffer.size() - produced);
    const int result = inflate(&z.s, Z_NO_FLUSH);
    produced = buffer.size() - z.s.avail_out;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    if (z.s.avail_out > 0) return false;  // input ran out before the stream ended
    if (produced > cap) return false;
    buffer.resize(std::min<qint64>(buffer.size() * 2, cap + 1));
  }
  if (produced > cap) return false;
  buffer.resize(produced);
  out = std::move(buffer);
  return true;
}

QSize FitIntoBox(const QSize& size) {
  const int w = size.width();
  const int h = size.height();
  int nw, nh;
  if (w >= h) {
    nw = std::min(kPictureBox, w);
    nh = int(std::lround(double(h) * nw / w));
  } else {
    nh = std::min(kPictureBox, h);
    nw = int(std::lround(double(w) * nh / h));
  }
  return QSize(std::max(1, nw), std::max(1, nh));
}

QByteArray JpegBytes(const QImage& image, int quality) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "JPG", quality)) return {};
  return bytes;
}

bool WriteAllAt(int fd, const char* p, qint64 n, off_t at) {
  while (n > 0) {
    const ssize_t written = ::pwrite(fd, p, size_t(std::min<qint64>(n, 1 << 30)), at);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += written;
    n -= written;
    at += written;
  }
  return true;
}

// Reads up to n bytes at offset at; the count read, or -1.
qint64 ReadAt(int fd, char* p, qint64 n, off_t at) {
  qint64 done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, p + done, size_t(std::min<qint64>(n - done, 1 << 30)), at + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool HasUnknownFlags(bool v23, quint8 status, quint8 format) {
  return v23 ? (status & 0x1F) || (format & 0x1F) : (status & 0x8F) || (format & 0xB0);
}

}  // namespace

TkvID3v2::TkvID3v2() { Reset(); }

TkvID3v2::~TkvID3v2() = default;

void TkvID3v2::Reset() {
  m_tagPresent = false;
  m_majorVersion = 0;
  m_revision = 0;
  m_flags = 0;
  m_crcPresent = false;
  m_crc = 0;
  m_isUpdate = false;
  m_restrictionsPresent = false;
  m_restrictions = 0;
  m_tagSize = 0;
  m_totalSize = 0;
  m_extHeaderSize = 0;
  m_frames.clear();
  m_paddingSize = 0;
  m_damaged = false;
  m_identity = kvio::FileIdentity();
  m_lock.Close();
}

// ---------------------------------------------------------------------------
// Reading

TkvID3v2::Descriptor& TkvID3v2::Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

void TkvID3v2::Descriptor::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void TkvID3v2::Unlock() { m_lock.Close(); }

bool TkvID3v2::LoadFromFile(const QString& fileName, bool forUpdate) {
  Reset();
  m_fileName = fileName;
  if (!QFileInfo::exists(fileName)) return false;
  const QByteArray path = QFile::encodeName(fileName);
  // Readers share the lock, so none sees a tag half written in place.
  Descriptor file(kvio::OpenLocked(path, forUpdate ? LOCK_EX : LOCK_SH, forUpdate));
  struct stat st {};
  if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || S_ISDIR(st.st_mode))
    throw EV2ReadFailOpen(ReadFailOpenText(fileName));
  m_identity = kvio::FileIdentity::Of(st);
  const qint64 fileSize = st.st_size;
  if (forUpdate) m_lock = std::move(file);
  const int fd = m_lock.Get() >= 0 ? m_lock.Get() : file.Get();

  auto damaged = [this, &fileName]() {
    m_damaged = true;
    throw EV2TagUnreadable(TagUnreadableText(fileName));
  };
  char head[kHeaderSize];
  if (ReadAt(fd, head, kHeaderSize, 0) != kHeaderSize) throw EV2TagUnreadable(TagUnreadableText(fileName));
  if (std::memcmp(head, "ID3", 3) != 0) return false;
  // A size byte with bit 7 set is no size: where the audio starts is unknown,
  // so the tag is neither read nor ever written over.
  for (int i = 6; i < 10; ++i)
    if (quint8(head[i]) & 0x80) {
      m_damaged = true;
      return false;
    }
  const qint64 size = qint64(Syncsafe(head + 6, 4));
  if (head[3] != 3 && head[3] != 4) {
    // A tag of another version is not read, but a new tag replaces it.
    if (kHeaderSize + size > fileSize) m_damaged = true;
    else m_totalSize = kHeaderSize + size;
    return false;
  }

  m_tagPresent = true;
  m_tagSize = size;
  m_majorVersion = head[3];
  m_revision = quint8(head[4]);
  m_flags = quint8(head[5]);
  // Only 2.4 defines a footer.
  const bool footer = m_majorVersion == 4 && FlagFooter();
  m_totalSize = m_tagSize + kHeaderSize + (footer ? kHeaderSize : 0);
  if (m_totalSize > MaxTagSize || m_totalSize > fileSize) damaged();

  // The tag body, in one read; nothing past the tag's end.
  QByteArray body(m_tagSize, Qt::Uninitialized);
  if (ReadAt(fd, body.data(), m_tagSize, kHeaderSize) != m_tagSize) damaged();
  if (footer) {
    char foot[kHeaderSize];
    if (ReadAt(fd, foot, kHeaderSize, kHeaderSize + m_tagSize) != kHeaderSize ||
        std::memcmp(foot, "3DI", 3) != 0)
      damaged();
  }
  if (!ParseBody(body)) {
    m_frames.clear();
    m_tagPresent = false;
    return false;
  }
  return true;
}

bool TkvID3v2::ParseBody(QByteArray body) {
  const bool v23 = m_majorVersion == 3;
  // In 2.3 the whole body (extended header included) is unsynchronised.
  if (v23 && FlagUnsynchronisation()) body = Deunsync(body);

  qsizetype pos = 0;
  if (FlagExtendedHeader() && body.size() >= 4) {
    const char* p = body.constData();
    const qint64 size = v23 ? qint64(BigEndian32(p)) + 4 : qint64(Syncsafe(p, 4));
    if (size >= 0 && size <= 14 && size <= body.size()) {
      if (v23) {
        if (size > 4 && (quint8(p[4]) & 0x80)) {
          m_crcPresent = true;
          if (size >= 14) m_crc = BigEndian32(p + 10);
        }
      } else if (size > 5) {
        const quint8 flags = quint8(p[5]);
        qint64 at = 6;
        if (flags & 0x40) {
          m_isUpdate = true;
          at += 1;
        }
        if (flags & 0x20) {
          m_crcPresent = true;
          at += 1;
          if (at + 5 <= size) m_crc = quint32(Syncsafe(p + at, 5));
          at += 5;
        }
        if (flags & 0x10) {
          at += 1;
          if (at < size) {
            m_restrictionsPresent = true;
            m_restrictions = quint8(p[at]);
          }
        }
      }
      m_extHeaderSize = int(size);
      pos = size;
    }
  }

  if (m_tagSize <= 0) return true;
  auto unreadable = [this]() {
    m_damaged = true;
    throw EV2TagUnreadable(TagUnreadableText(m_fileName));
  };
  const qsizetype limit = body.size();
  // An extended header that was not read is slid over byte by byte, up to
  // the first header of a frame that fits into the tag.
  const bool sliding = FlagExtendedHeader() && pos == 0;
  auto fits = [&](const char* h) {
    if (!v23 && std::any_of(h + 4, h + 8, [](char c) { return quint8(c) & 0x80; })) return false;
    const qint64 size = v23 ? qint64(BigEndian32(h + 4)) : qint64(Syncsafe(h + 4, 4));
    return size <= limit - pos - kHeaderSize;
  };
  while (pos < limit) {
    const char* h = body.constData() + pos;
    const bool whole = limit - pos >= kHeaderSize;
    if (!whole || !IsFrameHeader(h) || (sliding && pos < 15 && !fits(h))) {
      if (whole && sliding && pos < 15) {
        ++pos;
        continue;
      }
      // Padding is zeros; anything else may hide frames that a rewrite would
      // lose, so the tag is read as far as it goes but never written over.
      if (std::any_of(body.constBegin() + pos, body.constEnd(), [](char c) { return c != 0; })) m_damaged = true;
      break;
    }
    pos += kHeaderSize;

    TkvFrame frame;
    std::memcpy(frame.Header.Raw, h, kHeaderSize);
    const quint8 status = quint8(h[8]);
    const quint8 format = quint8(h[9]);
    frame.UnknownFlags = HasUnknownFlags(v23, status, format);
    qint64 size;
    qint64 extra;
    if (v23) {
      frame.TagAlterPreservation = status & 0x80;
      frame.FileAlterPreservation = status & 0x40;
      frame.ReadOnly = status & 0x20;
      frame.Compression = format & 0x80;
      frame.Encryption = format & 0x40;
      frame.GroupingIdentity = format & 0x20;
      size = BigEndian32(h + 4);
      extra = 4 * frame.Compression + frame.Encryption + frame.GroupingIdentity;
    } else {
      frame.TagAlterPreservation = status & 0x40;
      frame.FileAlterPreservation = status & 0x20;
      frame.ReadOnly = status & 0x10;
      frame.GroupingIdentity = format & 0x40;
      frame.Compression = format & 0x08;
      frame.Encryption = format & 0x04;
      frame.Unsynchronisation = format & 0x02;
      frame.DataLengthIndicator = format & 0x01;
      // A frame size that is not syncsafe is damage, as for the tag size.
      for (int i = 4; i < 8; ++i)
        if (quint8(h[i]) & 0x80) {
          m_damaged = true;
          return false;
        }
      size = qint64(Syncsafe(h + 4, 4));
      // The data-length bytes belong to the header with or without compression.
      const bool lengthBytes = frame.Compression || frame.DataLengthIndicator;
      extra = 4 * lengthBytes + frame.Encryption + frame.GroupingIdentity;
    }
    // Nothing past the tag's end belongs to a frame.
    if (size < extra || size > limit - pos) unreadable();

    frame.Header.ExtraBytes = body.mid(pos, extra);
    const char* x = frame.Header.ExtraBytes.constData();
    if (v23) {
      if (frame.Compression) {
        frame.DecompressedSize = BigEndian32(x);
        x += 4;
      }
      if (frame.Encryption) frame.EncryptionMethod = quint8(*x++);
      if (frame.GroupingIdentity) frame.GroupId = quint8(*x++);
    } else {
      if (frame.GroupingIdentity) frame.GroupId = quint8(*x++);
      if (frame.Encryption) frame.EncryptionMethod = quint8(*x++);
      if (frame.DataLengthIndicator) frame.DecompressedSize = quint32(Syncsafe(x, 4));
    }
    frame.Data = body.mid(pos + extra, size - extra);
    pos += size;
    // Kept as stored, these bytes would be written back corrupted.
    if (!v23 && (frame.Unsynchronisation || FlagUnsynchronisation())) frame.Data = Deunsync(frame.Data);
    m_frames.push_back(std::move(frame));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

bool TkvID3v2::SaveToFile() {
  // The lock taken for the update goes with this call, whatever happens.
  Descriptor lock = std::move(m_lock);
  if (m_fileName.isEmpty() || !QFileInfo::exists(m_fileName)) return false;
  if (m_damaged) throw EV2TagUnreadable(TagUnreadableText(m_fileName));

  QByteArray tag(kWrittenHeaders, '\0');
  qint64 frameBytes = 0;
  for (size_t i = 0; i < m_frames.size();) {
    TkvFrame& frame = m_frames[i];
    // An empty frame holds nothing, and other readers stop at one.
    const bool empty = frame.Data.isEmpty() && frame.Header.ExtraBytes.isEmpty() && !frame.Compression &&
                       !frame.Encryption && !frame.GroupingIdentity;
    if (frame.TagAlterPreservation || frame.FileAlterPreservation || empty) {
      m_frames.erase(m_frames.begin() + qsizetype(i));
      continue;
    }
    MakeReadableFor23(frame);
    QByteArray extra;
    quint8 format = 0;
    quint8 status = quint8(frame.Header.Raw[8]);
    if (frame.UnknownFlags && m_majorVersion == 3) {
      // Not understood: back as it came.
      extra = frame.Header.ExtraBytes;
      format = quint8(frame.Header.Raw[9]);
    } else {
      if (frame.Compression) {
        format |= 0x80;
        extra += BigEndianBytes(frame.DecompressedSize);
      }
      if (frame.Encryption) {
        format |= 0x40;
        extra += char(frame.EncryptionMethod);
      }
      if (frame.GroupingIdentity) {
        format |= 0x20;
        extra += char(frame.GroupId);
      }
      // The status bits of 2.4 stand elsewhere in 2.3. Bits 2.4 does not
      // define have no place there: a bit 2.3 does not define stands for
      // them, so the frame stays one this class does not decode.
      if (m_majorVersion == 4) {
        const quint8 status24 = quint8(frame.Header.Raw[8]);
        const quint8 format24 = quint8(frame.Header.Raw[9]);
        status = (frame.ReadOnly ? 0x20 : 0) | ((status24 & 0x8F) ? 0x01 : 0);
        format |= (format24 & 0xB0) ? 0x01 : 0;
      }
    }
    const qint64 size = frame.Data.size() + extra.size();
    if (size > qint64(0xFFFFFFFF)) throw EV2InternalError(InternalErrorText(m_fileName));
    frame.Header.ExtraBytes = extra;
    PutBigEndian32(frame.Header.Raw + 4, quint32(size));
    frame.Header.Raw[8] = char(status);
    frame.Header.Raw[9] = char(format);
    tag.append(frame.Header.Raw, kHeaderSize);
    tag.append(extra);
    tag.append(frame.Data);
    frameBytes += kHeaderSize + size;
    ++i;
  }

  // An unchanged total length keeps the tag in place.
  qint64 padding = m_tagSize - frameBytes;
  if (padding < 1 || padding > kMaxPadding) padding = kDefaultPadding;
  m_paddingSize = int(padding);
  tag.append(QByteArray(padding, '\0'));

  const qint64 sizeField = frameBytes + padding;
  // Four bytes of seven bits each.
  if (sizeField >= (qint64(1) << 28)) throw EV2InternalError(InternalErrorText(m_fileName));
  char* h = tag.data();
  std::memcpy(h, "ID3\x03\x00\x00", 6);
  h[6] = char((sizeField >> 21) & 0x7F);
  h[7] = char((sizeField >> 14) & 0x7F);
  h[8] = char((sizeField >> 7) & 0x7F);
  h[9] = char(sizeField & 0x7F);
  if (tag.size() != kWrittenHeaders + frameBytes + padding) throw EV2InternalError(InternalErrorText(m_fileName));

  // A link is followed: its target gets the new tag, the link stays a link.
  const QString target = kvio::FinalTarget(m_fileName);
  const QByteArray path = QFile::encodeName(target);
  // Another writer in between (this program's or another's) would have the
  // old tag's length applied to a different file: the file is locked, and
  // it must still be the one read.
  if (lock.Get() < 0) lock = Descriptor(kvio::OpenLocked(path, LOCK_EX, true));
  if (lock.Get() < 0 || !IsFileRead(lock.Get(), path)) throw EV2WriteFailOpen(WriteFailOpenText(m_fileName));

  if (tag.size() == m_totalSize) WriteInPlace(lock.Get(), path, tag);
  else Rewrite(lock.Get(), target, tag);
  return true;
}

bool TkvID3v2::IsFileRead(int fd, const QByteArray& path) const {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.constData(), &named) != 0) return false;
  const kvio::FileIdentity now = kvio::FileIdentity::Of(opened);
  return m_identity.Valid() && now == m_identity && now.SameFile(kvio::FileIdentity::Of(named));
}

void TkvID3v2::WriteInPlace(int fd, const QByteArray& path, const QByteArray& tag) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw EV2WriteFailOpen(WriteFailOpenText(m_fileName));
  // A read-only file is made writable only long enough to open it.
  const mode_t mode = st.st_mode & 07777;
  const bool readOnly = !(mode & S_IWUSR);
  if (readOnly && ::fchmod(fd, mode | S_IWUSR) != 0) throw EV2WriteFailOpen(ReadOnlyText(m_fileName, errno));
  // The descriptor locked is read-only; the same file is opened again to write.
  Descriptor out(::open(path.constData(), O_WRONLY | O_CLOEXEC));
  if (readOnly) ::fchmod(fd, mode);
  struct stat written {};
  if (out.Get() < 0 || ::fstat(out.Get(), &written) != 0 || written.st_ino != st.st_ino ||
      written.st_dev != st.st_dev)
    throw EV2WriteFailOpen(WriteFailOpenText(m_fileName));
  if (!WriteAllAt(out.Get(), tag.constData(), tag.size(), 0) || ::fdatasync(out.Get()) != 0)
    throw EV2WriteFailOpen(WriteFailOpenText(m_fileName));
  out.Close();
  // The file read is now the file written: a second save may follow.
  if (::fstat(fd, &written) == 0) m_identity = kvio::FileIdentity::Of(written);
}

// The new tag and the audio behind the old one go to a new file in the same
// folder, which is flushed and then renamed over the old: whenever the program
// dies, the user's file is whole, old or new. The audio comes from the file
// locked and checked, and it is checked once more right before the rename.
void TkvID3v2::Rewrite(int fd, const QString& target, const QByteArray& tag) {
  const QByteArray path = QFile::encodeName(target);
  QString readError;
  const qint64 audioStart = m_totalSize;
  const qint64 fileSize = m_identity.Size;
  auto fill = [&](QIODevice& out) {
    if (out.write(tag) != tag.size()) return false;
    std::vector<char> buffer(size_t(std::clamp<qint64>(fileSize - audioStart, 1, 1 << 20)));
    for (qint64 at = audioStart; at < fileSize;) {
      const qint64 got = ReadAt(fd, buffer.data(), std::min<qint64>(qint64(buffer.size()), fileSize - at), at);
      if (got <= 0) {
        readError = got < 0 ? SystemError(errno) : QStringLiteral("The file became shorter");
        return false;
      }
      if (out.write(buffer.data(), got) != got) return false;
      at += got;
    }
    return true;
  };
  bool changed = false;
  auto stillTheFileRead = [&](QString*) {
    changed = !IsFileRead(fd, path);
    return !changed;
  };
  QString error;
  if (!kvio::WriteFileAtomically(target, fill, &error, stillTheFileRead)) {
    if (changed) throw EV2WriteFailOpen(WriteFailOpenText(m_fileName));
    throw EV2WriteFailOpen(BackupFailText(m_fileName, readError.isEmpty() ? error : readError));
  }
}

// ---------------------------------------------------------------------------
// Frames

// Frames that cannot be decoded (empty, encrypted, with flags we do not know,
// compressed beyond repair) are passed over and stay as they are.
int TkvID3v2::FindFrame(const QByteArray& id, int startIndex) {
  for (int i = std::max(0, startIndex); i < FrameCount(); ++i) {
    TkvFrame& frame = m_frames[size_t(i)];
    if (frame.Header.Id() != id || frame.Data.isEmpty() || frame.Encryption || frame.UnknownFlags) continue;
    if (frame.Compression) DecompressFrame(i);
    if (frame.Compression) continue;
    return i;
  }
  return -1;
}

int TkvID3v2::AddFrame(const QByteArray& id) {
  TkvFrame frame;
  std::memcpy(frame.Header.Raw, id.constData(), size_t(std::min<qsizetype>(id.size(), 4)));
  m_frames.push_back(std::move(frame));
  return FrameCount() - 1;
}

void TkvID3v2::DeleteFrame(int index) {
  if (index < 0 || index >= FrameCount()) return;
  m_frames.erase(m_frames.begin() + index);
}

void TkvID3v2::ClearFrames() { m_frames.clear(); }

void TkvID3v2::ResetFrameFlags(int index) {
  if (index < 0 || index >= FrameCount()) return;
  TkvFrame& frame = m_frames[size_t(index)];
  frame.TagAlterPreservation = false;
  frame.FileAlterPreservation = false;
  frame.ReadOnly = false;
  frame.GroupingIdentity = false;
  frame.Compression = false;
  frame.Encryption = false;
  frame.Unsynchronisation = false;
  frame.DataLengthIndicator = false;
  // The stored flag bytes go too, so the frame is written as a plain one.
  frame.Header.Raw[8] = 0;
  frame.Header.Raw[9] = 0;
  frame.Header.ExtraBytes.clear();
}

// A frame whose data does not inflate within the limits stays compressed, and
// so unreadable, rather than failing the whole tag.
void TkvID3v2::DecompressFrame(int index) {
  if (index < 0 || index >= FrameCount()) return;
  TkvFrame& frame = m_frames[size_t(index)];
  if (!frame.Compression) return;
  QByteArray inflated;
  if (!Inflate(frame.Data, frame.DecompressedSize, inflated)) return;
  frame.Data = std::move(inflated);
  frame.Compression = false;
}

// ---------------------------------------------------------------------------
// Texts

QString TkvID3v2::GetText(const QByteArray& id) {
  const int i = FindFrame(id);
  if (i < 0) return QString();
  const TkvFrame& frame = m_frames[size_t(i)];
  if (frame.Compression || frame.Data.isEmpty()) return QString();
  return DecodeValues(frame.Data, 1, ByteAt(frame.Data, 0));
}

void TkvID3v2::SetText(const QByteArray& id, const QString& text) {
  int i = FindFrame(id);
  if (i < 0) i = AddFrame(id);
  ResetFrameFlags(i);
  const quint8 encoding = ChooseEncoding({text});
  TkvFrame& frame = m_frames[size_t(i)];
  frame.Data = QByteArray(1, char(encoding)) + EncodeString(text, encoding);
  frame.Changed = true;
}

namespace {

struct CommentParts {
  bool valid = false;
  QByteArray language;
  QString description;
  QString text;
};

// COMM: encoding, language, description and its terminator, then the text.
CommentParts ParseComment(const TkvFrame& frame) {
  CommentParts parts;
  const QByteArray& d = frame.Data;
  if (frame.Compression || d.size() < 4) return parts;
  parts.valid = true;
  parts.language = d.mid(1, 3);
  const int encoding = ByteAt(d, 0);
  if (encoding > 3) return parts;
  bool bigEndian = false;
  const qsizetype end = FindTerminator(d, 4, encoding);
  parts.description = DecodeString(d.mid(4, end < 0 ? -1 : end - 4), encoding, bigEndian);
  if (end >= 0) parts.text = DecodeValues(d, end + TerminatorLength(encoding), encoding, bigEndian);
  return parts;
}

QByteArray Language(const QByteArray& language) { return language.left(3).leftJustified(3, ' '); }

}  // namespace

int TkvID3v2::FindComment(const QByteArray& language, const QString& description) {
  const QByteArray lang = Language(language);
  for (int i = FindFrame("COMM"); i >= 0; i = FindFrame("COMM", i + 1)) {
    const CommentParts parts = ParseComment(m_frames[size_t(i)]);
    if (parts.valid && parts.language == lang && parts.description == description) return i;
  }
  return -1;
}

QString TkvID3v2::GetComment(const QByteArray& language, const QString& description) {
  const int i = FindComment(language, description);
  return i < 0 ? QString() : ParseComment(m_frames[size_t(i)]).text;
}

void TkvID3v2::SetComment(const QByteArray& language, const QString& description,
                          const QString& text) {
  int i = FindComment(language, description);
  if (i < 0) i = AddFrame("COMM");
  ResetFrameFlags(i);
  const quint8 encoding = ChooseEncoding({description, text});
  TkvFrame& frame = m_frames[size_t(i)];
  frame.Data = QByteArray(1, char(encoding)) + Language(language) +
               EncodeString(description, encoding) + Terminator(encoding) +
               EncodeString(text, encoding);
  frame.Changed = true;
}

// ---------------------------------------------------------------------------
// Private and popularimeter frames

namespace {

// The zero-terminated owner or e-mail at the start of d.
QByteArray LeadingName(const QByteArray& d) {
  const qsizetype end = d.indexOf('\0');
  return end < 0 ? d : d.left(end);
}

}  // namespace

int TkvID3v2::FindPrivate(const QByteArray& owner) {
  for (int i = FindFrame("PRIV"); i >= 0; i = FindFrame("PRIV", i + 1))
    if (!m_frames[size_t(i)].Compression && LeadingName(m_frames[size_t(i)].Data) == owner) return i;
  return -1;
}

void TkvID3v2::SetPrivate(const QByteArray& owner, const QByteArray& bytes) {
  int i = FindPrivate(owner);
  if (i < 0) i = AddFrame("PRIV");
  ResetFrameFlags(i);
  TkvFrame& frame = m_frames[size_t(i)];
  frame.Data = owner + '\0' + bytes;
  frame.Changed = true;
}

int TkvID3v2::FindPopularimeter(const QByteArray& email) {
  for (int i = FindFrame("POPM"); i >= 0; i = FindFrame("POPM", i + 1))
    if (!m_frames[size_t(i)].Compression && LeadingName(m_frames[size_t(i)].Data) == email) return i;
  return -1;
}

TkvPopularimeter TkvID3v2::GetPopularimeter(const QByteArray& email) {
  TkvPopularimeter result;
  const int i = FindPopularimeter(email);
  if (i < 0) return result;
  const QByteArray& d = m_frames[size_t(i)].Data;
  const qsizetype end = d.indexOf('\0');
  if (end < 0) return result;
  const qsizetype following = d.size() - end - 1;
  if (following >= 1) result.Rating = ByteAt(d, end + 1);
  if (following >= 5) result.Counter = BigEndian32(d.constData() + end + 2);
  return result;
}

void TkvID3v2::SetPopularimeter(const QByteArray& email, quint8 rating, quint32 counter) {
  int i = FindPopularimeter(email);
  if (i < 0) i = AddFrame("POPM");
  ResetFrameFlags(i);
  TkvFrame& frame = m_frames[size_t(i)];
  frame.Data = email + '\0' + char(rating) + BigEndianBytes(counter);
  frame.Changed = true;
}

// ---------------------------------------------------------------------------
// Pictures and objects

QImage TkvID3v2::GetPicture() {
  const int i = FindFrame("APIC");
  if (i < 0) return QImage();
  const TkvFrame& frame = m_frames[size_t(i)];
  if (frame.Compression || frame.Data.isEmpty()) return QImage();
  const QByteArray& d = frame.Data;
  const int encoding = ByteAt(d, 0);
  const qsizetype mimeEnd = d.indexOf('\0', 1);
  if (mimeEnd < 0 || mimeEnd + 2 > d.size()) return QImage();
  const qsizetype descEnd = FindTerminator(d, mimeEnd + 2, encoding);
  if (descEnd < 0) return QImage();
  return TagPictureFromBytes(d.mid(descEnd + TerminatorLength(encoding)));
}

QImage TagPictureFromBytes(QByteArray picture) {
  QBuffer buffer(&picture);
  if (!buffer.open(QIODevice::ReadOnly)) return QImage();
  QImageReader reader(&buffer);
  const QSize stated = reader.size();
  if (stated.isValid()) {
    if (qint64(stated.width()) * stated.height() > kMaxPicturePixels) return QImage();
    // Decoders that can scale while decoding save the full-size image.
    reader.setScaledSize(FitIntoBox(stated));
  }
  QImage image = reader.read();
  if (image.isNull()) return QImage();
  const QSize fitted = FitIntoBox(image.size());
  if (image.size() != fitted)
    image = image.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const QByteArray jpeg = JpegBytes(image, 80);
  if (jpeg.isEmpty()) return QImage();
  return QImage::fromData(jpeg, "JPG");
}

void TkvID3v2::SetPicture(const QImage& image) {
  if (image.isNull() || image.width() <= 0) {
    DeleteFrame(FindFrame("APIC"));
    return;
  }
  const QByteArray jpeg = JpegBytes(image, -1);
  if (jpeg.isEmpty()) return;
  int i = FindFrame("APIC");
  if (i < 0) i = AddFrame("APIC");
  ResetFrameFlags(i);
  TkvFrame& frame = m_frames[size_t(i)];
  frame.Data = QByteArray("\0image/jpg\0\x03\0", 13) + jpeg;
  frame.Changed = true;
}

void TkvID3v2::RemovePictures() {
  m_frames.erase(std::remove_if(m_frames.begin(), m_frames.end(),
                                [](const TkvFrame& frame) { return frame.Header.Id() == "APIC"; }),
                 m_frames.end());
}

void TkvID3v2::RemoveGeneralObject() { DeleteFrame(FindFrame("GEOB")); }
