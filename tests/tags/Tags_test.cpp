// The tag facade and the routines between tracks and files, on real files
// made by sox, lame, ffmpeg, eyeD3 and mutagen. Each test edits copies in a
// folder of its own; mutagen reads the results back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/Classes_kv.h"
#include "core/Helpers_kv.h"
#include "core/Settings_kv.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/TagUtil_kv.h"
#include "tags/OtherTags_kv.h"
#include "tags/Tags_kv.h"

namespace {

// ---------------------------------------------------------------------------
// Files made by the real tools

void RunTool(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  // Calls to this helper come from void functions and from functions that return a value. ASSERT
  // macros need a void function, which is why the output goes through a pointer. A failed check
  // leaves only RunTool: the caller runs on with its output buffer untouched, so a failing tool
  // usually shows up again as a second failure in the test.
  QProcess process;
  process.start(program, args);
  // The wait also returns false when the program could not be started, so a missing tool is named
  // here and not mistaken for a bad exit code. The limit is 60000 ms, one minute per call.
  ASSERT_TRUE(process.waitForFinished(60000)) << program.toStdString();
  const QByteArray err = process.readAllStandardError();
  // The exit code means something only after a normal exit, so a crash is ruled out first. The
  // error output was collected before both checks so that it can be part of the message.
  ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << program.toStdString();
  ASSERT_EQ(process.exitCode(), 0) << program.toStdString() << " " << args.join(' ').toStdString() << "\n"
                                   << err.toStdString();
  if (out) *out = process.readAllStandardOutput();
}

QString FixtureFolder() { return kvtest::MakeFolder(QStringLiteral("fixtures")); }

// Made once per process; tests copy them.
QString Fixture(const QString& name) {
  // Works as a cache on disk: a file that exists is returned at once, otherwise the branch for its
  // name makes it. A name without a branch falls through to the check at the end and is reported
  // as not made.
  const QString folder = FixtureFolder();
  const QString path = folder + QLatin1Char('/') + name;
  if (QFileInfo::exists(path)) return path;
  // Half a second of a 440 Hz tone, mono, encoded at 64 kbit/s. The tests rely on this file having
  // no ID3v2 header and no tag that can be read, so that whatever tag they find later was put
  // there by them.
  if (name == QLatin1String("plain.mp3")) {
    const QString wav = folder + QLatin1String("/tone.wav");
    RunTool(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "1", wav, "synth", "0.5", "sine", "440"});
    RunTool(QStringLiteral("lame"), {"--quiet", "-b", "64", wav, path});
  } else if (name == QLatin1String("cover.jpg")) {
    RunTool(QStringLiteral("ffmpeg"),
            {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", path});
  } else if (name == QLatin1String("tagged.ogg")) {
    RunTool(QStringLiteral("ffmpeg"),
            {"-v",        "error",           "-f",        "lavfi",           "-i",        "sine=d=0.5",
             "-c:a",      "libvorbis",       "-metadata", "title=Ogg Title", "-metadata", "artist=Ogg Artist",
             "-metadata", "album=Ogg Album", "-metadata", "genre=Jazz",      "-metadata", "track=4",
             "-metadata", "date=2001",       path});
  } else if (name == QLatin1String("tagged.flac")) {
    RunTool(QStringLiteral("ffmpeg"), {"-v",        "error",
                                       "-f",        "lavfi",
                                       "-i",        "sine=d=0.5",
                                       "-c:a",      "flac",
                                       "-metadata", "title=Flac Title",
                                       "-metadata", "artist=Flac Artist",
                                       "-metadata", "album=Flac Album",
                                       "-metadata", "genre=Blues",
                                       "-metadata", "track=9",
                                       "-metadata", "date=1977",
                                       path});
  }
  // EXPECT and not ASSERT, because the function has to return a value. The path is returned even
  // when the file is absent, and the copy made from it then fails in CopyOf too.
  EXPECT_TRUE(QFileInfo::exists(path)) << "fixture not made: " << name.toStdString();
  return path;
}

// A copy of a fixture in the running test's own folder.
QString CopyOf(const QString& fixture, const QString& name) {
  const QString path = kvtest::FreshFolder() + QLatin1Char('/') + name;
  // QFile::copy refuses to overwrite an existing file, so a leftover of the same name has to go
  // first.
  QFile::remove(path);
  EXPECT_TRUE(QFile::copy(Fixture(fixture), path));
  // A copy takes over the permissions of its source. Setting them here gives the test a file it
  // can write to, whatever the fixture's own mode is.
  QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
  return path;
}

// A new ID3v2 tag (version 3 or 4) of the given frames, written by mutagen.
void WriteId3(const QString& path, int version, const QJsonArray& frames) {
  // The frames travel as one compact JSON argument. QProcess hands arguments over without a shell,
  // so quotes, spaces and non-ASCII text in the frames need no escaping.
  const QString list = QString::fromUtf8(QJsonDocument(frames).toJson(QJsonDocument::Compact));
  RunTool(QStringLiteral("/usr/bin/python3"),
          {kvtest::Id3ToolScript(), "write", path, QString::number(version), list});
}

QString TaggedMp3(const QString& name, int version, const QJsonArray& frames) {
  // Starts from a new copy of the untagged file on each call, so the tag holds just the given
  // frames and calling it again with the same name discards the earlier file.
  const QString path = CopyOf(QStringLiteral("plain.mp3"), name);
  WriteId3(path, version, frames);
  return path;
}

// The tag as mutagen sees it: version, the stored frame ids in order, and the
// frames it understands; null without a tag.
QJsonObject Dump(const QString& path) {
  // When the script prints null for a file without a tag, the document holds no object and
  // object() gives an empty one. The helpers below then find no ids and no frames, so callers need
  // no separate check for that case.
  QByteArray out;
  RunTool(QStringLiteral("/usr/bin/python3"), {kvtest::Id3ToolScript(), "dump", path}, &out);
  return QJsonDocument::fromJson(out).object();
}

QJsonObject Text(const char* id, const QString& text) {
  // The text is wrapped in a list of one, the form in which FrameText reads it back from a dump.
  return QJsonObject{{"id", id}, {"text", QJsonArray{text}}};
}

std::vector<QJsonObject> FramesOf(const QJsonObject& dump, const QString& id) {
  std::vector<QJsonObject> found;
  // A dump without a "frames" entry yields an undefined value whose array is empty, so the result
  // is an empty vector and not an error.
  for (const QJsonValue& v : dump.value("frames").toArray())
    if (v.toObject().value("id").toString() == id) found.push_back(v.toObject());
  return found;
}

// The first text of the first frame of that id, or "<none>".
QString FrameText(const QJsonObject& dump, const QString& id) {
  const auto frames = FramesOf(dump, id);
  if (frames.empty()) return QStringLiteral("<none>");
  const QJsonArray text = frames.front().value("text").toArray();
  return text.isEmpty() ? QString() : text.first().toString();
}

QStringList StoredIds(const QJsonObject& dump) {
  // Reads the plain list of ids and not the parsed frames. Frames that mutagen passes over, such
  // as a text frame without text, appear here but not in FramesOf, so the tests of frame order
  // have to use this one.
  QStringList ids;
  for (const QJsonValue& v : dump.value("ids").toArray()) ids << v.toString();
  return ids;
}

QStringList Messages() {
  // One entry per line of the log. TagsTest::SetUp deletes the log, so a test built on that
  // fixture counts only the messages it caused itself.
  const QString text = kvtest::ReadTextFile(kvtest::TempRoot() + QLatin1String("/messages.log"));
  return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// ---------------------------------------------------------------------------

class TagsTest : public ::testing::Test {
 protected:
  // The settings and word lists are shared by the whole process and nothing restores them after a
  // test. Each test therefore begins by putting them into a known state, or its result would
  // depend on which tests ran before it.
  void SetUp() override {
    QFile::remove(kvtest::TempRoot() + QLatin1String("/messages.log"));
    // Most tests want the texts as given; the word-rule tests turn them on.
    TagSettings().SetUseWordRules(false);
    TagSettings().SetUseMasks(true);
    TagSettings().SetCleanup(true);
    TagSettings().SetWriteOtherFormats(false);
    SetWordLists(TkvWordLists{});
    // Where the tracks keep their picture files.
    QDir().mkpath(ProgramFolder() + QLatin1String("tmp"));
  }

  // A track in the list, as the library holds one, its tags not yet read.
  TkvTrack& Track(const QString& fileName) {
    // The list creates and keeps the track; callers get a reference. Tests go on using earlier
    // references after adding more tracks, so they depend on a track staying at its address while
    // the list grows.
    TkvTrack* track = list.AddNew();
    track->SetFileName(fileName);
    return *track;
  }

  // Reads the file into a new track of the list.
  TkvTrack& Read(const QString& fileName) {
    // Adds another track on each call, even for a file that is already in the list. A test can
    // thus compare what it holds in memory with what a second, independent read finds in the file.
    TkvTrack& track = Track(fileName);
    ReadTrackTags(&list, track);
    return track;
  }

  // Made anew for each test and freed with the fixture, so references returned by Track and Read
  // must not outlive the test.
  TkvTrackList list;
};

// ---------------------------------------------------------------------------
// Settings

TEST(TagSettings, SectionTagsPersistentUnlistedAndOnByDefault) {
  // Checks the defaults on the shared instance itself, so it holds only while nothing in the
  // process has changed them. TagsTest::SetUp turns the word rules off and leaves them off, which
  // would make this test fail if it ran afterwards.
  TkvTagSettings& settings = TagSettings();
  EXPECT_EQ(&settings, &TagSettings());
  EXPECT_EQ(settings.SettingsName(), QStringLiteral("Tags"));
  EXPECT_TRUE(settings.Persistent());
  EXPECT_TRUE(settings.Unlisted());
  EXPECT_TRUE(settings.UseWordRules());
  EXPECT_TRUE(settings.UseMasks());
  EXPECT_TRUE(settings.Cleanup());
}

TEST(TagSettings, SavedWhenFreedAndLoadedByTheNextInstance) {
  {
    // The inner scope matters: the settings are saved when the object is freed at its end, and
    // only then can the second instance load them. The masks are left alone and are expected to
    // come back on.
    auto settings = TKivoObject::Create<TkvTagSettings>();
    settings->SetUseWordRules(false);
    settings->SetCleanup(false);
  }
  const auto again = TKivoObject::Create<TkvTagSettings>();
  EXPECT_FALSE(again->UseWordRules());
  EXPECT_TRUE(again->UseMasks());
  EXPECT_FALSE(again->Cleanup());
}

TEST(TagSettings, DisableSavingLeavesTheStoreAlone) {
  {
    // First puts known values into the store, both switches on. The later checks can then tell a
    // value that was kept from one that was overwritten by the second instance.
    auto settings = TKivoObject::Create<TkvTagSettings>();
    settings->SetUseWordRules(true);
    settings->SetUseMasks(true);
  }
  const QString store = SettingsFolder() + QLatin1String("/registry.reg");
  const QByteArray before = kvtest::ReadBytes(store);
  // Without this check the comparison below would prove nothing: if the store could not be read,
  // two empty reads would be equal.
  ASSERT_FALSE(before.isEmpty());
  {
    auto settings = TKivoObject::Create<TkvTagSettings>();
    // Saving has to be switched off before the object is freed, because the save happens at that
    // moment. The changed values are lost on purpose, and the store is compared byte for byte.
    settings->DisableSaving();
    settings->SetUseWordRules(false);
    settings->SetUseMasks(false);
  }
  EXPECT_EQ(kvtest::ReadBytes(store), before);
  const auto again = TKivoObject::Create<TkvTagSettings>();
  EXPECT_TRUE(again->UseWordRules());
  EXPECT_TRUE(again->UseMasks());
}

// ---------------------------------------------------------------------------
// The facade reading ID3v2 tags

struct FacadeReadCase {
  // One row of the reading table. The pointer to member lets a single test body check whichever
  // text field the row is about; a field of another type, such as the rating, needs a test of its
  // own.
  const char* name;
  int version;
  QJsonArray frames;
  QString TkvTags::*field;
  QString expected;
};
// GoogleTest finds this function by argument lookup and prints the row's name in failure messages;
// without it a struct like this is shown as raw bytes. The other case types below have one for the
// same reason.
void PrintTo(const FacadeReadCase& c, std::ostream* os) { *os << c.name; }

class FacadeRead : public TagsTest, public ::testing::WithParamInterface<FacadeReadCase> {};

TEST_P(FacadeRead, FieldFromFrames) {
  const FacadeReadCase& c = GetParam();
  // The frames are stored with the tag version of the row, because the same field can sit in
  // different frames: the year comes from TYER in the version 3 row and from TDRC in the version 4
  // rows.
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), c.version, c.frames);
  TkvTags tags;
  ASSERT_TRUE(tags.Read(file));
  EXPECT_EQ(tags.FileName, file);
  EXPECT_EQ(tags.*(c.field), c.expected);
}

QJsonObject Comment(const char* lang, const char* desc, const QString& text) {
  return QJsonObject{{"id", "COMM"}, {"lang", lang}, {"desc", desc}, {"text", QJsonArray{text}}};
}

// The genre rows fix how TCON is resolved. "(13)Pop" gives the name after the reference,
// "(17)(13)" the last reference, which is Pop, and "((Live) Jazz" loses one parenthesis. An
// unknown number stays as text when bare, so "200" remains "200", but "(200)" gives an empty
// genre. The row names become parts of test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Tags, FacadeRead,
    ::testing::Values(
        FacadeReadCase{"Title", 3, {Text("TIT2", "Björk – Jóga ♫")}, &TkvTags::Title, "Björk – Jóga ♫"},
        FacadeReadCase{"Artist", 4, {Text("TPE1", "Sigur Rós")}, &TkvTags::Artist, "Sigur Rós"},
        FacadeReadCase{"Album", 3, {Text("TALB", "日本語")}, &TkvTags::Album, "日本語"},
        FacadeReadCase{"AlbumArtistFromTpe2", 3, {Text("TPE2", "Various")}, &TkvTags::AlbumArtist, "Various"},
        FacadeReadCase{"AlbumArtistTpe2BeforeTsop", 4, {Text("TSOP", "Sort, The"), Text("TPE2", "The Band")},
                       &TkvTags::AlbumArtist, "The Band"},
        FacadeReadCase{"AlbumArtistFromTsopOfAnEarlierSave", 3, {Text("TSOP", "Various")}, &TkvTags::AlbumArtist,
                       "Various"},
        FacadeReadCase{"TrackAsStored", 3, {Text("TRCK", "7/12")}, &TkvTags::TrackNumber, "7/12"},
        FacadeReadCase{"GenreReferenceAndName", 3, {Text("TCON", "(13)Pop")}, &TkvTags::Genre, "Pop"},
        FacadeReadCase{"GenreReferenceAndNameIn24", 4, {Text("TCON", "(17)Rock")}, &TkvTags::Genre, "Rock"},
        FacadeReadCase{"GenreReferenceOnly", 3, {Text("TCON", "(13)")}, &TkvTags::Genre, "Pop"},
        FacadeReadCase{"GenreNumberOnly", 4, {Text("TCON", "13")}, &TkvTags::Genre, "Pop"},
        FacadeReadCase{"GenreNumberZero", 3, {Text("TCON", "0")}, &TkvTags::Genre, "Blues"},
        FacadeReadCase{"GenreLastNumber", 3, {Text("TCON", "(147)")}, &TkvTags::Genre, "Synthpop"},
        FacadeReadCase{"GenreUnknownNumberStays", 4, {Text("TCON", "200")}, &TkvTags::Genre, "200"},
        FacadeReadCase{"GenreUnknownReferenceIsEmpty", 3, {Text("TCON", "(200)")}, &TkvTags::Genre, ""},
        FacadeReadCase{"GenreText", 3, {Text("TCON", "Trip-Hop")}, &TkvTags::Genre, "Trip-Hop"},
        FacadeReadCase{"GenreTextEndingInParenthesis", 3, {Text("TCON", "Rock (Live)")}, &TkvTags::Genre,
                       "Rock (Live)"},
        FacadeReadCase{"GenreSeveralReferences", 3, {Text("TCON", "(17)(13)")}, &TkvTags::Genre, "Pop"},
        FacadeReadCase{"GenreRemixReference", 3, {Text("TCON", "(RX)")}, &TkvTags::Genre, "Remix"},
        FacadeReadCase{"GenreEscapedParenthesis", 3, {Text("TCON", "((Live) Jazz")}, &TkvTags::Genre,
                       "(Live) Jazz"},
        FacadeReadCase{"YearFromTyer", 3, {Text("TYER", "1999")}, &TkvTags::Year, "1999"},
        FacadeReadCase{"YearFromTdrcIn24", 4, {Text("TDRC", "2004-05-06")}, &TkvTags::Year, "2004"},
        FacadeReadCase{"YearOnlyTdrcIn24", 4, {Text("TDRC", "1987")}, &TkvTags::Year, "1987"},
        FacadeReadCase{"CommentEnglishWithoutDescription",
                       3,
                       {Comment("eng", "iTunNORM", "0000"), Comment("eng", "", "the comment")},
                       &TkvTags::Comment,
                       "the comment"},
        FacadeReadCase{
            "CommentOtherLanguageIgnored", 3, {Comment("deu", "", "nein")}, &TkvTags::Comment, ""}),
    [](const ::testing::TestParamInfo<FacadeReadCase>& info) { return std::string(info.param.name); });

