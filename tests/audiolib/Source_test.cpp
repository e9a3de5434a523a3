// File sources: formats, decoded content, exact seeking, reverse play,
// damaged input and the fast probe, on files made by sox, lame and ffmpeg.
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audiolib/Errors.h"
#include "audiolib/Source.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace {

constexpr double kSeconds = 2.0;
constexpr std::int64_t kFrames = 88200;  // kSeconds at 44100 Hz

void Require(const QString& program, const QStringList& args) {
  QByteArray err;
  ASSERT_EQ(kvtest::RunProgram(program, args, nullptr, &err), 0) << program.toStdString() << ": " << err.toStdString();
}

// The test files, each made on first use in this process.
std::string Media(const QString& name) {
  const QString dir = kvtest::MakeFolder(QStringLiteral("media"));
  const QString path = dir + QLatin1Char('/') + name;
  if (QFileInfo::exists(path)) return path.toStdString();
  const QString wav = dir + QStringLiteral("/tone-src.wav");
  if (name.endsWith(QLatin1String(".m4a"))) {
    // FFmpeg's own AAC encoder, from the WAV of the same name.
    const QString source = QString::fromStdString(Media(QString(name).replace(QLatin1String(".m4a"), QLatin1String(".wav"))));
    Require(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-y", "-i", source, "-c:a", "aac", "-b:a", "128k", path});
  } else if (name.startsWith(QLatin1String("tone440."))) {
    kvtest::MakeTone(path, 440, kSeconds);
  } else if (name == QLatin1String("vbr.mp3") || name == QLatin1String("noxing.mp3")) {
    kvtest::MakeTone(wav, 440, kSeconds);
    const QStringList mode = name == QLatin1String("vbr.mp3") ? QStringList{"-V", "2"} : QStringList{"-t", "-b", "128"};
    Require(QStringLiteral("lame"), QStringList{"--quiet"} + mode + QStringList{wav, path});
  } else if (name.startsWith(QLatin1String("mono."))) {
    kvtest::MakeTone(path, 440, kSeconds, 0.5, 44100, 1);
  } else if (name.startsWith(QLatin1String("rate48."))) {
    kvtest::MakeTone(path, 1000, kSeconds, 0.5, 48000, 2);
  } else if (name.startsWith(QLatin1String("sweep."))) {
    kvtest::MakeSweep(path, 200, 4000, kSeconds);
  } else if (name == QLatin1String("empty.mp3")) {
    kvtest::WriteBytes(path, QByteArray());
  } else if (name == QLatin1String("text.mp3")) {
    kvtest::WriteBytes(path, QByteArray("This is a plain text file, not audio at all.\n").repeated(200));
  } else if (name == QLatin1String("random.wav") || name == QLatin1String("random.bin")) {
    QByteArray bytes(64 * 1024, '\0');
    QRandomGenerator rng(42);
    for (char& c : bytes) c = char(rng.bounded(256));
    kvtest::WriteBytes(path, bytes);
  } else if (name == QLatin1String("truncated.mp3")) {
    const QByteArray whole = kvtest::ReadBytes(QString::fromStdString(Media(QStringLiteral("tone440.mp3"))));
    kvtest::WriteBytes(path, whole.left(whole.size() / 2));
  }
  return path.toStdString();
}

std::vector<float> ReadAll(kva::Source& s, std::int64_t chunk = 4096) {
  std::vector<float> all;
  std::vector<float> buf(std::size_t(chunk) * 2);
  for (;;) {
    const std::int64_t n = s.Read(buf.data(), chunk);
    if (n <= 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n * 2);
  }
  return all;
}

// Frequency of the left channel from its sign changes, over the middle of the signal.
double Frequency(const std::vector<float>& samples, int rate) {
  const std::size_t frames = samples.size() / 2;
  const std::size_t from = frames / 10, to = frames - frames / 10;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((samples[2 * (i - 1)] < 0) != (samples[2 * i] < 0)) ++crossings;
  return crossings / 2.0 / (double(to - from) / rate);
}

float Peak(const std::vector<float>& samples) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  return peak;
}

// --- formats --------------------------------------------------------------

struct FormatCase {
  const char* file;
  std::int64_t lengthTolerance;  // frames; 0 means exact
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, OpensWithRateLengthAndTone) {
  const std::string path = Media(QString::fromLatin1(GetParam().file));
  auto source = kva::OpenFile(path);
  ASSERT_TRUE(source) << kva::LastError();
  EXPECT_EQ(source->SampleRate(), 44100);
  EXPECT_NEAR(double(source->LengthFrames()), double(kFrames), double(GetParam().lengthTolerance));
  EXPECT_EQ(source->FileSize(), QFileInfo(QString::fromStdString(path)).size());
  EXPECT_GT(source->BitRate(), 0);
  EXPECT_TRUE(source->Seekable());
  EXPECT_FALSE(source->Live());

  const std::vector<float> all = ReadAll(*source);
  const std::int64_t decoded = std::int64_t(all.size() / 2);
  EXPECT_NEAR(double(decoded), double(kFrames), double(GetParam().lengthTolerance));
  if (GetParam().lengthTolerance == 0) {
    EXPECT_EQ(decoded, source->LengthFrames());
  }
  EXPECT_NEAR(Frequency(all, 44100), 440.0, 2.0);
  EXPECT_NEAR(Peak(all), 0.5f, 0.05f);
  float buf[16];
  EXPECT_EQ(source->Read(buf, 8), 0) << "stays at the end";
}

