// kvtool, run as the real program: its output is parsed back as JSON and
// compared with the lists the files were made from.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <algorithm>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTime>
#include <bit>
#include <cstring>
#include <vector>

#include "core/Settings_kv.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/FilenameMaskCases.h"

namespace {

// The exit code starts at -1, which no test expects, so a run that timed out or crashed fails the
// exit code check of its caller as well. The two streams are kept apart as raw bytes because many
// tests check that one of them is empty.
struct Result {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// Runs kvtool with a home folder that does not exist, so a run that created
// it would show.
Result RunKvtoolIn(const QStringList& args, const QProcessEnvironment& extra,
                   const QString& program = QStringLiteral(KIVO_BINARY_DIR "/src/kvtool"));

// The time zone goes to the child as TZ and leaves the test process alone. With no zone given TZ
// is not touched, so kvtool takes the one it inherits; a test that compares local times has to
// name a zone.
Result RunKvtool(const QStringList& args, const QString& timeZone = QString()) {
  QProcessEnvironment extra;
  if (!timeZone.isEmpty()) extra.insert(QStringLiteral("TZ"), timeZone);
  return RunKvtoolIn(args, extra);
}

// The same with more variables; program may be a shell that runs kvtool.
Result RunKvtoolIn(const QStringList& args, const QProcessEnvironment& extra, const QString& program) {
  // The child starts from the inherited environment, since it still needs things like PATH. The
  // two folders are set next and the caller's variables last: a later insert overwrites an earlier
  // one, so a test can pass its own KIVO_HOME and win over the default here.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KIVO_HOME"), kvtest::TempRoot() + QLatin1String("/kvtool-home"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), kvtest::TempRoot() + QLatin1String("/kvtool-data"));
  env.insert(extra);
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(program, args);
  Result result;
  // The wait is false when the program could not be started or ran past 60 seconds; a crash shows
  // in the exit status. These cases are recorded as a failure of the running test, and the caller
  // gets the empty result back.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
    ADD_FAILURE() << "kvtool did not finish: " << process.errorString().toStdString();
    process.kill();
    // Waits for the killed process to be gone, so that the QProcess is not destroyed while its
    // child still runs.
    process.waitForFinished();
    return result;
  }
  result.exitCode = process.exitCode();
  result.out = process.readAllStandardOutput();
  result.err = process.readAllStandardError();
  return result;
}

// Splitting at line ends leaves one empty piece behind the last of them: "a\nb\n" gives "a", "b"
// and "", and the last is dropped. Empty output returns early, because splitting it would also
// give one empty piece.
std::vector<QByteArray> Lines(const QByteArray& out) {
  std::vector<QByteArray> lines;
  if (out.isEmpty()) return lines;
  // Without a final line end the piece dropped below would be a real, half-written line, so that
  // case is reported here and not lost silently.
  EXPECT_TRUE(out.endsWith('\n')) << "the last line has no line end";
  for (const QByteArray& line : out.split('\n')) lines.push_back(line);
  lines.pop_back();  // after the last line end
  return lines;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
// caller gets an empty object, whose lookups give empty strings and zeros, so the value checks of
// the test fail too, without a crash.
QJsonObject ParseLine(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError)
      << error.errorString().toStdString() << " in " << line.toStdString();
  EXPECT_TRUE(doc.isObject()) << line.toStdString();
  return doc.object();
}

// The result has as many entries as the output has lines, even when a line does not parse, so a
// test can check the number of objects and the validity of each line separately.
std::vector<QJsonObject> ParseAll(const QByteArray& out) {
  std::vector<QJsonObject> objects;
  for (const QByteArray& line : Lines(out)) objects.push_back(ParseLine(line));
  return objects;
}

// Takes UTF-8 literals. The arrays made here are compared as a whole, so the order of the texts
// counts as well as their presence.
QJsonArray Texts(std::initializer_list<const char*> texts) {
  QJsonArray array;
  for (const char* t : texts) array.append(QString::fromUtf8(t));
  return array;
}

// Builds the folder name from the running test, so tests do not share files. Repeated calls in one
// test give the same name, which tests rely on to find what they wrote earlier. In a parameterized
// test the slash in the test name is replaced but the one in the suite name stays:
// "Dates/KvtoolFileDate_IsoTextInLocalTimeWithOffset_Summer".
QString Folder() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return kvtest::MakeFolder(QString::fromLatin1(info->test_suite_name()) + QLatin1Char('_') +
                            QString::fromLatin1(info->name()).replace(QLatin1Char('/'), QLatin1Char('_')));
}

// The ASSERT macros return from this helper, not from the test that called it; the test is marked
// as failed and goes on. Truncating matters where a loop writes the same name again with shorter
// content.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// Writes the list with the program's own writer into memory, so a test gets a file of the current
// version and can cut or change its bytes before storing it. An empty list gives no bytes at all,
// not even a header.
QByteArray ListBytes(const TkvTrackList& list) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  list.WriteToStream(buffer);
  return bytes;
}

// The stored form of a date: whole days since 30 December 1899 plus the fraction of the day. 15
// March 2023 at 12:00 is day 45000 and half a day, so 45000.5; a day has 86,400,000 milliseconds.
double Stored(const QDate& date, const QTime& time) {
  return double(QDate(1899, 12, 30).daysTo(date)) + time.msecsSinceStartOfDay() / 86400000.0;
}

// A list file built byte by byte, as the older versions of the program wrote it.
class RecordBytes {
 public:
  // The number writers append the plain bytes of the value, with no padding or field name between
  // them, and return the builder, so a record can be written as one chain in file order.
  RecordBytes& Int32(qint32 v) { return Raw(&v, sizeof v); }
  RecordBytes& Int64(qint64 v) { return Raw(&v, sizeof v); }
  RecordBytes& Byte(quint8 v) { return Raw(&v, sizeof v); }
  RecordBytes& Double(double v) { return Raw(&v, sizeof v); }
  // A text is its length as a 32-bit integer and then its bytes, with no terminator. The length
  // counts UTF-8 bytes, not characters: "Björk" is written as 6 followed by six bytes.
  RecordBytes& Text(const QByteArray& utf8) {
    Int32(qint32(utf8.size()));
    bytes.append(utf8);
    return *this;
  }
  QByteArray bytes;

 private:
  // Copies the value as it lies in memory, which gives the file's byte order only on a
  // little-endian machine; the assertion turns a build for another machine into a compile error
  // and not into wrong test files.
  RecordBytes& Raw(const void* p, size_t n) {
    static_assert(std::endian::native == std::endian::little, "the files are little-endian");
    bytes.append(static_cast<const char*>(p), qsizetype(n));
    return *this;
  }
};

// The values that differ between the tracks of a test; the rest of a record is fixed in
// AppendOldRecord. A field that the chosen version does not have is simply not written, and the
// cases leave it empty or zero.
struct OldTrack {
  QByteArray title;
  QByteArray fileName;
  qint32 oldFlags;      // the versions with the integer flag word
  QByteArray flagText;  // the others
  QByteArray comment;
  QByteArray picture;
  // In days, as Stored() counts them; zero stands for no date. It is written from version 23000
  // on.
  double fileDate;
};

// Writes one record as the given version laid it out. 20000 has a leading integer and an integer
// flag word; 21000 adds the comment; 22000 drops the leading integer; 23000 adds the picture path
// and the date; 24000 replaces the flag word with a text. A record has no field names, so the
// order of the calls is the format.
void AppendOldRecord(RecordBytes& b, qint64 version, const OldTrack& t) {
  const bool oldFlags = version == 20000 || version == 21000 || version == 22000 || version == 23000;
  // A value that shows when it is not skipped: a reader that took it for the length of the artist
  // text would look for more than 1.5 billion bytes and fail.
  if (version <= 21000) b.Int32(0x5A5A5A5A);  // skipped by the reader
  b.Text("Artist").Text("Album").Text("Album Artist").Text("Genre").Text(t.title).Text(t.fileName);
  b.Int32(245);
  b.Text("1999").Text("07").Text("192");
  b.Int32(12);
  // Not the name of a format, so a reader that passed it on would show in the test, which expects
  // the name that belongs to the file's extension.
  b.Text("STORED FORMAT");
  b.Byte(5);
  if (oldFlags)
    b.Int32(t.oldFlags);
  else
    b.Text(t.flagText);
  if (version >= 21000) b.Text(t.comment);
  if (version >= 23000) b.Text(t.picture).Double(t.fileDate);
}

// ---------------------------------------------------------------------------

struct UsageCase {
  // Also the last part of the test's name through the generator at the instantiation, so it must
  // be unique in the table and made of letters, digits and underscores, as GoogleTest demands.
  const char* name;
  QStringList args;
  int exitCode;
  // Help that was asked for belongs on standard output, so that it can be piped; usage printed
  // because of a mistake belongs on standard error.
  bool usageOnStdout;
};
// GoogleTest finds this overload through the namespace of its argument and prints the case's name
// in messages. Without it a failure would show the bytes of the struct. The other parameter types
// here have one for the same reason.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class KvtoolUsage : public ::testing::TestWithParam<UsageCase> {};

