// Compressor and peaking EQ on synthetic stereo signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audiolib/Effects.h"

namespace kva {
namespace {

using Buffer = std::vector<float>;  // interleaved stereo

// Amplitude decibels: 20 dB is a factor of 10 and 6.02 dB about 2. The inverse below needs a level
// above zero, as log10 of zero is minus infinity.
double FromDb(double db) { return std::pow(10.0, db / 20.0); }
double ToDb(double v) { return 20.0 * std::log10(v); }

// Puts the same sample in both channels. `phase` is in radians at frame 0, so a caller can choose
// where in the cycle a given frame falls.
Buffer Sine(double freq, double amp, int rate, int frames, double phase = 0.0) {
  Buffer b(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const float v = float(amp * std::sin(2.0 * std::numbers::pi * freq * i / rate + phase));
    b[2 * i] = b[2 * i + 1] = v;
  }
  return b;
}

// Left and right get separate random values, so a mix-up of channels shows. The fixed seed makes
// each run repeat the same signal.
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

// Processes `b` in place. `from` and `to` are frames, not samples, and a negative `to` means the
// end of the buffer. The last block may be short: 5000 frames in blocks of 512 end with one of
// 392.
void Feed(Effect& fx, Buffer& b, int from = 0, int to = -1, int block = 512) {
  const int frames = to < 0 ? int(b.size() / 2) : to;
  for (int i = from; i < frames; i += block) fx.Process(b.data() + 2 * i, std::min(block, frames - i));
}

// Largest magnitude over both channels in the frames from `from` up to, but not including, `to`.
double Peak(const Buffer& b, int from, int to) {
  double p = 0.0;
  for (int i = 2 * from; i < 2 * to; ++i) p = std::max(p, double(std::fabs(b[i])));
  return p;
}

// Averages over both channels, hence the divisor of two samples per frame. The range must not be
// empty, or the division is by zero.
double Rms(const Buffer& b, int from, int to) {
  double s = 0.0;
  for (int i = 2 * from; i < 2 * to; ++i) s += double(b[i]) * b[i];
  return std::sqrt(s / (2.0 * (to - from)));
}

// Largest jump between neighbouring frames of the same channel. Each frame is compared with the
// one before it, so the scan cannot begin earlier than frame 1.
double MaxStep(const Buffer& b, int from, int to) {
  double m = 0.0;
  for (int i = std::max(from, 1); i < to; ++i)
    for (int ch = 0; ch < 2; ++ch) m = std::max(m, double(std::fabs(b[2 * i + ch] - b[2 * (i - 1) + ch])));
  return m;
}

// Mind the argument order: release comes before attack, because more tests vary it. Gain and
// threshold are in dB, the three times in milliseconds.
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

// Center is in Hz, gain in dB and bandwidth in semitones, 12 to the octave.
PeakEqParams Band(float center, float gain, float bandwidth = 10.0f) {
  PeakEqParams p;
  p.Center = center;
  p.Gain = gain;
  p.Bandwidth = bandwidth;
  return p;
}

// ---------------------------------------------------------------- Compressor

TEST(Compressor, SteadySineSettlesOnTheGainCurve) {
  // Above the threshold the expected level is threshold + (input - threshold) / ratio + gain. The
  // first case gives -10 + 10 / 10 + 0 = -9 dB, the last -60 + 60 / 100 = -59.4 dB.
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
    // Only the last quarter second is measured, when the envelope has long settled. The tolerance
    // leaves room for its slight fall between the crests of the sine.
    EXPECT_NEAR(ToDb(Peak(b, kRate * 3 / 4, kRate)), c.expectDb, 0.5);
  }
}

TEST(Compressor, BelowThresholdOnlyMakeupGainApplies) {
  for (float gain : {-12.0f, 0.0f, 6.0f}) {
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(Comp(gain, -10.0f, 10.0f)));
    comp.SetSampleRate(48000);
    // The noise peaks at -12 dB, 2 dB under the threshold, so the envelope cannot reach the curve
    // and each sample should change by the makeup factor alone.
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
  // At -30 dB the tone is 10 dB under the threshold, so any reduction still heard in it is left
  // over from the burst.
  const Buffer quiet = Sine(1000.0, FromDb(-30.0), kRate, kRate / 2);
  Buffer b = Concat(loud, quiet);
  Feed(comp, b);
  const int start = kRate / 5;
  const double ms = kRate / 1000.0;
  // Just after the burst the gain is still held down...
  const double early = Peak(b, start, start + int(5 * ms)) / FromDb(-30.0);
  // The burst is 20 dB over at 10:1, which pulls the gain down by 18 dB. Five milliseconds is a
  // tenth of the release time, so little of that has come back yet.
  EXPECT_LT(ToDb(early), -10.0);
  // ...and once the envelope has fallen below the threshold it is whole again.
  const double late = Peak(b, start + int(300 * ms), start + int(400 * ms)) / FromDb(-30.0);
  // With a 50 ms release the envelope needs about 115 ms or a little more to drop the 20 dB to the
  // threshold. By 300 ms the gain must be fully restored.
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
    // The delay is rounded to whole frames: 1 ms at 44100 Hz is 44.1, so 44 frames, and 4 ms at
    // 192000 Hz is 768, three times the block size used here.
    const int d = int(std::lround(c.ms * c.rate / 1000.0));
    // Noise at 0.1 is -20 dB, below the -10 dB threshold, and the makeup is 0 dB. The output is
    // then a pure delay and can be compared exactly, with silence until the first delayed frame
    // arrives.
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
  // The detector works on the signal before the delay. With 3 ms of predelay, six times the 0.5 ms
  // attack, the gain is already down when the loud part comes out; without it, the onset passes
  // before the gain has fallen.
  for (float predelay : {0.0f, 3.0f}) {
    Compressor comp;
    ASSERT_TRUE(comp.SetParameters(Comp(0.0f, -20.0f, 10.0f, 200.0f, /*attack*/ 0.5f, predelay)));
    comp.SetSampleRate(kRate);
    Buffer out = in;
    Feed(comp, out);
    // The loud part leaves the compressor later than it enters, so the measuring window moves
    // along with the predelay.
    const int arrives = onset + int(std::lround(predelay * kRate / 1000.0));
    const double first = Peak(out, arrives, arrives + 44);  // first millisecond of the loud part
    if (predelay == 0.0f)
      EXPECT_GT(first, 0.3);  // attack lags the transient
    else
      EXPECT_LT(ToDb(first), -17.0);  // curve says -18 dB
  }
}

// Each case changes one field of a valid set. A refused call must leave the former set whole, so
// all six fields are read back and compared with either the new set or the old one.
TEST(Compressor, RefusesOutOfRangeParameters) {
  const CompressorParams good = Comp(2.0f, -10.0f, 10.0f, 50.0f, 0.01f, 0.0f);
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, which is what allows them to convert to a plain
    // function pointer.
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
  // How many times the larger settled step a step during the change may reach.
  double slack = 1.25;
};

// Plays one second of a sine, changes the parameters halfway and compares the steps around the
// change with those of the settled signal. Checking the level ratio as well makes sure the change
// really took effect; ignoring it would also be click-free. The fatal assertions leave only this
// helper, not the calling test.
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
  // Each settled window is the last quarter second of its half, clear of both the start-up and the
  // change.
  const double settledBefore = MaxStep(b, quarter, half);
  const double settledAfter = MaxStep(b, half + quarter, kRate);
  // Starts 10 frames before the change, so the step across the block boundary itself is included.
  const double during = MaxStep(b, half - 10, half + quarter);
  EXPECT_NEAR(Peak(b, half + quarter, kRate) / Peak(b, quarter, half), c.expectRatio, 0.1 * c.expectRatio);
  EXPECT_LE(during, c.slack * std::max(settledBefore, settledAfter))
      << "settled " << settledBefore << " / " << settledAfter;
}

