/*
 * Keeps sound effects attached to two channel slots and in step with their settings. A channel-new
 * message records the channel and has the effects attach themselves to it, while a channel-free
 * message makes them drop their handles. Setters store a value and call Changed, and ApplyChanges
 * then writes the values to the handles still held and posts a message to the rest of the program.
 * A handle of 0 means "no effect here" throughout, so attaching, detaching and updating can skip a
 * slot without further state.
 */
#include "audio/FX_kv.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include "audio/StreamInfo_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"

namespace {

// The query is made only for its success: a non-zero handle may belong to a channel that is
// already gone. The info itself is dropped.
bool ChannelExists(kva::Handle channel) {
  kva::ChannelInfo info;
  return channel != 0 && kva::ChannelGetInfo(channel, info);
}

// Slots arrive as plain ints, some from message parameters, and are cast to size_t for indexing. A
// -1 would turn into a huge index, so callers test here first.
bool ValidSlot(int slot) { return slot >= 0 && slot < TkvCustomFX::SlotCount; }

}  // namespace

// ---------------------------------------------------------------------------
// TkvCustomFX

TkvCustomFX::TkvCustomFX(TkvFXItems& owner, int priority) : TKivoObject(true), m_owner(owner), m_priority(priority) {}

void TkvCustomFX::SetActive(bool value) {
  if (value == m_active) return;
  // Must be stored before Attach is called, since Attach returns at once while the effect is
  // inactive.
  m_active = value;
  // Loaded settings reach the channels through the first ApplyChanges.
  if (!Constructing()) {
    const int slot = m_owner.CurrentSlot();
    if (value) Attach(slot, m_owner.Channel(slot));
    else Detach(slot, m_owner.Channel(slot));
  }
  Changed();
}

kva::Handle TkvCustomFX::FxHandle(int slot) const { return ValidSlot(slot) ? m_handles[std::size_t(slot)] : 0; }

// The default for an effect that sets nothing this way. The equalizer keeps it, because it writes
// its parameters band by band in its own Attach.
bool TkvCustomFX::SetParametersOn(kva::Handle) { return true; }

void TkvCustomFX::Attach(int slot, kva::Handle channel) {
  if (!ValidSlot(slot) || !m_active || !ChannelExists(channel)) return;
  // Attaching twice must not stack two effects on one channel, and overwriting the handle would
  // leave the first one impossible to remove.
  if (m_handles[std::size_t(slot)] != 0) Detach(slot, channel);
  const kva::Handle fx = kva::ChannelSetFx(channel, FXType(), m_priority);
  m_handles[std::size_t(slot)] = fx;
  if (fx != 0) SetParametersOn(fx);
}

void TkvCustomFX::Detach(int slot, kva::Handle channel) {
  if (!ValidSlot(slot)) return;
  kva::Handle& fx = m_handles[std::size_t(slot)];
  if (fx != 0) kva::ChannelRemoveFx(channel, fx);
  fx = 0;
}

// Nothing is called on the channel, so this also works once the channel can no longer be used.
void TkvCustomFX::Forget(int slot) {
  if (ValidSlot(slot)) m_handles[std::size_t(slot)] = 0;
}

// ---------------------------------------------------------------------------
// TkvCompressor

TkvCompressor::TkvCompressor(TkvFXItems& owner) : TkvCustomFX(owner, 5) {
  SetSettingsName(QStringLiteral("Compressor"));
  SetPersistent(true);
}

kva::CompressorParams TkvCompressor::Parameters() const {
  kva::CompressorParams p;
  p.Gain = float(m_gain);
  p.Attack = float(m_attack);
  p.Release = float(m_release);
  p.Threshold = float(m_threshold);
  p.Ratio = float(m_ratio);
  p.Predelay = float(m_predelay);
  return p;
}

// Shared by the six value setters, each passing its own field. An equal value returns early, so
// writing the same setting again triggers no update.
void TkvCompressor::SetValue(double& field, double value) {
  if (field == value) return;
  field = value;
  Changed();
}

// Only the number is kept: the six values stay as they are and no update follows.
void TkvCompressor::SetPreset(int value) { m_preset = value; }
void TkvCompressor::SetGain(double value) { SetValue(m_gain, value); }
void TkvCompressor::SetAttack(double value) { SetValue(m_attack, value); }
void TkvCompressor::SetRelease(double value) { SetValue(m_release, value); }
void TkvCompressor::SetThreshold(double value) { SetValue(m_threshold, value); }
void TkvCompressor::SetRatio(double value) { SetValue(m_ratio, value); }
void TkvCompressor::SetPredelay(double value) { SetValue(m_predelay, value); }

bool TkvCompressor::SetParametersOn(kva::Handle fx) {
  const kva::CompressorParams p = Parameters();
  return kva::FxSetParameters(fx, &p);
}