// The foreign frame comes first and holds larger numbers, 255 and 9. Code that took the first POPM
// frame without comparing the email would return those and fail.
TEST_F(TagsTest, FacadeReadsRatingAndCountOfItsOwnPopularimeterOnly) {
  const QString file =
      TaggedMp3(QStringLiteral("a.mp3"), 3,
                {QJsonObject{{"id", "POPM"}, {"email", "someone@else"}, {"rating", 255}, {"count", 9}},
                 QJsonObject{{"id", "POPM"}, {"email", "Kivo-User"}, {"rating", 5}, {"count", 1234}}});
  TkvTags tags;
  ASSERT_TRUE(tags.Read(file));
  EXPECT_EQ(tags.Rating, 5);
  EXPECT_EQ(tags.PlayCount, 1234);

  // Uses the same facade object again on purpose. It still holds 5 and 1234 from the first file,
  // so the zeros below also show that Read clears what an earlier file left behind.
  const QString other =
      TaggedMp3(QStringLiteral("b.mp3"), 3,
                {QJsonObject{{"id", "POPM"}, {"email", "x@y"}, {"rating", 3}, {"count", 4}}});
  ASSERT_TRUE(tags.Read(other));
  EXPECT_EQ(tags.Rating, 0);
  EXPECT_EQ(tags.PlayCount, 0);
}

// The fixture picture measures 320 by 240, so the limit of 150 on both sides can be met only if
// the picture was scaled down while reading.
TEST_F(TagsTest, FacadeReadsAThumbnailOfThePicture) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3,
                                 {QJsonObject{{"id", "APIC"},
                                              {"mime", "image/jpeg"},
                                              {"type", 3},
                                              {"desc", ""},
                                              {"file", Fixture("cover.jpg")}}});
  TkvTags tags;
  ASSERT_TRUE(tags.Read(file));
  EXPECT_TRUE(tags.HasPicture);
  ASSERT_FALSE(tags.Picture.isNull());
  EXPECT_LE(tags.Picture.width(), 150);
  EXPECT_LE(tags.Picture.height(), 150);
}

// The title is filled beforehand to show that the fields are emptied even when Read returns false.
// A file that does not exist gives the same false as one without a tag, and no exception.
TEST_F(TagsTest, FacadeReadWithoutAnId3v2TagIsFalseAndEmpty) {
  TkvTags tags;
  tags.Title = QStringLiteral("left over");
  EXPECT_FALSE(tags.Read(CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"))));
  EXPECT_TRUE(tags.Title.isEmpty());
  EXPECT_FALSE(tags.HasPicture);
  EXPECT_FALSE(tags.Read(kvtest::FreshFolder() + QLatin1String("/missing.mp3")));
}

// A damaged tag is a different outcome from a missing one: Read throws ETags where an absent tag
// only returns false. Cutting at 24 bytes leaves the ten-byte tag header and 14 bytes of the first
// frame.
TEST_F(TagsTest, FacadePassesADamagedTagOn) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "Whole")});
  QFile f(file);
  ASSERT_TRUE(f.resize(24));  // the header promises more than the file holds
  TkvTags tags;
  EXPECT_THROW(tags.Read(file), ETags);
}

// ---------------------------------------------------------------------------
// The facade writing

struct TrackNumberCase {
  // The text handed to the setter and the text expected after the save, both in the track and in
  // the file.
  const char* name;
  QString given;
  QString written;
};
void PrintTo(const TrackNumberCase& c, std::ostream* os) { *os << c.name; }

class TrackNumberPadding : public TagsTest, public ::testing::WithParamInterface<TrackNumberCase> {};

// Saves twice to show that the padding is stable: "3" becomes "03" on the first save and must
// still be "03" after the second. Only a plain single digit is padded; "7/12" and an empty number
// pass through unchanged.
TEST_P(TrackNumberPadding, WrittenAndCopiedBack) {
  const TrackNumberCase& c = GetParam();
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  TkvTrack& track = Read(file);
  track.SetTrackNo(QStringLiteral("x"));  // makes the tag pending whatever the value
  track.SetTrackNo(c.given);
  WriteTrackTags(&list, track);
  // The save writes the padded form back into the track, so the list shows what the file holds and
  // not what was typed.
  EXPECT_EQ(track.TrackNo(), c.written);
  // mutagen passes over a text frame without text.
  const QString stored = FrameText(Dump(file), "TRCK");
  EXPECT_EQ(stored, c.written.isEmpty() ? QStringLiteral("<none>") : c.written);
  // The next save, from what this one wrote, keeps it.
  TkvTrack& again = Read(file);
  EXPECT_EQ(again.TrackNo(), c.written);
  // Changes another field only to make the tag pending. The number itself goes through the write
  // again exactly as it was read.
  again.SetTitle(QStringLiteral("saved again"));
  WriteTrackTags(&list, again);
  EXPECT_EQ(again.TrackNo(), c.written);
  EXPECT_EQ(FrameText(Dump(file), "TRCK"), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, TrackNumberPadding,
    ::testing::Values(TrackNumberCase{"OneDigit", "3", "03"}, TrackNumberCase{"Nine", "9", "09"},
                      TrackNumberCase{"TwoDigits", "12", "12"}, TrackNumberCase{"Empty", "", ""},
                      TrackNumberCase{"OfTotal", "7/12", "7/12"}),
    [](const ::testing::TestParamInfo<TrackNumberCase>& info) { return std::string(info.param.name); });

// The file starts without a tag, so the version and the order of the frames are wholly the
// writer's choice. A picture is set because APIC would otherwise be absent from the list.
TEST_F(TagsTest, NewTagIsVersion23WithItsFramesInWriteOrder) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Title"));
  track.SetPicture(QImage(Fixture(QStringLiteral("cover.jpg"))));
  WriteTrackTags(&list, track);
  const QJsonObject dump = Dump(file);
  EXPECT_EQ(dump.value("version").toArray(), (QJsonArray{2, 3, 0}));
  // Empty fields are written too, as frames holding only the encoding byte.
  EXPECT_EQ(StoredIds(dump), (QStringList{"TIT2", "TPE1", "TALB", "TPE2", "TYER", "TCON", "TRCK", "COMM",
                                          "APIC", "POPM", "PRIV"}));
}

