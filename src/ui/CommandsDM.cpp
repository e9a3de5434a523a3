/*
 * Defines the program's commands as QActions, ties them to the services that carry them out and
 * keeps their enabled, checked and visible states true. The constructor fills the actions from the
 * kCommands table and binds operations to them. A triggered action runs its operation and then
 * asks for an update; messages from other parts and show, hide or state events of the main window
 * ask for one too. These requests gather in a zero-interval timer that ends in UpdateCommands(),
 * which reads the services and the active view afresh. List commands act on the view last
 * announced by PM_ACTIVEVIEW.
 */
#include "ui/CommandsDM.h"

#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QWidget>

#include <array>

#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Helpers_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/DataView_kv.h"
#include "library/FileLookout_kv.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "ui/FolderBrowser_kv.h"
#include "ui/OrganizeFrm.h"
#include "ui/SearchProgressFrm.h"
#include "ui/pictures/Pictures_kv.h"

namespace {

// One command's fixed properties. Action is a pointer to a member, so the table can be constant
// and the constructor applies it to its own object. The array's size has to equal the number of
// rows: with fewer rows the rest would be zeroed, and the constructor would use a null member
// pointer.
struct TkvCommandRow {
  QAction TkvCommandsDataModule::*Action;
  const char* Name;
  const char* Category;
  const char* Caption;
  const char* Hint;
  const char* Shortcut;  // portable text
  int Picture;
  bool Checkable;
};

using M = TkvCommandsDataModule;

// clang-format off
constexpr std::array<TkvCommandRow, 34> kCommands = {{
  {&M::actExitKivo, "actExitKivo", "File", "E&xit", "", "Alt+F4", piExit, false},
  {&M::actSearchMusic, "actSearchMusic", "File", "&Search music...", "Open the search music dialog", "", piSearch, false},
  {&M::actAddFiles, "actAddFiles", "File", "&Add files...", "", "", piAddFiles, false},
  {&M::actBack, "actBack", "Player", "&Back", "Play previous track", "Ctrl+B", piBack, false},
  {&M::actPlay, "actPlay", "Player", "&Play", "Start or restart playback", "Ctrl+P", piPlay, true},
  {&M::actPause, "actPause", "Player", "P&ause", "Pause playback", "", piPause, true},
  {&M::actStop, "actStop", "Player", "&Stop", "Stop playback", "Ctrl+S", piStop, false},
  {&M::actStopAfterCurrent, "actStopAfterCurrent", "Player", "Stop after &current", "", "Ctrl+Alt+S", piNone, true},
  {&M::actNext, "actNext", "Player", "&Next", "Play next track", "Ctrl+N", piNext, false},
  {&M::actReset, "actReset", "Player", "&Reset player", "", "Ctrl+R", piNone, false},
  {&M::actMute, "actMute", "Player", "&Mute", "Toggle mute on or off", "Ctrl+M", piMuteOff, true},
  {&M::actSmartVolume, "actSmartVolume", "Player", "Smart &volume", "Toggle SmartVolume on or off", "Ctrl+O", piSmartVol, true},
  {&M::actRepeatSong, "actRepeatSong", "Player", "Repeat song", "Repeat current track", "", piRepeatOne, true},
  {&M::actRepeatAll, "actRepeatAll", "Player", "Repeat All", "Repeat all songs", "", piRepeatAll, true},
  {&M::actSendMail, "actSendMail", "Help", "Send &mail...", "", "", piBugMail, false},
  {&M::actVersion, "actVersion", "Help", "Version", "", "", piNone, false},
  {&M::actCheckForUpdate, "actCheckForUpdate", "Help", "Check for &update", "", "", piOnline, false},
  {&M::actKivoSupport, "actKivoSupport", "Help", "Kivo &support...", "Get Online Support", "", piAbout, false},
  {&M::actKivoWebsite, "actKivoWebsite", "Help", "Kivo &website...", "Go to the Kivo homepage", "", piOnline, false},
  {&M::actPlayFocusedTrack, "actPlayFocusedTrack", "List", "&Play selection", "", "", piPlay, false},
  {&M::actSelectionToQueue, "actSelectionToQueue", "List", "&Enqueue selection", "", "", piDocumentAdd, false},
  {&M::actLocatePlayingTrack, "actLocatePlayingTrack", "List", "&Locate playing track", "", "", piFind, false},
  {&M::actOpenInExplorer, "actOpenInExplorer", "List", "&Open file in Explorer...", "", "", piFolder, false},
  {&M::actOnlineInfo, "actOnlineInfo", "List", "&Get online info for selection...", "", "", piAlbumInfo, false},
  {&M::actSelectionToEncoder, "actSelectionToEncoder", "List", "Copy selection to Encode&r...", "", "", piRec, false},
  {&M::actSelectionToM3U, "actSelectionToM3U", "List", "Export selection to M&3U", "", "", piSave, false},
  {&M::actCheckFiles, "actCheckFiles", "Tools", "&Check for missing files", "", "", piGearRun, false},
  {&M::actSaveTags, "actSaveTags", "Tools", "Save &tags", "", "", piSaveAll, false},
  {&M::actRefreshTags, "actRefreshTags", "Tools", "&Refresh tag info", "", "", piRefresh, false},
  {&M::actOrganize, "actOrganize", "Tools", "&Organize music files...", "", "", piMagicWand, false},
  {&M::actRemoveMissingFiles, "actRemoveMissingFiles", "Tools", "Remove &missing files", "", "", piGarbage, false},
  {&M::actHideKivo, "actHideKivo", "", "Hide", "Hide Kivo", "", piNone, false},
  {&M::actShowKivo, "actShowKivo", "", "Show", "Show Kivo", "", piNone, false},
  {&M::actAddPlayingTrackToLog, "actAddPlayingTrackToLog", "", "Add playing track to &log", "", "", piHistory, false},
}};
// clang-format on

void SetPicture(QAction& action, int index) {
  // The number of the current picture is kept as a property on the action, so the frequent calls
  // from UpdateCommands() load an icon only when it differs.
  if (action.property(TkvCommandsDataModule::PictureProperty).toInt() == index) return;
  action.setProperty(TkvCommandsDataModule::PictureProperty, index);
  action.setIcon(PictureIcon(index));
}

// Asks whether the track object exists first, because PlayingTrack() is not to be created just to
// learn that nothing plays. An empty name stands for no playing track.
QString PlayingFileName() { return SingletonExists<TkvPlayingTrack>() ? PlayingTrack().FileName() : QString(); }

// The file dialog of Add files: several files, each of which must exist.
QStringList ChooseFiles(QWidget* parent, const QString& folder, const QString& filter) {
  QFileDialog dialog(parent, QStringLiteral("Add files"), folder, filter);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Cancel gives an empty list, which AddFiles() takes as nothing to do.
  return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles() : QStringList();
}

// Returns an empty name on cancel. The default suffix completes a name typed without one: "party"
// becomes "party.m3u".
QString ChooseSaveFile(QWidget* parent, const QString& folder) {
  QFileDialog dialog(parent, QStringLiteral("Export selection to M3U"), folder,
                     QStringLiteral("M3U playlists (*.m3u);;All files (*)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("m3u"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().constFirst();
}

// "Music files (*.mp3 *.ogg ...)" from the format table, then all files.
QString MusicFileFilter() {
  // Takes the rows of the file engine whose key starts with a dot, so ".mp3" becomes "*.mp3". Keys
  // in several rows would repeat a pattern, hence the removal of duplicates.
  QStringList patterns;
  for (const TkvStreamFormat& format : StreamFormats().Rows())
    if (format.Engine == TkvEngineKind::File && format.TypeKey.startsWith(QLatin1Char('.')))
      patterns << QLatin1Char('*') + format.TypeKey;
  patterns.removeDuplicates();
  return QStringLiteral("Music files (%1);;All files (*)").arg(patterns.join(QLatin1Char(' ')));
}

}  // namespace

TkvCommandsDataModule::TkvCommandsDataModule() {
  for (const TkvCommandRow& row : kCommands) {
    QAction& action = this->*row.Action;
    // The actions are members, yet have this object as parent. They are destroyed before the
    // QObject base and then leave their parent's child list, so they are not deleted twice.
    action.setParent(this);
    action.setObjectName(QLatin1String(row.Name));
    action.setProperty(CategoryProperty, QLatin1String(row.Category));
    action.setText(QLatin1String(row.Caption));
    action.setStatusTip(QLatin1String(row.Hint));
    action.setToolTip(QLatin1String(row.Hint));
    action.setShortcut(QKeySequence::fromString(QLatin1String(row.Shortcut), QKeySequence::PortableText));
    action.setCheckable(row.Checkable);
    // Gives SetPicture() a defined value to compare with: an unset property would read as 0, which
    // may be the number of a real picture.
    action.setProperty(PictureProperty, piNone);
    if (row.Picture != piNone) SetPicture(action, row.Picture);
    m_actions.append(&action);
  }
  actVersion.setText(VersionText());

  // Their operations come with the online information search and the live
  // update; the version is only shown.
  m_unavailable = {&actOnlineInfo, &actCheckForUpdate, &actVersion};
  // Runs after m_unavailable is filled, so those three are disabled from the start; the others
  // keep the state they had.
  for (QAction* action : m_actions) SetEnabled(*action, action->isEnabled());

  Bind(actExitKivo, [this] { ExitProgram(); });
  Bind(actSearchMusic, [this] { SearchMusic(); });
  Bind(actAddFiles, [this] { AddFiles(); });
  Bind(actBack, [] { Player().Previous(); });
  // Qt has already toggled a checkable action when its operation runs. The mark is therefore
  // provisional until the update that follows sets it from the engine's state.
  Bind(actPlay, [] { Player().Play(); });
  Bind(actPause, [] { Player().Pause(); });
  Bind(actStop, [] { Player().Stop(); });
  Bind(actStopAfterCurrent, [] { Player().StopAfterCurrent(); });
  Bind(actNext, [] { Player().Next(); });
  Bind(actReset, [] { Player().Reset(); });
  Bind(actMute, [] { Player().Mute(); });
  // Inverts the player's own value, not the action's check mark, so the two cannot drift apart.
  // The repeat commands do the same.
  Bind(actSmartVolume, [] { Player().SetSmartVolume(!Player().SmartVolume()); });
  Bind(actRepeatSong, [] { Player().SetRepeatSong(!Player().RepeatSong()); });
  Bind(actRepeatAll, [] { Player().SetRepeatAll(!Player().RepeatAll()); });
  Bind(actSendMail, [this] { Open(MailUrl()); });
  Bind(actKivoSupport, [this] { Open(QUrl(QLatin1String(SupportPageUrl))); });
  Bind(actKivoWebsite, [this] { Open(QUrl(QLatin1String(HomePageUrl))); });
  // The last argument tells playing from queueing: 0 here, 1 for the enqueue command below.
  BindListCommand(actPlayFocusedTrack, [](IkvDataView& view) { PublicData().PlaySelection(view, 0); });
  BindListCommand(actSelectionToQueue, [](IkvDataView& view) { PublicData().PlaySelection(view, 1); });
  BindListCommand(actLocatePlayingTrack,
                  [](IkvDataView& view) { PublicData().LocatePlayingTrack(view, PlayingFileName()); });
  BindListCommand(actOpenInExplorer, [](IkvDataView& view) { PublicData().OpenInExplorer(view); });
  // ShowEncoder is optional and tested before use; the selection is copied even when it is not
  // set.
  BindListCommand(actSelectionToEncoder, [this](IkvDataView& view) {
    PublicData().SelectionToEncoder(view);
    if (ShowEncoder) ShowEncoder();
  });
  BindListCommand(actSelectionToM3U, [this](IkvDataView& view) { ExportSelection(view); });
  Bind(actCheckFiles, [] { DBMaintainer().CheckFilesNow(); });
  Bind(actSaveTags, [] { DBMaintainer().SaveTagsNow(); });
  Bind(actRefreshTags, [] { DBMaintainer().RefreshTagsNow(); });
  Bind(actRemoveMissingFiles, [] { DBMaintainer().RemoveMissingFiles(); });
  // m_mainWindow is read when the command runs, not here, as SetMainWindow() comes after
  // construction.
  Bind(actOrganize, [this] { TkvOrganizeForm::Open(m_mainWindow); });
  Bind(actHideKivo, [this] { HideMainWindow(); });
  Bind(actShowKivo, [this] { ShowMainWindow(); });
  Bind(actAddPlayingTrackToLog, [] { PublicData().AppendPlayHistory(PlayingTrack().ComposedTitle()); });

  // These hooks get working defaults and are called without a test, so whatever replaces one must
  // be callable.
  ChooseFilesToAdd = [this](const QString& folder, const QString& filter) {
    return ChooseFiles(m_mainWindow, folder, filter);
  };
  ChooseExportFile = [this](const QString& folder) { return ChooseSaveFile(m_mainWindow, folder); };
  ChooseSearchFolder = [this](const QString& folder) {
    TkvFolderBrowser browser(m_mainWindow);
    browser.Folder = folder;
    return browser.Execute() ? browser.Folder : QString();
  };
  OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  // As long as this says no, HideMainWindow() minimizes the window instead of hiding it.
  TrayAvailable = [] { return false; };

  // Fires once when control is back in the event loop, so a burst of messages costs a single
  // update.
  m_updateTimer.setSingleShot(true);
  m_updateTimer.setInterval(0);
  connect(&m_updateTimer, &QTimer::timeout, this, &TkvCommandsDataModule::UpdateCommands);

  // A result of 1 agrees to the end of the session.
  SetHandler(WM_QUERYENDSESSION, [](TkvMessage& message) { message.Result = 1; });
  SetHandler(PM_ACTIVEVIEW, &TkvCommandsDataModule::OnActiveView);
  // These messages tell of changes that UpdateCommands() may show; their contents are ignored,
  // since the update reads the state itself.
  for (quint32 message : {PM_TRACKCHANGED, PM_LISTCHANGED, PM_PROVIDERCHANGED, PM_GRIDGROUPED, PM_GRIDFILTERED,
                          PM_GRIDSELECTION, PM_ENGINESTATE, PM_WINDOWSTATE})
    SetHandler(message, [this](TkvMessage&) { ScheduleUpdate(); });
  ScheduleUpdate();
}

TkvCommandsDataModule::~TkvCommandsDataModule() {
  // The pointer is empty if the window went first.
  if (m_mainWindow) m_mainWindow->removeEventFilter(this);
}

// Keeps the table's order. An empty category finds the three commands that have none: hide, show
// and the log entry.
QList<QAction*> TkvCommandsDataModule::ActionsOf(const QString& category) const {
  QList<QAction*> found;
  for (QAction* action : m_actions)
    if (action->property(CategoryProperty).toString() == category) found.append(action);
  return found;
}

// The name must match exactly, case included; an unknown one gives null.
QAction* TkvCommandsDataModule::Action(const QString& name) const {
  for (QAction* action : m_actions)
    if (action->objectName() == name) return action;
  return nullptr;
}

// For a view that is a QObject, the guarded pointer turns null when the view is destroyed. The
// flag tells that case from a view that is no QObject, which has an empty guard from the start and
// is returned as it stands.
IkvDataView* TkvCommandsDataModule::ActiveDataView() const {
  if (m_activeViewGuarded && !m_activeViewObject) return nullptr;
  return m_activeView;
}

// The message carries an IkvDataView pointer, or zero for no view. The cast looks for the QObject
// behind the interface, so that its destruction can be noticed.
void TkvCommandsDataModule::OnActiveView(TkvMessage& message) {
  m_activeView = FromParam<IkvDataView>(message.WParam);
  m_activeViewObject = m_activeView ? dynamic_cast<QObject*>(m_activeView) : nullptr;
  m_activeViewGuarded = !m_activeViewObject.isNull();
  ScheduleUpdate();
}

// Moves the event filter from the old window to the new one; null just takes it away.
void TkvCommandsDataModule::SetMainWindow(QWidget* window) {
  if (m_mainWindow) m_mainWindow->removeEventFilter(this);
  m_mainWindow = window;
  if (window) window->installEventFilter(this);
  ScheduleUpdate();
}

bool TkvCommandsDataModule::MainWindowShown() const {
  return m_mainWindow && m_mainWindow->isVisible() && !m_mainWindow->isMinimized();
}

// Watches the events that can change the answer of MainWindowShown(). The event itself is passed
// on, and the update runs later, when the window's new state has settled.
bool TkvCommandsDataModule::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_mainWindow.data()) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::WindowStateChange) ScheduleUpdate();
  }
  return TKivoObject::eventFilter(watched, event);
}

