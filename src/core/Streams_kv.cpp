#include "core/Streams_kv.h"

#include <QByteArray>
#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace {

// A pipe or socket may still be receiving; a file or buffer never waits.
constexpr int kSequentialWaitMs = 30000;
// Texts from sequential devices grow by this much at most per read, so a
// damaged length costs no more memory than the data actually there.
constexpr qint64 kChunkSize = 64 * 1024;

[[noreturn]] void ThrowEndOfStream() { throw EReadError(QStringLiteral("Read beyond end of stream")); }

void WriteExact(QIODevice& s, const char* data, qint64 size) {
  if (size > 0 && s.write(data, size) != size)
    throw EKivoError(QStringLiteral("Stream write error: %1").arg(s.errorString()));
}

// Reads exactly size bytes into data or throws EReadError.
void ReadExact(QIODevice& s, char* data, qint64 size) {
  qint64 done = 0;
  while (done < size) {
    const qint64 got = s.read(data + done, size - done);
    if (got < 0) ThrowEndOfStream();
    if (got == 0 && !(s.isSequential() && s.waitForReadyRead(kSequentialWaitMs))) ThrowEndOfStream();
    done += got;
  }
}

template <class T>
void WriteLittle(QIODevice& s, T value) {
  char bytes[sizeof(T)];
  qToLittleEndian(value, bytes);
  WriteExact(s, bytes, sizeof(T));
}

template <class T>
T ReadLittle(QIODevice& s) {
  char bytes[sizeof(T)];
  ReadExact(s, bytes, sizeof(T));
  return qFromLittleEndian<T>(bytes);
}

}  // namespace

void WriteByte(QIODevice& s, quint8 value) { WriteLittle(s, value); }
void WriteBool(QIODevice& s, bool value) { WriteByte(s, value ? 1 : 0); }
void WriteInt32(QIODevice& s, qint32 value) { WriteLittle(s, value); }
void WriteInt64(QIODevice& s, qint64 value) { WriteLittle(s, value); }
void WriteDouble(QIODevice& s, double value) { WriteLittle(s, std::bit_cast<quint64>(value)); }

void WriteText(QIODevice& s, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.size() > std::numeric_limits<qint32>::max())
    throw EKivoError(QStringLiteral("Text too long for a stream"));
  WriteInt32(s, static_cast<qint32>(bytes.size()));
  WriteExact(s, bytes.constData(), bytes.size());
}

quint8 ReadByte(QIODevice& s) { return ReadLittle<quint8>(s); }
bool ReadBool(QIODevice& s) { return ReadByte(s) != 0; }
qint32 ReadInt32(QIODevice& s) { return ReadLittle<qint32>(s); }
qint64 ReadInt64(QIODevice& s) { return ReadLittle<qint64>(s); }
double ReadDouble(QIODevice& s) { return std::bit_cast<double>(ReadLittle<quint64>(s)); }

QString ReadText(QIODevice& s) {
  const qint32 length = ReadInt32(s);
  if (length < 0) throw EReadError(QStringLiteral("Invalid text length in stream"));
  if (length == 0) return QString();
  QByteArray bytes;
  if (!s.isSequential()) {
    // The length is checked before anything is allocated.
    if (length > s.size() - s.pos()) ThrowEndOfStream();
    bytes.resize(length);
    ReadExact(s, bytes.data(), length);
  } else {
    while (bytes.size() < length) {
      const qint64 chunk = std::min<qint64>(kChunkSize, length - bytes.size());
      const qsizetype done = bytes.size();
      bytes.resize(done + chunk);
      ReadExact(s, bytes.data() + done, chunk);
    }
  }
  return QString::fromUtf8(bytes);
}