// A writer that rebuilt the tag in its own order, or dropped frames it does not handle, would fail
// here. TCOM and TXXX stand for frames that the program has no field for.
TEST_F(TagsTest, ExistingFramesKeepTheirPlaceAndNewOnesFollowInWriteOrder) {
  const QString file = TaggedMp3(
      QStringLiteral("a.mp3"), 3,
      {Text("TCOM", "Composer"), Text("TALB", "Album"),
       QJsonObject{{"id", "TXXX"}, {"desc", "mine"}, {"text", QJsonArray{"kept"}}}, Text("TIT2", "Title")});
  // The starting order is read back from the file and not taken from the list above, since mutagen
  // may store the frames in an order of its own.
  const QStringList before = StoredIds(Dump(file));
  ASSERT_EQ(before.size(), 4);
  TkvTrack& track = Read(file);
  track.SetArtist(QStringLiteral("Artist"));
  WriteTrackTags(&list, track);

  // The expected order is the old one followed by the ids that were not there yet. With TCOM,
  // TALB, TXXX and TIT2 present, the additions are TPE1, TPE2, TYER, TCON, TRCK, COMM, POPM and
  // PRIV. APIC is left out because the track has no picture.
  QStringList expected = before;
  for (const char* id : {"TIT2", "TPE1", "TALB", "TPE2", "TYER", "TCON", "TRCK", "COMM", "POPM", "PRIV"})
    if (!before.contains(QLatin1String(id))) expected << QLatin1String(id);
  const QJsonObject dump = Dump(file);
  EXPECT_EQ(StoredIds(dump), expected);
  EXPECT_EQ(FrameText(dump, "TCOM"), "Composer");
  EXPECT_EQ(FramesOf(dump, "TXXX").at(0).value("text").toArray().at(0).toString(), "kept");
}

// Frames of the type PRIV are told apart by their owner. The program's own one must be replaced,
// from "Old" to "Reserved", and not added once per save, while the frame of another owner has to
// survive untouched.
TEST_F(TagsTest, ExactlyOnePrivateFrameHoweverOftenSaved) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3,
                                 {QJsonObject{{"id", "PRIV"}, {"owner", "KV-InternalFrame"}, {"data", "Old"}},
                                  QJsonObject{{"id", "PRIV"}, {"owner", "other.owner"}, {"data", "theirs"}}});
  TkvTrack& track = Read(file);
  for (int i = 0; i < 3; ++i) {
    // The title differs in each round so that each save has something pending; otherwise the later
    // rounds would write nothing and the count of frames would prove little.
    track.SetTitle(QStringLiteral("Save %1").arg(i));
    WriteTrackTags(&list, track);
    ASSERT_FALSE(track.HasFlag(tfTagNotSaved));
  }
  int ours = 0;
  for (const QJsonObject& priv : FramesOf(Dump(file), "PRIV")) {
    if (priv.value("owner").toString() == "KV-InternalFrame") {
      ++ours;
      EXPECT_EQ(priv.value("data").toString(), "Reserved");
    } else {
      EXPECT_EQ(priv.value("data").toString(), "theirs");
    }
  }
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(FramesOf(Dump(file), "PRIV").size(), 2u);
}

struct CleanupCase {
  // What is expected to be left over, as the descriptions of the remaining GEOB frames in order.
  const char* name;
  bool cleanup;
  QStringList left;
};
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class GeneralObjectCleanup : public TagsTest, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(GeneralObjectCleanup, OnlyTheFirstGeobGoes) {
  const CleanupCase& c = GetParam();
  TagSettings().SetCleanup(c.cleanup);
  // The two frames need different descriptions: mutagen keys GEOB frames by description, so equal
  // ones would collapse into one. The description also tells which of the two was removed.
  const QJsonObject geob{{"id", "GEOB"}, {"mime", "application/x-test"}, {"filename", "f"}, {"data", "1"}};
  QJsonObject first = geob, second = geob;
  first.insert("desc", "first");
  second.insert("desc", "second");
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {first, second});
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Title"));
  // The cleanup is part of writing, so the title is changed only to have the tag written at all.
  // Each write takes away at most the first GEOB frame, and with the setting off both stay.
  WriteTrackTags(&list, track);
  QStringList left;
  for (const QJsonObject& frame : FramesOf(Dump(file), "GEOB")) left << frame.value("desc").toString();
  EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(Tags, GeneralObjectCleanup,
                         ::testing::Values(CleanupCase{"On", true, {"second"}},
                                           CleanupCase{"Off", false, {"first", "second"}}),
                         [](const ::testing::TestParamInfo<CleanupCase>& info) {
                           return std::string(info.param.name);
                         });

struct WordRuleCase {
  // Whether the rules are switched on, and whether the written texts are then expected to differ
  // from the given ones.
  const char* name;
  bool useWordRules;
  bool changes;
};
void PrintTo(const WordRuleCase& c, std::ostream* os) { *os << c.name; }

class WrittenWordRules : public TagsTest, public ::testing::WithParamInterface<WordRuleCase> {};

// The setters apply no rules here (no hooks installed): whatever changes is
// the write's doing, and the track shows it afterwards.
TEST_P(WrittenWordRules, TrackShowsTheValuesAsWritten) {
  const WordRuleCase& c = GetParam();
  TagSettings().SetUseWordRules(c.useWordRules);
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  TkvTrack& track = Read(file);
  const QString title = QStringLiteral("the long and winding road");
  const QString artist = QStringLiteral("THE BEATLES");
  track.SetTitle(title);
  track.SetArtist(artist);
  track.SetAlbum(QStringLiteral("let it be"));
  track.SetAlbumArtist(QStringLiteral("the beatles"));
  track.SetComment(QStringLiteral("left as it is"));
  // Guards against an empty proof. If the word rules left this title as it is, the rows with the
  // rules on and off would look alike and both would pass.
  ASSERT_EQ(ApplyWordRules(title) != title, true) << "the rules must change the title for this test";
  WriteTrackTags(&list, track);

  // The expected text is worked out with the rules themselves, so the test does not depend on
  // their details, only on their being applied exactly when the setting is on.
  const auto expect = [&](const QString& given) { return c.changes ? ApplyWordRules(given) : given; };
  const QJsonObject dump = Dump(file);
  EXPECT_EQ(track.Title(), expect(title));
  EXPECT_EQ(track.Artist(), expect(artist));
  EXPECT_EQ(track.Album(), expect("let it be"));
  EXPECT_EQ(track.AlbumArtist(), expect("the beatles"));
  // The comment is exempt from the rules even when they are on; title, artist, album and album
  // artist are not.
  EXPECT_EQ(track.Comment(), "left as it is");
  EXPECT_EQ(FrameText(dump, "TIT2"), track.Title());
  EXPECT_EQ(FrameText(dump, "TPE1"), track.Artist());
  EXPECT_EQ(FrameText(dump, "TALB"), track.Album());
  EXPECT_EQ(FrameText(dump, "TPE2"), track.AlbumArtist());
  EXPECT_FALSE(track.HasFlag(tfTagNotSaved));
}

INSTANTIATE_TEST_SUITE_P(Tags, WrittenWordRules,
                         ::testing::Values(WordRuleCase{"On", true, true}, WordRuleCase{"Off", false, false}),
                         [](const ::testing::TestParamInfo<WordRuleCase>& info) {
                           return std::string(info.param.name);
                         });

// Write reports its failure through a message and through Saved(), unlike Read, which throws on a
// damaged tag. It must also not create the file again, since that would leave a tag without any
// audio behind it.
TEST_F(TagsTest, VanishedFileIsReportedAndNotMadeAgain) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "Title")});
  TkvTags tags;
  ASSERT_TRUE(tags.Read(file));
  tags.Title = QStringLiteral("Changed");
  ASSERT_TRUE(QFile::remove(file));
  tags.Write();
  EXPECT_FALSE(tags.Saved());
  EXPECT_FALSE(QFileInfo::exists(file));
  // A log line holds the kind of message and its text with a tab between them. The whole list is
  // compared, so a second message would fail the test as well.
  EXPECT_EQ(Messages(), QStringList{"Error\tSaving Tags failed... MSG0012.TEST"});
}

// ---------------------------------------------------------------------------
// Reading into tracks

TEST_F(TagsTest, Id3v2TagFillsTheTrack) {
  // The album artist is stored only as TSOP here, so this also covers the fallback that is used
  // when there is no TPE2 frame.
  const QString file = TaggedMp3(
      QStringLiteral("a.mp3"), 3,
      {Text("TIT2", "Title"), Text("TPE1", "Artist"), Text("TALB", "Album"), Text("TSOP", "Album Artist"),
       Text("TCON", "(13)Pop"), Text("TRCK", "04"), Text("TYER", "2003"), Comment("eng", "", "Comment"),
       QJsonObject{{"id", "POPM"}, {"email", "Kivo-User"}, {"rating", 2}, {"count", 17}},
       QJsonObject{{"id", "APIC"},
                   {"mime", "image/jpeg"},
                   {"type", 3},
                   {"desc", ""},
                   {"file", Fixture("cover.jpg")}}});
  TkvTrack& track = Read(file);
  EXPECT_EQ(track.Title(), "Title");
  EXPECT_EQ(track.Artist(), "Artist");
  EXPECT_EQ(track.Album(), "Album");
  EXPECT_EQ(track.AlbumArtist(), "Album Artist");
  EXPECT_EQ(track.Genre(), "Pop");
  EXPECT_EQ(track.TrackNo(), "04");
  EXPECT_EQ(track.Year(), "2003");
  EXPECT_EQ(track.Comment(), "Comment");
  EXPECT_EQ(track.Rating(), 2);
  EXPECT_EQ(track.PlayCount(), 17);
  // The flags are compared as a whole and not one by one. A stray mark, for instance one that
  // calls the tag unsaved after a mere read, would therefore fail the test too.
  EXPECT_EQ(track.Flags(), quint16(tfNewlyAdded | tfTagHasImage)) << track.StateText().toStdString();
  EXPECT_EQ(track.FileDate(), FileDateOrZero(file));
  EXPECT_NE(track.FileDate(), 0.0);
  // Half a second rounds up; the bit rate counts the audio, not the tag and picture before it.
  EXPECT_EQ(track.Duration(), 1);
  // The duration counts as one second, so the rate in kbit/s is bytes times 8 divided by 1000,
  // which is bytes divided by 125: 4000 bytes would give 32. The size is that of the untagged
  // fixture, so counting the tag and the picture would give too high a number.
  EXPECT_EQ(track.BitRate(), QString::number(qRound64(double(QFileInfo(Fixture("plain.mp3")).size()) / 125.0)));
}

