// The equalizer and the compressor: the gains text, presets, settings that
// make no sense, what the effects do to real sound on decode-only channels,
// and switching them while a track plays on a real sound server.
#include "audio/FX_kv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/MediaFiles.h"
#include "support/PulseServer.h"
#include "support/TestEnv.h"

namespace {

// Counts the chain's broadcasts.
class TkvFXRecorder : public TKivoObject {
  Q_OBJECT
 public:
  // The counters are public so that a test can set them back to 0 once the notices from starting
  // up have passed.
  TkvFXRecorder() {
    SetHandler(PM_EQUALIZERCHANGED, [this](TkvMessage&) { ++equalizer; });
    SetHandler(PM_COMPRESSORCHANGED, [this](TkvMessage&) { ++compressor; });
  }
  int equalizer = 0;
  int compressor = 0;
};

// The message boxes shown so far, as the test main logs them.
QStringList Boxes() {
  // The log grows over the whole run, so tests compare its length before and after a step and do
  // not expect it to start empty.
  const QString log = kvtest::ReadTextFile(QFile::decodeName(qgetenv("KIVO_MESSAGE_LOG")));
  return log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Makes a sound file with sox on first use and returns its path. A file that exists is used as it
// is, so one name must go with one set of arguments: changing them under an old name has no effect
// while the old file is there.
QString Media(const QString& name, const QStringList& soxArgs) {
  const QString path = kvtest::MakeFolder("media") + "/" + name;
  if (!QFile::exists(path)) {
    // -n means no input file. The effects have to follow the output path, which is why soxArgs is
    // appended last.
    QStringList args{"-n", "-r", "44100", "-c", "2", "-b", "16", path};
    args += soxArgs;
    EXPECT_EQ(kvtest::RunProgram("sox", args), 0) << args.join(' ').toStdString();
  }
  return path;
}

// Made once and then reused, so the pass with effects and the one without read the same random
// samples and can be compared.
QString Noise() { return Media("noise.wav", {"synth", "3", "whitenoise", "vol", "0.25"}); }

std::vector<double> Gains(const TkvEqualizer& eq) {
  std::vector<double> g;
  for (int i = 0; i < TkvEqualizer::BandCount; ++i) g.push_back(eq.Band(i).Gain());
  return g;
}

// Fixture for the effects without an audible output: the tests pull samples from decode-only
// channels themselves, so the results do not depend on timing.
class FXTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kva::InitOptions options;
    options.ForceNoSound = true;
    ASSERT_TRUE(kva::Init(options));
    // The first call makes the effect chain. It must exist before a channel is announced, or
    // nothing would hear the message and attach the effects.
    FXItems();
  }
  void TearDown() override {
    // The channels go first, then the effects that hold handles on them, and the sound library
    // last, as the other two still need it.
    for (kva::Handle h : channels) kva::StreamFree(h);
    FreeSingletons();
    kva::Free();
  }

  TkvEqualizer& Equalizer() { return *FXItems().EffectOf<TkvEqualizer>(); }
  TkvCompressor& Compressor() { return *FXItems().EffectOf<TkvCompressor>(); }

  // Opens a channel without announcing it, so no effect is attached: this is how the tests get the
  // untouched signal. TearDown frees what is collected here.
  kva::Handle Open(const QString& file) {
    const kva::Handle h = kva::StreamCreateFile(file.toStdString(), kva::FlagDecode);
    EXPECT_NE(h, 0u);
    channels.push_back(h);
    return h;
  }
  // A decode-only channel announced on slot 0, as the engine does.
  kva::Handle Announce(const QString& file) {
    const kva::Handle h = Open(file);
    // The message is handled before SendToAll returns, so the effects that are on are attached
    // before the first sample is pulled.
    SendToAll(PM_CHANNELNEW, qintptr(h), 0);
    return h;
  }
  static std::vector<float> PullAll(kva::Handle h) {
    std::vector<float> all, buffer(8192 * 2);
    // The length is in bytes and a sample has four of them, hence * 4 going in and / 4 coming out.
    // Both 0 at the end and a negative error value stop the loop.
    for (std::int64_t got; (got = kva::ChannelGetData(h, buffer.data(), std::int64_t(buffer.size() * 4))) > 0;)
      all.insert(all.end(), buffer.begin(), buffer.begin() + got / 4);
    return all;
  }

