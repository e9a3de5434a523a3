#include "audiolib/Spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>

namespace kva {

namespace {

// FFTW's planner is not thread-safe; executing a plan on its own buffers is.
std::mutex& PlannerMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void SpectrumAnalyzer::FftwFree::operator()(void* p) const { fftwf_free(p); }

SpectrumAnalyzer::SpectrumAnalyzer()
    : in_(static_cast<float*>(fftwf_malloc(sizeof(float) * kSize))),
      out_(static_cast<float*>(fftwf_malloc(sizeof(fftwf_complex) * (kSize / 2 + 1)))) {
  if (!in_ || !out_) throw std::bad_alloc();
  // Periodic Hann: its coherent gain is exactly 0.5.
  for (int n = 0; n < kSize; ++n)
    window_[n] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kSize));
  std::lock_guard lock(PlannerMutex());
  plan_ = fftwf_plan_dft_r2c_1d(kSize, in_.get(), reinterpret_cast<fftwf_complex*>(out_.get()),
                                FFTW_ESTIMATE);
  if (!plan_) throw std::bad_alloc();
}

SpectrumAnalyzer::~SpectrumAnalyzer() {
  std::lock_guard lock(PlannerMutex());
  fftwf_destroy_plan(plan_);
}

void SpectrumAnalyzer::Compute(const float* frames, float* out) {
  float* in = in_.get();
  for (int n = 0; n < kSize; ++n) in[n] = 0.5f * (frames[2 * n] + frames[2 * n + 1]) * window_[n];
  fftwf_execute(plan_);
  // Hann coherent gain 0.5, one-sided spectrum: a bin-centred sine of
  // amplitude A has |X[k]| = A * N / 4.
  constexpr float kScale = 4.0f / float(kSize);
  const auto* bins = reinterpret_cast<const fftwf_complex*>(out_.get());
  for (int k = 0; k < kBins; ++k) {
    const float m = std::hypot(bins[k][0], bins[k][1]) * kScale;
    out[k] = std::isfinite(m) ? std::clamp(m, 0.0f, 1.0f) : 0.0f;
  }
}

std::uint32_t LevelWord(const float* frames, int count) {
  float peak[2] = {0.0f, 0.0f};
  for (int i = 0; i < count; ++i) {
    for (int ch = 0; ch < 2; ++ch) {
      const float a = std::fabs(frames[2 * i + ch]);
      if (a > peak[ch]) peak[ch] = a;  // NaN never wins
    }
  }
  auto scale = [](float p) {
    return std::uint32_t(std::min(32768.0f, std::round(p * 32768.0f)));
  };
  return scale(peak[0]) | (scale(peak[1]) << 16);
}

}  // namespace kva