// An ID3v1 tag is the last 128 bytes of a file and begins with "TAG". The two checks before
// reading make sure that eyeD3 wrote only that kind, so what the track shows cannot come from an
// ID3v2 tag.
TEST_F(TagsTest, Id3v1OnlyReadThroughTagLibAndTheFirstWriteAddsVersion23InFront) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  RunTool(QStringLiteral("eyeD3"), {"--v1", "-a", "V1 Artist", "-t", "V1 Title", "-A", "V1 Album", "-G",
                                    "Pop", "-n", "5", "-Y", "1998", "-c", "v1 comment", file});
  const QByteArray before = kvtest::ReadBytes(file);
  ASSERT_TRUE(before.right(128).startsWith("TAG"));
  ASSERT_FALSE(before.startsWith("ID3"));

  TkvTrack& track = Read(file);
  EXPECT_EQ(track.Artist(), "V1 Artist");
  EXPECT_EQ(track.Title(), "V1 Title");
  EXPECT_EQ(track.Album(), "V1 Album");
  EXPECT_EQ(track.Genre(), "Pop");
  EXPECT_EQ(track.TrackNo(), "5");
  EXPECT_EQ(track.Year(), "1998");
  EXPECT_EQ(track.Comment(), "v1 comment");
  EXPECT_EQ(track.Flags(), quint16(tfNewlyAdded)) << track.StateText().toStdString();

  track.SetTitle(QStringLiteral("Edited"));
  WriteTrackTags(&list, track);
  const QByteArray after = kvtest::ReadBytes(file);
  // The byte after "ID3" is the major version. Since the old bytes follow unchanged, the ID3v1 tag
  // keeps the old title while the new tag in front says "Edited".
  EXPECT_TRUE(after.startsWith("ID3\x03"));
  // Everything that was there, the 128 ID3v1 bytes included, follows the new tag.
  EXPECT_TRUE(after.endsWith(before));
  const QJsonObject dump = Dump(file);
  EXPECT_EQ(dump.value("version").toArray(), (QJsonArray{2, 3, 0}));
  EXPECT_EQ(FrameText(dump, "TIT2"), "Edited");
  EXPECT_EQ(FrameText(dump, "TPE1"), "V1 Artist");
  // Read as "5" from the ID3v1 tag and written as "05": the padding applies to values that were
  // read and not only to edited ones.
  EXPECT_EQ(FrameText(dump, "TRCK"), "05");
}

struct OtherFormatCase {
  // Expected values as ffmpeg put them into the fixture. The fixture's name also serves as the
  // name of the copy, so the extension that decides the format is kept.
  const char* name;
  const char* fixture;
  const char* artist;
  const char* title;
  const char* album;
  const char* genre;
  const char* trackNo;
  const char* year;
};
void PrintTo(const OtherFormatCase& c, std::ostream* os) { *os << c.name; }

class OtherFormats : public TagsTest, public ::testing::WithParamInterface<OtherFormatCase> {};

// With writing of other formats off, a save of such a track is passed over in silence: the bytes
// are unchanged, no message appears, and the edit stays marked as pending so that it is not
// mistaken for saved.
TEST_P(OtherFormats, ReadThroughTagLibAndNeverWritten) {
  const OtherFormatCase& c = GetParam();
  const QString file = CopyOf(QLatin1String(c.fixture), QLatin1String(c.fixture));
  const QByteArray before = kvtest::ReadBytes(file);
  TkvTrack& track = Read(file);
  EXPECT_EQ(track.Artist(), c.artist);
  EXPECT_EQ(track.Title(), c.title);
  EXPECT_EQ(track.Album(), c.album);
  EXPECT_EQ(track.Genre(), c.genre);
  EXPECT_EQ(track.TrackNo(), c.trackNo);
  EXPECT_EQ(track.Year(), c.year);
  EXPECT_EQ(track.Flags(), quint16(tfNewlyAdded | tfTagReadOnly)) << track.StateText().toStdString();

  track.SetTitle(QStringLiteral("Edited"));
  ASSERT_TRUE(track.HasFlag(tfTagNotSaved));
  WriteTrackTags(&list, track);
  EXPECT_EQ(kvtest::ReadBytes(file), before);
  EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
  EXPECT_TRUE(Messages().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Tags, OtherFormats,
                         ::testing::Values(OtherFormatCase{"Ogg", "tagged.ogg", "Ogg Artist", "Ogg Title",
                                                           "Ogg Album", "Jazz", "4", "2001"},
                                           OtherFormatCase{"Flac", "tagged.flac", "Flac Artist", "Flac Title",
                                                           "Flac Album", "Blues", "9", "1977"}),
                         [](const ::testing::TestParamInfo<OtherFormatCase>& info) {
                           return std::string(info.param.name);
                         });

// TagLib is only asked for types the program plays: an ID3v1 tag in a file
// of an unknown type is not looked for.
TEST_F(TagsTest, TypeWithoutAnEngineFindsNoTagButItsId3v2) {
  // The extension is unknown to the program. The ID3v2 tag is still looked for in such a file, as
  // the second half shows, but the ID3v1 tag is not, so the title falls back to the file name
  // without its extension.
  const QString v1 = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("old.xyz"));
  RunTool(QStringLiteral("eyeD3"), {"--v1", "-a", "Artist", "-t", "Title", v1});
  TkvTrack& track = Read(v1);
  EXPECT_EQ(track.Title(), "old");
  EXPECT_TRUE(track.Artist().isEmpty());
  // Masks out the other flags and compares two at once: the tag has to count as not found and must
  // not also count as not valid.
  EXPECT_EQ(track.Flags() & (tfTagNotFound | tfTagNotValid), tfTagNotFound)
      << track.StateText().toStdString();

  TkvTrack& v2 =
      Read(TaggedMp3(QStringLiteral("new.xyz"), 3, {Text("TIT2", "Title"), Text("TPE1", "Artist")}));
  EXPECT_EQ(v2.Title(), "Title");
  EXPECT_FALSE(v2.HasFlag(tfTagNotFound));
}

// The title taken from the file name is only a stand-by for display. The exact flags show that it
// does not mark the tag as unsaved, so a later save will not write it into the file by itself.
TEST_F(TagsTest, FileWithoutAnyTagIsNamedAfterItself) {
  TkvTrack& track = Read(CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("Song A.mp3")));
  EXPECT_EQ(track.Title(), "Song A");
  EXPECT_TRUE(track.Artist().isEmpty());
  EXPECT_EQ(track.Flags(), quint16(tfNewlyAdded | tfTagNotFound)) << track.StateText().toStdString();
}

TEST_F(TagsTest, EmptyTitleFrameGivesTheFileNameAndTagNotValid) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("Song A.mp3"));
  {
    // The program itself writes empty frames: an artist alone gives an empty TIT2.
    TkvTrackList writer;
    // This track was never read, so the pending flag is set by hand; WriteTrackTags leaves the
    // file alone without it. The separate list keeps the writing track apart from the one that is
    // checked below.
    TkvTrack* track = writer.AddNew();
    track->SetFileName(file);
    track->SetArtist(QStringLiteral("Artist"));
    track->SetFlags(track->Flags() | tfTagNotSaved);
    WriteTrackTags(&writer, *track);
    ASSERT_TRUE(StoredIds(Dump(file)).contains("TIT2"));
  }
  TkvTrack& track = Read(file);
  // An empty title frame counts as a tag that exists but is not valid, which differs from no tag
  // at all. The artist is still taken from the tag, and only the title comes from the file name.
  EXPECT_EQ(track.Title(), "Song A");
  EXPECT_EQ(track.Artist(), "Artist");
  EXPECT_TRUE(track.HasFlag(tfTagNotValid));
  EXPECT_FALSE(track.HasFlag(tfTagNotFound));
  EXPECT_FALSE(track.HasFlag(tfTagNotSaved));
}

// A title made of spaces is treated like an empty one and replaced by the file name. A missing
// artist leaves the title as it was read but still marks the tag as not valid.
TEST_F(TagsTest, BlankTitleOrMissingArtistMakesTheTagNotValid) {
  TkvTrack& blank =
      Read(TaggedMp3(QStringLiteral("Song B.mp3"), 3, {Text("TIT2", "   "), Text("TPE1", "Artist")}));
  EXPECT_EQ(blank.Title(), "Song B");
  EXPECT_TRUE(blank.HasFlag(tfTagNotValid));
  TkvTrack& noArtist = Read(TaggedMp3(QStringLiteral("c.mp3"), 4, {Text("TIT2", "Title")}));
  EXPECT_EQ(noArtist.Title(), "Title");
  EXPECT_TRUE(noArtist.HasFlag(tfTagNotValid));
}

// An edit that is waiting to be saved wins over a change made to the file by another program. The
// whole read is skipped, so the artist is not refreshed either, although only the title was
// edited.
TEST_F(TagsTest, PendingEditsAreNotReRead) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "Old"), Text("TPE1", "Artist")});
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Edited"));
  WriteId3(file, 3, {Text("TIT2", "Changed outside"), Text("TPE1", "Other")});
  ReadTrackTags(&list, track);
  EXPECT_EQ(track.Title(), "Edited");
  EXPECT_EQ(track.Artist(), "Artist");
  EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
}

TEST_F(TagsTest, TagNotSupportedIsNeitherReadNorWritten) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "In the file")});
  const QByteArray before = kvtest::ReadBytes(file);
  TkvTrack& track = Track(file);
  // SetFlags replaces the whole set and does not add to it, so this is the track's only flag. The
  // later comparison shows that reading added nothing to it.
  track.SetFlags(tfTagNotSupported);
  ReadTrackTags(&list, track);
  EXPECT_TRUE(track.Title().isEmpty());
  EXPECT_EQ(track.Flags(), quint16(tfTagNotSupported));
  track.SetTitle(QStringLiteral("Edited"));
  // The pending flag is set explicitly so that the unsupported mark is the only thing left that
  // can stop the write.
  track.SetFlags(track.Flags() | tfTagNotSaved);
  WriteTrackTags(&list, track);
  EXPECT_EQ(kvtest::ReadBytes(file), before);
  EXPECT_TRUE(ReadTagPicture(track).isNull());
}

TEST_F(TagsTest, MissingFileIsMarkedAndKeepsItsFields) {
  const QString file = kvtest::FreshFolder() + QLatin1String("/gone.mp3");
  TkvTrack& track = Track(file);
  track.SetTitle(QStringLiteral("Remembered"));
  // Setting the flags after the title also drops whatever mark the setter left. The read is then
  // expected to add just the mark for the missing file and to leave title and picture flag alone.
  track.SetFlags(tfTagHasImage);
  ReadTrackTags(&list, track);
  EXPECT_EQ(track.Title(), "Remembered");
  EXPECT_EQ(track.Flags(), quint16(tfTagHasImage | tfFileNotFound));
  EXPECT_TRUE(Messages().isEmpty());

  // The file comes back: read again, the mark goes.
  ASSERT_TRUE(
      QFile::copy(TaggedMp3(QStringLiteral("back.mp3"), 3, {Text("TIT2", "Back"), Text("TPE1", "A")}), file));
  ReadTrackTags(&list, track);
  EXPECT_EQ(track.Title(), "Back");
  // No flags at all remain: the mark for the missing file is gone, and so is the picture flag,
  // because the tag that was now read holds no picture.
  EXPECT_EQ(track.Flags(), quint16(0)) << track.StateText().toStdString();
}

// Compare with the test where a new track without a tag is named after its file. Here the track is
// already known to have none, so a second fruitless read must not replace the fields typed in by
// hand.
TEST_F(TagsTest, TrackWithoutTagKeepsItsFieldsWhenStillNoneIsFound) {
  TkvTrack& track = Track(CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3")));
  track.SetTitle(QStringLiteral("Given by hand"));
  track.SetArtist(QStringLiteral("Hand"));
  track.SetFlags(tfTagNotFound);
  ReadTrackTags(&list, track);
  EXPECT_EQ(track.Title(), "Given by hand");
  EXPECT_EQ(track.Artist(), "Hand");
  EXPECT_EQ(track.Flags(), quint16(tfTagNotFound));
}

// Reading clears the fields first, which by itself would mark the tag
// unsaved; a failure after that must not leave the emptied fields pending.
TEST_F(TagsTest, DamagedTagIsShownAndLeavesNoPendingWrite) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "Whole"), Text("TPE1", "Artist")});
  TkvTrack& track = Read(file);
  ASSERT_EQ(track.Title(), "Whole");
  QFile f(file);
  ASSERT_TRUE(f.resize(24));
  // Asks for another read by marking the tag as not read. After the failure that mark is gone as
  // well, next to the pending one, and the single message in the log is the only report of the
  // error.
  track.SetFlags(track.Flags() | tfTagNotRead);
  ReadTrackTags(&list, track);
  ASSERT_EQ(Messages().size(), 1);
  EXPECT_TRUE(Messages().front().startsWith("Error\t"));
  EXPECT_FALSE(track.HasFlag(tfTagNotSaved));
  EXPECT_FALSE(track.HasFlag(tfTagNotRead));
}