void TkvCommandsDataModule::ScheduleUpdate() {
  if (!m_updateTimer.isActive()) m_updateTimer.start();
}

// States go through here so that a command in m_unavailable stays disabled whatever the caller
// works out.
void TkvCommandsDataModule::SetEnabled(QAction& action, bool enabled) {
  action.setEnabled(enabled && !m_unavailable.contains(&action));
}

void TkvCommandsDataModule::UpdateCommands() {
  // A direct call also settles a pending request, which would otherwise repeat the same work.
  m_updateTimer.stop();

  const bool shown = MainWindowShown();
  // One of the two is enabled at a time. Without a main window that is the show command, which
  // then does nothing.
  SetEnabled(actHideKivo, shown);
  SetEnabled(actShowKivo, !shown);

  // Reading the marks never brings a service to life.
  const quint16 state = SingletonExists<TkvEngine>() ? Engine().State() : 0;
  // Playing and paused can be set together: Play is then unmarked and Pause marked. setChecked()
  // does not emit triggered, so no operation runs from here.
  actPlay.setChecked((state & esPlaying) && !(state & esPaused));
  actPause.setChecked(state & esPaused);
  actMute.setChecked(state & esMuted);
  SetPicture(actMute, actMute.isChecked() ? piMuteOn : piMuteOff);
  actStopAfterCurrent.setChecked(state & esStopAfterCurrent);

  TkvSmartVolume* stage = SmartVolumeStage();
  // Connects once per stage: later passes find the same stage and skip this, and a new stage is
  // connected in its turn.
  if (stage && stage != m_watchedStage) {
    // Automation switches the stage too.
    connect(stage, &TkvSmartVolume::ActiveChanged, this, &TkvCommandsDataModule::ScheduleUpdate);
    m_watchedStage = stage;
  }
  actSmartVolume.setChecked(stage && stage->Active());
  const bool provider = SingletonExists<TkvNewFileProvider>();
  actRepeatSong.setChecked(provider && NewFileProvider().RepeatSong());
  actRepeatAll.setChecked(provider && NewFileProvider().RepeatAll());

  const bool playing = !PlayingFileName().isEmpty();
  SetEnabled(actAddPlayingTrackToLog, playing);
  // The test for an existing lookout comes first, so an update does not create one; without it no
  // search can be running.
  SetEnabled(actSearchMusic, !(SingletonExists<TkvFileLookout>() && FileLookout().Searching()));

  IkvDataView* view = ActiveDataView();
  // Focus and selection are separate conditions: play and open in Explorer need a focused track,
  // while enqueue, export and copy need at least one selected.
  const bool focused = view && view->FocusedTrack();
  const bool selected = view && view->SelectedCount() > 0;
  const QString listName = view ? view->ListName() : QString();
  SetEnabled(actPlayFocusedTrack, focused);
  SetEnabled(actLocatePlayingTrack, view && playing);
  // The queue cannot be enqueued into itself. With three tracks selected in the view "Queue",
  // enqueue is hidden and disabled, while the M3U export stays enabled.
  const bool queueable = view && listName.compare(QLatin1String("Queue"), Qt::CaseInsensitive) != 0;
  actSelectionToQueue.setVisible(queueable);
  SetEnabled(actSelectionToQueue, queueable && selected);
  SetEnabled(actSelectionToM3U, selected);
  SetEnabled(actSelectionToEncoder, selected);
  // Has no effect while the action is in m_unavailable, where the constructor puts it.
  SetEnabled(actOnlineInfo, selected);
  // False with no view as well as for the list "Radio", so the Explorer command is hidden in both
  // cases.
  const bool hasFiles = view && listName.compare(QLatin1String("Radio"), Qt::CaseInsensitive) != 0;
  actOpenInExplorer.setVisible(hasFiles);
  SetEnabled(actOpenInExplorer, hasFiles && focused);

  actVersion.setText(VersionText());
}

