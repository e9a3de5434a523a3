// The ID3v2 reader and writer against files made and read by other tools
// (lame, eyeD3, mutagen) and against small hand-built tags for the layouts
// those tools never write (compression, unsynchronisation, odd extended
// headers, hostile sizes).
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include "tags/ID3V2_kv.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/TestEnv.h"

// Lets a failed comparison show the text itself. It has to stay in the global namespace, where
// QString lives: gtest finds it by the argument's type, and that lookup does not reach into the
// unnamed namespace below.
static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kvtest::ReadBytes;
using kvtest::WriteBytes;

// A fixed path, so PATH does not choose the interpreter. It must be able to import mutagen and
// eyed3; the programs eyeD3, sox, lame and chattr are looked up through PATH instead.
const QString kPython = QStringLiteral("/usr/bin/python3");

// ---------------------------------------------------------------------------
// Tools

struct RunResult {
  // Stays -1 when the program did not start or did not finish in time, so a check for 0 covers
  // those cases as well.
  int code = -1;
  QByteArray out;
  QByteArray err;
};

// Blocks until the program ends: up to 10 seconds for the start and 60 for the run. On a timeout
// the QProcess goes out of scope, which kills the program, and err holds a text of our own instead
// of the program's output.
RunResult RunTool(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  RunResult result;
  if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
    result.err = "could not run " + program.toUtf8();
    return result;
  }
  // exitCode() means something only after a normal exit; a crashed program is reported as -1.
  result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}

// Runs a Python snippet with sys.argv[1] = path; p is that path.
void Python(const QString& path, const QString& code) {
  // With -c, Python puts the first argument after the snippet into sys.argv[1]. The two lines put
  // in front shift the line numbers in Python's error messages by two.
  const RunResult r = RunTool(kPython, {QStringLiteral("-c"),
                                    QStringLiteral("import sys\np = sys.argv[1]\n") + code, path});
  // ASSERT leaves this helper only. The calling test goes on with the failure recorded, so what
  // follows there may fail too.
  ASSERT_EQ(r.code, 0) << r.err.constData();
}

// Returns a value, so it cannot use ASSERT, which needs a void function. After a failed run the
// caller gets an empty object, and its comparisons against expected values then fail as well.
QJsonObject PythonJson(const QString& path, const QString& code) {
  const RunResult r = RunTool(kPython, {QStringLiteral("-c"),
                                    QStringLiteral("import sys, json\np = sys.argv[1]\n") + code, path});
  EXPECT_EQ(r.code, 0) << r.err.constData();
  // Output that is not valid JSON gives a null document and from that an empty object, not a
  // crash.
  return QJsonDocument::fromJson(r.out).object();
}

void EyeD3(const QString& path, QStringList args) {
  // Keeps a configuration file of the user running the tests from changing what eyeD3 writes.
  args.prepend(QStringLiteral("--no-config"));
  args.append(path);
  const RunResult r = RunTool(QStringLiteral("eyeD3"), args);
  // Shows both streams, since the reason for a failure may stand in either.
  ASSERT_EQ(r.code, 0) << r.err.constData() << r.out.constData();
}