// For the case NoCommand this means exit code 2, the usage text on standard error and nothing on
// standard output; for LongHelp it means 0 with the streams the other way round.
TEST_P(KvtoolUsage, ExitCodeAndWhereTheUsageGoes) {
  const UsageCase& c = GetParam();
  const Result r = RunKvtool(c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  // The same two checks serve both kinds of case: the expected stream must hold the usage and the
  // other must be empty, so a text printed to both streams fails.
  const QByteArray& usage = c.usageOnStdout ? r.out : r.err;
  const QByteArray& other = c.usageOnStdout ? r.err : r.out;
  EXPECT_TRUE(usage.contains("Usage: kvtool")) << usage.toStdString();
  EXPECT_TRUE(other.isEmpty()) << other.toStdString();
}

// Code 2 stands for a mistake in the arguments and differs from the 1 that a file which cannot be
// read gives. That is why ListTwoFiles and ListUnknownOption can name files nobody made: a 2 shows
// that the arguments were refused before a file was opened.
INSTANTIATE_TEST_SUITE_P(
    Commands, KvtoolUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {}, 2, false}, UsageCase{"UnknownCommand", {"frobnicate"}, 2, false},
        UsageCase{"HelpUnknownCommand", {"help", "frobnicate"}, 2, false},
        UsageCase{"LongHelp", {"--help"}, 0, true}, UsageCase{"ShortHelp", {"-h"}, 0, true},
        UsageCase{"HelpCommand", {"help"}, 0, true}, UsageCase{"HelpList", {"help", "list"}, 0, true},
        UsageCase{"ListHelp", {"list", "--help"}, 0, true}, UsageCase{"ListWithoutFile", {"list"}, 2, false},
        UsageCase{"ListTwoFiles", {"list", "a.kvd", "b.kvd"}, 2, false},
        UsageCase{"ListUnknownOption", {"list", "--bogus", "a.kvd"}, 2, false},
        UsageCase{"HelpTags", {"help", "tags"}, 0, true}, UsageCase{"TagsHelp", {"tags", "--help"}, 0, true},
        UsageCase{"TagsWithoutFile", {"tags"}, 2, false},
        UsageCase{"TagsUnknownOption", {"tags", "--bogus", "a.mp3"}, 2, false},
        UsageCase{"HelpSetTag", {"help", "settag"}, 0, true},
        UsageCase{"SetTagHelp", {"settag", "-h"}, 0, true},
        UsageCase{"SetTagWithoutFile", {"settag", "--title=x"}, 2, false}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// The help has to name the keys a reader of the JSON will look for, and to say that the format
// stored in the file is not the one printed, which would otherwise surprise a user who compares
// the two.
TEST(KvtoolList, HelpNamesEveryKeyAndTheReplacedFormat) {
  const Result r = RunKvtool({"help", "list"});
  for (const char* key : {"artist", "albumArtist", "fileName", "duration", "playCount", "format", "rating",
                          "flags", "flagBits", "comment", "picturePath", "fileDate", "fileDateIso"})
    EXPECT_TRUE(r.out.contains(key)) << key;
  EXPECT_TRUE(r.out.contains("replaced"));
}

// Every field set, the texts holding what JSON must escape.
TEST(KvtoolList, ListWrittenByTheProgramPrintsEveryField) {
  const QString folder = Folder();
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  t->SetFileName(QString::fromUtf8("/home/user/Music/Sigur Rós/Ágætis byrjun/01 \"Intro\".mp3"));
  // Holds a quote and a backslash, which JSON must escape, accented and Japanese letters, and a
  // character outside the 16-bit range, which a QString keeps as two units and the output must
  // join into one UTF-8 sequence.
  t->SetArtist(QString::fromUtf8("AC/DC \"Live\" \\ Ünïcödé 日本 🎵"));
  t->SetAlbum(QStringLiteral("Line one\nLine two\r\nend"));
  t->SetAlbumArtist(QStringLiteral("Tab\there"));
  // Control characters below 0x20 may not stand raw in a JSON string; 0x7f may. The test reads all
  // three back, so none may be dropped.
  t->SetGenre(QStringLiteral("Ctrl \x01 \x1f \x7f"));
  t->SetTitle(QStringLiteral("</script> & {\"json\": [1]}"));
  t->SetDuration(3725);
  t->SetYear(QStringLiteral("2001"));
  t->SetTrackNo(QStringLiteral("07/12"));
  t->SetBitRate(QStringLiteral("320"));
  t->SetPlayCount(42);
  t->SetRating(6);
  t->SetComment(QString::fromUtf8("a comment\nwith 2 lines – and a dash"));
  t->SetPicturePath(QStringLiteral("/tmp/cover \"1\".jpg"));
  // Noon in the middle of March, before the clocks change in Berlin, so the ISO text checked below
  // has the winter offset of one hour. The value is 45000.5, which a double holds exactly, so it
  // can be compared without a tolerance.
  const double date = Stored(QDate(2023, 3, 15), QTime(12, 0));
  t->SetFileDate(date);
  // Four bits but three texts: tfNone0 has no text of its own, so it shows up in flagBits and not
  // in the flags array.
  t->SetFlags(tfNone0 | tfNewlyAdded | tfTagNotFound | tfTagHasImage);

  // A second track with nothing but a name shows what the unset fields look like: empty strings, a
  // date of zero and null for the ISO date.
  TkvTrack* plain = list.AddNew();
  plain->SetFileName(QStringLiteral("/music/b.flac"));
  plain->SetFlags(0);

  const QString file = folder + QLatin1String("/program.kvd");
  WriteBytes(file, ListBytes(list));
  // The ISO date depends on the zone kvtool runs in, so the zone is fixed here; otherwise the
  // result would change with the machine.
  const Result r = RunKvtool({"list", file}, QStringLiteral("Europe/Berlin"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

  // Only the line ends are raw control characters, and the output is UTF-8.
  for (char c : r.out) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
  QStringDecoder utf8(QStringDecoder::Utf8);
  // The decoder works only when its result is turned into a string. The variable is not read, but
  // without it nothing would be decoded and hasError() below could not report anything.
  [[maybe_unused]] const QString decoded = utf8(r.out);
  EXPECT_FALSE(utf8.hasError());
  // Looked for in the raw output, because parsing turns the escape back into the character and
  // would hide how it was written.
  EXPECT_TRUE(r.out.contains("\\u0001")) << r.out.toStdString();

  const std::vector<QJsonObject> tracks = ParseAll(r.out);
  ASSERT_EQ(tracks.size(), 2u);
  const QJsonObject& o = tracks[0];
  // The number catches a key that was added or dropped; the checks below would not notice an
  // additional one.
  EXPECT_EQ(o.size(), 19);
  EXPECT_EQ(o["artist"].toString(), QString::fromUtf8("AC/DC \"Live\" \\ Ünïcödé 日本 🎵"));
  EXPECT_EQ(o["album"].toString(), QStringLiteral("Line one\nLine two\r\nend"));
  EXPECT_EQ(o["albumArtist"].toString(), QStringLiteral("Tab\there"));
  EXPECT_EQ(o["genre"].toString(), QStringLiteral("Ctrl \x01 \x1f \x7f"));
  EXPECT_EQ(o["title"].toString(), QStringLiteral("</script> & {\"json\": [1]}"));
  EXPECT_EQ(o["fileName"].toString(),
            QString::fromUtf8("/home/user/Music/Sigur Rós/Ágætis byrjun/01 \"Intro\".mp3"));
  EXPECT_EQ(o["duration"].toInt(), 3725);
  EXPECT_EQ(o["year"].toString(), QStringLiteral("2001"));
  EXPECT_EQ(o["trackNo"].toString(), QStringLiteral("07/12"));
  EXPECT_EQ(o["bitRate"].toString(), QStringLiteral("320"));
  EXPECT_EQ(o["playCount"].toInt(), 42);
  // The test sets no format; the name follows from the .mp3 extension.
  EXPECT_EQ(o["format"].toString(), QStringLiteral("MP3"));
  EXPECT_EQ(o["rating"].toInt(), 6);
  EXPECT_EQ(o["flags"].toArray(), Texts({"Newly added", "Tag not Found", "Tag has Image"}));
  EXPECT_EQ(o["flagBits"].toInt(), tfNone0 | tfNewlyAdded | tfTagNotFound | tfTagHasImage);
  EXPECT_EQ(o["comment"].toString(), QString::fromUtf8("a comment\nwith 2 lines – and a dash"));
  EXPECT_EQ(o["picturePath"].toString(), QStringLiteral("/tmp/cover \"1\".jpg"));
  EXPECT_EQ(o["fileDate"].toDouble(), date);
  EXPECT_EQ(o["fileDateIso"].toString(), QStringLiteral("2023-03-15T12:00:00+01:00"));

  const QJsonObject& p = tracks[1];
  EXPECT_EQ(p["artist"].toString(), QString());
  EXPECT_EQ(p["format"].toString(), QStringLiteral("FLAC"));
  EXPECT_EQ(p["flags"].toArray(), Texts({"Tag is ReadOnly"}));  // the format's tags are read-only
  EXPECT_EQ(p["fileDate"].toDouble(), 0.0);
  // A date of zero means that there is none. It must come out as null and not as the 30th of
  // December 1899, which is what the number would give when converted.
  EXPECT_TRUE(p["fileDateIso"].isNull());
}

// The order has to be checked on the raw line: QJsonObject keeps its keys sorted, so it is gone
// once the line is parsed. The fields hold plain texts so that none of them can be mistaken for a
// key.
TEST(KvtoolList, KeysComeInRecordOrder) {
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  t->SetFileName(QStringLiteral("/music/a.mp3"));
  t->SetTitle(QStringLiteral("plain"));
  const QString file = Folder() + QLatin1String("/order.kvd");
  WriteBytes(file, ListBytes(list));
  const Result r = RunKvtool({"list", file});
  ASSERT_EQ(r.exitCode, 0);
  const std::vector<QByteArray> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  // indexOf gives -1 for a key that is not there, and -1 is not greater than this start value, so
  // even a first key that is absent fails the check.
  qsizetype last = -1;
  for (const char* key : {"artist", "album", "albumArtist", "genre", "title", "fileName", "duration", "year",
                          "trackNo", "bitRate", "playCount", "format", "rating", "flags", "flagBits",
                          "comment", "picturePath", "fileDate", "fileDateIso"}) {
    // The quote in front and the quote and colon behind make the match exact; without them "album"
    // would also be found inside "albumArtist".
    const qsizetype at = lines[0].indexOf(QByteArray("\"") + key + "\":");
    EXPECT_GT(at, last) << key << " in " << lines[0].toStdString();
    last = at;
  }
}

// The date as ISO text, in the time zone kvtool runs in; around the clock
// changes and in the far past it must still agree with the toolkit.
struct IsoCase {
  const char* name;
  const char* timeZone;
  // The raw number as the file holds it, in days as Stored() counts them. It has no zone of its
  // own and is taken as local time.
  double stored;
  const char* iso;  // nullptr: null
};
void PrintTo(const IsoCase& c, std::ostream* os) { *os << c.name; }

class KvtoolFileDate : public ::testing::TestWithParam<IsoCase> {};

// Checks both forms of the date. The number must come out exactly as it was stored whatever the
// zone is, while the ISO text is that same clock time with the offset valid in the zone on that
// day.
TEST_P(KvtoolFileDate, IsoTextInLocalTimeWithOffset) {
  const IsoCase& c = GetParam();
  TkvTrackList list;
  TkvTrack* t = list.AddNew();
  t->SetFileName(QStringLiteral("/music/a.mp3"));
  t->SetFileDate(c.stored);
  const QString file = Folder() + QLatin1String("/date.kvd");
  WriteBytes(file, ListBytes(list));
  // Each case runs kvtool in its own zone, so the results do not depend on the machine's zone,
  // though its time zone database must know the names.
  const Result r = RunKvtool({"list", file}, QString::fromLatin1(c.timeZone));
  ASSERT_EQ(r.exitCode, 0);
  const std::vector<QJsonObject> tracks = ParseAll(r.out);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0]["fileDate"].toDouble(), c.stored);
  if (c.iso)
    EXPECT_EQ(tracks[0]["fileDateIso"].toString(), QString::fromLatin1(c.iso));
  else
    EXPECT_TRUE(tracks[0]["fileDateIso"].isNull());
}

// In Berlin the clocks went forward at 02:00 on 28 March 2021, so 01:30 that day has +01:00 and
// noon +02:00. Milliseconds are printed only where there are some. For a negative number the whole
// part picks the day and the fraction still runs forward from midnight: -1.25 is 29 December 1899
// at 06:00, while plain arithmetic would give the 28th at 18:00.
INSTANTIATE_TEST_SUITE_P(
    Dates, KvtoolFileDate,
    ::testing::Values(IsoCase{"None", "Europe/Berlin", 0.0, nullptr},
                      IsoCase{"Summer", "Europe/Berlin", Stored(QDate(2021, 7, 1), QTime(12, 0)),
                              "2021-07-01T12:00:00+02:00"},
                      IsoCase{"Winter", "Europe/Berlin", Stored(QDate(2021, 1, 15), QTime(8, 30, 15)),
                              "2021-01-15T08:30:15+01:00"},
                      IsoCase{"Milliseconds", "Europe/Berlin",
                              Stored(QDate(2021, 1, 15), QTime(8, 30, 15, 250)),
                              "2021-01-15T08:30:15.250+01:00"},
                      IsoCase{"BeforeSpringChange", "Europe/Berlin", Stored(QDate(2021, 3, 28), QTime(1, 30)),
                              "2021-03-28T01:30:00+01:00"},
                      IsoCase{"AfterSpringChange", "Europe/Berlin", Stored(QDate(2021, 3, 28), QTime(12, 0)),
                              "2021-03-28T12:00:00+02:00"},
                      IsoCase{"AfterAutumnChange", "Europe/Berlin", Stored(QDate(2021, 10, 31), QTime(12, 0)),
                              "2021-10-31T12:00:00+01:00"},
                      IsoCase{"DayBeforeEpoch", "Europe/Berlin", -1.25, "1899-12-29T06:00:00+01:00"},
                      IsoCase{"Utc", "UTC", Stored(QDate(2021, 7, 1), QTime(12, 0)), "2021-07-01T12:00:00Z"},
                      IsoCase{"NewYork", "America/New_York", Stored(QDate(2021, 7, 1), QTime(23, 59, 59)),
                              "2021-07-01T23:59:59-04:00"},
                      IsoCase{"HalfHourZone", "Asia/Kolkata", Stored(QDate(2021, 7, 1), QTime(0, 0, 1)),
                              "2021-07-01T00:00:01+05:30"}),
    [](const ::testing::TestParamInfo<IsoCase>& info) { return std::string(info.param.name); });

// Hand-made files of the older versions: the leading integer, the old flag
// word, and the fields each version did not have yet.
struct VersionCase {
  const char* name;
  // The number at the start of the file. It decides which fields AppendOldRecord writes and which
  // of them the test expects to be empty or zero.
  qint64 version;
  OldTrack tracks[2];
  QJsonArray flags[2];
  // The old flags in today's bits. The old value 1 becomes the four flags at bits 1, 3, 5 and 7,
  // so 0x02 + 0x08 + 0x20 + 0x80 = 0xAA; 0x101 gives the same. In the flag text the first
  // character is bit 0: "1100000001" sets bits 0, 1 and 9, which is 0x0203.
  int flagBits[2];
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class KvtoolOldVersion : public ::testing::TestWithParam<VersionCase> {};

// The values compared with literals here are the ones AppendOldRecord writes into every record;
// the others come from the case. Any field written or read out of step would shift what follows
// it, so the later checks also prove the layout of the earlier fields.
TEST_P(KvtoolOldVersion, FieldsAndFlags) {
  const VersionCase& c = GetParam();
  RecordBytes b;
  // The header is a 64-bit version and a 32-bit count, twelve bytes in all. The count has to match
  // the two records that follow.
  b.Int64(c.version).Int32(2);
  for (const OldTrack& t : c.tracks) AppendOldRecord(b, c.version, t);
  const QString file = Folder() + QLatin1String("/old.kvd");
  WriteBytes(file, b.bytes);

  // With --verbose the version and the count go to standard error, so standard output stays pure
  // JSON and can still be parsed line by line.
  const Result r = RunKvtool({"list", "--verbose", file});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.err.contains(QByteArray("version ") + QByteArray::number(c.version) + ", 2 tracks"))
      << r.err.toStdString();
  const std::vector<QJsonObject> tracks = ParseAll(r.out);
  ASSERT_EQ(tracks.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const QJsonObject& o = tracks[size_t(i)];
    const OldTrack& t = c.tracks[i];
    EXPECT_EQ(o["artist"].toString(), QStringLiteral("Artist"));
    EXPECT_EQ(o["albumArtist"].toString(), QStringLiteral("Album Artist"));
    EXPECT_EQ(o["title"].toString(), QString::fromUtf8(t.title));
    EXPECT_EQ(o["fileName"].toString(), QString::fromUtf8(t.fileName));
    EXPECT_EQ(o["duration"].toInt(), 245);
    EXPECT_EQ(o["year"].toString(), QStringLiteral("1999"));
    EXPECT_EQ(o["trackNo"].toString(), QStringLiteral("07"));
    EXPECT_EQ(o["bitRate"].toString(), QStringLiteral("192"));
    EXPECT_EQ(o["playCount"].toInt(), 12);
    // The stored format is replaced by the one of the extension.
    EXPECT_EQ(o["format"].toString(),
              t.fileName.endsWith(".ogg") ? QStringLiteral("VORBIS") : QStringLiteral("MP3"));
    EXPECT_EQ(o["rating"].toInt(), 5);
    EXPECT_EQ(o["flags"].toArray(), c.flags[i]);
    EXPECT_EQ(o["flagBits"].toInt(), c.flagBits[i]);
    // The comment exists from version 21000 on, the picture path and the date from 23000 on. For
    // an older file they must come out empty or zero, and not hold bytes of the next record.
    EXPECT_EQ(o["comment"].toString(), c.version >= 21000 ? QString::fromUtf8(t.comment) : QString());
    EXPECT_EQ(o["picturePath"].toString(), c.version >= 23000 ? QString::fromUtf8(t.picture) : QString());
    EXPECT_EQ(o["fileDate"].toDouble(), c.version >= 23000 ? t.fileDate : 0.0);
  }
}

// Old flag word 1: "Newly added" (&1), "Tag not Read" (&3), "Tag not Valid"
// (&5), "Tag not Saved" (&7). A .ogg file's tags are read-only, which the
// reader adds from the format table.
INSTANTIATE_TEST_SUITE_P(
    Versions, KvtoolOldVersion,
    ::testing::Values(
        VersionCase{"V20000",
                    20000,
                    {{"one", "/m/one.mp3", 1, "", "", "", 0}, {"two", "/m/two.ogg", 8, "", "", "", 0}},
                    {Texts({"Newly added", "Tag not Read", "Tag not Valid", "Tag not Saved"}),
                     Texts({"Tag is ReadOnly"})},
                    {0x00AA, 0x0100}},
        VersionCase{
            "V21000",
            21000,
            {{"one", "/m/one.mp3", 8, "", "first comment", "", 0}, {"two", "/m/two.mp3", 6, "", "", "", 0}},
            {Texts({"Tag is ReadOnly"}), Texts({"File not Found", "Tag not Read", "Tag not Found",
                                                "Tag not Valid", "Tag not Supported", "Tag not Saved"})},
            {0x0100, 0x00FC}},
        VersionCase{
            "V22000",
            22000,
            {{"one", "/m/one.mp3", 0x101, "", "c1", "", 0}, {"two", "/m/two.ogg", 0, "", "c2", "", 0}},
            {Texts({"Newly added", "Tag not Read", "Tag not Valid", "Tag not Saved"}),
             Texts({"Tag is ReadOnly"})},
            {0x00AA, 0x0100}},
        VersionCase{"V23000",
                    23000,
                    {{"one", "/m/one.mp3", 8, "", "c1", "/p/one.jpg", 44000.25},
                     {"two", "/m/two.mp3", 1, "", "", "", 0}},
                    {Texts({"Tag is ReadOnly"}),
                     Texts({"Newly added", "Tag not Read", "Tag not Valid", "Tag not Saved"})},
                    {0x0100, 0x00AA}},
        VersionCase{"V24000",
                    24000,
                    {{"one", "/m/one.mp3", 0, "1100000001", "c1", "/p/one.jpg", 44000.5},
                     {"two", "/m/two.mp3", 0, "0000000000", "", "", 0}},
                    {Texts({"Newly added", "Tag has Image"}), Texts({})},
                    {0x0203, 0x0000}}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// Each byte of a broken sequence becomes U+FFFD; what is valid stays.
TEST(KvtoolList, InvalidUtf8InAFileStillGivesValidJson) {
  // Trace of the title: C3 lacks its second byte, so it gives one replacement and the "(" after it
  // stays; FF gives one; E2 82 is cut short and gives two; E0 80 AF is an overlong form and gives
  // three; C3 A9 is a valid é and stays.
  RecordBytes b;
  b.Int64(24000).Int32(1);
  const OldTrack t{"ok \xC3\x28 \xFF \xE2\x82 \xE0\x80\xAF \xC3\xA9 end",
                   "/m/one.mp3",
                   0,
                   "0000000000",
                   "\xED\xA0\x80",
                   "",
                   0};
  AppendOldRecord(b, 24000, t);
  const QString file = Folder() + QLatin1String("/bad-utf8.kvd");
  WriteBytes(file, b.bytes);
  const Result r = RunKvtool({"list", file});
  EXPECT_EQ(r.exitCode, 0);
  // Decodes the raw output before it is parsed, because the check is about the bytes kvtool writes
  // and not about what a tolerant JSON reader makes of them.
  QStringDecoder utf8(QStringDecoder::Utf8);
  [[maybe_unused]] const QString decoded = utf8(r.out);
  EXPECT_FALSE(utf8.hasError()) << "the output itself must be valid UTF-8";
  const std::vector<QJsonObject> tracks = ParseAll(r.out);
  ASSERT_EQ(tracks.size(), 1u);
  const QString bad(QChar(0xFFFD));
  // arg() replaces all places marked %1 at once, so the expected text shows by groups how many
  // replacement characters each broken sequence gives: one, one, two and three.
  EXPECT_EQ(tracks[0]["title"].toString(), QStringLiteral("ok %1( %1 %1%1 %1%1%1 \u00e9 end").arg(bad));
  EXPECT_EQ(tracks[0]["comment"].toString(), bad + bad + bad);  // an encoded surrogate
}

// Enough tracks that the output is written in several pieces.
TEST(KvtoolList, ManyTracksComeOutWholeAndInOrder) {
  // Large enough that the output does not fit into one write. The long file names below add to its
  // size.
  constexpr int kCount = 3000;
  TkvTrackList list;
  for (int i = 0; i < kCount; ++i) {
    TkvTrack* t = list.AddNew();
    t->SetFileName(QStringLiteral("/home/user/Music/Some Artist/Some Album/%1 - A Title.mp3").arg(i));
    t->SetTitle(QStringLiteral("Title %1").arg(i));
    // Title and play count both carry the track's index, so a piece of output that was lost,
    // repeated or moved shows at the first track where they differ.
    t->SetPlayCount(i);
  }
  const QString file = Folder() + QLatin1String("/many.kvd");
  WriteBytes(file, ListBytes(list));
  const Result r = RunKvtool({"list", file});
  EXPECT_EQ(r.exitCode, 0);
  const std::vector<QJsonObject> tracks = ParseAll(r.out);
  ASSERT_EQ(tracks.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(tracks[size_t(i)]["title"].toString(), QStringLiteral("Title %1").arg(i));
    EXPECT_EQ(tracks[size_t(i)]["playCount"].toInt(), i);
  }
}

// A file without bytes is what the program writes for an empty list, as ListBytes() shows for a
// list without tracks. So it is a valid list and gives exit code 0 and no message, unlike a file
// that ends inside its header.
TEST(KvtoolList, EmptyFileIsAnEmptyList) {
  const QString file = Folder() + QLatin1String("/empty.kvd");
  WriteBytes(file, {});
  const Result r = RunKvtool({"list", file});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

// Three ways to fail before the first byte is read: a path that is not there, a folder, and a file
// without read permission. They must give the same kind of message, with the path and a reason,
// and exit code 1.
TEST(KvtoolList, FileThatCannotBeRead) {
  const QString folder = Folder();
  const QString missing = folder + QLatin1String("/missing.kvd");
  const QString locked = folder + QLatin1String("/locked.kvd");
  // Twelve bytes are the size of a header, so the file is not an empty list. Were it opened in
  // spite of its permissions, it would not end as a clean, empty result.
  WriteBytes(locked, QByteArray(12, '\0'));
  QFile::setPermissions(locked, QFileDevice::WriteOwner);
  const bool canCheckPermissions = ::geteuid() != 0;

  for (const QString& path : {missing, folder, locked}) {
    if (path == locked && !canCheckPermissions) continue;  // root reads anything
    SCOPED_TRACE(path.toStdString());
    const Result r = RunKvtool({"list", path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    const QByteArray prefix = "kvtool: cannot read " + path.toLocal8Bit() + ": ";
    EXPECT_TRUE(r.err.startsWith(prefix)) << r.err.toStdString();
    // The message is longer than its prefix only if a reason follows; the text of the reason is
    // left open because it comes from the system.
    EXPECT_GT(r.err.trimmed().size(), prefix.size()) << "no reason given";
    EXPECT_EQ(r.err.count('\n'), 1);
  }
}

// A list of three tracks cut short at various places: the tracks before the
// damage come out, then the message. The cut is given as the size of the
// file of the first `records` tracks alone, plus `extra` bytes.
struct CutCase {
  const char* name;
  // How many whole records stay in front of the cut. With 0 the cut is counted from the start of
  // the file, so the header is part of what `extra` counts.
  int records;
  // A negative number cuts into the end of the records counted above: 3 and -1 take the last byte
  // of the whole file.
  int extra;
  int tracksBefore;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class KvtoolDamaged : public ::testing::TestWithParam<CutCase> {};

// Builds the list track by track and measures the file after the wanted number of records. The
// count in the header has a fixed width, so a shorter list has the same length as the matching
// beginning of the full file, and the size can be used as a place to cut.
TEST_P(KvtoolDamaged, PrintsTheTracksBeforeTheDamage) {
  const CutCase& c = GetParam();
  TkvTrackList list;
  qsizetype cutAt = 0;  // an empty list has no header: its file is empty
  for (int i = 0; i < 3; ++i) {
    TkvTrack* t = list.AddNew();
    t->SetFileName(QStringLiteral("/music/%1.mp3").arg(i));
    t->SetTitle(QStringLiteral("Title %1").arg(i));
    if (i + 1 == c.records) cutAt = ListBytes(list).size();
  }
  QByteArray bytes = ListBytes(list);
  // Guards the case table: an `extra` that reached the end of the file would cut nothing, and the
  // test would then expect damage in a whole file.
  ASSERT_LT(cutAt + c.extra, bytes.size());
  bytes.truncate(cutAt + c.extra);
  const QString file = Folder() + QLatin1String("/cut.kvd");
  WriteBytes(file, bytes);

  const Result r = RunKvtool({"list", file});
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<QJsonObject> tracks = ParseAll(r.out);
  // Tracks that were complete before the damage must still be printed, so the output is checked
  // although the exit code is 1.
  ASSERT_EQ(tracks.size(), size_t(c.tracksBefore));
  for (int i = 0; i < c.tracksBefore; ++i)
    EXPECT_EQ(tracks[size_t(i)]["title"].toString(), QStringLiteral("Title %1").arg(i));
  const QByteArray message = "kvtool: " + file.toLocal8Bit() + " is damaged after " +
                             QByteArray::number(c.tracksBefore) + " tracks: ";
  EXPECT_TRUE(r.err.startsWith(message)) << r.err.toStdString();
  EXPECT_GT(r.err.trimmed().size(), message.size()) << "no reason given";
}

// 5 bytes end inside the 64-bit version, 10 inside the count that follows it, and 15 inside the
// four-byte length of the first text, which begins at byte 12. AfterSecondRecord ends cleanly
// between two records, and only the count of three shows that something is gone. LastDateHalf
// leaves four of the eight bytes of the last date.
INSTANTIATE_TEST_SUITE_P(
    Cuts, KvtoolDamaged,
    ::testing::Values(CutCase{"InsideVersion", 0, 5, 0}, CutCase{"InsideCount", 0, 10, 0},
                      CutCase{"InsideFirstText", 0, 15, 0}, CutCase{"InsideSecondRecord", 1, 20, 1},
                      CutCase{"AfterSecondRecord", 2, 0, 2}, CutCase{"LastDateHalf", 3, -4, 2},
                      CutCase{"LastByteMissing", 3, -1, 2}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Two files whose header promises five tracks while two are there. In the first the data simply
// ends; in the second a text length follows that no file could satisfy. Both must stop with a
// message after the two good tracks.
TEST(KvtoolList, CountLargerThanTheRecordsAndAbsurdTextLength) {
  const QString folder = Folder();
  TkvTrackList list;
  for (int i = 0; i < 2; ++i) list.AddNew()->SetFileName(QStringLiteral("/music/%1.mp3").arg(i));
  const QByteArray whole = ListBytes(list);

  QByteArray moreCounted = whole;
  const qint32 count = 5;
  // The count lies behind the 64-bit version, so at byte 8. Overwriting it leaves the two records
  // as they were.
  std::memcpy(moreCounted.data() + 8, &count, 4);
  // After the two records, a text length far beyond the file.
  QByteArray absurd = whole;
  std::memcpy(absurd.data() + 8, &count, 4);
  // In little-endian order these bytes are 2,147,483,647, the largest signed 32-bit number. A
  // reader that reserved that much memory before comparing the length with the rest of the file
  // would ask for two gigabytes.
  absurd.append("\xff\xff\xff\x7f", 4);

  for (const QByteArray& bytes : {moreCounted, absurd}) {
    const QString file = folder + QLatin1String("/counted.kvd");
    WriteBytes(file, bytes);
    const Result r = RunKvtool({"list", file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ParseAll(r.out).size(), 2u);
    EXPECT_TRUE(r.err.contains("is damaged after 2 tracks")) << r.err.toStdString();
  }
}

// What is not a list file is refused with one clear line and exit status 1:
// a device that never ends, a pipe, a file larger than a list can be, bytes
// whose header no list file has.
TEST(KvtoolList, WhatIsNotAListFileIsRefused) {
  const QString folder = Folder();
  const QString pipe = folder + QLatin1String("/pipe.kvd");
  // Nobody opens the other end of the pipe. Opening it for reading in the usual way would wait for
  // a writer forever, so it must be refused by its type before that.
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  const QString huge = folder + QLatin1String("/huge.kvd");
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One byte above the limit, so the refusal is tested at its edge. The size is set without
    // writing data, so the file takes next to no disk space.
    ASSERT_TRUE(file.resize(TkvListFileData::MaxBytes + 1));  // sparse
  }
  // Noise whose count is negative, and a header of a version no list has.
  QByteArray noise(2048, Qt::Uninitialized);
  // A fixed formula and not a random source, so each run of the test sees the same bytes.
  for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) ^ (i >> 3));
  RecordBytes negative;
  negative.Int64(24000).Int32(-7);
  // The first twelve bytes are replaced by a valid version and a count of -7, so the reader gets
  // past the version and has to refuse the count itself.
  noise.replace(0, negative.bytes.size(), negative.bytes);
  const QString noiseFile = folder + QLatin1String("/noise.kvd");
  WriteBytes(noiseFile, noise);
  RecordBytes early;
  // The opposite case: the count of zero is harmless, so it is the version that must lead to the
  // refusal.
  early.Int64(3).Int32(0);
  const QString earlyFile = folder + QLatin1String("/early.kvd");
  WriteBytes(earlyFile, early.bytes);

  const struct {
    QString path;
    const char* message;
  } rows[] = {
      {QStringLiteral("/dev/zero"), "cannot read /dev/zero: not a regular file"},
      {pipe, "not a regular file"},
      {huge, "larger than a list file can be"},
      {noiseFile, "is damaged after 0 tracks: Stream read error: a negative track count (-7)"},
      {earlyFile, "is damaged after 0 tracks: Stream read error: 3 is not the version of a list file"},
  };
  // The same demands hold for all rows: exit code 1, nothing on standard output and a single line
  // on standard error, with the reason that fits the row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path.toStdString());
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves far more address space than the limit used in the other branch
    // would allow, so kvtool could not even start under it; here it runs without the limit.
    const Result r = RunKvtool({"list", row.path});  // the sanitizer needs the address space
#else
    // A reader that does not stop would run out of this much memory, not the machine's.
    const Result r = RunKvtoolIn({"-c", "ulimit -v 1000000; exec \"$0\" \"$@\"",
                                  QStringLiteral(KIVO_BINARY_DIR "/src/kvtool"), "list", row.path},
                                 {}, QStringLiteral("/bin/sh"));
#endif
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(r.err.startsWith("kvtool: ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(row.message)) << r.err.toStdString();
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
  }
}

// Covers a run that works, one that fails and one that prints help. The folders are those
// RunKvtoolIn() names in the environment. The check needs a temporary root in which no earlier
// test made them; KvtoolPlay.TheProgramsLibraryAndHomeFolderAreLeftAlone does make the home
// folder.
TEST(KvtoolList, LeavesTheProgramFoldersAlone) {
  TkvTrackList list;
  list.AddNew()->SetFileName(QStringLiteral("/music/a.mp3"));
  const QString file = Folder() + QLatin1String("/a.kvd");
  WriteBytes(file, ListBytes(list));
  EXPECT_EQ(RunKvtool({"list", "--verbose", file}).exitCode, 0);
  EXPECT_EQ(RunKvtool({"list", file + QLatin1String(".missing")}).exitCode, 1);
  EXPECT_EQ(RunKvtool({"help"}).exitCode, 0);
  EXPECT_FALSE(QDir(kvtest::TempRoot() + QLatin1String("/kvtool-home")).exists());
  EXPECT_FALSE(QDir(kvtest::TempRoot() + QLatin1String("/kvtool-data")).exists());
}

// ---------------------------------------------------------------------------
// tags and settag, on files made by sox, lame, ffmpeg and mutagen

void Make(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  // Runs a helper program and fails the test with its error text if it does not end with 0. A
  // failed ASSERT leaves only this function, so a caller goes on with a file that may not have
  // been made.
  QProcess process;
  process.start(program, args);
  ASSERT_TRUE(process.waitForFinished(60000)) << program.toStdString();
  ASSERT_EQ(process.exitCode(), 0) << program.toStdString() << ": "
                                   << process.readAllStandardError().toStdString();
  if (out) *out = process.readAllStandardOutput();
}

// Made once per process; tests copy them.
QString Fixture(const QString& name) {
  // The files are kept by name: if one is there it is used as it is, otherwise it is made. Tests
  // must therefore not change the returned file itself but take a copy, or they would change the
  // input of later tests.
  const QString folder = kvtest::MakeFolder(QStringLiteral("fixtures"));
  const QString path = folder + QLatin1Char('/') + name;
  if (QFile::exists(path)) return path;
  if (name == QLatin1String("plain.mp3")) {
    const QString wav = folder + QLatin1String("/tone.wav");
    // Half a second of a 440 Hz tone in mono. lame encodes it at a constant 64 kbit/s, which gives
    // a file of a few kilobytes without an ID3v2 tag.
    Make(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "1", wav, "synth", "0.5", "sine", "440"});
    Make(QStringLiteral("lame"), {"--quiet", "-b", "64", wav, path});
  } else if (name == QLatin1String("cover.jpg")) {
    Make(QStringLiteral("ffmpeg"),
         {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=200x200", "-frames:v", "1", path});
  } else if (name == QLatin1String("tagged.ogg") || name == QLatin1String("tagged.flac")) {
    const bool ogg = name.endsWith(QLatin1String(".ogg"));
    Make(QStringLiteral("ffmpeg"),
         {"-v", "error", "-f", "lavfi", "-i", "sine=d=0.5", "-c:a", ogg ? "libvorbis" : "flac", "-metadata",
          "title=Other Title", "-metadata", "artist=Other Artist", path});
  }
  return path;
}

// Gives a test its own writable file under the name it wants. A second call with the same name in
// one test replaces the file, which the loops over several tags rely on to start afresh.
QString CopyFixture(const QString& fixture, const QString& name) {
  const QString path = Folder() + QLatin1Char('/') + name;
  // QFile::copy does not overwrite, so a file left from an earlier call has to go first.
  QFile::remove(path);
  EXPECT_TRUE(QFile::copy(Fixture(fixture), path));
  // QFile::copy also copies the permissions, so they are set again to be sure that the copy can be
  // written.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  return path;
}

// The description of one text frame in the form the Python script reads; the text is an array
// because a frame can hold several.
QJsonObject Frame(const char* id, const QString& text) { return {{"id", id}, {"text", QJsonArray{text}}}; }

// Makes a copy of the untagged file and lets the script write a version 2.3 tag with the given
// frames. The tag comes from another library, so the tests do not check the program's reader
// against its own writer.
QString Mp3With(const QString& name, const QJsonArray& frames) {
  const QString path = CopyFixture(QStringLiteral("plain.mp3"), name);
  Make(QStringLiteral("/usr/bin/python3"),
       {kvtest::Id3ToolScript(), "write", path, "3",
        QString::fromUtf8(QJsonDocument(frames).toJson(QJsonDocument::Compact))});
  return path;
}

// Reads the tag with the script and not with kvtool, so a mistake the program made both in writing
// and in reading would still show.
QJsonObject DumpTag(const QString& path) {
  QByteArray out;
  Make(QStringLiteral("/usr/bin/python3"), {kvtest::Id3ToolScript(), "dump", path}, &out);
  return QJsonDocument::fromJson(out).object();
}

QString TextOf(const QJsonObject& dump, const char* id) {
  for (const QJsonValue& v : dump.value("frames").toArray())
    if (v.toObject().value("id").toString() == QLatin1String(id))
      return v.toObject().value("text").toArray().at(0).toString();
  return QStringLiteral("<none>");
}

// Counts the frames with this id, for tests where a second or a lost frame matters and TextOf(),
// which stops at the first one, would not see it.
int CountOf(const QJsonObject& dump, const char* id) {
  int n = 0;
  for (const QJsonValue& v : dump.value("frames").toArray())
    if (v.toObject().value("id").toString() == QLatin1String(id)) ++n;
  return n;
}

// A picture frame of type 3, the front cover in ID3v2, holding the shared test picture.
QJsonObject Apic() {
  return {{"id", "APIC"}, {"mime", "image/jpeg"}, {"type", 3}, {"desc", ""}, {"file", Fixture("cover.jpg")}};
}

// Three kinds of file in one run: an MP3 with a full tag, an MP3 without one and an Ogg file. The
// objects must come in the order of the arguments, one for each file.
TEST(KvtoolTags, OneObjectPerFileWithItsKeysInOrder) {
  const QString tagged =
      Mp3With(QStringLiteral("tagged.mp3"),
              {Frame("TIT2", "Jóga \"live\""), Frame("TPE1", "Björk"), Frame("TALB", "Homogenic"),
               Frame("TSOP", "Various"), Frame("TCON", "(13)"), Frame("TRCK", "4"), Frame("TYER", "1997"),
               QJsonObject{{"id", "COMM"}, {"lang", "eng"}, {"desc", ""}, {"text", QJsonArray{"c"}}},
               QJsonObject{{"id", "POPM"}, {"email", "Kivo-User"}, {"rating", 2}, {"count", 9}}, Apic()});
  // The space and the capital letters matter: with no tag in the file, the title printed below is
  // taken from this name.
  const QString plain = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("Song A.mp3"));
  const QString ogg = CopyFixture(QStringLiteral("tagged.ogg"), QStringLiteral("c.ogg"));
  const Result r = RunKvtool({"tags", tagged, plain, ogg});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
  const auto objects = ParseAll(r.out);
  ASSERT_EQ(objects.size(), 3u);

  const QJsonObject& t = objects[0];
  EXPECT_EQ(t.keys().size(), 16);
  EXPECT_EQ(t.value("file").toString(), tagged);
  EXPECT_EQ(t.value("artist").toString(), "Björk");
  EXPECT_EQ(t.value("title").toString(), "Jóga \"live\"");
  EXPECT_EQ(t.value("album").toString(), "Homogenic");
  // The tag has TSOP and no TPE2, so the album artist comes from TSOP here.
  EXPECT_EQ(t.value("albumArtist").toString(), "Various");
  // The frame holds "(13)", a reference into the numbered genre list of ID3v1, where 13 is Pop;
  // the name is printed and not the number.
  EXPECT_EQ(t.value("genre").toString(), "Pop");
  EXPECT_EQ(t.value("trackNo").toString(), "4");
  EXPECT_EQ(t.value("year").toString(), "1997");
  EXPECT_EQ(t.value("comment").toString(), "c");
  EXPECT_EQ(t.value("rating").toInt(), 2);
  EXPECT_EQ(t.value("playCount").toInt(), 9);
  // The tone lasts half a second and the duration is printed in whole seconds, so it is rounded up
  // to 1.
  EXPECT_EQ(t.value("duration").toInt(), 1);
  // The tag and its picture are not audio: the rate is that of the untagged file.
  EXPECT_EQ(t.value("bitRate").toString(), QString::number(qRound64(double(QFileInfo(plain).size()) / 125.0)));
  EXPECT_EQ(t.value("flags").toArray(), Texts({"Tag has Image"}));
  EXPECT_EQ(t.value("flagBits").toInt(), 0x0200);
  EXPECT_EQ(t.value("picture").toBool(), true);

  // No tag, so the title is the file name without its extension, and the flag tells a caller that
  // it did not come from a tag.
  EXPECT_EQ(objects[1].value("title").toString(), "Song A");
  EXPECT_EQ(objects[1].value("flags").toArray(), Texts({"Tag not Found"}));
  EXPECT_EQ(objects[1].value("picture").toBool(), false);
  EXPECT_EQ(objects[2].value("title").toString(), "Other Title");
  EXPECT_EQ(objects[2].value("flags").toArray(), Texts({"Tag is ReadOnly"}));

  // The keys in the order the help names them.
  const QByteArray first = Lines(r.out).at(0);
  qsizetype at = 0;
  for (const char* key :
       {"file", "artist", "title", "album", "albumArtist", "genre", "trackNo", "year", "comment", "rating",
        "playCount", "duration", "bitRate", "flags", "flagBits", "picture"}) {
    // Searches on from the place of the previous key. A key that comes too early or is not there
    // gives -1, which is below `at`, so both mistakes fail the same check.
    const qsizetype found = first.indexOf(QByteArray("\"") + key + "\":", at);
    ASSERT_GE(found, at) << key;
    at = found;
  }
}

// The two bad paths stand between the good ones, so a run that stopped at the first error would
// lose b.mp3. The exit code is 1 although two objects were printed.
TEST(KvtoolTags, FilesThatCannotBeReadAreReportedAndTheOthersPrinted) {
  const QString a = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "A"), Frame("TPE1", "X")});
  const QString b = Mp3With(QStringLiteral("b.mp3"), {Frame("TIT2", "B"), Frame("TPE1", "X")});
  const QString missing = Folder() + QLatin1String("/missing.mp3");
  const QString folder = Folder() + QLatin1String("/folder.mp3");
  // A folder with a name like a music file: the extension alone must not make it pass.
  QDir().mkpath(folder);
  const Result r = RunKvtool({"tags", a, missing, folder, b});
  EXPECT_EQ(r.exitCode, 1);
  const auto objects = ParseAll(r.out);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].value("title").toString(), "A");
  EXPECT_EQ(objects[1].value("title").toString(), "B");
  EXPECT_TRUE(r.err.contains(("kvtool: cannot read " + missing).toUtf8())) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(("kvtool: cannot read " + folder).toUtf8())) << r.err.toStdString();
}

// The message a damaged tag brings reaches standard error, even where the
// program's message log is set (as it is for these tests).
TEST(KvtoolTags, DamagedTagIsReportedWithExitStatus1) {
  const QString damaged = Mp3With(QStringLiteral("d.mp3"), {Frame("TIT2", "Whole")});
  // The tag header and the first frame header take ten bytes each, so the cut leaves four bytes of
  // the frame's content while the sizes in both headers promise more.
  QFile(damaged).resize(24);
  // The test means something only while the message log is set, since a message that went to the
  // log alone is the mistake it looks for.
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("KIVO_MESSAGE_LOG"));
  const Result r = RunKvtool({"tags", damaged});
  EXPECT_EQ(r.exitCode, 1);
  // The damaged file still gives its object, so a caller gets one line for it as well as the
  // error.
  EXPECT_EQ(ParseAll(r.out).size(), 1u);
  // The log line of the failed length probe may come first.
  EXPECT_TRUE(r.err.startsWith("kvtool: ") || r.err.contains("\nkvtool: ")) << r.err.toStdString();
}

// Sets all the text fields at once and looks at the file with the script. TCOM has no option in
// kvtool; it must survive the rewrite untouched.
TEST(KvtoolSetTag, WritesTheFieldsAsTheProgramDoes) {
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Old"), Frame("TCOM", "Kept")});
  const Result r = RunKvtool({"settag", file, "--title=hello world", "--artist=Björk", "--album=Album",
                              "--albumartist=Various", "--year=1997", "--track=3", "--genre=Trip-Hop",
                              "--comment=a comment", "--rating=5", "--playcount=12"});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
  const QJsonObject dump = DumpTag(file);
  EXPECT_EQ(dump.value("version").toArray(), (QJsonArray{2, 3, 0}));
  EXPECT_EQ(TextOf(dump, "TIT2"), "hello world");  // no word rules unless asked
  EXPECT_EQ(TextOf(dump, "TPE1"), "Björk");
  EXPECT_EQ(TextOf(dump, "TALB"), "Album");
  EXPECT_EQ(TextOf(dump, "TPE2"), "Various");
  EXPECT_EQ(TextOf(dump, "TYER"), "1997");
  // The number 3 is stored with two digits, as the program writes track numbers.
  EXPECT_EQ(TextOf(dump, "TRCK"), "03");
  EXPECT_EQ(TextOf(dump, "TCON"), "Trip-Hop");
  EXPECT_EQ(TextOf(dump, "COMM"), "a comment");
  EXPECT_EQ(TextOf(dump, "TCOM"), "Kept");
  // No option asked for this frame; the writer adds one private frame of its own, and it must not
  // pile up.
  EXPECT_EQ(CountOf(dump, "PRIV"), 1);
  bool popm = false;
  // POPM holds a name, a rating and a count and no text, so TextOf() cannot read it and the frame
  // is looked for by hand. The flag shows that it was found at all; without it an absent frame
  // would pass.
  for (const QJsonValue& v : dump.value("frames").toArray()) {
    const QJsonObject f = v.toObject();
    if (f.value("id").toString() != "POPM") continue;
    popm = true;
    EXPECT_EQ(f.value("email").toString(), "Kivo-User");
    EXPECT_EQ(f.value("rating").toInt(), 5);
    EXPECT_EQ(f.value("count").toInt(), 12);
  }
  EXPECT_TRUE(popm);

  // Fields not given keep what the file had.
  EXPECT_EQ(RunKvtool({"settag", "--rating=1", file}).exitCode, 0);
  const QJsonObject again = ParseAll(RunKvtool({"tags", file}).out).at(0);
  EXPECT_EQ(again.value("title").toString(), "hello world");
  EXPECT_EQ(again.value("artist").toString(), "Björk");
  EXPECT_EQ(again.value("rating").toInt(), 1);
  EXPECT_EQ(again.value("playCount").toInt(), 12);
}

// The same title is written twice to one file: without the option it stays as typed, with it the
// words get capitals. The artist shows that the rule also covers the other texts given.
TEST(KvtoolSetTag, WordRulesOnlyWhenAsked) {
  const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  ASSERT_EQ(RunKvtool({"settag", "--title=hello world", file}).exitCode, 0);
  EXPECT_EQ(TextOf(DumpTag(file), "TIT2"), "hello world");
  ASSERT_EQ(RunKvtool({"settag", "--word-rules", "--title=hello world", "--artist=the band", file}).exitCode,
            0);
  EXPECT_EQ(TextOf(DumpTag(file), "TIT2"), "Hello World");
  EXPECT_EQ(TextOf(DumpTag(file), "TPE1"), "The Band");
}

// Puts a picture into the file and takes it out again. The picture file named by the user is input
// and must be there afterwards with the same bytes.
TEST(KvtoolSetTag, PictureStoredAndRemovedAndTheGivenFileKept) {
  const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  const QString picture = CopyFixture(QStringLiteral("cover.jpg"), QStringLiteral("cover.jpg"));
  const QByteArray pictureBytes = kvtest::ReadBytes(picture);
  Result r = RunKvtool({"settag", "--picture=" + picture, file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(CountOf(DumpTag(file), "APIC"), 1);
  EXPECT_EQ(kvtest::ReadBytes(picture), pictureBytes);
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("picture").toBool(), true);

  r = RunKvtool({"settag", "--no-picture", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(CountOf(DumpTag(file), "APIC"), 0);
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("picture").toBool(), false);
}

// Tags built byte by byte, for layouts no tagger writes.
QByteArray SizeBytes(quint32 size, bool syncsafe) {
  // Writes the size with the highest byte first. A syncsafe size uses seven bits of each byte and
  // leaves the top bit clear: 300 becomes 00 00 02 2C, since 2 * 128 + 44 = 300, while the plain
  // form is 00 00 01 2C.
  QByteArray out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char(syncsafe ? (size >> (21 - 7 * i)) & 0x7F : size >> (24 - 8 * i));
  return out;
}
// The id, the size, two flag bytes and the content. The size does not count the ten bytes of the
// header, and it is syncsafe in version 2.4 only; 2.3 stores it as a plain number.
QByteArray RawFrame(int version, const char* id, const QByteArray& data, quint8 status = 0, quint8 format = 0) {
  return QByteArray(id, 4) + SizeBytes(quint32(data.size()), version == 4) + char(status) + char(format) + data;
}
// The tag header: the mark, the version, a zero revision, no flags and the size of the body
// without these ten bytes. Unlike the size of a frame, this one is syncsafe in both versions.
QByteArray RawTag(int version, const QByteArray& body) {
  return QByteArray("ID3") + char(version) + '\0' + '\0' + SizeBytes(quint32(body.size()), true) + body;
}

// A tag that cannot be parsed whole hides what a rewrite would lose: it is
// never written over, and the audio never moves because of it.
TEST(KvtoolSetTag, DamagedTagIsNeverWrittenOver) {
  // The content begins with a zero byte that names the text encoding. The length has to be given,
  // because a literal read as a C string would end at that byte: 6 is the zero and the five
  // letters.
  const QByteArray title = RawFrame(3, "TIT2", QByteArray("\0Title", 6));
  const QByteArray artist = RawFrame(3, "TPE1", QByteArray("\0Artist", 7));
  // One bit more: 128 bytes of audio taken for the tag.
  QByteArray tagSize = RawTag(3, title + artist + QByteArray(40, '\0'));
  // Byte 9 is the lowest byte of the tag size. The body has 16 + 17 + 40 = 73 bytes; with the top
  // bit set the byte reads 201, which is 128 more.
  tagSize[9] = char(quint8(tagSize[9]) | 0x80);
  // The same in a frame, which then swallows the next one.
  QByteArray frameSize = RawTag(4, RawFrame(4, "TIT2", QByteArray("\0Title", 6)) +
                                       RawFrame(4, "TPE1", QByteArray("\0Artist", 7)) + QByteArray(200, '\0'));
  // Ten bytes of tag header, then the last of the size bytes of the first frame. Its size 6
  // becomes 134 when read as a plain number, which covers the whole second frame and ends in the
  // padding. The 200 zero bytes keep that end inside the tag, so a check against the end of the
  // tag would not notice it.
  frameSize[10 + 7] = char(quint8(frameSize[10 + 7]) | 0x80);
  struct Case {
    const char* name;
    QByteArray tag;
  };
  // In the third case 12 bytes of the artist frame are left: its header and two of the seven bytes
  // that the header promises. In the fourth, six bytes that cannot be a frame header stand where
  // the next frame should begin.
  const Case cases[] = {
      {"tag size not syncsafe", tagSize},
      {"2.4 frame size not syncsafe", frameSize},
      {"frame runs past the tag's end", RawTag(3, title + RawFrame(3, "TPE1", QByteArray("\0Artist", 7)).left(12))},
      {"garbage between frames", RawTag(3, title + QByteArray("\x01\x02junk") + artist)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
    const QByteArray audio = kvtest::ReadBytes(file);
    // The tag goes directly in front of the untagged file, so the audio starts where the true tag
    // ends and the whole file can be compared byte for byte below.
    WriteBytes(file, c.tag + audio);
    const Result r = RunKvtool({"settag", "--title=new", file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("damaged")) << r.err.toStdString();
    EXPECT_EQ(kvtest::ReadBytes(file), c.tag + audio);
  }
}

// Frames the program cannot read (encrypted, flags it does not know) are
// neither dropped by reading the tag nor by writing it.
TEST(KvtoolSetTag, FramesItCannotReadAreKept) {
  // In version 2.3 the value 0x40 in the second flag byte marks an encrypted frame; the 0x01 in
  // the first flag byte of the TXXX frame has no meaning there. The artist behind them shows that
  // reading goes on past both.
  const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  const QByteArray audio = kvtest::ReadBytes(file);
  const QByteArray tag =
      RawTag(3, RawFrame(3, "TIT2", QByteArray("\x80secret", 7), 0, 0x40) +
                    RawFrame(3, "TXXX", QByteArray("\0odd\0flags", 10), 0x01, 0x00) +
                    RawFrame(3, "TPE1", QByteArray("\0Artist", 7)) + QByteArray(100, '\0'));
  WriteBytes(file, tag + audio);
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("artist").toString(), "Artist");
  const Result r = RunKvtool({"settag", "--title=new", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonObject dump = DumpTag(file);
  // The encrypted title cannot be read, so it cannot be replaced either: it stays, and the new
  // title is added as a second TIT2 frame.
  EXPECT_EQ(dump.value("ids").toArray().toVariantList().count(QStringLiteral("TIT2")), 2);
  EXPECT_EQ(dump.value("ids").toArray().toVariantList().count(QStringLiteral("TXXX")), 1);
  const QByteArray after = kvtest::ReadBytes(file);
  // Searches for the complete frames with their headers, so flags that were cleared on the way
  // would fail as well as changed content.
  EXPECT_TRUE(after.contains(RawFrame(3, "TIT2", QByteArray("\x80secret", 7), 0, 0x40)));
  EXPECT_TRUE(after.contains(RawFrame(3, "TXXX", QByteArray("\0odd\0flags", 10), 0x01, 0x00)));
  EXPECT_TRUE(after.endsWith(audio));
  // Of the two titles in the file the readable one must be reported.
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("title").toString(), "new");
}

// Every picture goes, not only the first: the file then reports none.
TEST(KvtoolSetTag, NoPictureRemovesEveryPicture) {
  // The second picture has another type and description. That keeps the two apart as separate
  // frames; the count of two is checked before kvtool runs, so the test cannot pass with a single
  // picture.
  QJsonObject back = Apic();
  back.insert("type", 4);
  back.insert("desc", "back");
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Title"), Apic(), back});
  ASSERT_EQ(CountOf(DumpTag(file), "APIC"), 2);
  const Result r = RunKvtool({"settag", "--no-picture", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(CountOf(DumpTag(file), "APIC"), 0);
  EXPECT_EQ(TextOf(DumpTag(file), "TIT2"), "Title");
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("picture").toBool(), false);
}

// A picture so large that its frame's size takes all four bytes of the size
// field (16 MiB in a 2.3 tag) is written, read back, and kept by the next save
// with every frame after it.
TEST(KvtoolSetTag, LargePictureRoundTrips) {
  const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  const QByteArray audio = kvtest::ReadBytes(file);
  // Grey noise barely compresses: about 18 MB of JPEG.
  QImage noise(5700, 5700, QImage::Format_Grayscale8);
  // A simple generator with a fixed start value gives the same noise in each run. The unsigned
  // multiplication wraps at 32 bits, which is well defined, and the top byte is used because the
  // low bits of such a generator repeat quickly.
  quint32 seed = 12345;
  for (int y = 0; y < noise.height(); ++y) {
    uchar* line = noise.scanLine(y);
    for (int x = 0; x < noise.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      line[x] = uchar(seed >> 24);
    }
  }
  // Within the image reader's limit of 128 MiB once decoded.
  const QString picture = Folder() + QLatin1String("/noise.jpg");
  // 5700 by 5700 pixels at four bytes each are 129,960,000 bytes, just under the limit of
  // 134,217,728. A larger picture would be refused by the reader and a much smaller one would not
  // reach 16 MiB as a JPEG.
  ASSERT_TRUE(noise.save(picture, "JPG", 100));
  Result r = RunKvtool({"settag", "--picture=" + picture, "--title=Large", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  // The picture file is removed before the next save, so the picture can only come from the tag
  // itself.
  QFile::remove(picture);
  const qint64 tagged = QFileInfo(file).size();
  // Guards the purpose of the test: from 16 MiB, which is 2 to the power of 24, a plain size needs
  // its fourth byte. Should the encoder produce a smaller file, the test stops here.
  ASSERT_GT(tagged - audio.size(), 16 * 1024 * 1024);

  // The second save changes nothing but the rating, so it has to read the huge frame with its
  // right size to find the frames behind it and keep them.
  r = RunKvtool({"settag", "--rating=4", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonObject dump = DumpTag(file);
  EXPECT_EQ(CountOf(dump, "APIC"), 1);
  EXPECT_EQ(CountOf(dump, "POPM"), 1);
  EXPECT_EQ(CountOf(dump, "PRIV"), 1);
  EXPECT_EQ(TextOf(dump, "TIT2"), "Large");
  EXPECT_EQ(QFileInfo(file).size(), tagged);  // rewritten in place, nothing lost
  EXPECT_TRUE(kvtest::ReadBytes(file).endsWith(audio));
  const QJsonObject read = ParseAll(RunKvtool({"tags", file}).out).at(0);
  EXPECT_EQ(read.value("picture").toBool(), true);
  EXPECT_EQ(read.value("rating").toInt(), 4);
}

// The album artist is TPE2, as other taggers have it; a TSOP frame an earlier
// version of the program wrote is still read, and left as it is.
TEST(KvtoolSetTag, AlbumArtistIsTpe2AndAnOldTsopStays) {
  // The file has the old frame and no TPE2, so the first read falls back to TSOP. After the save
  // both frames are there and TPE2 wins, while TSOP keeps its text.
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Title"), Frame("TSOP", "Earlier")});
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("albumArtist").toString(), "Earlier");
  const Result r = RunKvtool({"settag", "--albumartist=Various", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonObject dump = DumpTag(file);
  EXPECT_EQ(TextOf(dump, "TPE2"), "Various");
  EXPECT_EQ(TextOf(dump, "TSOP"), "Earlier");
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("albumArtist").toString(), "Various");
  QByteArray eyed3;
  // eyeD3 reads the file as a third, independent program; its own log is silenced so that the
  // output holds just the name.
  Make(QStringLiteral("/usr/bin/python3"),
       {"-c", "import sys, eyed3, logging\nlogging.getLogger('eyed3').setLevel(logging.ERROR)\n"
              "print(eyed3.load(sys.argv[1]).tag.album_artist)",
        file},
       &eyed3);
  EXPECT_EQ(eyed3.trimmed(), "Various");

  // Set elsewhere, read here.
  const QString other = Mp3With(QStringLiteral("b.mp3"), {Frame("TIT2", "Title"), Frame("TPE2", "Elsewhere")});
  EXPECT_EQ(ParseAll(RunKvtool({"tags", other}).out).at(0).value("albumArtist").toString(), "Elsewhere");
}

// An empty track number is written as none, and stays none over saves.
TEST(KvtoolSetTag, EmptyTrackNumberStaysEmpty) {
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Title"), Frame("TRCK", "5")});
  ASSERT_EQ(RunKvtool({"settag", "--track=", file}).exitCode, 0);
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("trackNo").toString(), "");
  // The second save does not name the track number. It must carry the empty value over as it is
  // and not turn it into a number padded with zeros.
  ASSERT_EQ(RunKvtool({"settag", "--title=again", file}).exitCode, 0);
  EXPECT_EQ(ParseAll(RunKvtool({"tags", file}).out).at(0).value("trackNo").toString(), "");
  // Both an empty frame and no frame at all count as no track number, so the check takes either.
  const QString stored = TextOf(DumpTag(file), "TRCK");
  EXPECT_TRUE(stored == "" || stored == "<none>") << stored.toStdString();
}

TEST(KvtoolTags, HelpSaysDurationAndBitRateAreRead) {
  const Result r = RunKvtool({"help", "tags"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.out.contains("not read")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("duration")) << r.out.toStdString();
}

// Two writers at once (two kvtool runs here; the program's tag saving works
// the same way): each waits for the other, so every write sees the file the
// one before left, and the audio comes through whole. The picture one of them
// stores keeps it busy between reading and writing; its long comment and the
// other's empty one make every write a rewrite that moves the audio.
TEST(KvtoolSetTag, TwoWritersAtOnceLeaveTheAudioWhole) {
  const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("race.mp3"));
  const QByteArray audio = kvtest::ReadBytes(file);
  // Noise makes a large JPEG, so the writer that stores it spends more time between reading and
  // writing the file and the two runs overlap more often.
  QImage noise(1200, 1200, QImage::Format_RGB32);
  quint32 seed = 777;
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      noise.setPixel(x, y, seed >> 8);
    }
  const QString picture = Folder() + QLatin1String("/noise.jpg");
  ASSERT_TRUE(noise.save(picture, "JPG", 90));
  // With sh -c the first argument after the script becomes $0, here kvtool; $1 is the start of the
  // title, $2 the comment, $3 one more option and $4 the file. A failed write does not end the
  // loop and its exit code is lost behind the echo, so the failure shows through the printed line
  // and the check for empty output.
  const QString script = QStringLiteral(
      "i=0; while [ $i -lt 100 ]; do i=$((i+1)); "
      "\"$0\" settag --title=\"$1$i\" --comment=\"$2\" \"$3\" \"$4\" || echo \"write $i failed\"; done");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("KIVO_HOME"), kvtest::TempRoot() + QLatin1String("/kvtool-home"));
  env.insert(QStringLiteral("XDG_DATA_HOME"), kvtest::TempRoot() + QLatin1String("/kvtool-data"));
  QProcess writers[2];
  const QStringList args[2] = {{"a", QString(), "--rating=1", file},
                               {"b", QString(3000, QLatin1Char('c')), "--picture=" + picture, file}};
  for (int w = 0; w < 2; ++w) {
    writers[w].setProcessEnvironment(env);
    writers[w].start(QStringLiteral("/bin/sh"), QStringList{"-c", script, KIVO_BINARY_DIR "/src/kvtool"} + args[w]);
  }
  for (QProcess& writer : writers) {
    // Up to ten minutes, since 200 writes wait for each other here.
    ASSERT_TRUE(writer.waitForFinished(600000));
    EXPECT_EQ(writer.exitCode(), 0);
    EXPECT_EQ(writer.readAllStandardOutput(), QByteArray());
    EXPECT_EQ(writer.readAllStandardError(), QByteArray());
  }
  const QByteArray after = kvtest::ReadBytes(file);
  EXPECT_TRUE(after.startsWith("ID3"));
  qint64 tag = 10;
  // Adds the tag's size to its ten header bytes. The four size bytes hold seven bits each and are
  // shifted by 21, 14, 7 and 0: 00 00 02 2C gives 2 * 128 + 44 = 300, so the audio starts at byte
  // 310.
  for (int i = 6; i < 10; ++i) tag += qint64(quint8(after[i])) << (7 * (9 - i));
  // The comparison covers everything behind the tag, so audio that was moved wrongly, cut or
  // followed by remains of a longer version is found.
  EXPECT_EQ(after.mid(tag), audio);
  const QString title = TextOf(DumpTag(file), "TIT2");
  // Either writer may finish last, but the title must be the one of its hundredth round; a lower
  // number would mean that an older state was written over a newer one.
  EXPECT_TRUE(title == "a100" || title == "b100") << title.toStdString();
}

// Run as another user (as a desktop user would, without root's rights):
// a read-only file gets its mode back whether the write works or not, and a
// file of someone else is never taken over by a rewrite.
TEST(KvtoolSetTag, ModeAndOwnerAreKeptForAnotherUser) {
  // Giving files to another user and running a program as that user both need root, so the test is
  // skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The same number is passed to setpriv below as text; the two have to stay equal, or the files
  // would belong to a different user than the one who runs kvtool.
  const uid_t nobody = 65534;
  QTemporaryDir top(QDir::tempPath() + QLatin1String("/kvtool-owner-XXXXXX"));
  ASSERT_TRUE(top.isValid());
  // QTemporaryDir makes a folder that only its owner can enter. In Qt's notation, where each
  // hexadecimal digit is one group of rights, this is mode 0755, so the other user can pass
  // through.
  ASSERT_TRUE(QFile::setPermissions(top.path(), QFile::Permissions(0x7755)));
  // Makes one folder for a case. Its owner and mode are set explicitly after it is made, since the
  // mode of a new folder depends on the umask of the test process.
  auto folder = [&top](const char* name, uid_t owner, mode_t mode) {
    const QString path = top.path() + QLatin1Char('/') + QLatin1String(name);
    EXPECT_TRUE(QDir().mkpath(path));
    EXPECT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
  };
  // A file with (tagged) or without a tag of the program's own.
  auto mp3 = [](const QString& dir, bool tagged, uid_t owner, mode_t mode) {
    const QString path = dir + QLatin1String("/a.mp3");
    EXPECT_TRUE(QFile::copy(Fixture(QStringLiteral("plain.mp3")), path));
    if (tagged) {
      EXPECT_EQ(RunKvtool({"settag", "--title=root", path}).exitCode, 0);
    }
    EXPECT_EQ(::chown(QFile::encodeName(path).constData(), owner, owner), 0);
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    return path;
  };
  struct Case {
    const char* name;
    uid_t folderOwner;
    mode_t folderMode;
    bool tagged;  // tagged: the new title fits in place; untagged: a rewrite
    uid_t fileOwner;
    mode_t fileMode;
    int exitCode;
  };
  // The first file can be opened for writing after its owner changes the mode. In the second case
  // the user may not create files in root's folder, which a rewrite needs. In the third he may,
  // but the new file would then belong to him and not to root, so the write is refused. The fourth
  // stays in place, and mode 0666 lets him write there.
  const Case cases[] = {
      {"read-only, in place", nobody, 0755, true, nobody, 0444, 0},
      {"read-only, rewrite fails", 0, 0755, false, nobody, 0444, 1},
      {"someone else's, rewrite", 0, 0777, false, 0, 0666, 1},
      {"someone else's, in place", 0, 0777, true, 0, 0666, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString dir = folder(c.name, c.folderOwner, c.folderMode);
    const QString file = mp3(dir, c.tagged, c.fileOwner, c.fileMode);
    const QByteArray before = kvtest::ReadBytes(file);
    // setpriv changes user and group and drops the extra groups of root before it starts kvtool,
    // so no right of root is left that could let a write succeed.
    const Result r = RunKvtoolIn({"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  KIVO_BINARY_DIR "/src/kvtool", "settag", "--title=user", file},
                                 {}, QStringLiteral("setpriv"));
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // Masks out the file type, so that just the permission bits are compared with the case; a
    // read-only mode that was lifted for the write must be back.
    EXPECT_EQ(st.st_mode & 07777, c.fileMode);
    EXPECT_EQ(st.st_uid, c.fileOwner);
    EXPECT_EQ(st.st_gid, c.fileOwner);
    if (c.exitCode == 0) {
      EXPECT_EQ(TextOf(DumpTag(file), "TIT2"), "user");
    } else {
      EXPECT_EQ(kvtest::ReadBytes(file), before);
    }
    // The song must be alone in its folder, hidden files counted, so a temporary file left behind
    // by a failed or a finished write is found.
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"a.mp3"});
  }
}

struct SetTagUsageCase {
  const char* name;
  QStringList options;
  // A part of the message that standard error must contain; it lets a case prove that the right
  // check refused the arguments and not another one with the same exit code.
  const char* message;
};
void PrintTo(const SetTagUsageCase& c, std::ostream* os) { *os << c.name; }

class KvtoolSetTagUsage : public ::testing::TestWithParam<SetTagUsageCase> {};

// A mistake in the options must be found before the file is written, so besides exit code 2 the
// bytes of the file are compared.
TEST_P(KvtoolSetTagUsage, Exit2AndTheFileUntouched) {
  const SetTagUsageCase& c = GetParam();
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Title")});
  const QByteArray before = kvtest::ReadBytes(file);
  // The file comes last, behind the options of the case. ValueTakesTheFile depends on that: its
  // bare --title swallows the path, and no file is left.
  const Result r = RunKvtool(QStringList{"settag"} + c.options + QStringList{file});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), before);
}

// The limits are tried just outside their ends: a rating of 8 and of -1, and a play count of
// 2147483648, one more than a signed 32-bit number can hold. In TwoFiles the case names one file
// and the test adds the second.
INSTANTIATE_TEST_SUITE_P(
    Options, KvtoolSetTagUsage,
    ::testing::Values(
        SetTagUsageCase{"UnknownOption", {"--colour=red"}, "kvtool: unknown option for settag: --colour=red"},
        SetTagUsageCase{"RatingTooHigh", {"--rating=8"}, "kvtool: bad rating: 8"},
        SetTagUsageCase{"RatingNegative", {"--rating=-1"}, "kvtool: bad rating: -1"},
        SetTagUsageCase{"RatingNotANumber", {"--rating=good"}, "kvtool: bad rating: good"},
        SetTagUsageCase{"PlayCountNegative", {"--playcount=-3"}, "kvtool: bad play count: -3"},
        SetTagUsageCase{"PlayCountTooLarge", {"--playcount=2147483648"}, "kvtool: bad play count"},
        SetTagUsageCase{"PlayCountEmpty", {"--playcount="}, "kvtool: bad play count"},
        // A bare option takes the next argument as its value, here the file.
        SetTagUsageCase{"ValueTakesTheFile", {"--title"}, "kvtool: settag needs exactly one file"},
        SetTagUsageCase{"BothPictureOptions", {"--picture=x.jpg", "--no-picture"}, "exclude each other"},
        SetTagUsageCase{"NothingToSet", {}, "kvtool: nothing to set"},
        SetTagUsageCase{"TwoFiles", {"--title=x", "other.mp3"}, "kvtool: settag needs exactly one file"},
        SetTagUsageCase{"DryRunWithoutPattern", {"--title=x", "--dry-run"}, "--dry-run goes with --from-filename"},
        SetTagUsageCase{"PathWithoutPattern", {"--title=x", "--include-path"}, "go with --from-filename"},
        SetTagUsageCase{"PatternWithoutField", {"--from-filename=abc"}, "names no field"}),
    [](const ::testing::TestParamInfo<SetTagUsageCase>& info) { return std::string(info.param.name); });

// A value may be joined with "=" or follow as its own argument. The title with a space shows that
// one argument is taken whole; the rating that follows shows that parsing goes on at the right
// place after it.
TEST(KvtoolSetTag, OptionValuesMayFollowAsTheNextArgumentAndABareLastOptionIsRefused) {
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Old")});
  Result r = RunKvtool({"settag", "--title", "Two Words", "--rating", "4", file});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(TextOf(DumpTag(file), "TIT2"), "Two Words");

  const QByteArray before = kvtest::ReadBytes(file);
  // Now nothing follows the option, so it has no argument to take. The message must name the form
  // it expects.
  r = RunKvtool({"settag", file, "--title"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains("kvtool: --title needs a value: --title=TEXT")) << r.err.toStdString();
  // The opposite mistake: this option takes no value, and one given with "=" must be refused and
  // not ignored.
  r = RunKvtool({"settag", file, "--no-picture=yes"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains("Usage: kvtool settag")) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), before);
}

struct SetTagFailureCase {
  const char* name;
  const char* fixture;  // copied as the file to change; none for a missing one
  const char* fileName;
  bool damage;
  QStringList options;  // {picture} stands for a picture made by the test
  const char* message;
};
void PrintTo(const SetTagFailureCase& c, std::ostream* os) { *os << c.name; }

class KvtoolSetTagFailure : public ::testing::TestWithParam<SetTagFailureCase> {};

// These arguments are valid, so the failure comes from a file: exit code 1 and not 2, a reason on
// standard error, and the song as it was before.
TEST_P(KvtoolSetTagFailure, Exit1WithAReasonAndTheFileUntouched) {
  const SetTagFailureCase& c = GetParam();
  // Without a fixture just the path is built and no file is made, which is the case of a song that
  // is not there.
  const QString file = c.fixture ? CopyFixture(QLatin1String(c.fixture), QLatin1String(c.fileName))
                                 : Folder() + QLatin1Char('/') + QLatin1String(c.fileName);
  if (c.damage) {
    Make(QStringLiteral("/usr/bin/python3"),
         {kvtest::Id3ToolScript(), "write", file, "3", R"([{"id": "TIT2", "text": ["Whole"]}])"});
    // Leaves the tag header, the first frame header and four bytes of its content, so the sizes
    // promise more than the file has.
    QFile(file).resize(24);
  }
  const QString text = Folder() + QLatin1String("/text.jpg");
  // The name ends in .jpg but the content is text, so the check has to look at the content to
  // refuse it.
  WriteBytes(text, "not a picture");
  QStringList options = c.options;
  // The case table is built before a test folder exists, so it holds placeholders, which are
  // replaced here by the real paths.
  options.replaceInStrings(QStringLiteral("{picture}"), text);
  options.replaceInStrings(QStringLiteral("{missing}"), Folder() + QLatin1String("/nowhere.jpg"));
  const QByteArray before = kvtest::ReadBytes(file);

  const Result r = RunKvtool(QStringList{"settag"} + options + QStringList{file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.isEmpty());
  EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), before);
  // No file with "kvtag" in its name may be left beside the song, hidden ones included, after a
  // write that failed.
  EXPECT_EQ(QDir(Folder()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("kvtag")),
            QStringList());
}

// Ogg and FLAC can be read but are not written without a further option. The two picture cases
// have a good song and fail on the other file, so they show that the picture is checked before the
// song is touched.
INSTANTIATE_TEST_SUITE_P(
    Files, KvtoolSetTagFailure,
    ::testing::Values(
        SetTagFailureCase{"MissingFile", nullptr, "missing.mp3", false, {"--title=x"}, "kvtool: cannot read"},
        SetTagFailureCase{"Ogg",
                          "tagged.ogg",
                          "a.ogg",
                          false,
                          {"--title=x"},
                          "a.ogg: tags of this format cannot be written"},
        SetTagFailureCase{"Flac",
                          "tagged.flac",
                          "a.flac",
                          false,
                          {"--title=x"},
                          "a.flac: tags of this format cannot be written"},
        SetTagFailureCase{"PictureNotAPicture",
                          "plain.mp3",
                          "a.mp3",
                          false,
                          {"--picture={picture}"},
                          "kvtool: cannot read picture"},
        SetTagFailureCase{"PictureMissing",
                          "plain.mp3",
                          "a.mp3",
                          false,
                          {"--picture={missing}"},
                          "kvtool: cannot read picture"},
        SetTagFailureCase{"DamagedTag", "plain.mp3", "a.mp3", true, {"--title=x"}, "kvtool: "}),
    [](const ::testing::TestParamInfo<SetTagFailureCase>& info) { return std::string(info.param.name); });

// Root ignores permissions, not the file size limit of its shell.
TEST(KvtoolSetTag, WriteErrorGivesExit1AndLeavesTheFileWhole) {
  const QString file = CopyFixture(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  const QByteArray before = kvtest::ReadBytes(file);
  // The shell limits the size of a written file to two blocks, less than the song has. Going over
  // the limit would normally kill the process with a signal; as the shell ignores that signal and
  // exec passes this on, kvtool sees a failed write and has to deal with it itself.
  const QString script = QStringLiteral("trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"");
  const Result r = RunKvtoolIn({"-c", script, KIVO_BINARY_DIR "/src/kvtool", "settag", "--title=x", file}, {},
                               QStringLiteral("/bin/sh"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.startsWith("kvtool: ")) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), before);
}

// kvtool reads the user's tag options but never writes the settings, the
// program's home or its logs.
TEST(KvtoolSetTag, ReadsTheUsersOptionsAndWritesNoneOfTheProgramsFiles) {
  // The settings are given through a configuration folder of the test. One stored value must take
  // effect and another must not, and the store has to be the same afterwards, byte for byte.
  const QString config = Folder() + QLatin1String("/config");
  const QString store = config + QLatin1String("/Zentar-Software/Kivo V2");
  {
    // The registry lives in its own block and is flushed, so the store is complete on disk before
    // its bytes are read and kvtool opens it.
    kvreg::Registry registry(store, QString::fromLatin1(SettingsRootKey));
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("\\Tags"), true));
    registry.WriteString(QStringLiteral("UseWordRules"), QStringLiteral("True"));
    registry.WriteString(QStringLiteral("Cleanup"), QStringLiteral("False"));
    registry.Flush();
  }
  const QString storeFile = kvreg::Registry::StoreFileName(store);
  const QByteArray storeBytes = kvtest::ReadBytes(storeFile);
  ASSERT_FALSE(storeBytes.isEmpty());
  // The list of names is taken too, because a log, a lock or a backup written next to the store
  // would not show in the bytes of the store itself.
  const QStringList storeFiles = QDir(store).entryList(QDir::Files | QDir::Hidden);

  // A general object frame, which kvtool has no option for. Whether it survives a save depends on
  // the stored Cleanup value, so it shows that the setting was read.
  const QJsonObject geob{{"id", "GEOB"}, {"mime", "a/b"}, {"filename", "f"}, {"desc", "d"}, {"data", "x"}};
  const QString file = Mp3With(QStringLiteral("a.mp3"), {Frame("TIT2", "Title"), geob});
  const QString picture = CopyFixture(QStringLiteral("cover.jpg"), QStringLiteral("cover.jpg"));
  QProcessEnvironment env;
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  const Result r = RunKvtoolIn({"settag", "--title=hello", "--picture=" + picture, file}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QJsonObject dump = DumpTag(file);
  EXPECT_EQ(TextOf(dump, "TIT2"), "hello");  // the stored UseWordRules does not count
  EXPECT_EQ(CountOf(dump, "GEOB"), 1);       // the stored Cleanup does
  EXPECT_EQ(RunKvtoolIn({"settag", "--word-rules", "--title=hello", file}, env).exitCode, 0);
  EXPECT_EQ(RunKvtoolIn({"tags", file}, env).exitCode, 0);

  EXPECT_EQ(kvtest::ReadBytes(storeFile), storeBytes);
  EXPECT_EQ(QDir(store).entryList(QDir::Files | QDir::Hidden), storeFiles);
  EXPECT_FALSE(QDir(kvtest::TempRoot() + QLatin1String("/kvtool-home")).exists());
  EXPECT_FALSE(QDir(kvtest::TempRoot() + QLatin1String("/kvtool-data")).exists());

  // Without a store, none is made.
  const QString fresh = Folder() + QLatin1String("/fresh-config");
  // Points to a folder that was never made. Reading options from it must fall back to defaults and
  // must not create the folder as a side effect.
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), fresh);
  EXPECT_EQ(RunKvtoolIn({"settag", "--word-rules", "--title=again", file}, env).exitCode, 0);
  EXPECT_FALSE(QDir(fresh).exists());
}

// FLAC, Ogg, Opus and M4A files: written through TagLib for one run with
// --write-other-formats, or always when the user's setting says so.
struct OtherFormatCase {
  // Written with its dot, because it is appended to file names as it is; the generator of the test
  // names skips that first character.
  const char* ext;
  QStringList encoder;
  // The name under which the script lists the title. The Ogg family and FLAC share one name, while
  // MP4 files have their own for title and rating.
  const char* titleKey;
  const char* ratingKey;
};
void PrintTo(const OtherFormatCase& c, std::ostream* os) { *os << c.ext; }

QJsonObject DumpOther(const QString& path) {
  QByteArray out;
  Make(QStringLiteral("/usr/bin/python3"), {kvtest::OtherTagsScript(), "dump", path}, &out);
  return QJsonDocument::fromJson(out).object();
}

QString FirstOf(const QJsonObject& dump, const char* key) {
  const QJsonValue v = dump.value("tags").toObject().value(QString::fromUtf8(key));
  return v.isUndefined() ? QStringLiteral("<none>") : v.toArray().first().toString();
}

// ffmpeg decodes the audio and hashes the samples, so the result stays the same when new tags move
// the audio within the file. Only the audio streams are mapped, since a stored cover would count
// as a further stream.
QString AudioMd5(const QString& path) {
  QByteArray out;
  Make(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}, &out);
  return QString::fromLatin1(out).trimmed();
}

class KvtoolOtherFormats : public ::testing::TestWithParam<OtherFormatCase> {
 protected:
  QString Make1s(const QString& name) {
    const QString path = Folder() + QLatin1Char('/') + name + QLatin1String(GetParam().ext);
    // ffmpeg does not overwrite an existing file without asking, so an older one has to go first.
    QFile::remove(path);
    Make(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-ac", "2"} +
                                       GetParam().encoder + QStringList{path});
    return path;
  }
};

// One file goes through three runs: refused without permission, written with the option, and
// written again because the stored setting allows it. The hash of the decoded audio is taken
// before the first run and compared after both writes.
TEST_P(KvtoolOtherFormats, WrittenForOneRunOrByTheSettingAndNeverOtherwise) {
  const OtherFormatCase& c = GetParam();
  const QString file = Make1s(QStringLiteral("song"));
  const QString audio = AudioMd5(file);
  const QByteArray before = kvtest::ReadBytes(file);
  const QString picture = CopyFixture(QStringLiteral("cover.jpg"), QStringLiteral("cover.jpg"));

  Result r = RunKvtool({"settag", "--title=Not written", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("tags of this format cannot be written")) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), before);

  r = RunKvtool({"settag", "--write-other-formats", "--title=One Run", "--rating=1", "--picture=" + picture, file});
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  QJsonObject dump = DumpOther(file);
  EXPECT_EQ(FirstOf(dump, c.titleKey), "One Run");
  // The rating 1 is stored as 100 in these formats, and the run of "tags" below must turn it back
  // into 1.
  EXPECT_EQ(FirstOf(dump, c.ratingKey), "100");
  EXPECT_EQ(dump.value("pictures").toArray().size(), 1);
  EXPECT_EQ(AudioMd5(file), audio);
  r = RunKvtool({"tags", file});
  EXPECT_EQ(ParseLine(r.out)["title"].toString(), "One Run");
  EXPECT_EQ(ParseLine(r.out)["rating"].toInt(), 1);
  EXPECT_TRUE(ParseLine(r.out)["picture"].toBool());

  // The stored setting opens the format without the option, and stays as stored.
  const QString config = Folder() + QLatin1String("/config");
  const QString store = config + QLatin1String("/Zentar-Software/Kivo V2");
  {
    // From here on the permission comes from the stored setting, so the run below leaves out
    // --write-other-formats.
    kvreg::Registry registry(store, QString::fromLatin1(SettingsRootKey));
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("\\Tags"), true));
    registry.WriteString(QStringLiteral("WriteOtherFormats"), QStringLiteral("True"));
    registry.Flush();
  }
  const QByteArray storeBytes = kvtest::ReadBytes(kvreg::Registry::StoreFileName(store));
  QProcessEnvironment env;
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  r = RunKvtoolIn({"settag", "--title=By The Setting", "--no-picture", file}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  dump = DumpOther(file);
  EXPECT_EQ(FirstOf(dump, c.titleKey), "By The Setting");
  EXPECT_TRUE(dump.value("pictures").toArray().isEmpty());
  EXPECT_EQ(AudioMd5(file), audio);
  EXPECT_EQ(kvtest::ReadBytes(kvreg::Registry::StoreFileName(store)), storeBytes);
  // Only the song itself may have this extension in the folder; a temporary copy that was left
  // behind would be listed too.
  EXPECT_EQ(QDir(Folder()).entryList(QDir::Files | QDir::Hidden).filter(QLatin1String(c.ext)),
            QStringList{QStringLiteral("song") + QLatin1String(c.ext)});
}

