// File sources: formats, decoded content, exact seeking, reverse play,
// damaged input and the fast probe, on files made by sox, lame and ffmpeg.
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "audiolib/Errors.h"
#include "audiolib/Source.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace {

constexpr double kSeconds = 2.0;
// Media made at another rate has its own count: two seconds at 48000 Hz are 96000 frames, so the
// rate48 files are not compared with this constant.
constexpr std::int64_t kFrames = 88200;  // kSeconds at 44100 Hz

// ASSERT_EQ may only be used in a function returning void, and it leaves just this helper. When a
// tool fails, the test is marked failed with the tool's stderr, but the caller goes on and still
// returns its path; the test then stops at its own check that the file opens.
void Require(const QString& program, const QStringList& args) {
  QByteArray err;
  ASSERT_EQ(kvtest::RunProgram(program, args, nullptr, &err), 0) << program.toStdString() << ": " << err.toStdString();
}

// The test files, each made on first use in this process.
std::string Media(const QString& name) {
  // The name alone selects the recipe: the chain below tests suffixes, prefixes and whole names in
  // order. A name that no branch knows makes nothing, and the returned path then leads to a file
  // that does not exist.
  const QString dir = kvtest::MakeFolder(QStringLiteral("media"));
  const QString path = dir + QLatin1Char('/') + name;
  // A file that is already there is returned without a look at its content, so changing a recipe
  // has no effect on a folder that still holds the old result.
  if (QFileInfo::exists(path)) return path.toStdString();
  // Scratch input for lame, shared by the vbr, noxing and cbr192 recipes. Each of them writes it
  // again just before encoding, because its length differs between them (2 or 10 seconds).
  const QString wav = dir + QStringLiteral("/tone-src.wav");
  // Must come before the prefix tests: tone440.m4a would also match "tone440." and sweep.m4a would
  // match "sweep.". The recursive call makes the WAV first, so sweep.m4a and sweep.wav hold the
  // same signal.
  if (name.endsWith(QLatin1String(".m4a"))) {
    // FFmpeg's own AAC encoder, from the WAV of the same name.
    const QString source = QString::fromStdString(Media(QString(name).replace(QLatin1String(".m4a"), QLatin1String(".wav"))));
    Require(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-y", "-i", source, "-c:a", "aac", "-b:a", "128k", path});
  } else if (name.startsWith(QLatin1String("tone440."))) {
    kvtest::MakeTone(path, 440, kSeconds);
  } else if (name == QLatin1String("vbr.mp3") || name == QLatin1String("noxing.mp3")) {
    kvtest::MakeTone(wav, 440, kSeconds);
    // With -V 2 lame encodes at a variable bit rate. With -t it leaves out its info tag, so
    // noxing.mp3 does not say how many frames it has nor how much encoder delay and padding to
    // cut; that is why its cases need a length tolerance.
    const QStringList mode = name == QLatin1String("vbr.mp3") ? QStringList{"-V", "2"} : QStringList{"-t", "-b", "128"};
    Require(QStringLiteral("lame"), QStringList{"--quiet"} + mode + QStringList{wav, path});
  } else if (name == QLatin1String("cbr192.mp3")) {
    // Long enough that the encoder's delay and padding frames hardly count.
    kvtest::MakeTone(wav, 440, 10.0);
    Require(QStringLiteral("lame"), {"--quiet", "-b", "192", wav, path});
  } else if (name.startsWith(QLatin1String("mono."))) {
    kvtest::MakeTone(path, 440, kSeconds, 0.5, 44100, 1);
  } else if (name.startsWith(QLatin1String("rate48."))) {
    kvtest::MakeTone(path, 1000, kSeconds, 0.5, 48000, 2);
  } else if (name.startsWith(QLatin1String("sweep."))) {
    // The pitch runs from 200 to 4000 Hz, so a stretch of the signal does not repeat elsewhere. A
    // 440 Hz tone at 44100 Hz repeats exactly every 2205 frames (22 cycles), and a position wrong
    // by that much would not show in it.
    kvtest::MakeSweep(path, 200, 4000, kSeconds);
  } else if (name == QLatin1String("empty.mp3")) {
    kvtest::WriteBytes(path, QByteArray());
  } else if (name == QLatin1String("text.mp3")) {
    // 45 bytes repeated 200 times give 9000 bytes, so the file is refused for its content and not
    // for being nearly empty.
    kvtest::WriteBytes(path, QByteArray("This is a plain text file, not audio at all.\n").repeated(200));
  } else if (name == QLatin1String("random.wav") || name == QLatin1String("random.bin")) {
    QByteArray bytes(64 * 1024, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be reproduced. It also
    // makes random.wav and random.bin identical in content: only the extension differs between the
    // two cases.
    QRandomGenerator rng(42);
    for (char& c : bytes) c = char(rng.bounded(256));
    kvtest::WriteBytes(path, bytes);
  } else if (name == QLatin1String("truncated.mp3")) {
    // Cuts by bytes, not at a frame boundary, so the last MP3 frame may be incomplete. The
    // recursive call makes the whole file first if it is not there yet.
    const QByteArray whole = kvtest::ReadBytes(QString::fromStdString(Media(QStringLiteral("tone440.mp3"))));
    kvtest::WriteBytes(path, whole.left(whole.size() / 2));
  }
  return path.toStdString();
}

// Reads from the source's current position to its end, so a source that was read or moved before
// gives only the rest. The result is interleaved stereo: its size is twice the number of frames,
// and callers halve it.
std::vector<float> ReadAll(kva::Source& s, std::int64_t chunk = 4096) {
  std::vector<float> all;
  std::vector<float> buf(std::size_t(chunk) * 2);
  for (;;) {
    // Read counts in frames while the buffer counts in floats, hence the factor 2 below. A
    // negative result ends the loop just like 0, so a failure in mid-file shows up as a short
    // result in the caller's length check.
    const std::int64_t n = s.Read(buf.data(), chunk);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n * 2);
  }
  return all;
}

// Frequency of the left channel from its sign changes, over the middle of the signal.
double Frequency(const std::vector<float>& samples, int rate) {
  const std::size_t frames = samples.size() / 2;
  // Leaving out a tenth at each end keeps encoder delay, padding and a cut-off last frame from
  // adding false crossings.
  const std::size_t from = frames / 10, to = frames - frames / 10;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((samples[2 * (i - 1)] < 0) != (samples[2 * i] < 0)) ++crossings;
  return crossings / 2.0 / (double(to - from) / rate);
}

// Covers both channels and both signs; an empty vector gives 0.
float Peak(const std::vector<float>& samples) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  return peak;
}

