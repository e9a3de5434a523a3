/*
 * Runs the application's background chores from one timer handler. The constructor sets defaults
 * and handlers; AfterConstruction then starts the two one-shot start-up timers, once the stored
 * settings are in. Each setter that affects a repeating timer stops and restarts it, so a new
 * value applies at once. The scrolling title keeps no position of its own: the application title
 * itself is the state, rotated a little at every tick.
 */
#include "core/AppMaintainer_kv.h"

#include <algorithm>

#include "core/Core_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"

namespace {
const QString kSource = QStringLiteral("AppMaintainer");

// The display text of the playing track; empty while nothing plays. The
// playing track arrives with the player.
QString PlayingTrackText() { return QString(); }
}  // namespace

TkvAppMaintainer::TkvAppMaintainer() {
  SetSettingsName(QStringLiteral("Application"));
  SetPersistent(true);
  // Through the setters, so the periodic reclaim runs with the defaults too.
  SetAutoReclaimInterval(900000);
  // The interval is set first, while reclaiming is still off, so the timer starts only once, here,
  // with 900000 ms (15 minutes).
  SetAutoReclaim(true);
  SetScrollAppTitle(false);
  SetHandler(WM_TIMER, &TkvAppMaintainer::OnTimer);
  SetHandler(PM_TRACKCHANGED, [this](TkvMessage&) { SetScrollAppTitle(m_scrollAppTitle); });
}

void TkvAppMaintainer::AfterConstruction() {
  // The base call loads the settings, so it must come before the two start-up flags are tested.
  TKivoObject::AfterConstruction();
  if (m_startupReclaim) SetTimer(TimerStartupReclaim, StartupReclaimDelayMs);
  if (m_startupUpdateCheck) SetTimer(TimerUpdateCheck, UpdateCheckDelayMs);
}

void TkvAppMaintainer::SetAutoReclaim(bool on) {
  if (on == m_autoReclaim) return;
  m_autoReclaim = on;
  RestartReclaimTimer();
}

void TkvAppMaintainer::SetAutoReclaimInterval(int ms) {
  if (ms == m_autoReclaimInterval) return;
  m_autoReclaimInterval = ms;
  RestartReclaimTimer();
}

void TkvAppMaintainer::RestartReclaimTimer() {
  KillTimer(TimerReclaim);
  // A zero or negative interval would fire without pause.
  if (m_autoReclaim && m_autoReclaimInterval > 0) SetTimer(TimerReclaim, m_autoReclaimInterval);
}

void TkvAppMaintainer::SetScrollAppTitle(bool on) {
  m_scrollAppTitle = on;
  KillTimer(TimerScroll);
  const QString text = PlayingTrackText();
  if (on && !text.isEmpty()) {
    QString title = text;
    title.replace(QLatin1Char('&'), QLatin1String("&&"));
    Core().SetAppTitle(title);
    SetTimer(TimerScroll, ScrollIntervalMs(m_scrollSpeed));
  } else {
    Core().SetAppTitle(QStringLiteral("Kivo-V2"));
  }
}

void TkvAppMaintainer::SetScrollSpeed(int speed) {
  if (speed == m_scrollSpeed) return;
  m_scrollSpeed = std::clamp(speed, 0, 2);
  SetScrollAppTitle(m_scrollAppTitle);
}

void TkvAppMaintainer::ReclaimAssociations() {
  Log(QStringLiteral("Reclaiming file associations"), kSource);
}

void TkvAppMaintainer::OnTimer(TkvMessage& message) {
  switch (int(message.WParam)) {
    case TimerUpdateCheck:
      // Qt timers repeat until killed, so a one-shot timer has to stop itself.
      KillTimer(TimerUpdateCheck);
      Log(QStringLiteral("Checking for a program update"), kSource);
      break;
    case TimerStartupReclaim:
      KillTimer(TimerStartupReclaim);
      ReclaimAssociations();
      break;
    case TimerReclaim:
      ReclaimAssociations();
      break;
    case TimerScroll: {
      const QString title = Core().AppTitle();
      // Moves the first character to the end: "Song" becomes "ongS" and is back to "Song" after
      // four ticks. The size test also keeps at(0) away from an empty title.
      if (title.size() > 1) Core().SetAppTitle(title.mid(1) + title.at(0));
      break;
    }
    default:
      break;
  }
}

TkvAppMaintainer& AppMaintainer() { return SingletonOf<TkvAppMaintainer>(); }
