// The application maintainer: scrolls the playing track's text through the
// application title and, on timers, starts the update check and the reclaim
// of the file associations. It shares the "Application" settings section with
// the application settings.
#pragma once

#include "core/Classes_kv.h"

class TkvAppMaintainer : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool StartupUpdateCheck READ StartupUpdateCheck WRITE SetStartupUpdateCheck)
  Q_PROPERTY(bool StartupReclaim READ StartupReclaim WRITE SetStartupReclaim)
  Q_PROPERTY(bool AutoReclaim READ AutoReclaim WRITE SetAutoReclaim)
  Q_PROPERTY(int AutoReclaimInterval READ AutoReclaimInterval WRITE SetAutoReclaimInterval)
  Q_PROPERTY(bool ScrollAppTitle READ ScrollAppTitle WRITE SetScrollAppTitle)
  Q_PROPERTY(int ScrollSpeed READ ScrollSpeed WRITE SetScrollSpeed)

 public:
  // Timer identifiers.
  enum : int { TimerUpdateCheck = 1, TimerStartupReclaim = 2, TimerScroll = 3, TimerReclaim = 4 };
  static constexpr int UpdateCheckDelayMs = 3000;
  static constexpr int StartupReclaimDelayMs = 30000;

  TkvAppMaintainer();

  bool StartupUpdateCheck() const { return m_startupUpdateCheck; }
  void SetStartupUpdateCheck(bool on) { m_startupUpdateCheck = on; }
  bool StartupReclaim() const { return m_startupReclaim; }
  void SetStartupReclaim(bool on) { m_startupReclaim = on; }
  bool AutoReclaim() const { return m_autoReclaim; }
  void SetAutoReclaim(bool on);
  int AutoReclaimInterval() const { return m_autoReclaimInterval; }
  void SetAutoReclaimInterval(int ms);
  bool ScrollAppTitle() const { return m_scrollAppTitle; }
  // Re-applies even when the value is the same: the title starts again.
  void SetScrollAppTitle(bool on);
  int ScrollSpeed() const { return m_scrollSpeed; }
  // Clamped to 0 (200 ms steps) .. 2 (600 ms steps).
  void SetScrollSpeed(int speed);

  static int ScrollIntervalMs(int speed) { return 200 + 200 * speed; }

  void AfterConstruction() override;

 private:
  void OnTimer(TkvMessage& message);
  void RestartReclaimTimer();
  void ReclaimAssociations();

  bool m_startupUpdateCheck = true;
  bool m_startupReclaim = true;
  bool m_autoReclaim = false;
  int m_autoReclaimInterval = 0;
  bool m_scrollAppTitle = false;
  int m_scrollSpeed = 1;
};

// The one application maintainer, created on first use.
TkvAppMaintainer& AppMaintainer();
