#include "audiolib/Output.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kva {
namespace {

struct SimpleDeleter {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};

class PulseOutput final : public Output {
 public:
  PulseOutput(std::unique_ptr<pa_simple, SimpleDeleter> stream, int rate)
      : m_stream(std::move(stream)), m_rate(rate) {}

  ~PulseOutput() override {
    int error = 0;
    pa_simple_drain(m_stream.get(), &error);
  }

  bool Write(const float* frames, int count) override {
    int error = 0;
    return pa_simple_write(m_stream.get(), frames, std::size_t(count) * 2 * sizeof(float), &error) >= 0;
  }

  void Flush() override {
    int error = 0;
    pa_simple_flush(m_stream.get(), &error);
  }

  std::int64_t LatencyFrames() override {
    int error = 0;
    const pa_usec_t usec = pa_simple_get_latency(m_stream.get(), &error);
    if (usec == pa_usec_t(-1)) return 0;
    return std::int64_t(usec * std::uint64_t(m_rate) / 1000000u);
  }


 private:
  std::unique_ptr<pa_simple, SimpleDeleter> m_stream;
  int m_rate;
};

// Takes samples as fast as a card of the same buffer length would play them.
class SilentOutput final : public Output {
 public:
  SilentOutput(int rate, int bufferMs)
      : m_rate(rate), m_capacity(std::int64_t(rate) * std::max(bufferMs, 20) / 1000),
        m_start(Clock::now()) {}

  bool Write(const float*, int count) override {
    for (;;) {
      const std::int64_t queued = Queued();
      if (queued + count <= m_capacity || queued <= 0) break;
      const auto wait = std::chrono::microseconds((queued + count - m_capacity) * 1000000 / m_rate);
      std::this_thread::sleep_for(std::max(wait, std::chrono::microseconds(500)));
    }
    // After an underrun the device starts again from now.
    m_written = std::max(m_written, Played()) + count;
    return true;
  }

  void Flush() override { m_written = Played(); }
  std::int64_t LatencyFrames() override { return std::max<std::int64_t>(0, Queued()); }

 private:
  using Clock = std::chrono::steady_clock;
  std::int64_t Played() const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start).count();
    return std::int64_t(us) * m_rate / 1000000;
  }
  std::int64_t Queued() const { return m_written - Played(); }

  int m_rate;
  std::int64_t m_capacity;
  Clock::time_point m_start;
  std::int64_t m_written = 0;
};

}  // namespace

int DeviceLatencyMs(int bufferMs) { return std::clamp(bufferMs / 5, 20, 200); }

std::unique_ptr<Output> OpenPulseOutput(int rate, int bufferMs, const std::string& appName) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = std::uint32_t(rate);
  spec.channels = 2;
  const std::uint32_t frameBytes = 2 * sizeof(float);
  pa_buffer_attr attr{};
  attr.maxlength = std::uint32_t(-1);
  attr.tlength = std::uint32_t(std::int64_t(rate) * DeviceLatencyMs(bufferMs) / 1000) * frameBytes;
  // Playback starts once the whole target length is there; the mixer fills it
  // in a moment after a flush. A small start threshold keeps the server
  // asking for crumbs, which costs a good part of a core.
  attr.prebuf = std::uint32_t(-1);
  // The server asks for more in pieces of this size: the mixer, blocked on a
  // full buffer, wakes this often, so it bounds how late new sound is mixed.
  attr.minreq = std::uint32_t(rate / 100) * frameBytes;
  attr.fragsize = std::uint32_t(-1);
  int error = 0;
  std::unique_ptr<pa_simple, SimpleDeleter> stream(pa_simple_new(nullptr, appName.c_str(), PA_STREAM_PLAYBACK,
                                                                 nullptr, "Playback", &spec, nullptr, &attr,
                                                                 &error));
  if (!stream) return nullptr;
  return std::make_unique<PulseOutput>(std::move(stream), rate);
}

std::unique_ptr<Output> OpenSilentOutput(int rate, int bufferMs) {
  return std::make_unique<SilentOutput>(rate, DeviceLatencyMs(bufferMs));
}

}  // namespace kva