// What mutagen finds in the file's ID3v2 tag (no translation to 2.4).
QJsonObject MutagenRead(const QString& path) {
  // The version is a list such as [2, 3, 0], which is why the tests look at element 1 for the 3.
  // Several values of a text frame are joined with "; ", the same way GetText() joins them, so
  // both can be compared with one expected string. Binary data travels as hex because JSON cannot
  // carry raw bytes.
  return PythonJson(path, QStringLiteral(R"(
from mutagen.id3 import ID3
t = ID3(p, translate=False)
out = {"version": list(t.version), "text": {}, "enc": {}, "comm": [], "popm": [], "priv": [], "apic": [], "geob": [], "uslt": []}
for f in t.values():
    i = f.FrameID
    if i == "COMM": out["comm"].append({"lang": f.lang, "desc": f.desc, "text": "; ".join(f.text), "enc": int(f.encoding)})
    elif i == "USLT": out["uslt"].append({"lang": f.lang, "desc": f.desc, "text": f.text, "enc": int(f.encoding)})
    elif i == "POPM": out["popm"].append({"email": f.email, "rating": f.rating, "count": getattr(f, "count", -1)})
    elif i == "PRIV": out["priv"].append({"owner": f.owner, "data": f.data.hex()})
    elif i == "APIC": out["apic"].append({"mime": f.mime, "type": int(f.type), "desc": f.desc, "data": f.data.hex(), "enc": int(f.encoding)})
    elif i == "GEOB": out["geob"].append({"mime": f.mime, "file": f.filename, "desc": f.desc, "data": f.data.hex(), "enc": int(f.encoding)})
    elif i == "TXXX": out["text"]["TXXX:" + f.desc] = "; ".join(f.text); out["enc"]["TXXX:" + f.desc] = int(f.encoding)
    elif i.startswith("T"): out["text"][i] = "; ".join(str(x) for x in f.text); out["enc"][i] = int(f.encoding)
print(json.dumps(out))
)"));
}

// What eyeD3 finds.
QJsonObject EyeD3Read(const QString& path) {
  // Comments, ratings and pictures come as plain lists, so the tests address them by position: a
  // comment is language, description, text; a rating is email, rating, count; a picture is mime,
  // type, description, size. s() accepts bytes as well as str, as json.dumps() would refuse bytes.
  return PythonJson(path, QStringLiteral(R"(
import eyed3, logging
logging.getLogger("eyed3").setLevel(logging.ERROR)
def s(x): return x.decode("latin-1") if isinstance(x, bytes) else x
t = eyed3.load(p).tag
print(json.dumps({"version": list(t.version), "title": t.title, "artist": t.artist,
  "comments": [[s(c.lang), c.description, c.text] for c in t.comments],
  "popm": [[s(x.email), x.rating, x.count] for x in t.popularities],
  "images": [[s(i.mime_type), int(i.picture_type), i.description, len(i.image_data)] for i in t.images]}))
)"));
}

// ---------------------------------------------------------------------------
// Bytes

QByteArray BigEndian32(quint32 v) {
  // The highest byte comes first, with shifts of 24, 16, 8 and 0; the cast to char keeps the low 8
  // bits. 0x00010203 becomes 00 01 02 03.
  QByteArray out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char(v >> (24 - 8 * i));
  return out;
}

// Seven bits to a byte, bit 7 always clear, so that a size never looks like an MPEG sync. 200 is 1
// * 128 + 72 and becomes 00 00 01 48. Only 28 bits fit; higher ones are lost.
QByteArray Syncsafe(quint32 v) {
  QByteArray out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char((v >> (21 - 7 * i)) & 0x7F);
  return out;
}

// Builds a 10-byte frame header followed by the data. Version 3 writes the size as a plain number,
// the other versions as a syncsafe one; the two give the same bytes below 128. The status and
// format flags are written as given and do not add the bytes they call for: the caller passes
// those in extra.
QByteArray Frame(int version, const char* id, const QByteArray& data, quint8 status = 0,
                 quint8 format = 0, const QByteArray& extra = {}) {
  // The bytes a flag adds after the header count as part of the frame's size: 7 bytes of encrypted
  // data with 1 method byte give 8.
  const quint32 size = quint32(extra.size() + data.size());
  return QByteArray(id, 4) + (version == 3 ? BigEndian32(size) : Syncsafe(size)) + char(status) +
         char(format) + extra + data;
}

// The size covers body and padding but not the 10 header bytes: a body of 13 with 20 of padding
// states 33. An extended header belongs into body, and a footer has to be appended by the caller;
// the flags alone add neither.
QByteArray Tag(int version, quint8 flags, const QByteArray& body, int padding = 0) {
  return QByteArray("ID3") + char(version) + '\0' + char(flags) + Syncsafe(quint32(body.size() + padding)) +
         body + QByteArray(padding, '\0');
}

// Text frame data: an encoding byte and raw bytes.
QByteArray Text(int encoding, const QByteArray& bytes) { return char(encoding) + bytes; }
// For text within Latin-1 only, since toLatin1() cannot represent other characters.
QByteArray Latin1(const QString& text) { return Text(0, text.toLatin1()); }

// Writes neither a byte order mark nor a terminator; callers add them where the layout needs them.
// It works on code units, so a character beyond the BMP comes out as its two surrogates.
QByteArray Utf16(const QString& text, bool bigEndian) {
  QByteArray out;
  for (QChar c : text) {
    const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

// Inserts a zero after every 0xFF that a reader could take for a sync.
QByteArray Unsync(const QByteArray& in) {
  QByteArray out;
  for (qsizetype i = 0; i < in.size(); ++i) {
    out += in[i];
    // A sync is 0xFF followed by a byte whose top three bits are set. 0xFF 0x00 is stretched as
    // well, or the reader would take away a zero that belongs to the data, and so is an 0xFF at
    // the very end, whose next byte is not known here. FF E0 becomes FF 00 E0, while FF 01 stays.
    if (quint8(in[i]) == 0xFF && (i + 1 == in.size() || in[i + 1] == 0 || (quint8(in[i + 1]) & 0xE0) == 0xE0))
      out += '\0';
  }
  return out;
}

// A zlib stream (qCompress puts a 4-byte length in front of one).
QByteArray Zlib(const QByteArray& data) { return qCompress(data).mid(4); }

// Made in memory, so no file turns up in the test folder. PNG is lossless: a change in colour or
// size seen later comes from the code that reads the picture.
QByteArray Png(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The bytes after the file's ID3v2 tag, found without the class under test.
QByteArray AfterTag(const QByteArray& file) {
  // Without a tag the whole file is audio.
  if (!file.startsWith("ID3") || file.size() < 10) return file;
  qint64 size = 0;
  // Decodes the syncsafe size by hand, 7 bits at a time: 00 00 08 7E is 8 * 128 + 126 = 1150.
  for (int i = 6; i < 10; ++i) size = size * 128 + quint8(file[i]);
  // The stated size leaves out the 10-byte header and, where flag 0x10 announces one, the 10-byte
  // footer.
  size += 10 + ((quint8(file[5]) & 0x10) ? 10 : 0);
  return file.mid(size);
}

// Tells the two ways of writing apart: a write in place keeps the inode, a rewrite puts a new file
// under the name. It follows links, and gives 0 when the file cannot be examined.
ino_t Inode(const QString& path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  return st.st_ino;
}

mode_t Mode(const QString& path) {
  struct stat st {};
  ::stat(QFile::encodeName(path).constData(), &st);
  // Drops the file type bits and keeps the permissions together with the set-id and sticky bits,
  // so the result compares with an octal mode such as 0440.
  return st.st_mode & 07777;
}

// Lower-case digits, as Python's hex() writes them, so the strings compare directly.
QString Hex(const QByteArray& b) { return QString::fromLatin1(b.toHex()); }

// ---------------------------------------------------------------------------
// Fixture: every test works in a folder of its own, on a fresh lame MP3.

class ID3v2Test : public ::testing::Test {
 protected:
  // The folder's name holds the suite and the test name, so tests of one process do not meet in
  // the same folder.
  void SetUp() override { m_dir = kvtest::FreshFolder(); }

  QString Path(const QString& name) const { return m_dir + QLatin1Char('/') + name; }

  // The bytes of a one-second MP3 without tags, made once per test.
  const QByteArray& Audio() {
    // Made on first use and kept for the rest of the test, so that each comparison with Audio()
    // sees the same bytes. If sox or lame fails, m_audio stays empty and the next call tries
    // again.
    if (m_audio.isEmpty()) {
      const QString wav = Path(QStringLiteral("tone.wav"));
      const QString mp3 = Path(QStringLiteral("tone.mp3"));
      // One second of a 440 Hz tone in stereo; -n stands for no input file.
      const RunResult sox = RunTool(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"),
                                                        QStringLiteral("44100"), QStringLiteral("-c"),
                                                        QStringLiteral("2"), wav, QStringLiteral("synth"),
                                                        QStringLiteral("1"), QStringLiteral("sine"),
                                                        QStringLiteral("440")});
      EXPECT_EQ(sox.code, 0) << sox.err.constData();
      const RunResult lame = RunTool(QStringLiteral("lame"), {QStringLiteral("--quiet"), wav, mp3});
      EXPECT_EQ(lame.code, 0) << lame.err.constData();
      m_audio = ReadBytes(mp3);
      // Both files go again, because Entries() has to list nothing but what the test itself put
      // there.
      QFile::remove(wav);
      QFile::remove(mp3);
      EXPECT_GT(m_audio.size(), 1000);
      // The tests put their own tags in front of these bytes, so they must not begin with one
      // already.
      EXPECT_FALSE(m_audio.startsWith("ID3"));
    }
    return m_audio;
  }

  // Each file is made anew, so nothing (such as its mode) carries over.
  QString Mp3(const QString& name = QStringLiteral("song.mp3")) {
    const QString path = Path(name);
    QFile::remove(path);
    EXPECT_TRUE(WriteBytes(path, Audio()));
    return path;
  }

  // An empty tag gives a plain MP3. The old file is removed rather than overwritten: a loop uses
  // the same name again, and the round before may have left the file read-only.
  QString WithTag(const QByteArray& tag, const QString& name = QStringLiteral("song.mp3")) {
    const QString path = Path(name);
    QFile::remove(path);
    EXPECT_TRUE(WriteBytes(path, tag + Audio()));
    return path;
  }

  // The names in the test folder: no backup or temporary file may stay.
  QStringList Entries() const {
    // Hidden names are included so that a leftover beginning with a dot is noticed, and the list
    // is sorted so that it can be compared as a whole.
    return QDir(m_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

  QString m_dir;
  QByteArray m_audio;
};

using ID3v2PeerRead = ID3v2Test;
using ID3v2PeerWrite = ID3v2Test;
using ID3v2Layout = ID3v2Test;
using ID3v2Frames = ID3v2Test;
using ID3v2Hostile = ID3v2Test;
using ID3v2Files = ID3v2Test;

const QString kLatin1Text = QStringLiteral("Café Noir – Ärger");  // the dash is not Latin-1
// The last letter is 0xFF in Latin-1, the byte that also begins an MPEG sync.
const QString kLatin1Only = QStringLiteral("Café Noir Ärger ÿ");
const QString kWideText = QStringLiteral("Дорога — 東京 ☃");

}  // namespace

// ---------------------------------------------------------------------------
// Reading what other tools wrote

TEST_F(ID3v2PeerRead, EyeD3TagsInEveryVersionAndEncoding) {
  // The same text goes through eyeD3 in each encoding that the tag version has: 2.3 knows just
  // Latin-1 and UTF-16 with a mark, 2.4 adds UTF-16BE and UTF-8. The language and the empty
  // description asked for below are what eyeD3 gives a comment passed as bare text.
  struct Case {
    const char* version;
    const char* encoding;
    int encodingByte;
    QString text;
  };
  const Case cases[] = {
      {"--to-v2.3", "latin1", 0, kLatin1Only}, {"--to-v2.3", "utf16", 1, kWideText},
      {"--to-v2.4", "latin1", 0, kLatin1Only}, {"--to-v2.4", "utf16", 1, kWideText},
      {"--to-v2.4", "utf8", 3, kWideText},     {"--to-v2.4", "utf16-be", 2, kWideText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.encoding);
    const QString path = Mp3();
    EyeD3(path, {QLatin1String(c.version), QStringLiteral("--encoding"), QLatin1String(c.encoding),
                 QStringLiteral("-t"), c.text, QStringLiteral("-a"), QStringLiteral("Artist ") + c.text,
                 QStringLiteral("-c"), QStringLiteral("Said: ") + c.text});
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    // Character 8 of "--to-v2.3" is the "3".
    EXPECT_EQ(tag.MajorVersion(), c.version[8] - '0');
    const int i = tag.FindFrame("TIT2");
    ASSERT_GE(i, 0);
    EXPECT_EQ(int(quint8(tag.Frames()[i].Data[0])), c.encodingByte);  // the tool really wrote it so
    EXPECT_EQ(tag.GetText("TIT2"), c.text);
    EXPECT_EQ(tag.GetText("TPE1"), QStringLiteral("Artist ") + c.text);
    EXPECT_EQ(tag.GetComment("eng", QString()), QStringLiteral("Said: ") + c.text);
  }
}

// Checks a picture and two ratings written by eyeD3, then saves the tag without a change to see
// what happens to a frame the class has no accessor for.
TEST_F(ID3v2PeerRead, EyeD3PictureAndPopularimeter) {
  const QString png = Path(QStringLiteral("cover.png"));
  ASSERT_TRUE(WriteBytes(png, Png(300, 200, Qt::red)));
  const QString path = Mp3();
  EyeD3(path, {QStringLiteral("--to-v2.3"), QStringLiteral("--add-image"), png + QStringLiteral(":FRONT_COVER"),
               QStringLiteral("--add-popularity"), QStringLiteral("kivo@example.org:196:77"),
               QStringLiteral("--add-popularity"), QStringLiteral("other@example.org:3:4"),
               QStringLiteral("--play-count"), QStringLiteral("12")});
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  const QImage picture = tag.GetPicture();
  ASSERT_FALSE(picture.isNull());
  // GetPicture() scales down to a box of 150 by 150 and keeps the proportions: 300 x 200 is
  // halved.
  EXPECT_EQ(picture.size(), QSize(150, 100));
  // A pixel far from the edges, and with tolerance, since scaling may change the values a little.
  const QColor centre = picture.pixelColor(75, 50);
  EXPECT_GT(centre.red(), 200);
  EXPECT_LT(centre.green(), 60);
  const TkvPopularimeter popm = tag.GetPopularimeter("kivo@example.org");
  EXPECT_EQ(popm.Rating, 196);
  EXPECT_EQ(popm.Counter, 77u);
  EXPECT_EQ(tag.GetPopularimeter("other@example.org").Rating, 3);
  // An email without a rating gives the zero rating, not an error.
  EXPECT_EQ(tag.GetPopularimeter("nobody@example.org").Rating, 0);
  // A frame the program does not know (the play counter) goes back as it was.
  ASSERT_TRUE(tag.SaveToFile());
  // Identifier, plain size 4, two flag bytes and the counter 12: 14 bytes. The length has to be
  // given because the literal holds zeros, at which QByteArray would otherwise stop.
  EXPECT_TRUE(ReadBytes(path).contains(QByteArray("PCNT\0\0\0\x04\0\0\0\0\0\x0c", 14)));
  EXPECT_EQ(AfterTag(ReadBytes(path)), Audio());
}

// In 2.4, several values stand in one frame with zeros between them, and GetText() joins them with
// "; ". For 2.3, mutagen joins them itself with the separator it is told, so "A/B" is a single
// value and comes through unchanged.
TEST_F(ID3v2PeerRead, MutagenFrames) {
  struct Case {
    const char* name;
    const char* python;
    QString expected;
  };
  const Case cases[] = {
      {"2.4 UTF-8, several values", "t.add(TIT2(encoding=3, text=['One', 'Zwei', '三']))\nt.save(p, v2_version=4)",
       QStringLiteral("One; Zwei; 三")},
      {"2.4 UTF-16, several values", "t.add(TIT2(encoding=1, text=['One', 'Дом']))\nt.save(p, v2_version=4)",
       QStringLiteral("One; Дом")},
      {"2.4 UTF-16BE", "t.add(TIT2(encoding=2, text=['Дом ☃']))\nt.save(p, v2_version=4)",
       QStringLiteral("Дом ☃")},
      {"2.4 Latin-1", "t.add(TIT2(encoding=0, text=['Grüße']))\nt.save(p, v2_version=4)",
       QStringLiteral("Grüße")},
      {"2.3 UTF-16", "t.add(TIT2(encoding=1, text=['Дом ☃']))\nt.save(p, v2_version=3)",
       QStringLiteral("Дом ☃")},
      {"2.3 several values joined by mutagen",
       "t.add(TIT2(encoding=1, text=['A', 'B']))\nt.save(p, v2_version=3, v23_sep='/')", QStringLiteral("A/B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = Mp3();
    Python(path, QStringLiteral("from mutagen.id3 import ID3, TIT2, TPE1, TALB, TXXX, COMM, USLT, APIC, GEOB, POPM, PRIV\nt = ID3()\n") + QString::fromUtf8(c.python));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    const QString text = tag.GetText("TIT2");
    EXPECT_EQ(text, c.expected);
    // A separator or terminator left in the text would not show in a printed message, so it is
    // looked for on its own.
    EXPECT_FALSE(text.contains(QChar(0)));
  }
}

// Three comments share the tag so that a lookup by language alone, or one that takes the first
// match, would give the wrong text.
TEST_F(ID3v2PeerRead, MutagenCommentPopularimeterPrivateAndPicture) {
  const QString png = Path(QStringLiteral("cover.png"));
  ASSERT_TRUE(WriteBytes(png, Png(40, 80, Qt::blue)));
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    const QString path = Mp3();
    // Both places are filled by one arg() call, so a "%1" within the picture's path would not be
    // replaced in turn.
    Python(path, QStringLiteral(R"(
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TXXX, COMM, USLT, APIC, GEOB, POPM, PRIV
t = ID3()
t.add(COMM(encoding=1, lang='deu', desc='', text=['Deutsch']))
t.add(COMM(encoding=1, lang='eng', desc='Notiz ☃', text=['With description']))
t.add(COMM(encoding=0, lang='eng', desc='', text=['Plain']))
t.add(POPM(email='Kivo-User', rating=64, count=1234567))
t.add(PRIV(owner='KV-InternalFrame', data=b'Reserved\x00\xff'))
t.add(APIC(encoding=3, mime='image/png', type=3, desc='Cover', data=open(r'%2', 'rb').read()))
t.save(p, v2_version=%1)
)").arg(QString::number(version), png));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    // This comment has neither the language of "Deutsch" nor the description of the other "eng"
    // one; both have to match.
    EXPECT_EQ(tag.GetComment("eng", QString()), QStringLiteral("Plain"));
    EXPECT_EQ(tag.GetComment("deu", QString()), QStringLiteral("Deutsch"));
    EXPECT_EQ(tag.GetComment("eng", QStringLiteral("Notiz ☃")), QStringLiteral("With description"));
    // Descriptions are compared with their case: "notiz" does not find "Notiz".
    EXPECT_EQ(tag.GetComment("eng", QStringLiteral("notiz ☃")), QString());
    const TkvPopularimeter popm = tag.GetPopularimeter("Kivo-User");
    EXPECT_EQ(popm.Rating, 64);
    EXPECT_EQ(popm.Counter, 1234567u);
    const int priv = tag.FindPrivate("KV-InternalFrame");
    ASSERT_GE(priv, 0);
    // The frame data keeps the owner and its zero in front: 16 + 1 + 8 + 2 = 27 bytes. The zero
    // and 0xFF at the end show that the data is not treated as text.
    EXPECT_EQ(tag.Frames()[priv].Data, QByteArray("KV-InternalFrame\0Reserved\0\xff", 27));
    // Fits the box already, so it is not enlarged.
    EXPECT_EQ(tag.GetPicture().size(), QSize(40, 80));
  }
}

// ---------------------------------------------------------------------------
// Writing what other tools read

TEST_F(ID3v2PeerWrite, TextsCommentsRatingAndPrivateReachOtherReaders) {
  // Changes tags that began in different states, then asks mutagen, eyeD3, TagLib and the class
  // itself what the file holds. Here start writes the tag to begin with, and encoding is the byte
  // expected in the written text frames: 0 when the text fits into Latin-1, 1 (UTF-16 with a mark)
  // for all other text.
  struct Case {
    const char* name;
    QString text;
    int encoding;
    std::function<void(const QString&)> start;
  };
  // Leaves the file without a tag; the new one is then put in front of the audio.
  const auto none = [](const QString&) {};
  const auto eyed3v24 = [](const QString& p) {
    EyeD3(p, {QStringLiteral("--to-v2.4"), QStringLiteral("--encoding"), QStringLiteral("utf8"),
              QStringLiteral("-t"), QStringLiteral("Old title ☃"), QStringLiteral("-c"), QStringLiteral("old")});
  };
  const auto mutagen23 = [](const QString& p) {
    Python(p, QStringLiteral("from mutagen.id3 import ID3, TIT2, TPE1, TALB, TXXX, COMM, USLT, APIC, GEOB, POPM, PRIV\nt = ID3()\nt.add(TIT2(encoding=1, text=['Old']))\n"
                             "t.add(TALB(encoding=1, text=['Album']))\nt.save(p, v2_version=3)"));
  };
  const Case cases[] = {
      {"ASCII into a file without tag", QStringLiteral("Plain Title"), 0, none},
      {"Latin-1 into an eyeD3 2.4 tag", kLatin1Only, 0, eyed3v24},
      {"non-Latin-1 into a mutagen 2.3 tag", kWideText, 1, mutagen23},
      {"beyond the BMP into an eyeD3 2.4 tag", QStringLiteral("Note 🎵 ☃"), 1, eyed3v24},
      {"dash outside Latin-1", kLatin1Text, 1, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = Mp3();
    c.start(path);
    const QByteArray audio = AfterTag(ReadBytes(path));
    // Makes sure that the starting tool left the audio alone, so that a difference found later is
    // due to SaveToFile().
    ASSERT_EQ(audio, Audio());
    {
      // The inner scope ends the object before the other readers open the file.
      TkvID3v2 tag;
      // The result is not checked: it is false for the case that starts without a tag, and that
      // object has to be usable for a save all the same.
      tag.LoadFromFile(path);
      tag.SetText("TIT2", c.text);
      tag.SetText("TPE1", QStringLiteral("By ") + c.text);
      tag.SetComment("eng", QString(), QStringLiteral("Note: ") + c.text);
      tag.SetPopularimeter("Kivo-User", 196, 4321);
      tag.SetPrivate("KV-InternalFrame", QByteArray("Reserved"));
      ASSERT_TRUE(tag.SaveToFile());
    }
    EXPECT_EQ(AfterTag(ReadBytes(path)), audio);

    const QJsonObject m = MutagenRead(path);
    // A written tag is 2.3 whatever it was before, also where eyeD3 had made a 2.4 one.
    EXPECT_EQ(m[QStringLiteral("version")].toArray()[1].toInt(), 3);
    EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TIT2")].toString(), c.text);
    // One character outside Latin-1, such as the dash in kLatin1Text, moves the whole text to
    // UTF-16.
    EXPECT_EQ(m[QStringLiteral("enc")][QStringLiteral("TIT2")].toInt(), c.encoding);
    EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TPE1")].toString(), QStringLiteral("By ") + c.text);
    const QJsonArray comm = m[QStringLiteral("comm")].toArray();
    // Looks for the comment by content, not by position. In the eyeD3 cases "old" stood under the
    // same language and description, so it must have been replaced.
    bool found = false;
    for (const QJsonValue& v : comm)
      if (v[QStringLiteral("lang")] == QStringLiteral("eng") && v[QStringLiteral("desc")] == QString()) {
        found = true;
        EXPECT_EQ(v[QStringLiteral("text")].toString(), QStringLiteral("Note: ") + c.text);
        EXPECT_EQ(v[QStringLiteral("enc")].toInt(), c.encoding);
      }
    EXPECT_TRUE(found);
    const QJsonArray popm = m[QStringLiteral("popm")].toArray();
    // Exactly one, as a second frame for the same email would leave it to the reader which rating
    // counts.
    ASSERT_EQ(popm.size(), 1);
    EXPECT_EQ(popm[0][QStringLiteral("email")].toString(), QStringLiteral("Kivo-User"));
    EXPECT_EQ(popm[0][QStringLiteral("rating")].toInt(), 196);
    EXPECT_EQ(popm[0][QStringLiteral("count")].toInt(), 4321);
    const QJsonArray priv = m[QStringLiteral("priv")].toArray();
    ASSERT_EQ(priv.size(), 1);
    EXPECT_EQ(priv[0][QStringLiteral("owner")].toString(), QStringLiteral("KV-InternalFrame"));
    // mutagen has split off the owner and its zero, so just the payload remains.
    EXPECT_EQ(priv[0][QStringLiteral("data")].toString(), Hex("Reserved"));

    const QJsonObject e = EyeD3Read(path);
    EXPECT_EQ(e[QStringLiteral("title")].toString(), c.text);
    EXPECT_EQ(e[QStringLiteral("artist")].toString(), QStringLiteral("By ") + c.text);
    found = false;
    for (const QJsonValue& v : e[QStringLiteral("comments")].toArray())
      if (v[0] == QStringLiteral("eng") && v[1] == QString()) {
        found = true;
        EXPECT_EQ(v[2].toString(), QStringLiteral("Note: ") + c.text);
      }
    EXPECT_TRUE(found);
    ASSERT_EQ(e[QStringLiteral("popm")].toArray().size(), 1);
    // Element 1 of the inner list is the rating.
    EXPECT_EQ(e[QStringLiteral("popm")][0][1].toInt(), 196);

    // TagLib, the third reader.
    {
      // The second argument turns off the reading of audio properties, which do not matter here.
      TagLib::MPEG::File file(QFile::encodeName(path).constData(), false);
      ASSERT_TRUE(file.isValid());
      TagLib::ID3v2::Tag* t = file.ID3v2Tag();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->header()->majorVersion(), 3u);
      // to8Bit(true) gives UTF-8, which is what fromStdString() expects; without the argument,
      // text outside Latin-1 would be lost.
      EXPECT_EQ(QString::fromStdString(t->title().to8Bit(true)), c.text);
      EXPECT_EQ(QString::fromStdString(t->artist().to8Bit(true)), QStringLiteral("By ") + c.text);
      EXPECT_EQ(QString::fromStdString(t->comment().to8Bit(true)), QStringLiteral("Note: ") + c.text);
    }

    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.GetText("TIT2"), c.text);
    EXPECT_EQ(again.GetComment("eng", QString()), QStringLiteral("Note: ") + c.text);
  }
}

// Follows a picture through SetPicture() and a save to two other readers, then replaces it and
// takes it out again.
TEST_F(ID3v2PeerWrite, PictureIsAFrontCoverJpeg) {
  const QString path = Mp3();
  TkvID3v2 tag;
  // False since there is no tag yet; the object now knows the file and can save to it.
  EXPECT_FALSE(tag.LoadFromFile(path));
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(Qt::blue);
  tag.SetPicture(image);
  ASSERT_TRUE(tag.SaveToFile());

  const QJsonObject m = MutagenRead(path);
  const QJsonArray apic = m[QStringLiteral("apic")].toArray();
  ASSERT_EQ(apic.size(), 1);
  // The mime text is compared as it is written, "image/jpg", not in the form "image/jpeg".
  EXPECT_EQ(apic[0][QStringLiteral("mime")].toString(), QStringLiteral("image/jpg"));
  EXPECT_EQ(apic[0][QStringLiteral("type")].toInt(), 3);
  EXPECT_EQ(apic[0][QStringLiteral("desc")].toString(), QString());
  // Naming the format makes decoding fail unless the data really is a JPEG. The size is still 64 x
  // 48, which lies within the box.
  const QImage stored = QImage::fromData(QByteArray::fromHex(apic[0][QStringLiteral("data")].toString().toLatin1()), "JPG");
  EXPECT_EQ(stored.size(), QSize(64, 48));
  const QJsonArray images = EyeD3Read(path)[QStringLiteral("images")].toArray();
  ASSERT_EQ(images.size(), 1);
  // Type 3 is the front cover.
  EXPECT_EQ(images[0][1].toInt(), 3);
  EXPECT_EQ(AfterTag(ReadBytes(path)), Audio());

  // A second picture replaces the first; none removes it.
  TkvID3v2 again;
  ASSERT_TRUE(again.LoadFromFile(path));
  image.fill(Qt::green);
  again.SetPicture(image);
  // The frame has been replaced within the object; two pictures would count 2.
  EXPECT_EQ(again.FrameCount(), 1);
  again.SetPicture(QImage());
  EXPECT_EQ(again.FindFrame("APIC"), -1);
  ASSERT_TRUE(again.SaveToFile());
  EXPECT_TRUE(MutagenRead(path)[QStringLiteral("apic")].toArray().isEmpty());
}

// UTF-8 and UTF-16BE belong to 2.4 only, so frames that use them have to be converted when the tag
// is written as 2.3, even if nobody has touched them. The frame kinds here keep their encoded text
// in different places: some have a description, GEOB a file name as well, and APIC and GEOB end in
// binary data.
TEST_F(ID3v2PeerWrite, Utf8FramesBecomeUtf16InThe23Tag) {
  const QString path = Mp3();
  // Holds 0xFF and zeros, which a conversion of the whole frame as text would change. The raw
  // string below passes its escapes on to Python, which builds the same 10 bytes.
  const QByteArray object("\x01\x02\xff\x00object", 10);
  Python(path, QStringLiteral(R"(
from mutagen.id3 import ID3, TIT2, TPE1, TALB, TXXX, COMM, USLT, APIC, GEOB, POPM, PRIV
t = ID3()
t.add(TIT2(encoding=3, text=['東京', 'Дом']))
t.add(TXXX(encoding=3, desc='Ключ', text=['значение']))
t.add(COMM(encoding=3, lang='rus', desc='Описание', text=['Текст']))
t.add(USLT(encoding=3, lang='rus', desc='', text='Строка ☃'))
t.add(APIC(encoding=3, mime='image/png', type=3, desc='Обложка', data=b'\x89PNG\xff\x00\x00data'))
t.add(GEOB(encoding=3, mime='application/x-test', filename='файл.bin', desc='объект', data=b'\x01\x02\xff\x00object'))
t.add(TPE1(encoding=2, text=['Исполнитель']))
t.save(p, v2_version=4)
)"));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  ASSERT_TRUE(tag.SaveToFile());  // nothing changed: only the layout moves to 2.3

  const QJsonObject m = MutagenRead(path);
  EXPECT_EQ(m[QStringLiteral("version")].toArray()[1].toInt(), 3);
  const QJsonObject text = m[QStringLiteral("text")].toObject();
  const QJsonObject enc = m[QStringLiteral("enc")].toObject();
  EXPECT_EQ(text[QStringLiteral("TIT2")].toString(), QStringLiteral("東京; Дом"));
  EXPECT_EQ(text[QStringLiteral("TXXX:Ключ")].toString(), QStringLiteral("значение"));
  EXPECT_EQ(text[QStringLiteral("TPE1")].toString(), QStringLiteral("Исполнитель"));
  // Goes through the text frames found, so that TPE1, which came as UTF-16BE, is checked as well
  // as the UTF-8 ones.
  for (const QString& id : enc.keys()) EXPECT_EQ(enc[id].toInt(), 1) << id.toStdString();
  const QJsonObject comm = m[QStringLiteral("comm")].toArray()[0].toObject();
  EXPECT_EQ(comm[QStringLiteral("desc")].toString(), QStringLiteral("Описание"));
  EXPECT_EQ(comm[QStringLiteral("text")].toString(), QStringLiteral("Текст"));
  EXPECT_EQ(comm[QStringLiteral("enc")].toInt(), 1);
  const QJsonObject uslt = m[QStringLiteral("uslt")].toArray()[0].toObject();
  EXPECT_EQ(uslt[QStringLiteral("text")].toString(), QStringLiteral("Строка ☃"));
  EXPECT_EQ(uslt[QStringLiteral("enc")].toInt(), 1);
  const QJsonObject apic = m[QStringLiteral("apic")].toArray()[0].toObject();
  EXPECT_EQ(apic[QStringLiteral("desc")].toString(), QStringLiteral("Обложка"));
  // The literal is split because "\x00da" would be read as one long hex escape. 7 + 4 = 11 bytes.
  EXPECT_EQ(apic[QStringLiteral("data")].toString(), Hex(QByteArray("\x89PNG\xff\x00\x00" "data", 11)));
  EXPECT_EQ(apic[QStringLiteral("enc")].toInt(), 1);
  const QJsonObject geob = m[QStringLiteral("geob")].toArray()[0].toObject();
  EXPECT_EQ(geob[QStringLiteral("file")].toString(), QStringLiteral("файл.bin"));
  EXPECT_EQ(geob[QStringLiteral("desc")].toString(), QStringLiteral("объект"));
  // The mime type stays plain single-byte text, whatever encoding the frame names for its other
  // strings.
  EXPECT_EQ(geob[QStringLiteral("mime")].toString(), QStringLiteral("application/x-test"));
  EXPECT_EQ(geob[QStringLiteral("data")].toString(), Hex(object));
  EXPECT_EQ(geob[QStringLiteral("enc")].toInt(), 1);
  EXPECT_EQ(AfterTag(ReadBytes(path)), Audio());
}

// ---------------------------------------------------------------------------
// Layout: padding, in place or rewritten, sizes

TEST_F(ID3v2Layout, PaddingDecidesBetweenInPlaceAndRewrite) {
  const QByteArray title = Latin1(QStringLiteral("A title"));
  // The 10 bytes of an extended header in 2.3: a size of 6 that does not count its own 4 bytes,
  // two flag bytes and the stated padding.
  const QByteArray ext = BigEndian32(6) + QByteArray(2, '\0') + BigEndian32(0);
  struct Case {
    const char* name;
    QByteArray tag;  // empty: no tag at all
    int growth;
    bool inPlace;
    int padding;
  };
  // Growing by 20 takes 1500 of padding down to 1480; with the 10 bytes of the dropped extended
  // header it is 1490. With 30 spare, a growth of 40 does not fit. Without a tag there is no space
  // at all.
  const Case cases[] = {
      // A written tag has no extended header: the 10 bytes of one read become padding.
      {"own layout, 1500 spare, grows by 20", Tag(3, 0, Frame(3, "TIT2", title), 1500), 20, true, 1480},
      {"extended header, 1500 spare, grows by 20", Tag(3, 0x40, ext + Frame(3, "TIT2", title), 1500), 20, true,
       1490},
      {"2.4, 1500 spare, grows by 20", Tag(4, 0, Frame(4, "TIT2", title), 1500), 20, true, 1480},
      {"3000 spare", Tag(3, 0, Frame(3, "TIT2", title), 3000), 0, false, 1012},
      {"just full", Tag(3, 0, Frame(3, "TIT2", title), 0), 5, false, 1012},
      {"grows past its padding", Tag(3, 0, Frame(3, "TIT2", title), 30), 40, false, 1012},
      {"no tag", QByteArray(), 0, false, 1012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(c.tag);
    // Taken before the save, to compare afterwards.
    const ino_t inode = Inode(path);
    TkvID3v2 tag;
    EXPECT_EQ(tag.LoadFromFile(path), !c.tag.isEmpty());
    // TotalSize() includes the 10 header bytes, and is 0 where no tag exists.
    EXPECT_EQ(tag.TotalSize(), c.tag.size());
    tag.SetText("TIT2", QStringLiteral("A title") + QString(c.growth, QLatin1Char('x')));
    ASSERT_TRUE(tag.SaveToFile());
    EXPECT_EQ(tag.PaddingSize(), c.padding);
    EXPECT_EQ(Inode(path) == inode, c.inPlace);
    const QByteArray file = ReadBytes(path);
    // In place, old tag and new tag take up exactly the same space.
    if (c.inPlace) { EXPECT_EQ(file.size(), c.tag.size() + Audio().size()); }
    EXPECT_EQ(AfterTag(file), Audio());
    // Seen from the end of the file, without relying on the size in the new header.
    EXPECT_EQ(file.mid(file.size() - Audio().size()), Audio());
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});  // no "~" or temporary file

    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.MajorVersion(), 3);
    EXPECT_FALSE(again.FlagExtendedHeader());
    EXPECT_EQ(again.GetText("TIT2"), QStringLiteral("A title") + QString(c.growth, QLatin1Char('x')));
    // The bytes just before the audio are the padding and have to be zeros; in a tag written in
    // place, remains of the old frames could otherwise stand there.
    EXPECT_TRUE(file.right(Audio().size() + c.padding).startsWith(QByteArray(c.padding, '\0')));
  }
}

// A tag of a version not read (2.2, or one still to come) is replaced, not
// left in front of the audio as dead bytes.
TEST_F(ID3v2Layout, NoTagOrAnUnreadVersionGetsANewTagInFrontOfTheAudio) {
  struct Case {
    const char* name;
    QByteArray head;
  };
  // The 2.2 tag states 0x10 = 16 bytes: a frame with a 3-letter identifier and a 3-byte size makes
  // 12, followed by 4 zeros. With the 10 header bytes that is 26.
  const Case cases[] = {
      {"plain MP3", QByteArray()},
      {"2.2 tag", QByteArray("ID3\x02\x00\x00\x00\x00\x00\x10TT2\x00\x00\x06\x00Title", 22) + QByteArray(4, '\0')},
      {"2.5 tag", Tag(5, 0, Frame(4, "TIT2", Latin1(QStringLiteral("Future"))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(c.head);
    TkvID3v2 tag;
    EXPECT_FALSE(tag.LoadFromFile(path));
    // The size is known although the frames are not read; the save needs it to find where the
    // audio starts.
    EXPECT_EQ(tag.TotalSize(), c.head.size());
    EXPECT_FALSE(tag.TagPresent());
    // Unread is not damaged: a damaged tag would make the save below throw.
    EXPECT_FALSE(tag.Damaged());
    tag.SetText("TIT2", QStringLiteral("New"));
    ASSERT_TRUE(tag.SaveToFile());
    const QByteArray after = ReadBytes(path);
    EXPECT_EQ(tag.PaddingSize(), 1012);
    // Tag header, frame header, an encoding byte with "New", the padding of a new tag and the
    // audio. The old tag's bytes are gone.
    EXPECT_EQ(after.size(), 10 + 10 + 4 + 1012 + Audio().size());
    EXPECT_EQ(AfterTag(after), Audio());
    EXPECT_EQ(MutagenRead(path)[QStringLiteral("text")][QStringLiteral("TIT2")].toString(), QStringLiteral("New"));
  }
}

// A footer stands between the padding and the audio. Written without one, the tag would end 10
// bytes too early for the audio to follow, so the file is rewritten although the frames would fit.
TEST_F(ID3v2Layout, FooterTagIsAlwaysRewrittenWithoutFooter) {
  const QByteArray body = Frame(4, "TIT2", Latin1(QStringLiteral("Footer")));
  // Without the footer this change would fit in place.
  const int padding = 1000;
  QByteArray tag = Tag(4, 0x10, body, padding);
  // The footer repeats the header with "3DI" in front: version, flags and the same four size
  // bytes. Those bytes do not count the footer itself, while TotalSize() does.
  tag += QByteArray("3DI\x04\x00\x10", 6) + tag.mid(6, 4);
  const QString path = WithTag(tag);
  TkvID3v2 id3;
  ASSERT_TRUE(id3.LoadFromFile(path));
  EXPECT_TRUE(id3.FlagFooter());
  EXPECT_EQ(id3.TotalSize(), tag.size());
  EXPECT_EQ(id3.GetText("TIT2"), QStringLiteral("Footer"));
  const ino_t inode = Inode(path);
  ASSERT_TRUE(id3.SaveToFile());
  EXPECT_NE(Inode(path), inode);
  // The 1000 bytes of padding are carried over; the rewrite for the footer's sake does not set
  // them to 1012.
  EXPECT_EQ(id3.PaddingSize(), padding);
  const QByteArray file = ReadBytes(path);
  EXPECT_EQ(AfterTag(file), Audio());
  // Looks through the whole file, as a footer left behind would now be stray bytes between tag and
  // audio.
  EXPECT_FALSE(file.contains("3DI"));
  TkvID3v2 again;
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_FALSE(again.FlagFooter());
  EXPECT_EQ(again.GetText("TIT2"), QStringLiteral("Footer"));
  EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});
}

// The cases lie where a wrong notation shows: 16383 is the largest value in two syncsafe bytes,
// 16384 the first that takes a third, and 2 MiB + 5 uses the fourth.
TEST_F(ID3v2Layout, SizeFieldsAreSyncsafeInTheHeaderAndPlainInFrames) {
  struct Case {
    int sizeField;
    QByteArray bytes;
  };
  // The size field is frames + 1012 (padding).
  const Case cases[] = {
      {16384, QByteArray("\x00\x01\x00\x00", 4)},
      {16383, QByteArray("\x00\x00\x7f\x7f", 4)},
      {1150, QByteArray("\x00\x00\x08\x7e", 4)},
      {2 * 1024 * 1024 + 5, QByteArray("\x01\x00\x00\x05", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizeField);
    const QString path = Mp3();
    TkvID3v2 tag;
    tag.LoadFromFile(path);
    // PRIV frame: header 10 + owner "o" 1 + zero 1 + bytes.
    const int frame = c.sizeField - 1012;
    const QByteArray payload(frame - 12, '\xAB');
    tag.SetPrivate("o", payload);
    ASSERT_TRUE(tag.SaveToFile());
    const QByteArray file = ReadBytes(path);
    EXPECT_EQ(file.mid(6, 4), c.bytes);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(quint8(file[i]) & 0x80, 0);
    // The first frame's size stands at 14: after 10 bytes of tag header and 4 of identifier.
    EXPECT_EQ(file.mid(14, 4), BigEndian32(quint32(frame - 10)));  // the frame's own size, plain
    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.TagSize(), c.sizeField);
    EXPECT_EQ(again.Frames()[again.FindPrivate("o")].Data, QByteArray("o\0", 2) + payload);
    const QJsonArray priv = MutagenRead(path)[QStringLiteral("priv")].toArray();
    ASSERT_EQ(priv.size(), 1);
    // Two hex digits for each byte.
    EXPECT_EQ(priv[0][QStringLiteral("data")].toString().size(), payload.size() * 2);
    EXPECT_EQ(AfterTag(file), Audio());
  }
}

// An extended header that can be read is skipped and its values kept; one that cannot is reported
// with size 0, and the frames behind it are found all the same.
TEST_F(ID3v2Layout, ExtendedHeaders) {
  // Built as 2.4 frames for the 2.3 cases too: the sizes 6 and 7 are the same bytes in both
  // notations.
  const QByteArray frames = Frame(4, "TIT2", Latin1(QStringLiteral("First"))) +
                            Frame(4, "TPE1", Latin1(QStringLiteral("Second")));
  struct Case {
    const char* name;
    int version;
    QByteArray ext;
    int extSize;
    bool crcPresent;
    quint32 crc;
    bool restrictions;
  };
  // In 2.3 the size leaves out its own 4 bytes (6 makes 10, 10 makes 14); in 2.4 it counts the
  // whole header. The 2.4 CRC is five bytes of 7 bits: 0F 7F 7F 7F 7F holds 4 + 28 set bits, hence
  // 0xFFFFFFFF. In front of a value stands its length, which is 0 for the update flag.
  const Case cases[] = {
      {"2.3 without CRC", 3, BigEndian32(6) + QByteArray(2, '\0') + BigEndian32(0), 10, false, 0, false},
      {"2.3 with CRC", 3, BigEndian32(10) + QByteArray("\x80\x00", 2) + BigEndian32(0) + BigEndian32(0xDEADBEEF), 14,
       true, 0xDEADBEEF, false},
      {"2.4 update and CRC", 4, Syncsafe(13) + QByteArray("\x01\x60\x00\x05\x0f\x7f\x7f\x7f\x7f", 13 - 4), 13, true,
       0xFFFFFFFF, false},
      {"2.4 restrictions", 4, Syncsafe(8) + QByteArray("\x01\x10\x01\x42", 4), 8, false, 0, true},
      // 6 + 1 + 6 + 2 bytes: too long to be read; the scan slides to byte 15.
      {"2.4 with all three, 15 bytes", 4,
       Syncsafe(15) + QByteArray("\x01\x70\x00\x05\x01\x02\x03\x04\x05\x01\x42", 11), 0, false, 0, false},
      {"2.4 size beyond the tag", 4, Syncsafe(200000) + QByteArray("\x01\x00", 2), 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flag 0x40 announces the extended header.
    const QString path = WithTag(Tag(c.version, 0x40, c.ext + frames, 100));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    EXPECT_EQ(tag.ExtHeaderSize(), c.extSize);
    EXPECT_EQ(tag.CrcPresent(), c.crcPresent);
    if (c.crcPresent) { EXPECT_EQ(tag.Crc(), c.crc); }
    EXPECT_EQ(tag.RestrictionsPresent(), c.restrictions);
    if (c.restrictions) { EXPECT_EQ(tag.Restrictions(), 0x42); }
    EXPECT_EQ(tag.FrameCount(), 2);
    EXPECT_EQ(tag.GetText("TIT2"), QStringLiteral("First"));
    EXPECT_EQ(tag.GetText("TPE1"), QStringLiteral("Second"));
  }
}

// ---------------------------------------------------------------------------
// Frames

TEST_F(ID3v2Frames, PreservationFlagsDropTheFrameOnWrite) {
  struct Case {
    int version;
    quint8 status;
    bool dropped;
  };
  // The two flags that ask for a frame to be dropped when the tag or the file is altered are 0x80
  // and 0x40 in 2.3, but 0x40 and 0x20 in 2.4. So 0x40 means drop in both, while 0x20 is read-only
  // in 2.3, a flag that keeps the frame.
  const Case cases[] = {{3, 0x80, true}, {3, 0x40, true}, {3, 0x20, false},
                        {4, 0x40, true}, {4, 0x20, true}, {4, 0x10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.version << " status " << int(c.status));
    const QString path = WithTag(Tag(c.version, 0,
                                     Frame(c.version, "TXXX", Latin1(QStringLiteral("flagged")), c.status) +
                                         Frame(c.version, "TIT2", Latin1(QStringLiteral("Kept"))),
                                     64));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    // Reading keeps flagged frames; they go when the tag is written.
    EXPECT_EQ(tag.FrameCount(), 2);
    ASSERT_TRUE(tag.SaveToFile());
    // The object itself has lost the frame as well, so its indexes may have moved after a save.
    EXPECT_EQ(tag.FrameCount(), c.dropped ? 1 : 2);
    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.FindFrame("TXXX") >= 0, !c.dropped);
    EXPECT_EQ(again.GetText("TIT2"), QStringLiteral("Kept"));
  }
}

// A lookup changes nothing: frames it cannot decode are passed over, and
// written back as they came; only empty frames (which hold nothing, and at
// which other readers stop) are left out of the written tag.
TEST_F(ID3v2Frames, LookupsPassOverFramesTheyCannotDecodeAndKeepThem) {
  const QByteArray secret = QByteArray("\x80secret", 7);
  // Format flag 0x40 marks the frame as encrypted, and the extra byte 0x80 is the number of the
  // method. Around it stand empty frames and readable ones, with two further TIT2 among them.
  const QString path = WithTag(Tag(3, 0,
                                   Frame(3, "TIT2", secret, 0, 0x40, QByteArray("\x80", 1)) +
                                       Frame(3, "TIT2", QByteArray()) +
                                       Frame(3, "TIT2", Latin1(QStringLiteral("Plain"))) +
                                       Frame(3, "TPE1", QByteArray()) + Frame(3, "TALB", Latin1(QStringLiteral("Album"))),
                                   50));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  ASSERT_EQ(tag.FrameCount(), 5);
  EXPECT_TRUE(tag.Frames()[0].Encryption);
  EXPECT_EQ(tag.Frames()[0].EncryptionMethod, 0x80);
  EXPECT_EQ(tag.GetText("TIT2"), QStringLiteral("Plain"));
  // Index 0 is encrypted and 1 is empty, so the first one that can be used is 2.
  EXPECT_EQ(tag.FindFrame("TIT2"), 2);
  EXPECT_EQ(tag.GetText("TPE1"), QString());
  EXPECT_EQ(tag.FindFrame("TALB"), 4);
  // The lookups removed nothing; the empty frames are still counted.
  EXPECT_EQ(tag.FrameCount(), 5);
  tag.SetText("TALB", QStringLiteral("Changed"));
  ASSERT_TRUE(tag.SaveToFile());

  TkvID3v2 again;
  ASSERT_TRUE(again.LoadFromFile(path));
  // The two empty frames are gone, the encrypted one and the two with text remain.
  ASSERT_EQ(again.FrameCount(), 3);
  // The size 8 is the method byte plus the 7 bytes of data.
  EXPECT_EQ(QByteArray(again.Frames()[0].Header.Raw, 10), QByteArray("TIT2\0\0\0\x08\0\x40", 10));
  EXPECT_EQ(again.Frames()[0].Header.ExtraBytes, QByteArray("\x80", 1));
  EXPECT_EQ(again.Frames()[0].Data, secret);
  EXPECT_EQ(again.GetText("TIT2"), QStringLiteral("Plain"));
  EXPECT_EQ(again.GetText("TALB"), QStringLiteral("Changed"));
  EXPECT_EQ(AfterTag(ReadBytes(path)), Audio());
}

// Flags a version does not define may change what the data means: such a
// frame is never decoded, and a 2.3 one goes back byte for byte.
TEST_F(ID3v2Frames, FramesWithUnknownFlagsAreNotReadAndWrittenBackAsTheyCame) {
  struct Case {
    const char* name;
    int version;
    quint8 status;
    quint8 format;
    QByteArray rawFlagsWritten;  // of a 2.4 frame: its known flags in 2.3, and 0x01 for the others
  };
  // The last case is 0x14: 0x10 is read-only in 2.4 and becomes 0x20 in 2.3, and the undefined
  // 0x04 becomes 0x01, which gives 0x21. A flag undefined in 2.4 cannot keep its own bit, since
  // that bit may have a meaning in 2.3.
  const Case cases[] = {
      {"2.3 status bit 0x01", 3, 0x01, 0x00, QByteArray("\x01\x00", 2)},
      {"2.3 format bit 0x10", 3, 0x00, 0x10, QByteArray("\x00\x10", 2)},
      {"2.3 read-only and format bit 0x02", 3, 0x20, 0x02, QByteArray("\x20\x02", 2)},
      {"2.4 format bit 0x80", 4, 0x00, 0x80, QByteArray("\x00\x01", 2)},
      {"2.4 read-only and status bit 0x04", 4, 0x14, 0x00, QByteArray("\x21\x00", 2)},
  };
  const QByteArray data = Latin1(QStringLiteral("meaning unknown"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(Tag(c.version, 0,
                                     Frame(c.version, "TIT2", data, c.status, c.format) +
                                         Frame(c.version, "TPE1", Latin1(QStringLiteral("Artist"))),
                                     64));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    EXPECT_TRUE(tag.Frames()[0].UnknownFlags);
    // The data is plain Latin-1 and would decode, but with a flag of unknown meaning the lookup
    // does not trust it.
    EXPECT_EQ(tag.GetText("TIT2"), QString());
    EXPECT_EQ(tag.GetText("TPE1"), QStringLiteral("Artist"));
    EXPECT_EQ(tag.FrameCount(), 2);
    tag.SetText("TPE1", QStringLiteral("Changed"));
    ASSERT_TRUE(tag.SaveToFile());
    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    ASSERT_EQ(again.FrameCount(), 2);
    EXPECT_EQ(again.Frames()[0].Header.Id(), "TIT2");
    EXPECT_EQ(QByteArray(again.Frames()[0].Header.Raw + 8, 2), c.rawFlagsWritten);
    EXPECT_EQ(again.Frames()[0].Data, data);
    // The mark survives the change to 2.3, so a later read leaves the frame alone as well.
    EXPECT_TRUE(again.Frames()[0].UnknownFlags);
    EXPECT_EQ(again.GetText("TIT2"), QString());
    EXPECT_EQ(again.GetText("TPE1"), QStringLiteral("Changed"));
  }
}

// A lookup inflates the frame it returns and leaves it so in the object; a frame not looked up is
// written back still compressed. TIT2 is read here before the save, TPE1 is not.
TEST_F(ID3v2Frames, CompressedFramesInflateOnlyWhenLookedUp) {
  const QByteArray title = Latin1(QStringLiteral("Compressed title ") + QString(50, QLatin1Char('t')));
  const QByteArray artist = Latin1(QStringLiteral("Compressed artist ") + QString(50, QLatin1Char('a')));
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    auto compressed = [version](const char* id, const QByteArray& data) {
      // 2.3 has flag 0x80 and the inflated size as a plain number. In 2.4, 0x09 is compression
      // (0x08) with a length indicator (0x01), and the size is syncsafe.
      return version == 3 ? Frame(3, id, Zlib(data), 0, 0x80, BigEndian32(quint32(data.size())))
                          : Frame(4, id, Zlib(data), 0, 0x09, Syncsafe(quint32(data.size())));
    };
    const QString path = WithTag(Tag(version, 0, compressed("TIT2", title) + compressed("TPE1", artist), 40));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    EXPECT_TRUE(tag.Frames()[1].Compression);
    EXPECT_EQ(tag.Frames()[1].DecompressedSize, quint32(artist.size()));
    // The first byte is the encoding, not text.
    EXPECT_EQ(tag.GetText("TIT2"), QString::fromLatin1(title.mid(1)));
    // GetText() has inflated this frame and cleared its mark, so the save writes it plain.
    EXPECT_FALSE(tag.Frames()[0].Compression);
    ASSERT_TRUE(tag.SaveToFile());

    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    const TkvFrame& tit2 = again.Frames()[0];
    const TkvFrame& tpe1 = again.Frames()[1];
    EXPECT_FALSE(tit2.Compression);
    EXPECT_EQ(tit2.Data, title);
    EXPECT_TRUE(tpe1.Compression);
    // The inflated size is 69: an encoding byte, 18 characters and 50 times "a". The written tag
    // is 2.3, so it stands there as a plain number.
    EXPECT_EQ(tpe1.Header.ExtraBytes, BigEndian32(quint32(artist.size())));
    EXPECT_EQ(tpe1.Data, Zlib(artist));
    const QJsonObject m = MutagenRead(path);
    EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TIT2")].toString(), QString::fromLatin1(title.mid(1)));
    // mutagen can inflate the frame, so stream, flag and stated size agree.
    EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TPE1")].toString(), QString::fromLatin1(artist.mid(1)));
  }
}

// The indicator is 4 bytes between the frame header and the data; read as data, they would put a
// zero where the encoding byte belongs. The second frame has 0x41, a group byte followed by the
// indicator. Its two fives are unrelated: one is the group, the other the length of "Next" with
// its encoding byte.
TEST_F(ID3v2Frames, DataLengthIndicatorBelongsToTheHeader) {
  const QByteArray title = Latin1(QStringLiteral("Length indicated"));
  const QString path = WithTag(
      Tag(4, 0, Frame(4, "TIT2", title, 0, 0x01, Syncsafe(quint32(title.size()))) +
                    Frame(4, "TPE1", Latin1(QStringLiteral("Next")), 0, 0x41, QByteArray("\x05", 1) + Syncsafe(5)),
          30));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  EXPECT_EQ(tag.Frames()[0].Data, title);
  EXPECT_EQ(tag.Frames()[1].GroupId, 5);
  EXPECT_EQ(tag.GetText("TIT2"), QStringLiteral("Length indicated"));
  EXPECT_EQ(tag.GetText("TPE1"), QStringLiteral("Next"));
  ASSERT_TRUE(tag.SaveToFile());
  const QJsonObject m = MutagenRead(path);
  // 2.3 has no length indicator, so left in the data it would spoil the text for mutagen.
  EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TIT2")].toString(), QStringLiteral("Length indicated"));
  TkvID3v2 again;
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(again.Frames()[0].Data, title);
  // Grouping exists in both versions, so it is carried over with its number.
  EXPECT_TRUE(again.Frames()[1].GroupingIdentity);
  EXPECT_EQ(again.Frames()[1].GroupId, 5);
  EXPECT_EQ(again.GetText("TPE1"), QStringLiteral("Next"));
}

// Unsynchronised tags are restored on reading and written plain. In 2.3 it covers the whole tag
// and frame sizes state the restored length; in 2.4 it works frame by frame and the size counts
// the stretched data.
TEST_F(ID3v2Frames, UnsynchronisationIsReversedAndNotWrittenBack) {
  // Each pattern that matters stands here once: FF before E0, before 00, before FF and at the end,
  // and FF 01, which needs nothing. Unsync() adds 4 bytes and makes 18 of the 14.
  const QByteArray priv = QByteArray("owner\0\xff\xe0\xff\x00\xff\xff\x01\xff", 14);
  const QByteArray title = Latin1(QStringLiteral("ÿÿ ÿ"));
  struct Case {
    const char* name;
    QByteArray tag;
    // False where mutagen cannot serve as a check of the hand-built tag.
    bool mutagenReadsIt = true;
  };
  const QByteArray body23 = Frame(3, "PRIV", priv) + Frame(3, "TIT2", title);
  const QByteArray body24 = Frame(4, "PRIV", priv) + Frame(4, "TIT2", title);
  const QByteArray ext23 = BigEndian32(6) + QByteArray(2, '\0') + BigEndian32(20);
  // 0xC0 is unsynchronisation (0x80) with an extended header (0x40). The frame flag is 0x02, and
  // 0x03 adds a length indicator, which states the restored 14 bytes, not the stretched 18.
  const Case cases[] = {
      {"2.3, whole tag", Tag(3, 0x80, Unsync(body23), 20)},
      // mutagen cuts the stated padding off before reversing and gives up.
      {"2.3, whole tag with extended header", Tag(3, 0xC0, Unsync(ext23 + body23), 20), false},
      {"2.4, frame flag", Tag(4, 0, Frame(4, "PRIV", Unsync(priv), 0, 0x02) + Frame(4, "TIT2", Unsync(title), 0, 0x02), 20)},
      {"2.4, tag flag", Tag(4, 0x80, Frame(4, "PRIV", Unsync(priv)) + Frame(4, "TIT2", Unsync(title)), 20)},
      {"2.4, frame flag with length", Tag(4, 0, Frame(4, "PRIV", Unsync(priv), 0, 0x03, Syncsafe(quint32(priv.size()))), 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(Unsync(priv), priv);  // the fixture really is unsynchronised
    const QString path = WithTag(c.tag);
    if (c.mutagenReadsIt) {  // the fixture is read alike by mutagen
      const QJsonObject before = MutagenRead(path);
      // The first 6 bytes are the owner and its zero, which mutagen reports separately.
      EXPECT_EQ(before[QStringLiteral("priv")][0][QStringLiteral("data")].toString(), Hex(priv.mid(6)));
    }
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    const int i = tag.FindPrivate("owner");
    ASSERT_GE(i, 0);
    EXPECT_EQ(tag.Frames()[i].Data, priv);
    // The last case has no title.
    if (tag.FindFrame("TIT2") >= 0) { EXPECT_EQ(tag.GetText("TIT2"), QStringLiteral("ÿÿ ÿ")); }
    ASSERT_TRUE(tag.SaveToFile());
    const QByteArray file = ReadBytes(path);
    EXPECT_EQ(quint8(file[5]), 0x00);  // no unsynchronisation flag
    // The restored bytes stand in the file as they are, without a zero put in.
    EXPECT_TRUE(file.contains(priv));
    const QJsonObject after = MutagenRead(path);
    EXPECT_EQ(after[QStringLiteral("priv")][0][QStringLiteral("data")].toString(), Hex(priv.mid(6)));
    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.Frames()[again.FindPrivate("owner")].Data, priv);
    EXPECT_EQ(AfterTag(file), Audio());
  }
}

// Terminators, marks, padding and a stray last byte must not change the text or add empty values.
// UTF-16 without a mark is taken as little-endian, a mark decides for the value it stands in front
// of, and an encoding byte above 3 gives no text at all.
TEST_F(ID3v2Frames, EveryEncodingGivesTheSameText) {
  const QString text = QStringLiteral("Grüße");
  const QByteArray le = Utf16(text, false), be = Utf16(text, true);
  const QByteArray z1(1, '\0'), z2(2, '\0');
  struct Case {
    const char* name;
    QByteArray data;
    QString expected;
  };
  const Case cases[] = {
      {"0", Text(0, text.toLatin1()), text},
      {"0 terminated", Text(0, text.toLatin1() + z1), text},
      {"1 FF FE", Text(1, "\xff\xfe" + le), text},
      {"1 FE FF", Text(1, "\xfe\xff" + be + z2), text},
      {"1 without mark", Text(1, le), text},
      {"2", Text(2, be + z2), text},
      {"3", Text(3, text.toUtf8()), text},
      {"3 terminated", Text(3, text.toUtf8() + z1), text},
      {"0 two values", Text(0, "A" + z1 + "B" + z1), QStringLiteral("A; B")},
      {"1 two values, marks on each", Text(1, "\xff\xfe" + Utf16(QStringLiteral("A"), false) + z2 + "\xfe\xff" +
                                                 Utf16(QStringLiteral("B"), true) + z2),
       QStringLiteral("A; B")},
      {"2 two values", Text(2, Utf16(QStringLiteral("A"), true) + z2 + Utf16(QStringLiteral("B"), true)),
       QStringLiteral("A; B")},
      {"3 three values, padded", Text(3, "A" + z1 + "B" + z1 + "C" + QByteArray(5, '\0')), QStringLiteral("A; B; C")},
      {"1 odd byte at the end", Text(1, "\xff\xfe" + le + "x"), text},
      {"unknown encoding", Text(4, text.toUtf8()), QString()},
      {"only a mark", Text(1, "\xff\xfe"), QString()},
      {"only an encoding byte", Text(0, QByteArray()), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 2.4 tag, the version in which all four encodings are defined.
    const QString path = WithTag(Tag(4, 0, Frame(4, "TIT2", c.data), 10));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    const QString got = tag.GetText("TIT2");
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(got.contains(QChar(0)));
  }
}

TEST_F(ID3v2Frames, CommentsMatchLanguageAndDescriptionExactly) {
  // The frame is encoding, three letters of language, description and text. The caller ends the
  // description itself: with one zero for encodings 0 and 3, with two for 1 and 2. Encodings 2 and
  // 3 are read here from a 2.3 tag as well.
  auto comm = [](int encoding, const char* lang, const QByteArray& desc, const QByteArray& text) {
    return Frame(3, "COMM", char(encoding) + QByteArray(lang, 3) + desc + text);
  };
  const QByteArray z2(2, '\0');
  const QString path = WithTag(Tag(
      3, 0,
      comm(0, "deu", QByteArray(1, '\0'), "Deutsch") + comm(0, "eng", QByteArray("Desc\0", 5), "Described") +
          comm(1, "eng", "\xff\xfe" + Utf16(QStringLiteral("Ключ"), false) + z2,
               "\xff\xfe" + Utf16(QStringLiteral("Значение"), false)) +
          comm(2, "fra", Utf16(QStringLiteral("d"), true) + z2, Utf16(QStringLiteral("Français"), true) + z2) +
          comm(3, "eng", QByteArray(1, '\0'), QStringLiteral("English ☃").toUtf8()),
      100));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  // The last of the five frames: the two "eng" ones before it have a description and are passed
  // over.
  EXPECT_EQ(tag.GetComment("eng", QString()), QStringLiteral("English ☃"));
  EXPECT_EQ(tag.GetComment("deu", QString()), QStringLiteral("Deutsch"));
  // The language is compared with its case, too.
  EXPECT_EQ(tag.GetComment("ENG", QString()), QString());
  EXPECT_EQ(tag.GetComment("eng", QStringLiteral("Desc")), QStringLiteral("Described"));
  EXPECT_EQ(tag.GetComment("eng", QStringLiteral("desc")), QString());
  EXPECT_EQ(tag.GetComment("eng", QStringLiteral("Ключ")), QStringLiteral("Значение"));
  EXPECT_EQ(tag.GetComment("fra", QStringLiteral("d")), QStringLiteral("Français"));
  EXPECT_EQ(tag.FindComment("deu", QString()), 0);

  // Setting an existing comment changes that frame; a new one is appended.
  const int frames = tag.FrameCount();
  tag.SetComment("deu", QString(), QStringLiteral("Neu"));
  EXPECT_EQ(tag.FrameCount(), frames);
  // Changed where it stood, so its index is the same as before.
  EXPECT_EQ(tag.FindComment("deu", QString()), 0);
  tag.SetComment("eng", QStringLiteral("Другое"), QStringLiteral("x"));
  EXPECT_EQ(tag.FrameCount(), frames + 1);
  // The description needs UTF-16, and as a frame has one encoding for both strings, the plain "x"
  // becomes UTF-16 too. Each string has its own mark; the description ends in two zeros, the text
  // in none. The literal is split because the "e" of "eng" would otherwise belong to the hex
  // escape.
  EXPECT_EQ(tag.Frames().back().Data,
            QByteArray("\x01" "eng\xff\xfe", 6) + Utf16(QStringLiteral("Другое"), false) + z2 + "\xff\xfe" +
                Utf16(QStringLiteral("x"), false));
  EXPECT_TRUE(tag.Frames().back().Changed);
  tag.SetComment("eng", QString(), QStringLiteral("Plain"));
  // The frame had been UTF-8; with description and text within Latin-1 it is now written with
  // encoding 0.
  EXPECT_EQ(tag.Frames()[tag.FindComment("eng", QString())].Data, QByteArray("\x00" "eng\x00Plain", 10));
}

TEST_F(ID3v2Frames, PopularimeterLengths) {
  struct Case {
    const char* name;
    QByteArray data;
    int rating;
    quint32 counter;
  };
  // Behind the email and its zero come the rating and a counter that may have any length. Fewer
  // than 4 counter bytes count as none, and of a longer counter the first four are taken: 01 02 03
  // 04 gives 0x01020304. Frames that end too early give zeros instead of an error.
  const Case cases[] = {
      {"full", QByteArray("me\0\x80\x00\x01\x02\x03", 8), 0x80, 0x00010203},
      {"rating only", QByteArray("me\0\x80", 4), 0x80, 0},
      {"three counter bytes", QByteArray("me\0\x80\x01\x02\x03", 7), 0x80, 0},
      {"long counter: first four", QByteArray("me\0\x10\x01\x02\x03\x04\x05\x06", 10), 0x10, 0x01020304},
      {"no rating", QByteArray("me\0", 3), 0, 0},
      {"no terminator", QByteArray("me", 2), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(Tag(3, 0, Frame(3, "POPM", c.data), 10));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    const TkvPopularimeter popm = tag.GetPopularimeter("me");
    EXPECT_EQ(popm.Rating, c.rating);
    EXPECT_EQ(popm.Counter, c.counter);
  }
  TkvID3v2 tag;
  // This object has never loaded a file; frames can be set in it all the same.
  tag.SetPopularimeter("me", 5, 0x01020304);
  tag.SetPopularimeter("me", 6, 7);
  EXPECT_EQ(tag.FrameCount(), 1);
  // The second call has replaced the first: email and zero, rating 6, counter 7 in four bytes, 8
  // bytes in all.
  EXPECT_EQ(tag.Frames()[0].Data, QByteArray("me\0\x06\x00\x00\x00\x07", 8));
}

TEST_F(ID3v2Frames, PrivateFramesAndGeneralObjects) {
  // A GEOB frame is encoding, mime, file name, description and data, the strings ended by zeros.
  // The two differ only in their data, "one" and "two", which shows below which of them was
  // removed.
  const QString path = WithTag(Tag(3, 0,
                                   Frame(3, "GEOB", QByteArray("\0a/b\0f\0d\0one", 12)) + Frame(3, "PRIV", QByteArray("one\0x", 5)) +
                                       Frame(3, "GEOB", QByteArray("\0a/b\0f\0d\0two", 12)) +
                                       Frame(3, "PCNT", QByteArray("\x00\x00\x01\x00", 4)),
                                   40));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  EXPECT_EQ(tag.FindPrivate("one"), 1);
  // The whole owner has to match; "on" is just the beginning of one.
  EXPECT_EQ(tag.FindPrivate("on"), -1);
  tag.SetPrivate("one", QByteArray("\x00\xff", 2));
  tag.SetPrivate("two", QByteArray("2"));
  // "one" was changed where it stood and "two" was appended: 4 + 1.
  EXPECT_EQ(tag.FrameCount(), 5);
  tag.RemoveGeneralObject();
  EXPECT_EQ(tag.FrameCount(), 4);
  // One call removes one object, the first. The PRIV frame has moved up to 0 and the second object
  // to 1.
  EXPECT_TRUE(tag.Frames()[1].Data.endsWith("two"));
  ASSERT_TRUE(tag.SaveToFile());
  const QByteArray file = ReadBytes(path);
  // A frame the program knows nothing about goes back byte for byte.
  EXPECT_TRUE(file.contains(QByteArray("PCNT\x00\x00\x00\x04\x00\x00\x00\x00\x01\x00", 14)));
  const QJsonArray priv = MutagenRead(path)[QStringLiteral("priv")].toArray();
  ASSERT_EQ(priv.size(), 2);
  EXPECT_EQ(priv[0][QStringLiteral("data")].toString(), QStringLiteral("00ff"));
  EXPECT_EQ(priv[1][QStringLiteral("owner")].toString(), QStringLiteral("two"));
}

TEST_F(ID3v2Frames, PicturesAreFittedIntoTheBox) {
  struct Case {
    QSize source;
    QSize fitted;
  };
  // The longer side becomes 150 and the shorter follows: 100 x 400 gives 37.5, rounded to 38. 1000
  // x 3 would give 0.45, but a side is never less than 1. Smaller pictures keep their size.
  const Case cases[] = {{{300, 200}, {150, 100}}, {{100, 400}, {38, 150}}, {{80, 60}, {80, 60}},
                        {{151, 1}, {150, 1}},     {{150, 150}, {150, 150}}, {{1000, 3}, {150, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source.width() << "x" << c.source.height());
    // Encoding 1, the mime type with a single zero, type 3, then a UTF-16 description that ends in
    // two zeros: 18 bytes before the picture. Taking the first zero after the "d" for the end
    // would cut into the description and spoil the picture.
    const QByteArray apic = QByteArray("\x01image/png\0\x03\xff\xfe" "d\0\0\0", 18) +
                            Png(c.source.width(), c.source.height(), Qt::darkGreen);
    const QString path = WithTag(Tag(3, 0, Frame(3, "APIC", apic), 10));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    EXPECT_EQ(tag.GetPicture().size(), c.fitted);
  }
  const QString broken = WithTag(Tag(3, 0, Frame(3, "APIC", QByteArray("\0image/png\0\x03\0notapng", 20)), 10));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(broken));
  // Data that is no picture gives a null image; the tag itself still loads.
  EXPECT_TRUE(tag.GetPicture().isNull());
}

// ---------------------------------------------------------------------------
// Hostile input

TEST_F(ID3v2Hostile, BrokenTagsAreUnreadableNotCrashes) {
  const QByteArray tit2 = Frame(3, "TIT2", Latin1(QStringLiteral("ok")));
  struct Case {
    const char* name;
    QByteArray bytes;
    bool appendAudio;
  };
  // In the last case the format flags 0xE0 call for 4 + 1 + 1 bytes (compression, encryption,
  // grouping) but the frame states 2. The others state more than the file holds, and so are
  // written without audio after them, which would fill the gap.
  const Case cases[] = {
      {"shorter than a header", QByteArray("ID3\x03\x00", 5), false},
      {"size past the end of the file", Tag(3, 0, tit2, 100).left(30), false},
      {"frame size past the loaded data", Tag(3, 0, QByteArray("TIT2\x00\xff\xff\xff\x00\x00\x00", 11), 20), false},
      {"frame size past the loaded data (2.4)", Tag(4, 0, QByteArray("TIT2\x00\x7f\x7f\x7f\x00\x00\x00", 11), 20), false},
      {"frame smaller than its additional bytes", Tag(3, 0, QByteArray("TIT2\x00\x00\x00\x02\x00\xe0xx", 12), 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = Path(QStringLiteral("bad.mp3"));
    ASSERT_TRUE(WriteBytes(path, c.appendAudio ? c.bytes + Audio() : c.bytes));
    TkvID3v2 tag;
    EXPECT_THROW(tag.LoadFromFile(path), EV2TagUnreadable);
  }
}

// An identifier with a control character is no frame. The scan ends there, the load still succeeds
// with the frame before it, and the TPE1 behind it is not found.
TEST_F(ID3v2Hostile, GarbageEndsTheFrameScan) {
  const QString path = WithTag(Tag(3, 0,
                                   Frame(3, "TIT2", Latin1(QStringLiteral("a title long enough"))) + QByteArray("T\x01T2\x00\x00\x00\x01\x00\x00x") +
                                       Frame(3, "TPE1", Latin1(QStringLiteral("lost"))),
                                   10));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  EXPECT_EQ(tag.FrameCount(), 1);
  EXPECT_EQ(tag.GetText("TIT2"), QStringLiteral("a title long enough"));
}

TEST_F(ID3v2Hostile, FailingInflationLeavesTheFrameCompressed) {
  // 20 MiB of one letter shrink to a small stream, so a short frame can ask for a lot of memory;
  // the class stops inflating at a limit below that.
  const QByteArray zeros(20 * 1024 * 1024, 'A');
  const QByteArray small = Latin1(QString(5000, QLatin1Char('s')));
  struct Case {
    const char* name;
    QByteArray stream;
    quint32 stated;
    bool inflates;
  };
  // The stated size does not decide the result: 10 is too small for the 5001 bytes, 0xFFFFFFF far
  // too large, and both inflate to the same text. A stream that fails or runs past the limit gives
  // no text and leaves the frame compressed.
  const Case cases[] = {
      {"not zlib", QByteArray("\x01\x02garbage-garbage"), 100, false},
      {"truncated stream", Zlib(small).left(10), quint32(small.size()), false},
      {"explodes past the cap", Zlib(zeros), quint32(zeros.size()), false},
      {"stated size too small", Zlib(small), 10, true},
      {"stated size absurd", Zlib(small), 0xFFFFFFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path =
        WithTag(Tag(3, 0, Frame(3, "TIT2", c.stream, 0, 0x80, BigEndian32(c.stated)) + Frame(3, "TPE1", Latin1(QStringLiteral("fine"))), 10));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    EXPECT_EQ(tag.GetText("TIT2"), c.inflates ? QString::fromLatin1(small.mid(1)) : QString());
    EXPECT_EQ(tag.Frames()[0].Compression, !c.inflates);
    // The frame after the bad one can still be read.
    EXPECT_EQ(tag.GetText("TPE1"), QStringLiteral("fine"));
    ASSERT_TRUE(tag.SaveToFile());
    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    // What could not be inflated is written back as the stream that came.
    EXPECT_EQ(again.Frames()[0].Data, c.inflates ? small : c.stream);
  }
}

TEST_F(ID3v2Hostile, MissingAndUnopenableFiles) {
  TkvID3v2 tag;
  // A missing file is no error but just false, for the save as well; a folder or a FIFO, which
  // exist but cannot be read as a file, throw.
  EXPECT_FALSE(tag.LoadFromFile(Path(QStringLiteral("missing.mp3"))));
  EXPECT_FALSE(tag.SaveToFile());
  const QString folder = Path(QStringLiteral("folder.mp3"));
  QDir().mkpath(folder);
  EXPECT_THROW(tag.LoadFromFile(folder), ETags);
  // A FIFO is refused at once rather than waited on.
  const QString fifo = Path(QStringLiteral("fifo.mp3"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
  EXPECT_THROW(tag.LoadFromFile(fifo), EV2ReadFailOpen);
}

// ---------------------------------------------------------------------------
// The file system between reading and writing

namespace {

// Undoes chattr +i at the end of a test, whatever happens.
struct Immutable {
  QString path;
  // False when chattr is missing, the rights for it are lacking or the file system has no such
  // flag; the tests then skip themselves.
  bool on = false;
  explicit Immutable(const QString& p) : path(p) {
    on = RunTool(QStringLiteral("chattr"), {QStringLiteral("+i"), path}).code == 0;
  }
  ~Immutable() {
    // Undone only if it was set here. An immutable file can be neither changed nor deleted, so it
    // would also block the next case and the removal of the temporary folder.
    if (on) RunTool(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
  }
};

}  // namespace

// A save returns false and does not bring the file back: with the audio gone, there would be just
// a tag to write.
TEST_F(ID3v2Files, VanishedFileIsNotWritten) {
  const QString path = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), 10));
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  QFile::remove(path);
  tag.SetText("TIT2", QStringLiteral("y"));
  EXPECT_FALSE(tag.SaveToFile());
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(ID3v2Files, ReadOnlyFileIsWrittenAndStaysReadOnly) {
  for (bool inPlace : {true, false}) {
    SCOPED_TRACE(inPlace ? "in place" : "rewritten");
    // 500 bytes of padding lead to a write in place, 3000 to a rewrite; both have to get past the
    // missing write permission.
    const QString path = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), inPlace ? 500 : 3000));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    // A change of mode is no change of the file read.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup));
    const ino_t inode = Inode(path);
    tag.SetText("TIT2", QStringLiteral("written"));
    ASSERT_TRUE(tag.SaveToFile());
    EXPECT_EQ(Inode(path) == inode, inPlace);
    // 0440, as set above. In the rewritten case this is a new file, which has to be given the old
    // mode.
    EXPECT_EQ(Mode(path), mode_t(0440));
    TkvID3v2 again;
    ASSERT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.GetText("TIT2"), QStringLiteral("written"));
  }
}

// A rewrite puts a new file in the old one's place, so what belonged to the old one has to be
// carried over. The 3000 bytes of padding force the rewrite.
TEST_F(ID3v2Files, RewriteKeepsModeOwnerAndLinks) {
  const QString real = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), 3000), QStringLiteral("real.mp3"));
  const QString link = Path(QStringLiteral("link.mp3"));
  ASSERT_TRUE(QFile::link(real, link));
  // An unusual mode, which a newly created file would not get by itself.
  ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0751), 0);
  const bool root = ::geteuid() == 0;
  // Only root may give a file away, so the owner is checked just for root.
  if (root) { ASSERT_EQ(::chown(QFile::encodeName(real).constData(), 1234, 5678), 0); }
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(link));
  tag.SetText("TIT2", QStringLiteral("through the link"));
  ASSERT_TRUE(tag.SaveToFile());
  // The file behind the link was replaced, not the link.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_EQ(Mode(real), mode_t(0751));
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(AfterTag(ReadBytes(real)), Audio());
  EXPECT_EQ(MutagenRead(real)[QStringLiteral("text")][QStringLiteral("TIT2")].toString(), QStringLiteral("through the link"));
  // The extra parentheses keep the macro from taking the comma within the braces as one between
  // its arguments.
  EXPECT_EQ(Entries(), (QStringList{QStringLiteral("link.mp3"), QStringLiteral("real.mp3")}));
}

TEST_F(ID3v2Files, UnwritableFileGivesAClearErrorAndStaysIntact) {
  struct Case {
    const char* name;
    bool ownerWrite;
    int padding;
    const char* message;
  };
  // The three places at which a save can be refused: giving itself write permission, opening the
  // file for a write in place, and moving the old file aside for a rewrite. The texts are compared
  // as they are, with \r\n and the wording in front of the system's message.
  const Case cases[] = {
      {"read-only, cannot be made writable", false, 500,
       "The file is read-only. Trying to make it writeable failed.\r\nWindows returned error: Operation not permitted"},
      {"in place", true, 500, "Make sure that the file isn't opened in another application"},
      {"rewrite", true, 3000, "Could not create backup (by renaming the file)\r\nWindows returned error: Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), c.padding));
    const QByteArray before = ReadBytes(path);
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    // Has to come before the lock, as the mode of an immutable file cannot be changed.
    if (!c.ownerWrite) { ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner)); }
    // Set after the load, so just the save meets it. It is undone at the end of each round, before
    // WithTag() removes the file for the next one.
    Immutable locked(path);
    if (!locked.on) GTEST_SKIP() << "chattr +i does not work on this file system";
    tag.SetText("TIT2", QStringLiteral("changed"));
    try {
      tag.SaveToFile();
      ADD_FAILURE() << "no error";
    } catch (const EV2WriteFailOpen& e) {
      EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Unable to write the ID3V2x tags (") + path + QLatin1Char(')')))
          << e.what();
      EXPECT_TRUE(e.Message().contains(QLatin1String(c.message))) << e.what();
    }
    // Neither the contents changed nor did a backup or a partly written copy stay behind.
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});
  }
}

// An immutable folder takes no new names, which a rewrite needs; the file itself could still be
// written. The 3000 bytes of padding are what forces the rewrite.
TEST_F(ID3v2Files, FolderThatTakesNoNewFileFailsTheRewriteOnly) {
  const QString path = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), 3000));
  const QByteArray before = ReadBytes(path);
  // Locked before the load: reading creates nothing in the folder.
  Immutable locked(m_dir);
  if (!locked.on) GTEST_SKIP() << "chattr +i does not work on this file system";
  TkvID3v2 tag;
  ASSERT_TRUE(tag.LoadFromFile(path));
  tag.SetText("TIT2", QStringLiteral("changed"));
  EXPECT_THROW(tag.SaveToFile(), EV2WriteFailOpen);
  EXPECT_EQ(ReadBytes(path), before);
  EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});
}