TEST_P(KvtoolOtherFormats, ADamagedFileIsRefusedWithExit1AndLeftAlone) {
  const OtherFormatCase& c = GetParam();
  const QString file = Make1s(QStringLiteral("damaged"));
  // A FLAC file is cut down to its first 60 bytes, while the others lose their last 100. Both cuts
  // leave the beginning readable, so the damage has to be found before a tag is written.
  QByteArray bytes = kvtest::ReadBytes(file);
  // The last bytes of the audio go: a FLAC keeps no frame, an Ogg page or an
  // MP4 atom ends early.
  bytes.chop(QLatin1String(c.ext) == QLatin1String(".flac") ? bytes.size() - 60 : 100);
  WriteBytes(file, bytes);
  const Result r = RunKvtool({"settag", "--write-other-formats", "--title=x", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("The file is damaged")) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), bytes);
}

INSTANTIATE_TEST_SUITE_P(Formats, KvtoolOtherFormats,
                         ::testing::Values(OtherFormatCase{".flac", {"-c:a", "flac"}, "TITLE", "RATING"},
                                           OtherFormatCase{".ogg", {"-c:a", "libvorbis"}, "TITLE", "RATING"},
                                           OtherFormatCase{".opus", {"-c:a", "libopus"}, "TITLE", "RATING"},
                                           OtherFormatCase{".m4a", {"-c:a", "aac"}, "\u00a9nam",
                                                           "----:com.apple.iTunes:RATING"}),
                         [](const ::testing::TestParamInfo<OtherFormatCase>& info) {
                           // Skips the dot, since GoogleTest does not accept it in a test name:
                           // ".flac" gives "flac".
                           return std::string(info.param.ext + 1);
                         });