// In a version 2.4 tag the year comes from TDRC. If a save left the old date there, the next read
// would bring 2004 back although the user had cleared the field.
TEST_F(TagsTest, ClearedYearOfA24TagStaysClearedAfterWriting) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 4,
                                 {Text("TIT2", "Title"), Text("TPE1", "Artist"), Text("TDRC", "2004-05-06")});
  TkvTrack& track = Read(file);
  ASSERT_EQ(track.Year(), "2004");
  track.SetYear(QString());
  WriteTrackTags(&list, track);
  TkvTrack& again = Read(file);
  EXPECT_EQ(again.Year(), "");
  // Goes on with the first track and not the second, to show that a year can be set again after it
  // was cleared and saved.
  track.SetYear(QStringLiteral("2011"));
  WriteTrackTags(&list, track);
  EXPECT_EQ(Read(file).Year(), "2011");
}

// ---------------------------------------------------------------------------
// Writing from tracks

TEST_F(TagsTest, RoundTripReadByMutagenAndBack) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Jóga ♫"));
  track.SetArtist(QStringLiteral("Björk"));
  track.SetAlbum(QStringLiteral("日本語のアルバム"));
  track.SetAlbumArtist(QStringLiteral("Various"));
  track.SetGenre(QStringLiteral("Trip-Hop"));
  track.SetTrackNo(QStringLiteral("11"));
  track.SetYear(QStringLiteral("1997"));
  track.SetComment(QStringLiteral("a \"quoted\" comment"));
  track.SetRating(3);
  track.SetPlayCount(77);
  WriteTrackTags(&list, track);

  EXPECT_EQ(track.Flags() & (tfNewlyAdded | tfTagNotRead | tfTagNotFound | tfTagNotValid | tfTagNotSaved), 0)
      << track.StateText().toStdString();
  // Writing changes the file's date, so the track has to take over the new one after the save.
  // Otherwise the stored date would no longer match the file.
  EXPECT_EQ(track.FileDate(), FileDateOrZero(file));
  const QJsonObject dump = Dump(file);
  EXPECT_EQ(dump.value("version").toArray(), (QJsonArray{2, 3, 0}));
  EXPECT_EQ(FrameText(dump, "TIT2"), "Jóga ♫");
  EXPECT_EQ(FrameText(dump, "TPE1"), "Björk");
  EXPECT_EQ(FrameText(dump, "TALB"), "日本語のアルバム");
  EXPECT_EQ(FrameText(dump, "TPE2"), "Various");
  EXPECT_EQ(FrameText(dump, "TCON"), "Trip-Hop");
  EXPECT_EQ(FrameText(dump, "TRCK"), "11");
  EXPECT_EQ(FrameText(dump, "TYER"), "1997");
  const auto comments = FramesOf(dump, "COMM");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].value("lang").toString(), "eng");
  EXPECT_EQ(comments[0].value("desc").toString(), "");
  EXPECT_EQ(comments[0].value("text").toArray().at(0).toString(), "a \"quoted\" comment");
  const auto popm = FramesOf(dump, "POPM");
  ASSERT_EQ(popm.size(), 1u);
  EXPECT_EQ(popm[0].value("email").toString(), "Kivo-User");
  EXPECT_EQ(popm[0].value("rating").toInt(), 3);
  EXPECT_EQ(popm[0].value("count").toInt(), 77);

  TkvTrack& back = Read(file);
  // Walks through the text getters by member pointer and compares the freshly read track with the
  // one that was written, so the values need not be spelled out a second time.
  for (auto field : {&TkvTrack::Title, &TkvTrack::Artist, &TkvTrack::Album, &TkvTrack::AlbumArtist,
                     &TkvTrack::Genre, &TkvTrack::TrackNo, &TkvTrack::Year, &TkvTrack::Comment})
    EXPECT_EQ((back.*field)(), (track.*field)());
  EXPECT_EQ(back.Rating(), 3);
  EXPECT_EQ(back.PlayCount(), 77);
}

// The tag is deliberately incomplete and of version 4. A needless write would add the missing
// frames and change the bytes, so even an otherwise harmless rewrite is noticed.
TEST_F(TagsTest, NothingPendingWritesNothing) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 4, {Text("TIT2", "Title")});
  const QByteArray before = kvtest::ReadBytes(file);
  TkvTrack& track = Read(file);
  ASSERT_FALSE(track.HasFlag(tfTagNotSaved));
  WriteTrackTags(&list, track);
  EXPECT_EQ(kvtest::ReadBytes(file), before);
}

// Losing the file must not lose the edit. The track is marked as missing but stays pending, so it
// can be saved once the file is back, and no new file appears in its place.
TEST_F(TagsTest, MissingFileOnWriteKeepsTheEditPending) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Edited"));
  ASSERT_TRUE(QFile::remove(file));
  WriteTrackTags(&list, track);
  EXPECT_TRUE(track.HasFlag(tfFileNotFound));
  EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
  EXPECT_FALSE(QFileInfo::exists(file));
}

// Root ignores permissions, not the file size limit: the new file cannot be
// written whole.
TEST_F(TagsTest, WriteFailureIsShownAndKeepsTheEditPending) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  const QByteArray before = kvtest::ReadBytes(file);
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Edited"));

  struct rlimit old {};
  // Only the soft limit is lowered further down; the hard limit stays, so the process may raise
  // the soft one again afterwards without special rights.
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored the write call fails with an error instead, and that error is what the test is
  // after.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = rlim_t(before.size() / 2);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  WriteTrackTags(&list, track);
  // Limit and handler are put back straight after the write and before any check. An ASSERT that
  // returned early would otherwise leave the limit in force for the rest of the process.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
  EXPECT_EQ(track.Title(), "Edited");
  EXPECT_EQ(kvtest::ReadBytes(file), before);
  ASSERT_EQ(Messages().size(), 1);
  EXPECT_TRUE(Messages().front().startsWith("Error\t"));
  // The folder listing, hidden files included, shows that the half-written new file was removed
  // and only the original is left.
  EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.mp3"});
}

// The picture path is only a name until the save, so the fault comes to light in the write. The
// tag must then not be written without its picture: the file stays as it was and the edit remains
// pending.
TEST_F(TagsTest, UnreadablePictureFileIsShownAndKeepsTheEditPending) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  const QByteArray before = kvtest::ReadBytes(file);
  TkvTrack& track = Read(file);
  const QString picture = kvtest::FreshFolder() + QLatin1String("/not-a-picture.jpg");
  kvtest::WriteTextFile(picture, QStringLiteral("this is text"));
  track.SetPicturePath(picture);
  WriteTrackTags(&list, track);
  EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
  EXPECT_EQ(kvtest::ReadBytes(file), before);
  EXPECT_EQ(Messages().size(), 1);
}

QJsonObject Apic() {
  return QJsonObject{
      {"id", "APIC"}, {"mime", "image/jpeg"}, {"type", 3}, {"desc", ""}, {"file", Fixture("cover.jpg")}};
}

TEST_F(TagsTest, ClearedPictureLosesItsFrame) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "Title"), Apic()});
  TkvTrack& track = Read(file);
  ASSERT_TRUE(track.HasFlag(tfTagHasImage));
  // A null image does not just empty the path. It stores a marker that tells the next save to
  // remove the picture, which keeps this case apart from an empty path, where the picture in the
  // file is left alone.
  track.SetPicture(QImage());
  ASSERT_EQ(track.PicturePath(), TkvTrack::PictureClearMarker);
  WriteTrackTags(&list, track);
  EXPECT_TRUE(FramesOf(Dump(file), "APIC").empty());
  EXPECT_FALSE(track.HasFlag(tfTagHasImage));
  // The marker has to be gone after the save, or each later save would remove the picture again.
  EXPECT_TRUE(track.PicturePath().isEmpty());
  EXPECT_FALSE(Read(file).HasFlag(tfTagHasImage));
}

TEST_F(TagsTest, NewPictureIsStoredAndItsTemporaryFileDeleted) {
  const QString file = CopyOf(QStringLiteral("plain.mp3"), QStringLiteral("a.mp3"));
  TkvTrack& track = Read(file);
  track.SetPicture(QImage(Fixture(QStringLiteral("cover.jpg"))));
  // SetPicture puts the image into a file of its own and keeps only its path until the save. The
  // path is remembered here because the track forgets it once the picture has been written.
  const QString temporary = track.PicturePath();
  ASSERT_TRUE(QFileInfo::exists(temporary));
  WriteTrackTags(&list, track);
  const auto apic = FramesOf(Dump(file), "APIC");
  ASSERT_EQ(apic.size(), 1u);
  // Compares only the beginning, so that both "image/jpg" and "image/jpeg" are accepted.
  EXPECT_TRUE(apic[0].value("mime").toString().startsWith("image/jp"));
  EXPECT_TRUE(track.HasFlag(tfTagHasImage));
  EXPECT_TRUE(track.PicturePath().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(temporary));
  EXPECT_TRUE(Read(file).HasFlag(tfTagHasImage));
}

// The facade holds just a thumbnail of the picture. Comparing the checksum of the stored data
// makes sure that a save of another field does not put that small copy in place of the full
// picture.
TEST_F(TagsTest, StoredPictureIsKeptAsItIsWhenOtherFieldsChange) {
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "Title"), Apic()});
  const QString stored = FramesOf(Dump(file), "APIC").at(0).value("sha1").toString();
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Other"));
  WriteTrackTags(&list, track);
  const auto apic = FramesOf(Dump(file), "APIC");
  ASSERT_EQ(apic.size(), 1u);
  EXPECT_EQ(apic[0].value("sha1").toString(), stored);
  EXPECT_TRUE(track.HasFlag(tfTagHasImage));
}

struct PictureCase {
  // The flags are given to the track as they stand, and the file is removed only after it was
  // tagged, so each row has one single reason why the picture is or is not returned.
  const char* name;
  bool withPicture;
  quint16 flags;
  bool removeFile;
  bool expected;
};
void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class TagPicture : public TagsTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(TagPicture, OnlyFromAReadableTagWithoutPendingEdits) {
  const PictureCase& c = GetParam();
  QJsonArray frames{Text("TIT2", "Title")};
  if (c.withPicture) frames.append(Apic());
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, frames);
  // The track stands on its own and belongs to no list, which shows that reading a picture needs
  // only the file name and the flags.
  TkvTrack track;
  track.SetFileName(file);
  track.SetFlags(c.flags);
  if (c.removeFile) QFile::remove(file);
  const QImage image = ReadTagPicture(track);
  EXPECT_EQ(!image.isNull(), c.expected);
  if (!image.isNull()) {
    EXPECT_LE(image.width(), 150);
    EXPECT_LE(image.height(), 150);
  }
}

