// Compressor and peaking EQ on synthetic stereo signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audiolib/Effects.h"

namespace kva {
namespace {

using Buffer = std::vector<float>;  // interleaved stereo

double FromDb(double db) { return std::pow(10.0, db / 20.0); }
double ToDb(double v) { return 20.0 * std::log10(v); }

Buffer Sine(double freq, double amp, int rate, int frames, double phase = 0.0) {
  Buffer b(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const float v = float(amp * std::sin(2.0 * std::numbers::pi * freq * i / rate + phase));
    b[2 * i] = b[2 * i + 1] = v;
  }
  return b;
}

Buffer Noise(double amp, int frames, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-float(amp), float(amp));
  Buffer b(size_t(frames) * 2);
  for (float& v : b) v = dist(gen);
  return b;
}

Buffer Concat(Buffer a, const Buffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Feed(Effect& fx, Buffer& b, int from = 0, int to = -1, int block = 512) {
  const int frames = to < 0 ? int(b.size() / 2) : to;
  for (int i = from; i < frames; i += block) fx.Process(b.data() + 2 * i, std::min(block, frames - i));
}

double Peak(const Buffer& b, int from, int to) {
  double p = 0.0;
  for (int i = 2 * from; i < 2 * to; ++i) p = std::max(p, double(std::fabs(b[i])));
  return p;
}

double Rms(const Buffer& b, int from, int to) {
  double s = 0.0;
  for (int i = 2 * from; i < 2 * to; ++i) s += double(b[i]) * b[i];
  return std::sqrt(s / (2.0 * (to - from)));
}

double MaxStep(const Buffer& b, int from, int to) {
  double m = 0.0;
  for (int i = std::max(from, 1); i < to; ++i)
    for (int ch = 0; ch < 2; ++ch) m = std::max(m, double(std::fabs(b[2 * i + ch] - b[2 * (i - 1) + ch])));
  return m;
}

CompressorParams Comp(float gain, float threshold, float ratio, float release = 200.0f,
                      float attack = 0.01f, float predelay = 0.0f) {
  CompressorParams p;
  p.Gain = gain;
  p.Threshold = threshold;
  p.Ratio = ratio;
  p.Release = release;
  p.Attack = attack;
  p.Predelay = predelay;
  return p;
}

PeakEqParams Band(float center, float gain, float bandwidth = 10.0f) {
  PeakEqParams p;
  p.Center = center;
  p.Gain = gain;
  p.Bandwidth = bandwidth;
  return p;
}

// ---------------------------------------------------------------- Compressor

TEST(Compressor, SteadySineSettlesOnTheGainCurve) {
  struct Case {
    double inDb, threshold, ratio, gain, expectDb;
  };
  const Case cases[] = {
      {0.0, -10.0, 10.0, 0.0, -9.0},     // 10 dB over, 10:1
      {-6.0, -20.0, 4.0, 0.0, -16.5},    // 14 dB over, 4:1
      {0.0, -30.0, 2.0, 6.0, -9.0},      // 30 dB over, 2:1, makeup 6
      {-3.0, -10.0, 1.0, 0.0, -3.0},     // ratio 1 leaves it alone
      {-20.0, -10.0, 10.0, 3.0, -17.0},  // below threshold: makeup only
      {0.0, -60.0, 100.0, 0.0, -59.4},   // near limiting
  };
  constexpr int kRate = 44100;
  for (const Case& c : cases) {
    SCOPED_TRACE("in " + std::to_string(c.inDb) + " thr " + std::to_string(c.threshold) + " ratio " +
                 std::to_string(c.ratio));
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(Comp(float(c.gain), float(c.threshold), float(c.ratio))));
    comp.SetSampleRate(kRate);
    Buffer b = Sine(1000.0, FromDb(c.inDb), kRate, kRate);
    Feed(comp, b);
    EXPECT_NEAR(ToDb(Peak(b, kRate * 3 / 4, kRate)), c.expectDb, 0.5);
  }
}

TEST(Compressor, BelowThresholdOnlyMakeupGainApplies) {
  for (float gain : {-12.0f, 0.0f, 6.0f}) {
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(Comp(gain, -10.0f, 10.0f)));
    comp.SetSampleRate(48000);
    const Buffer in = Noise(FromDb(-12.0), 9000);
    Buffer out = in;
    Feed(comp, out);
    const double g = FromDb(gain);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i] * g, 1e-6) << "at " << i;
  }
}