// ---------------------------------------------------------------------------
// kvtool play

// Without a sound server the silent device keeps time, so these run anywhere.
QProcessEnvironment Silent() {
  QProcessEnvironment env;
  // The socket does not exist, so connecting fails at once and a sound server on the desktop is
  // neither found nor used.
  env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:/nonexistent/kivo-no-sound"));
  return env;
}

// A tone is kept by its name alone: a second call with the same name returns the first file,
// whatever pitch and length it asks for. A test that needs another length must therefore use
// another name, as a2.wav and long-a.wav do.
QString PlayTone(const QString& name, double hz, double seconds) {
  const QString path = kvtest::MakeFolder(QStringLiteral("play")) + QLatin1Char('/') + name;
  if (!QFile::exists(path)) kvtest::MakeTone(path, hz, seconds);
  return path;
}

// Collects the paths from the lines that announce a track, in order. The path stands in the last
// pair of parentheses, so a title with parentheses does no harm, while a path that held some would
// be cut; the test files avoid them.
std::vector<QByteArray> Announced(const QByteArray& out) {
  std::vector<QByteArray> files;
  for (const QByteArray& line : out.split('\n')) {
    const qsizetype at = line.indexOf("Playing: ");
    if (at < 0) continue;
    const qsizetype open = line.lastIndexOf('(');
    files.push_back(line.mid(open + 1, line.lastIndexOf(')') - open - 1));
  }
  return files;
}