// On a small disk of its own, a write in place works without free space, while a rewrite runs out
// of it and has to leave the old file as it was.
TEST_F(ID3v2Files, FullDiskDuringTheRewrite) {
  const QString mount = Path(QStringLiteral("small"));
  QDir().mkpath(mount);
  if (::mount("tmpfs", QFile::encodeName(mount).constData(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  // Unmounts on each way out of the test. It is made before the tag object and therefore destroyed
  // after it; MNT_DETACH works even if something in the mount is still open.
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{QFile::encodeName(mount)};

  const QString path = mount + QStringLiteral("/song.mp3");
  QByteArray tag = Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), 500);
  // Three copies of the audio: about 50 KB.
  ASSERT_TRUE(WriteBytes(path, tag + Audio() + Audio() + Audio()));
  const QByteArray before = ReadBytes(path);
  // Fill the disk but for a little.
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(QFile::encodeName(mount).constData(), &fs), 0);
  // Free blocks times their size: what is still left on the disk after the song.
  const qint64 room = qint64(fs.f_bavail) * fs.f_frsize;
  ASSERT_GT(room, 8192);
  // Leaves about 8 KB, far too little for a second copy of the song.
  ASSERT_TRUE(WriteBytes(mount + QStringLiteral("/filler"), QByteArray(room - 8192, 'f')));

  TkvID3v2 id3;
  ASSERT_TRUE(id3.LoadFromFile(path));
  id3.SetText("TIT2", QStringLiteral("fits in place"));
  ASSERT_TRUE(id3.SaveToFile());  // in place needs no room
  const QByteArray inPlace = ReadBytes(path);
  // All three copies of the audio are where they were.
  EXPECT_EQ(AfterTag(inPlace), before.mid(tag.size()));

  ASSERT_TRUE(id3.LoadFromFile(path));
  // The longer title has left 488 of the 500 bytes of padding. This frame takes 10 + 4 + 1000, so
  // it does not fit and the file has to be rewritten.
  id3.SetPrivate("big", QByteArray(1000, 'b'));
  try {
    id3.SaveToFile();
    ADD_FAILURE() << "no error";
  } catch (const EV2WriteFailOpen& e) {
    EXPECT_TRUE(e.Message().contains(QStringLiteral("No space left on device"))) << e.what();
  }
  EXPECT_EQ(ReadBytes(path), inPlace);
  // The copy that was begun has been removed, or it would go on filling the disk.
  EXPECT_EQ(QDir(mount).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
            (QStringList{QStringLiteral("filler"), QStringLiteral("song.mp3")}));
}