TEST(Compressor, ReleaseRestoresTheGain) {
  constexpr int kRate = 44100;
  Compressor comp;
  ASSERT_TRUE(comp.SetParameters(Comp(0.0f, -20.0f, 10.0f, /*release*/ 50.0f)));
  comp.SetSampleRate(kRate);
  // Loud burst, then a quiet tone below the threshold.
  const Buffer loud = Sine(1000.0, 1.0, kRate, kRate / 5);
  const Buffer quiet = Sine(1000.0, FromDb(-30.0), kRate, kRate / 2);
  Buffer b = Concat(loud, quiet);
  Feed(comp, b);
  const int start = kRate / 5;
  const double ms = kRate / 1000.0;
  // Just after the burst the gain is still held down...
  const double early = Peak(b, start, start + int(5 * ms)) / FromDb(-30.0);
  EXPECT_LT(ToDb(early), -10.0);
  // ...and once the envelope has fallen below the threshold it is whole again.
  const double late = Peak(b, start + int(300 * ms), start + int(400 * ms)) / FromDb(-30.0);
  EXPECT_NEAR(ToDb(late), 0.0, 0.05);
}

TEST(Compressor, PredelayShiftsTheOutput) {
  struct Case {
    float ms;
    int rate;
  };
  const Case cases[] = {{0.0f, 44100}, {1.0f, 44100}, {2.5f, 48000}, {4.0f, 44100}, {4.0f, 192000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms) + " ms at " + std::to_string(c.rate));
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(Comp(0.0f, -10.0f, 4.0f, 50.0f, 0.01f, c.ms)));
    comp.SetSampleRate(c.rate);
    const int d = int(std::lround(c.ms * c.rate / 1000.0));
    const Buffer in = Noise(0.1, 3000);
    Buffer out = in;
    Feed(comp, out, 0, -1, 256);
    for (int i = 0; i < 3000; ++i) {
      const float l = i >= d ? in[2 * (i - d)] : 0.0f;
      const float r = i >= d ? in[2 * (i - d) + 1] : 0.0f;
      ASSERT_EQ(out[2 * i], l) << "frame " << i;
      ASSERT_EQ(out[2 * i + 1], r) << "frame " << i;
    }
  }
}

TEST(Compressor, PredelayLetsTheGainFallBeforeTheTransient) {
  constexpr int kRate = 44100;
  const int onset = 4410;
  const Buffer in = Concat(Sine(1000.0, 0.01, kRate, onset), Sine(1000.0, 1.0, kRate, 2000));
  for (float predelay : {0.0f, 3.0f}) {
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(Comp(0.0f, -20.0f, 10.0f, 200.0f, /*attack*/ 0.5f, predelay)));
    comp.SetSampleRate(kRate);
    Buffer out = in;
    Feed(comp, out);
    const int arrives = onset + int(std::lround(predelay * kRate / 1000.0));
    const double first = Peak(out, arrives, arrives + 44);  // first millisecond of the loud part
    if (predelay == 0.0f)
      EXPECT_GT(first, 0.3);  // attack lags the transient
    else
      EXPECT_LT(ToDb(first), -17.0);  // curve says -18 dB
  }
}