void TkvCompressor::ApplyChanges() {
  if (Active()) {
    for (int slot = 0; slot < SlotCount; ++slot) {
      const kva::Handle fx = m_handles[std::size_t(slot)];
      // A refused value leaves the effect as it was: it keeps sounding.
      if (fx != 0 && !SetParametersOn(fx)) ShowWarning(LibraryErrorText());
    }
  }
  // Posted even when the compressor is off, so that listeners also learn of it being switched off.
  PostToAll(PM_COMPRESSORCHANGED);
}

// ---------------------------------------------------------------------------
// TkvEQBand

TkvEQBand::TkvEQBand(TkvEqualizer& equalizer, int index) : m_equalizer(equalizer), m_index(index) {}

void TkvEQBand::SetGain(double value) {
  m_gain = value;
  m_equalizer.Changed();
}

// The index also picks the frequency: band 3 has its center at 250. An index outside the table
// makes at() throw.
float TkvEQBand::Center() const { return TkvEqualizer::Centers.at(std::size_t(m_index)); }

kva::PeakEqParams TkvEQBand::Parameters() const {
  kva::PeakEqParams p;
  p.Center = Center();
  p.Bandwidth = TkvEqualizer::Bandwidth;
  p.Gain = float(m_gain);
  return p;
}

// ---------------------------------------------------------------------------
// TkvEqualizer

