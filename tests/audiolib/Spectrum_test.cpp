// Spectrum magnitudes and level words of synthetic blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "audiolib/Spectrum.h"

namespace kva {
namespace {

// Frames in one block. A block is interleaved stereo and so holds 2 * kN floats, while the
// spectrum has half as many bins as there are frames.
constexpr int kN = 512;
constexpr int kBins = 256;

// A block whose left and right channels are sines at the centre of a bin.
std::vector<float> BinSine(double bin, double ampLeft, double ampRight, double phase = 0.3) {
  std::vector<float> b(2 * kN);
  for (int n = 0; n < kN; ++n) {
    // `bin` is the number of whole cycles in the block: bin 8 gives periods of 64 frames. A whole
    // number of cycles keeps the energy in that bin and what the window spreads.
    const double s = std::sin(2.0 * std::numbers::pi * bin * n / kN + phase);
    b[2 * n] = float(ampLeft * s);
    b[2 * n + 1] = float(ampRight * s);
  }
  return b;
}

std::vector<float> Spectrum(const std::vector<float>& block) {
  SpectrumAnalyzer a;
  // Filled with -1, which is no possible magnitude, so a bin that Compute left unwritten would
  // fail the checks for zero or for the range.
  std::vector<float> out(kBins, -1.0f);
  a.Compute(block.data(), out.data());
  return out;
}

TEST(Spectrum, SineAtABinPeaksThereWithItsAmplitude) {
  for (int bin : {1, 10, 64, 200, 255}) {
    for (double amp : {1.0, 0.5, 0.01}) {
      SCOPED_TRACE("bin " + std::to_string(bin) + " amplitude " + std::to_string(amp));
      const auto s = Spectrum(BinSine(bin, amp, amp));
      EXPECT_EQ(std::max_element(s.begin(), s.end()) - s.begin(), bin);
      // The tolerance has a relative and a small absolute part: 0.000501 for amplitude 0.5, and
      // 0.000011 for 0.01, so quiet sines are held to account too.
      EXPECT_NEAR(s[bin], amp, 1e-3 * amp + 1e-6);
      // The Hann window spreads exactly half into each neighbour and nothing
      // further (bin 0 also gets the mirror image, so it is left out).
      if (bin - 1 > 0) {
        EXPECT_NEAR(s[bin - 1], amp / 2, 1e-3 * amp + 1e-6);
      }
      // Bin 255 is the last one, so it has no upper neighbour to check.
      if (bin + 1 < kBins) {
        EXPECT_NEAR(s[bin + 1], amp / 2, 1e-3 * amp + 1e-6);
      }
      for (int k = 0; k < kBins; ++k) {
        if (std::abs(k - bin) > 1) {
          ASSERT_LT(s[k], 1e-4 + 1e-4 * amp) << "bin " << k;
        }
      }
    }
  }
}

TEST(Spectrum, SilenceGivesZeros) {
  const auto s = Spectrum(std::vector<float>(2 * kN, 0.0f));
  for (float v : s) EXPECT_EQ(v, 0.0f);
}

// The mix is the mean of the two channels, so a sound on one side only shows at half its
// amplitude: 0.8 on the right gives 0.4.
TEST(Spectrum, ChannelsAreMixedToMono) {
  struct Case {
    double left, right, expect;
  };
  const Case cases[] = {
      {1.0, 1.0, 1.0},   // both
      {1.0, 0.0, 0.5},   // left only
      {0.0, 0.8, 0.4},   // right only
      {1.0, -1.0, 0.0},  // opposite phase cancels
  };
  for (const Case& c : cases) {
    const auto s = Spectrum(BinSine(32, c.left, c.right));
    EXPECT_NEAR(s[32], c.expect, 1e-3) << c.left << " / " << c.right;
  }
}

TEST(Spectrum, ValuesStayWithinZeroAndOne) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> blocks;
  blocks.emplace_back(2 * kN, 1.0f);  // full-scale DC would read 2 in bin 0
  std::vector<float> noise(2 * kN);
  for (float& v : noise) v = dist(gen);
  blocks.push_back(noise);
  std::vector<float> square(2 * kN);
  // n / 2 is the frame, and the sign changes every 8 frames, which gives a period of 16 frames and
  // a fundamental in bin 32. The fundamental of a full-scale square wave is larger than the wave
  // itself, here about 1.28, so this block too goes above 1 unless the result is limited.
  for (int n = 0; n < 2 * kN; ++n) square[n] = (n / 2 / 8) % 2 ? 1.0f : -1.0f;
  blocks.push_back(square);
  for (const auto& b : blocks) {
    const auto s = Spectrum(b);
    for (float v : s) {
      ASSERT_GE(v, 0.0f);
      ASSERT_LE(v, 1.0f);
    }
  }
}

TEST(Spectrum, AnalyzersOnSeveralThreadsAgree) {
  const auto block = BinSine(17, 0.7, 0.3);
  const auto expect = Spectrum(block);
  std::vector<std::vector<float>> results(4, std::vector<float>(kBins));
  std::vector<std::thread> threads;
  // Each thread writes to its own vector, and `results` is not resized while they run, so the
  // references stay valid.
  for (auto& r : results) {
    threads.emplace_back([&block, &r] {
      for (int i = 0; i < 50; ++i) {
        // A new analyzer in each round makes the constructors overlap between threads as well, not
        // only the computation.
        SpectrumAnalyzer a;
        a.Compute(block.data(), r.data());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Compares float by float without a tolerance: the same block must give the same bits on
  // whichever thread it is computed.
  for (const auto& r : results) EXPECT_EQ(r, expect);
}

// The left peak is in the low 16 bits and the right one in the high 16. Values are rounded, not
// cut off: 0.95 * 32768 = 31129.6 becomes 31130, and 0.3 * 32768 = 9830.4 becomes 9830. Full scale
// is 32768, which fits 16 bits only without a sign.
TEST(LevelWord, PeakPerChannelScaledTo32768) {
  struct Case {
    std::vector<float> frames;  // interleaved
    std::uint32_t expect;
  };
  const Case cases[] = {
      {{0.0f, 0.0f, 0.0f, 0.0f}, 0u},
      {{0.5f, 0.25f, -0.1f, 0.1f}, 16384u | (8192u << 16)},
      {{1.0f, 1.0f}, 0x8000u | (0x8000u << 16)},               // full scale
      {{1.5f, -2.0f, 0.2f, 0.0f}, 0x8000u | (0x8000u << 16)},  // clamped
      {{-0.75f, 0.0f, 0.5f, 0.0f}, 24576u},                    // negative peak, right silent
      {{0.0f, 0.0f, 0.0f, -1.0f}, 0x8000u << 16},              // right only
      {{1.0f / 32768.0f, 0.4f / 32768.0f}, 1u},                // rounding
      {{0.1f, 0.9f, 0.3f, 0.2f, -0.05f, 0.95f}, 9830u | (31130u << 16)},
  };
  for (const Case& c : cases) {
    const std::uint32_t w = LevelWord(c.frames.data(), int(c.frames.size() / 2));
    EXPECT_EQ(w, c.expect) << std::hex << "got " << w << " want " << c.expect;
  }
  // With no frames the pointer must not be read, and the result is silence.
  EXPECT_EQ(LevelWord(nullptr, 0), 0u);
}

TEST(LevelWord, OfASineBlockMatchesItsAmplitude) {
  // A sine of 64 frames per cycle that starts at its crest has a sample exactly on the peak, so
  // the expected levels are exact: 0.5 gives 16384 and 1.0 gives 32768.
  const auto b = BinSine(8, 0.5, 1.0, std::numbers::pi / 2);  // starts at the crest
  const std::uint32_t w = LevelWord(b.data(), kN);
  EXPECT_EQ(w & 0xFFFFu, 16384u);
  EXPECT_EQ(w >> 16, 32768u);
}

}  // namespace
}  // namespace kva