// ---------------------------------------------------------------------------
// Damaged tags: read as far as they go, never written over

// Frames as large as the tag can hold: their size takes every byte of its
// field, and the frames after them are still found and kept.
TEST_F(ID3v2Hostile, LargeFramesAreReadAndKept) {
  struct Case {
    const char* name;
    int version;
    int size;
  };
  // Both sizes are 01 00 00 03 in their own notation: 2^21 + 3 as a syncsafe number, 2^24 + 3 as a
  // plain one. A reader that dropped the highest byte would take the frame for 3 bytes long.
  const Case cases[] = {{"2.4, 2 MiB", 4, 2 * 1024 * 1024 + 3}, {"2.3, 16 MiB", 3, 16 * 1024 * 1024 + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner and its zero take 6 bytes, so the data has exactly the size of the case.
    const QByteArray big = QByteArray("owner\0", 6) + QByteArray(c.size - 6, '\x5A');
    const QString path = WithTag(Tag(c.version, 0,
                                     Frame(c.version, "PRIV", big) +
                                         Frame(c.version, "TPE1", Latin1(QStringLiteral("After"))),
                                     100));
    TkvID3v2 tag;
    ASSERT_TRUE(tag.LoadFromFile(path));
    ASSERT_EQ(tag.FrameCount(), 2);
    EXPECT_EQ(tag.Frames()[0].Data.size(), big.size());
    EXPECT_EQ(tag.GetText("TPE1"), QStringLiteral("After"));
    EXPECT_FALSE(tag.Damaged());
    // A new frame makes the save lay out the tag anew around the large one.
    tag.SetText("TIT2", QStringLiteral("Added"));
    ASSERT_TRUE(tag.SaveToFile());
    const QJsonObject m = MutagenRead(path);
    EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TPE1")].toString(), QStringLiteral("After"));
    EXPECT_EQ(m[QStringLiteral("text")][QStringLiteral("TIT2")].toString(), QStringLiteral("Added"));
    ASSERT_EQ(m[QStringLiteral("priv")].toArray().size(), 1);
    EXPECT_EQ(m[QStringLiteral("priv")].toArray()[0][QStringLiteral("data")].toString().size(), (big.size() - 6) * 2);
    EXPECT_EQ(AfterTag(ReadBytes(path)), Audio());
  }
}

// A size with bit 7 set is no syncsafe size: the tag is not read, and a write
// fails rather than cut audio out or leave the tag to swallow it.
TEST_F(ID3v2Hostile, SizeThatIsNotSyncsafeIsDamage) {
  const QByteArray tit2 = Frame(3, "TIT2", Latin1(QStringLiteral("ok")));
  struct Case {
    const char* name;
    QByteArray tag;
  };
  QByteArray tagSize = Tag(3, 0, tit2, 20);
  // Sets bit 7 in the third of the four size bytes (6 to 9).
  tagSize[8] = char(quint8(tagSize[8]) | 0x80);
  QByteArray frameSize = Tag(4, 0, Frame(4, "TIT2", Latin1(QStringLiteral("ok"))) + Frame(4, "TPE1", Latin1(QStringLiteral("x"))), 20);
  frameSize[10 + 4 + 2] = char(0x80);  // the first frame's size, third byte
  const Case cases[] = {
      {"tag size, one bit", tagSize},
      {"tag size, all bits", QByteArray("ID3\x03\x00\x00\xff\xff\xff\xff", 10) + tit2},
      {"2.4 frame size", frameSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(c.tag);
    const QByteArray before = ReadBytes(path);
    TkvID3v2 tag;
    // False with Damaged() set, in contrast to a version that is not read, where Damaged() is
    // false and a save puts a new tag in place of the old.
    EXPECT_FALSE(tag.LoadFromFile(path));
    EXPECT_FALSE(tag.TagPresent());
    EXPECT_TRUE(tag.Damaged());
    EXPECT_EQ(tag.FrameCount(), 0);
    // Setting a text in the object still works; the refusal comes with the save.
    tag.SetText("TIT2", QStringLiteral("new"));
    EXPECT_THROW(tag.SaveToFile(), EV2TagUnreadable);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});
  }
}