TEST(Compressor, RefusesOutOfRangeParameters) {
  const CompressorParams good = Comp(2.0f, -10.0f, 10.0f, 50.0f, 0.01f, 0.0f);
  struct Case {
    const char* name;
    void (*change)(CompressorParams&);
    bool accepted;
  };
  const Case cases[] = {
      {"attack min", [](CompressorParams& p) { p.Attack = 0.01f; }, true},
      {"attack max", [](CompressorParams& p) { p.Attack = 500.0f; }, true},
      {"attack low", [](CompressorParams& p) { p.Attack = 0.005f; }, false},
      {"attack high", [](CompressorParams& p) { p.Attack = 501.0f; }, false},
      {"release max", [](CompressorParams& p) { p.Release = 5000.0f; }, true},
      {"release low", [](CompressorParams& p) { p.Release = 0.0f; }, false},
      {"release high", [](CompressorParams& p) { p.Release = 5001.0f; }, false},
      {"threshold edges", [](CompressorParams& p) { p.Threshold = -60.0f; }, true},
      {"threshold zero", [](CompressorParams& p) { p.Threshold = 0.0f; }, true},
      {"threshold low", [](CompressorParams& p) { p.Threshold = -61.0f; }, false},
      {"threshold high", [](CompressorParams& p) { p.Threshold = 0.5f; }, false},
      {"ratio one", [](CompressorParams& p) { p.Ratio = 1.0f; }, true},
      {"ratio below one", [](CompressorParams& p) { p.Ratio = 0.99f; }, false},
      {"ratio infinite", [](CompressorParams& p) { p.Ratio = INFINITY; }, false},
      {"predelay max", [](CompressorParams& p) { p.Predelay = 4.0f; }, true},
      {"predelay negative", [](CompressorParams& p) { p.Predelay = -0.1f; }, false},
      {"predelay high", [](CompressorParams& p) { p.Predelay = 4.1f; }, false},
      {"gain edges", [](CompressorParams& p) { p.Gain = -60.0f; }, true},
      {"gain high", [](CompressorParams& p) { p.Gain = 60.5f; }, false},
      {"gain NaN", [](CompressorParams& p) { p.Gain = NAN; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(good));
    CompressorParams p = good;
    c.change(p);
    EXPECT_EQ(comp.SetParameters(p), c.accepted);
    const CompressorParams now = comp.Parameters();
    const CompressorParams& expect = c.accepted ? p : good;
    EXPECT_EQ(now.Gain, expect.Gain);
    EXPECT_EQ(now.Attack, expect.Attack);
    EXPECT_EQ(now.Release, expect.Release);
    EXPECT_EQ(now.Threshold, expect.Threshold);
    EXPECT_EQ(now.Ratio, expect.Ratio);
    EXPECT_EQ(now.Predelay, expect.Predelay);
  }
}

// A change between blocks: the largest step from one sample to the next
// during the change stays near the larger of the settled steps around it.
struct ClickCase {
  const char* name;
  double freq, amp;
  double expectRatio;  // settled output level after / before
  double slack = 1.25;
};

template <class Fx, class Params>
void ExpectNoClick(const ClickCase& c, const Params& before, const Params& after) {
  SCOPED_TRACE(c.name);
  constexpr int kRate = 44100;
  Fx fx;
  ASSERT_TRUE(fx.SetParameters(before));
  fx.SetSampleRate(kRate);
  const int half = kRate / 2;
  // The change lands on a crest, where a jump in gain shows most.
  const double phase = std::numbers::pi / 2 - 2.0 * std::numbers::pi * c.freq * half / kRate;
  Buffer b = Sine(c.freq, c.amp, kRate, kRate, phase);
  Feed(fx, b, 0, half);
  ASSERT_TRUE(fx.SetParameters(after));
  Feed(fx, b, half, kRate);
  const int quarter = kRate / 4;
  const double settledBefore = MaxStep(b, quarter, half);
  const double settledAfter = MaxStep(b, half + quarter, kRate);
  const double during = MaxStep(b, half - 10, half + quarter);
  EXPECT_NEAR(Peak(b, half + quarter, kRate) / Peak(b, quarter, half), c.expectRatio, 0.1 * c.expectRatio);
  EXPECT_LE(during, c.slack * std::max(settledBefore, settledAfter))
      << "settled " << settledBefore << " / " << settledAfter;
}

TEST(Compressor, ParameterChangeWhilePlayingDoesNotClick) {
  ExpectNoClick<Compressor>({"makeup +12 dB", 50.0, 0.1, 4.0}, Comp(0.0f, -10.0f, 10.0f),
                            Comp(12.0f, -10.0f, 10.0f));
  ExpectNoClick<Compressor>({"threshold up", 50.0, 0.5, FromDb(-6.02 + 27.6)},
                            Comp(0.0f, -30.0f, 10.0f, 500.0f), Comp(0.0f, -6.0f, 10.0f, 500.0f));
  ExpectNoClick<Compressor>({"ratio up", 50.0, 0.5, FromDb(-23.1 + 6.02)}, Comp(0.0f, -24.0f, 1.0f, 500.0f),
                            Comp(0.0f, -24.0f, 20.0f, 500.0f));
  // The delay taps cross-fade; blending two phases adds a little slope.
  ExpectNoClick<Compressor>({"predelay 0 to 4 ms", 50.0, 0.1, 1.0, 1.5}, Comp(0.0f, -10.0f, 10.0f),
                            Comp(0.0f, -10.0f, 10.0f, 200.0f, 0.01f, 4.0f));
}

// ---------------------------------------------------------------- PeakEq

// Gain in dB of the band at one frequency, from a steady sine.
double BandGainDb(PeakEq& eq, double freq, int rate) {
  eq.Reset();
  const double amp = 0.25;
  Buffer b = Sine(freq, amp, rate, rate);
  Feed(eq, b);
  const Buffer ref = Sine(freq, amp, rate, rate);
  return ToDb(Rms(b, rate / 2, rate) / Rms(ref, rate / 2, rate));
}

TEST(PeakEq, GainAtTheCentreIsTheSetGain) {
  for (float center : {80.0f, 1000.0f, 16000.0f}) {
    for (float gain : {-12.0f, 12.0f, 3.0f}) {
      SCOPED_TRACE(std::to_string(center) + " Hz " + std::to_string(gain) + " dB");
      PeakEq eq;
      ASSERT_TRUE(eq.SetParameters(Band(center, gain)));
      eq.SetSampleRate(44100);
      EXPECT_NEAR(BandGainDb(eq, center, 44100), gain, 0.3);
    }
  }
}

TEST(PeakEq, FarFromTheBandLittleChanges) {
  PeakEq eq;
  for (float gain : {-12.0f, 12.0f}) {
    ASSERT_TRUE(eq.SetParameters(Band(1000.0f, gain)));
    eq.SetSampleRate(44100);
    EXPECT_NEAR(BandGainDb(eq, 60.0, 44100), 0.0, 0.2);
    EXPECT_NEAR(BandGainDb(eq, 15000.0, 44100), 0.0, 0.2);
  }
}

TEST(PeakEq, BandwidthInSemitonesSetsTheBandEdges) {
  // Peaking bandwidth is measured where the gain is half the peak (in dB).
  for (float semis : {6.0f, 12.0f, 24.0f}) {
    for (float gain : {-12.0f, 12.0f}) {
      SCOPED_TRACE(std::to_string(semis) + " semitones " + std::to_string(gain) + " dB");
      PeakEq eq;
      ASSERT_TRUE(eq.SetParameters(Band(1000.0f, gain, semis)));
      eq.SetSampleRate(44100);
      const double edge = std::pow(2.0, semis / 24.0);
      EXPECT_NEAR(BandGainDb(eq, 1000.0 * edge, 44100), gain / 2.0, 0.3);
      EXPECT_NEAR(BandGainDb(eq, 1000.0 / edge, 44100), gain / 2.0, 0.3);
      // An octave beyond each edge the boost has mostly gone.
      EXPECT_LT(std::fabs(BandGainDb(eq, 2000.0 * edge, 44100)), std::fabs(gain) / 4.0);
    }
  }
}

TEST(PeakEq, ZeroGainPassesThrough) {
  const Buffer in = Noise(0.8, 5000);
  for (float center : {80.0f, 1000.0f, 16000.0f}) {
    PeakEq eq;
    ASSERT_TRUE(eq.SetParameters(Band(center, 0.0f)));
    eq.SetSampleRate(44100);
    Buffer out = in;
    Feed(eq, out);
    EXPECT_EQ(out, in);
  }
  // Back to 0 dB from a boost: once the change has settled it passes through again.
  PeakEq eq;
  ASSERT_TRUE(eq.SetParameters(Band(1000.0f, 9.0f)));
  eq.SetSampleRate(44100);
  Buffer warm = Noise(0.5, 4410, 3);
  Feed(eq, warm);
  ASSERT_TRUE(eq.SetParameters(Band(1000.0f, 0.0f)));
  Buffer out = Concat(Noise(0.5, 22050, 4), in);
  Feed(eq, out);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[22050 * 2 + i], in[i], 1e-6) << i;
}

