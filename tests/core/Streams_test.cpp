/*
 * Pins down the binary format of the stream helpers and how they fail. Writers put little-endian
 * numbers and length-prefixed UTF-8 text into any QIODevice; readers take them back in the same
 * order, as the stream carries no type marks. Most reading tests run twice, over a buffer whose
 * size is known and over a sequential device where it is not, because a reader may only check a
 * length against the end in the first case. Data that ends early has to raise EReadError.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryFile>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "core/Streams_kv.h"
#include "support/TestEnv.h"

namespace {

// A read-only device that is sequential, as a pipe or socket is: its size tells
// nothing about what is left, and no more data ever arrives.
class SequentialBuffer : public QIODevice {
 public:
  // Opens itself, so it can be read as soon as it is built.
  explicit SequentialBuffer(const QByteArray& data) : m_data(data) { open(QIODevice::ReadOnly); }
  bool isSequential() const override { return true; }
  // QIODevice reads ahead into a buffer of its own; those bytes have already moved m_offset on, so
  // the base class's count is added. atEnd() depends on this sum.
  qint64 bytesAvailable() const override { return m_data.size() - m_offset + QIODevice::bytesAvailable(); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    // Hands out no more than is left; at the end this is 0, which for a sequential device means
    // that nothing is there now.
    const qint64 n = std::min<qint64>(maxSize, m_data.size() - m_offset);
    std::memcpy(data, m_data.constData() + m_offset, static_cast<size_t>(n));
    m_offset += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray m_data;
  qint64 m_offset = 0;
};

// Takes ints so that values above 127 can be listed without a narrowing error; zero bytes are kept
// as well.
QByteArray Bytes(std::initializer_list<int> values) {
  QByteArray bytes;
  for (int v : values) bytes.append(static_cast<char>(v));
  return bytes;
}

// The device comes back open and belongs to the caller.
std::unique_ptr<QIODevice> Reader(const QByteArray& data, bool sequential) {
  if (sequential) return std::make_unique<SequentialBuffer>(data);
  auto buffer = std::make_unique<QBuffer>();
  buffer->setData(data);
  buffer->open(QIODevice::ReadOnly);
  return buffer;
}

// The buffer writes straight into data, so the bytes are complete as soon as write returns.
QByteArray Written(const std::function<void(QIODevice&)>& write) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  write(buffer);
  return data;
}

}  // namespace

// The bytes are spelled out because a round trip alone would not notice a change of order or
// width. 0x01020304 gives 04 03 02 01, and the length before a text counts bytes, not characters:
// "é" is one character but has length 2, followed by C3 A9.
TEST(StreamsTest, LittleEndianLayout) {
  struct Case {
    const char* name;
    std::function<void(QIODevice&)> write;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"byte", [](QIODevice& s) { WriteByte(s, 0xAB); }, Bytes({0xAB})},
      {"bool true", [](QIODevice& s) { WriteBool(s, true); }, Bytes({1})},
      {"bool false", [](QIODevice& s) { WriteBool(s, false); }, Bytes({0})},
      {"int32", [](QIODevice& s) { WriteInt32(s, 0x01020304); }, Bytes({4, 3, 2, 1})},
      {"int32 -2", [](QIODevice& s) { WriteInt32(s, -2); }, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"int64", [](QIODevice& s) { WriteInt64(s, 0x0102030405060708LL); }, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"double 1", [](QIODevice& s) { WriteDouble(s, 1.0); }, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"double -2.5", [](QIODevice& s) { WriteDouble(s, -2.5); }, Bytes({0, 0, 0, 0, 0, 0, 0x04, 0xC0})},
      {"text", [](QIODevice& s) { WriteText(s, QStringLiteral("é")); }, Bytes({2, 0, 0, 0, 0xC3, 0xA9})},
      {"empty text", [](QIODevice& s) { WriteText(s, QString()); }, Bytes({0, 0, 0, 0})},
  };
  // Compared as hex, so a failure prints readable bytes.
  for (const Case& c : cases) EXPECT_EQ(Written(c.write).toHex(' '), c.bytes.toHex(' ')) << c.name;
}

TEST(StreamsTest, RoundTripThroughBufferAndFile) {
  // Far longer than a typical read-ahead buffer, so the text has to be put together from several
  // reads, and its end has characters of more than one byte.
  const QString longText = QString(100000, QLatin1Char('x')) + QStringLiteral("日本語 ♫ end");
  const double doubles[] = {0.0,
                            -0.0,
                            1.5,
                            -1e300,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity()};
  auto writeAll = [&](QIODevice& s) {
    WriteByte(s, 0);
    WriteByte(s, 255);
    WriteBool(s, true);
    WriteBool(s, false);
    for (qint32 v : {0, 1, -1, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()})
      WriteInt32(s, v);
    for (qint64 v :
         {qint64(0), qint64(-1), std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()})
      WriteInt64(s, v);
    for (double v : doubles) WriteDouble(s, v);
    // Kept out of the list above because NaN is not equal to itself and needs its own check.
    WriteDouble(s, std::nan(""));
    for (const QString& t : {QString(), QStringLiteral("Motörhead – Ace of Spades"), longText})
      WriteText(s, t);
  };
  // Has to mirror writeAll item by item: one read too many or of another width shifts everything
  // after it.
  auto readAll = [&](QIODevice& s) {
    EXPECT_EQ(ReadByte(s), 0);
    EXPECT_EQ(ReadByte(s), 255);
    EXPECT_TRUE(ReadBool(s));
    EXPECT_FALSE(ReadBool(s));
    for (qint32 v : {0, 1, -1, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()})
      EXPECT_EQ(ReadInt32(s), v);
    for (qint64 v :
         {qint64(0), qint64(-1), std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()})
      EXPECT_EQ(ReadInt64(s), v);
    for (double v : doubles) {
      const double got = ReadDouble(s);
      EXPECT_EQ(got, v);
      // -0.0 equals 0.0 in a comparison, so only the sign bit shows that it was kept.
      EXPECT_EQ(std::signbit(got), std::signbit(v));
    }
    EXPECT_TRUE(std::isnan(ReadDouble(s)));
    EXPECT_EQ(ReadText(s), QString());
    EXPECT_EQ(ReadText(s), QStringLiteral("Motörhead – Ace of Spades"));
    EXPECT_EQ(ReadText(s), longText);
    // Nothing may be left over, which proves that the readers took exactly as many bytes as were
    // written.
    EXPECT_TRUE(s.atEnd());
  };

  const QByteArray data = Written(writeAll);
  for (bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential" : "buffer");
    readAll(*Reader(data, sequential));
  }
  {
    const QString path = kvtest::MakeFolder(QStringLiteral("streams")) + QStringLiteral("/round.bin");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    writeAll(out);
    // Closing flushes the file, so the second QFile sees all of it.
    out.close();
    QFile in(path);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    readAll(in);
  }
}

TEST(StreamsTest, AnyNonZeroByteIsTrue) {
  QBuffer buffer;
  buffer.setData(Bytes({0, 1, 2, 0x80, 0xFF}));
  buffer.open(QIODevice::ReadOnly);
  // The loop reads one byte per expected value, so its list has to match the five bytes above.
  for (bool expected : {false, true, true, true, true}) EXPECT_EQ(ReadBool(buffer), expected);
}

// Most cases stop short of what the type needs, such as 3 bytes for an int32 or 4 of the 5
// promised letters. A length of FF FF FF FF is -1 and must not pass as a size; FF FF FF 7F is
// 2147483647 with only 3 bytes behind it.
TEST(StreamsTest, EveryReaderThrowsWhenStreamEndsEarly) {
  struct Case {
    const char* name;
    QByteArray bytes;
    std::function<void(QIODevice&)> read;
  };
  const Case cases[] = {
      {"byte", QByteArray(), [](QIODevice& s) { ReadByte(s); }},
      {"bool", QByteArray(), [](QIODevice& s) { ReadBool(s); }},
      {"int32", Bytes({1, 2, 3}), [](QIODevice& s) { ReadInt32(s); }},
      {"int64", Bytes({1, 2, 3, 4, 5, 6, 7}), [](QIODevice& s) { ReadInt64(s); }},
      {"double", Bytes({0, 0, 0, 0}), [](QIODevice& s) { ReadDouble(s); }},
      {"text length", Bytes({5, 0}), [](QIODevice& s) { ReadText(s); }},
      {"text bytes", Bytes({5, 0, 0, 0, 'a', 'b', 'c', 'd'}), [](QIODevice& s) { ReadText(s); }},
      {"negative length", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), [](QIODevice& s) { ReadText(s); }},
      {"hostile length", Bytes({0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'}), [](QIODevice& s) { ReadText(s); }},
      {"second item missing", Bytes({1, 0, 0, 0, 'a'}),
       [](QIODevice& s) {
         // The first text is whole and has to be read normally; only the number after it is
         // missing.
         EXPECT_EQ(ReadText(s), QStringLiteral("a"));
         ReadInt32(s);
       }},
  };
  for (const Case& c : cases) {
    for (bool sequential : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sequential ? " (sequential)" : ""));
      const std::unique_ptr<QIODevice> buffer = Reader(c.bytes, sequential);
      EXPECT_THROW(c.read(*buffer), EReadError);
    }
  }
}

TEST(StreamsTest, HostileLengthInTruncatedFileThrows) {
  QTemporaryFile file(kvtest::TempRoot() + QStringLiteral("/hostileXXXXXX"));
  ASSERT_TRUE(file.open());
  // Builds a valid text by hand, length 3 and "abc", followed by one that claims 2147483647 bytes
  // but has only 13.
  WriteInt32(file, 3);
  file.write("abc");
  WriteInt32(file, 0x7FFFFFFF);
  file.write("only a little");
  ASSERT_TRUE(file.seek(0));
  EXPECT_EQ(ReadText(file), QStringLiteral("abc"));
  try {
    ReadText(file);
    FAIL() << "no error for a length beyond the end";
  } catch (const EKivoError& e) {  // a read error is one of the program's errors
    // The catch takes the base class, so the actual type is checked here.
    EXPECT_NE(dynamic_cast<const EReadError*>(&e), nullptr);
    EXPECT_FALSE(e.Message().isEmpty());
  }
}

TEST(StreamsTest, TextExactlyAtEndIsRead) {
  // The last text of a stream ends exactly at its end: no off-by-one rejection.
  for (bool sequential : {false, true}) {
    const QByteArray data = Written([](QIODevice& s) { WriteText(s, QStringLiteral("last")); });
    const std::unique_ptr<QIODevice> buffer = Reader(data, sequential);
    EXPECT_EQ(ReadText(*buffer), QStringLiteral("last")) << sequential;
    // One byte more than the stream holds has to fail, on both kinds of device.
    EXPECT_THROW(ReadByte(*buffer), EReadError);
  }
}