// Where a tag cannot be parsed whole, what a rewrite would drop is unknown:
// the file is never written.
TEST_F(ID3v2Hostile, TagThatCannotBeParsedWholeIsNeverWritten) {
  const QByteArray tit2 = Frame(3, "TIT2", Latin1(QStringLiteral("Title")));
  const QByteArray tpe1 = Frame(3, "TPE1", Latin1(QStringLiteral("Lost")));
  // The flag promises a footer, but the audio follows at once.
  QByteArray footerMissing = Tag(4, 0x10, Frame(4, "TIT2", Latin1(QStringLiteral("Title"))), 20);
  struct Case {
    const char* name;
    QByteArray tag;
    bool throwsOnRead;
  };
  // In the third case the frame states 16 bytes while 3 are left in the tag. The 2.2 tag states
  // 2097151 bytes, more than the file has, so where its audio starts cannot be told.
  const Case cases[] = {
      {"garbage between frames", Tag(3, 0, tit2 + QByteArray("\x01\x02garbage!!") + tpe1, 20), false},
      {"frame header cut by the tag's end", Tag(3, 0, tit2 + QByteArray("TPE1\x00\x00", 6)), false},
      {"frame runs past the tag", Tag(3, 0, tit2 + QByteArray("TPE1\x00\x00\x00\x10\x00\x00\x00" "ab", 13)), true},
      {"2.4 footer flag without a footer", footerMissing, true},
      {"2.2 tag longer than the file", QByteArray("ID3\x02\x00\x00\x00\x7f\x7f\x7f", 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = WithTag(c.tag);
    const QByteArray before = ReadBytes(path);
    TkvID3v2 tag;
    if (c.throwsOnRead) {
      EXPECT_THROW(tag.LoadFromFile(path), EV2TagUnreadable);
    } else {
      // What the load returns is left open here; what counts is the mark it leaves.
      tag.LoadFromFile(path);
    }
    // Set even when the load threw, so an object whose caller caught the error still refuses to
    // write.
    EXPECT_TRUE(tag.Damaged());
    tag.SetText("TIT2", QStringLiteral("new"));
    EXPECT_THROW(tag.SaveToFile(), EV2TagUnreadable);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});
  }
}