TEST(Compressor, ParameterChangeWhilePlayingDoesNotClick) {
  // The tone at 0.1 (-20 dB) stays under the -10 dB threshold, so only makeup changes its level,
  // and 12 dB is a factor of about 4.
  ExpectNoClick<Compressor>({"makeup +12 dB", 50.0, 0.1, 4.0}, Comp(0.0f, -10.0f, 10.0f),
                            Comp(12.0f, -10.0f, 10.0f));
  // The tone is at -6.02 dB. A threshold of -30 at 10:1 brings it to about -27.6 dB, and one of -6
  // leaves it alone, a rise of 21.58 dB. The long release keeps the gain nearly steady through
  // each 50 Hz cycle.
  ExpectNoClick<Compressor>({"threshold up", 50.0, 0.5, FromDb(-6.02 + 27.6)},
                            Comp(0.0f, -30.0f, 10.0f, 500.0f), Comp(0.0f, -6.0f, 10.0f, 500.0f));
  // Ratio 1 passes the tone at -6.02 dB. At 20:1 it ends about 0.9 dB above the -24 dB threshold,
  // at -23.1 dB.
  ExpectNoClick<Compressor>({"ratio up", 50.0, 0.5, FromDb(-23.1 + 6.02)}, Comp(0.0f, -24.0f, 1.0f, 500.0f),
                            Comp(0.0f, -24.0f, 20.0f, 500.0f));
  // The delay taps cross-fade; blending two phases adds a little slope.
  ExpectNoClick<Compressor>({"predelay 0 to 4 ms", 50.0, 0.1, 1.0, 1.5}, Comp(0.0f, -10.0f, 10.0f),
                            Comp(0.0f, -10.0f, 10.0f, 200.0f, 0.01f, 4.0f));
}

