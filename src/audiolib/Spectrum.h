// Spectrum and level of what a channel plays, for the displays.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

struct fftwf_plan_s;

namespace kva {

// A 512-point FFT over the last 512 frames (mixed to mono, Hann window),
// giving 256 magnitudes in 0..1 (a full-scale sine gives about 1 in its bin).
// Owns its FFTW plan; one per channel, used from one thread at a time.
class SpectrumAnalyzer {
 public:
  SpectrumAnalyzer();
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(const SpectrumAnalyzer&) = delete;
  SpectrumAnalyzer& operator=(const SpectrumAnalyzer&) = delete;
  // frames: 512 interleaved stereo frames; out: 256 floats.
  void Compute(const float* frames, float* out);

 private:
  static constexpr int kSize = 512;
  static constexpr int kBins = 256;

  struct FftwFree {
    void operator()(void* p) const;
  };

  std::array<float, kSize> window_{};
  std::unique_ptr<float, FftwFree> in_;
  std::unique_ptr<float, FftwFree> out_;  // kSize / 2 + 1 complex values
  fftwf_plan_s* plan_ = nullptr;
};

// The level word of a block: low word left, high word right, each the peak
// magnitude scaled to 0..32768.
std::uint32_t LevelWord(const float* frames, int count);

}  // namespace kva
