// The program's user commands: one list of actions that the main menu, the
// tool bars, the pop-up menus of the list views and the tray menu share, so
// that all of them show the same captions, hints, shortcuts, pictures, check
// marks and enabled states. Each command runs one operation of a service; the
// list commands work on the list view announced last by PM_ACTIVEVIEW.
//
// Check marks, pictures and enabled states are set by UpdateCommands, which
// runs from the event loop (a zero timer) after every message that can change
// them, after every command and when a menu showing the commands opens.
// Everything here runs on the main thread.
#pragma once

#include <QAction>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>

#include "core/Classes_kv.h"

class IkvDataView;
class TkvSmartVolume;

class TkvCommandsDataModule : public TKivoObject {
  Q_OBJECT

 public:
  // The QAction properties that carry a command's category ("File",
  // "Player", "Help", "List", "Tools", or empty) and its picture index.
  static constexpr const char* CategoryProperty = "category";
  static constexpr const char* PictureProperty = "pictureIndex";

  // Where the Help commands lead.
  static constexpr const char* SupportMailAddress = "support@zentar-software.com";
  static constexpr const char* SupportPageUrl = "https://www.zentar-software.com/kivo/support";
  static constexpr const char* HomePageUrl = "https://www.zentar-software.com/kivo";

  TkvCommandsDataModule();
  ~TkvCommandsDataModule() override;

  QAction actExitKivo;
  QAction actSearchMusic;
  QAction actAddFiles;
  QAction actBack;
  QAction actPlay;
  QAction actPause;
  QAction actStop;
  QAction actStopAfterCurrent;
  QAction actNext;
  QAction actReset;
  QAction actMute;
  QAction actSmartVolume;
  QAction actRepeatSong;
  QAction actRepeatAll;
  QAction actSendMail;
  QAction actVersion;
  QAction actCheckForUpdate;
  QAction actKivoSupport;
  QAction actKivoWebsite;
  QAction actPlayFocusedTrack;
  QAction actSelectionToQueue;
  QAction actLocatePlayingTrack;
  QAction actOpenInExplorer;
  QAction actOnlineInfo;
  QAction actSelectionToEncoder;
  QAction actSelectionToM3U;
  QAction actCheckFiles;
  QAction actSaveTags;
  QAction actRefreshTags;
  QAction actOrganize;
  QAction actRemoveMissingFiles;
  QAction actHideKivo;
  QAction actShowKivo;
  QAction actAddPlayingTrackToLog;

  // Every command, in the order of the command table.
  const QList<QAction*>& Actions() const { return m_actions; }
  QList<QAction*> ActionsOf(const QString& category) const;
  // The command of that name (actPlay...), or none.
  QAction* Action(const QString& name) const;

  // The target of the list commands: the view of the last PM_ACTIVEVIEW (its
  // wParam is the view as IkvDataView*), none after a deactivation (wParam 0),
  // and none once a view that is also a QObject has been destroyed.
  IkvDataView* ActiveDataView() const;

  // The window that Exit closes and Hide and Show act on.
  void SetMainWindow(QWidget* window);
  // Visible and not minimized.
  bool MainWindowShown() const;

  // The update rule, run now.
  void UpdateCommands();
  // Runs the update rule from the event loop, once however often it is asked.
  void ScheduleUpdate();
  bool UpdatePending() const { return m_updateTimer.isActive(); }

  // The program version, four numbers joined by dots.
  static QString VersionText();
  // The "mailto:" link of Send mail.
  static QUrl MailUrl();

  // The dialogs and the desktop, replaceable so that tests drive the commands
  // without modal windows. Each chooser returns nothing when cancelled.
  std::function<QStringList(const QString& folder, const QString& filter)> ChooseFilesToAdd;
  std::function<QString(const QString& folder)> ChooseExportFile;
  std::function<QString(const QString& folder)> ChooseSearchFolder;
  std::function<bool(const QUrl& url)> OpenUrl;
  // Shows the encoder window after "Copy selection to Encoder"; the main
  // window sets it (nothing is shown until it does).
  std::function<void()> ShowEncoder;
  // Whether the program's tray icon can bring a hidden window back. Until the
  // tray icon sets it, Hide minimizes: a hidden window would be out of reach.
  std::function<bool()> TrayAvailable;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Bind(QAction& action, std::function<void()> operation);
  void BindListCommand(QAction& action, std::function<void(IkvDataView&)> operation);
  void SetEnabled(QAction& action, bool enabled);
  void OnActiveView(TkvMessage& message);
  void AddFiles();
  void ExportSelection(IkvDataView& view);
  void SearchMusic();
  void Open(const QUrl& url);
  void HideMainWindow();
  void ShowMainWindow();
  void ExitProgram();

  QList<QAction*> m_actions;
  // Commands whose operation the program does not have yet: always disabled.
  QSet<const QAction*> m_unavailable;
  IkvDataView* m_activeView = nullptr;
  // Set when the active view is a QObject, to notice that it is gone.
  QPointer<QObject> m_activeViewObject;
  bool m_activeViewGuarded = false;
  QPointer<QWidget> m_mainWindow;
  QPointer<TkvSmartVolume> m_watchedStage;
  QTimer m_updateTimer;
};

// The one command set, created on first use.
TkvCommandsDataModule& Commands();
