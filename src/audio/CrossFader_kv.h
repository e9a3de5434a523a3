// The cross-fader: fades every new channel in, fades the ending one out and
// starts the next track before the current one ends, so that the two
// overlap. Plain mode works at fixed times before the end (two position
// syncs on the channel); smart mode listens for the quiet at the end of a
// track (a 50 ms level check over its last 30 seconds).
//
// It acts only on program messages and its own timer, on the main thread,
// and reaches the engine through the player. Its position syncs run on a
// layer thread and only post their code back to it.
#pragma once

#include <array>
#include <memory>

#include "audiolib/AudioLib.h"
#include "core/Classes_kv.h"

class TkvCrossFader : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(int FadeInTime READ FadeInTime WRITE SetFadeInTime)
  Q_PROPERTY(int FadeOutTime READ FadeOutTime WRITE SetFadeOutTime)
  Q_PROPERTY(int OverlapTime READ OverlapTime WRITE SetOverlapTime)
  Q_PROPERTY(bool SmartMode READ SmartMode WRITE SetSmartMode)
  Q_PROPERTY(int TreshHold READ TreshHold WRITE SetTreshHold)
  Q_PROPERTY(int Period READ Period WRITE SetPeriod)
  Q_PROPERTY(bool Active READ Active WRITE SetActive)

 public:
  enum : int { TimerSmartCheck = 1 };
  static constexpr int SmartCheckMs = 50;
  // Fade-in of a new channel while the cross-fader is off.
  static constexpr int OffFadeInMs = 150;
  // Smart mode listens over this many seconds before the end.
  static constexpr int SmartWindow = 30;
  // The ranges the settings panel offers; a stored value outside is clamped.
  static constexpr int MaxTime = 10;
  static constexpr int MinTreshHold = 1;
  static constexpr int MaxTreshHold = 15;
  static constexpr int MinPeriod = 5;
  static constexpr int MaxPeriod = 15;

  // Where the position syncs post (on a layer thread).
  struct Mailbox;

  TkvCrossFader();
  ~TkvCrossFader() override;

  // Seconds.
  int FadeInTime() const { return m_fadeInTime; }
  void SetFadeInTime(int seconds);
  int FadeOutTime() const { return m_fadeOutTime; }
  void SetFadeOutTime(int seconds);
  int OverlapTime() const { return m_overlapTime; }
  void SetOverlapTime(int seconds);
  bool SmartMode() const { return m_smartMode; }
  void SetSmartMode(bool value);
  // Quiet means both halves of the level word at most TreshHold x 327.68.
  int TreshHold() const { return m_treshHold; }
  void SetTreshHold(int value);
  // Quiet checks in a row that make the end.
  int Period() const { return m_period; }
  void SetPeriod(int value);
  bool Active() const { return m_active; }
  void SetActive(bool value);

  // Re-arms the current channel and tells the panel.
  void ApplyChanges() override;

  // What the cross-fader holds now (for the panel and the tests).
  int CurrentSlot() const { return m_current; }
  kva::Handle SlotChannel(int slot) const { return m_slots[Index(slot)].Channel; }
  kva::Handle FadeOutSync(int slot) const { return m_slots[Index(slot)].FadeOutSync; }
  kva::Handle NextSync(int slot) const { return m_slots[Index(slot)].NextSync; }
  bool Armed() const { return m_armed; }
  quint32 LastLevel() const { return m_lastLevel; }
  int QuietCount() const { return m_quietCount; }

 private:
  struct Slot {
    kva::Handle Channel = 0;
    kva::Handle FadeOutSync = 0;
    kva::Handle NextSync = 0;
  };

  static std::size_t Index(int slot) { return slot == 1 ? 1 : 0; }
  void ArmSyncs(int slot);
  void DisarmSyncs(int slot);
  void RemoveSyncs(Slot& slot);
  bool MayCrossFade(kva::Handle channel) const;
  void PostToSelf(quint32 message, qintptr wParam, qintptr lParam);
  void SetInt(int& field, int value, int low, int high);
  void SetBool(bool& field, bool value);

  void OnChannelNew(TkvMessage& message);
  void OnChannelPlay(TkvMessage& message);
  void OnFadeOut(TkvMessage& message);
  void OnFadeNext(TkvMessage& message);
  void OnPosition(TkvMessage& message);
  void OnTimer(TkvMessage& message);
  void OnChannelFree(TkvMessage& message);
  void OnChannelEnd(TkvMessage& message);
  void SmartCheck();

  int m_fadeInTime = 5;
  int m_fadeOutTime = 5;
  int m_overlapTime = 2;
  bool m_smartMode = true;
  int m_treshHold = 8;
  int m_period = 6;
  bool m_active = true;

  std::array<Slot, 2> m_slots{};
  int m_current = 0;
  bool m_armed = false;
  quint32 m_lastLevel = 0;
  int m_quietCount = 0;
  // Where the position syncs post; emptied before this object goes.
  std::shared_ptr<Mailbox> m_mailbox;
};

// The one cross-fader, created on first use.
TkvCrossFader& CrossFader();
