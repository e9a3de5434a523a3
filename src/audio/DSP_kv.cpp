#include "audio/DSP_kv.h"

#include <algorithm>
#include <cmath>

#include "core/Singletons_kv.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KIVO_DSP_SSE2 1
#else
#define KIVO_DSP_SSE2 0
#endif

// ---------------------------------------------------------------------------
// TkvCustomDSP

TkvCustomDSP::TkvCustomDSP(TkvDSPItems& owner, bool active) : TKivoObject(true), m_owner(owner), m_active(active) {}

void TkvCustomDSP::Attach(int) {}

void TkvCustomDSP::Process(int, float*, int) {}

void TkvCustomDSP::Bypass(int, float*, int) {}

void TkvCustomDSP::SetActive(bool value) {
  if (value == Active()) return;
  // The fresh state is asked for before the mixer can see the stage on.
  if (value)
    for (int slot = 0; slot < SlotCount; ++slot) Attach(slot);
  m_active.store(value, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TkvSmartVolume

TkvSmartVolume::TkvSmartVolume(TkvDSPItems& owner) : TkvCustomDSP(owner, true) {
  SetSettingsName(QStringLiteral("SmartVolume"));
  SetPersistent(true);
}

void TkvSmartVolume::Attach(int slot) {
  if (slot < 0 || slot >= SlotCount) return;
  const kva::Handle channel = Owner().Channel(slot);
  if (channel == 0) return;
  // Sample values in one second: the bytes of 1.0 s over four.
  const std::int64_t bytes = kva::ChannelSecondsToBytes(channel, 1.0);
  if (bytes <= 0) return;
  Slot& s = m_slots[std::size_t(slot)];
  s.NewWindow.store(std::int64_t(double(bytes) / 4.0), std::memory_order_relaxed);
  s.ResetRequest.fetch_add(1, std::memory_order_release);
}

void TkvSmartVolume::TakeReset(Slot& s) {
  const std::uint32_t request = s.ResetRequest.load(std::memory_order_acquire);
  if (request == s.ResetSeen.load(std::memory_order_relaxed)) return;
  s.Gain.store(1.0f, std::memory_order_relaxed);
  s.Window.store(s.NewWindow.load(std::memory_order_relaxed), std::memory_order_relaxed);
  s.Peak.store(0.0f, std::memory_order_relaxed);
  s.Count.store(0, std::memory_order_relaxed);
  s.Quiet.store(0, std::memory_order_relaxed);
  s.ReleaseStep = 0.0f;
  s.ResetSeen.store(request, std::memory_order_release);
}

namespace {

// The rule over values [0, n) for as long as it comes down to one multiply:
// no output reaches the ceiling (the caller keeps the second from ending).
// Updates the peak, count and quiet run as the rule would; returns how many
// values it took, stopping before the first that reaches the ceiling.
int PlainRun(float* x, int n, float gain, float& peak, std::int64_t& count, std::int64_t& quiet) {
  int i = 0;
  int lastSound = -1;
  float largest = 0.0f;
#if KIVO_DSP_SSE2
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 g = _mm_set1_ps(gain);
  const __m128 ceiling = _mm_set1_ps(TkvSmartVolume::Ceiling);
  const __m128 silence = _mm_set1_ps(TkvSmartVolume::Silence);
  const __m128 four = _mm_set1_ps(4.0f);
  // Per lane, one more than the index of the last value with sound (0: none);
  // floats hold these exactly, as a run never exceeds one second.
  __m128 index = _mm_setr_ps(1.0f, 2.0f, 3.0f, 4.0f);
  __m128 last = _mm_setzero_ps();
  __m128 top = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(x + i);
    const __m128 y = _mm_mul_ps(v, g);
    const __m128 a = _mm_and_ps(y, absMask);
    if (_mm_movemask_ps(_mm_cmpge_ps(a, ceiling))) break;  // the lanes before it go one by one below
    _mm_storeu_ps(x + i, y);
    top = _mm_max_ps(a, top);  // a NaN keeps what was there, as "a > peak" does
    // Not below the silence level; a NaN counts as sound, as in the rule.
    const __m128 sound = _mm_cmpnlt_ps(_mm_and_ps(v, absMask), silence);
    last = _mm_max_ps(last, _mm_and_ps(sound, index));
    index = _mm_add_ps(index, four);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, top);
  for (float l : lanes)
    if (l > largest) largest = l;
  _mm_store_ps(lanes, last);
  for (float l : lanes)
    if (int(l) - 1 > lastSound) lastSound = int(l) - 1;
#endif
  for (; i < n; ++i) {
    const float v = x[i];
    const float y = v * gain;
    const float a = std::fabs(y);
    if (a >= TkvSmartVolume::Ceiling) break;
    x[i] = y;
    if (a > largest) largest = a;
    if (!(std::fabs(v) < TkvSmartVolume::Silence)) lastSound = i;
  }
  if (largest > peak) peak = largest;
  count += i;
  quiet = lastSound < 0 ? quiet + i : i - 1 - lastSound;
  return i;
}

}  // namespace

void TkvSmartVolume::Process(int slot, float* block, int length) {
  if (slot < 0 || slot >= SlotCount || !block) return;
  Slot& s = m_slots[std::size_t(slot)];
  TakeReset(s);
  s.ReleaseStep = 0.0f;
  float gain = s.Gain.load(std::memory_order_relaxed);
  const std::int64_t window = s.Window.load(std::memory_order_relaxed);
  float peak = s.Peak.load(std::memory_order_relaxed);
  std::int64_t count = s.Count.load(std::memory_order_relaxed);
  std::int64_t quiet = s.Quiet.load(std::memory_order_relaxed);
  const int n = length / 4;
  int i = 0;
  while (i < n) {
    // Up to the end of the second, most values only take the gain.
    const std::int64_t room = window - count;
    if (room > 0) {
      i += PlainRun(block + i, int(std::min<std::int64_t>(room, n - i)), gain, peak, count, quiet);
      if (i >= n) break;
    }
    // A value that reaches the ceiling or ends a second: the rule step by step.
    const float x = block[i];
    const float y = x * gain;
    const float a = std::fabs(y);
    if (std::fabs(x) < Silence) ++quiet;
    else quiet = 0;
    if (a >= Ceiling) {
      gain = gain - Step * a / Ceiling;
      peak = 0.0f;
      count = 0;
    } else {
      if (a > peak) peak = a;
      ++count;
      if (count > window) {
        if (quiet > window && gain < MaxGain) gain = gain + MaxGain * Step * (1.0f - gain);
        // A second of exact zeros out of a zero gain has no peak to divide by.
        else if (gain < MaxGain && peak > 0.0f) gain = gain + Step * Ceiling / peak;
        peak = 0.0f;
        count = 0;
      }
    }
    block[i] = y;  // computed before the gain changed
    ++i;
  }
  s.Gain.store(gain, std::memory_order_relaxed);
  s.Peak.store(peak, std::memory_order_relaxed);
  s.Count.store(count, std::memory_order_relaxed);
  s.Quiet.store(quiet, std::memory_order_relaxed);
  m_gainDisplay.store(int(gain * 10.0f), std::memory_order_relaxed);
}

void TkvSmartVolume::Bypass(int slot, float* block, int length) {
  if (slot < 0 || slot >= SlotCount || !block) return;
  Slot& s = m_slots[std::size_t(slot)];
  TakeReset(s);
  float gain = s.Gain.load(std::memory_order_relaxed);
  if (gain == 1.0f) return;
  // Switched off with a gain other than 1.0: glide back to it instead of jumping.
  const int n = length / 4;
  if (s.ReleaseStep == 0.0f) {
    const std::int64_t window = s.Window.load(std::memory_order_relaxed);
    const float values = std::max(2.0f, float(window) * float(ReleaseMs) / 1000.0f);
    s.ReleaseStep = (1.0f - gain) / values;
  }
  // Frames keep one gain for both sides.
  for (int i = 0; i + 1 < n; i += 2) {
    gain += 2.0f * s.ReleaseStep;
    if ((s.ReleaseStep > 0.0f && gain >= 1.0f) || (s.ReleaseStep < 0.0f && gain <= 1.0f) || !std::isfinite(gain)) {
      gain = 1.0f;
      break;
    }
    block[i] *= gain;
    block[i + 1] *= gain;
  }
  s.Gain.store(gain, std::memory_order_relaxed);
  if (gain == 1.0f) s.ReleaseStep = 0.0f;
}

void TkvSmartVolume::SetActive(bool value) {
  if (value == Active()) return;
  TkvCustomDSP::SetActive(value);
  emit ActiveChanged(value);
}

// A fresh start not yet taken up by the mixer reads as done already.
float TkvSmartVolume::Gain(int slot) const {
  const Slot& s = m_slots.at(std::size_t(slot));
  return ResetPending(s) ? 1.0f : s.Gain.load();
}
std::int64_t TkvSmartVolume::Window(int slot) const {
  const Slot& s = m_slots.at(std::size_t(slot));
  return ResetPending(s) ? s.NewWindow.load() : s.Window.load();
}
float TkvSmartVolume::Peak(int slot) const {
  const Slot& s = m_slots.at(std::size_t(slot));
  return ResetPending(s) ? 0.0f : s.Peak.load();
}
std::int64_t TkvSmartVolume::Count(int slot) const {
  const Slot& s = m_slots.at(std::size_t(slot));
  return ResetPending(s) ? 0 : s.Count.load();
}
std::int64_t TkvSmartVolume::Quiet(int slot) const {
  const Slot& s = m_slots.at(std::size_t(slot));
  return ResetPending(s) ? 0 : s.Quiet.load();
}

// ---------------------------------------------------------------------------
// TkvDSPItems

TkvDSPItems::TkvDSPItems() {
  SetHandler(PM_CHANNELNEW, &TkvDSPItems::OnChannelNew);
  SetHandler(PM_CHANNELFREE, &TkvDSPItems::OnChannelFree);
  AddStage<TkvSmartVolume>();
}

TkvDSPItems::~TkvDSPItems() {
  // No callback may outlive the stages it runs.
  for (int slot = 0; slot < TkvCustomDSP::SlotCount; ++slot) Release(slot);
}

kva::Handle TkvDSPItems::Channel(int slot) const {
  return slot >= 0 && slot < TkvCustomDSP::SlotCount ? m_channels[std::size_t(slot)] : 0;
}

kva::Handle TkvDSPItems::DspHandle(int slot) const {
  return slot >= 0 && slot < TkvCustomDSP::SlotCount ? m_dsps[std::size_t(slot)] : 0;
}

void TkvDSPItems::Release(int slot) {
  if (m_dsps[std::size_t(slot)] != 0) kva::ChannelRemoveDsp(m_channels[std::size_t(slot)], m_dsps[std::size_t(slot)]);
  m_dsps[std::size_t(slot)] = 0;
  m_channels[std::size_t(slot)] = 0;
}

void TkvDSPItems::OnChannelNew(TkvMessage& message) {
  const int slot = int(message.LParam);
  if (slot < 0 || slot >= TkvCustomDSP::SlotCount) return;
  const auto channel = kva::Handle(message.WParam);
  Release(slot);
  m_channels[std::size_t(slot)] = channel;
  for (const auto& stage : m_stages) stage->Attach(slot);
  m_dsps[std::size_t(slot)] = kva::ChannelSetDsp(
      channel, [this, slot](kva::Handle, kva::Handle, float* samples, int frames) { RunBlock(slot, samples, frames); },
      Priority);
}

void TkvDSPItems::OnChannelFree(TkvMessage& message) {
  const int slot = int(message.LParam);
  if (slot < 0 || slot >= TkvCustomDSP::SlotCount) return;
  Release(slot);
}

void TkvDSPItems::RunBlock(int slot, float* samples, int frames) {
  const int bytes = frames * kva::kChannels * int(sizeof(float));
  for (const auto& entry : m_running) {
    TkvCustomDSP* stage = entry.load(std::memory_order_acquire);
    if (!stage) break;
    if (stage->Active()) stage->Process(slot, samples, bytes);
    else stage->Bypass(slot, samples, bytes);
  }
}

void TkvDSPItems::Finalize() {
  for (const auto& stage : m_stages) stage->Finalize();
  TKivoObject::Finalize();
}

void TkvDSPItems::SaveSettings() {
  for (const auto& stage : m_stages) stage->SaveSettings();
  TKivoObject::SaveSettings();
}

TkvDSPItems& DSPItems() { return SingletonOf<TkvDSPItems>(); }

TkvSmartVolume* SmartVolumeStage() {
  return SingletonExists<TkvDSPItems>() ? DSPItems().StageOf<TkvSmartVolume>() : nullptr;
}