TEST(PeakEq, ParameterChangeWhilePlayingDoesNotClick) {
  ExpectNoClick<PeakEq>({"gain at the tone", 100.0, 0.2, 4.0}, Band(100.0f, 0.0f, 12.0f),
                        Band(100.0f, 12.0f, 12.0f));
  // A wide high band: b0 itself jumps, the tone far below it hardly changes.
  ExpectNoClick<PeakEq>({"wide band above the tone", 150.0, 0.2, 1.05}, Band(5000.0f, 0.0f, 24.0f),
                        Band(5000.0f, 12.0f, 24.0f));
  ExpectNoClick<PeakEq>({"centre moves onto the tone", 200.0, 0.2, FromDb(12.0)}, Band(3000.0f, 12.0f, 12.0f),
                        Band(200.0f, 12.0f, 12.0f));
  ExpectNoClick<PeakEq>({"cut to boost", 300.0, 0.05, FromDb(24.0)}, Band(300.0f, -12.0f, 12.0f),
                        Band(300.0f, 12.0f, 12.0f));
}

TEST(PeakEq, FollowsTheSampleRate) {
  PeakEq eq;
  ASSERT_TRUE(eq.SetParameters(Band(1000.0f, 12.0f)));
  eq.SetSampleRate(44100);
  EXPECT_NEAR(BandGainDb(eq, 1000.0, 44100), 12.0, 0.3);
  eq.SetSampleRate(48000);
  EXPECT_NEAR(BandGainDb(eq, 1000.0, 48000), 12.0, 0.3);
  EXPECT_NEAR(BandGainDb(eq, 1000.0 * std::pow(2.0, 10.0 / 24.0), 48000), 6.0, 0.3);
  // The wider range of the new rate is accepted.
  EXPECT_FALSE(PeakEq().SetParameters(Band(23000.0f, 6.0f)));
  ASSERT_TRUE(eq.SetParameters(Band(23000.0f, 6.0f)));
  EXPECT_NEAR(BandGainDb(eq, 23000.0, 48000), 6.0, 0.3);
}