QString TkvCommandsDataModule::VersionText() { return FileVersionText(ProgramFileName(), true); }

QUrl TkvCommandsDataModule::MailUrl() {
  // Encoded so that no character of the version text can end the subject: "Kivo Version: " becomes
  // "Kivo%20Version%3A%20". Both values are filled in by one arg() call, which does not take the
  // percent signs in them for place markers.
  const QByteArray subject = QUrl::toPercentEncoding(QStringLiteral("Kivo Version: ") + VersionText());
  return QUrl(QStringLiteral("mailto:%1?subject=%2&body=")
                  .arg(QLatin1String(SupportMailAddress), QString::fromLatin1(subject)));
}

// Wraps an operation so that an EKivoError ends in a message box and does not leave the signal
// handler. The update is requested after an error too, which puts back a check mark Qt toggled for
// an operation that failed.
void TkvCommandsDataModule::Bind(QAction& action, std::function<void()> operation) {
  connect(&action, &QAction::triggered, this, [this, operation = std::move(operation)] {
    try {
      operation();
    } catch (const EKivoError& e) {
      ShowError(e.Message());
    }
    ScheduleUpdate();
  });
}

// Looks the view up when the command is triggered, so it acts on the view active then. Without one
// nothing happens, which matters because the enabled states may lag behind by one update.
void TkvCommandsDataModule::BindListCommand(QAction& action, std::function<void(IkvDataView&)> operation) {
  Bind(action, [this, operation = std::move(operation)] {
    if (IkvDataView* view = ActiveDataView()) operation(*view);
  });
}