  std::vector<kva::Handle> channels;
};

// ---------------------------------------------------------------------------
// The gains text

struct GainsCase {
  const char* name;
  const char* text;
  std::vector<double> gains;
  const char* readBack;
};
void PrintTo(const GainsCase& c, std::ostream* os) { *os << c.name; }

class GainsTextTest : public FXTest, public ::testing::WithParamInterface<GainsCase> {};

TEST_P(GainsTextTest, BandsGetTheirGains) {
  TkvEqualizer& eq = Equalizer();
  eq.SetGains(QString::fromUtf8(GetParam().text));
  // The bands keep the exact value while the text reads back rounded: 4.6 stays 4.6 here and
  // appears as 5 below.
  EXPECT_EQ(Gains(eq), GetParam().gains);
  EXPECT_EQ(eq.Gains(), QString::fromUtf8(GetParam().readBack));
}

// The last part fills the remaining bands and may be a fraction. The parts before it must be whole
// numbers, so 2.5 in the middle counts as unreadable and gives 0, as do empty parts and words.
// 1e999 overflows to infinity and also becomes 0. Parts after the tenth are dropped.
const GainsCase kGainsCases[] = {
    {"Default", "2;1;-1;0;1;0;-1;0;1;2", {2, 1, -1, 0, 1, 0, -1, 0, 1, 2}, "2;1;-1;0;1;0;-1;0;1;2"},
    {"OneNumberSetsAllBands", "3", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, "3;3;3;3;3;3;3;3;3;3"},
    {"LastPartGoesToTheRest", "1;-2", {1, -2, -2, -2, -2, -2, -2, -2, -2, -2}, "1;-2;-2;-2;-2;-2;-2;-2;-2;-2"},
    {"LastPartIsANumberNotRounded", "1;;x;4.6", {1, 0, 0, 4.6, 4.6, 4.6, 4.6, 4.6, 4.6, 4.6}, "1;0;0;5;5;5;5;5;5;5"},
    {"GarbageIsNoGain", "garbage", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0;0;0;0;0;0;0;0;0;0"},
    {"UnreadablePartsAreZero", "a;2.5;5", {0, 0, 5, 5, 5, 5, 5, 5, 5, 5}, "0;0;5;5;5;5;5;5;5;5"},
    {"Empty", "", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0;0;0;0;0;0;0;0;0;0"},
    {"NotFinite", "1;1e999", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1;0;0;0;0;0;0;0;0;0"},
    {"MoreThanTenParts", "1;2;3;4;5;6;7;8;9;10;11;12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "1;2;3;4;5;6;7;8;9;10"},
    {"BlanksAround", " 4 ; -3 ", {4, -3, -3, -3, -3, -3, -3, -3, -3, -3}, "4;-3;-3;-3;-3;-3;-3;-3;-3;-3"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GainsTextTest, ::testing::ValuesIn(kGainsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FXTest, DefaultsAndCaptions) {
  EXPECT_FALSE(Equalizer().Active());
  EXPECT_FALSE(Compressor().Active());
  EXPECT_EQ(Equalizer().Gains(), "2;1;-1;0;1;0;-1;0;1;2");
  EXPECT_EQ(Equalizer().Preset(), 0);
  const kva::CompressorParams p = Compressor().Parameters();
  EXPECT_EQ(p.Gain, 2.0f);
  EXPECT_EQ(p.Attack, 0.01f);
  EXPECT_EQ(p.Release, 50.0f);
  EXPECT_EQ(p.Threshold, -10.0f);
  EXPECT_EQ(p.Ratio, 10.0f);
  EXPECT_EQ(p.Predelay, 0.0f);
  EXPECT_EQ(TkvEqualizer::Caption(1), "Equalizer - Rock");
  EXPECT_EQ(TkvEqualizer::Caption(0), "Equalizer - Kivo default");
  // Below zero there are no named presets: -1 stands for bands set by hand, and -2 is the flat
  // setting that puts all bands to 0 when applied.
  EXPECT_EQ(TkvEqualizer::Caption(-1), "Equalizer - Custom");
  EXPECT_EQ(TkvEqualizer::Caption(-2), "Equalizer");
}

TEST_F(FXTest, APresetAppliesOnce) {
  auto recorder = TKivoObject::Create<TkvFXRecorder>();
  // Lets the notices from making the chain arrive, so that the count below starts with the preset.
  kvtest::ProcessEventsFor(50);
  recorder->equalizer = 0;
  const kva::Handle h = Announce(Noise());
  TkvEqualizer& eq = Equalizer();
  eq.ApplyPreset(1);
  EXPECT_EQ(eq.Preset(), 1);
  EXPECT_TRUE(eq.Active()) << "choosing a preset switches the equalizer on";
  EXPECT_EQ(Gains(eq), (std::vector<double>{-1, 1, 2, 3, -1, -1, 0, 0, 4, 4}));
  kva::PeakEqParams p;
  // Reads the values back from the sound library, not from the equalizer's own fields. Band 3 is
  // the 250 Hz one, and its gain is the fourth number of the preset.
  ASSERT_TRUE(kva::FxGetParameters(eq.Band(3).Handle(0), &p));
  EXPECT_EQ(p.Gain, 3.0f);
  EXPECT_EQ(p.Center, 250.0f);
  EXPECT_EQ(p.Bandwidth, 10.0f);
  kvtest::ProcessEventsFor(50);
  // Ten bands and the switch changed, yet a single notice follows. It is queued, so the events
  // must be processed before counting.
  EXPECT_EQ(recorder->equalizer, 1) << "one update";

  // A band moved by hand, then the same preset again: nothing happens.
  eq.Band(0).SetGain(6);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(recorder->equalizer, 2);
  // Moving the band left Preset() at 1, so this asks for the preset already chosen and is skipped.
  // Applying it again would wipe out the gain of 6 set by hand.
  eq.ApplyPreset(1);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(eq.Band(0).Gain(), 6);
  EXPECT_EQ(recorder->equalizer, 2);
  // Another preset applies.
  eq.ApplyPreset(-2);
  EXPECT_EQ(eq.Gains(), "0;0;0;0;0;0;0;0;0;0");
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(recorder->equalizer, 3);
  ASSERT_TRUE(kva::FxGetParameters(eq.Band(3).Handle(0), &p));
  EXPECT_EQ(p.Gain, 0.0f);
  (void)h;
}

TEST_F(FXTest, SwitchingOnAttachesToTheCurrentChannelOnlyAndFreeingForgets) {
  const kva::Handle first = Announce(Noise());
  const kva::Handle second = Open(Noise());
  // The channel announced last decides the current slot, here 1, while the first channel keeps
  // slot 0, as when two tracks overlap.
  SendToAll(PM_CHANNELNEW, qintptr(second), 1);
  EXPECT_EQ(FXItems().CurrentSlot(), 1);
  Compressor().SetActive(true);
  EXPECT_EQ(Compressor().FxHandle(0), 0u) << "the previous channel stays as it was";
  EXPECT_NE(Compressor().FxHandle(1), 0u);
  Equalizer().SetActive(true);
  for (int i = 0; i < TkvEqualizer::BandCount; ++i) EXPECT_NE(Equalizer().Band(i).Handle(1), 0u);
  // A new channel in slot 0 gets both at once, with the current settings.
  SendToAll(PM_CHANNELFREE, qintptr(first), 0);
  // Slot 0 becomes current again. Both effects are already on, so they attach to the new channel
  // without another SetActive.
  const kva::Handle third = Announce(Noise());
  EXPECT_NE(Compressor().FxHandle(0), 0u);
  kva::CompressorParams cp;
  ASSERT_TRUE(kva::FxGetParameters(Compressor().FxHandle(0), &cp));
  EXPECT_EQ(cp.Gain, 2.0f);
  // Off detaches from the current slot.
  Equalizer().SetActive(false);
  EXPECT_EQ(Equalizer().Band(0).Handle(0), 0u);
  // The channel in slot 1 is no longer current and keeps its equalizer until it is freed.
  EXPECT_NE(Equalizer().Band(0).Handle(1), 0u);
  // The stream itself lives until TearDown. The message alone makes the effects drop their handles
  // for the slot, so that they do not use them on a channel that is gone.
  SendToAll(PM_CHANNELFREE, qintptr(second), 1);
  EXPECT_EQ(Equalizer().Band(0).Handle(1), 0u);
  EXPECT_EQ(Compressor().FxHandle(1), 0u);
  (void)third;
}

// ---------------------------------------------------------------------------
// What the effects do to sound

// In-place radix-2 FFT.
void Fft(std::vector<std::complex<double>>& a) {
  // The length must be a power of two, because the halving and doubling below rely on it.
  const std::size_t n = a.size();
  // Puts the values into bit-reversed order, with j counting as i does but from the top bit down.
  // For n = 8, index 1 (001) changes places with 4 (100).
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swaps a pair once only; without the comparison the second visit would put it back.
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
        // Both values are read before either place is written, since the two results replace their
        // own inputs.
        const auto u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Power of the left channel in a narrow band around hz, summed over
// Hann-windowed segments.
double BandPower(const std::vector<float>& stereo, double hz) {
  // One step of the spectrum is 44100 / 32768, about 1.35 Hz, fine enough to look at a band this
  // narrow.
  constexpr std::size_t kN = 32768;
  const std::size_t frames = stereo.size() / 2;
  // A 24th of an octave to each side: around 1000 Hz that is roughly 972 to 1029 Hz.
  const double lo = hz * std::pow(2.0, -1.0 / 24), hi = hz * std::pow(2.0, 1.0 / 24);
  double power = 0;
  // Skips the first 4096 frames, in which a filter is still settling, and moves on by half a
  // segment. Three seconds of sound give six segments. The sum is not scaled, so it has a meaning
  // only against the sum for a signal of the same length.
  for (std::size_t at = 4096; at + kN <= frames; at += kN / 2) {
    std::vector<std::complex<double>> a(kN);
    for (std::size_t i = 0; i < kN; ++i) a[i] = stereo[2 * (at + i)] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / kN));
    Fft(a);
    for (std::size_t k = std::size_t(std::floor(lo * kN / 44100)); k <= std::size_t(std::ceil(hi * kN / 44100)); ++k)
      power += std::norm(a[k]);
  }
  return power;
}

TEST_F(FXTest, WhiteNoiseMovesByEachBandsGainAroundItsCentre) {
  const QString noise = Noise();
  const std::vector<float> dry = PullAll(Open(noise));
  // More than one second, which is enough for BandPower to find a whole segment; with none, both
  // powers would be 0.
  ASSERT_GT(dry.size(), 44100u * 2);
  TkvEqualizer& eq = Equalizer();
  eq.SetActive(true);
  for (int band = 0; band < TkvEqualizer::BandCount; ++band) {
    // Even bands are raised and odd ones lowered, so one pass over the bands covers both
    // directions.
    const int gain = band % 2 ? -9 : 9;
    QStringList parts;
    // The other bands stay at 0, so a change in the sound comes from this band alone.
    for (int i = 0; i < TkvEqualizer::BandCount; ++i) parts << QString::number(i == band ? gain : 0);
    eq.SetGains(parts.join(';'));
    const std::vector<float> wet = PullAll(Announce(noise));
    ASSERT_EQ(wet.size(), dry.size());
    const double hz = TkvEqualizer::Centers[std::size_t(band)];
    // Powers are compared, so the factor is 10 and not 20: a gain of 9 dB makes the power about
    // eight times as large.
    const double moved = 10 * std::log10(BandPower(wet, hz) / BandPower(dry, hz));
    EXPECT_NEAR(moved, gain, 1.0) << hz << " Hz";
    // An octave and more away from the band, next to nothing changes.
    if (hz >= 250 && hz <= 4000) {
      // Four times the centre is two octaves up. The upper limit of 4000 Hz keeps that at 16 kHz
      // or below, inside what 44100 Hz can carry.
      const double far = 10 * std::log10(BandPower(wet, hz * 4) / BandPower(dry, hz * 4));
      EXPECT_NEAR(far, 0.0, 1.5) << hz * 4 << " Hz beside the " << hz << " Hz band";
    }
  }
}

struct CompressorCase {
  const char* name;
  double threshold, ratio, gain;
};
void PrintTo(const CompressorCase& c, std::ostream* os) { *os << c.name; }

class CompressorTest : public FXTest, public ::testing::WithParamInterface<CompressorCase> {};

// The largest sample between two times in seconds, in dB relative to full scale: 0.5 gives about
// -6. Both channels count, and a range past the end is cut short.
double PeakDb(const std::vector<float>& stereo, double from, double to) {
  float peak = 0;
  for (std::size_t i = std::size_t(from * 44100) * 2; i < std::size_t(to * 44100) * 2 && i < stereo.size(); ++i)
    peak = std::max(peak, std::fabs(stereo[i]));
  return 20 * std::log10(double(peak));
}

TEST_P(CompressorTest, ALoudPassageComesOutReducedByTheRatio) {
  // One second at -30 dB, then one at -2 dB.
  const QString quiet = Media("quiet1k.wav", {"synth", "1", "sine", "1000", "vol", "0.0316228"});
  const QString loud = Media("loud1k.wav", {"synth", "1", "sine", "1000", "vol", "0.794328"});
  const QString both = kvtest::MakeFolder("media") + "/quietloud.wav";
  if (!QFile::exists(both)) {
    ASSERT_EQ(kvtest::RunProgram("sox", {quiet, loud, both}), 0);
  }
  TkvCompressor& c = Compressor();
  // The values are set while the compressor is still off and has no channel, so the channel
  // announced below starts with all of them.
  c.SetThreshold(GetParam().threshold);
  c.SetRatio(GetParam().ratio);
  c.SetGain(GetParam().gain);
  c.SetActive(true);
  const std::vector<float> out = PullAll(Announce(both));
  // Opened without an announcement, so this is the same file without the compressor.
  const std::vector<float> in = PullAll(Open(both));
  ASSERT_EQ(out.size(), in.size());
  // Stays 0.1 seconds away from the change of level in the middle and from both ends of the file.
  const double inQuiet = PeakDb(in, 0.1, 0.9), inLoud = PeakDb(in, 1.1, 1.9);
  ASSERT_NEAR(inLoud, -2.0, 0.2);
  auto expected = [&](double db) {
    const double t = GetParam().threshold;
    // Above the threshold only the part beyond it is divided, and the gain is added in both cases.
    // With -10, 10 and 2, the -2 dB passage gives -10 + 8 / 10 + 2 = -7.2, and the one at -30
    // gives -28.
    return (db > t ? t + (db - t) / GetParam().ratio : db) + GetParam().gain;
  };
  EXPECT_NEAR(PeakDb(out, 0.1, 0.9), expected(inQuiet), 1.0) << "below the threshold: the gain only";
  // From just after the attack time to the end of the loud passage.
  EXPECT_NEAR(PeakDb(out, 1.0 + 0.002, 1.99), expected(inLoud), 1.0);
}

// For the loud passage at -2 dB the second case gives -20 + 18 / 4 = -15.5. The third has a gain
// of -3 and gives -6 + 4 / 2 - 3 = -7.
const CompressorCase kCompressorCases[] = {
    {"Defaults", -10.0, 10.0, 2.0},
    {"GentleRatio", -20.0, 4.0, 0.0},
    {"NoGain", -6.0, 2.0, -3.0},
};
INSTANTIATE_TEST_SUITE_P(Cases, CompressorTest, ::testing::ValuesIn(kCompressorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Bad settings in the registry

TEST_F(FXTest, SettingsThatMakeNoSenseNeverSilenceTheChannel) {
  FreeSingleton<TkvFXItems>();  // made again below, reading these
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Equalizer", true));
    reg->WriteString("Active", "True");
    // An unreadable part, two gains far out of range, one sensible value, and an unreadable last
    // part that goes to the remaining bands as 0.
    reg->WriteString("Gains", "zz;99;-99;7;x");
    ASSERT_TRUE(reg->OpenKey("\\Compressor", true));
    reg->WriteString("Active", "True");
    reg->WriteFloat("Ratio", 0.5);
    reg->WriteFloat("Attack", -3.0);
    reg->WriteFloat("Threshold", std::nan(""));
  }
  TkvEqualizer& eq = Equalizer();
  EXPECT_TRUE(eq.Active());
  EXPECT_EQ(eq.Gains(), "0;99;-99;7;0;0;0;0;0;0");
  const QString noise = Noise();
  const std::vector<float> dry = PullAll(Open(noise));
  const kva::Handle h = Announce(noise);
  // The effects attach although the library does not accept some of their values, so a later
  // correction has a handle to go to.
  EXPECT_NE(Compressor().FxHandle(0), 0u);
  EXPECT_NE(eq.Band(1).Handle(0), 0u);
  const std::vector<float> wet = PullAll(h);
  ASSERT_EQ(wet.size(), dry.size());
  double sumWet = 0, sumDry = 0;
  for (std::size_t i = 0; i < wet.size(); ++i) {
    // One value that is not a number would spread through a filter's memory into the samples after
    // it, so each sample is checked.
    ASSERT_TRUE(std::isfinite(wet[i])) << i;
    sumWet += double(wet[i]) * wet[i];
    sumDry += double(dry[i]) * dry[i];
  }
  // A tenth of the energy, 10 dB down, is the least that still counts as sounding.
  EXPECT_GT(sumWet, sumDry * 0.1) << "the channel still sounds";
  // The gains the layer can take are applied: band 4 (250 Hz) at 7 dB.
  EXPECT_NEAR(10 * std::log10(BandPower(wet, 250) / BandPower(dry, 250)), 7.0, 1.5);

  // A change pushed to a compressor the layer refuses shows the layer's reason.
  kvtest::ProcessEventsFor(50);
  const qsizetype before = Boxes().size();
  // The gain itself is fine. The values are pushed as one set, though, and that set still has the
  // ratio, attack and threshold from the registry, so it is refused.
  Compressor().SetGain(1.0);
  kvtest::ProcessEventsFor(50);
  const QStringList boxes = Boxes();
  ASSERT_EQ(boxes.size(), before + 1) << boxes.join('\n').toStdString();
  EXPECT_TRUE(boxes.back().contains("Library error: ")) << boxes.back().toStdString();
  EXPECT_TRUE(boxes.back().startsWith("Warning")) << boxes.back().toStdString();
  // A sensible value again: applied, no box.
  Compressor().BeginUpdate();
  // The three bad values are put right within one update. Set one by one, the first would be
  // pushed together with the two still bad and bring up another box.
  Compressor().SetRatio(4.0);
  Compressor().SetAttack(1.0);
  Compressor().SetThreshold(-12.0);
  Compressor().EndUpdate();
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(Boxes().size(), before + 1);
  kva::CompressorParams cp;
  ASSERT_TRUE(kva::FxGetParameters(Compressor().FxHandle(0), &cp));
  EXPECT_EQ(cp.Ratio, 4.0f);
  // The gain from the refused change was kept and takes effect with the first set that is
  // accepted.
  EXPECT_EQ(cp.Gain, 1.0f);
}

TEST_F(FXTest, SettingsAreSavedInTheirSections) {
  Equalizer().SetGains("1;2;3");
  Equalizer().SetPreset(-1);
  Compressor().SetRatio(3.0);
  // The shutdown message makes the effects write their settings. After FreeSingletons the next
  // call makes new objects, so the values below come from the registry and not from memory.
  SendToAll(PM_SHUTDOWN);
  FreeSingletons();
  EXPECT_EQ(Equalizer().Gains(), "1;2;3;3;3;3;3;3;3;3");
  EXPECT_EQ(Equalizer().Preset(), -1);
  EXPECT_EQ(Compressor().Ratio(), 3.0);
}

// Front ends that borrow the services (kvtool) read these settings and never
// write them.
TEST(FXServicesTest, ReadOnlyServicesNeverSaveTheStageOrTheEffects) {
  qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Equalizer", true));
    // Differs from the default gains, so the check below shows that the services did read it.
    reg->WriteString("Gains", "4;4");
  }
  const QString store = kvtest::ConfigFolder() + "/Zentar-Software/Kivo V2/registry.reg";
  // Read before the services start, so that a write during their start would show as well.
  const QByteArray before = kvtest::ReadBytes(store);
  StartServices({TkvServiceLevel::slPlayback, true});
  // Asks whether the object exists without making it. Calling FXItems() instead would create the
  // chain and prove nothing about StartServices.
  ASSERT_TRUE(SingletonExists<TkvDSPItems>());
  ASSERT_TRUE(SingletonExists<TkvFXItems>());
  TkvEqualizer& eq = *FXItems().EffectOf<TkvEqualizer>();
  EXPECT_EQ(eq.Gains(), "4;4;4;4;4;4;4;4;4;4");
  EXPECT_FALSE(eq.Persistent());
  EXPECT_FALSE(FXItems().EffectOf<TkvCompressor>()->Persistent());
  EXPECT_FALSE(DSPItems().StageOf<TkvSmartVolume>()->Persistent());
  // Real changes, so that an effect or stage that saves would have something different to write at
  // shutdown.
  eq.SetGains("1");
  DSPItems().StageOf<TkvSmartVolume>()->SetActive(false);
  kvtest::ProcessEventsFor(100);
  SendToAll(PM_SHUTDOWN);
  FreeSingletons();
  EXPECT_EQ(kvtest::ReadBytes(store).toStdString(), before.toStdString());
  CloseLog();
}

// ---------------------------------------------------------------------------
// While a track plays, on the real output

class FXOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pulse.Start());
    OpenLog(kvtest::HomeFolder());
    // Off from the start, because it changes the level by itself; one of the steps below turns it
    // on for a while.
    DSPItems().StageOf<TkvSmartVolume>()->SetActive(false);
    FXItems();
    Engine().SetBufferLength(200);
    ASSERT_FALSE(kva::IsEmulated());
    kvtest::ProcessEventsFor(1500);
  }
  void TearDown() override {
    FreeSingletons();
    CloseLog();
    m_pulse.Stop();
  }
  kvtest::PulseServer m_pulse;
};

TEST_F(FXOutputTest, SwitchingAndChangingEffectsNeverClicks) {
  // Six seconds hold the eight steps at 500 ms each and leave some plain tone at the end.
  const QString file = Media("tone200.wav", {"synth", "6", "sine", "200", "vol", "0.4"});
  TkvTrack track;
  track.SetFileName(file);
  track.UpdateTypeKey();
  TkvEqualizer& eq = *FXItems().EffectOf<TkvEqualizer>();
  TkvCompressor& comp = *FXItems().EffectOf<TkvCompressor>();
  TkvSmartVolume& sv = *DSPItems().StageOf<TkvSmartVolume>();
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(track);
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().State() & esPlaying; }, 5000));
  const std::vector<std::function<void()>> steps{
      [&] { eq.ApplyPreset(1); },                // on, with a preset
      [&] { eq.SetGains("0;2;6;6;0;0;0;0;0;0"); },  // a change while on
      [&] { comp.SetActive(true); },
      [&] { comp.SetThreshold(-20.0); },
      [&] { sv.SetActive(true); },
      [&] { sv.SetActive(false); },
      [&] { eq.SetActive(false); },
      [&] { comp.SetActive(false); },
  };
  for (const auto& step : steps) {
    // Waits before the step, so the tone is first heard as it is and each setting then sounds for
    // half a second.
    kvtest::ProcessEventsFor(500);
    step();
  }
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 8000));
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();
  const auto stereo = kvtest::ReadWavFloat(wav);
  std::vector<double> x(stereo.size() / 2);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = stereo[2 * i];
  std::size_t first = 0, last = x.size();
  while (first < x.size() && std::fabs(x[first]) < 0.05) ++first;
  while (last > first && std::fabs(x[last - 1]) < 0.05) --last;
  // At least five of the six seconds must have been recorded, or some of the steps might lie
  // outside the part that is examined.
  ASSERT_GT(last - first, std::size_t(5 * 44100));
  // Leave out the fades at the start and the end.
  first += 44100 / 4;
  // A quarter of a second off each end, as a fade would count as a change of level in the last
  // check.
  last -= 44100 / 4;
  // A step in the signal shows in the second difference; a 200 Hz tone at
  // this level has at most 0.0005 of its own, boosted by 6 dB twice that.
  double worst = 0;
  std::size_t worstAt = 0;
  for (std::size_t i = first + 2; i < last; ++i) {
    // For a smooth tone this is tiny, while a jump between two samples shows up at nearly its full
    // size: a click of 0.01 gives about 0.01, above the limit of 0.004.
    const double d2 = std::fabs(x[i] - 2 * x[i - 1] + x[i - 2]);
    if (d2 > worst) worst = d2, worstAt = i;
  }
  EXPECT_LT(worst, 0.004) << "at " << double(worstAt) / 44100 << " s";
  // And the effects were heard: the level moved.
  double lo = 1e9, hi = 0;
  for (std::size_t at = first; at + 2205 <= last; at += 2205) {
    double p = 0;
    // 50 ms hold ten periods of the 200 Hz tone, so each window contains a full peak and p follows
    // the level and not the phase.
    for (std::size_t i = at; i < at + 2205; ++i) p = std::max(p, std::fabs(x[i]));
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // 3 dB is a ratio of about 1.41 between the loudest and the quietest window. Without this check,
  // effects that did nothing would pass as free of clicks.
  EXPECT_GT(20 * std::log10(hi / lo), 3.0);
}

}  // namespace

#include "FX_test.moc"