INSTANTIATE_TEST_SUITE_P(Tags, TagPicture,
                         ::testing::Values(PictureCase{"WithPicture", true, 0, false, true},
                                           PictureCase{"WithoutPicture", false, 0, false, false},
                                           PictureCase{"PendingEdits", true, tfTagNotSaved, false, false},
                                           PictureCase{"NotSupported", true, tfTagNotSupported, false, false},
                                           PictureCase{"FileMissing", true, 0, true, false}),
                         [](const ::testing::TestParamInfo<PictureCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Threads and the library

// Workers read and write while the main thread keeps looking at the list
// under its lock, as a grid would.
TEST_F(TagsTest, WorkersShareOneListWithTheMainThread) {
  // Twelve files are shared out among four workers by stepping in fours: worker 1 takes files 1, 5
  // and 9. No track is handled by two workers, so the shared list and its lock are what is put to
  // the test.
  constexpr int kFiles = 12;
  std::vector<TkvTrack*> tracks;
  for (int i = 0; i < kFiles; ++i) {
    const QString file = TaggedMp3(QStringLiteral("t%1.mp3").arg(i), 3 + i % 2,
                                   {Text("TIT2", QStringLiteral("Title %1").arg(i)), Text("TPE1", "Artist")});
    // The pointers are collected before any thread starts, and the list does not grow afterwards,
    // so the workers can use them without looking anything up in the list.
    tracks.push_back(&Track(file));
  }
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      TkvTags tags;  // one facade per worker, as the tag save task keeps
      for (int i = w; i < kFiles; i += 4) {
        TkvTrack& track = *tracks[size_t(i)];
        ReadTrackTags(&list, track, &tags);
        {
          // The edit reads and sets the title in one step and has to hold the lock, since the main
          // thread reads titles at the same time. The read and write routines are called outside
          // of this scope.
          TkvListLocker lock;
          track.SetTitle(track.Title() + QLatin1String(" (edited)"));
        }
        WriteTrackTags(&list, track, &tags);
      }
      ++done;
    });
  }
  // Takes the lock anew on each pass, so the workers get their turn between two passes. The
  // counter, and not join, ends the loop, because the main thread has to stay busy while the
  // workers run.
  while (done.load() < 4) {
    TkvListLocker lock;
    for (int i = 0; i < list.Count(); ++i) (void)list.Get(i)->Title();
  }
  for (std::thread& worker : workers) worker.join();
  for (int i = 0; i < kFiles; ++i) {
    const QString expected = QStringLiteral("Title %1 (edited)").arg(i);
    EXPECT_EQ(tracks[size_t(i)]->Title(), expected);
    EXPECT_FALSE(tracks[size_t(i)]->HasFlag(tfTagNotSaved));
    // Checks the file as well as the track. A mix-up between the workers' facades could leave the
    // right title in memory and a wrong one on disk.
    EXPECT_EQ(FrameText(Dump(tracks[size_t(i)]->FileName()), "TIT2"), expected);
  }
  EXPECT_TRUE(Messages().isEmpty());
}

TEST_F(TagsTest, InstalledHooksServeTheTracks) {
  // Installs the hooks through which the library side reaches the tag routines. The null check
  // that follows has to be an ASSERT, since calling an empty hook further down would not simply
  // fail the test.
  InstallTagHooks();
  const TkvTagHooks& hooks = TagHooks();
  ASSERT_TRUE(hooks.ReadTrackTags && hooks.ReadTagPicture && hooks.ApplyWordRules);

  const QString text = QStringLiteral("the end of the world");
  ASSERT_NE(ApplyWordRules(text), text);
  TagSettings().SetUseWordRules(true);
  // The hook looks at the setting and the plain function does not: with the rules off the hook
  // returns the text unchanged, while ApplyWordRules would still alter it.
  EXPECT_EQ(hooks.ApplyWordRules(text), ApplyWordRules(text));
  TagSettings().SetUseWordRules(false);
  EXPECT_EQ(hooks.ApplyWordRules(text), text);

  // With the rules on, the track's setters format what is read.
  TagSettings().SetUseWordRules(true);
  const QString file = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", text), Text("TPE1", "A"), Apic()});
  TkvTrack& track = Track(file);
  hooks.ReadTrackTags(&list, track);
  EXPECT_EQ(track.Title(), ApplyWordRules(text));
  // No picture was set on this track, so what comes back is the one stored in the tag, reduced to
  // thumbnail size.
  const QImage picture = track.GetPicture();
  EXPECT_FALSE(picture.isNull());
  EXPECT_LE(picture.width(), 150);
}

TEST_F(TagsTest, AddedFilesHaveTheirTagsRead) {
  InstallTagHooks();
  const QString a = TaggedMp3(QStringLiteral("a.mp3"), 3, {Text("TIT2", "First"), Text("TPE1", "One")});
  const QString b = TaggedMp3(QStringLiteral("b.mp3"), 4, {Text("TIT2", "Second"), Text("TPE1", "Two")});
  const QString ogg = CopyOf(QStringLiteral("tagged.ogg"), QStringLiteral("c.ogg"));
  TkvTrackList& database = PublicData().Database();
  // The names come as one text with a file per line, and both kinds of line ending are mixed here
  // on purpose. The tracks are expected in the order of the lines.
  PublicData().AddFiles(a + QLatin1Char('\n') + b + QLatin1String("\r\n") + ogg, &database, false);
  // The database belongs to the whole process and is not cleared by SetUp, so the count and the
  // fixed positions below hold only if it was empty before.
  ASSERT_EQ(database.Count(), 3);
  EXPECT_EQ(database.Get(0)->Title(), "First");
  EXPECT_EQ(database.Get(0)->Artist(), "One");
  EXPECT_EQ(database.Get(1)->Title(), "Second");
  EXPECT_EQ(database.Get(2)->Title(), "Ogg Title");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(database.Get(i)->HasFlag(tfTagNotRead));
    EXPECT_FALSE(database.Get(i)->HasFlag(tfTagNotSaved));
  }

  const QString d = TaggedMp3(QStringLiteral("d.mp3"), 3, {Text("TIT2", "Fourth"), Text("TPE1", "Four")});
  ASSERT_TRUE(PublicData().AddFileToList(d, database));
  EXPECT_EQ(database.Get(3)->Title(), "Fourth");
}

// ---------------------------------------------------------------------------
// The formats beyond the ID3v2 ones: read through TagLib, and FLAC, Ogg,
// Opus and M4A written through it when the user allows it.

// The tags of a file as mutagen sees them.
QJsonObject OtherDump(const QString& path) {
  QByteArray out;
  RunTool(QStringLiteral("/usr/bin/python3"), {kvtest::OtherTagsScript(), "dump", path}, &out);
  return QJsonDocument::fromJson(out).object();
}

void OtherSet(const QString& path, const QJsonObject& tags) {
  // Takes an object of keys and values, where a value can be a single text or a list, and hands it
  // to the script as one compact JSON argument.
  RunTool(QStringLiteral("/usr/bin/python3"),
          {kvtest::OtherTagsScript(), "set", path, QString::fromUtf8(QJsonDocument(tags).toJson(QJsonDocument::Compact))});
}

// The first value of a key mutagen reports, or "<none>".
QString OtherValue(const QJsonObject& dump, const QString& key) {
  const QJsonValue values = dump.value("tags").toObject().value(key);
  return values.isUndefined() ? QStringLiteral("<none>") : values.toArray().first().toString();
}

// The decoded audio, as FFmpeg's MD5 of it.
QString DecodedMd5(const QString& path) {
  // Tags change a file's bytes but not its sound, so comparing this value before and after a save
  // shows that the audio came through intact. Mapping only the audio stream keeps an embedded
  // picture out of the sum.
  QByteArray out;
  RunTool(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}, &out);
  return QString::fromLatin1(out).trimmed();
}

// A one-second tone in a format made by ffmpeg, or by a script for DSD.
QString MakeAudio(const QString& path, const QStringList& encoder) {
  // For the two DSD types the encoder arguments are not used, and the script returns the path
  // itself. The length of one second is what the duration checks later expect.
  if (path.endsWith(QLatin1String(".dsf")) || path.endsWith(QLatin1String(".dff"))) return kvtest::MakeDsd(path, 1.0);
  RunTool(QStringLiteral("ffmpeg"), QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                                "-ac", "2"} + encoder + QStringList{path});
  return path;
}

// The keys under which a format's tagger stores the fields (empty: none).
struct FieldKeys {
  // A null key means that the tests neither set nor check that field for the format. A null title
  // stands for no readable tag at all, which is how kNoKeys is recognised.
  const char* artist;
  const char* title;
  const char* album;
  const char* albumArtist;
  const char* genre;
  const char* year;
  const char* track;
  const char* comment;
  const char* rating;
  const char* playCount;
};
const FieldKeys kVorbisKeys{"ARTIST", "TITLE", "ALBUM", "ALBUMARTIST", "GENRE", "DATE", "TRACKNUMBER", "COMMENT",
                            "RATING", "PLAYCOUNT"};
const FieldKeys kMp4Keys{"\u00a9ART", "\u00a9nam", "\u00a9alb", "aART", "\u00a9gen", "\u00a9day", "trkn", "\u00a9cmt",
                         "----:com.apple.iTunes:RATING", "----:com.apple.iTunes:PLAYCOUNT"};
const FieldKeys kApeKeys{"ARTIST", "TITLE", "ALBUM", nullptr, "GENRE", "YEAR", "TRACK", "COMMENT", nullptr, nullptr};
const FieldKeys kId3Keys{"TPE1", "TIT2", "TALB", nullptr, "TCON", "TDRC", "TRCK", nullptr, nullptr, nullptr};
const FieldKeys kNoKeys{};

struct NewFormatCase {
  // The extension picks the format and also names the test, and the encoder arguments go to ffmpeg
  // as they are. An empty encoder list leaves the choice to ffmpeg or, for DSD, to the script.
  const char* ext;
  const char* formatName;
  QStringList encoder;
  const FieldKeys* keys;  // how mutagen tags it; kNoKeys: TagLib reads no tag there
  bool writable;          // with the setting on
};
void PrintTo(const NewFormatCase& c, std::ostream* os) { *os << c.ext; }

const NewFormatCase kNewFormats[] = {
    {".flac", "FLAC", {"-c:a", "flac"}, &kVorbisKeys, true},
    {".ogg", "VORBIS", {"-c:a", "libvorbis"}, &kVorbisKeys, true},
    {".oga", "OGA", {"-c:a", "libvorbis", "-f", "oga"}, &kVorbisKeys, true},
    {".opus", "OPUS", {"-c:a", "libopus"}, &kVorbisKeys, true},
    {".m4a", "M4A", {"-c:a", "aac"}, &kMp4Keys, true},
    {".wv", "WAVPACK", {"-c:a", "wavpack"}, &kApeKeys, false},
    {".aif", "AIFF", {}, &kId3Keys, false},
    {".mka", "MKA", {"-c:a", "libvorbis"}, &kNoKeys, false},
    {".dsf", "DSF", {}, &kNoKeys, false},
    {".dff", "DFF", {}, &kNoKeys, false},
};

class NewFormats : public TagsTest, public ::testing::WithParamInterface<NewFormatCase> {
 protected:
  void SetUp() override {
    // The shared set-up has to run first, since it resets the settings and clears the message log
    // on which the tests below depend.
    TagsTest::SetUp();
    InstallTagHooks();
    TagSettings().SetWriteOtherFormats(false);
  }
  // A fresh copy of the format's fixture, made once per process.
  QString Fresh(const QString& name = QStringLiteral("song")) {
    const NewFormatCase& c = GetParam();
    const QString fixture = QStringLiteral("tone") + QLatin1String(c.ext);
    // The fixture has to be made before CopyOf is called. Fixture has no branch for these names
    // and would only report the file as not made, but it returns a file that already exists.
    if (!QFileInfo::exists(FixtureFolder() + QLatin1Char('/') + fixture))
      MakeAudio(FixtureFolder() + QLatin1Char('/') + fixture, c.encoder);
    return CopyOf(fixture, name + QLatin1String(c.ext));
  }
  // Tags set by mutagen: every field its format keeps.
  void TagWithMutagen(const QString& path) {
    const FieldKeys& k = *GetParam().keys;
    QJsonObject tags;
    // Leaves out fields for which the format has no key, so the same list of values serves each
    // row of the table.
    auto put = [&](const char* key, const QJsonValue& value) {
      if (key) tags.insert(QString::fromUtf8(key), value);
    };
    put(k.artist, "Mutagen Artist");
    put(k.title, "Mutagen Title");
    put(k.album, "Mutagen Album");
    put(k.albumArtist, "Mutagen Band");
    put(k.genre, "Jazz");
    put(k.year, "1999");
    // The pointers are compared, not the texts, which works because both come from the same table
    // entry. MP4 stores the track as a pair of number and total, so it is given 5 and 12, while
    // the other formats take plain text.
    put(k.track, k.track == kMp4Keys.track ? QJsonValue(QJsonArray{5, 12}) : QJsonValue("5"));
    put(k.comment, "Said by mutagen");
    put(k.rating, "60");
    put(k.playCount, "17");
    OtherSet(path, tags);
  }
};