// The bad file stands between two good ones. It must be named on standard error and passed over
// without an announcement, and the run still ends with 0.
TEST(KvtoolPlay, PlaysFilesInOrderPassingOverBadOnesAndEnds) {
  const QString a = PlayTone(QStringLiteral("a.wav"), 440, 0.5);
  const QString b = PlayTone(QStringLiteral("b.wav"), 660, 0.5);
  const QString bad = kvtest::FreshFolder() + QStringLiteral("/bad.wav");
  // 3000 bytes of one letter under a .wav name: the file exists and can be opened, so the failure
  // comes from its content and not from a wrong path.
  kvtest::WriteBytes(bad, QByteArray(3000, 'x'));
  const Result r = RunKvtoolIn({"play", a, bad, b}, Silent());
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(Announced(r.out), (std::vector<QByteArray>{a.toUtf8(), b.toUtf8()})) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains(("kvtool: cannot play " + bad + ": Library error: Unsupported file format").toUtf8()))
      << r.err.toStdString();
}

TEST(KvtoolPlay, PlaysTheTracksOfAListFile) {
  const QString a = PlayTone(QStringLiteral("a.wav"), 440, 0.5);
  const QString b = PlayTone(QStringLiteral("b.wav"), 660, 0.5);
  const QString list = kvtest::FreshFolder() + QStringLiteral("/mine.kvd");
  {
    TkvTrackList tracks;
    // The tracks go into the list in the order b, a, so the test can tell the order of the list
    // from the order of the names.
    for (const QString& f : {b, a}) {
      TkvTrack* t = tracks.AddNew();
      t->SetFileName(f);
      t->UpdateTypeKey();
    }
    tracks.SetListFile(list);
    tracks.SetModified(true);
    tracks.SaveToFile();
  }
  const QByteArray before = kvtest::ReadBytes(list);
  const Result r = RunKvtoolIn({"play", list}, Silent());
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(Announced(r.out), (std::vector<QByteArray>{b.toUtf8(), a.toUtf8()}));
  EXPECT_EQ(kvtest::ReadBytes(list), before) << "the list is not changed";
}

