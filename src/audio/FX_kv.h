// The FX chain: the layer's compressor and a ten-band equalizer on the
// playing channels, both off by default. A new channel gets every active
// effect with the current settings; changed settings reach the attached
// effects at once (the layer eases them in, so nothing clicks). All of this
// runs on the main thread; the layer applies the effects on its mixer.
#pragma once

#include <QString>

#include <array>
#include <memory>
#include <vector>

#include "audiolib/AudioLib.h"
#include "audiolib/Effects.h"
#include "core/Classes_kv.h"

class TkvFXItems;

class TkvCustomFX : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool Active READ Active WRITE SetActive)

 public:
  static constexpr int SlotCount = 2;

  bool Active() const { return m_active; }
  // On a change: attach to (or detach from) the current slot's channel only,
  // then Changed.
  virtual void SetActive(bool value);
  int Priority() const { return m_priority; }
  virtual kva::FxType FXType() const = 0;
  // Only when active and the channel exists: adds the effect and sets the
  // current parameters.
  virtual void Attach(int slot, kva::Handle channel);
  // Removes the slot's effect from the channel.
  virtual void Detach(int slot, kva::Handle channel);
  // Drops the slot's handles without removing them (the channel is going).
  virtual void Forget(int slot);
  kva::Handle FxHandle(int slot) const;

  TkvFXItems& Owner() const { return m_owner; }

 protected:
  TkvCustomFX(TkvFXItems& owner, int priority);
  // Sets this effect's parameters on one of its handles.
  virtual bool SetParametersOn(kva::Handle fx);

  std::array<kva::Handle, SlotCount> m_handles{};

 private:
  TkvFXItems& m_owner;
  bool m_active = false;
  int m_priority;
};

class TkvCompressor : public TkvCustomFX {
  Q_OBJECT
  Q_PROPERTY(int Preset READ Preset WRITE SetPreset)
  Q_PROPERTY(double Gain READ Gain WRITE SetGain)
  Q_PROPERTY(double Attack READ Attack WRITE SetAttack)
  Q_PROPERTY(double Release READ Release WRITE SetRelease)
  Q_PROPERTY(double Threshold READ Threshold WRITE SetThreshold)
  Q_PROPERTY(double Ratio READ Ratio WRITE SetRatio)
  Q_PROPERTY(double Predelay READ Predelay WRITE SetPredelay)

 public:
  explicit TkvCompressor(TkvFXItems& owner);

  kva::FxType FXType() const override { return kva::FxType::Compressor; }
  // The six values as the layer takes them: gain (dB), attack (ms), release
  // (ms), threshold (dB), ratio, pre-delay (ms).
  kva::CompressorParams Parameters() const;

  int Preset() const { return m_preset; }
  void SetPreset(int value);
  double Gain() const { return m_gain; }
  void SetGain(double value);
  double Attack() const { return m_attack; }
  void SetAttack(double value);
  double Release() const { return m_release; }
  void SetRelease(double value);
  double Threshold() const { return m_threshold; }
  void SetThreshold(double value);
  double Ratio() const { return m_ratio; }
  void SetRatio(double value);
  double Predelay() const { return m_predelay; }
  void SetPredelay(double value);

  // Pushes the settings to the attached effects; a refusal is shown.
  void ApplyChanges() override;

 protected:
  bool SetParametersOn(kva::Handle fx) override;

 private:
  void SetValue(double& field, double value);

  int m_preset = 0;
  double m_gain = 2.0;
  double m_attack = 0.01;
  double m_release = 50.0;
  double m_threshold = -10.0;
  double m_ratio = 10.0;
  double m_predelay = 0.0;
};

class TkvEqualizer;

// One band: its gain and, per slot, its effect handle.
class TkvEQBand {
 public:
  TkvEQBand(TkvEqualizer& equalizer, int index);
  double Gain() const { return m_gain; }
  // Stores the gain and tells the equalizer.
  void SetGain(double value);
  // Stores the gain only.
  void StoreGain(double value) { m_gain = value; }
  float Center() const;
  kva::PeakEqParams Parameters() const;
  kva::Handle Handle(int slot) const { return m_handles.at(std::size_t(slot)); }
  kva::Handle& HandleRef(int slot) { return m_handles.at(std::size_t(slot)); }

 private:
  TkvEqualizer& m_equalizer;
  int m_index;
  double m_gain = 0.0;
  std::array<kva::Handle, TkvCustomFX::SlotCount> m_handles{};
};

struct TkvEQPreset {
  const char* Name;
  int Tag;
  std::array<int, 10> Gains;
};

class TkvEqualizer : public TkvCustomFX {
  Q_OBJECT
  Q_PROPERTY(int Preset READ Preset WRITE SetPreset)
  Q_PROPERTY(QString Gains READ Gains WRITE SetGains)

 public:
  static constexpr int BandCount = 10;
  static constexpr float Bandwidth = 10.0f;  // semitones
  static constexpr std::array<float, BandCount> Centers{80, 100, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
  static constexpr int CustomPreset = -1;
  static constexpr int ResetPreset = -2;
  static const std::array<TkvEQPreset, 11>& Presets();
  // "Equalizer - Rock", "Equalizer - Custom" (custom gains) or "Equalizer" (reset).
  static QString Caption(int tag);

  explicit TkvEqualizer(TkvFXItems& owner);

  kva::FxType FXType() const override { return kva::FxType::PeakEq; }
  void Attach(int slot, kva::Handle channel) override;
  void Detach(int slot, kva::Handle channel) override;
  void Forget(int slot) override;

  TkvEQBand& Band(int index) { return m_bands.at(std::size_t(index)); }
  const TkvEQBand& Band(int index) const { return m_bands.at(std::size_t(index)); }

  int Preset() const { return m_preset; }
  void SetPreset(int value);
  // The ten gains rounded, joined by ";".
  QString Gains() const;
  // Band by band while a ";" is left: the part before it as an integer (0
  // when unreadable). The rest, read as a number, goes to every band left.
  void SetGains(const QString& text);
  // What the panel does for a preset: nothing when it is the current one,
  // else the gains, the preset and switching on, in one update.
  void ApplyPreset(int tag);

  // Pushes the band gains to the attached bands; a refusal is ignored.
  void ApplyChanges() override;

 private:
  int m_preset = 0;
  std::vector<TkvEQBand> m_bands;
};

class TkvFXItems : public TKivoObject {
  Q_OBJECT

 public:
  TkvFXItems();
  ~TkvFXItems() override;

  // The first effect of that class.
  template <class T>
  T* EffectOf() const {
    for (const auto& effect : m_effects)
      if (auto* e = qobject_cast<T*>(effect.get())) return e;
    return nullptr;
  }
  int CurrentSlot() const { return m_current; }
  kva::Handle Channel(int slot) const;

  // The effects save with the chain: they are not on the bus themselves.
  void Finalize() override;
  void SaveSettings() override;

 private:
  void OnChannelNew(TkvMessage& message);
  void OnChannelFree(TkvMessage& message);

  std::vector<TkvObjectPtr<TkvCustomFX>> m_effects;
  std::array<kva::Handle, TkvCustomFX::SlotCount> m_channels{};
  int m_current = 0;
};

// The one FX chain, created on first use with the compressor and the equalizer.
TkvFXItems& FXItems();
