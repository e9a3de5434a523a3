// The encoder with the real lame: what it writes is decoded by ffmpeg and its
// tags read by mutagen.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <vector>

#include "audiolib/CdAudio.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "encoder/Encoder_kv.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"
#include "support/EncoderSupport.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

namespace {

using kvtest::EncoderTest;
using kvtest::Sound;

// Tests the encoder from its option text to the finished MP3. The tests without the fixture check
// command text, stored settings and file naming without encoding anything; those on EncoderTest
// mostly run whole conversions through EncodeAndWait(), which gives the new file's path or an
// empty string on failure. Tests that must act in the middle of a run call EncodeTrack() and then
// wait for a condition. Encoder(), the drive list and the message log are shared state, so a test
// sets the output folder before it encodes and clears the messages between cases.
TEST(EncoderCommand, DefaultsGiveTheFastStandardPreset) {
  TkvEncoderOptions options;
  EXPECT_EQ(options.CommandText(), "-r -x --bitwidth 24 -q 2 -m a --preset fast standard - ");
  // The argument list holds the same options split into words, but without the closing dash, which
  // tells lame to read standard input.
  EXPECT_EQ(options.Arguments(), QStringList({"-r", "-x", "--bitwidth", "24", "-q", "2", "-m", "a", "--preset",
                                              "fast", "standard"}));
}

TEST(EncoderCommand, EachModeTakesItsOwnOptions) {
  struct Case {
    // Rates are list positions, not kbps: 0 is 32, 4 is 64, 8 is 128, 12 is 256 and 13 is 320.
    // Method 2 adds --vbr-new and method 0 adds nothing. The doubled spaces belong to the expected
    // text, since the comparison is exact.
    int Mode, Cbr, Min, Max, Method, Quality;
    const char* Expected;
  } cases[] = {
      {emCBR, 8, 0, 13, 2, 2, "-r -x --bitwidth 24 -q 2 -m a  -cbr  -b 128 - "},
      {emVBR, 8, 4, 12, 2, 2, "-r -x --bitwidth 24 -q 2 -m a  -b 64  -B 256 --vbr-new -V 2 - "},
      {emVBR, 8, 0, 13, 0, 9, "-r -x --bitwidth 24 -q 2 -m a  -b 32  -B 320  -V 9 - "},
  };
  for (const Case& c : cases) {
    TkvEncoderOptions options;
    options.EncoderMode = c.Mode;
    options.CBRBitRate = c.Cbr;
    options.VBRMinRate = c.Min;
    options.VBRMaxRate = c.Max;
    options.VBRMethod = c.Method;
    options.VBRQuality = c.Quality;
    EXPECT_EQ(options.CommandText(), QString::fromLatin1(c.Expected));
  }
}

TEST_F(EncoderTest, SettingsHaveTheirDefaultsAndTheCommandNamesLame) {
  EXPECT_FALSE(Encoder().AutoStart());
  EXPECT_TRUE(Encoder().AutoRemove());
  EXPECT_TRUE(Encoder().AddToLibrary());
  EXPECT_FALSE(Encoder().AddToQueue());
  EXPECT_EQ(Encoder().SettingsName(), "Encoder");
  EXPECT_EQ(Encoder().OutputPath(), ProgramFolder() + "Ripped Music/");
  EXPECT_EQ(Encoder().CommandLine(), LameProgram() + " -r -x --bitwidth 24 -q 2 -m a --preset fast standard - ");
  EXPECT_TRUE(LameProgram().endsWith("/lame"));
}

TEST(EncoderSettings, StoredUnderEncoderAndReadBack) {
  {
    // This first encoder is gone before the second is created, so the values read below can only
    // come from the stored settings.
    TkvObjectPtr<TkvEncoder> encoder = TKivoObject::Create<TkvEncoder>();
    encoder->SetEncoderMode(emCBR);
    encoder->SetCBRBitRate(13);
    encoder->SetAutoStart(true);
    encoder->SetAddToQueue(true);
    // Set without a trailing slash, the path is read back with one; file names can then be
    // appended to it directly.
    encoder->SetOutputPath("/music/ripped");
    encoder->SaveSettings();
  }
  TkvObjectPtr<TkvEncoder> encoder = TKivoObject::Create<TkvEncoder>();
  EXPECT_EQ(encoder->EncoderMode(), emCBR);
  EXPECT_EQ(encoder->CBRBitRate(), 13);
  EXPECT_TRUE(encoder->AutoStart());
  EXPECT_TRUE(encoder->AddToQueue());
  EXPECT_EQ(encoder->OutputPath(), "/music/ripped/");
  EXPECT_TRUE(encoder->CommandLine().endsWith("-cbr  -b 320 - "));
}

// Each kind of source in each mode: the MP3 sounds as the source did and
// carries its tags.
TEST_F(EncoderTest, EverySourceEncodesInEveryModeToTheSameSound) {
  const QString dir = kvtest::FreshFolder();
  const QString wav = kvtest::MakeTone(dir + "/tone.wav", 440, 2.0, 0.5);
  const QString flac = kvtest::MakeTone(dir + "/tone.flac", 440, 2.0, 0.5);
  const QString mp3 = kvtest::MakeTone(dir + "/tone.mp3", 440, 2.0, 0.5);
  const QString cue = kvtest::MakeCdImage(dir, wav);
  // The image becomes drive 0, the index given to the CD track below. Since the image is made from
  // the WAV file, that file serves as its reference.
  kva::SetCdDrives({cue.toStdString()});

  struct Source {
    const char* Name;
    QString File;
    QString Reference;  // what the source decodes to
  };
  const Source sources[] = {{"wav", wav, wav}, {"flac", flac, flac}, {"mp3", mp3, mp3}, {"cd", "Track01.cda", wav}};
  const int modes[] = {emCBR, emVBR, emPreset};
  for (const Source& source : sources) {
    const Sound reference = kvtest::Measure(source.Reference);
    // An empty reference would make the comparisons of level and length below meaningless.
    ASSERT_GT(reference.Frames, 0);
    for (int mode : modes) {
      SCOPED_TRACE(testing::Message() << source.Name << " mode " << mode);
      Encoder().SetEncoderMode(mode);
      // A folder for each pair of source and mode keeps a file from an earlier round from passing
      // for the result of this one.
      const QString out = dir + QStringLiteral("/out-%1-%2/").arg(QLatin1String(source.Name)).arg(mode);
      Encoder().SetOutputPath(out);
      TkvTrack track;
      track.SetFileName(source.File);
      if (QLatin1String(source.Name) == QLatin1String("cd")) {
        // A CD track is found by drive and number, as "Track01.cda" is no file in the test folder.
        track.SetDriveIndex(0);
        track.SetTrackNo("1");
      } else {
        track.SetTrackNo("7");
      }
      // The umlaut has to survive both in the file name and in the tag.
      track.SetArtist(QStringLiteral("Ärtist %1").arg(mode));
      track.SetTitle("Tone");
      track.SetAlbum("Album");
      track.SetYear("2024");
      track.SetGenre("Jazz");
      const QString file = EncodeAndWait(track);
      ASSERT_FALSE(file.isEmpty()) << Messages().toStdString();
      // Single digits are padded to two, so "1" becomes "01" and "7" becomes "07"; the tag below
      // carries the padded form too.
      const QString number = source.Name == QLatin1String("cd") ? "01" : "07";
      EXPECT_EQ(file, out + "Album/" + number + QStringLiteral(" - Ärtist %1 - Tone.mp3").arg(mode));

      const Sound got = kvtest::Measure(file);
      EXPECT_NEAR(got.Frequency, reference.Frequency, 3.0);
      // The fixed pitch is checked as well, because a reference that was itself wrong would
      // satisfy the comparison above.
      EXPECT_NEAR(got.Frequency, 440.0, 5.0);
      // The levels are compared in decibels: half a decibel either way allows a ratio from about
      // 0.944 to 1.059.
      EXPECT_NEAR(20 * std::log10(got.Rms / reference.Rms), 0.0, 0.5);
      // An MPEG-1 Layer III frame holds 1152 samples, so the length may be off by one such frame
      // at most.
      EXPECT_LE(std::abs(got.Frames - reference.Frames), 1152);

      EXPECT_EQ(kvtest::Id3Frame(file, "TPE1")["text"].toArray().at(0).toString(), QStringLiteral("Ärtist %1").arg(mode));
      EXPECT_EQ(kvtest::Id3Title(file), "Tone");
      EXPECT_EQ(kvtest::Id3Frame(file, "TALB")["text"].toArray().at(0).toString(), "Album");
      EXPECT_EQ(kvtest::Id3Frame(file, "TRCK")["text"].toArray().at(0).toString(), number);
      EXPECT_EQ(kvtest::Id3Frame(file, "TCON")["text"].toArray().at(0).toString(), "Jazz");
    }
  }
}

// lame -x reads big-endian samples; fed little-endian ones a 440 Hz tone came
// out as noise near 9 kHz.
TEST_F(EncoderTest, ToneKeepsItsPitchThroughTheByteSwappingCommand) {
  const QString dir = kvtest::FreshFolder();
  const QString wav = kvtest::MakeTone(dir + "/a.wav", 440, 1.0, 0.5);
  // The other options keep their defaults, which include the -r and -x this test is about.
  Encoder().SetOutputPath(dir + "/out/");
  TkvTrack track;
  track.SetFileName(wav);
  const QString file = EncodeAndWait(track);
  ASSERT_FALSE(file.isEmpty()) << Messages().toStdString();
  EXPECT_NEAR(kvtest::Measure(file).Frequency, 440.0, 5.0);
}

TEST_F(EncoderTest, SourceTagsReadFromTheFileTravelWithIt) {
  const QString dir = kvtest::FreshFolder();
  const QString flac = kvtest::MakeTone(dir + "/t.flac", 440, 1.0);
  // The tags are written by an outside script, so the reading below is not merely checked against
  // the program's own writing.
  ASSERT_EQ(kvtest::RunProgram("/usr/bin/python3", {kvtest::OtherTagsScript(), "set", flac,
                                                    R"({"artist": "Flac Artist", "title": "Flac Title", "album": "Flac Album", "tracknumber": "4", "date": "1999"})"}),
            0);
  TkvTrack track;
  track.SetFileName(flac);
  // The encoder takes its names and tags from the track's fields, so they have to be filled from
  // the file before encoding.
  ReadTrackTags(nullptr, track);
  ASSERT_EQ(track.Artist(), "Flac Artist");
  Encoder().SetOutputPath(dir + "/out/");
  const QString file = EncodeAndWait(track);
  EXPECT_EQ(file, dir + "/out/Flac Album/04 - Flac Artist - Flac Title.mp3") << Messages().toStdString();
  EXPECT_EQ(kvtest::Id3Title(file), "Flac Title");
  // TYER is the year frame of ID3v2.3; the date of the FLAC file has to arrive there.
  EXPECT_EQ(kvtest::Id3Frame(file, "TYER")["text"].toArray().at(0).toString(), "1999");
}

TEST(EncoderNaming, UnknownTextsAndUnsafeCharacters) {
  struct Case {
    const char *Artist, *Title, *Album, *TrackNo, *Folder, *Name;
  } cases[] = {
      {"", "", "", "", "Unknown Album/", "Unknown Artist - Unknown Title.mp3"},
      {"X", "Z", "Y", "03", "Y/", "03 - X - Z.mp3"},
      {"X", "Z", "Y", "0", "Y/", "X - Z.mp3"},
      {"Ac/dc", "What? *now*", "Back: In <black>", "1", "Back_ In _black_/", "1 - Ac_dc - What_ _now_.mp3"},
      {"..", "A|b", "..", "", "_./", "_. - A_b.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TkvTrack track;
    track.SetArtist(c.Artist);
    track.SetTitle(c.Title);
    track.SetAlbum(c.Album);
    track.SetTrackNo(c.TrackNo);
    // Characters such as the slash in "Ac/dc" become underscores, and the album ".." becomes "_.",
    // so a tag cannot lead to a different folder level.
    EXPECT_EQ(EncodedFolder(track, "/music/"), QStringLiteral("/music/") + c.Folder);
    // A track number of "0" counts as none, like an empty one. "1" stays "1" here, so the padding
    // seen in encoded files does not come from this function.
    EXPECT_EQ(EncodedFileName(track), QString::fromUtf8(c.Name));
  }
}

TEST_F(EncoderTest, EmptyFieldsGiveTheUnknownNamesAndStayEmptyInTheTag) {
  const QString dir = kvtest::FreshFolder();
  TkvTrack track;
  track.SetFileName(kvtest::MakeTone(dir + "/t.wav", 440, 0.5));
  Encoder().SetOutputPath(dir + "/out/");
  const QString file = EncodeAndWait(track);
  // The title is not taken from "t.wav": an empty field gives Unknown Title unless something
  // filled the track beforehand.
  EXPECT_EQ(file, dir + "/out/Unknown Album/Unknown Artist - Unknown Title.mp3") << Messages().toStdString();
  // The substitute names serve the path only; the tag keeps the empty artist.
  EXPECT_EQ(kvtest::Id3Frame(file, "TPE1")["text"].toArray().at(0).toString(), "");
  // The new file is readable as any new file is, not 0600 like a temporary one.
  EXPECT_TRUE(QFileInfo(file).permissions() & QFile::ReadOther);
  // Added to the library, not to the queue.
  EXPECT_TRUE(PublicData().Database().FindByFile(file));
  EXPECT_FALSE(PublicData().Queue().FindByFile(file));
}

// An existing file of the final name is replaced by a rename: whoever still
// holds the old one keeps it whole, and it never vanished in between.
TEST_F(EncoderTest, ExistingTargetIsReplacedInOneStep) {
  const QString dir = kvtest::FreshFolder();
  TkvTrack track;
  track.SetFileName(kvtest::MakeTone(dir + "/t.wav", 440, 0.5));
  track.SetArtist("A");
  track.SetTitle("T");
  track.SetAlbum("B");
  const QString target = dir + "/out/B/A - T.mp3";
  QDir().mkpath(dir + "/out/B");
  ASSERT_TRUE(kvtest::WriteBytes(target, "old file"));
  // The handle is opened before the encoding and read after it. Writing into the existing file
  // would show through it, whereas a rename leaves it with the old contents.
  QFile old(target);
  ASSERT_TRUE(old.open(QIODevice::ReadOnly));
  Encoder().SetOutputPath(dir + "/out/");
  EXPECT_EQ(EncodeAndWait(track), target) << Messages().toStdString();
  EXPECT_EQ(old.readAll(), "old file");
  // The old file had 8 bytes, so this size can only belong to the new one.
  EXPECT_GT(QFileInfo(target).size(), 1000);
}

// The new file does not fit where the old one is: the old one stays.
TEST_F(EncoderTest, ReplacementThatDoesNotFitKeepsTheOldFile) {
  // Only the destination lies on the small disk, so the failure comes when the finished file is
  // moved there and not while lame is writing.
  kvtest::TinyDisk disk(kvtest::FreshFolder() + "/disk", 64);
  ASSERT_TRUE(disk.Mounted()) << "tests run as root and mount a small tmpfs";
  const QString dir = kvtest::FreshFolder("src");
  TkvTrack track;
  track.SetFileName(kvtest::MakeTone(dir + "/long.wav", 440, 20.0));
  track.SetArtist("A");
  track.SetTitle("T");
  const QString target = disk.Path() + "/out/Unknown Album/A - T.mp3";
  QDir().mkpath(QFileInfo(target).path());
  ASSERT_TRUE(kvtest::WriteBytes(target, QByteArray(20000, 'x')));
  Encoder().SetOutputPath(disk.Path() + "/out/");
  EXPECT_EQ(EncodeAndWait(track), "");
  // The whole contents are compared, which would also reveal an old file that was cut short or
  // partly overwritten.
  EXPECT_EQ(kvtest::ReadBytes(target), QByteArray(20000, 'x'));
  EXPECT_TRUE(Messages().contains("Unable to rename file (")) << Messages().toStdString();
  EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(' ').toStdString();
}

// Re-encoding an MP3 whose name is the one the encoder would give: the user's
// file stays, the new one is named " (2)".
TEST_F(EncoderTest, SourceFileIsNeverReplaced) {
  const QString dir = kvtest::FreshFolder();
  const QString out = dir + "/out/";
  QDir().mkpath(out + "Y");
  // Album Y, number 03, artist X and title Z lead to exactly this path, so source and target are
  // the same file.
  const QString source = out + "Y/03 - X - Z.mp3";
  QFile::copy(kvtest::MakeTone(dir + "/t.mp3", 440, 1.0), source);
  const QByteArray before = kvtest::ReadBytes(source);
  TkvTrack track;
  track.SetFileName(source);
  track.SetArtist("X");
  track.SetTitle("Z");
  track.SetAlbum("Y");
  track.SetTrackNo("03");
  Encoder().SetOutputPath(out);
  EXPECT_EQ(EncodeAndWait(track), out + "Y/03 - X - Z (2).mp3") << Messages().toStdString();
  EXPECT_EQ(kvtest::ReadBytes(source), before);
}

TEST_F(EncoderTest, FailuresAreReportedAndLeaveNothingBehind) {
  const QString dir = kvtest::FreshFolder();
  const QString wav = kvtest::MakeTone(dir + "/t.wav", 440, 0.5);
  const QByteArray original = kvtest::ReadBytes(wav);
  // An ordinary file stands where a folder would be needed, so creating anything beneath it fails.
  QFile::copy(wav, dir + "/blocker");

  struct Case {
    const char* Name;
    // Arrange runs after the normal output folder and source are set, so a case can replace either
    // of them or break the search path.
    std::function<void(TkvTrack&)> Arrange;
    const char* Text;
  } cases[] = {
      {"lame missing", [](TkvTrack&) { qputenv("PATH", "/nonexistent"); },
       "Unable to encode file (t.wav)\r\n\r\nThe encoder could not be initialized (lame was not found)"},
      {"folder cannot be made", [&dir](TkvTrack&) { Encoder().SetOutputPath(dir + "/blocker/out/"); },
       "Unable to create folder ("},
      {"radio station", [](TkvTrack& t) { t.SetFileName("http://127.0.0.1:9/live"); },
       "Unable to encode file (http://127.0.0.1:9/live)\r\n\r\nRipping radio streams is not supported"},
  };
  const QByteArray path = qgetenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without this, the text of an earlier case could satisfy the check of a later one.
    ClearMessages();
    Encoder().SetOutputPath(dir + "/out/");
    TkvTrack track;
    track.SetFileName(wav);
    c.Arrange(track);
    EXPECT_EQ(EncodeAndWait(track), "");
    // The search path is restored at once, because the follow-up track in the same round needs to
    // find lame.
    qputenv("PATH", path);
    // The log writes a line feed as a backslash and an n, so the expected text is converted in the
    // same way before the search.
    EXPECT_TRUE(Messages().contains(QString::fromUtf8(c.Text).replace("\n", "\\n"))) << Messages().toStdString();
    EXPECT_TRUE(kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log")
                    .contains("[Encoder]           Error! Encoding failed with error: "));
    EXPECT_TRUE(TempFiles().isEmpty()) << TempFiles().join(' ').toStdString();
    EXPECT_EQ(kvtest::ReadBytes(wav), original);
    EXPECT_FALSE(QFileInfo::exists(dir + "/out/Unknown Album"));
    EXPECT_GE(failed, 1);
    // The end of a track is reported once even when it failed, so whoever waits for it is not left
    // hanging.
    EXPECT_EQ(done, 1);
    // The next track goes on.
    Encoder().SetOutputPath(dir + "/out/");
    TkvTrack next;
    next.SetFileName(wav);
    EXPECT_FALSE(EncodeAndWait(next).isEmpty()) << Messages().toStdString();
    // The next round expects no Unknown Album folder after its failure, so the one just created
    // has to go.
    QDir(dir + "/out").removeRecursively();
  }
}

TEST_F(EncoderTest, LameKilledMidRunIsAnEncoderThatDied) {
  const QString dir = kvtest::FreshFolder();
  TkvTrack track;
  track.SetFileName(kvtest::MakeTone(dir + "/long.wav", 440, 120.0));
  Encoder().SetOutputPath(dir + "/out/");
  Encoder().EncodeTrack(track);
  // The process number is 0 until lame is running. The two minutes of sound leave time to kill it
  // before it is finished.
  ASSERT_TRUE(kvtest::WaitFor([] { return Encoder().EncoderPid() != 0; }));
  ::kill(pid_t(Encoder().EncoderPid()), SIGKILL);
  ASSERT_TRUE(kvtest::WaitFor([] { return !Encoder().Busy(); }, 20000));
  EXPECT_TRUE(Messages().contains("The encoder initialized properly but became suddenly unresponsive (encoder died)"))
      << Messages().toStdString();
  EXPECT_TRUE(TempFiles().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(dir + "/out"));
}

// A disk that fills up under lame (which may even end with status 0 then).
TEST_F(EncoderTest, FullDiskIsAFailureNotAFile) {
  const QString dir = kvtest::FreshFolder("src");
  // The duration also forms the file name: 4.0 gives "tone4.wav", the name expected in the
  // message.
  struct Case {
    double Seconds;
    const char* Text;
  } cases[] = {{4.0, "Unable to encode file (tone4.wav)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Seconds);
    ClearMessages();
    TkvTrack track;
    track.SetFileName(kvtest::MakeTone(dir + QStringLiteral("/tone%1.wav").arg(c.Seconds), 440, c.Seconds));
    kvtest::TinyDisk disk(kvtest::FreshFolder(QString::number(c.Seconds)) + "/disk", 16);
    ASSERT_TRUE(disk.Mounted());
    // Here the temporary folder is on the small disk, so space runs out while the MP3 is being
    // written, before any move to the output folder.
    UseTempFolder(disk.Path());
    Encoder().SetOutputPath(dir + "/out/");
    EXPECT_EQ(EncodeAndWait(track), "");
    // Only the start of the message is compared, which leaves open the reason that follows it.
    EXPECT_TRUE(Errors().contains(c.Text)) << Messages().toStdString();
    EXPECT_TRUE(TempFiles().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir + "/out"));
  }
}

TEST_F(EncoderTest, StopDuringATrackMovesNothing) {
  const QString dir = kvtest::FreshFolder();
  TkvTrack track;
  track.SetFileName(kvtest::MakeTone(dir + "/long.wav", 440, 120.0));
  Encoder().SetOutputPath(dir + "/out/");
  Encoder().EncodeTrack(track);
  ASSERT_TRUE(kvtest::WaitFor([this] {
    // The fixture's counters are read only after Settle(), both inside this wait and once more
    // after the stop.
    Settle();
    return progress > 0;
  }));
  Encoder().StopEncoding();
  ASSERT_TRUE(kvtest::WaitFor([] { return !Encoder().Busy(); }, 20000));
  Settle();
  EXPECT_TRUE(Errors().isEmpty()) << "a stop is no error";
  // A stopped track counts as failed and its end is reported once, yet no error is logged.
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(TempFiles().isEmpty());
  EXPECT_FALSE(QFileInfo::exists(dir + "/out"));
}

TEST_F(EncoderTest, CdTrackBeingRippedIsRefusedForPlayAndShutdownStopsTheEncoder) {
  const QString dir = kvtest::FreshFolder();
  // A minute of sound keeps the rip going while the player tries to load the same track.
  const QString cue = kvtest::MakeCdImage(dir, kvtest::MakeTone(dir + "/t.wav", 440, 60.0));
  kva::SetCdDrives({cue.toStdString()});
  TkvTrack track;
  track.SetFileName("Track01.cda");
  track.SetDriveIndex(0);
  track.SetTrackNo("1");
  Encoder().SetOutputPath(dir + "/out/");
  Encoder().EncodeTrack(track);
  // There is no wait in between: the encoder counts as busy, and the drive as taken, as soon as
  // EncodeTrack() returns.
  ASSERT_TRUE(Encoder().Busy());
  EXPECT_TRUE(Encoder().RipsDrive(0));
  Engine().LoadTrack(track, 0, false);
  // The refusal comes before loading begins, so the state must not contain the loading flag.
  EXPECT_FALSE(Engine().State() & esLoading);
  EXPECT_TRUE(Messages().contains(
      QString("Unable to load file (Track01.cda)\r\n\r\nThe selected CD-device is currently in use by the encoder")
          .replace("\n", "\\n")))
      << Messages().toStdString();
  // StopEncoding() is not called here, so finalizing the engine has to end the run.
  Engine().Finalize();
  ASSERT_TRUE(kvtest::WaitFor([] { return !Encoder().Busy(); }, 20000));
  // A completed track would have created this folder, so its absence shows that the rip was cut
  // off and did not simply finish.
  EXPECT_FALSE(QFileInfo::exists(dir + "/out"));
}

}  // namespace