// Uses the home folder that RunKvtoolIn() names by default and puts a library there first. Playing
// must not save its own list over it and must not add other files, so the bytes and both folder
// listings are checked.
TEST(KvtoolPlay, TheProgramsLibraryAndHomeFolderAreLeftAlone) {
  const QString a = PlayTone(QStringLiteral("a.wav"), 440, 0.5);
  // The user's library, as the program keeps it.
  const QString home = kvtest::TempRoot() + QStringLiteral("/kvtool-home");
  const QString library = home + QStringLiteral("/data/Default.kvd");
  {
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/data")));
    TkvTrackList tracks;
    tracks.AddNew()->SetFileName(QStringLiteral("/music/kept.mp3"));
    tracks.SetListFile(library);
    tracks.SetModified(true);
    tracks.SaveToFile();
  }
  const QByteArray before = kvtest::ReadBytes(library);
  const Result r = RunKvtoolIn({"play", a}, Silent());
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(library), before) << "the library is not saved over";
  EXPECT_EQ(QDir(home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"data"});
  EXPECT_EQ(QDir(home + QStringLiteral("/data")).entryList(QDir::Files), QStringList{"Default.kvd"});
}

// Arguments that make no sense give 2, and a file that is not there gives 1, the same division as
// for the other commands.
TEST(KvtoolPlay, BadArgumentsAndNothingToPlay) {
  const Result none = RunKvtoolIn({"play"}, Silent());
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_TRUE(none.err.contains("no files to play"));
  EXPECT_EQ(RunKvtoolIn({"play", "--loud", PlayTone(QStringLiteral("a.wav"), 440, 0.5)}, Silent()).exitCode, 2);
  const Result missing = RunKvtoolIn({"play", kvtest::TempRoot() + QStringLiteral("/nope.mp3")}, Silent());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.err.contains("kvtool: cannot read")) << missing.err.toStdString();
}

