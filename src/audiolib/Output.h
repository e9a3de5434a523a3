// Where the mixer's samples go: the sound server, or a silent device that
// takes samples at the pace a sound card would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kva {

class Output {
 public:
  virtual ~Output() = default;
  // Writes interleaved float stereo frames; blocks while the device buffer
  // is full, which paces the mixer.
  virtual bool Write(const float* frames, int count) = 0;
  // Drops what was written but is not audible yet.
  virtual void Flush() = 0;
  // Frames written but not audible yet.
  virtual std::int64_t LatencyFrames() = 0;
};

// The device's own latency for a buffer-length setting: a fifth of it, so
// that volume, pause and new sound answer quickly, while each channel's
// decoder still reads the whole buffer length ahead.
int DeviceLatencyMs(int bufferMs);

// nullptr when no sound server answers.
std::unique_ptr<Output> OpenPulseOutput(int rate, int bufferMs, const std::string& appName);
std::unique_ptr<Output> OpenSilentOutput(int rate, int bufferMs);

}  // namespace kva