// The same compressor in double precision, straight from the definition.
Buffer ReferenceCompress(const CompressorParams& p, int rate, const Buffer& in) {
  // One-pole smoothing: after the given time about 63 % of the gap to the target is closed. An
  // attack of 5 ms at 44100 Hz is 220.5 frames, so each frame keeps about 0.9955 of the gap; 0.01
  // ms is less than one frame and keeps about 0.10.
  const double att = std::exp(-1.0 / (double(p.Attack) * 0.001 * rate));
  const double rel = std::exp(-1.0 / (double(p.Release) * 0.001 * rate));
  const double thr = std::pow(10.0, double(p.Threshold) / 20.0);
  // The part of each dB over the threshold that is taken away: 0 at ratio 1, 0.9 at ratio 10.
  const double slope = 1.0 - 1.0 / double(p.Ratio);
  const double makeup = std::pow(10.0, double(p.Gain) / 20.0);
  Buffer out(in.size());
  double env = 0.0;
  for (size_t i = 0; i < in.size(); i += 2) {
    // The louder channel drives one envelope and both channels get the same gain, so compression
    // does not shift the stereo balance.
    const double det = std::max(std::fabs(double(in[i])), std::fabs(double(in[i + 1])));
    // Moves the envelope toward the detector level, with the attack factor when rising and the
    // release factor when falling.
    env = det + (env - det) * (det > env ? att : rel);
    // In dB this removes slope times the excess: 10 dB over at 10:1 gives -9 dB. At the threshold
    // the power is 1, so the two branches meet without a jump.
    const double g = env > thr ? makeup * std::pow(env / thr, -slope) : makeup;
    out[i] = float(in[i] * g);
    out[i + 1] = float(in[i + 1] * g);
  }
  return out;
}

