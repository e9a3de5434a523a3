// "Kivo Spectrum": the spectrum as wide bars on a dark gradient, each with a
// falling peak mark.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "vis/kivo_vis_plugin.h"

namespace {

constexpr int Bands = 48;

// The levels in bars and peaks run from 0 to 1 and last from frame to frame, which is what lets
// them fall gradually.
struct Instance {
  int width = 0;
  int height = 0;
  std::vector<float> bars = std::vector<float>(Bands, 0.0f);
  std::vector<float> peaks = std::vector<float>(Bands, 0.0f);
};

// Clamping keeps a channel from spilling into its neighbour's bits; alpha is always full.
uint32_t Rgb(int r, int g, int b) {
  return 0xFF000000u | (uint32_t(std::clamp(r, 0, 255)) << 16) | (uint32_t(std::clamp(g, 0, 255)) << 8) |
         uint32_t(std::clamp(b, 0, 255));
}

const char* Name() { return "Kivo Spectrum"; }

void* Create(const char*, uint32_t, int width, int height) {
  auto instance = std::unique_ptr<Instance>(new (std::nothrow) Instance);
  if (!instance) return nullptr;
  instance->width = std::max(width, 0);
  instance->height = std::max(height, 0);
  return instance.release();  // the program hands it back to Free
}

void Resize(void* handle, int width, int height) {
  auto* instance = static_cast<Instance*>(handle);
  instance->width = std::max(width, 0);
  instance->height = std::max(height, 0);
}

int Render(void* handle, const KivoVisData* data, uint32_t* image, int width, int height, int stride) {
  auto* instance = static_cast<Instance*>(handle);
  if (!image || width <= 0 || height <= 0) return 0;
  for (int y = 0; y < height; ++y) {
    const uint32_t colour = Rgb(0, 0, 16 + 48 * y / height);
    std::fill(image + std::ptrdiff_t(y) * stride, image + std::ptrdiff_t(y) * stride + width, colour);
  }
  // Bands on a roughly logarithmic scale of the bins.
  const int count = data && data->spectrum ? data->spectrum_count : 0;
  for (int band = 0; band < Bands; ++band) {
    // Band edges are powers of the bin count. With 255 bins, band 24 starts at 15 and band 25 at
    // 17, so band 24 covers bins 15 and 16. The lowest edges round to the same number, so each
    // band is given at least one bin and neighbours may share it. The loudest bin counts. Without
    // data the count is 0, no bin is read and the bars sink.
    const int from = int(std::pow(float(count), float(band) / Bands));
    const int to = std::max(from + 1, int(std::pow(float(count), float(band + 1) / Bands)));
    float value = 0;
    for (int bin = from; bin < to && bin < count; ++bin) value = std::max(value, data->spectrum[bin]);
    // Magnitudes span a wide range: show them in decibels over 60 dB.
    const float level = value > 0 ? std::clamp(1.0f + 20.0f * std::log10(value) / 60.0f, 0.0f, 1.0f) : 0.0f;
    // Rises are immediate, falls are per frame: a full bar needs about 25 silent frames to empty,
    // its peak about 100. The bar is updated first so that the peak never lies below it.
    instance->bars[band] = std::max(level, instance->bars[band] - 0.04f);
    instance->peaks[band] = std::max(instance->bars[band], instance->peaks[band] - 0.01f);
  }
  // At width 640 a slot is 13 pixels: 11 of bar and 2 of gap. Below 48 pixels the slots stay 1
  // wide and bands past the right edge draw nothing.
  const int slot = std::max(width / Bands, 1);
  for (int band = 0; band < Bands; ++band) {
    const int x0 = band * slot + 1;
    const int x1 = std::min(x0 + std::max(slot - 2, 1), width);
    const int top = height - int(instance->bars[band] * height);
    for (int y = std::max(top, 0); y < height; ++y) {
      // Heat depends on the row, not the level, so bars turn from green at the bottom to orange at
      // the top.
      const int heat = 255 * (height - y) / height;
      const uint32_t colour = Rgb(heat, 255 - heat / 2, 64);
      for (int x = x0; x < x1; ++x) image[std::ptrdiff_t(y) * stride + x] = colour;
    }
    // A full peak would land on row -1, hence the clamp; an empty one rests on the bottom row.
    const int peak = std::clamp(height - 1 - int(instance->peaks[band] * height), 0, height - 1);
    for (int x = x0; x < x1; ++x) image[std::ptrdiff_t(peak) * stride + x] = Rgb(255, 255, 255);
  }
  return 1;
}

void Free(void* handle) { std::unique_ptr<Instance>(static_cast<Instance*>(handle)); }

const KivoVisPlugin Table = {KIVO_VIS_INTERFACE_VERSION, Name, Create, Resize, Render, Free};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KivoVisPlugin* kivo_vis_plugin() { return &Table; }