INSTANTIATE_TEST_SUITE_P(Files, FormatTest,
                         ::testing::Values(FormatCase{"tone440.wav", 0}, FormatCase{"tone440.flac", 0},
                                           FormatCase{"tone440.aiff", 0}, FormatCase{"tone440.ogg", 0},
                                           FormatCase{"tone440.mp3", 0}, FormatCase{"vbr.mp3", 0},
                                           FormatCase{"tone440.m4a", 0}, FormatCase{"noxing.mp3", 2000}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

TEST(FileSource, MonoIsDuplicatedAtFullLevel) {
  for (const char* file : {"mono.wav", "mono.mp3"}) {
    auto source = kva::OpenFile(Media(QString::fromLatin1(file)));
    ASSERT_TRUE(source) << file;
    const std::vector<float> all = ReadAll(*source);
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

TEST_P(SeekTest, LandsOnTheSameSamplesAsALinearRead) {
  const std::string path = Media(QString::fromLatin1(GetParam().file));
  auto linear = kva::OpenFile(path);
  ASSERT_TRUE(linear);
  const std::vector<float> all = ReadAll(*linear);
  const std::int64_t total = std::int64_t(all.size() / 2);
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
      const std::int64_t r = source->Read(got.data() + n * 2, 600 - n);
      if (r <= 0) break;
      n += r;
    }
    ASSERT_EQ(n, std::min<std::int64_t>(600, total - pos)) << "at " << pos;
    for (std::int64_t i = 0; i < n * 2; ++i)
      ASSERT_NEAR(got[std::size_t(i)], all[std::size_t(pos * 2 + i)], GetParam().tolerance)
          << "at " << pos << " sample " << i;
  }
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

TEST_P(ReverseTest, YieldsTheForwardSamplesReversed) {
  const std::string path = Media(QString::fromLatin1(GetParam()));
  auto forward = kva::OpenFile(path);
  ASSERT_TRUE(forward);
  const std::vector<float> all = ReadAll(*forward);
  const std::int64_t total = std::int64_t(all.size() / 2);

  auto reversed = kva::MakeReverse(kva::OpenFile(path));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->LengthFrames(), forward->LengthFrames());
  EXPECT_EQ(reversed->SampleRate(), forward->SampleRate());
  const std::vector<float> back = ReadAll(*reversed, 3000);  // odd chunks cross the inner blocks
  ASSERT_EQ(std::int64_t(back.size() / 2), total);
  for (std::int64_t i = 0; i < total; ++i) {
    ASSERT_EQ(back[std::size_t(2 * i)], all[std::size_t(2 * (total - 1 - i))]) << i;
    ASSERT_EQ(back[std::size_t(2 * i + 1)], all[std::size_t(2 * (total - 1 - i) + 1)]) << i;
  }

  // Positions count from the original's end.
  for (const std::int64_t k : {std::int64_t(0), std::int64_t(5000), total - 10}) {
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
  EXPECT_FALSE(kva::MakeReverse(nullptr));
}

// --- damaged and foreign input ----------------------------------------------

struct BadCase {
  const char* file;
  int error;  // expected error, or 0 when a clean, shorter decode is also right
};

class BadInputTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInputTest, FailsWithTheRightCodeOrEndsCleanly) {
  const QString name = QString::fromLatin1(GetParam().file);
  const std::string path = name == QLatin1String("missing.mp3")
                               ? kvtest::MakeFolder(QStringLiteral("media")).toStdString() + "/missing.mp3"
                           : name == QLatin1String("folder")
                               ? kvtest::MakeFolder(QStringLiteral("media/folder.mp3")).toStdString()
                               : Media(name);
  auto source = kva::OpenFile(path);
  if (GetParam().error != 0) {
    EXPECT_FALSE(source);
    EXPECT_EQ(kva::LastError(), GetParam().error);
    kva::SourceFacts facts;
    EXPECT_FALSE(kva::ProbeFile(path, facts));
    EXPECT_EQ(kva::LastError(), GetParam().error);
    return;
  }
  if (!source) {
    EXPECT_EQ(kva::LastError(), kva::ErrFileFormat);
    return;
  }
  const std::vector<float> all = ReadAll(*source);
  EXPECT_LT(std::int64_t(all.size() / 2), kFrames);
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
  EXPECT_NEAR(double(all.size() / 2), kFrames / 2.0, 4000.0);
  EXPECT_NEAR(Frequency(all, 44100), 440.0, 2.0);
}

// --- probe ------------------------------------------------------------------

class ProbeTest : public ::testing::TestWithParam<FormatCase> {};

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

TEST(ProbeFile, BitRateOfMp3) {
  kva::SourceFacts facts;
  ASSERT_TRUE(kva::ProbeFile(Media(QStringLiteral("tone440.mp3")), facts));
  EXPECT_EQ(facts.BitRate, 128);
  ASSERT_TRUE(kva::ProbeFile(Media(QStringLiteral("noxing.mp3")), facts));
  EXPECT_EQ(facts.BitRate, 128);
  ASSERT_TRUE(kva::ProbeFile(Media(QStringLiteral("vbr.mp3")), facts));
  EXPECT_GT(facts.BitRate, 32);
  EXPECT_LT(facts.BitRate, 320);
}

}  // namespace
