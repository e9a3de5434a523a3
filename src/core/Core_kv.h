// The program's spine in time: the single-instance rule, the work done before
// the first window (left-over update file, tmp/, settings upgrade, the
// long-lived services in their order) and the shutdown in order. The entry of
// the windowed program drives it; windows are not its business.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kvreg {
class Registry;
}

class TkvTrackList;

// What shows the progress of a long step of the start-up (the list upgrade).
// The windowed program gives a progress window; the core includes no widgets.
// Called on the main thread only.
class IkvProgressDisplay {
 public:
  virtual ~IkvProgressDisplay() = default;
  // Shows the display with its title and the bar at 0 of maximum.
  virtual void Start(const QString& title, int maximum) = 0;
  virtual void SetPosition(int position) = 0;
  // Takes the display off the screen.
  virtual void Stop() = 0;
};

// Holds the per-user lock that only one running copy of the program may own.
class TkvInstanceLock {
 public:
  TkvInstanceLock() = default;
  ~TkvInstanceLock();
  TkvInstanceLock(const TkvInstanceLock&) = delete;
  TkvInstanceLock& operator=(const TkvInstanceLock&) = delete;

  // False when another copy holds the lock. When the lock cannot be made at all
  // the check passes.
  bool TryAcquire();
  static QString LockFileName();
  // Whether a running copy holds the lock. The lock is only tried and let go
  // at once, so a copy started meanwhile is not kept out.
  static bool HeldElsewhere();

 private:
  int m_fd = -1;
};

class TkvCore : public QObject {
  Q_OBJECT

 public:
  // Ends the process at once with exit code 0 when another copy runs.
  TkvCore();
  ~TkvCore() override;

  // Steps of running the core before the windows: deletes a left-over update
  // file, creates tmp/, upgrades the settings and creates the long-lived
  // services in their order.
  void Startup();
  // Stops the player, finalizes the services that hold work, then sends
  // PM_SHUTDOWN to all so every other service saves its settings once. Never
  // throws: a step that fails is logged and the others still run.
  void Shutdown();
  bool ShuttingDown() const { return m_shuttingDown; }
  // After the loop and the main window: saves the word lists and the lists
  // that have unsaved changes, tells the user once of the settings that could
  // not be saved, and frees the lists (which closes the log). Never throws.
  void Finish();

  // A save during the shutdown that failed (what: the settings or the file).
  // Logged now; the user is told of all of them once, by Finish.
  void NoteSaveFailure(const QString& what, const QString& error);
  QStringList SaveFailures() const { return m_saveFailures; }

  // The application title (the text the desktop shows for the program).
  QString AppTitle() const { return m_appTitle; }
  void SetAppTitle(const QString& title);

  // Upgrades settings written by older versions, then writes Version. True
  // when the lists were written by a version that needs their upgrade
  // (UpgradeLists).
  static bool UpgradeSettings(kvreg::Registry& registry, const QString& programVersion);

  // The list upgrade of an old version: once the library maintainer has
  // loaded the lists, the radio stations lose their old flags and every
  // library track has its tags read again; each list is then saved. The
  // tracks are worked on by a worker thread, one at a time under the list
  // lock, while the main thread runs its loop and moves the display's bar.
  // Runs from Startup when UpgradeSettings asked for it.
  void UpgradeLists();
  static void UpgradeList(TkvTrackList& list, bool readTags, IkvProgressDisplay* display);
  static constexpr const char* ListUpgradeTitle = "Upgrading Kivo-Database...";
  // Makes the display of the list upgrade; without it nothing is shown.
  std::function<std::unique_ptr<IkvProgressDisplay>()> MakeProgressDisplay;
  static QString UpdateFileName();  // the installer a finished self-update leaves behind

 signals:
  void AppTitleChanged(const QString& title);

 private:
  // Runs one step of the shutdown; a failure is noted and the shutdown goes on.
  template <class Step>
  void Attempt(const QString& what, Step step);
  void ReportSaveFailures();

  TkvInstanceLock m_instanceLock;
  QString m_appTitle = QStringLiteral("KivoV2");
  bool m_shuttingDown = false;
  QStringList m_saveFailures;
};

// The core, created on first use.
TkvCore& Core();