TEST(PeakEq, ResetClearsTheFilterMemory) {
  for (bool reset : {false, true}) {
    PeakEq eq;
    ASSERT_TRUE(eq.SetParameters(Band(80.0f, 12.0f, 3.0f)));  // narrow: rings a long time
    eq.SetSampleRate(44100);
    Buffer loud = Sine(80.0, 0.9, 44100, 4410);
    Feed(eq, loud);
    if (reset) eq.Reset();
    Buffer silence(2 * 512, 0.0f);
    Feed(eq, silence);
    if (reset)
      EXPECT_LT(Peak(silence, 0, 512), 1e-12);
    else
      EXPECT_GT(Peak(silence, 0, 512), 0.1);
  }
}

TEST(PeakEq, RefusesOutOfRangeParameters) {
  struct Case {
    PeakEqParams p;
    bool accepted;
  };
  const Case cases[] = {
      {Band(1.0f, 0.0f), true},          {Band(22050.0f, 0.0f), true},
      {Band(0.5f, 0.0f), false},         {Band(22051.0f, 0.0f), false},
      {Band(1000.0f, 15.0f), true},      {Band(1000.0f, -15.0f), true},
      {Band(1000.0f, 15.5f), false},     {Band(1000.0f, -16.0f), false},
      {Band(1000.0f, 0.0f, 0.1f), true}, {Band(1000.0f, 0.0f, 36.0f), true},
      {Band(1000.0f, 0.0f, 0.05f), false}, {Band(1000.0f, 0.0f, 37.0f), false},
      {Band(NAN, 0.0f), false},
  };
  const PeakEqParams good = Band(500.0f, 3.0f, 8.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.Center) + " " + std::to_string(c.p.Gain) + " " +
                 std::to_string(c.p.Bandwidth));
    PeakEq eq;
    eq.SetSampleRate(44100);
    ASSERT_TRUE(eq.SetParameters(good));
    EXPECT_EQ(eq.SetParameters(c.p), c.accepted);
    const PeakEqParams now = eq.Parameters();
    const PeakEqParams& expect = c.accepted ? c.p : good;
    EXPECT_EQ(now.Center, expect.Center);
    EXPECT_EQ(now.Gain, expect.Gain);
    EXPECT_EQ(now.Bandwidth, expect.Bandwidth);
  }
}