TEST(Compressor, GainStaysOnTheExactCurve) {
  struct Case {
    float gain, threshold, ratio, attack, release;
  };
  const Case cases[] = {
      {2.0f, -10.0f, 10.0f, 0.01f, 50.0f},   // the usual setting
      {0.0f, -40.0f, 3.0f, 5.0f, 200.0f},    // slow attack
      {6.0f, -20.0f, 100.0f, 20.0f, 1.0f},   // attack slower than release
      {-3.0f, 0.0f, 1.5f, 0.01f, 0.01f},     // both instant
      {0.0f, -60.0f, 1000.0f, 1.0f, 5000.0f} // deep limiting
  };
  constexpr int kRate = 44100;
  // Bursts of noise and a swelling tone: plenty of attack and release.
  Buffer in = Concat(Noise(1.0, 3000, 5), Sine(150.0, 0.05, kRate, 2000));
  in = Concat(in, Noise(3.0, 777, 6));
  Buffer swell = Sine(700.0, 1.0, kRate, 6000);
  // Ramps the tone from silence to nearly full level, with the right channel at half the left, so
  // the gain has to come from the louder side.
  for (int i = 0; i < 6000; ++i) {
    const float a = float(i) / 6000.0f;
    swell[2 * i] *= a;
    swell[2 * i + 1] *= a * 0.5f;
  }
  in = Concat(in, swell);
  // 0.05 dB as a relative error, about 0.6 %. The comparison adds a tiny absolute allowance for
  // samples close to zero.
  const double tolerance = FromDb(0.05) - 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE("thr " + std::to_string(c.threshold) + " ratio " + std::to_string(c.ratio) + " attack " +
                 std::to_string(c.attack) + " release " + std::to_string(c.release));
    const CompressorParams p = Comp(c.gain, c.threshold, c.ratio, c.release, c.attack);
    const Buffer ref = ReferenceCompress(p, kRate, in);
    // The result must not depend on how the host cuts the stream, so the same input runs in single
    // frames, in odd sizes, on either side of 256 and in large blocks.
    for (int block : {4096, 1, 3, 255, 256, 257, 1000}) {
      SCOPED_TRACE("block " + std::to_string(block));
      Compressor comp;
      ASSERT_TRUE(comp.SetParameters(p));
      comp.SetSampleRate(kRate);
      Buffer out = in;
      Feed(comp, out, 0, -1, block);
      for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out[i], ref[i], std::fabs(ref[i]) * tolerance + 1e-7) << "at " << i;
    }
  }
}

TEST(Compressor, SteadyLevelsLandOnTheCurve) {
  // A square wave has a constant detector level, so the envelope settles on it exactly.
  for (float threshold : {-50.0f, -10.0f, 0.0f}) {
    for (float ratio : {1.5f, 4.0f, 50.0f}) {
      for (double level = -45.0; level <= 12.0; level += 3.7) {
        SCOPED_TRACE(std::to_string(threshold) + " " + std::to_string(ratio) + " " + std::to_string(level));
        Compressor comp;
        ASSERT_TRUE(comp.SetParameters(Comp(3.0f, threshold, ratio, 50.0f, 0.01f)));
        comp.SetSampleRate(48000);
        Buffer b(2 * 600);
        // The sign flips each frame while the magnitude stays the same, so rectifying it gives a
        // flat level. The 0.01 ms attack is under one frame at 48000 Hz, so 600 frames are plenty
        // to settle.
        for (int i = 0; i < 600; ++i) b[2 * i] = b[2 * i + 1] = float((i & 1 ? 1.0 : -1.0) * FromDb(level));
        Feed(comp, b);
        const double over = std::max(0.0, level - threshold);
        // For level -45, threshold -50 and ratio 4, the excess is 5 dB, of which 3.75 are removed,
        // and 3 dB of makeup gives -45.75. Below the threshold `over` is 0 and only makeup
        // remains.
        const double expect = level + 3.0 - over * (1.0 - 1.0 / ratio);
        EXPECT_NEAR(ToDb(std::fabs(b[2 * 599])), expect, 0.01);
        EXPECT_EQ(b[2 * 599], b[2 * 599 + 1]);
      }
    }
  }
}

// ---------------------------------------------------------------- PeakEq