// Nothing past the tag's end is part of it: not the bytes a frame's size
// reaches into, not a frame header at the start of the audio (a 2.3 tag has
// no footer, whatever its flags say).
TEST_F(ID3v2Hostile, NothingPastTheTagsEndIsPartOfIt) {
  // "Audio" that begins with a frame header, then the real audio.
  const QByteArray audio = Frame(3, "TPE1", Latin1(QStringLiteral("from the audio"))) + Audio();
  // No padding, so the scan gets to the end of the tag with no zeros to stop it. Flag 0x10 means a
  // footer only from 2.4 on; counted here, it would take 10 bytes of the audio.
  const QByteArray tag = Tag(3, 0x10, Frame(3, "TIT2", Latin1(QStringLiteral("Title"))), 0);
  const QString path = Path(QStringLiteral("song.mp3"));
  ASSERT_TRUE(WriteBytes(path, tag + audio));
  TkvID3v2 id3;
  ASSERT_TRUE(id3.LoadFromFile(path));
  EXPECT_EQ(id3.TotalSize(), tag.size());
  EXPECT_EQ(id3.FrameCount(), 1);
  EXPECT_EQ(id3.GetText("TPE1"), QString());
  id3.SetText("TIT2", QStringLiteral("Changed"));
  ASSERT_TRUE(id3.SaveToFile());
  const QByteArray after = ReadBytes(path);
  // The frame header at the start of the audio is audio as well and has to survive the rewrite.
  EXPECT_EQ(after.right(audio.size()), audio);
  TkvID3v2 again;
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(again.TotalSize(), after.size() - audio.size());
  EXPECT_EQ(again.GetText("TIT2"), QStringLiteral("Changed"));

  // A frame whose size reaches into the audio (an MPEG header) is damage.
  const QByteArray into = Tag(3, 0, QByteArray("TPE1\x00\x00\x00\x09\x00\x00\x00" "Artist", 17));
  ASSERT_TRUE(WriteBytes(path, into + Audio()));
  // Makes sure that the bytes the frame reaches into are the start of an MPEG header.
  ASSERT_TRUE(Audio().startsWith('\xff'));
  EXPECT_THROW(again.LoadFromFile(path), EV2TagUnreadable);
}