// --- formats --------------------------------------------------------------

struct FormatCase {
  // A name Media() can make. It also becomes part of the test's name.
  const char* file;
  std::int64_t lengthTolerance;  // frames; 0 means exact
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

// Three lengths have to fit together: the nominal one, the one the source states on opening and
// the number of frames that really come out. Tone and level then show that the samples are right
// and not merely as many as expected.
TEST_P(FormatTest, OpensWithRateLengthAndTone) {
  const std::string path = Media(QString::fromLatin1(GetParam().file));
  auto source = kva::OpenFile(path);
  ASSERT_TRUE(source) << kva::LastError();
  EXPECT_EQ(source->SampleRate(), 44100);
  // With a tolerance of 0 EXPECT_NEAR demands equality, so the same line serves the exact and the
  // approximate cases.
  EXPECT_NEAR(double(source->LengthFrames()), double(kFrames), double(GetParam().lengthTolerance));
  EXPECT_EQ(source->FileSize(), QFileInfo(QString::fromStdString(path)).size());
  EXPECT_GT(source->BitRate(), 0);
  EXPECT_TRUE(source->Seekable());
  EXPECT_FALSE(source->Live());

  const std::vector<float> all = ReadAll(*source);
  const std::int64_t decoded = std::int64_t(all.size() / 2);
  EXPECT_NEAR(double(decoded), double(kFrames), double(GetParam().lengthTolerance));
  // For a file with a tolerance, the stated and the decoded length may each be off in their own
  // direction, so they are held to each other only in the exact cases.
  if (GetParam().lengthTolerance == 0) {
    EXPECT_EQ(decoded, source->LengthFrames());
  }
  EXPECT_NEAR(Frequency(all, 44100), 440.0, 2.0);
  EXPECT_NEAR(Peak(all), 0.5f, 0.05f);
  float buf[16];
  // A second read after the end must give 0 again, neither an error nor samples from the start.
  // ReadAll has already received the first 0.
  EXPECT_EQ(source->Read(buf, 8), 0) << "stays at the end";
}

// The tolerance of 2000 frames for noxing.mp3 is about 45 ms, less than two MP3 frames of 1152
// samples each.
INSTANTIATE_TEST_SUITE_P(Files, FormatTest,
                         ::testing::Values(FormatCase{"tone440.wav", 0}, FormatCase{"tone440.flac", 0},
                                           FormatCase{"tone440.aiff", 0}, FormatCase{"tone440.ogg", 0},
                                           FormatCase{"tone440.mp3", 0}, FormatCase{"vbr.mp3", 0},
                                           FormatCase{"tone440.m4a", 0}, FormatCase{"noxing.mp3", 2000}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so tone440.wav becomes tone440_wav. The results must stay
                           // unique within a suite.
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Full level means the single channel is copied unscaled: the peak stays at 0.5, where a split at
// equal power would give about 0.35 and a halving 0.25.
TEST(FileSource, MonoIsDuplicatedAtFullLevel) {
  for (const char* file : {"mono.wav", "mono.mp3"}) {
    auto source = kva::OpenFile(Media(QString::fromLatin1(file)));
    ASSERT_TRUE(source) << file;
    const std::vector<float> all = ReadAll(*source);
    // Without this guard an empty decode would skip the loop below and pass it.
    ASSERT_GT(all.size(), 1000u) << file;
    for (std::size_t i = 0; i < all.size(); i += 2) ASSERT_EQ(all[i], all[i + 1]) << file << " frame " << i / 2;
    EXPECT_NEAR(Peak(all), 0.5f, 0.05f) << file;
  }
}

TEST(FileSource, NativeRateIsKept) {
  for (const char* file : {"rate48.flac", "rate48.mp3"}) {
    auto source = kva::OpenFile(Media(QString::fromLatin1(file)));
    ASSERT_TRUE(source) << file;
    EXPECT_EQ(source->SampleRate(), 48000) << file;
    const std::vector<float> all = ReadAll(*source);
    // Two seconds at 48000 Hz. A source that resampled to 44100 Hz would give 88200 frames here,
    // and the count is exact for the MP3 as well.
    EXPECT_EQ(std::int64_t(all.size() / 2), 96000) << file;
    EXPECT_NEAR(Frequency(all, 48000), 1000.0, 3.0) << file;
  }
}

// --- exact seeking ----------------------------------------------------------

struct SeekCase {
  const char* file;
  float tolerance;  // 0: bit-exact
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

// One source is read straight through as the reference, and a second one does all the jumping.
// Each seek therefore starts from wherever the previous read stopped, so state left over in a
// decoder from the last position would show as wrong samples.
TEST_P(SeekTest, LandsOnTheSameSamplesAsALinearRead) {
  const std::string path = Media(QString::fromLatin1(GetParam().file));
  auto linear = kva::OpenFile(path);
  ASSERT_TRUE(linear);
  const std::vector<float> all = ReadAll(*linear);
  const std::int64_t total = std::int64_t(all.size() / 2);
  // Keeps the fixed positions below, up to 60001 plus 600 frames, inside the file and total - 700
  // positive.
  ASSERT_GT(total, 80000);

  auto source = kva::OpenFile(path);
  ASSERT_TRUE(source);
  // Backwards and forwards jumps, the start, inside the first frame, and the last frames.
  const std::int64_t positions[] = {44100, 0, 1000, 60001, 1, 12345, total - 700, 30000, total - 1, 577};
  for (const std::int64_t pos : positions) {
    ASSERT_TRUE(source->Seek(pos)) << pos;
    std::vector<float> got(2 * 600);
    std::int64_t n = 0;
    while (n < 600) {
      // Read may return fewer frames than asked for, for example at the end of a decoded block, so
      // the loop goes on until it has 600 or the source ends.
      const std::int64_t r = source->Read(got.data() + n * 2, 600 - n);
      if (r <= 0) break;
      n += r;
    }
    // Near the end fewer frames are left: total - 700 still yields 600, but total - 1 must yield
    // exactly one.
    ASSERT_EQ(n, std::min<std::int64_t>(600, total - pos)) << "at " << pos;
    // Frame pos begins at float pos * 2 in the linear read, so both buffers are compared channel
    // by channel. With a tolerance of 0 each float has to be equal.
    for (std::int64_t i = 0; i < n * 2; ++i)
      ASSERT_NEAR(got[std::size_t(i)], all[std::size_t(pos * 2 + i)], GetParam().tolerance)
          << "at " << pos << " sample " << i;
  }
  // The length itself is a valid target: the seek succeeds and the next read gives 0. One frame
  // further, or a negative position, must be refused.
  EXPECT_TRUE(source->Seek(source->LengthFrames()));
  float buf[8];
  EXPECT_EQ(source->Read(buf, 4), 0);
  EXPECT_FALSE(source->Seek(source->LengthFrames() + 1));
  EXPECT_FALSE(source->Seek(-1));
}

INSTANTIATE_TEST_SUITE_P(Files, SeekTest,
                         // FFmpeg's AAC decoder is not bit-identical after a flush (measured up to
                         // 0.03 in the last frame); the sweep moves by 0.28 a sample there.
                         ::testing::Values(SeekCase{"sweep.wav", 0}, SeekCase{"sweep.flac", 0},
                                           SeekCase{"sweep.mp3", 0}, SeekCase{"vbr.mp3", 0},
                                           SeekCase{"sweep.ogg", 0}, SeekCase{"sweep.m4a", 0.05f},
                                           SeekCase{"tone440.aiff", 0}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// --- reverse ----------------------------------------------------------------

class ReverseTest : public ::testing::TestWithParam<const char*> {};

// Reads the file forwards, then through a reverse source, and compares each frame with its mirror
// image: reversed frame i is forward frame total - 1 - i. With 88200 frames, the first one out is
// forward frame 88199.
TEST_P(ReverseTest, YieldsTheForwardSamplesReversed) {
  const std::string path = Media(QString::fromLatin1(GetParam()));
  auto forward = kva::OpenFile(path);
  ASSERT_TRUE(forward);
  const std::vector<float> all = ReadAll(*forward);
  const std::int64_t total = std::int64_t(all.size() / 2);

  // The reverse source gets a file source of its own, since `forward` has already been read to its
  // end and serves only for the stated length and rate. If the file does not open, the null result
  // is caught by the assertion below.
  auto reversed = kva::MakeReverse(kva::OpenFile(path));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->LengthFrames(), forward->LengthFrames());
  EXPECT_EQ(reversed->SampleRate(), forward->SampleRate());
  const std::vector<float> back = ReadAll(*reversed, 3000);  // odd chunks cross the inner blocks
  ASSERT_EQ(std::int64_t(back.size() / 2), total);
  for (std::int64_t i = 0; i < total; ++i) {
    // Only the order of the frames turns round. Left stays left and right stays right, so
    // reversing the plain float array would fail here by swapping the channels.
    ASSERT_EQ(back[std::size_t(2 * i)], all[std::size_t(2 * (total - 1 - i))]) << i;
    ASSERT_EQ(back[std::size_t(2 * i + 1)], all[std::size_t(2 * (total - 1 - i) + 1)]) << i;
  }

  // Positions count from the original's end.
  for (const std::int64_t k : {std::int64_t(0), std::int64_t(5000), total - 10}) {
    // After Seek(k) the first frame is forward frame total - 1 - k: for k = 5000 of 88200 that is
    // 83199. The last start, total - 10, reads down to forward frame 0, which shows that the
    // beginning of the file can be reached after a jump.
    ASSERT_TRUE(reversed->Seek(k)) << k;
    float buf[2 * 10];
    ASSERT_EQ(reversed->Read(buf, 10), 10) << k;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(buf[2 * i], all[std::size_t(2 * (total - 1 - k - i))]) << k << ' ' << i;
  }
  EXPECT_FALSE(reversed->Seek(total + 1));
}

INSTANTIATE_TEST_SUITE_P(Files, ReverseTest, ::testing::Values("sweep.wav", "sweep.mp3"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST(ReverseSource, NeedsASeekableSource) {
  // A null source gives a null result instead of a crash. So the result of OpenFile can be passed
  // straight in, and a file that failed to open needs only one check afterwards.
  EXPECT_FALSE(kva::MakeReverse(nullptr));
}

// --- damaged and foreign input ----------------------------------------------

struct BadCase {
  const char* file;
  int error;  // expected error, or 0 when a clean, shorter decode is also right
};

class BadInputTest : public ::testing::TestWithParam<BadCase> {};

// Cases with an error code must be refused by the open and the probe alike, with that same code.
// Cases with 0 may either be refused as a wrong format or decode to something shorter than the
// full tone that ends normally.
TEST_P(BadInputTest, FailsWithTheRightCodeOrEndsCleanly) {
  const QString name = QString::fromLatin1(GetParam().file);
  // Two cases are not files made by Media(): a path where nothing exists, and a folder whose name
  // ends in .mp3, so that its extension looks like audio.
  const std::string path = name == QLatin1String("missing.mp3")
                               ? kvtest::MakeFolder(QStringLiteral("media")).toStdString() + "/missing.mp3"
                           : name == QLatin1String("folder")
                               ? kvtest::MakeFolder(QStringLiteral("media/folder.mp3")).toStdString()
                               : Media(name);
  auto source = kva::OpenFile(path);
  if (GetParam().error != 0) {
    EXPECT_FALSE(source);
    // LastError() reports on the most recent call, so it has to be read before ProbeFile runs and
    // sets it again.
    EXPECT_EQ(kva::LastError(), GetParam().error);
    kva::SourceFacts facts;
    EXPECT_FALSE(kva::ProbeFile(path, facts));
    EXPECT_EQ(kva::LastError(), GetParam().error);
    return;
  }
  // For random bytes or a cut file a refusal is acceptable too, but only with the format code: the
  // file exists and can be opened, so ErrFileOpen would be wrong.
  if (!source) {
    EXPECT_EQ(kva::LastError(), kva::ErrFileFormat);
    return;
  }
  const std::vector<float> all = ReadAll(*source);
  EXPECT_LT(std::int64_t(all.size() / 2), kFrames);
  // Damaged data may decode to noise, but a NaN or an infinity must not come out, since it would
  // spread through whatever arithmetic later uses the samples.
  for (float v : all) ASSERT_TRUE(std::isfinite(v));
  float buf[8];
  EXPECT_EQ(source->Read(buf, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInputTest,
                         ::testing::Values(BadCase{"missing.mp3", kva::ErrFileOpen},
                                           BadCase{"folder", kva::ErrFileOpen},
                                           BadCase{"empty.mp3", kva::ErrFileFormat},
                                           BadCase{"text.mp3", kva::ErrFileFormat},
                                           BadCase{"random.bin", 0}, BadCase{"random.wav", 0},
                                           BadCase{"truncated.mp3", 0}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST(FileSource, TruncatedMp3DecodesItsFirstHalf) {
  auto source = kva::OpenFile(Media(QStringLiteral("truncated.mp3")));
  ASSERT_TRUE(source);
  const std::vector<float> all = ReadAll(*source);
  // Half the bytes of a file at a steady bit rate hold about half the time: 44100 frames, give or
  // take 4000, which is about 90 ms. The pitch check below shows that what comes out is still the
  // tone.
  EXPECT_NEAR(double(all.size() / 2), kFrames / 2.0, 4000.0);
  EXPECT_NEAR(Frequency(all, 44100), 440.0, 2.0);
}

// --- probe ------------------------------------------------------------------

class ProbeTest : public ::testing::TestWithParam<FormatCase> {};

// The yardstick is the number of frames a full decode produces, not the length the opened source
// states, so an error shared by the probe and the source's own length would still be noticed.
TEST_P(ProbeTest, AgreesWithAFullDecode) {
  const std::string path = Media(QString::fromLatin1(GetParam().file));
  kva::SourceFacts facts;
  ASSERT_TRUE(kva::ProbeFile(path, facts)) << kva::LastError();
  auto source = kva::OpenFile(path);
  ASSERT_TRUE(source);
  const std::int64_t decoded = std::int64_t(ReadAll(*source).size() / 2);
  EXPECT_EQ(facts.SampleRate, source->SampleRate());
  EXPECT_EQ(facts.FileSize, QFileInfo(QString::fromStdString(path)).size());
  EXPECT_GT(facts.BitRate, 0);
  // One per cent is 88200 / 100 = 882 frames for the 44100 Hz files and 960 of 96000 for
  // rate48.mp3.
  if (GetParam().lengthTolerance == 0)
    EXPECT_EQ(facts.LengthFrames, decoded);
  else
    EXPECT_NEAR(double(facts.LengthFrames), double(decoded), double(GetParam().lengthTolerance));
}

// Lossless and gapless files agree exactly; MP3 within 1 %.
INSTANTIATE_TEST_SUITE_P(Files, ProbeTest,
                         ::testing::Values(FormatCase{"tone440.wav", 0}, FormatCase{"tone440.flac", 0},
                                           FormatCase{"tone440.aiff", 0}, FormatCase{"tone440.ogg", 0},
                                           FormatCase{"tone440.m4a", 0}, FormatCase{"rate48.flac", 0},
                                           FormatCase{"tone440.mp3", kFrames / 100},
                                           FormatCase{"vbr.mp3", kFrames / 100},
                                           FormatCase{"noxing.mp3", kFrames / 100},
                                           FormatCase{"rate48.mp3", 960}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// FLAC facts come from the STREAMINFO block, behind an ID3v2 tag too; a
// header that does not say the length leaves the file to FFmpeg (which does
// not know it either without decoding).
TEST(ProbeFile, FlacHeaderAgreesWithFFmpeg) {
  // The untouched file supplies the expected facts, and two altered copies are then held against
  // them.
  const std::string plain = Media(QStringLiteral("tone440.flac"));
  kva::SourceFacts expected;
  ASSERT_TRUE(kva::ProbeFile(plain, expected));
  const QString folder = kvtest::FreshFolder();
  const QByteArray bytes = kvtest::ReadBytes(QString::fromStdString(plain));
  struct Case {
    const char* name;
    QByteArray content;
  };
  QByteArray noLength = bytes;
  // Four bytes of "fLaC" and a four-byte block header put STREAMINFO at offset 8. Its 36-bit
  // sample count takes the low half of byte 13 and bytes 14 to 17. The mask 0xF0 keeps the high
  // half of byte 13, which belongs to the bits per sample; the other four bytes become 0. A count
  // of 0 means "unknown" in FLAC.
  for (int i = 8 + 13; i < 8 + 18; ++i) noLength[i] = char(i == 8 + 13 ? noLength[i] & 0xF0 : 0);
  // The length 10 has to be given because the literal contains zero bytes, where a plain C string
  // would end. The last four bytes are the tag size with seven bits in each byte: 00 00 02 00 is 2
  // * 128 = 256, the number of zeros appended next.
  QByteArray id3("ID3\x03\x00\x00\x00\x00\x02\x00", 10);  // 256 bytes of padding
  id3.append(QByteArray(256, '\0'));
  const Case cases[] = {{"id3.flac", id3 + bytes}, {"nolength.flac", noLength}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = folder + QLatin1Char('/') + QLatin1String(c.name);
    ASSERT_TRUE(kvtest::WriteBytes(path, c.content));
    kva::SourceFacts facts;
    ASSERT_TRUE(kva::ProbeFile(path.toStdString(), facts)) << kva::LastError();
    EXPECT_EQ(facts.SampleRate, expected.SampleRate);
    // Without a sample count the duration is open, and with it the bit rate, so only the sample
    // rate is compared for this copy.
    if (QLatin1String(c.name) == QLatin1String("nolength.flac")) continue;
    EXPECT_EQ(facts.LengthFrames, expected.LengthFrames);
    // The tag in front adds 10 + 256 = 266 bytes to the file. They must not be counted as audio,
    // or the bit rate below would rise as well.
    EXPECT_EQ(facts.AudioBytes, expected.AudioBytes);
    EXPECT_EQ(facts.BitRate, expected.BitRate);
  }
}

TEST(ProbeFile, BitRateOfMp3) {
  kva::SourceFacts facts;
  ASSERT_TRUE(kva::ProbeFile(Media(QStringLiteral("tone440.mp3")), facts));
  EXPECT_EQ(facts.BitRate, 128);
  ASSERT_TRUE(kva::ProbeFile(Media(QStringLiteral("noxing.mp3")), facts));
  // This file has no info tag, so the rate has to be right without one; 128 is what lame was told
  // to use.
  EXPECT_EQ(facts.BitRate, 128);
  ASSERT_TRUE(kva::ProbeFile(Media(QStringLiteral("vbr.mp3")), facts));
  // The average of a variable rate depends on the signal, so only the limits are checked: 32 and
  // 320 kbit/s are the lowest and highest rates of MPEG-1 Layer III.
  EXPECT_GT(facts.BitRate, 32);
  EXPECT_LT(facts.BitRate, 320);
}

// --- local files never reach the network ------------------------------------

// A TCP port on 127.0.0.1 that listens but never accepts: a client connects
// (the kernel queues it), sends its request and waits for an answer forever.
class SilentListener {
 public:
  SilentListener() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec. A child made by fork
    // alone, as in RunInChild, still has its copy.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so bind lets the kernel pick a free port and parallel runs do not
    // collide. Only getsockname, called after bind, tells which one it was; it overwrites addr,
    // from which the port is read below. The chain stops at the first call that fails.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to something else.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }
  // True when a client has connected (its connection waits in the queue).
  bool Contacted() const {
    // On a listening socket POLLIN means that a connection is waiting to be accepted. The timeout
    // of 0 makes poll return at once, so this can be asked after the child has ended without
    // delaying the test.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs `work` in a child process and returns its exit code; -1 when it was
// still running after `guardMs` (a hang), and then it is killed.
int RunInChild(const std::function<int()>& work, int guardMs) {
  // The child works on a copy of the parent's memory, so only its exit code comes back: `work` has
  // to express its result as a number from 0 to 255, and a test failure recorded in the child
  // would be lost. The negative results cannot be mistaken for exit codes: -1 is a hang, -2 a
  // failed fork, -3 an end by a signal such as a crash.
  const pid_t pid = fork();
  // _exit ends the child without exit handlers and without flushing stdio buffers copied from the
  // parent, so output is not printed twice and the child does not go on to run the remaining
  // tests.
  if (pid == 0) _exit(work());
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child is running. Once it has ended, the same call
  // collects it and fills in status.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // A killed child remains as a zombie until it is waited for; after SIGKILL this wait is
      // short.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Both the probe and the open of a file: 0 when both refused it with `error`.
int ProbeAndOpenRefuse(const std::string& path, int error) {
  kva::SourceFacts facts;
  // The result is 1 when the probe accepted the file or gave another code, 2 when the open did, so
  // the exit code tells which of the two went wrong. LastError() is evaluated straight after its
  // own call.
  if (kva::ProbeFile(path, facts) || kva::LastError() != error) return 1;
  if (kva::OpenFile(path) || kva::LastError() != error) return 2;
  return 0;
}

struct PlaylistCase {
  const char* name;
  const char* text;  // %1: the port of the listener
};

class HostileFileTest : public ::testing::TestWithParam<PlaylistCase> {};

// A playlist's text in a file with an audio name is not audio; its
// addresses are never fetched, not even from a server that never answers.
TEST_P(HostileFileTest, NeverFetchesTheAddressesInIt) {
  // Has to exist before the file is written, because the text contains its port, and has to stay
  // open until the child is done, or a connection would be refused instead of left waiting.
  SilentListener listener;
  const QString folder = kvtest::FreshFolder();
  const QString path = folder + QLatin1Char('/') + QString::fromLatin1(GetParam().name);
  kvtest::WriteTextFile(path, QString::fromLatin1(GetParam().text).arg(listener.Port()));
  // Runs in a child because a wait on the silent server would block the whole test program; after
  // 60 seconds it counts as hung.
  const int code = RunInChild([&] { return ProbeAndOpenRefuse(path.toStdString(), kva::ErrFileFormat); }, 60000);
  EXPECT_NE(code, -1) << "the probe hung on the network";
  EXPECT_EQ(code, 0);
  // Catches what the exit code cannot: a client that connected, gave up quickly and then refused
  // the file with the right code.
  EXPECT_FALSE(listener.Contacted()) << "a request went to the address in the file";
}

// FFmpeg recognises HLS playlists and concat scripts by their first line, so an audio extension
// alone does not keep such a file from being taken for a playlist. The cases combine both kinds of
// text with different audio extensions.
INSTANTIATE_TEST_SUITE_P(
    Files, HostileFileTest,
    ::testing::Values(
        PlaylistCase{"hls.mp3",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:%1/seg.mp3\n#EXT-X-ENDLIST\n"},
        PlaylistCase{"variant.m4a",
                     "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000\nhttp://127.0.0.1:%1/live.m3u8\n"},
        PlaylistCase{"hls.flac", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:10,\nhttp://127.0.0.1:%1/a.aac\n"},
        PlaylistCase{"concat.wav", "ffconcat version 1.0\nfile 'http://127.0.0.1:%1/a.wav'\n"}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// Opening a FIFO for reading normally blocks until some process opens it for writing, and here
// none ever does. The work therefore runs in a child with a time limit, and the refusal must be
// ErrFileOpen, since there is no content to judge.
TEST(LocalFile, FifoIsRefusedWithoutWaitingForAWriter) {
  const QString path = kvtest::FreshFolder() + QStringLiteral("/pipe.mp3");
  ASSERT_EQ(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
  const int code = RunInChild([&] { return ProbeAndOpenRefuse(path.toStdString(), kva::ErrFileOpen); }, 60000);
  EXPECT_NE(code, -1) << "opening waited for a writer";
  EXPECT_EQ(code, 0);
}

// --- bit rate of the audio bytes ----------------------------------------------

// A real JPEG of noise, which compresses badly: about 30 KB or 3 MB.
QString Cover(bool large) {
  const QString path = kvtest::MakeFolder(QStringLiteral("media")) + (large ? "/large.jpg" : "/small.jpg");
  // The nullsrc input has no end, so -frames:v 1 is what stops ffmpeg. geq fills the brightness
  // with random values and sets both colour planes to 128, which is neutral grey. The sizes
  // 200x200 and 2000x2000 differ a hundredfold in pixels, and so roughly in bytes.
  if (!QFileInfo::exists(path))
    Require(QStringLiteral("ffmpeg"),
            {"-v", "error", "-y", "-f", "lavfi", "-i",
             QStringLiteral("nullsrc=s=%1,geq=random(1)*255:128:128").arg(large ? "2000x2000" : "200x200"),
             "-frames:v", "1", "-q:v", "1", path});
  return path;
}

// Tags added by mutagen to a copy of a file: (file, cover) -> python.
struct TagCase {
  // File name of the tagged copy.
  const char* name;
  const char* source;  // a file Media() makes
  bool largeCover;
  const char* script;  // python with f = the file, c = the cover's bytes
};

class AudioBytesTest : public ::testing::TestWithParam<TagCase> {};

// Adds a title or a picture to a copy of a file and checks that duration, bit rate and audio bytes
// stay as they were while the file grows. Ten seconds at 192 kbit/s are 240000 bytes; if a 3 MB
// cover counted as audio, the rate would come out near 2600.
TEST_P(AudioBytesTest, TagsAndPicturesAreNotAudio) {
  const TagCase& c = GetParam();
  const std::string plain = Media(QString::fromLatin1(c.source));
  const QString tagged = kvtest::FreshFolder() + QLatin1Char('/') + QString::fromLatin1(c.name);
  // Works on a copy so that the file from Media(), which other tests share, stays untagged.
  // QFile::copy does not overwrite an existing file, hence the fresh folder.
  ASSERT_TRUE(QFile::copy(QString::fromStdString(plain), tagged));
  // With python's -c option the arguments after the script start at sys.argv[1], so f is the
  // tagged copy and c the content of the cover. The case's own script follows these lines.
  const QString script = QStringLiteral("import sys\nf = sys.argv[1]\nc = open(sys.argv[2], 'rb').read()\n") +
                         QString::fromLatin1(c.script);
  Require(QStringLiteral("/usr/bin/python3"), {"-c", script, tagged, Cover(c.largeCover)});
  // Proves that the script really stored the picture. Otherwise the comparisons below would hold
  // simply because the two files were the same.
  ASSERT_GT(QFileInfo(tagged).size(), QFileInfo(QString::fromStdString(plain)).size() + (c.largeCover ? 2000000 : 20000));

  kva::FileInfo before, after;
  ASSERT_TRUE(kva::ReadFileInfo(plain, before));
  ASSERT_TRUE(kva::ReadFileInfo(tagged.toStdString(), after)) << kva::LastError();
  EXPECT_EQ(after.Duration, before.Duration);
  EXPECT_EQ(after.BitRate, before.BitRate);
  // The file size, unlike the audio bytes, does include the tags.
  EXPECT_EQ(after.FileSize, QFileInfo(tagged).size());
  auto plainSource = kva::OpenFile(plain);
  auto taggedSource = kva::OpenFile(tagged.toStdString());
  ASSERT_TRUE(plainSource && taggedSource);
  EXPECT_EQ(taggedSource->AudioBytes(), plainSource->AudioBytes());
  if (QString::fromLatin1(c.source).endsWith(QLatin1String(".mp3"))) {
    // lame's CBR file is audio from its first byte.
    EXPECT_EQ(plainSource->AudioBytes(), QFileInfo(QString::fromStdString(plain)).size());
    EXPECT_NEAR(after.BitRate, 192, 2);
  }
}

// The tags lie in different places: ID3v2 at the front, APEv2 and ID3v1 at the end, and in FLAC,
// MP4 and Ogg inside the container, in Ogg as base64 text. Saving with v1=2 makes mutagen create
// an ID3v1 tag as well, so ape_v1.mp3 ends with two tags in a row.
INSTANTIATE_TEST_SUITE_P(
    Files, AudioBytesTest,
    ::testing::Values(
        TagCase{"cover30k.mp3", "cbr192.mp3", false, "from mutagen.id3 import ID3, APIC, TIT2\n"
                                                      "t = ID3()\nt.add(TIT2(encoding=3, text='Song'))\n"
                                                      "t.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='', data=c))\n"
                                                      "t.save(f, v2_version=3)\n"},
        TagCase{"cover3m.mp3", "cbr192.mp3", true, "from mutagen.id3 import ID3, APIC, TIT2\n"
                                                    "t = ID3()\nt.add(TIT2(encoding=3, text='Song'))\n"
                                                    "t.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='', data=c))\n"
                                                    "t.save(f, v2_version=4)\n"},
        TagCase{"cover3m_v1.mp3", "cbr192.mp3", true, "from mutagen.id3 import ID3, APIC, TIT2\n"
                                                       "t = ID3()\nt.add(TIT2(encoding=3, text='Song'))\n"
                                                       "t.add(APIC(encoding=3, mime='image/jpeg', type=3, desc='', data=c))\n"
                                                       "t.save(f, v1=2)\n"},
        TagCase{"ape_v1.mp3", "cbr192.mp3", true, "from mutagen.apev2 import APEv2, APEValue, BINARY\n"
                                                   "from mutagen.id3 import ID3, TIT2\n"
                                                   "a = APEv2()\na['Title'] = 'Song'\n"
                                                   "a['Cover Art (Front)'] = APEValue(b'cover.jpg\\x00' + c, BINARY)\n"
                                                   "a.save(f)\n"
                                                   "t = ID3()\nt.add(TIT2(encoding=3, text='Song'))\nt.save(f, v1=2)\n"},
        TagCase{"cover.flac", "tone440.flac", true, "from mutagen.flac import FLAC, Picture\n"
                                                     "t = FLAC(f)\np = Picture()\np.type = 3\np.mime = 'image/jpeg'\n"
                                                     "p.data = c\nt.add_picture(p)\nt.save()\n"},
        TagCase{"cover.m4a", "tone440.m4a", true, "from mutagen.mp4 import MP4, MP4Cover\n"
                                                   "t = MP4(f)\nt['covr'] = [MP4Cover(c, MP4Cover.FORMAT_JPEG)]\nt.save()\n"},
        TagCase{"cover.ogg", "tone440.ogg", true, "import base64\nfrom mutagen.oggvorbis import OggVorbis\n"
                                                   "from mutagen.flac import Picture\n"
                                                   "t = OggVorbis(f)\np = Picture()\np.type = 3\np.mime = 'image/jpeg'\n"
                                                   "p.data = c\n"
                                                   "t['metadata_block_picture'] = [base64.b64encode(p.write()).decode()]\n"
                                                   "t.save()\n"}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

}  // namespace
