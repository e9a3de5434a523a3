// "Kivo Oscilloscope": the wave of both channels as two green traces.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "vis/kivo_vis_plugin.h"

namespace {

struct Instance {
  int width = 0;
  int height = 0;
};

const char* Name() { return "Kivo Oscilloscope"; }

void* Create(const char*, uint32_t, int width, int height) {
  // The nothrow form turns a failed allocation into the NULL that the interface expects.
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

// A vertical run of pixels from y0 to y1, so that steep edges stay joined.
void Line(uint32_t* image, int stride, int height, int x, int y0, int y1, uint32_t colour) {
  if (y0 > y1) std::swap(y0, y1);
  // Both ends are clamped, so a run outside the image shrinks to its edge row; height must be at
  // least 1.
  y0 = std::clamp(y0, 0, height - 1);
  y1 = std::clamp(y1, 0, height - 1);
  for (int y = y0; y <= y1; ++y) image[std::ptrdiff_t(y) * stride + x] = colour;
}

int Render(void*, const KivoVisData* data, uint32_t* image, int width, int height, int stride) {
  if (!image || width <= 0 || height <= 0) return 0;
  for (int y = 0; y < height; ++y)
    std::fill(image + std::ptrdiff_t(y) * stride, image + std::ptrdiff_t(y) * stride + width, 0xFF000800u);
  const uint32_t grid = 0xFF103010u;
  for (int x = 0; x < width; ++x) {
    // The grid lines are the rest positions of the two traces: rows 8 and 24 at height 32.
    image[std::ptrdiff_t(height / 4) * stride + x] = grid;
    image[std::ptrdiff_t(3 * height / 4) * stride + x] = grid;
  }
  const int frames = data && data->wave ? data->wave_frames : 0;
  const uint32_t colours[2] = {0xFF40FF40u, 0xFF80FFC0u};
  for (int channel = 0; channel < 2; ++channel) {
    const int middle = channel == 0 ? height / 4 : 3 * height / 4;
    // One row less than a quarter keeps the traces apart: at height 32 the amplitude is 7, giving
    // rows 1 to 15 and 17 to 31.
    const int amplitude = std::max(height / 4 - 1, 1);
    int last = middle;
    for (int x = 0; x < width; ++x) {
      float sample = 0;
      // Spreads the frames over the width: with 512 frames on 64 columns, column 10 takes frame
      // 80, at index 160 for the first channel and 161 for the second. The wide type keeps the
      // product from overflowing.
      if (frames > 0) sample = data->wave[std::ptrdiff_t(x) * frames / width * 2 + channel];
      const int y = middle - int(std::clamp(sample, -1.0f, 1.0f) * amplitude);
      // The first column has no predecessor, so it starts at its own row.
      Line(image, stride, height, x, x == 0 ? y : last, y, colours[channel]);
      last = y;
    }
  }
  return 1;
}

// The temporary unique_ptr takes over the instance and deletes it at once.
void Free(void* handle) { std::unique_ptr<Instance>(static_cast<Instance*>(handle)); }

const KivoVisPlugin Table = {KIVO_VIS_INTERFACE_VERSION, Name, Create, Resize, Render, Free};

}  // namespace

// C linkage keeps the name unmangled, so a lookup by KIVO_VIS_ENTRY finds it.
extern "C" __attribute__((visibility("default"))) const KivoVisPlugin* kivo_vis_plugin() { return &Table; }