// Gain in dB of the band at one frequency, from a steady sine.
double BandGainDb(PeakEq& eq, double freq, int rate) {
  // Callers measure several frequencies on one filter, so the ringing of the previous tone has to
  // be cleared first.
  eq.Reset();
  const double amp = 0.25;
  Buffer b = Sine(freq, amp, rate, rate);
  Feed(eq, b);
  const Buffer ref = Sine(freq, amp, rate, rate);
  // Skips the first half second, where the filter is still building up. The same window of the
  // untouched sine serves as reference, so effects of sampling and window length cancel.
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
      // Half the bandwidth lies on each side of the centre, measured in octaves: 12 semitones give
      // a factor of 2^0.5, so the edges are near 707 and 1414 Hz, and a 12 dB boost should read 6
      // dB there.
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
    // At 0 dB from the start the samples must come through bit for bit, not merely close.
    EXPECT_EQ(out, in);
  }
  // Back to 0 dB from a boost: once the change has settled it passes through again.
  PeakEq eq;
  ASSERT_TRUE(eq.SetParameters(Band(1000.0f, 9.0f)));
  eq.SetSampleRate(44100);
  Buffer warm = Noise(0.5, 4410, 3);
  Feed(eq, warm);
  ASSERT_TRUE(eq.SetParameters(Band(1000.0f, 0.0f)));
  // The half second of noise in front gives the change time to finish. Only what follows it is
  // compared, and with a small tolerance, since the filter has been running with a boost.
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
  // The band at 3000 Hz barely touches the 200 Hz tone, so moving it there raises the tone by
  // nearly the full 12 dB.
  ExpectNoClick<PeakEq>({"centre moves onto the tone", 200.0, 0.2, FromDb(12.0)}, Band(3000.0f, 12.0f, 12.0f),
                        Band(200.0f, 12.0f, 12.0f));
  // Going from -12 to +12 dB is a rise of 24 dB, nearly 16 times the amplitude, hence the quiet
  // tone.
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
  // Five semitones above the centre is the edge of the default 10-semitone band, about 1335 Hz,
  // where half the gain is left. It would land elsewhere if the filter still used the old rate.
  EXPECT_NEAR(BandGainDb(eq, 1000.0 * std::pow(2.0, 10.0 / 24.0), 48000), 6.0, 0.3);
  // The wider range of the new rate is accepted.
  EXPECT_FALSE(PeakEq().SetParameters(Band(23000.0f, 6.0f)));
  // The object set to 48000 Hz takes a centre that a new one, given no rate, has just refused.
  ASSERT_TRUE(eq.SetParameters(Band(23000.0f, 6.0f)));
  EXPECT_NEAR(BandGainDb(eq, 23000.0, 48000), 6.0, 0.3);
}

TEST(PeakEq, ResetClearsTheFilterMemory) {
  // The run without a reset shows that the filter really rings on into the silence. Otherwise the
  // check after the reset could pass without proving anything.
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
  // The limits themselves are accepted and values just past them refused: centre 1 to 22050 Hz at
  // this rate, gain 15 dB either way, bandwidth 0.1 to 36 semitones. NaN needs its own case, as it
  // compares false with both ends of a range.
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
    // The rate comes first because the highest centre allowed depends on it.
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
  // Looks at the last 4410 frames, which begin 0.9 s after the noise stopped; the filter's tail
  // must have died away by then.
  EXPECT_LT(Peak(b, 44100, 4410 + 44100), 1e-12);
}

// The RBJ peaking filter in double precision, direct form I.
class ReferenceBand {
 public:
  ReferenceBand(const PeakEqParams& p, int rate) {
    // Keeps the centre below half the sample rate (21609 Hz at 44100). At exactly half, w0 would
    // be pi and the division by sin(w0) below would break down.
    const double f0 = std::min(double(p.Center), 0.49 * rate);
    const double w0 = 2.0 * std::numbers::pi * f0 / rate;
    // Bandwidth / 12 turns semitones into octaves. The factor w0 / sin(w0) makes up for the
    // narrowing of the digital filter toward half the sample rate, and the cap of 20 stops sinh
    // from growing out of hand.
    const double arg = std::min(std::numbers::ln2 / 2.0 * p.Bandwidth / 12.0 * w0 / std::sin(w0), 20.0);
    const double alpha = std::sin(w0) * std::sinh(arg);
    // Divided by 40, not 20, because `a` is the square root of the centre gain: one factor comes
    // from the numerator and one from the denominator. For 12 dB, `a` is about 2 and the gain
    // about 4.
    const double a = std::pow(10.0, p.Gain / 40.0);
    const double a0 = 1.0 + alpha / a;
    b0_ = (1.0 + alpha * a) / a0;
    b1_ = -2.0 * std::cos(w0) / a0;
    b2_ = (1.0 - alpha * a) / a0;
    // In the peaking filter the middle terms of numerator and denominator are equal. At 0 dB the
    // other terms match too, and the input passes unchanged.
    a1_ = b1_;
    a2_ = (1.0 - alpha / a) / a0;
  }
  void Process(Buffer& b) {
    for (size_t i = 0; i < b.size(); ++i) {
      // Samples alternate left and right, so the low bit of the index picks the channel's own
      // history. This needs each buffer to start on a left sample.
      const int ch = int(i & 1);
      const double x = b[i];
      const double y = b0_ * x + b1_ * x1_[ch] + b2_ * x2_[ch] - a1_ * y1_[ch] - a2_ * y2_[ch];
      // The older value must be moved before the newer one is overwritten, or both slots would
      // hold the same sample.
      x2_[ch] = x1_[ch];
      x1_[ch] = x;
      y2_[ch] = y1_[ch];
      y1_[ch] = y;
      b[i] = float(y);
    }
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_[2] = {}, x2_[2] = {}, y1_[2] = {}, y2_[2] = {};
};

// Two identical chains, one run band by band and one as a cascade.
struct Chains {
  std::vector<std::unique_ptr<PeakEq>> one, two;
  // Points into `two`, which owns the filters. They sit behind unique_ptr, so their addresses stay
  // valid while the vector grows.
  std::vector<PeakEq*> cascade;