// Intro scan: a piece of each track, then the next; the run ends after the
// last piece without --repeat. The saved start and length count unless given,
// and the settings are never written.
TEST(KvtoolPlay, IntroScanPlaysAPieceOfEachTrack) {
  // Long tracks: played whole, the run would outlast the wait for it.
  const QString a = PlayTone(QStringLiteral("long-a.wav"), 440, 40.0);
  // Two tracks of 40 seconds take 80 seconds when played whole, more than the 60 that
  // RunKvtoolIn() waits, so a run in which the scan did not work would fail.
  const QString b = PlayTone(QStringLiteral("long-b.wav"), 660, 40.0);
  const QString config = kvtest::FreshFolder() + QLatin1String("/config");
  const QString store = config + QLatin1String("/Zentar-Software/Kivo V2");
  {
    kvreg::Registry registry(store, QString::fromLatin1(SettingsRootKey));
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("\\IntroScan"), true));
    // The stored values would neither turn the scan on nor keep it short: it is off, with pieces
    // of 30 seconds. The options have to override both for the runs below to end in time.
    registry.WriteString(QStringLiteral("Active"), QStringLiteral("False"));
    registry.WriteInteger(QStringLiteral("StartPos"), 2);
    registry.WriteInteger(QStringLiteral("Duration"), 30);
    registry.Flush();
  }
  const QString storeFile = kvreg::Registry::StoreFileName(store);
  const QByteArray before = kvtest::ReadBytes(storeFile);
  QProcessEnvironment env = Silent();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  // Three ways to ask for pieces of one second: as the value of --intro, by length and start
  // without --intro, and with a bare --intro next to a separate length. A start of 30 still lies
  // inside the 40 seconds of each track.
  for (const QStringList& intro : {QStringList{"--intro=1"}, QStringList{"--intro-length=1", "--intro-start=30"},
                                   QStringList{"--intro", "--intro-length", "1"}}) {
    SCOPED_TRACE(intro.join(' ').toStdString());
    const Result r = RunKvtoolIn(QStringList{"play"} + intro + QStringList{a, b}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(Announced(r.out), (std::vector<QByteArray>{a.toUtf8(), b.toUtf8()})) << r.out.toStdString();
  }
  EXPECT_EQ(kvtest::ReadBytes(storeFile), before) << "the settings are not written";
}

TEST(KvtoolPlay, BadIntroValues) {
  const QString a = PlayTone(QStringLiteral("a.wav"), 440, 0.5);
  struct Case {
    QString arg;
    const char* message;
  };
  // A value that is no number, one above the upper limit of 99, negative ones and a clock time.
  // --intro=abc is reported as intro-length, because its value is the length.
  for (const Case& c : {Case{"--intro=abc", "kvtool: bad intro-length: abc (whole seconds, 0 to 99)"},
                        Case{"--intro=100", "kvtool: bad intro-length: 100"},
                        Case{"--intro-length=-1", "kvtool: bad intro-length: -1"},
                        Case{"--intro-start=-5", "kvtool: bad intro-start: -5 (whole seconds, 0 to 1439)"},
                        Case{"--intro-start=1:00", "kvtool: bad intro-start: 1:00"}}) {
    const Result r = RunKvtoolIn({"play", c.arg, a}, Silent());
    EXPECT_EQ(r.exitCode, 2) << c.arg.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
  }
  const Result help = RunKvtoolIn({"play", "--help"}, Silent());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.contains("--intro[=SECONDS]")) << help.out.toStdString();
  EXPECT_TRUE(help.out.contains("--intro-start=SECONDS"));
}

TEST(KvtoolPlay, CrossFadeOption) {
  // Two seconds long, so it outlasts the one-second fade into the next track.
  const QString a = PlayTone(QStringLiteral("a2.wav"), 440, 2.0);
  const QString b = PlayTone(QStringLiteral("b.wav"), 660, 0.5);
  // The option works with a value and without one; both runs must announce each track once and in
  // order.
  for (const QStringList& option : {QStringList{"--crossfade=1"}, QStringList{"--crossfade"}}) {
    const Result r = RunKvtoolIn(QStringList{"play"} + option + QStringList{a, b}, Silent());
    EXPECT_EQ(r.exitCode, 0) << option.join(' ').toStdString() << r.err.toStdString();
    EXPECT_EQ(Announced(r.out), (std::vector<QByteArray>{a.toUtf8(), b.toUtf8()})) << r.out.toStdString();
  }
  // 0 and 11 are refused as times, as are a word and an empty value. An empty value is not the
  // same as the bare option, which is accepted.
  for (const char* bad : {"--crossfade=0", "--crossfade=11", "--crossfade=abc", "--crossfade="}) {
    const Result r = RunKvtoolIn({"play", bad, b}, Silent());
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_TRUE(r.err.contains("kvtool: bad cross-fade time")) << r.err.toStdString();
  }
  EXPECT_TRUE(RunKvtoolIn({"play", "--help"}, Silent()).out.contains("--crossfade[=SECONDS]"));
}

TEST(KvtoolPlay, SoundShapingOptionsPlayAndLeaveTheSettingsAlone) {
  const QString a = PlayTone(QStringLiteral("a.wav"), 440, 0.5);
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Equalizer"), true));
    // Stores gains in the test's settings, so there is a store whose bytes can be compared after
    // runs with other gains.
    reg->WriteString(QStringLiteral("Gains"), QStringLiteral("5;5"));
  }
  const QString store = kvtest::ConfigFolder() + QStringLiteral("/Zentar-Software/Kivo V2/registry.reg");
  const QByteArray before = kvtest::ReadBytes(store);
  // --eq takes the name of a preset, also one with a space in it, or a list of gains separated by
  // semicolons, which may be shorter than the full set.
  for (const QStringList& options :
       {QStringList{"--smart-volume", "--eq=rock", "--compressor"}, QStringList{"--eq=Kivo Default"},
        QStringList{"--eq=1;-2;3"}, QStringList{"--eq=-12"}}) {
    const Result r = RunKvtoolIn(QStringList{"play"} + options + QStringList{a}, Silent());
    EXPECT_EQ(r.exitCode, 0) << options.join(' ').toStdString() << ": " << r.err.toStdString();
    EXPECT_EQ(Announced(r.out), (std::vector<QByteArray>{a.toUtf8()})) << options.join(' ').toStdString();
  }
  EXPECT_EQ(kvtest::ReadBytes(store), before) << "the user's settings are not written";
  // An unknown name, a gain out of range, a list with a word in it, an empty value and a list of
  // eleven gains, which is too long.
  for (const char* bad : {"--eq=loud", "--eq=13", "--eq=1;2;x", "--eq=", "--eq=1;2;3;4;5;6;7;8;9;10;11"}) {
    const Result r = RunKvtoolIn({"play", QString::fromLatin1(bad), a}, Silent());
    EXPECT_EQ(r.exitCode, 2) << bad;
    EXPECT_TRUE(r.err.startsWith("kvtool: ")) << bad << ": " << r.err.toStdString();
  }
  const Result help = RunKvtoolIn({"help", "play"}, Silent());
  for (const char* option : {"--smart-volume", "--eq=PRESET", "--eq=GAINS", "--compressor"})
    EXPECT_TRUE(help.out.contains(option)) << option;
}

// Drives kvtool through a pseudo-terminal: keys go in, the screen comes out.
const char kTerminalDriver[] = R"PY(
import os, pty, select, subprocess, sys, time
master, slave = pty.openpty()
p = subprocess.Popen(sys.argv[2:], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, close_fds=True)
os.close(slave)
out = b""
def pump(seconds):
    global out
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                out += os.read(master, 4096)
            except OSError:
                return
for step in sys.argv[1].split(","):
    if step.startswith("wait"):
        pump(float(step[4:]))
    else:
        os.write(master, step.encode().replace(b"RIGHT", b"\x1b[C"))
pump(1.0)
code = p.wait(timeout=10)
sys.stdout.write(out.decode(errors="replace"))
sys.stdout.write("\nEXIT %d\n" % code)
)PY";

TEST(KvtoolPlay, KeysInATerminal) {
  const QString c = PlayTone(QStringLiteral("c.wav"), 440, 4.0);
  const QString d = PlayTone(QStringLiteral("d.wav"), 660, 4.0);
  const QString driver = kvtest::FreshFolder() + QStringLiteral("/drive.py");
  kvtest::WriteBytes(driver, kTerminalDriver);
  // The steps are separated by commas: "wait" collects the screen for that many seconds, anything
  // else is typed. So the first track plays for 1.2 seconds, n goes to the second, RIGHT seeks,
  // the single space pauses and q ends the run.
  const Result r = RunKvtoolIn({driver, "wait1.2,n,wait1.2,RIGHT,wait0.6, ,wait1.0,q",
                                QStringLiteral(KIVO_BINARY_DIR "/src/kvtool"), "play", "--repeat", c, d},
                               Silent(), QStringLiteral("/usr/bin/python3"));
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QByteArray screen = r.out;
  // The exit code of r belongs to the Python driver, which ends with 0 whatever kvtool returned;
  // kvtool's own code is the one the driver prints at the end.
  EXPECT_TRUE(screen.contains("EXIT 0")) << screen.toStdString();
  // Exactly two announcements: the seek and the pause may not start a track again, and neither may
  // skip to another one.
  EXPECT_EQ(Announced(screen), (std::vector<QByteArray>{c.toUtf8(), d.toUtf8()})) << screen.toStdString();
  // The status line shows the state and the time; a seek past the end is refused.
  EXPECT_TRUE(screen.contains("[Playing] D")) << screen.toStdString();
  EXPECT_TRUE(screen.contains("[Paused] D")) << screen.toStdString();
  EXPECT_TRUE(screen.contains(" / 0:04")) << screen.toStdString();
}

// ---------------------------------------------------------------------------
// kvtool organize

// A home folder with a library of the given tracks; each file is a short
// MP3 made by lame.
struct OrganizeTrackSpec {
  QString file;
  QString artist, album, title, trackNo;
};

// Makes the files and a library that lists them, and returns the home folder for OrganizeEnv().
// The texts are put into the list and not into the MP3 files, so organize has to work with what
// the library says.
QString OrganizeHome(const QString& folder, const std::vector<OrganizeTrackSpec>& specs) {
  // Made on the first call and copied after that, so lame does not run again for each track.
  static const QString tone = [] {
    const QString path = kvtest::MakeFolder(QStringLiteral("organize-tone")) + QLatin1String("/tone.mp3");
    kvtest::MakeTone(path, 440, 0.2);
    return path;
  }();
  const QString home = folder + QLatin1String("/home");
  QDir().mkpath(home + QLatin1String("/data"));
  TkvTrackList list;
  for (const OrganizeTrackSpec& spec : specs) {
    QDir().mkpath(QFileInfo(spec.file).path());
    QFile::copy(tone, spec.file);
    TkvTrack* track = list.AddNew();
    track->SetFileName(spec.file);
    track->SetArtist(spec.artist);
    track->SetAlbum(spec.album);
    track->SetTitle(spec.title);
    track->SetTrackNo(spec.trackNo);
    track->SetFlags(0);
  }
  EXPECT_TRUE(kvtest::WriteBytes(home + QLatin1String("/data/Default.kvd"), ListBytes(list)));
  return home;
}

// Reads the library as it lies on disk after a run, so a change that was made in memory and not
// saved would show.
std::vector<QString> LibraryFiles(const QString& home) {
  TkvTrackList list;
  list.ReadFromBytes(kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd")));
  std::vector<QString> files;
  for (int i = 0; i < list.Count(); ++i) files.push_back(list.Get(i)->FileName());
  return files;
}

// These variables are inserted after the defaults of RunKvtoolIn() and so replace its home folder.
// Without a configuration folder the inherited one stays in use.
QProcessEnvironment OrganizeEnv(const QString& home, const QString& config = QString()) {
  QProcessEnvironment env;
  env.insert(QStringLiteral("KIVO_HOME"), home);
  if (!config.isEmpty()) env.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  return env;
}

// The first track goes to artist folder, album folder and "03 - X - Z". The second has no album,
// so it gets no album folder and no number, and the slash in AC/DC and the question mark become
// underscores, since a slash would otherwise open another folder.
TEST(KvtoolOrganize, MovesTheLibrarysFilesAndSavesTheList) {
  const QString dir = Folder();
  const QString root = dir + QLatin1String("/Music");
  const QString a = dir + QLatin1String("/In/a.mp3");
  const QString b = dir + QLatin1String("/In/sub/b.mp3");
  const QString home = OrganizeHome(dir, {{a, "X", "Y", "Z", "03"}, {b, "AC/DC", "", "T?", "1"}});
  const Result r = RunKvtoolIn({"organize", "--root=" + root}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("2 files moved, 0 errors")) << r.out.toStdString();
  const std::vector<QString> expected{root + QLatin1String("/X/Y/03 - X - Z.mp3"),
                                      root + QLatin1String("/AC_DC/AC_DC - T_.mp3")};
  EXPECT_EQ(LibraryFiles(home), expected);
  for (const QString& file : expected) EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  // The source folders are empty after the moves and are removed, the inner one included.
  EXPECT_FALSE(QFileInfo::exists(dir + QLatin1String("/In")));
  // A second run finds everything in place and changes nothing.
  const QByteArray saved = kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd"));
  // The files are now where the pattern puts them. The library must then stay the same byte for
  // byte, and none of the replaced characters may lead to another move.
  const Result again = RunKvtoolIn({"organize", "--root=" + root}, OrganizeEnv(home));
  EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
  EXPECT_TRUE(again.out.contains("0 files moved, 0 errors"));
  EXPECT_EQ(kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd")), saved);
}

// The first run takes its folder and pattern from the stored settings. The second gives its own
// for the same library, and the file moves again from where the first run left it.
TEST(KvtoolOrganize, StoredSettingsAreUsedAndOptionsNeverWritten) {
  const QString dir = Folder();
  const QString config = dir + QLatin1String("/config");
  const QString store = config + QLatin1String("/Zentar-Software/Kivo V2");
  const QString stored = dir + QLatin1String("/Stored");
  {
    kvreg::Registry registry(store, QString::fromLatin1(SettingsRootKey));
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("\\DBMaintainer"), true));
    registry.WriteString(QStringLiteral("OrganizeRootDir"), stored);
    registry.WriteString(QStringLiteral("OrganizeDirPart"), QStringLiteral("odpArtist"));
    registry.WriteString(QStringLiteral("OrganizeFilePart1"), QStringLiteral("ofpTitle"));
    registry.WriteString(QStringLiteral("OrganizeFilePart2"), QStringLiteral("ofpNone"));
    registry.WriteString(QStringLiteral("OrganizeFilePart3"), QStringLiteral("ofpNone"));
    registry.Flush();
  }
  const QString storeFile = kvreg::Registry::StoreFileName(store);
  const QByteArray storeBytes = kvtest::ReadBytes(storeFile);
  const QString a = dir + QLatin1String("/In/a.mp3");
  const QString home = OrganizeHome(dir, {{a, "X", "Y", "Z", "03"}});
  Result r = RunKvtoolIn({"organize"}, OrganizeEnv(home, config));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(LibraryFiles(home), std::vector<QString>{stored + QLatin1String("/X/Z.mp3")});

  // Each option for this run only.
  r = RunKvtoolIn({"organize", "--root=" + dir + "/Other", "--pattern=4", "--parts=1,3,2", "--smart=0"},
                  OrganizeEnv(home, config));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(LibraryFiles(home), std::vector<QString>{dir + QLatin1String("/Other/Y - X/03 - Z - X.mp3")});
  EXPECT_EQ(kvtest::ReadBytes(storeFile), storeBytes);
}

TEST(KvtoolOrganize, ErrorsArePrintedWithExit1AndTheFilesStay) {
  const QString dir = Folder();
  const QString root = dir + QLatin1String("/Music");
  const QString untitled = dir + QLatin1String("/In/untitled.mp3");
  const QString first = dir + QLatin1String("/In/first.mp3");
  const QString twin = dir + QLatin1String("/In2/twin.mp3");
  // The first track has no title, and the other two have the same texts and so the same target.
  // The first to come gets the name; the twin must not overwrite it.
  const QString home = OrganizeHome(dir, {{untitled, "X", "Y", "", "1"},
                                          {first, "X", "Y", "Z", "2"},
                                          {twin, "X", "Y", "Z", "2"}});
  const QByteArray twinBytes = kvtest::ReadBytes(twin);
  const Result r = RunKvtoolIn({"organize", "--root=" + root}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("Unable to organize a file with incomplete tags.\nfile: " + untitled.toUtf8()))
      << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Unable to rename file.\nfrom: " + twin.toUtf8())) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("1 files moved, 2 errors")) << r.out.toStdString();
  // Only the track that was moved has a new path in the saved library; the two that failed still
  // point to where their files are.
  EXPECT_EQ(LibraryFiles(home),
            (std::vector<QString>{untitled, root + QLatin1String("/X/Y/2 - X - Z.mp3"), twin}));
  EXPECT_TRUE(QFileInfo::exists(untitled));
  EXPECT_EQ(kvtest::ReadBytes(twin), twinBytes);
}

struct OrganizeUsageCase {
  const char* name;
  QStringList args;
};
void PrintTo(const OrganizeUsageCase& c, std::ostream* os) { *os << c.name; }
class KvtoolOrganizeUsage : public ::testing::TestWithParam<OrganizeUsageCase> {};