TEST_P(NewFormats, ReadWithDurationFormatAndTags) {
  const NewFormatCase& c = GetParam();
  const QString file = Fresh();
  const FieldKeys& k = *c.keys;
  if (k.title) TagWithMutagen(file);
  TkvTrack& track = Read(file);
  EXPECT_EQ(track.Format(), QLatin1String(c.formatName));
  EXPECT_EQ(track.Duration(), 1);
  EXPECT_GT(track.BitRate().toInt(), 0);
  EXPECT_TRUE(track.HasFlag(tfTagReadOnly));
  // Formats without a readable tag are still expected to report format, duration and bit rate;
  // only the fields fall back, with the title taken from the file name. The checks of single
  // fields would make no sense for them.
  if (!k.title) {
    // TagLib reads no tag of Matroska or DSD files.
    EXPECT_TRUE(track.HasFlag(tfTagNotFound));
    EXPECT_EQ(track.Title(), "song");
    return;
  }
  EXPECT_FALSE(track.HasFlag(tfTagNotFound)) << track.StateText().toStdString();
  EXPECT_EQ(track.Artist(), "Mutagen Artist");
  EXPECT_EQ(track.Title(), "Mutagen Title");
  EXPECT_EQ(track.Album(), "Mutagen Album");
  EXPECT_EQ(track.Genre(), "Jazz");
  EXPECT_EQ(track.Year(), "1999");
  EXPECT_EQ(track.TrackNo(), "5");
  if (k.comment) { EXPECT_EQ(track.Comment(), "Said by mutagen"); }
  if (k.albumArtist) { EXPECT_EQ(track.AlbumArtist(), "Mutagen Band"); }
  if (k.rating) {
    // The file stores the rating on a percent scale, so the expected value goes through the same
    // conversion that the program uses and not through a fixed number.
    EXPECT_EQ(track.Rating(), RatingFromPercent(60));
    EXPECT_EQ(track.PlayCount(), 17);
  }
}

// Runs for the writable formats too: with the setting off they behave just like the others. The
// edit stays pending and nothing is reported, because leaving such a file alone is not an error.
TEST_P(NewFormats, SettingOffWritesNothingAndKeepsReadOnly) {
  const QString file = Fresh();
  const QByteArray before = kvtest::ReadBytes(file);
  TkvTrack& track = Read(file);
  track.SetTitle(QStringLiteral("Edited"));
  ASSERT_TRUE(track.HasFlag(tfTagNotSaved));
  WriteTrackTags(&list, track);
  EXPECT_EQ(kvtest::ReadBytes(file), before);
  EXPECT_TRUE(track.HasFlag(tfTagReadOnly));
  EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
}

TEST_P(NewFormats, SettingOnWritesEveryFieldAndThePictureOfTheWritableOnes) {
  const NewFormatCase& c = GetParam();
  TagSettings().SetWriteOtherFormats(true);
  const QString file = Fresh();
  if (c.keys->title) TagWithMutagen(file);
  // An unusual mode is set beforehand because a save that puts a new file in place of the old one
  // could lose it. The mode is compared again after the write.
  ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
  const QString audio = DecodedMd5(file);
  const QString flacMd5 = c.writable ? OtherDump(file).value("md5").toString() : QString();
  // Taken after tagging and changing the mode, so for the formats that cannot be written any
  // difference found later must come from the save itself.
  const QByteArray before = kvtest::ReadBytes(file);

  TkvTrack& track = Read(file);
  EXPECT_EQ(track.HasFlag(tfTagReadOnly), !c.writable);
  track.SetArtist(QStringLiteral("New Artist \u00e9"));
  track.SetTitle(QStringLiteral("New Title"));
  track.SetAlbum(QStringLiteral("New Album"));
  track.SetAlbumArtist(QStringLiteral("New Band"));
  track.SetGenre(QStringLiteral("Rock"));
  track.SetYear(QStringLiteral("2024"));
  track.SetTrackNo(QStringLiteral("7"));
  track.SetComment(QStringLiteral("New comment"));
  track.SetRating(2);
  track.SetPlayCount(42);
  track.SetPicturePath(Fixture(QStringLiteral("cover.jpg")));
  // The track deletes its picture file once written: it gets a copy.
  const QString picture = kvtest::FreshFolder() + QStringLiteral("/cover.jpg");
  QFile::remove(picture);
  ASSERT_TRUE(QFile::copy(Fixture(QStringLiteral("cover.jpg")), picture));
  track.SetPicturePath(picture);
  WriteTrackTags(&list, track);

  // The setting does not make these formats writable. For them the test ends here, with the bytes
  // unchanged and the edit still pending.
  if (!c.writable) {
    EXPECT_EQ(kvtest::ReadBytes(file), before);
    EXPECT_TRUE(track.HasFlag(tfTagNotSaved));
    return;
  }
  EXPECT_TRUE(Messages().isEmpty()) << Messages().join('\n').toStdString();
  EXPECT_FALSE(track.HasFlag(tfTagNotSaved));
  EXPECT_TRUE(track.HasFlag(tfTagHasImage));
  EXPECT_EQ(track.TrackNo(), "07") << "as written";
  const QJsonObject dump = OtherDump(file);
  const FieldKeys& k = *c.keys;
  EXPECT_EQ(OtherValue(dump, k.artist), QStringLiteral("New Artist \u00e9"));
  EXPECT_EQ(OtherValue(dump, k.title), "New Title");
  EXPECT_EQ(OtherValue(dump, k.album), "New Album");
  EXPECT_EQ(OtherValue(dump, k.albumArtist), "New Band");
  EXPECT_EQ(OtherValue(dump, k.genre), "Rock");
  EXPECT_EQ(OtherValue(dump, k.year), "2024");
  // MP4 keeps the number and the total mutagen had set; Vorbis the text.
  EXPECT_EQ(OtherValue(dump, k.track), k.track == kMp4Keys.track ? "7/0" : "07");
  EXPECT_EQ(OtherValue(dump, k.comment), "New comment");
  // A rating of 2 is stored as 86 on the percent scale. Reading the file back further down has to
  // turn 86 into 2 again.
  EXPECT_EQ(OtherValue(dump, k.rating), "86");
  EXPECT_EQ(OtherValue(dump, k.playCount), "42");
  const QJsonArray pictures = dump.value("pictures").toArray();
  ASSERT_EQ(pictures.size(), 1);
  EXPECT_EQ(pictures.first().toObject().value("mime").toString(), "image/jpeg");
  EXPECT_EQ(DecodedMd5(file), audio);
  // For FLAC the dump reports the audio checksum kept in the file itself, which has to survive the
  // save. Where a dump has no such value, both sides are empty and the line proves nothing, so the
  // decoded audio is compared as well.
  EXPECT_EQ(dump.value("md5").toString(), flacMd5);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
  EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files | QDir::Hidden),
            (QStringList{QStringLiteral("song") + QLatin1String(c.ext)}))
      << "no temporary file left";

  // Read back by the program as written; then the picture is removed.
  TkvTrack& again = Read(file);
  EXPECT_EQ(again.Artist(), QStringLiteral("New Artist \u00e9"));
  EXPECT_EQ(again.AlbumArtist(), "New Band");
  EXPECT_EQ(again.Rating(), 2);
  EXPECT_EQ(again.PlayCount(), 42);
  EXPECT_TRUE(again.HasFlag(tfTagHasImage));
  EXPECT_FALSE(ReadTagPicture(again).isNull());
  // Removing the picture is a save of its own, on a file the program has already written once. The
  // audio is therefore checked a second time afterwards.
  again.SetPicture(QImage());
  WriteTrackTags(&list, again);
  EXPECT_FALSE(again.HasFlag(tfTagNotSaved));
  EXPECT_FALSE(again.HasFlag(tfTagHasImage));
  EXPECT_TRUE(OtherDump(file).value("pictures").toArray().isEmpty());
  EXPECT_EQ(DecodedMd5(file), audio);
}

INSTANTIATE_TEST_SUITE_P(Table, NewFormats, ::testing::ValuesIn(kNewFormats),
                         [](const ::testing::TestParamInfo<NewFormatCase>& info) {
                           // Skips the dot at the start of the extension, which is not allowed in
                           // a test name.
                           return std::string(info.param.ext + 1);
                         });