  explicit Chains(const std::vector<PeakEqParams>& bands, int rate = 44100) {
    for (const PeakEqParams& p : bands) {
      for (auto* list : {&one, &two}) {
        list->push_back(std::make_unique<PeakEq>());
        EXPECT_TRUE(list->back()->SetParameters(p));
        list->back()->SetSampleRate(rate);
      }
      cascade.push_back(two.back().get());
    }
  }
  // Changes the band in both chains, since a difference in settings would look like a cascade
  // error. A fatal failure here returns only from this method, so the tests check HasFatalFailure
  // after calling it.
  void Set(size_t band, const PeakEqParams& p) {
    ASSERT_TRUE(one[band]->SetParameters(p));
    ASSERT_TRUE(two[band]->SetParameters(p));
  }
  // Runs one block through both; the outputs must agree.
  void Block(const float* in, int frames) {
    // Each chain gets its own copy of the input because processing is in place. The filters keep
    // their state, so consecutive calls must pass consecutive parts of the signal.
    Buffer a(in, in + 2 * frames), b = a;
    for (auto& band : one) band->Process(a.data(), frames);
    PeakEq::ProcessCascade(cascade.data(), int(cascade.size()), b.data(), frames);
    for (size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(b[i], a[i], 1e-6 + 1e-5 * std::fabs(a[i])) << "sample " << i;
  }
};

std::vector<PeakEqParams> RandomBands(int count, unsigned seed) {
  std::mt19937 gen(seed);
  // Centres are drawn evenly per octave, from 30 Hz up to 30 * 2^9.2, about 17600 Hz, so low bands
  // come up as often as high ones.
  std::uniform_real_distribution<float> octave(0.0f, 9.2f), gain(-12.0f, 12.0f), width(0.5f, 30.0f);
  std::vector<PeakEqParams> bands;
  for (int i = 0; i < count; ++i) {
    const float g = i % 4 == 3 ? 0.0f : gain(gen);  // some bands at 0 dB
    bands.push_back(Band(30.0f * std::exp2(octave(gen)), g, width(gen)));
  }
  return bands;
}

Buffer TestSignal(int frames) {
  Buffer b = Noise(0.4, frames, 21);
  const Buffer low = Sine(83.0, 0.4, 44100, frames);
  // The right channel gets the low tone at half level, so the two sides differ in more than their
  // noise.
  for (size_t i = 0; i < b.size(); ++i) b[i] += low[i] * (i & 1 ? 0.5f : 1.0f);
  return b;
}

TEST(PeakEq, CascadeMatchesTheBandsInTurn) {
  const Buffer in = TestSignal(12000);
  for (int count = 1; count <= 12; ++count) {
    SCOPED_TRACE(std::to_string(count) + " bands");
    Chains chains(RandomBands(count, 100u + unsigned(count)));
    // Blocks shorter than the stagger too.
    const int blocks[] = {4096, 1, 2, 3, 7, 17, 512, 1000, 2179};
    int at = 0;
    for (int i = 0; at < 12000; ++i) {
      const int n = std::min(blocks[i % 9], 12000 - at);
      chains.Block(in.data() + 2 * at, n);
      if (HasFatalFailure()) return;
      at += n;
    }
  }
}

TEST(PeakEq, CascadeFollowsChangesMidStream) {
  const Buffer in = TestSignal(20000);
  std::vector<PeakEqParams> bands = RandomBands(10, 7);
  Chains chains(bands);
  std::mt19937 gen(3);
  int at = 0;
  for (int block = 0; at < 20000; ++block) {
    // Changes land every few blocks, the ease (441 frames) spans blocks.
    if (block % 3 == 1) {
      const size_t band = gen() % bands.size();
      PeakEqParams& p = bands[band];
      // Odd blocks switch the band to 0 dB and even ones pick a whole number from -12 to 12, so
      // bands keep turning on and off while playing.
      p.Gain = block % 2 ? 0.0f : float(int(gen() % 25) - 12);
      // `p` refers to the stored set, so the moves build up over time. The cap keeps the repeated
      // factor of 1.3 from pushing a centre out of the accepted range.
      p.Center = std::min(20000.0f, p.Center * (block % 4 ? 1.3f : 0.8f));
      chains.Set(band, p);
      if (HasFatalFailure()) return;
    }
    const int n = std::min(block % 5 == 0 ? 97 : 300, 20000 - at);
    chains.Block(in.data() + 2 * at, n);
    if (HasFatalFailure()) return;
    at += n;
  }
}

TEST(PeakEq, CascadeOfZeroDbBandsPassesThrough) {
  const Buffer in = Noise(0.8, 5000);
  std::vector<std::unique_ptr<PeakEq>> bands;
  std::vector<PeakEq*> list;
  for (float center : {80.0f, 1000.0f, 5000.0f, 16000.0f}) {
    bands.push_back(std::make_unique<PeakEq>());
    ASSERT_TRUE(bands.back()->SetParameters(Band(center, 0.0f)));
    bands.back()->SetSampleRate(44100);
    list.push_back(bands.back().get());
  }
  Buffer out = in;
  for (int i = 0; i < 5000; i += 512)
    PeakEq::ProcessCascade(list.data(), int(list.size()), out.data() + 2 * i, std::min(512, 5000 - i));
  // Exact equality: running several 0 dB bands together must not even cost a rounding error.
  EXPECT_EQ(out, in);
}

TEST(PeakEq, CascadeSkipsNullsAndRunsRepeatsInTurn) {
  const Buffer in = TestSignal(3000);
  PeakEq a, b, c;
  // `a` appears twice, so one filter with one memory runs at two places in the chain.
  PeakEq* list[] = {&a, nullptr, &b, &a, &c};
  PeakEq e, f, g;  // the same bands, run one at a time
  ASSERT_TRUE(a.SetParameters(Band(200.0f, 6.0f)));
  ASSERT_TRUE(e.SetParameters(Band(200.0f, 6.0f)));
  ASSERT_TRUE(b.SetParameters(Band(3000.0f, -4.0f)));
  ASSERT_TRUE(f.SetParameters(Band(3000.0f, -4.0f)));
  ASSERT_TRUE(c.SetParameters(Band(9000.0f, 9.0f, 3.0f)));
  ASSERT_TRUE(g.SetParameters(Band(9000.0f, 9.0f, 3.0f)));
  for (PeakEq* eq : {&a, &b, &c, &e, &f, &g}) eq->SetSampleRate(44100);
  Buffer x = in, y = in;
  for (int i = 0; i < 3000; i += 700) {
    // Both sides must use the same block size. `e` runs twice over each block, and the memory it
    // leaves after the first pass feeds the second, so another split would give other samples.
    const int n = std::min(700, 3000 - i);
    PeakEq::ProcessCascade(list, 5, x.data() + 2 * i, n);
    e.Process(y.data() + 2 * i, n);
    f.Process(y.data() + 2 * i, n);
    e.Process(y.data() + 2 * i, n);
    g.Process(y.data() + 2 * i, n);
  }
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], 1e-6 + 1e-5 * std::fabs(y[i])) << i;
}