// ---------------------------------------------------------------------------
// Other writers

// The file changed or was replaced between reading and writing: the tag read
// no longer says where its audio starts, so nothing is written.
TEST_F(ID3v2Files, FileChangedSinceItWasReadIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(const QString&, const QString&)> change;
  };
  // The three ways to notice a change: a different size, a different time with the size unchanged,
  // and a different file under the same name.
  const Case cases[] = {
      {"grown in place",
       [](const QString& path, const QString&) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write("more");
       }},
      {"written in place, same size",
       [](const QString& path, const QString&) {
         QFile file(path);
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         // Byte 20 is the first byte of the frame's data, after two headers of 10. ReadWrite does
         // not truncate, so the size stays.
         file.seek(20);
         file.write("x");
         file.close();
         // A different time, however coarse the file system's clock.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
         // time of the last change to a fixed moment in the past.
         ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
       }},
      {"replaced by another file",
       [](const QString& path, const QString& other) { ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 500 would be written in place and 3000 rewritten; both ways have to check the file first.
    for (int padding : {500, 3000}) {
      SCOPED_TRACE(padding);
      const QString path = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), padding));
      const QString other = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("other"))), 100),
                                    QStringLiteral("other.mp3"));
      TkvID3v2 tag;
      ASSERT_TRUE(tag.LoadFromFile(path));
      c.change(path, other);
      // Read after the change, because it is the other writer's contents that must stay untouched.
      const QByteArray changed = ReadBytes(path);
      tag.SetText("TIT2", QStringLiteral("stale"));
      try {
        tag.SaveToFile();
        ADD_FAILURE() << "no error";
      } catch (const EV2WriteFailOpen& e) {
        EXPECT_TRUE(e.Message().contains(QLatin1String("Make sure that the file isn't opened in another application")))
            << e.what();
      }
      EXPECT_EQ(ReadBytes(path), changed);
      // After the rename there is nothing left to remove; in the other two cases the file is still
      // there and would show up in Entries().
      QFile::remove(other);
      EXPECT_EQ(Entries(), QStringList{QStringLiteral("song.mp3")});
    }
  }
}

