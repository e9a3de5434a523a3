// The DSP chain: one sample callback on every channel the engine creates,
// running the active stages on each block. The only stage is the smart
// volume, an automatic gain control that keeps loud passages below clipping
// and slowly raises quiet ones.
//
// Process runs on the layer's mixer thread, everything else on the main
// thread. Each slot (0 and 1, as in the channel pair) has its own state, so
// the two channels of a cross-fade are levelled apart.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiolib/AudioLib.h"
#include "core/Classes_kv.h"

class TkvDSPItems;

// A stage of the chain: unlisted, its settings saved by itself.
class TkvCustomDSP : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool Active READ Active WRITE SetActive)

 public:
  static constexpr int SlotCount = 2;

  bool Active() const { return m_active.load(std::memory_order_acquire); }
  // Makes the slot's state fresh for the channel it holds now.
  virtual void Attach(int slot);
  // One block of interleaved float samples; length in bytes.
  virtual void Process(int slot, float* block, int length);
  // Stores a changed value; switching on attaches both slots again.
  virtual void SetActive(bool value);
  // Runs instead of Process while the stage is off, so that a stage can
  // hand the samples back without a jump; the base leaves them alone.
  virtual void Bypass(int slot, float* block, int length);

  TkvDSPItems& Owner() const { return m_owner; }

 protected:
  explicit TkvCustomDSP(TkvDSPItems& owner, bool active = false);

 private:
  TkvDSPItems& m_owner;
  std::atomic<bool> m_active;
};

class TkvSmartVolume : public TkvCustomDSP {
  Q_OBJECT

 public:
  static constexpr float Ceiling = 0.95f;
  static constexpr float Silence = 0.02f;
  static constexpr float Step = 0.045f;
  static constexpr float MaxGain = 3.5f;
  // How long switching off takes to bring the gain back to 1.0.
  static constexpr int ReleaseMs = 10;

  explicit TkvSmartVolume(TkvDSPItems& owner);

  void Attach(int slot) override;
  void Process(int slot, float* block, int length) override;
  void SetActive(bool value) override;
  void Bypass(int slot, float* block, int length) override;

  // The slot's state as the last block left it.
  float Gain(int slot) const;
  std::int64_t Window(int slot) const;
  float Peak(int slot) const;
  std::int64_t Count(int slot) const;
  std::int64_t Quiet(int slot) const;
  // The last processed slot's gain × 10, truncated.
  int GainDisplay() const { return m_gainDisplay.load(std::memory_order_relaxed); }

 signals:
  // The stage was switched; the smart-volume command shows this as its mark.
  void ActiveChanged(bool active);

 private:
  // Written by the mixer, read anywhere. Attach only asks for a fresh start,
  // which the mixer takes up before its next block, so that a block in flight
  // never writes old state over the new one.
  struct Slot {
    std::atomic<float> Gain{1.0f};
    std::atomic<std::int64_t> Window{0};
    std::atomic<float> Peak{0.0f};
    std::atomic<std::int64_t> Count{0};
    std::atomic<std::int64_t> Quiet{0};
    std::atomic<std::uint32_t> ResetRequest{0};
    std::atomic<std::int64_t> NewWindow{0};
    std::atomic<std::uint32_t> ResetSeen{0};
    // Mixer only.
    float ReleaseStep = 0.0f;
  };
  void TakeReset(Slot& s);
  static bool ResetPending(const Slot& s) {
    return s.ResetRequest.load(std::memory_order_acquire) != s.ResetSeen.load(std::memory_order_acquire);
  }

  std::array<Slot, SlotCount> m_slots;
  std::atomic<int> m_gainDisplay{10};
};

class TkvDSPItems : public TKivoObject {
  Q_OBJECT

 public:
  static constexpr int Priority = 0;
  static constexpr int MaxStages = 8;

  TkvDSPItems();
  ~TkvDSPItems() override;

  // The first stage of that class, or none.
  template <class T>
  T* StageOf() const {
    for (const auto& stage : m_stages)
      if (auto* s = qobject_cast<T*>(stage.get())) return s;
    return nullptr;
  }
  // Appends a stage of that class unless there is one; start-up only.
  template <class T>
  T* AddStage() {
    if (T* s = StageOf<T>()) return s;
    if (m_stages.size() >= std::size_t(MaxStages)) return nullptr;
    auto stage = TKivoObject::Create<T>(*this);
    T* raw = stage.get();
    m_stages.push_back(std::move(stage));
    m_running[m_stages.size() - 1].store(raw, std::memory_order_release);
    return raw;
  }
  int StageCount() const { return int(m_stages.size()); }
  TkvCustomDSP* Stage(int index) const { return m_stages.at(std::size_t(index)).get(); }

  // The channel of a slot, 0 when none.
  kva::Handle Channel(int slot) const;
  kva::Handle DspHandle(int slot) const;

  // The stages save with the chain: they are not on the bus themselves.
  void Finalize() override;
  void SaveSettings() override;

 private:
  void OnChannelNew(TkvMessage& message);
  void OnChannelFree(TkvMessage& message);
  void Release(int slot);
  void RunBlock(int slot, float* samples, int frames);

  std::vector<TkvObjectPtr<TkvCustomDSP>> m_stages;
  // What the callback walks: filled once per stage, never shrunk while channels exist.
  std::array<std::atomic<TkvCustomDSP*>, MaxStages> m_running{};
  std::array<kva::Handle, TkvCustomDSP::SlotCount> m_channels{};
  std::array<kva::Handle, TkvCustomDSP::SlotCount> m_dsps{};
};

// The one DSP chain, created on first use with its smart-volume stage.
TkvDSPItems& DSPItems();
// The smart-volume stage when the chain exists, else none.
TkvSmartVolume* SmartVolumeStage();