TEST(PeakEq, FloatStateStaysCloseToDoublePrecision) {
  const float centres[] = {80, 100, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  std::vector<PeakEqParams> params;
  for (float c : centres) params.push_back(Band(c, 2.0f));
  // Also steep ones: narrow and at the gain limits, low down where float is weakest.
  params.push_back(Band(30.0f, 15.0f, 1.0f));
  params.push_back(Band(60.0f, -15.0f, 2.0f));
  const int frames = 44100;
  const Buffer in = TestSignal(frames);
  Buffer ref = in;
  // The reference runs one band after another over the whole signal. It rounds to float between
  // bands just as a chain of float buffers does, so the difference comes from the filters' inner
  // arithmetic.
  for (const PeakEqParams& p : params) {
    ReferenceBand band(p, 44100);
    band.Process(ref);
  }
  Chains chains(params);
  Buffer out = in;
  for (int i = 0; i < frames; i += 4096)
    PeakEq::ProcessCascade(chains.cascade.data(), int(params.size()), out.data() + 2 * i,
                           std::min(4096, frames - i));
  double worst = 0.0;
  for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, double(std::fabs(out[i] - ref[i])));
  // 1e-5 is 100 dB below full scale and applies to the sum of errors through all twelve bands.
  EXPECT_LT(worst, 1e-5) << "peak " << Peak(ref, 0, frames);
}

