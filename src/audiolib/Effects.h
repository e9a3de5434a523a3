// The effects the layer applies to a channel before the mix: a compressor and
// a peaking equalizer band, both on interleaved float stereo. Parameters may
// change between blocks from another thread (SetParameters is lock-free);
// the change is eased in over a few milliseconds so that it never clicks.
// Process allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kva {

namespace fxdetail {

// A seqlock over N floats: writers take turns by CAS on the sequence, the
// audio thread only ever tries once (TryLoad) so it can never be held up.
template <int N>
class ParamSlot {
 public:
  using Values = std::array<float, N>;

  void Store(const Values& values) {
    std::uint32_t seq = seq_.load(std::memory_order_relaxed);
    for (;;) {
      if (!(seq & 1u) &&
          seq_.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
        break;
      seq = seq_.load(std::memory_order_relaxed);
    }
    // Release stores: a reader that sees a new value also sees the odd sequence.
    for (int i = 0; i < N; ++i) values_[i].store(values[i], std::memory_order_release);
    seq_.store(seq + 2, std::memory_order_release);
  }

  // One attempt; false while a writer is busy.
  bool TryLoad(Values& out, std::uint32_t& version) const {
    const std::uint32_t before = seq_.load(std::memory_order_acquire);
    if (before & 1u) return false;
    // Acquire loads keep the second sequence read after them.
    for (int i = 0; i < N; ++i) out[i] = values_[i].load(std::memory_order_acquire);
    if (seq_.load(std::memory_order_relaxed) != before) return false;
    version = before;
    return true;
  }

  Values Load() const {
    Values out{};
    std::uint32_t version = 0;
    while (!TryLoad(out, version)) {
    }
    return out;
  }

  std::uint32_t Version() const { return seq_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint32_t> seq_{0};
  std::array<std::atomic<float>, N> values_{};
};

// A value that moves linearly to its target over a set number of samples.
struct Ramp {
  float value = 0.0f;
  float target = 0.0f;
  float step = 0.0f;
  int left = 0;

  void Snap(float v) {
    value = target = v;
    left = 0;
  }
  void Start(float to, int samples) {
    target = to;
    if (samples <= 0 || to == value) {
      Snap(to);
      return;
    }
    step = (to - value) / float(samples);
    left = samples;
  }
  void Tick() {
    if (left == 0) return;
    value = --left == 0 ? target : value + step;
  }
};

}  // namespace fxdetail

struct CompressorParams {
  float Gain = 0.0f;        // output gain, dB
  float Attack = 0.01f;     // ms
  float Release = 50.0f;    // ms
  float Threshold = -10.0f; // dB
  float Ratio = 10.0f;      // 1 = no compression
  float Predelay = 0.0f;    // look-ahead, ms (at most 4 ms)
};

struct PeakEqParams {
  float Center = 1000.0f;   // Hz
  float Bandwidth = 12.0f;  // semitones
  float Gain = 0.0f;        // dB
};

class Effect {
 public:
  virtual ~Effect() = default;
  // Called before the first block and whenever the channel's rate changes.
  virtual void SetSampleRate(int rate) = 0;
  virtual void Process(float* frames, int count) = 0;  // count stereo frames
  // Clears the effect's memory (after a seek).
  virtual void Reset() = 0;
};

class Compressor final : public Effect {
 public:
  Compressor();
  // False (nothing changed) when a value is out of range: attack 0.01..500,
  // release 0.01..5000, threshold -60..0, ratio >= 1, pre-delay 0..4, gain -60..60.
  bool SetParameters(const CompressorParams& params);
  CompressorParams Parameters() const;
  void SetSampleRate(int rate) override;
  void Process(float* frames, int count) override;
  void Reset() override;

 private:
  // 4 ms at 192 kHz fits, rounded up to a power of two.
  static constexpr int kDelayFrames = 1024;

  void Apply(const fxdetail::ParamSlot<6>::Values& v, bool smooth);
  int DelayFor(float ms) const;
  // Per-frame path while parameters ease; returns the frames it handled.
  int ProcessEasing(float* frames, int count);
  // Settled parameters: the gain curve is worked out a chunk at a time.
  void ProcessSettled(float* frames, int count);

  fxdetail::ParamSlot<6> shared_;
  std::uint32_t seenVersion_ = ~0u;
  fxdetail::ParamSlot<6>::Values applied_{};
  bool fresh_ = true;  // nothing processed since the last reset: changes apply at once

  // Audio-thread state.
  int rate_ = 44100;
  int rampLen_ = 441;
  float attackMs_ = 0.01f;
  float releaseMs_ = 50.0f;
  float predelayMs_ = 0.0f;
  float attackCoef_ = 0.0f;
  float releaseCoef_ = 0.0f;
  float env_ = 0.0f;
  fxdetail::Ramp makeup_;    // linear gain
  fxdetail::Ramp thrLog2_;   // threshold as log2 of the linear level
  fxdetail::Ramp slope_;     // 1 - 1/ratio
  fxdetail::Ramp delayMix_;  // 0 = old tap, 1 = new tap
  int delayOld_ = 0;
  int delayNew_ = 0;
  int write_ = 0;
  std::array<float, 2 * kDelayFrames> delay_{};
};

class PeakEq final : public Effect {
 public:
  PeakEq();
  // False when out of range: centre 1..rate/2, bandwidth 0.1..36, gain -15..15.
  bool SetParameters(const PeakEqParams& params);
  PeakEqParams Parameters() const;
  void SetSampleRate(int rate) override;
  void Process(float* frames, int count) override;
  void Reset() override;

  // Runs bands[0..count) in series over the block, with the same result as
  // calling each band's Process in turn. Settled bands are interleaved a
  // sample apart so that their recursions overlap; null entries are skipped.
  static void ProcessCascade(PeakEq* const* bands, int count, float* frames, int frameCount);

 private:
  // The RBJ peaking filter as identity plus band-pass, H = 1 + g (1 - z^-2) / A
  // (0 dB is g = 0 exactly), with A = 1 + a1 z^-1 + a2 z^-2 run in delta
  // form: k = -(1 + a1 + a2) and p = a2 keep low centres exact in float.
  struct Coefs {
    double g = 0.0, k = 0.0, p = 0.0;
  };
  enum class Mode { kSkip, kEasing, kSettled };

  Coefs Design(const fxdetail::ParamSlot<3>::Values& v) const;
  void Retarget(const fxdetail::ParamSlot<3>::Values& v, bool smooth);
  // Picks up new parameters and says how the coming block must be run.
  Mode Begin(int count);
  void RunEasing(float* frames, int count);
  void RunSettled(float* frames, int count);

  fxdetail::ParamSlot<3> shared_;
  std::atomic<int> rateShared_{44100};  // for validation on the caller's thread
  std::uint32_t seenVersion_ = ~0u;

  // Audio-thread state.
  int rate_ = 44100;
  int rampLen_ = 441;
  fxdetail::ParamSlot<3>::Values current_{};
  Coefs c_;
  Coefs target_;
  Coefs step_;
  int rampLeft_ = 0;
  bool fresh_ = true;  // nothing processed since the last reset: changes apply at once
  // Band-pass state per channel (left, right): the value and its last step.
  float v_[2] = {0.0f, 0.0f};
  float d_[2] = {0.0f, 0.0f};
};

}  // namespace kva