const std::array<TkvEQPreset, 11>& TkvEqualizer::Presets() {
  // Gains stand in the order of Centers, so Rock's fourth number puts a gain of 3 on the 250 band.
  // The tag, not the row position, identifies a preset.
  static const std::array<TkvEQPreset, 11> presets{{
      {"Kivo default", 0, {2, 1, -1, 0, 1, 0, -1, 0, 1, 2}},
      {"Rock", 1, {-1, 1, 2, 3, -1, -1, 0, 0, 4, 4}},
      {"Metal", 2, {-4, 0, 0, 0, 0, 0, 3, 0, 3, 1}},
      {"Dance", 3, {-1, 4, 5, 1, -1, -1, 0, 0, 4, 4}},
      {"Techno", 4, {-6, 1, 4, -1, -1, -2, 0, 0, 5, 5}},
      {"Jazz", 5, {0, 0, 0, 3, 3, 3, 0, 2, 4, 4}},
      {"Acoustic", 6, {0, 1, 2, 0, 0, 0, 0, 0, 2, 2}},
      {"Classical", 7, {0, 6, 6, 3, 0, 0, 0, 0, 2, 2}},
      {"Blues", 8, {-1, 0, 2, 1, 0, 0, 0, 0, -1, -3}},
      {"Reggae", 9, {-1, 0, 0, -3, 0, 3, 4, 0, 3, 4}},
      {"Reset", ResetPreset, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  }};
  return presets;
}

QString TkvEqualizer::Caption(int tag) {
  if (tag == CustomPreset) return QStringLiteral("Equalizer - Custom");
  // Tested before the table, whose own row for this tag would otherwise give "Equalizer - Reset".
  if (tag == ResetPreset) return QStringLiteral("Equalizer");
  for (const TkvEQPreset& p : Presets())
    if (p.Tag == tag) return QStringLiteral("Equalizer - ") + QLatin1String(p.Name);
  return QStringLiteral("Equalizer");
}

TkvEqualizer::TkvEqualizer(TkvFXItems& owner) : TkvCustomFX(owner, 10) {
  SetSettingsName(QStringLiteral("Equalizer"));
  SetPersistent(true);
  m_bands.reserve(BandCount);
  for (int i = 0; i < BandCount; ++i) m_bands.emplace_back(*this, i);
  // The same gains as the preset with tag 0, which is also the initial m_preset. Change both
  // together, or the starting tag will no longer describe the starting sound. The bands must
  // already exist, as SetGains only fills those it finds.
  SetGains(QStringLiteral("2;1;-1;0;1;0;-1;0;1;2"));
}

void TkvEqualizer::Attach(int slot, kva::Handle channel) {
  if (!ValidSlot(slot) || !Active() || !ChannelExists(channel)) return;
  bool attached = false;
  // All bands are checked because a refused one holds 0 while others may be attached.
  for (const TkvEQBand& band : m_bands) attached = attached || band.Handle(slot) != 0;
  if (attached) Detach(slot, channel);
  for (TkvEQBand& band : m_bands) {
    const kva::Handle fx = kva::ChannelSetFx(channel, FXType(), Priority());
    band.HandleRef(slot) = fx;
    // A refused band is left out and the remaining ones are still tried.
    if (fx == 0) continue;
    const kva::PeakEqParams p = band.Parameters();
    kva::FxSetParameters(fx, &p);
  }
}

void TkvEqualizer::Detach(int slot, kva::Handle channel) {
  if (!ValidSlot(slot)) return;
  for (TkvEQBand& band : m_bands) {
    kva::Handle& fx = band.HandleRef(slot);
    if (fx != 0) kva::ChannelRemoveFx(channel, fx);
    fx = 0;
  }
}

void TkvEqualizer::Forget(int slot) {
  if (!ValidSlot(slot)) return;
  for (TkvEQBand& band : m_bands) band.HandleRef(slot) = 0;
}

void TkvEqualizer::SetPreset(int value) { m_preset = value; }

QString TkvEqualizer::Gains() const {
  QStringList parts;
  for (const TkvEQBand& band : m_bands) {
    const double g = band.Gain();
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The clamp keeps llround within
    // range, and NaN or infinity becomes 0.
    parts << QString::number(std::isfinite(g) ? qint64(std::llround(std::clamp(g, -1e9, 1e9))) : 0);
  }
  return parts.join(QLatin1Char(';'));
}

// For example, "3;x;1.5" gives band 0 a gain of 3, band 1 a 0 because "x" is unreadable, and bands
// 2 to 9 a gain of 1.5. Text from Gains has nine separators, so its last number reaches band 9
// alone. Empty text sets every band to 0.
void TkvEqualizer::SetGains(const QString& text) {
  QString rest = text;
  const QLocale c = QLocale::c();
  for (TkvEQBand& band : m_bands) {
    const qsizetype at = rest.indexOf(QLatin1Char(';'));
    if (at >= 0) {
      bool ok = false;
      const int value = c.toInt(rest.left(at).trimmed(), &ok);
      band.SetGain(ok ? value : 0);
      rest.remove(0, at + 1);
    } else {
      bool ok = false;
      const double value = c.toDouble(rest.trimmed(), &ok);
      // Unreadable or not a finite number: no gain.
      band.StoreGain(ok && std::isfinite(value) ? value : 0.0);
    }
  }
}

void TkvEqualizer::ApplyPreset(int tag) {
  // Band gains can change without touching m_preset, so a caller that edits them must also set
  // another tag, such as CustomPreset, before the same preset can be applied again.
  if (tag == m_preset) return;
  const TkvEQPreset* preset = nullptr;
  for (const TkvEQPreset& p : Presets())
    if (p.Tag == tag) preset = &p;
  if (!preset) return;
  BeginUpdate();
  for (int i = 0; i < BandCount; ++i) m_bands[std::size_t(i)].SetGain(preset->Gains[std::size_t(i)]);
  SetPreset(tag);
  // Comes after the gains, because switching on attaches the bands immediately with whatever they
  // hold.
  SetActive(true);
  EndUpdate();
}

void TkvEqualizer::ApplyChanges() {
  for (int slot = 0; slot < SlotCount; ++slot) {
    for (const TkvEQBand& band : m_bands) {
      const kva::Handle fx = band.Handle(slot);
      if (fx == 0) continue;
      const kva::PeakEqParams p = band.Parameters();
      kva::FxSetParameters(fx, &p);
    }
  }
  PostToAll(PM_EQUALIZERCHANGED);
}

// ---------------------------------------------------------------------------
// TkvFXItems

TkvFXItems::TkvFXItems() {
  SetHandler(PM_CHANNELNEW, &TkvFXItems::OnChannelNew);
  SetHandler(PM_CHANNELFREE, &TkvFXItems::OnChannelFree);
  m_effects.push_back(TKivoObject::Create<TkvCompressor>(*this));
  m_effects.push_back(TKivoObject::Create<TkvEqualizer>(*this));
}

TkvFXItems::~TkvFXItems() {
  // Channels still open lose the effects with their owner.
  for (int slot = 0; slot < TkvCustomFX::SlotCount; ++slot)
    for (const auto& effect : m_effects) effect->Detach(slot, m_channels[std::size_t(slot)]);
}

kva::Handle TkvFXItems::Channel(int slot) const { return ValidSlot(slot) ? m_channels[std::size_t(slot)] : 0; }

void TkvFXItems::OnChannelNew(TkvMessage& message) {
  const int slot = int(message.LParam);
  if (!ValidSlot(slot)) return;
  // Later switching of an effect acts on this slot. The other slot keeps its channel and effects,
  // so a track still fading out sounds as before.
  m_current = slot;
  m_channels[std::size_t(slot)] = kva::Handle(message.WParam);
  for (const auto& effect : m_effects) effect->Attach(slot, m_channels[std::size_t(slot)]);
}

void TkvFXItems::OnChannelFree(TkvMessage& message) {
  const int slot = int(message.LParam);
  if (!ValidSlot(slot)) return;
  for (const auto& effect : m_effects) effect->Forget(slot);
  // m_current stays put. Until another channel arrives, switching an effect on finds channel 0
  // here, and Attach declines it.
  m_channels[std::size_t(slot)] = 0;
}

void TkvFXItems::Finalize() {
  // The effects go first, while the chain they refer to has not been finalized itself.
  for (const auto& effect : m_effects) effect->Finalize();
  TKivoObject::Finalize();
}

void TkvFXItems::SaveSettings() {
  for (const auto& effect : m_effects) effect->SaveSettings();
  TKivoObject::SaveSettings();
}

TkvFXItems& FXItems() { return SingletonOf<TkvFXItems>(); }