// ---------------------------------------------------------------- shared parameters

TEST(EffectParams, ReaderNeverSeesATornSet) {
  fxdetail::ParamSlot<3> slot;
  // Stored before the writer starts, so the reader finds a complete set from the beginning.
  slot.Store({0.0f, 0.0f, 0.0f});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 200000; ++i) {
      const float v = float(i);
      // Three equal values make a torn read visible: any mix of two sets has unequal members.
      // Whole numbers up to 200000 are exact in float, so no two sets look alike.
      slot.Store({v, v, v});
    }
    done = true;
  });
  long reads = 0;
  float last = 0.0f;
  // The second condition demands at least one successful read, even if the writer finishes before
  // the loop begins.
  while (!done.load() || reads == 0) {
    fxdetail::ParamSlot<3>::Values v;
    std::uint32_t version = 0;
    // A load can fail while the writer is busy; the reader then simply tries again.
    if (!slot.TryLoad(v, version)) continue;
    ++reads;
    ASSERT_EQ(v[0], v[1]);
    ASSERT_EQ(v[1], v[2]);
    ASSERT_GE(v[0], last);  // never goes back to an older set
    last = v[0];
  }
  writer.join();
  // After the join the last stored set must be the one that is read.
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
      // The values cycle within the accepted ranges: gain -12 to 11 dB, threshold 0 to -39 dB,
      // ratio 1 to 10. The band's centre runs from 100 to 11163 Hz, its gain from -15 to 14 dB.
      comp.SetParameters(Comp(float(i % 24 - 12), float(-(i % 40)), float(1 + i % 10)));
      eq.SetParameters(Band(float(100 + 37 * (i % 300)), float(i % 30 - 15), float(1 + i % 30)));
    }
    done = true;
  });
  Buffer b = Noise(0.5, 256, 11);
  PeakEq other;
  other.SetSampleRate(44100);
  ASSERT_TRUE(other.SetParameters(Band(300.0f, 6.0f)));
  // The band being changed sits between two passes of a steady one, so the cascade meets both a
  // repeated filter and new parameters.
  PeakEq* cascade[] = {&other, &eq, &other};
  while (!done.load()) {
    // A new copy each round keeps the gains from piling up, so a value that is not finite must
    // come from the processing itself.
    Buffer x = b;
    comp.Process(x.data(), 256);
    eq.Process(x.data(), 256);
    PeakEq::ProcessCascade(cascade, 3, x.data(), 256);
    for (float v : x) ASSERT_TRUE(std::isfinite(v));
  }
  writer.join();
}

}  // namespace
}  // namespace kva