// A read for an update holds the file against other writers until the write;
// another writer waits for it, and then finds the file changed.
TEST_F(ID3v2Files, ReadForAnUpdateLocksOutOtherWriters) {
  const QString path = WithTag(Tag(3, 0, Frame(3, "TIT2", Latin1(QStringLiteral("x"))), 500));
  TkvID3v2 first, second;
  // Read before the lock is taken, so this object holds what will be an outdated state.
  ASSERT_TRUE(second.LoadFromFile(path));
  // The second argument makes the load keep its lock until the save.
  ASSERT_TRUE(first.LoadFromFile(path, true));
  {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lock belongs to an open file, not to the process, so a new descriptor is refused even
    // here. LOCK_NB reports that at once instead of waiting.
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
  second.SetText("TIT2", QStringLiteral("second"));
  // Runs in a thread of its own, since the save waits for the lock that this thread still holds
  // through first. The pause below gives it time to get there.
  std::thread writer([&second] { EXPECT_THROW(second.SaveToFile(), EV2WriteFailOpen); });
  ::usleep(100 * 1000);
  // Over 600 characters do not fit into 500 bytes of padding, so the file is replaced while the
  // other writer waits on the old one. It has to notice that as well.
  first.SetText("TIT2", QStringLiteral("first grows the tag past its padding") + QString(600, QLatin1Char('x')));
  ASSERT_TRUE(first.SaveToFile());
  writer.join();
  TkvID3v2 again;
  ASSERT_TRUE(again.LoadFromFile(path));
  // The waiting writer gave up and did not put its own title over this one.
  EXPECT_TRUE(again.GetText("TIT2").startsWith(QStringLiteral("first")));
  EXPECT_EQ(AfterTag(ReadBytes(path)), Audio());
  // The lock went with the write.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A lock can be had at once, although first still exists.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}