TEST(PeakEq, SilenceStaysQuietAndFinite) {
  PeakEq eq;
  ASSERT_TRUE(eq.SetParameters(Band(16000.0f, 15.0f, 36.0f)));
  eq.SetSampleRate(44100);
  Buffer b = Concat(Noise(1.0, 4410), Buffer(2 * 44100, 0.0f));
  Feed(eq, b);
  for (float v : b) ASSERT_TRUE(std::isfinite(v));
  EXPECT_LT(Peak(b, 44100, 4410 + 44100), 1e-12);
}

// ---------------------------------------------------------------- shared parameters

TEST(EffectParams, ReaderNeverSeesATornSet) {
  fxdetail::ParamSlot<3> slot;
  slot.Store({0.0f, 0.0f, 0.0f});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 200000; ++i) {
      const float v = float(i);
      slot.Store({v, v, v});
    }
    done = true;
  });
  long reads = 0;
  float last = 0.0f;
  while (!done.load() || reads == 0) {
    fxdetail::ParamSlot<3>::Values v;
    std::uint32_t version = 0;
    if (!slot.TryLoad(v, version)) continue;
    ++reads;
    ASSERT_EQ(v[0], v[1]);
    ASSERT_EQ(v[1], v[2]);
    ASSERT_GE(v[0], last);  // never goes back to an older set
    last = v[0];
  }
  writer.join();
  EXPECT_EQ(slot.Load()[0], 200000.0f);
}

TEST(EffectParams, ChangesFromAnotherThreadWhileProcessing) {
  Compressor comp;
  PeakEq eq;
  comp.SetSampleRate(44100);
  eq.SetSampleRate(44100);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      comp.SetParameters(Comp(float(i % 24 - 12), float(-(i % 40)), float(1 + i % 10)));
      eq.SetParameters(Band(float(100 + 37 * (i % 300)), float(i % 30 - 15), float(1 + i % 30)));
    }
    done = true;
  });
  Buffer b = Noise(0.5, 256, 11);
  while (!done.load()) {
    Buffer x = b;
    comp.Process(x.data(), 256);
    eq.Process(x.data(), 256);
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
  }
  writer.join();
}

}  // namespace
}  // namespace kva
