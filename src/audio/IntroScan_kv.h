// Intro scan: only a short piece of each track is played. Every new channel
// jumps to StartPos when it starts, and a position sync at StartPos + Duration
// moves the player on to the next track, as if the user had asked for it.
// Playing backwards leaves the scan idle without changing its settings.
//
// Everything runs on the main thread; the sync callback only hands the
// channel back to it as PM_INTROEND.
//
// The player-controls panel only shows and sets: NewFileProvider().DBPlay
// (library continuation), Player().Speed (TkvEngine::MinSpeed..MaxSpeed,
// "Reset" to NormalSpeed), this object's three properties, and
// Player().BackWards (the engine refuses radio streams with its own message).
#pragma once

#include <array>

#include "audiolib/AudioLib.h"
#include "core/Classes_kv.h"

class TkvIntroScan : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool Active READ Active WRITE SetActive)
  Q_PROPERTY(int StartPos READ StartPos WRITE SetStartPos)
  Q_PROPERTY(int Duration READ Duration WRITE SetDuration)

 public:
  // The ranges of the player-controls panel: "Start at" is a minutes:seconds
  // field up to 23:59, "duration" a number field of 0 to 99 seconds. Values
  // outside them (a hand-edited store) are clamped by the setters.
  static constexpr int MaxStartPos = 23 * 60 + 59;
  static constexpr int MaxDuration = 99;
  static constexpr int FadeOutMs = 150;

  TkvIntroScan();
  ~TkvIntroScan() override;

  bool Active() const { return m_active; }
  void SetActive(bool value);
  // Seconds into each track where it starts sounding.
  int StartPos() const { return m_startPos; }
  void SetStartPos(int seconds);
  // Seconds each track sounds for.
  int Duration() const { return m_duration; }
  void SetDuration(int seconds);

  // Sets the intro-end sync on the slot's channel when the scan is active,
  // the engine plays forwards and the slot has a channel.
  void ArmIntroSync(int slot);
  void DisarmIntroSync(int slot);
  // Re-arms the current slot with the new settings.
  void ApplyChanges() override;

  int CurrentSlot() const { return m_current; }
  kva::Handle SlotChannel(int slot) const { return m_slots.at(std::size_t(slot)).Channel; }
  kva::Handle SlotSync(int slot) const { return m_slots.at(std::size_t(slot)).IntroSync; }

 signals:
  // A track's piece has played; emitted just before the player moves on.
  void IntroEnded(quint32 channel);

 private:
  struct TkvSlot {
    kva::Handle Channel = 0;
    kva::Handle IntroSync = 0;
  };

  void OnChannelNew(TkvMessage& message);
  void OnChannelPlay(TkvMessage& message);
  void OnIntroEnd(TkvMessage& message);
  void OnChannelFree(TkvMessage& message);
  static bool ValidSlot(qintptr slot) { return slot == 0 || slot == 1; }

  bool m_active = false;
  int m_startPos = 60;
  int m_duration = 10;
  int m_current = 0;
  std::array<TkvSlot, 2> m_slots{};
};

// The one intro scan, created on first use (at start-up, before the engine).
TkvIntroScan& IntroScan();