// The arguments hold a usable --root in front of those of the case, so what is refused is the
// argument under test and not a root that was left out.
TEST_P(KvtoolOrganizeUsage, Exit2AndNothingMoved) {
  const QString dir = Folder();
  const QString a = dir + QLatin1String("/In/a.mp3");
  const QString home = OrganizeHome(dir, {{a, "X", "Y", "Z", "03"}});
  const QByteArray saved = kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd"));
  QStringList args{QStringLiteral("organize"), QStringLiteral("--root=") + dir + QLatin1String("/Music")};
  args << GetParam().args;
  const Result r = RunKvtoolIn(args, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 2) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Usage: kvtool organize")) << r.err.toStdString();
  EXPECT_TRUE(QFileInfo::exists(a));
  EXPECT_EQ(kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd")), saved);
}

// The parts must be exactly three numbers, so two and four are refused, as is the number 6.
// EmptyRoot gives a second --root behind the good one, and the run must not fall back to the
// first.
INSTANTIATE_TEST_SUITE_P(
    Arguments, KvtoolOrganizeUsage,
    ::testing::Values(OrganizeUsageCase{"PatternTooLarge", {"--pattern=8"}},
                      OrganizeUsageCase{"PatternNegative", {"--pattern=-1"}},
                      OrganizeUsageCase{"PatternNotANumber", {"--pattern=artist"}},
                      OrganizeUsageCase{"TwoParts", {"--parts=1,2"}},
                      OrganizeUsageCase{"FourParts", {"--parts=1,2,3,4"}},
                      OrganizeUsageCase{"PartTooLarge", {"--parts=1,2,6"}},
                      OrganizeUsageCase{"SmartTwo", {"--smart=2"}},
                      OrganizeUsageCase{"SmartWord", {"--smart=yes"}},
                      OrganizeUsageCase{"EmptyRoot", {"--root="}},
                      OrganizeUsageCase{"BareOption", {"--pattern"}},
                      OrganizeUsageCase{"FileName", {"a.mp3"}},
                      OrganizeUsageCase{"UnknownOption", {"--force"}}),
    [](const ::testing::TestParamInfo<OrganizeUsageCase>& info) { return std::string(info.param.name); });

TEST(KvtoolOrganize, RefusesWhileTheProgramRuns) {
  const QString dir = Folder();
  const QString a = dir + QLatin1String("/In/a.mp3");
  const QString home = OrganizeHome(dir, {{a, "X", "Y", "Z", "03"}});
  // The lock the running program holds.
  const QByteArray lockName = QFile::encodeName(kvtest::RuntimeFolder() + QLatin1String("/KivoV2.lock"));
  // The lock belongs to this opening of the file, so kvtool, which opens it on its own, is kept
  // out. O_CLOEXEC keeps the descriptor from being passed on to kvtool; a copy there would keep
  // the lock alive after it is closed here.
  const int fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Result r = RunKvtoolIn({"organize", "--root=" + dir + "/Music"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains("KivoV2 is running")) << r.err.toStdString();
  EXPECT_TRUE(QFileInfo::exists(a));
  ::close(fd);
  // Once it has ended, the run goes ahead; the lock is not kept.
  r = RunKvtoolIn({"organize", "--root=" + dir + "/Music"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_FALSE(QFileInfo::exists(a));
  // Opened without O_CREAT, as the file itself is expected to stay. That the lock can be taken
  // shows that kvtool has let go of it.
  const int again = ::open(lockName.constData(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

TEST(KvtoolOrganize, DamagedLibraryIsNotOrganized) {
  const QString dir = Folder();
  const QString a = dir + QLatin1String("/In/a.mp3");
  const QString home = OrganizeHome(dir, {{a, "X", "Y", "Z", "03"}});
  const QString file = home + QLatin1String("/data/Default.kvd");
  QByteArray bytes = kvtest::ReadBytes(file);
  // The last field of a record is the date with eight bytes, so ten bytes fewer end the file
  // inside its only track.
  bytes.chop(10);
  ASSERT_TRUE(kvtest::WriteBytes(file, bytes));
  // A damaged library is read only in part. Moving files and saving the list then would lose the
  // tracks that were not read, so the run must stop with the song and the library as they were.
  const Result r = RunKvtoolIn({"organize", "--root=" + dir + "/Music"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("damaged")) << r.err.toStdString();
  EXPECT_TRUE(QFileInfo::exists(a));
  EXPECT_EQ(kvtest::ReadBytes(file), bytes);
}

TEST(KvtoolOrganize, HelpIsListed) {
  const Result r = RunKvtool({"help"});
  EXPECT_TRUE(r.out.contains("organize")) << r.out.toStdString();
  const Result help = RunKvtool({"organize", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.contains("--pattern=N"));
}

// ---------------------------------------------------------------------------
// kvtool scan

// A tagged MP3 of some 16 KB (lame, eyeD3), made once; copied where needed.
QString ScanMp3(const QString& folder, const QString& name) {
  // The tone is made and tagged on the first call; later calls copy it. The texts in its tag are
  // what the scan is expected to bring into the library.
  static const QString master = [] {
    const QString path = kvtest::MakeFolder(QStringLiteral("scan-tone")) + QLatin1String("/tone.mp3");
    kvtest::MakeTone(path, 440, 1.0);
    EXPECT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "--to-v2.3", "-a", "Scan Artist", "-t", "Scan Title", path}), 0);
    return path;
  }();
  // The name may hold folders, which are made on the way. It must be new in the test's folder,
  // because the copy does not overwrite.
  const QString path = folder + QLatin1Char('/') + name;
  QDir().mkpath(QFileInfo(path).path());
  EXPECT_TRUE(QFile::copy(master, path)) << path.toStdString();
  return path;
}

// One folder holds a track that is in the library already, and the others hold cases a scan could
// get wrong: two names that differ only in case, a hidden folder, a file that is too small and a
// link that leads in a circle.
TEST(KvtoolScan, AddsTheFoldersMusicToTheLibraryAndSavesIt) {
  const QString dir = Folder();
  const QString held = dir + QLatin1String("/Held/held.mp3");
  const QString home = OrganizeHome(dir, {{held, "X", "Y", "Z", "03"}});
  const QString a = ScanMp3(dir, QStringLiteral("A/Album/one.mp3"));
  const QString upper = ScanMp3(dir, QStringLiteral("B/Song.mp3"));
  const QString lower = ScanMp3(dir, QStringLiteral("B/song.mp3"));  // another file on Linux
  const QString hidden = ScanMp3(dir, QStringLiteral("B/.hidden/two.mp3"));
  const QString small = ScanMp3(dir, QStringLiteral("B/small.mp3"));
  // Cut to five kilobytes, the file is still an MP3 by its name but too small to be taken for
  // music, so it is missing from the expected list and is not counted as an error.
  ASSERT_TRUE(QFile::resize(small, 5120));
  // The link points to the folder above, which contains the hidden folder again. A scan that
  // followed it without a check would not end or would add the same songs twice.
  ASSERT_EQ(::symlink("..", QFile::encodeName(dir + QLatin1String("/B/.hidden/loop")).constData()), 0);

  Result r = RunKvtoolIn({"scan", dir + "/A", dir + "/B", dir + "/Held"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("4 files added, 0 could not be read")) << r.out.toStdString();
  EXPECT_FALSE(r.out.contains("Found files:")) << "no progress line off a terminal";
  std::vector<QString> files = LibraryFiles(home);
  // New tracks go behind those the library had, so the first entry stays fixed. The order in which
  // a scan meets the others depends on the file system, so both lists are sorted from the second
  // entry on.
  std::sort(files.begin() + 1, files.end());
  std::vector<QString> expected{held, a, upper, hidden, lower};
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(files, expected);
  TkvTrackList list;
  list.ReadFromBytes(kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd")));
  // The artist and the title come from the file's tag, so the scan has read the tags and not just
  // collected names.
  const TkvTrack* track = list.FindByFile(a);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->Artist(), QStringLiteral("Scan Artist"));
  EXPECT_EQ(track->Title(), QStringLiteral("Scan Title"));

  // Again: nothing new; a dangling link is named and the rest goes on.
  ASSERT_EQ(::symlink("/nonexistent/x.mp3", QFile::encodeName(dir + QLatin1String("/B/dangling.mp3")).constData()), 0);
  const QByteArray saved = kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd"));
  // The only new thing in the folder is a link to nothing. It gives exit code 1 and a message, and
  // as no track was added the library must keep its bytes.
  r = RunKvtoolIn({"scan", dir + "/B"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("Cannot read \"" + dir.toUtf8() + "/B/dangling.mp3\"")) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("0 files added, 1 could not be read")) << r.out.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(home + QLatin1String("/data/Default.kvd")), saved);
}

TEST(KvtoolScan, ShowsAProgressLineOnATerminal) {
  const QString dir = Folder();
  const QString home = OrganizeHome(dir, {});
  ScanMp3(dir, QStringLiteral("M/one.mp3"));
  // script gives kvtool a terminal.
  const QString command = QStringLiteral("'%1' scan '%2/M'").arg(QStringLiteral(KIVO_BINARY_DIR "/src/kvtool"), dir);
  // The option -e makes script return the exit code of kvtool; without it the check below would
  // see the code of script. The record it keeps of the session goes to /dev/null.
  const Result r = RunKvtoolIn({"-qec", command, "/dev/null"}, OrganizeEnv(home), QStringLiteral("/usr/bin/script"));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_TRUE(r.out.contains("Found files: 1  in ")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("1 files added")) << r.out.toStdString();
  EXPECT_EQ(LibraryFiles(home).size(), 1u);
}

TEST(KvtoolScan, RefusesWhileTheProgramRunsAndOnBadArguments) {
  const QString dir = Folder();
  const QString home = OrganizeHome(dir, {});
  ScanMp3(dir, QStringLiteral("M/one.mp3"));
  const QString library = home + QLatin1String("/data/Default.kvd");
  const QByteArray before = kvtest::ReadBytes(library);
  // One bad folder is enough: in the third case the first folder is good, and still nothing may be
  // added. The library is compared after each case.
  struct Case {
    const char* name;
    QStringList args;
  } cases[] = {
      {"no folder", {"scan"}},
      {"not a folder", {"scan", dir + "/M/one.mp3"}},
      {"missing folder", {"scan", dir + "/M", dir + "/missing"}},
      {"unknown option", {"scan", "--force", dir + "/M"}},
  };
  for (const Case& c : cases) {
    const Result r = RunKvtoolIn(c.args, OrganizeEnv(home));
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_TRUE(r.err.contains("Usage: kvtool scan")) << c.name << r.err.toStdString();
    EXPECT_EQ(kvtest::ReadBytes(library), before) << c.name;
  }
  // The lock the running program holds.
  const QByteArray lockName = QFile::encodeName(kvtest::RuntimeFolder() + QLatin1String("/KivoV2.lock"));
  // Takes the lock from the test process. Closing the descriptor further down frees it, and the
  // same command then has to work, which shows that the lock alone caused the refusal.
  const int fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Result r = RunKvtoolIn({"scan", dir + "/M"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.err.contains("KivoV2 is running")) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(library), before);
  ::close(fd);
  r = RunKvtoolIn({"scan", dir + "/M"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  EXPECT_EQ(LibraryFiles(home).size(), 1u);
}

// The library lacks its last ten bytes and cannot be read whole. Adding to it would mean saving a
// list without the track that was not read, so the bytes must stay as they are.
TEST(KvtoolScan, ADamagedLibraryIsNotAddedTo) {
  const QString dir = Folder();
  const QString home = OrganizeHome(dir, {{dir + QLatin1String("/In/a.mp3"), "X", "Y", "Z", "03"}});
  ScanMp3(dir, QStringLiteral("M/one.mp3"));
  const QString file = home + QLatin1String("/data/Default.kvd");
  QByteArray bytes = kvtest::ReadBytes(file);
  bytes.chop(10);
  ASSERT_TRUE(kvtest::WriteBytes(file, bytes));
  const Result r = RunKvtoolIn({"scan", dir + "/M"}, OrganizeEnv(home));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.contains("damaged")) << r.err.toStdString();
  EXPECT_EQ(kvtest::ReadBytes(file), bytes);
  const Result help = RunKvtool({"help"});
  EXPECT_TRUE(help.out.contains("scan")) << help.out.toStdString();
}

}  // namespace

// ---------------------------------------------------------------------------
// settag --from-filename: the wizard's rule, on the table of cases the wizard
// is tested with

namespace {

// The columns of the expected results, in their order. This array and the next one run in
// parallel: column 2 is "title" in the JSON and TIT2 in the tag, so a change in one needs the same
// change in the other.
const char* const kMaskKeys[7] = {"trackNo", "artist", "title", "album", "albumArtist", "genre", "year"};
const char* const kMaskFrames[7] = {"TRCK", "TPE1", "TIT2", "TALB", "TPE2", "TCON", "TYER"};

// Turns a row of the shared table into the command line. The two switches are given only where the
// row sets them, so the other rows also check the behavior without them.
QStringList MaskArgs(const kvtest::FilenameMaskCase& c) {
  QStringList args{"settag", QStringLiteral("--from-filename=") + QString::fromUtf8(c.Mask)};
  if (c.IncludePath) args << "--include-path";
  if (c.Underscores) args << "--underscores";
  return args;
}

QString CaseFile(const kvtest::FilenameMaskCase& c, int index) {
  // Each case gets a numbered folder, since two rows may use the same file name. The name of a row
  // can contain folders, which matter when the path is part of the pattern.
  const QString path = Folder() + QStringLiteral("/%1/").arg(index) + QString::fromUtf8(c.File);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile::remove(path);
  EXPECT_TRUE(QFile::copy(Fixture(QStringLiteral("plain.mp3")), path));
  return path;
}


}  // namespace

TEST(KvtoolSetTagFromFilename, DryRunPrintsTheTableOfCasesAndWritesNothing) {
  int index = 0;
  for (const kvtest::FilenameMaskCase& c : kvtest::kFilenameMaskCases) {
    SCOPED_TRACE(c.Name);
    const QString file = CaseFile(c, index++);
    const QByteArray before = kvtest::ReadBytes(file);
    // With --dry-run the fields are printed as JSON and the file is left alone; the bytes are
    // compared at the end of the round.
    const Result r = RunKvtool(MaskArgs(c) + QStringList{"--dry-run", file});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const std::vector<QJsonObject> lines = ParseAll(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("file").toString(), file);
    for (int column = 0; column < 7; ++column)
      EXPECT_EQ(lines[0].value(QLatin1String(kMaskKeys[column])).toString().toStdString(),
                std::string(c.Expected[column]))
          << kMaskKeys[column];
    EXPECT_EQ(kvtest::ReadBytes(file), before);
  }
}

// Runs the same rows without --dry-run and reads the tags back with the script, so the two tests
// together tie the preview to what is written.
TEST(KvtoolSetTagFromFilename, WritesWhatTheDryRunPrinted) {
  int index = 0;
  for (const kvtest::FilenameMaskCase& c : kvtest::kFilenameMaskCases) {
    SCOPED_TRACE(c.Name);
    const QString file = CaseFile(c, index++);
    const Result r = RunKvtool(MaskArgs(c) + QStringList{file});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject dump = DumpTag(file);
    for (int column = 0; column < 7; ++column) {
      // The copied file starts without a tag, so there is no earlier value to compare with when
      // the row expects nothing in this column.
      if (*c.Expected[column] == 0) continue;  // a field the name does not give
      EXPECT_EQ(TextOf(dump, kMaskFrames[column]).toStdString(), std::string(c.Expected[column]))
          << kMaskFrames[column];
    }
  }
}

TEST(KvtoolSetTagFromFilename, StopsAtTheFirstFileThatCannotBeWritten) {
  QStringList files;
  // The number is put into both places marked %1, so the first file is "01 - Band - Song 1.mp3".
  // All of them start with the title "Old", which shows later which were written.
  for (int i = 1; i <= 5; ++i) files << Mp3With(QStringLiteral("0%1 - Band - Song %1.mp3").arg(i), {Frame("TIT2", "Old")});
  const QByteArray third = kvtest::ReadBytes(files[2]);
  const QByteArray fourth = kvtest::ReadBytes(files[3]);
  const QByteArray fifth = kvtest::ReadBytes(files[4]);
  // The immutable flag stops root as well, which plain permissions would not. The bytes of the
  // file were read before it was set.
  kvtest::ImmutableFile locked(files[2]);
  if (!locked.On) GTEST_SKIP() << "chattr +i does not work here";
  // The pattern reads "01 - Band - Song 1" as track number, artist and title. The files are
  // handled in the order given, so two are written, the third fails and the last two must not be
  // tried.
  const Result r = RunKvtool(QStringList{"settag", "--from-filename=%5 - %1 - %2"} + files);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(TextOf(DumpTag(files[0]), "TIT2"), "Song 1");
  EXPECT_EQ(TextOf(DumpTag(files[1]), "TIT2"), "Song 2");
  EXPECT_EQ(kvtest::ReadBytes(files[2]), third);
  EXPECT_EQ(kvtest::ReadBytes(files[3]), fourth);
  EXPECT_EQ(kvtest::ReadBytes(files[4]), fifth);
  const QString err = QString::fromUtf8(r.err);
  EXPECT_TRUE(err.contains(QStringLiteral("Unable to write the ID3V2x tags (") + files[2] + QLatin1Char(')')))
      << r.err.toStdString();
  // The message accounts for all five files: two written, the one it stopped at, and two not
  // touched, whose names follow, so a user knows where to go on.
  EXPECT_TRUE(err.contains(QStringLiteral("stopped at ") + files[2] + QStringLiteral(" (not changed); written: 2; not touched: 2")))
      << r.err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("not touched: ") + files[3])) << r.err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("not touched: ") + files[4])) << r.err.toStdString();
}