void TkvCommandsDataModule::AddFiles() {
  const QStringList files = ChooseFilesToAdd(AppSettings().LastOpenPath(), MusicFileFilter());
  if (files.isEmpty()) return;
  // The names go over as one string, separated by line feeds: "/m/a.mp3" and "/m/b.mp3" become two
  // lines. The folder of the first, "/m", is stored only afterwards, so an exception leaves the
  // old one in place.
  PublicData().AddFiles(files.join(QLatin1Char('\n')), &PublicData().Database(), false);
  AppSettings().SetLastOpenPath(QFileInfo(files.constFirst()).absolutePath());
}

void TkvCommandsDataModule::ExportSelection(IkvDataView& view) {
  const QString fileName = ChooseExportFile(AppSettings().LastExportPath());
  // An empty name means the dialog was cancelled.
  if (fileName.isEmpty()) return;
  PublicData().ExportM3U(view, fileName);
}

// The search runs on its worker and shows its progress window; the command
// returns at once, and stays disabled until the search has ended.
void TkvCommandsDataModule::SearchMusic() {
  TkvFileLookout& lookout = FileLookout();
  // Tested here again, because the command is disabled by a later update and may be triggered
  // before that.
  if (lookout.Searching()) return;
  const QString folder = ChooseSearchFolder(AppSettings().LastSearchPath());
  if (folder.isEmpty()) return;
  AppSettings().SetLastSearchPath(folder);
  // The lookout outlives a single search, and a unique connection keeps repeated searches from
  // adding up to several updates at the end of one.
  connect(&lookout, &TkvFileLookout::SearchFinished, this, &TkvCommandsDataModule::ScheduleUpdate,
          Qt::UniqueConnection);
  // The window is shown before the search starts and closed again if StartSearch() refuses. The
  // guarded pointer covers a window that is destroyed in between.
  QPointer<TkvSearchProgressForm> window = TkvSearchProgressForm::ShowFor(lookout, m_mainWindow);
  if (!lookout.StartSearch(PublicData().Database(), folder) && window) window->close();
}

void TkvCommandsDataModule::Open(const QUrl& url) {
  // The hook reports whether a program took the address; a failure is shown, not thrown.
  if (!OpenUrl(url))
    ShowError(QStringLiteral("No program could be started to open %1").arg(url.toDisplayString()));
}

void TkvCommandsDataModule::HideMainWindow() {
  QWidget* window = m_mainWindow;
  if (!window) return;
  // The window vanishes completely only if the tray setting permits an icon and a tray is there to
  // bring it back from; otherwise it is minimized and stays within reach.
  if (AppSettings().TrayVisible() == ivNever || !TrayAvailable()) window->showMinimized();
  else window->hide();
}

void TkvCommandsDataModule::ShowMainWindow() {
  QWidget* window = m_mainWindow;
  if (!window) return;
  // Clears the minimized bit alone, so a maximized window comes back maximized.
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

void TkvCommandsDataModule::ExitProgram() {
  // Goes through the window's ordinary closing, so its close event can still refuse.
  if (m_mainWindow) m_mainWindow->close();
}

TkvCommandsDataModule& Commands() { return SingletonOf<TkvCommandsDataModule>(); }