TEST_F(TagsTest, TheSettingDecidesWhichTracksAreReadOnly) {
  InstallTagHooks();
  // None of these files needs to exist, since the mark depends only on the name and the setting.
  // The second array runs parallel to the first, so an entry added to one needs its partner in the
  // other.
  const char* const files[] = {"/music/a.flac", "/music/a.ogg", "/music/a.oga", "/music/a.opus",
                               "/music/a.m4a",  "/music/a.wv",  "/music/a.mp4", "/music/a.mp3"};
  const bool writableOnRequest[] = {true, true, true, true, true, false, false, false};
  for (const char* file : files) Track(QString::fromLatin1(file));
  // The setting goes from off to on and back to off, so the refresh has to clear the mark and also
  // to set it again on the same tracks.
  for (bool on : {false, true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    TagSettings().SetWriteOtherFormats(on);
    list.RefreshTagsReadOnly();
    for (int i = 0; i < list.Count(); ++i) {
      const bool mp3 = i + 1 == list.Count();
      // The MP3 file comes last and is never read-only. For the others the mark goes only when the
      // setting is on and the type is writable: with it on, a.flac loses the mark while a.wv and
      // a.mp4 keep it.
      EXPECT_EQ(list.Get(i)->HasFlag(tfTagReadOnly), !mp3 && !(on && writableOnRequest[i])) << files[i];
    }
    // A track made while the setting holds gets the same.
    TkvTrack fresh;
    fresh.SetFileName(QStringLiteral("/music/b.flac"));
    EXPECT_EQ(fresh.HasFlag(tfTagReadOnly), !on);
  }
}

// FLAC inside Ogg. TagLib 1.13 writes its comments, but a copy of a file
// whose audio is one single page does not read back: the check after the
// write refuses it and the file stays as it was.
TEST_F(TagsTest, OggFlacIsWrittenOrRefusedWhole) {
  InstallTagHooks();
  TagSettings().SetWriteOtherFormats(true);
  const QString folder = kvtest::FreshFolder();
  const QString longer = folder + QStringLiteral("/long.oga");
  // Three seconds give more audio than the one-second file used below, which is what separates the
  // case that is written from the one that is refused.
  RunTool(QStringLiteral("ffmpeg"), {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2",
                                     "-c:a", "flac", "-f", "oga", longer});
  const QString audio = DecodedMd5(longer);
  TkvTrack& track = Read(longer);
  track.SetTitle(QStringLiteral("Ogg Flac Title"));
  // A copy is handed over because the track deletes its picture file after a successful save, and
  // the fixture is needed by other tests.
  const QString picture = folder + QStringLiteral("/cover.jpg");
  ASSERT_TRUE(QFile::copy(Fixture(QStringLiteral("cover.jpg")), picture));
  track.SetPicturePath(picture);
  WriteTrackTags(&list, track);
  EXPECT_FALSE(track.HasFlag(tfTagNotSaved));
  const QJsonObject dump = OtherDump(longer);
  EXPECT_EQ(OtherValue(dump, "TITLE"), "Ogg Flac Title");
  EXPECT_EQ(dump.value("pictures").toArray().size(), 1);
  EXPECT_EQ(DecodedMd5(longer), audio);
  EXPECT_TRUE(Messages().isEmpty());

  const QString onePage = MakeAudio(folder + QStringLiteral("/short.oga"), {"-c:a", "flac", "-f", "oga"});
  const QByteArray before = kvtest::ReadBytes(onePage);
  TkvTrack& shortTrack = Read(onePage);
  shortTrack.SetTitle(QStringLiteral("Not written"));
  WriteTrackTags(&list, shortTrack);
  // A refusal looks like any other failed write: the edit stays pending, the bytes are the old
  // ones, and the one message gives the reason.
  EXPECT_TRUE(shortTrack.HasFlag(tfTagNotSaved));
  EXPECT_EQ(kvtest::ReadBytes(onePage), before);
  ASSERT_EQ(Messages().size(), 1);
  EXPECT_TRUE(Messages().first().contains(QLatin1String("did not read back as written")));
}

// The extra check on the meta object makes sure that the switch is declared as a Qt property like
// a regular setting, and the second instance shows that its value is in fact stored.
TEST(TagSettings, WritingOtherFormatsIsOffByDefaultAndStoredWithTheOthers) {
  {
    auto settings = TKivoObject::Create<TkvTagSettings>();
    EXPECT_FALSE(settings->WriteOtherFormats());
    EXPECT_GE(settings->metaObject()->indexOfProperty("WriteOtherFormats"), 0);
    settings->SetWriteOtherFormats(true);
  }
  const auto again = TKivoObject::Create<TkvTagSettings>();
  EXPECT_TRUE(again->WriteOtherFormats());
}

// A FLAC file's comments are read without TagLib when no picture is asked
// for; both ways give the same fields.
TEST_F(TagsTest, FlacCommentsReadAsTagLibReadsThem) {
  const QString folder = kvtest::FreshFolder();
  const QString cover = Fixture(QStringLiteral("cover.jpg"));
  // The rows pick out spots where two readers could easily differ: no comments at all, a date with
  // month and day, a number with a total, lower-case keys, repeated keys, both COMMENT and
  // DESCRIPTION, a key with a space, and a value that itself contains an equals sign.
  const QJsonObject cases[] = {
      {},
      {{"TITLE", "Plain"}, {"ARTIST", "One"}, {"DATE", "2001-02-03"}, {"TRACKNUMBER", "3/9"}},
      {{"title", "lower-case keys"}, {"artist", QJsonArray{"First", "Second"}}, {"GENRE", QJsonArray{"A", "B"}}},
      {{"COMMENT", "a comment"}, {"DESCRIPTION", "a description"}, {"ALBUM ARTIST", "Spaced"}},
      {{"ALBUMARTIST", "Band"}, {"RATING", "71"}, {"PLAYCOUNT", "12"}, {"COMMENT", "\u00fcml\u00e4ut = sign"}},
  };
  int n = 0;
  for (const QJsonObject& tags : cases) {
    // Each set of tags is tried with and without a picture, on a new file each time because the
    // counter goes on. The fast way must also notice a picture that it was not asked to load.
    for (bool withPicture : {false, true}) {
      const QString path = MakeAudio(folder + QStringLiteral("/%1.flac").arg(n++), {"-c:a", "flac"});
      if (!tags.isEmpty()) OtherSet(path, tags);
      if (withPicture) {
        TagSettings().SetWriteOtherFormats(true);
        // The tags just read are passed back unchanged, so the picture is the only thing meant to
        // be new. This step also means that the comments of these files were written by the
        // program and not by mutagen.
        TkvOtherTags current = ReadOtherTags(path);
        QImage image;
        ASSERT_TRUE(image.load(cover));
        WriteOtherTags(path, current, image);
      }
      SCOPED_TRACE(path.toStdString());
      QImage picture;
      // The picture argument is what selects the way of reading: with it the file goes through
      // TagLib, without it the comments are read directly.
      const TkvOtherTags viaTagLib = ReadOtherTags(path, &picture);
      const TkvOtherTags direct = ReadOtherTags(path);
      EXPECT_TRUE(direct.SameFields(viaTagLib));
      EXPECT_EQ(direct.TrackNumber, viaTagLib.TrackNumber);
      EXPECT_EQ(direct.HasPicture, withPicture);
      EXPECT_EQ(viaTagLib.HasPicture, withPicture);
    }
  }
}

TEST(RatingScale, EveryRatingSurvivesThePercentScale) {
  // The scale runs backwards: 1 is the best rating and maps to 100, 7 is the lowest and maps to
  // 14, and 0 means no rating and stays 0.
  EXPECT_EQ(RatingToPercent(0), 0);
  EXPECT_EQ(RatingToPercent(1), 100);
  EXPECT_EQ(RatingToPercent(7), 14);
  // Percent values are rounded, so it is not self-evident that each rating returns to itself.
  // Without this, saving and reading a file again and again could let its rating drift.
  for (quint8 r = 0; r <= 7; ++r) EXPECT_EQ(RatingFromPercent(RatingToPercent(r)), r);
  // What 5-star players store reads as the nearest rating.
  EXPECT_EQ(RatingFromPercent(80), 2);
  // Foreign values go to the closest step. The value 20 lies nearest to 14 and gives 7, and 80
  // lies nearest to 86 and gives 2. A value above 100, such as 250, counts as the best rating and
  // is not rejected.
  EXPECT_EQ(RatingFromPercent(20), 7);
  EXPECT_EQ(RatingFromPercent(30), 6);
  EXPECT_EQ(RatingFromPercent(0), 0);
  EXPECT_EQ(RatingFromPercent(250), 1);
}

// Damaged and unwritable files: the error is shown, the file stays byte for
// byte as it was, no temporary file is left, and the next file is written.
struct BadFileCase {
  // Describes one kind of damage: how to make the file, how to spoil it, and a piece of the reason
  // that the error message must contain.
  const char* name;
  const char* ext;
  QStringList encoder;
  const char* message;
  std::function<void(const QString& path)> spoil;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

// Flips one byte at a position counted from where a marker is found.
void FlipAfter(const QString& path, const QByteArray& marker, int skip, int nth = 1) {
  QByteArray bytes = kvtest::ReadBytes(path);
  qsizetype at = -1;
  // The search starts one byte after the last find, so nth counts occurrences from the start of
  // the file. Starting at -1 lets the first search include position 0.
  for (int i = 0; i < nth; ++i) at = bytes.indexOf(marker, at + 1);
  ASSERT_GE(at, 0);
  // The exclusive or with a value other than zero always changes the byte, so the damage cannot
  // turn out to be none. The skip may be negative, which reaches a field in front of the marker.
  bytes[at + skip] = char(bytes[at + skip] ^ 0x5A);
  ASSERT_TRUE(kvtest::WriteBytes(path, bytes));
}

struct Immutable {
  // Holds the immutable attribute on a file for the length of a scope. The attribute has to be
  // taken off again even when a check returns early, since a file that keeps it cannot be deleted
  // with the test folder.
  QString path;
  bool on = false;
  explicit Immutable(const QString& p) : path(p) {
    // False when chattr is absent, lacks the rights or meets a file system without the attribute.
    // The destructor then leaves the file alone, and the test skips itself.
    on = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
  }
  ~Immutable() {
    if (on) QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
  }
};

class BadFiles : public TagsTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFiles, AreLeftAsTheyWereAndTheRunGoesOn) {
  const BadFileCase& c = GetParam();
  InstallTagHooks();
  TagSettings().SetWriteOtherFormats(true);
  const QString folder = kvtest::FreshFolder();
  const QString bad = MakeAudio(folder + QStringLiteral("/bad") + QLatin1String(c.ext), c.encoder);
  const QString good = MakeAudio(folder + QStringLiteral("/good") + QLatin1String(c.ext), c.encoder);
  // Both files are read while they are still whole. The damage comes afterwards, so it is the
  // write that meets it, and no error from reading can mix into the messages that are counted
  // below.
  TkvTrack& badTrack = Read(bad);
  TkvTrack& goodTrack = Read(good);
  c.spoil(bad);
  // Declared in the test body so that the lock lasts until the end of the test and is released on
  // each way out, the early skip included. The object is built in place, because a copy would take
  // the attribute off twice.
  std::optional<Immutable> locked;
  if (QLatin1String(c.name) == QLatin1String("immutable")) {
    locked.emplace(bad);
    if (!locked->on) GTEST_SKIP() << "chattr +i does not work on this file system";
  }
  const QByteArray before = kvtest::ReadBytes(bad);
  // The bad file goes first on purpose: the good one can only be saved if the failure neither
  // threw nor left anything behind that disturbs the next write.
  for (TkvTrack* track : {&badTrack, &goodTrack}) {
    track->SetTitle(QStringLiteral("Changed"));
    WriteTrackTags(&list, *track);
  }
  EXPECT_EQ(kvtest::ReadBytes(bad), before);
  EXPECT_TRUE(badTrack.HasFlag(tfTagNotSaved));
  const QStringList messages = Messages();
  // Exactly one message for two writes: the bad file is reported once, with its path and its
  // reason, and the good one not at all.
  ASSERT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
  EXPECT_TRUE(messages.first().contains(QStringLiteral("Unable to write the tags (") + bad + QLatin1Char(')')))
      << messages.first().toStdString();
  EXPECT_TRUE(messages.first().contains(QLatin1String(c.message))) << messages.first().toStdString();
  EXPECT_FALSE(goodTrack.HasFlag(tfTagNotSaved));
  EXPECT_EQ(OtherValue(OtherDump(good), QString::fromUtf8(c.ext == QLatin1String(".m4a") ? "\u00a9nam" : "TITLE")),
            "Changed");
  // Lists hidden files too, so a temporary file left behind by the failed write or by the good one
  // would show up.
  const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  EXPECT_EQ(left, (QStringList{QStringLiteral("bad") + QLatin1String(c.ext), QStringLiteral("good") + QLatin1String(c.ext)}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(
        BadFileCase{"truncated_flac", ".flac", {"-c:a", "flac"}, "The file is damaged",
                    [](const QString& path) {
                      // The FLAC marker and the first metadata block, with its header, take 42
                      // bytes, so 60 bytes keep that block whole and break off after it.
                      QByteArray bytes = kvtest::ReadBytes(path);
                      // Cut inside the metadata blocks.
                      ASSERT_TRUE(kvtest::WriteBytes(path, bytes.left(60)));
                    }},
        BadFileCase{"truncated_flac_audio", ".flac", {"-c:a", "flac"}, "The file is damaged",
                    [](const QString& path) {
                      // Cut right after the metadata: no audio frame follows.
                      QByteArray bytes = kvtest::ReadBytes(path);
                      // Audio frames begin with these two bytes. The search starts at 42, behind
                      // the marker and the first metadata block, so that a chance match inside
                      // them is not taken for audio.
                      const qsizetype audio = bytes.indexOf(QByteArray("\xFF\xF8", 2), 42);
                      // Without a match the cut below would be made at -1, which keeps the whole
                      // file, and the test would then run on an undamaged one.
                      ASSERT_GT(audio, 0);
                      ASSERT_TRUE(kvtest::WriteBytes(path, bytes.left(audio)));
                    }},
        BadFileCase{"ogg_bad_checksum", ".ogg", {"-c:a", "libvorbis"}, "bad checksum",
                    [](const QString& path) { FlipAfter(path, "OggS", 40, 2); }},
        BadFileCase{"opus_bad_checksum", ".opus", {"-c:a", "libopus"}, "bad checksum",
                    [](const QString& path) { FlipAfter(path, "OggS", 40, 2); }},
        BadFileCase{"m4a_broken_atoms", ".m4a", {"-c:a", "aac"}, "does not fit",
                    [](const QString& path) { FlipAfter(path, "trak", -3); }},
        BadFileCase{"immutable", ".flac", {"-c:a", "flac"}, "Operation not permitted", [](const QString&) {}}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

}  // namespace
