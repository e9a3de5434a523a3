/*
 * Builds the main window and switches the views shown in it: pages on the left, the player or the
 * tag editor on the right, a queue or history list and a settings panel on the player page. Four
 * values (m_mainPanel, m_rightPanel, m_playerSub, m_setting) hold what is shown, and each has one
 * setter that brings the windows in line with it. Action marks are never trusted as state;
 * UpdateWindowCommands copies the state into them, usually through a zero-delay timer. Program
 * messages come in through event and go to WndProc. RestoreSettings replays the stored choices
 * through the same setters, and closeEvent stores them before it empties the window.
 */
#include "ui/MainFrm.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabBar>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Classes_kv.h"
#include "core/Core_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/DataView_kv.h"
#include "library/Tracklist_kv.h"
#include "ui/CommandsDM.h"
#include "ui/CrossFaderFrm.h"
#include "ui/DatabaseFrm.h"
#include "ui/EqualizerFrm.h"
#include "ui/HistoryFrm.h"
#include "ui/LibraryParts_kv.h"
#include "ui/LibraryViewIntf_kv.h"
#include "ui/PlayerControlsFrm.h"
#include "ui/PlayerFrm.h"
#include "ui/QueueFrm.h"
#include "ui/RadioFrm.h"
#include "ui/RandomSettingsFrm.h"
#include "ui/SettingsFrm.h"
#include "ui/VisualizationFrm.h"
#include "ui/pictures/Pictures_kv.h"

namespace {

// The order of the rows is also the order of the stacked pages and of the tabs. The tab handler
// turns an index back into a panel value by adding 1, so a new page needs the same place in this
// table, in the enum and in m_pages.
struct TkvPageRow {
  const char* Name;
  const char* Caption;
  TkvPicture Picture;
};
// The main panel's pages by value minus one.
constexpr TkvPageRow kPages[] = {{"tsLibrary", "Music library", piLibrary},
                                 {"tsCD", "CD player", piCD},
                                 {"tsRadio", "Internet radio", piRadio},
                                 {"tsVisualization", "Visualization", piOszillograph}};

struct TkvBarRow {
  const char* Name;
  const char* Caption;
  // The toolbar line in the default layout. CreateBars begins a new line whenever this number
  // changes along kDesignOrder, so bars of one line must stand together there: 1, 1, 2, 2, 2 gives
  // a single break.
  int Row;
};
// In the order of TkvMainForm::TkvBar; listed in the bar area by row.
constexpr TkvBarRow kBars[] = {{"MainBar", "Main Toolbar", 1},
                               {"PlayerBar", "Player controls Toolbar", 2},
                               {"AdvancedBar", "Advanced player controls Toolbar", 2},
                               {"EnhancementBar", "Sound enhancements Toolbar", 1},
                               {"FilterBar", "Filters Toolbar", 2}};
// The design order of the bars, left to right, row by row.
constexpr TkvMainForm::TkvBar kDesignOrder[] = {TkvMainForm::bMain, TkvMainForm::bEnhancement,
                                                 TkvMainForm::bFilter, TkvMainForm::bAdvanced,
                                                 TkvMainForm::bPlayer};

// Least widths without the style's allowance, which SplitterMinimum adds: nothing for no panel,
// 269 for the player, 314 for the tag editor.
constexpr int kRightMinimum[] = {0, 269, 314};  // by right panel value

// Gives null both for a null object and for an object that does not offer the interface through
// Qt's meta system, so callers need a single test.
template <class Interface>
Interface* As(QObject* object) {
  return object ? qobject_cast<Interface*>(object) : nullptr;
}

// Sets up an action that is a member of the window. The parent and the object name are what
// Command searches by, so both must be set. As members, the actions are destroyed before the
// QObject base deletes its children and leave the child list by themselves.
void Define(QAction& action, QObject* owner, const char* name, const char* caption, const char* hint = "",
            int picture = piNone, bool checkable = false) {
  action.setParent(owner);
  action.setObjectName(QLatin1String(name));
  action.setText(QString::fromUtf8(caption));
  // The part after the bar is the long hint, shown in the status bar.
  const QString text = QString::fromUtf8(hint);
  const qsizetype bar = text.indexOf(QLatin1Char('|'));
  // Without a bar the same hint serves as tool tip and status tip. Without any hint the tool tip
  // is the caption less its ampersand, so "Album &info" shows "Album info", and the status tip
  // stays empty.
  action.setToolTip(bar < 0 ? (text.isEmpty() ? action.text().remove(QLatin1Char('&')) : text) : text.left(bar));
  action.setStatusTip(bar < 0 ? text : text.mid(bar + 1));
  action.setCheckable(checkable);
  if (picture != piNone) {
    action.setIcon(PictureIcon(picture));
    // The number is kept beside the icon because a QIcon does not tell which picture it was made
    // from.
    action.setProperty(TkvCommandsDataModule::PictureProperty, picture);
  }
}

}  // namespace

// The Create calls depend on each other: menus and bars take the actions CreateCommands defines,
// and restoring needs the pages, the filter box and the status panels, because SetMainPanelForm
// writes to all three. RestoreSettings therefore comes after everything is built.
TkvMainForm::TkvMainForm(TkvHostedForms hosted, QWidget* parent)
    : QMainWindow(parent), m_hosted(std::move(hosted)), m_settings(std::make_unique<TkvMainFormSettings>()) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(Core().AppTitle());
  setAccessibleName(QStringLiteral("KivoV2"));
  connect(&Core(), &TkvCore::AppTitleChanged, this, &QWidget::setWindowTitle);
  QFont design = font();
  // Tahoma is asked for first; where it is not installed, Qt goes on to the next name, the family
  // the window had anyway.
  design.setFamilies({QStringLiteral("Tahoma"), design.family()});
  setFont(design);
  resize(DesignWidth, DesignHeight);
  setMinimumSize(700, 540);
  RegisterWindow(this, QStringLiteral("TkvMainForm"));
  Commands().SetMainWindow(this);

  // Single shot, so StartupPlay must start it again itself for as long as it has to wait.
  m_startupPlayTimer.setSingleShot(true);
  connect(&m_startupPlayTimer, &QTimer::timeout, this, &TkvMainForm::StartupPlay);
  m_filterTimer.setSingleShot(true);
  connect(&m_filterTimer, &QTimer::timeout, this, &TkvMainForm::ApplyFilter);
  m_commandTimer.setSingleShot(true);
  m_commandTimer.setInterval(0);
  connect(&m_commandTimer, &QTimer::timeout, this, &TkvMainForm::UpdateWindowCommands);

  CreateCommands();
  CreateLayout();
  CreateMenus();
  CreateBars();
  CreateStatusBar();
  // The window sees keys before its controls.
  qApp->installEventFilter(this);

  // The members of m_hosted are factories that may be empty. Without one the window runs without
  // that part, so m_tray is tested before each use.
  if (m_hosted.Tray) m_tray = m_hosted.Tray(*this);
  if (m_tray && AppSettings().KeyboardHook() && !m_tray->InstallKeyboardHook())
    ShowError(tr("Could not install Keyboardhook."));
  if (m_tray) m_tray->ApplySettings();
  RestoreSettings();
  ScheduleCommandUpdate();
}

// Takes down the ties to the outside before the members go. The hook is removed while the tray
// object still exists, and the event filter is removed so that no event of the program reaches
// eventFilter on a half-destroyed window. ShowEncoder holds a lambda that captured this window, so
// it is emptied before the encoder window is released.
TkvMainForm::~TkvMainForm() {
  if (m_tray) m_tray->RemoveKeyboardHook();
  m_tray.reset();
  qApp->removeEventFilter(this);
  UnregisterWindow(this);
  m_startupPlayTimer.stop();
  m_filterTimer.stop();
  // The hosted windows go with their pages; the encoder is a window of its own.
  Commands().ShowEncoder = nullptr;
  m_encoderForm.reset();
}

// --- Commands ---------------------------------------------------------------

void TkvMainForm::ShowEncoderForm() {
  // The encoder window is made on the first call and used again afterwards. With no factory, or
  // one that returns nothing, the call ends quietly.
  if (!m_encoderForm && m_hosted.Encoder) m_encoderForm = m_hosted.Encoder(this);
  if (!m_encoderForm) return;
  m_encoderForm->show();
  // Showing a window that is already open but covered would not bring it to the front, hence the
  // raise and the activation.
  m_encoderForm->raise();
  m_encoderForm->activateWindow();
}

// Defines the window's own commands, connects them to the setters, and ends with a sweep over all
// child actions that makes each one schedule an update. An action defined after that sweep would
// not refresh the marks. The name strings are what Command and RunCommand look for.
void TkvMainForm::CreateCommands() {
  Define(actShowQueue, this, "actShowQueue", "Queue", "", piNone, true);
  Define(actShowHistory, this, "actShowHistory", "Play history", "", piHistory, true);
  Define(actViewTagEdit, this, "actViewTagEdit", "&Edit tags", "Show or hide the tageditor", piEdit, true);
  Define(actViewCrossFader, this, "actViewCrossFader", "Cross&fader", "Show or hide the crossfader", piCrossFader,
         true);
  Define(actViewEqualizer, this, "actViewEqualizer", "Equali&zer", "Show or hide the equalizer", piEqualizer, true);
  Define(actViewCompressor, this, "actViewCompressor", "Com&pressor", "Show or hide the compressor", piCompressor,
         true);
  Define(actViewRandomSettings, this, "actViewRandomSettings", "&Random settings",
         "Show or hide the random settings|This alows you to control the various random settings", piMagicWand, true);
  Define(actViewPlayerControls, this, "actViewPlayerControls", "Advanced pla&yer controls",
         "Show or hide the player controls|The player controls contain speed settings, intro scan and backwards "
         "playing",
         piRemoteControl, true);
  Define(actViewSettings, this, "actViewSettings", "Setti&ngs...", "Show or hide the settingsform", piSettings);
  Define(actViewEncoder, this, "actViewEncoder", "En&coder", "", piRec, true);
  Define(actViewQuickFilter, this, "actViewQuickFilter", "&Quickfilter", "", piFilter, true);
  Define(actViewAlbumInfo, this, "actViewAlbumInfo", "Album &info", "", piAlbumInfo, true);
  Define(actFilter, this, "actFilter", "F&ilter");
  Define(actGridActions, this, "actGridActions", "&List");
  Define(actClearNewStatus, this, "actClearNewStatus", "&Clear 'New' status for selection...");
  Define(actMainBar, this, "actMainBar", "&Main", "", piNone, true);
  Define(actPlayerControlsBar, this, "actPlayerControlsBar", "&Player controls", "", piNone, true);
  Define(actAdvancedPlayerBar, this, "actAdvancedPlayerBar", "&Advanced player controls", "", piNone, true);
  Define(actSoundEnhancementsBar, this, "actSoundEnhancementsBar", "&Sound enhancement", "", piNone, true);
  Define(actFiltersBar, this, "actFiltersBar", "&Filters", "", piNone, true);
  Define(actGotoLibrary, this, "actGotoLibrary", "&Music library", "", piLibrary, true);
  Define(actGotoCD, this, "actGotoCD", "&CD player", "", piCD, true);
  Define(actGotoRadio, this, "actGotoRadio", "&Internet radio", "", piRadio, true);
  Define(actGotoVisualization, this, "actGotoVisualization", "&Visualization", "", piOszillograph, true);
  Define(actCDTab, this, "actCDTab", "&CD player", "", piNone, true);
  Define(actRadioTab, this, "actRadioTab", "&Internet radio", "", piNone, true);
  Define(actVisTab, this, "actVisTab", "&Visualization", "", piNone, true);

  // The queue and the history are one radio group.
  auto* subPanels = new QActionGroup(this);
  // A QActionGroup is exclusive by default: checking one of the two unchecks the other, and
  // triggering the checked one leaves it checked.
  subPanels->addAction(&actShowQueue);
  subPanels->addAction(&actShowHistory);

  // Checkable commands flip their mark when triggered; the marks follow the
  // window's state instead, set by the update.
  connect(&actShowQueue, &QAction::triggered, this, [this] { SetPlayerSubForm(psfQueue); });
  connect(&actShowHistory, &QAction::triggered, this, [this] { SetPlayerSubForm(psfHistory); });
  connect(&actViewTagEdit, &QAction::triggered, this,
          [this] { SetRightPanelForm(m_rightPanel == rpfPlayer ? rpfTagEditor : rpfPlayer); });
  // Each of these commands toggles its own panel and replaces any other. With the equalizer open,
  // the crossfader command asks for sfCrossFader, and the same command once more asks for sfNone.
  const std::pair<QAction*, TkvSettingFormType> panels[] = {{&actViewEqualizer, sfEqualizer},
                                                            {&actViewCrossFader, sfCrossFader},
                                                            {&actViewCompressor, sfCompressor},
                                                            {&actViewRandomSettings, sfRandomSettings},
                                                            {&actViewPlayerControls, sfPlayerControls}};
  for (const auto& [action, value] : panels)
    connect(action, &QAction::triggered, this,
            [this, value] { SetSettingForm(m_setting == value ? sfNone : value); });
  connect(&actViewSettings, &QAction::triggered, this,
          [this] { m_settingsPage = ShowSettingsForm(m_settingsPage, this); });
  // A hidden encoder window still exists, so visibility and not existence decides between hiding
  // and showing.
  connect(&actViewEncoder, &QAction::triggered, this, [this] {
    if (m_encoderForm && m_encoderForm->isVisible())
      m_encoderForm->hide();
    else
      ShowEncoderForm();
  });
  // "Copy selection to Encoder" opens the window as the command does.
  Commands().ShowEncoder = [this] { ShowEncoderForm(); };
  // The main view is looked up when the command runs, since it may have changed since the
  // connection was made. A view without the interface makes the command do nothing; the next
  // command does the same.
  connect(&actViewQuickFilter, &QAction::triggered, this, [this] {
    if (auto* view = As<IkvQuickFilter>(MainViewObject())) view->SetQuickFilterShown(!view->QuickFilterShown());
  });
  connect(&actViewAlbumInfo, &QAction::triggered, this, [this] {
    if (auto* view = As<IkvAlbumPreview>(MainViewObject())) view->SetAlbumPreviewShown(!view->AlbumPreviewShown());
  });
  // ActiveView returns an interface pointer rather than a QObject, so a dynamic_cast across to the
  // other interface is used here instead of As. It passes null through.
  connect(&actClearNewStatus, &QAction::triggered, this, [this] {
    if (auto* view = dynamic_cast<IkvNewStatus*>(ActiveView())) view->ClearNewStatus();
  });
  // Needs one entry for each bar: UpdateWindowCommands reads every slot of m_barCommands without
  // testing for null.
  const std::pair<QAction*, TkvBar> bars[] = {{&actMainBar, bMain},
                                              {&actPlayerControlsBar, bPlayer},
                                              {&actAdvancedPlayerBar, bAdvanced},
                                              {&actSoundEnhancementsBar, bEnhancement},
                                              {&actFiltersBar, bFilter}};
  for (const auto& [action, bar] : bars) {
    m_barCommands[size_t(bar)] = action;
    // The bars do not exist yet at this point; the lambda looks its bar up only when it is
    // triggered, after CreateBars has run.
    connect(action, &QAction::triggered, this, [this, bar] { SetBarShown(bar, !m_bars[size_t(bar)]->isVisible()); });
  }
  // Triggering the command of the page already shown turns its mark off, although SetMainPanelForm
  // then returns at once. The scheduled update puts the mark back.
  const std::pair<QAction*, TkvMainPanelFormType> views[] = {{&actGotoLibrary, mpfDatabase},
                                                             {&actGotoCD, mpfCD},
                                                             {&actGotoRadio, mpfRadio},
                                                             {&actGotoVisualization, mpfVis}};
  for (const auto& [action, value] : views)
    connect(action, &QAction::triggered, this, [this, value] { SetMainPanelForm(value); });
  // The library has no command here, so its tab cannot be hidden from the menu.
  const std::pair<QAction*, TkvMainPanelFormType> tabs[] = {
      {&actCDTab, mpfCD}, {&actRadioTab, mpfRadio}, {&actVisTab, mpfVis}};
  for (const auto& [action, value] : tabs)
    connect(action, &QAction::triggered, this, [this, value] { SetTabShown(value, !TabShown(value)); });

  // Every command leaves the marks to the next update.
  for (QAction* action : findChildren<QAction*>(Qt::FindDirectChildrenOnly))
    connect(action, &QAction::triggered, this, &TkvMainForm::ScheduleCommandUpdate);
}

// Searches the window's direct children only, so an action of the same name inside a hosted view
// is not found. The test for an empty name is needed because findChild with a null name accepts
// any action it meets.
QAction* TkvMainForm::Command(const QString& name) const {
  if (name.isEmpty()) return nullptr;
  return findChild<QAction*>(name, Qt::FindDirectChildrenOnly);
}

// Runs a command by name, the window's own before one of the command set. The states are brought
// up to date first, because a scheduled update may still be waiting and isEnabled would then
// answer from old values. An unknown name or a disabled command does nothing.
void TkvMainForm::RunCommand(const QString& name) {
  UpdateWindowCommands();
  QAction* action = Command(name);
  if (!action) action = Commands().Action(name);
  if (action && action->isEnabled()) action->trigger();
}

// The timer has an interval of 0, and starting it again while it waits still gives one timeout.
// Many changes within one pass of the event loop therefore cost a single update.
void TkvMainForm::ScheduleCommandUpdate() { m_commandTimer.start(); }

// Copies the window's state into its actions. This can be called at any time without starting a
// command: setChecked emits toggled and changed, while the handlers are connected to triggered. It
// stops the timer because this run does what a waiting one would have done.
void TkvMainForm::UpdateWindowCommands() {
  m_commandTimer.stop();
  QObject* mainView = MainViewObject();
  auto* quickFilter = As<IkvQuickFilter>(mainView);
  auto* albumPreview = As<IkvAlbumPreview>(mainView);
  // ActiveView is asked first so that a view that has been destroyed counts as none; the QObject
  // is needed because As works on objects.
  QObject* active = ActiveView() ? m_activeViewObject.data() : nullptr;

  actShowQueue.setChecked(m_playerSub == psfQueue);
  actShowHistory.setChecked(m_playerSub == psfHistory);
  actViewTagEdit.setEnabled(bool(m_hosted.TagEditor));
  actViewTagEdit.setChecked(m_rightPanel == rpfTagEditor);
  actViewEqualizer.setChecked(m_setting == sfEqualizer);
  actViewCrossFader.setChecked(m_setting == sfCrossFader);
  actViewCompressor.setChecked(m_setting == sfCompressor);
  actViewCompressor.setEnabled(false);  // no compressor panel
  actViewRandomSettings.setChecked(m_setting == sfRandomSettings);
  actViewPlayerControls.setChecked(m_setting == sfPlayerControls);
  // An encoder window that already exists keeps the command usable, whatever the factory says.
  actViewEncoder.setEnabled(bool(m_hosted.Encoder) || m_encoderForm);
  actViewEncoder.setChecked(m_encoderForm && m_encoderForm->isVisible());
  actViewQuickFilter.setEnabled(quickFilter);
  actViewQuickFilter.setChecked(quickFilter && quickFilter->QuickFilterShown());
  actViewAlbumInfo.setEnabled(albumPreview);
  actViewAlbumInfo.setChecked(albumPreview && albumPreview->AlbumPreviewShown());
  // The filter box takes its enabled state from this action, through the connection made in
  // CreateBars.
  actFilter.setEnabled(As<IkvTextFilter>(active));
  actGridActions.setEnabled(ActiveView());
  auto* newStatus = As<IkvNewStatus>(active);
  // Hidden altogether when the active list knows no New marks, and only greyed when it does but no
  // selected track carries one.
  actClearNewStatus.setVisible(newStatus);
  actClearNewStatus.setEnabled(newStatus && newStatus->SelectionHasNewStatus());
  // isVisible is false for every bar while the window itself is not shown. The bars'
  // visibilityChanged signal brings another update once they appear.
  for (int bar = 0; bar < BarCount; ++bar) m_barCommands[size_t(bar)]->setChecked(m_bars[size_t(bar)]->isVisible());
  actGotoLibrary.setChecked(m_mainPanel == mpfDatabase);
  actGotoCD.setChecked(m_mainPanel == mpfCD);
  actGotoRadio.setChecked(m_mainPanel == mpfRadio);
  actGotoVisualization.setChecked(m_mainPanel == mpfVis);
  actCDTab.setChecked(TabShown(mpfCD));
  actRadioTab.setChecked(TabShown(mpfRadio));
  actVisTab.setChecked(TabShown(mpfVis));
}

// --- Layout -----------------------------------------------------------------

void TkvMainForm::CreateLayout() {
  // The central widget holds one splitter with two panes: the page stack over its tab bar, and the
  // right panel with a stack of its own. Hosted views are not made here but by the setters, when
  // they are first needed.
  auto* pnlMain = new QWidget(this);
  pnlMain->setObjectName(QStringLiteral("pnlMain"));
  setCentralWidget(pnlMain);
  auto* mainLayout = new QHBoxLayout(pnlMain);
  mainLayout->setContentsMargins(0, 0, 0, 0);

  m_splitter = new TkvToggleSplitter(Qt::Horizontal, tr("Click the splitter to show or hide the right panel"),
                                     pnlMain);
  m_splitter->setObjectName(QStringLiteral("Splitter"));
  mainLayout->addWidget(m_splitter);

  // pcMain: the pages over their tabs.
  auto* mainArea = new QWidget(m_splitter);
  mainArea->setObjectName(QStringLiteral("pcMain"));
  mainArea->setAccessibleName(tr("Views"));
  auto* areaLayout = new QVBoxLayout(mainArea);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  areaLayout->setSpacing(0);
  m_pcMain = new QStackedWidget(mainArea);
  areaLayout->addWidget(m_pcMain, 1);
  // The tab bar is kept apart from the page stack instead of using a QTabWidget, because a page
  // can stay in view while its tab is hidden. The two are matched by index alone.
  m_tabs = new QTabBar(mainArea);
  m_tabs->setObjectName(QStringLiteral("pcMainTabs"));
  m_tabs->setAccessibleName(tr("Pages"));
  m_tabs->setShape(QTabBar::RoundedSouth);
  m_tabs->setDrawBase(false);
  m_tabs->setExpanding(false);
  m_tabs->setFocusPolicy(Qt::StrongFocus);
  areaLayout->addWidget(m_tabs);
  // Page, stack index and tab index are all i here and stand for panel value i + 1, so nothing
  // else may be added to the stack or the tab bar in between.
  for (size_t i = 0; i < m_pages.size(); ++i) {
    auto* page = new QWidget(m_pcMain);
    page->setObjectName(QLatin1String(kPages[i].Name));
    page->setAccessibleName(tr(kPages[i].Caption));
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    m_pcMain->addWidget(page);
    m_pages[i] = page;
    // Adding the first tab makes it current and emits currentChanged. Nothing listens yet, because
    // the handler is connected after this loop; otherwise a page would open during construction.
    m_tabs->addTab(PictureIcon(kPages[i].Picture), tr(kPages[i].Caption));
  }
  // A tab chosen by a person switches the main panel; tabs shown or hidden
  // by the window do not.
  connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
    // The index is -1 when no tab is current. Otherwise it is one less than the panel value: tab
    // 2, the radio page, gives value 3.
    if (!m_settingTabs && index >= 0) SetMainPanelForm(TkvMainPanelFormType(index + 1));
  });

  // pnlRight with pcRight: the player page and the tag editor page.
  m_pnlRight = new QWidget(m_splitter);
  m_pnlRight->setObjectName(QStringLiteral("pnlRight"));
  m_pnlRight->setAccessibleName(tr("Right panel"));
  auto* rightLayout = new QVBoxLayout(m_pnlRight);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  m_pcRight = new QStackedWidget(m_pnlRight);
  m_pcRight->setObjectName(QStringLiteral("pcRight"));
  rightLayout->addWidget(m_pcRight);
  m_tsPlayer = new QWidget(m_pcRight);
  m_tsPlayer->setObjectName(QStringLiteral("tsPlayer"));
  m_tsPlayer->setAccessibleName(tr("Player"));
  m_playerLayout = new QVBoxLayout(m_tsPlayer);
  m_playerLayout->setContentsMargins(0, 0, 0, 0);
  m_playerLayout->setSpacing(0);
  m_tsTagEditor = new QWidget(m_pcRight);
  m_tsTagEditor->setObjectName(QStringLiteral("tsTagEditor"));
  m_tsTagEditor->setAccessibleName(tr("Tag editor"));
  auto* tagLayout = new QVBoxLayout(m_tsTagEditor);
  tagLayout->setContentsMargins(0, 0, 0, 0);
  // SetRightPanelForm picks the page as its value minus 1, so the player must be added first and
  // the tag editor second.
  m_pcRight->addWidget(m_tsPlayer);
  m_pcRight->addWidget(m_tsTagEditor);

  // When the window grows or shrinks, the pages take the difference and the right panel keeps its
  // width.
  m_splitter->setStretchFactor(0, 1);
  m_splitter->setStretchFactor(1, 0);
  m_splitter->setCollapsible(0, false);
  // Only the right pane may be closed to width 0; the pages cannot be dragged away.
  m_splitter->setCollapsible(1, true);
  connect(m_splitter, &TkvToggleSplitter::HandleClicked, this, &TkvMainForm::ToggleRightPanel);
}

QWidget* TkvMainForm::Page(TkvMainPanelFormType value) const {
  // The test comes first because mpfNone is 0, and 0 - 1 as a size_t would wrap to an index far
  // outside the array.
  return value == mpfNone ? nullptr : m_pages[size_t(value) - 1];
}

bool TkvMainForm::TabShown(TkvMainPanelFormType value) const {
  return value != mpfNone && m_tabs->isTabVisible(int(value) - 1);
}

void TkvMainForm::SetTabShown(TkvMainPanelFormType value, bool shown) {
  // An unchanged state returns here, so no update is scheduled for nothing.
  if (value == mpfNone || TabShown(value) == shown) return;
  // Hiding the tab of the page shown leaves the page shown.
  m_settingTabs = true;
  // Hiding the current tab makes the tab bar move to another one and emit currentChanged. With
  // m_settingTabs set the handler ignores that; without it, hiding a tab would switch the page.
  m_tabs->setTabVisible(int(value) - 1, shown);
  // Brings the current tab back to the page in view when that page has a tab. If the CD page is
  // shown with its tab hidden, showing the tab again selects index 1.
  if (m_mainPanel != mpfNone && TabShown(m_mainPanel)) m_tabs->setCurrentIndex(int(m_mainPanel) - 1);
  m_settingTabs = false;
  ScheduleCommandUpdate();
}

// The least width of the right panel as it is now: the player needs 269 + 6 = 275 in the native
// style and 271 otherwise, the tag editor 320 or 316. It reads m_rightPanel, so that must be set
// before the call.
int TkvMainForm::SplitterMinimum() const {
  if (m_rightPanel == rpfNone) return 0;
  return kRightMinimum[m_rightPanel] + (AppSettings().NativeStyle() ? 6 : 2);
}

bool TkvMainForm::RightPanelCollapsed() const {
  const QList<int> sizes = m_splitter->sizes();
  return sizes.size() > 1 && sizes[1] == 0;
}

int TkvMainForm::RightWidth() const {
  const QList<int> sizes = m_splitter->sizes();
  return sizes.size() > 1 ? sizes[1] : 0;
}

// Moves the splitter while keeping the sum of both panes: with 1000 in total, a width of 271 gives
// 729 and 271. A width of 0 collapses the panel, and a width above the total leaves 0 for the
// pages instead of a negative size.
void TkvMainForm::SetRightWidth(int width) {
  const QList<int> sizes = m_splitter->sizes();
  if (sizes.size() < 2) return;
  const int total = sizes[0] + sizes[1];
  m_splitter->setSizes({std::max(0, total - width), width});
}

// Must run whenever the kind of panel or the style setting changes, as both enter into the
// minimum. A panel that is open but now too narrow is widened.
void TkvMainForm::ApplySplitterMinimum() {
  const int minimum = SplitterMinimum();
  m_pnlRight->setMinimumWidth(minimum);
  // A collapsed panel stays collapsed.
  if (const int width = RightWidth(); width > 0 && width < minimum) SetRightWidth(minimum);
}

void TkvMainForm::ToggleRightPanel() {
  if (const int width = RightWidth(); width > 0) {
    // Remembered both for the next toggle and for StoreSettings, which saves this width while the
    // panel is collapsed.
    m_rightWidthBeforeCollapse = width;
    SetRightWidth(0);
  } else {
    // The minimum may have grown while the panel was closed. A remembered 280 opens at 316 or 320
    // if the tag editor was chosen in the meantime.
    SetRightWidth(std::max(m_rightWidthBeforeCollapse, SplitterMinimum()));
  }
}

// --- Hosted windows -----------------------------------------------------------

QWidget* TkvMainForm::MainPanelView(TkvMainPanelFormType value) const {
  // Null for a view not created yet and for one that has since been deleted, as the array holds
  // QPointers.
  return value == mpfNone ? nullptr : m_views[size_t(value) - 1].data();
}

TkvPlayerForm* TkvMainForm::PlayerForm() const { return m_playerForm; }
TkvQueueForm* TkvMainForm::QueueForm() const { return m_queueForm; }
TkvHistoryForm* TkvMainForm::HistoryForm() const { return m_historyForm; }
TkvSettingsPanelForm* TkvMainForm::SettingsPanel() const { return m_settingsPanel; }

QObject* TkvMainForm::MainViewObject() const { return MainPanelView(m_mainPanel); }

// Makes the view for one page and puts it into the page's layout; the page is its parent. The CD
// view comes from a factory, so the result can be null. SetMainPanelForm accepts that, and
// RestoreSettings falls back to the library.
QWidget* TkvMainForm::CreateMainView(TkvMainPanelFormType value) {
  QWidget* page = Page(value);
  QWidget* view = nullptr;
  switch (value) {
    case mpfDatabase: view = CreateHostedForm<TkvDataBaseForm>(page); break;
    case mpfRadio: view = CreateHostedForm<TkvRadioForm>(page); break;
    case mpfVis: view = CreateHostedForm<TkvVisualizationForm>(page); break;
    case mpfCD:
      if (m_hosted.CDView) view = m_hosted.CDView(page);
      break;
    case mpfNone: break;
  }
  if (view) page->layout()->addWidget(view);
  return view;
}

// Switches the page. The new view is created on first use, or again if its QPointer has gone null.
// mpfNone only deactivates the old view, which closeEvent relies on.
void TkvMainForm::SetMainPanelForm(TkvMainPanelFormType value) {
  if (value == m_mainPanel) return;
  // Must come before m_mainPanel changes, because MainViewObject finds the view through that
  // value.
  if (auto* current = As<IkvBaseForm>(MainViewObject())) current->DeactivateView();
  m_mainPanel = value;
  if (value != mpfNone) {
    // A page chosen by a command or from the settings gets its tab back even if the tab had been
    // hidden.
    SetTabShown(value, true);
    // A reference into the array, so the view created on the next line is stored and found again
    // next time.
    QPointer<QWidget>& view = m_views[size_t(value) - 1];
    if (!view) view = CreateMainView(value);
    switch (value) {
      case mpfDatabase: NewFileProvider().ActiveView = 0; break;
      case mpfCD: NewFileProvider().ActiveView = 1; break;
      case mpfRadio: NewFileProvider().ActiveView = 2; break;
      // The visualization has no number of its own here: the provider keeps the last one, and the
      // row count in the status bar is emptied instead.
      default: SetPanelText(0, QString()); break;
    }
    auto* filter = As<IkvTextFilter>(view.data());
    {
      // Showing the view's own filter text is no edit of the box.
      const QSignalBlocker quiet(m_filterBox);
      m_filterBox->setText(filter ? filter->FilterText() : QString());
    }
    if (view) {
      view->setVisible(true);
      view->raise();
    }
    if (auto* form = As<IkvBaseForm>(view.data())) form->ActivateView();
    m_pcMain->setCurrentWidget(Page(value));
    m_settingTabs = true;
    m_tabs->setCurrentIndex(int(value) - 1);
    m_settingTabs = false;
  }
  ScheduleCommandUpdate();
}

// Returns the window for a right panel value and creates it when first asked. Null means rpfNone,
// or a tag editor that is not available.
QWidget* TkvMainForm::EnsureRightWindow(TkvRightPanelFormType value) {
  if (value == rpfPlayer) {
    if (!m_playerForm) {
      m_playerForm = CreateHostedForm<TkvPlayerForm>(m_tsPlayer);
      // Index 0 keeps the player on top of its page even when the queue or the history was created
      // before it.
      m_playerLayout->insertWidget(0, m_playerForm);
      // The menu was made empty in CreateMenus; the player form fills it once, at its creation.
      if (m_graphicalDisplay) m_playerForm->AddDisplayCommands(m_graphicalDisplay);
    }
    return m_playerForm;
  }
  if (value == rpfTagEditor) {
    if (!m_tagEditForm && m_hosted.TagEditor) {
      m_tagEditForm = m_hosted.TagEditor(m_tsTagEditor);
      if (m_tagEditForm) m_tsTagEditor->layout()->addWidget(m_tagEditForm);
    }
    return m_tagEditForm;
  }
  return nullptr;
}

// Hides the old window, records the value, then adapts the splitter and shows the new window. The
// value has to be recorded before ApplySplitterMinimum, which reads it through SplitterMinimum.
void TkvMainForm::SetRightPanelForm(TkvRightPanelFormType value) {
  if (value == m_rightPanel) return;
  if (QWidget* current = m_rightPanel == rpfPlayer ? m_playerForm.data()
                         : m_rightPanel == rpfTagEditor ? m_tagEditForm.data()
                                                        : nullptr)
    current->hide();
  m_rightPanel = value;
  if (value != rpfNone) m_pcRight->setCurrentIndex(int(value) - 1);
  actViewTagEdit.setChecked(value == rpfTagEditor);
  ApplySplitterMinimum();
  // An open panel takes exactly the least width of its new content, even if it was wider: going
  // from a 350 wide tag editor to the player gives 271 or 275. A collapsed panel is left closed.
  if (value != rpfNone && RightWidth() > 0) SetRightWidth(SplitterMinimum());
  if (QWidget* window = EnsureRightWindow(value)) {
    window->show();
    window->raise();
  }
  ScheduleCommandUpdate();
}

QWidget* TkvMainForm::SubPanelWindow(TkvPlayerSubFormType value) const {
  if (value == psfQueue) return m_queueForm;
  if (value == psfHistory) return m_historyForm;
  return nullptr;
}

// Both lists get the same two actions in their view menu, so their marks agree. A switch request
// goes to the list not shown now; it is decided when the request comes, since the lambda reads
// m_playerSub at that time.
void TkvMainForm::WatchStrip(TkvStripForm* form) {
  TkvListStrip* strip = form->Strip();
  strip->ViewMenu()->addAction(&actShowQueue);
  strip->ViewMenu()->addAction(&actShowHistory);
  connect(strip, &TkvListStrip::MenuRequested, this, &TkvMainForm::UpdateWindowCommands);
  connect(strip, &TkvListStrip::SwitchRequested, this,
          [this] { RunCommand(m_playerSub == psfQueue ? QStringLiteral("actShowHistory") : QStringLiteral("actShowQueue")); });
}

// Creates the queue or the history when first needed. Index 1 puts it right under the player, or
// index 0 if there is no player yet, and so above a settings panel added at the end. Its stretch
// of 1 lets the list take the height the others leave.
QWidget* TkvMainForm::EnsureSubPanelWindow(TkvPlayerSubFormType value) {
  if (value == psfQueue && !m_queueForm) {
    m_queueForm = CreateHostedForm<TkvQueueForm>(m_tsPlayer);
    m_playerLayout->insertWidget(m_playerForm ? 1 : 0, m_queueForm, 1);
    WatchStrip(m_queueForm);
  } else if (value == psfHistory && !m_historyForm) {
    m_historyForm = CreateHostedForm<TkvHistoryForm>(m_tsPlayer);
    m_playerLayout->insertWidget(m_playerForm ? 1 : 0, m_historyForm, 1);
    WatchStrip(m_historyForm);
  }
  return SubPanelWindow(value);
}

// The old list is hidden rather than deleted and is shown again when chosen; without hiding it,
// both lists would share the height of the player page.
void TkvMainForm::SetPlayerSubForm(TkvPlayerSubFormType value) {
  if (value == m_playerSub) return;
  if (QWidget* current = SubPanelWindow(m_playerSub)) current->hide();
  m_playerSub = value;
  actShowQueue.setChecked(value == psfQueue);
  actShowHistory.setChecked(value == psfHistory);
  if (QWidget* window = EnsureSubPanelWindow(value)) {
    window->show();
    window->raise();
  }
  ScheduleCommandUpdate();
}

// Replaces the settings panel under the player. Unlike the lists, a panel is made anew each time
// and closed when another is chosen.
void TkvMainForm::SetSettingForm(TkvSettingFormType value) {
  if (value == m_setting) return;
  if (m_settingsPanel) {
    // A panel may refuse to close. Then nothing changes, m_setting included, and the mark the
    // command has flipped is corrected by the scheduled update.
    if (!m_settingsPanel->CloseQuery()) return;
    // It slides closed and frees itself; the pointer forgets it then.
    m_settingsPanel->close();
    // Cleared at once, since the old panel may still be sliding shut while the next one opens and
    // must no longer count as the current one.
    m_settingsPanel = nullptr;
  }
  m_setting = value;
  TkvSettingsPanelForm* panel = nullptr;
  switch (value) {
    case sfEqualizer: panel = CreateHostedForm<TkvEqualizerForm>(m_tsPlayer); break;
    case sfCrossFader: panel = CreateHostedForm<TkvCrossFaderForm>(m_tsPlayer); break;
    case sfRandomSettings: panel = CreateHostedForm<TkvRandomSettingsForm>(m_tsPlayer); break;
    case sfPlayerControls: panel = CreateHostedForm<TkvPlayerControlsForm>(m_tsPlayer); break;
    // No window belongs to these two values; they leave panel null, but the value is recorded all
    // the same.
    case sfCompressor:
    case sfNone: break;
  }
  if (panel) {
    m_playerLayout->addWidget(panel);
    // A panel asks for commands by name; RunCommand finds the window's own as well as those of the
    // command set.
    connect(panel, &TkvSettingsPanelForm::CommandRequested, this, &TkvMainForm::RunCommand);
    m_settingsPanel = panel;
  }
  // The panel sits on the player page, so opening one while the tag editor is in view brings the
  // player back.
  if (value != sfNone) SetRightPanelForm(rpfPlayer);
  UpdateWindowCommands();
}

// --- Menus, bars, status bar -----------------------------------------------

void TkvMainForm::CreateMenus() {
  // Commands listed as strings come from the command set, those listed by address are the window's
  // own. A name the command set does not know is left out of the menu without a message.
  TkvCommandsDataModule& commands = Commands();
  menuBar()->setObjectName(QStringLiteral("MainMenu"));
  menuBar()->setAccessibleName(tr("Main Menu"));
  auto addMenu = [this, &commands](const QString& caption, const QString& name) {
    QMenu* menu = menuBar()->addMenu(caption);
    menu->setObjectName(name);
    menu->setAccessibleName(QString(caption).remove(QLatin1Char('&')));
    menu->setToolTipsVisible(true);
    // The marks and states are current whenever the menu opens.
    connect(menu, &QMenu::aboutToShow, &commands, &TkvCommandsDataModule::UpdateCommands);
    connect(menu, &QMenu::aboutToShow, this, &TkvMainForm::UpdateWindowCommands);
    m_menus.append(menu);
    return menu;
  };
  auto add = [&commands](QMenu* menu, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      // An entry that begins with a hyphen stands for a separator; the bars use the same
      // convention.
      if (name[0] == '-') menu->addSeparator();
      else if (QAction* action = commands.Action(QLatin1String(name))) menu->addAction(action);
    }
  };

  add(addMenu(tr("&File"), QStringLiteral("mnuFile")), {"actExitKivo"});

  QMenu* view = addMenu(tr("&View"), QStringLiteral("mnuView"));
  view->addActions({&actGotoLibrary, &actGotoCD, &actGotoRadio, &actGotoVisualization});
  view->addSeparator();
  view->addAction(&actViewEncoder);
  view->addSeparator();
  view->addActions({&actViewEqualizer, &actViewCompressor, &actViewCrossFader});
  view->addSeparator();
  QMenu* tabs = view->addMenu(tr("Visible &tabs"));
  tabs->setObjectName(QStringLiteral("mnuVisibleTabs"));
  tabs->addActions({&actCDTab, &actRadioTab, &actVisTab});
  QMenu* bars = view->addMenu(tr("Visible tool&bars"));
  bars->setObjectName(QStringLiteral("mnuVisibleBars"));
  bars->addActions({&actMainBar, &actPlayerControlsBar, &actAdvancedPlayerBar});
  // The same command, captioned as the menu names it.
  QAction* enhancements = bars->addAction(tr("&Sound enhancements"));
  enhancements->setObjectName(QStringLiteral("mnuSoundEnhancementsBar"));
  enhancements->setCheckable(true);
  // An action has only one caption, so this second one passes its click on to the real command
  // instead of switching the bar itself.
  connect(enhancements, &QAction::triggered, &actSoundEnhancementsBar, &QAction::trigger);
  // The real command's state is copied back on each change. setChecked does not emit triggered, so
  // the two connections cannot chase each other.
  connect(&actSoundEnhancementsBar, &QAction::changed, enhancements,
          [this, enhancements] { enhancements->setChecked(actSoundEnhancementsBar.isChecked()); });
  bars->addAction(&actFiltersBar);

  QMenu* library = addMenu(tr("&Music library"), QStringLiteral("mnuLibrary"));
  add(library, {"actSearchMusic", "actAddFiles", "-"});
  library->addActions({&actViewQuickFilter, &actViewAlbumInfo});

  QMenu* player = addMenu(tr("&Player"), QStringLiteral("mnuPlayer"));
  // Stays empty until EnsureRightWindow creates the player form, and so must exist before
  // RestoreSettings runs.
  m_graphicalDisplay = player->addMenu(tr("&Graphical display"));
  m_graphicalDisplay->setObjectName(QStringLiteral("mnuGraphicalDisplay"));
  connect(m_graphicalDisplay, &QMenu::aboutToShow, this, [this] {
    if (m_playerForm) m_playerForm->UpdateDisplayCommands();
  });
  add(player, {"-", "actBack", "actPlay", "actPause", "actStop", "actStopAfterCurrent", "actNext", "-", "actReset",
               "-", "actMute", "actSmartVolume", "-", "actRepeatSong", "actRepeatAll", "-"});
  player->addActions({&actViewRandomSettings, &actViewPlayerControls});

  QMenu* list = addMenu(actGridActions.text(), QStringLiteral("mnuList"));
  // The menu's own entry in the bar is replaced by actGridActions. That way the menu title is
  // greyed by UpdateWindowCommands when no list is active.
  menuBar()->removeAction(list->menuAction());
  actGridActions.setMenu(list);
  menuBar()->addAction(&actGridActions);
  // A line that only informs: it is disabled, and RefreshListStatus writes the list's name behind
  // the caption.
  m_activeListLine = list->addAction(tr("Active list: "));
  m_activeListLine->setObjectName(QStringLiteral("actActiveList"));
  m_activeListLine->setEnabled(false);
  list->addSeparator();
  add(list, {"actPlayFocusedTrack", "actSelectionToQueue", "-", "actSelectionToEncoder", "-",
             "actLocatePlayingTrack", "actOpenInExplorer", "-"});
  list->addAction(&actClearNewStatus);
  add(list, {"actOnlineInfo"});

  QMenu* tools = addMenu(tr("&Tools"), QStringLiteral("mnuTools"));
  tools->addAction(&actViewTagEdit);
  add(tools, {"-", "actOrganize", "-", "actCheckFiles", "actRemoveMissingFiles", "actSaveTags", "actRefreshTags",
              "-"});
  tools->addAction(&actViewSettings);

  add(addMenu(tr("&Help"), QStringLiteral("mnuHelp")),
      {"actCheckForUpdate", "-", "actKivoWebsite", "actKivoSupport", "-", "actSendMail", "-", "actVersion"});

  // The shortcuts of every command work anywhere in the window.
  addActions(commands.Actions());
}

// Compares the whole title, ampersand included, so the file menu is found as "&File" in the
// language in use. Returns null when no title matches.
QMenu* TkvMainForm::Menu(const QString& caption) const {
  for (QMenu* menu : m_menus)
    if (menu->title() == caption) return menu;
  return nullptr;
}

void TkvMainForm::CreateBars() {
  TkvCommandsDataModule& commands = Commands();
  for (int i = 0; i < BarCount; ++i) {
    auto* bar = new QToolBar(tr(kBars[i].Caption), this);
    bar->setObjectName(QLatin1String(kBars[i].Name));
    bar->setAccessibleName(tr(kBars[i].Caption));
    // With the bars held to the top area and not floating, a row and a left position are enough to
    // describe where each one is, which is all StoreBars saves.
    bar->setAllowedAreas(Qt::TopToolBarArea);
    bar->setFloatable(false);
    bar->setIconSize(QSize(16, 16));
    m_bars[size_t(i)] = bar;
  }
  auto add = [&commands](QToolBar* bar, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (name[0] == '-') bar->addSeparator();
      else if (QAction* action = commands.Action(QLatin1String(name))) bar->addAction(action);
    }
  };
  add(m_bars[bMain], {"actSearchMusic", "actAddFiles", "-"});
  m_bars[bMain]->addActions({&actViewEncoder, &actViewTagEdit, &actViewSettings});
  m_bars[bEnhancement]->addActions({&actViewEqualizer, &actViewCompressor, &actViewCrossFader});
  m_bars[bFilter]->addAction(&actViewQuickFilter);
  m_bars[bFilter]->addSeparator();
  auto* caption = new QLabel(actFilter.text(), m_bars[bFilter]);
  caption->setObjectName(QStringLiteral("lblFilter"));
  m_filterBox = new QLineEdit(m_bars[bFilter]);
  m_filterBox->setObjectName(QStringLiteral("edFilter"));
  m_filterBox->setAccessibleName(tr("Filter"));
  m_filterBox->setFixedWidth(FilterBoxWidth);
  m_filterBox->setClearButtonEnabled(false);
  // With a buddy set, the ampersand in the label's "F&ilter" becomes a shortcut that moves the
  // focus into the box.
  caption->setBuddy(m_filterBox);
  m_bars[bFilter]->addWidget(caption);
  m_bars[bFilter]->addWidget(m_filterBox);
  // textChanged is emitted for setText as well as for typing. Code that only displays a text must
  // block the signal, as SetMainPanelForm does.
  connect(m_filterBox, &QLineEdit::textChanged, this, &TkvMainForm::FilterEdited);
  connect(&actFilter, &QAction::changed, m_filterBox, [this] { m_filterBox->setEnabled(actFilter.isEnabled()); });
  m_bars[bAdvanced]->addAction(&actViewRandomSettings);
  m_bars[bAdvanced]->addSeparator();
  m_bars[bAdvanced]->addAction(&actViewPlayerControls);
  add(m_bars[bPlayer], {"actBack", "actPlay", "actPause", "actStop", "actNext", "-", "actRepeatSong", "-",
                        "actRepeatAll", "-", "actMute", "actSmartVolume"});
  // Buttons of the bars are named by their commands.
  for (QToolBar* bar : m_bars)
    for (QAction* action : bar->actions())
      if (QWidget* button = bar->widgetForAction(action); button && !action->isSeparator() &&
                                                          button->accessibleName().isEmpty())
        button->setAccessibleName(action->text().remove(QLatin1Char('&')));
  // Hiding a bar by any means keeps its command's mark current.
  for (QToolBar* bar : m_bars) connect(bar, &QToolBar::visibilityChanged, this, &TkvMainForm::ScheduleCommandUpdate);

  int row = 1;
  for (TkvBar bar : kDesignOrder) {
    if (kBars[bar].Row != row) {
      addToolBarBreak(Qt::TopToolBarArea);
      row = kBars[bar].Row;
    }
    addToolBar(Qt::TopToolBarArea, m_bars[size_t(bar)]);
  }
}

void TkvMainForm::SetBarShown(TkvBar bar, bool shown) {
  m_bars[size_t(bar)]->setVisible(shown);
  // Without this the list would stay filtered by a text nobody can see. The change takes the usual
  // way through FilterEdited and its delay.
  if (bar == bFilter && !shown) m_filterBox->clear();
  ScheduleCommandUpdate();
}

void TkvMainForm::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("StatusBar"));
  bar->setAccessibleName(tr("Status bar"));
  // The position in this table is the number SetPanelText takes: 0 for the row count, 1 for the
  // selection, 2 for status texts and hints, 3 for the running task.
  const std::pair<int, const char*> panels[] = {
      {125, "Rows"}, {150, "Selection"}, {150, "Status"}, {100, "Task"}};
  for (size_t i = 0; i < m_panels.size(); ++i) {
    auto* label = new QLabel(bar);
    label->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
    label->setAccessibleName(tr(panels[i].second));
    // The status panel takes the width left over by the others, which are fixed.
    if (i == 2) {
      label->setMinimumWidth(panels[i].first);
      // Long texts are cut rather than widening the window.
      label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      bar->addWidget(label, 1);
    } else {
      label->setFixedWidth(panels[i].first);
      bar->addWidget(label);
    }
    m_panels[i] = label;
  }
  m_progress = new QProgressBar(bar);
  m_progress->setObjectName(QStringLiteral("StatusProgress"));
  m_progress->setAccessibleName(tr("Progress"));
  m_progress->setFixedWidth(80);
  m_progress->setTextVisible(false);
  bar->addWidget(m_progress);
  // Comes into view with the first PM_PROGRESS whose position is not 0.
  m_progress->hide();
  m_tags = new QLabel(tr("Tags"), bar);
  m_tags->setObjectName(QStringLiteral("TagsIndicator"));
  m_tags->setAccessibleName(tr("Tags"));
  m_tags->setAlignment(Qt::AlignCenter);
  m_tags->setFixedWidth(25);
  m_tags->setAutoFillBackground(false);
  bar->addWidget(m_tags);
}

// Answers null for a number outside the panels, unlike SetPanelText, which expects a valid one.
QLabel* TkvMainForm::StatusPanel(int index) const {
  return index >= 0 && index < int(m_panels.size()) ? m_panels[size_t(index)] : nullptr;
}

// An invalid QColor stands for no colour; SetTagState tests for it with isValid.
QColor TkvMainForm::TagStateColor(int state) {
  switch (state) {
    case 1: return QColor(Qt::yellow);
    case 2: return QColor(Qt::blue);
    case 3: return QColor(Qt::green);
    case 4: return QColor(Qt::red);
    default: return QColor();
  }
}

void TkvMainForm::SetTagState(int state) {
  // Anything outside 0 to 4 counts as 0. The value indexes kStates below, so it has to be brought
  // into range first.
  m_tagState = state >= 0 && state <= 4 ? state : 0;
  const QColor color = TagStateColor(m_tagState);
  m_tags->setAutoFillBackground(color.isValid());
  QPalette palette = m_tags->palette();
  palette.setColor(QPalette::Window, color.isValid() ? color : statusBar()->palette().color(QPalette::Window));
  // White text on blue and red, black on yellow, green and the plain background, to keep the word
  // readable.
  palette.setColor(QPalette::WindowText, m_tagState == 2 || m_tagState == 4 ? QColor(Qt::white) : QColor(Qt::black));
  m_tags->setPalette(palette);
  // A screen reader hears what the colour means; blue has no sender.
  static const char* const kStates[] = {"", "Saving tags", "Blue", "Tags saved", "Tags not saved"};
  m_tags->setAccessibleDescription(QString::fromLatin1(kStates[m_tagState]));
  m_tags->update();
}

// --- Program messages ------------------------------------------------------

IkvDataView* TkvMainForm::ActiveView() const {
  // A view that was a QObject and is gone is no active view any more.
  if (m_activeView && !m_activeViewObject) return nullptr;
  // Reached with null or with a view whose QObject still exists. A view that is no QObject at all
  // also gets null above, since its object pointer was never set.
  return m_activeView;
}

// Handles the program messages event passes on. Each case that breaks ends in a scheduled command
// update; messages the window does not know return early and cost none.
void TkvMainForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    case PM_SETTINGSCHANGED:
      ApplySplitterMinimum();
      if (m_tray) m_tray->ApplySettings();
      break;
    case PM_LISTCHANGED:
    case PM_GRIDGROUPED:
    case PM_GRIDFILTERED:
    case PM_GRIDSELECTION:
      RefreshListStatus();
      break;
    case PM_ACTIVEVIEW:
      m_activeView = FromParam<IkvDataView>(message.WParam);
      // The QObject behind the interface is kept in parallel, because it can notice the view's
      // deletion while a bare interface pointer would dangle.
      m_activeViewObject = m_activeView ? dynamic_cast<QObject*>(m_activeView) : nullptr;
      RefreshListStatus();
      break;
    case PM_STATUSTEXT:
      SetPanelText(2, message.Text);
      break;
    case PM_TASKTEXT:
      SetPanelText(3, message.Text);
      break;
    case PM_TAGSTATE:
      // Only the low byte carries the state: 0x104 gives 4, and 0xFF gives 255, which SetTagState
      // turns into 0.
      SetTagState(int(message.WParam & 0xFF));
      break;
    case PM_PROGRESS:
      // WParam is the position and LParam the maximum; position 0 hides the bar.
      m_progress->setVisible(message.WParam != 0);
      // The maximum goes first because QProgressBar ignores a value beyond its range: with an old
      // maximum of 100, position 150 of 200 would be lost.
      m_progress->setMaximum(int(message.LParam));
      m_progress->setValue(int(message.WParam));
      break;
    case PM_TRACKCHANGED:
      if (m_tray) m_tray->TrackChanged();
      break;
    default:
      return;
  }
  ScheduleCommandUpdate();
}

// Refreshes the row count, the selection and the name of the active list together. Without an
// active view all three are emptied, so nothing remains of a list that is gone.
void TkvMainForm::RefreshListStatus() {
  IkvDataView* view = ActiveView();
  if (!view) {
    SetPanelText(0, QString());
    SetPanelText(1, QString());
    m_activeListLine->setText(tr("Active list: "));
    return;
  }
  m_activeListLine->setText(tr("Active list: ") + view->ListName());
  const int shown = view->RowCount();
  // A view without a track list has nothing to compare with, so the visible rows count as all of
  // them.
  int all = shown;
  if (TkvTrackList* list = view->List()) {
    // The lock covers only the reading of the count and is released before the labels change.
    TkvListLocker lock;
    all = list->Count();
  }
  // With 12 of 340 tracks passing the filter the panel shows "12/340"; with nothing filtered out,
  // just "340".
  QString rows = shown < all ? QStringLiteral("%1/%2").arg(shown).arg(all) : QString::number(shown);
  const QString summary = view->SummaryText();
  if (!summary.isEmpty()) rows += QLatin1Char(' ') + summary;
  SetPanelText(0, rows);
  const int selected = view->SelectedCount();
  SetPanelText(1, selected == 0   ? QString()
                       : selected == 1 ? tr("1 item selected")
                                       : tr("%1 items selected").arg(selected));
}

// A label's text does not reach the accessibility bus, so the panel's
// description carries it for a screen reader.
void TkvMainForm::SetPanelText(int index, const QString& text) {
  // The index is not tested, so callers must pass 0 to 3.
  QLabel* panel = m_panels[size_t(index)];
  panel->setText(text);
  panel->setAccessibleDescription(text);
}

// --- Filter box, keys, start-up play ----------------------------------------

void TkvMainForm::FilterEdited() { m_filterTimer.start(FilterDelayMs); }

void TkvMainForm::ApplyFilter() {
  // Esc comes here directly after clearing the box, and that clearing has just started the timer.
  // Stopping it avoids applying the same text a second time.
  m_filterTimer.stop();
  if (auto* view = As<IkvTextFilter>(MainViewObject())) view->SetFilterText(m_filterBox->text());
}

// Returns true when the key is used up and the focused control must not see it. F3 and Esc count
// only without modifiers, so combinations remain free for others; the media keys work with any.
bool TkvMainForm::HandleKey(QKeyEvent* key) {
  switch (key->key()) {
    case Qt::Key_F3:
      if (key->modifiers() != Qt::NoModifier) return false;
      m_filterBox->setFocus(Qt::ShortcutFocusReason);
      m_filterBox->selectAll();
      return true;
    case Qt::Key_Escape:
      if (key->modifiers() != Qt::NoModifier) return false;
      if (!m_filterBox->text().isEmpty()) {
        m_filterBox->clear();
        // Applied at once, without the typing delay.
        ApplyFilter();
      }
      return false;  // the control still sees it (an editor cancels)
    case Qt::Key_MediaNext: Player().Next(); return true;
    case Qt::Key_MediaPrevious: Player().Previous(); return true;
    case Qt::Key_MediaStop: Player().Stop(); return true;
    case Qt::Key_MediaPlay:
    case Qt::Key_MediaTogglePlayPause: Player().PlayPause(); return true;
    default: return false;
  }
}

bool TkvMainForm::eventFilter(QObject* watched, QEvent* event) {
  // Every event of the program passes here: the cheap tests first.
  const QEvent::Type type = event->type();
  // The widget test must come before the cast that follows it. The comparison with window() leaves
  // keys and tool tips of dialogs and of other top-level windows alone.
  if ((type != QEvent::KeyPress && type != QEvent::ToolTip) || !watched->isWidgetType() ||
      static_cast<QWidget*>(watched)->window() != this)
    return QMainWindow::eventFilter(watched, event);
  // A key a control ignores travels up to its parents and passes here again;
  // only Esc goes on, and emptying the box twice is emptying it once.
  if (type == QEvent::KeyPress) return HandleKey(static_cast<QKeyEvent*>(event));
  if (AppSettings().ShowStatusbarHints()) {
    // The hint goes to the status bar instead of a pop-up.
    auto* widget = static_cast<QWidget*>(watched);
    // The long hint is preferred, and the tool tip stands in when there is none.
    SetPanelText(2, widget->statusTip().isEmpty() ? widget->toolTip() : widget->statusTip());
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// Waits by polling: until the library is loaded and, with the CD page shown, the disc is read, it
// only starts its own timer again. A view without the "discRead" property counts as ready.
void TkvMainForm::StartupPlay() {
  m_startupPlayTimer.stop();
  QObject* cd = m_mainPanel == mpfCD ? MainViewObject() : nullptr;
  // A CD view tells through its "discRead" property whether it read the disc.
  const bool discPending = cd && cd->property("discRead").isValid() && !cd->property("discRead").toBool();
  if (!DBMaintainer().Loaded() || discPending) {
    m_startupPlayTimer.start(StartupPlayTimerMs);
    return;
  }
  Player().Next();
}

// --- Settings ----------------------------------------------------------------

void TkvMainForm::RestoreSettings() {
  try {
    LoadProperties(m_settings.get(), QLatin1String(SettingsSection));
  } catch (const std::exception& e) {
    // A damaged section leaves what could be read; the rest keeps its defaults.
    Log(QStringLiteral("Error! Window layout not read: %1").arg(QString::fromUtf8(e.what())), QStringLiteral("MainForm"));
  }
  RestoreRectangle();
  // The tabs are set before the pages are chosen, so that SetMainPanelForm can show the tab of the
  // chosen page again if it was stored as hidden.
  SetTabShown(mpfCD, m_settings->CDTab);
  SetTabShown(mpfRadio, m_settings->RadioTab);
  SetTabShown(mpfVis, m_settings->VisualizationTab);

  // Runs each step on its own, so one view that fails does not keep the others from opening. The
  // reset matters: the setters record the new value before they create the window, and after a
  // failure a second call with that value would return at once. Back at none, the fallbacks below
  // can take effect.
  auto guarded = [](auto step, auto reset) {
    try {
      step();
    } catch (const std::exception& e) {
      Log(QStringLiteral("Error! A panel could not be restored: %1").arg(QString::fromUtf8(e.what())),
          QStringLiteral("MainForm"));
      reset();
    }
  };
  // The library is opened first whatever page was stored, so its view exists from the start. If it
  // was the stored page, the next step has nothing to do.
  guarded([this] { SetMainPanelForm(mpfDatabase); }, [this] { m_mainPanel = mpfNone; });
  guarded([this] { SetMainPanelForm(m_settings->MainPanelForm); }, [this] { m_mainPanel = mpfNone; });
  guarded([this] { SetRightPanelForm(m_settings->RightPanelForm); }, [this] { m_rightPanel = rpfNone; });
  guarded([this] { SetPlayerSubForm(m_settings->PlayerSubForm); }, [this] { m_playerSub = psfNone; });
  guarded([this] { SetSettingForm(m_settings->SettingForm); }, [this] { m_setting = sfNone; });
  // A CD view or tag editor that is not there falls back to the defaults.
  if (m_mainPanel != mpfNone && !MainPanelView(m_mainPanel)) SetMainPanelForm(mpfDatabase);
  // Tells by the missing form that no tag editor could be made, and brings up the player instead.
  if (m_rightPanel == rpfTagEditor && !m_tagEditForm) SetRightPanelForm(rpfPlayer);
  // These three lines fill whatever is still none, be it from a failed step or from the stored
  // value.
  if (m_mainPanel == mpfNone) SetMainPanelForm(mpfDatabase);
  if (m_rightPanel == rpfNone) SetRightPanelForm(rpfPlayer);
  if (m_playerSub == psfNone) SetPlayerSubForm(psfQueue);

  // Until bars have been saved once, the default arrangement from CreateBars stays.
  if (m_settings->BarsSaved) RestoreBars();
  // The splitter has its place once the window is laid out.
  m_restoreRightWidth = m_settings->RightPanelWidth;
  m_restoreRightCollapsed = m_settings->RightPanelCollapsed;

  // Not started when something is playing already, as StartupPlay would skip to the next track.
  if (AppSettings().StartupPlay() && !(Engine().State() & esPlaying)) m_startupPlayTimer.start(StartupPlayTimerMs);
}

void TkvMainForm::RestoreRectangle() {
  const TkvMainFormSettings& s = *m_settings;
  // Four zeros mean that no placement was ever stored; the design size remains.
  if (s.Left == 0 && s.Top == 0 && s.Right == 0 && s.Bottom == 0) return;
  // Right and Bottom are stored one past the edge, while QRect takes inclusive corners. Left 100
  // and Right 900 give columns 100 to 899, a width of 800.
  const QRect rect(QPoint(s.Left, s.Top), QPoint(s.Right - 1, s.Bottom - 1));
  bool onScreen = false;
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen->geometry().intersects(rect)) onScreen = true;
  // Overlapping any screen by any amount is enough to keep the stored place.
  if (onScreen && rect.isValid()) {
    setGeometry(rect);
  } else {
    // The stored place is on no screen, for example because a monitor was unplugged. The size is
    // kept and the window is centred on the primary screen.
    if (rect.isValid()) resize(rect.size());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = geometry();
      frame.moveCenter(screen->availableGeometry().center());
      setGeometry(frame);
    }
  }
  // Set after the normal geometry, so leaving the maximized state returns to the stored rectangle.
  if (s.Maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

// Rebuilds the bar area from the stored rows and left positions. Bars with equal places keep their
// enum order, as the sort is stable.
void TkvMainForm::RestoreBars() {
  // Rows first, then by left position inside a row.
  std::array<int, BarCount> order{};
  for (int i = 0; i < BarCount; ++i) order[size_t(i)] = i;
  const auto& bars = m_settings->Bars;
  std::stable_sort(order.begin(), order.end(), [&bars](int a, int b) {
    return std::pair(bars[size_t(a)].Row, bars[size_t(a)].Left) < std::pair(bars[size_t(b)].Row, bars[size_t(b)].Left);
  });
  // All bars are taken out before any is added, so that the new order does not mix with the old.
  // removeToolBar also hides a bar, and therefore the visibility is set again below.
  for (QToolBar* bar : m_bars) removeToolBar(bar);
  int row = -1;
  for (int i : order) {
    // The starting value of -1 prevents a break before the first bar.
    if (row >= 0 && bars[size_t(i)].Row != row) addToolBarBreak(Qt::TopToolBarArea);
    row = bars[size_t(i)].Row;
    addToolBar(Qt::TopToolBarArea, m_bars[size_t(i)]);
    m_bars[size_t(i)]->setVisible(bars[size_t(i)].Visible);
  }
}

void TkvMainForm::StoreBars(TkvMainFormSettings& settings) const {
  // Rows are counted from the bars' tops, the menu bar being row 0.
  std::vector<int> tops;
  for (QToolBar* bar : m_bars) tops.push_back(bar->geometry().top());
  std::vector<int> distinct = tops;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (int i = 0; i < BarCount; ++i) {
    TkvBarSettings& s = settings.Bars[size_t(i)];
    const QToolBar* bar = m_bars[size_t(i)];
    // Turns pixel positions into row numbers. Tops of 22, 48, 48, 22, 48 reduce to 22 and 48, and
    // the bars get rows 1, 2, 2, 1, 2.
    s.Row = 1 + int(std::find(distinct.begin(), distinct.end(), tops[size_t(i)]) - distinct.begin());
    s.Left = bar->geometry().left();
    // isHidden is the bar's own flag and does not depend on the window being shown, as isVisible
    // would.
    s.Visible = !bar->isHidden();
  }
}

// Copies the window's present state into m_settings; closeEvent writes it out later. It must run
// before the window is hidden and before the panels are set to none, or those empty choices would
// be stored.
void TkvMainForm::StoreSettings() {
  TkvMainFormSettings& s = *m_settings;
  s.Maximized = isMaximized();
  // A maximized or minimized window saves the rectangle it would return to, not the one it fills
  // now.
  const QRect normal = isMaximized() || isMinimized() ? normalGeometry() : geometry();
  s.Left = normal.left();
  s.Top = normal.top();
  s.Right = normal.left() + normal.width();
  s.Bottom = normal.top() + normal.height();
  s.MainPanelForm = m_mainPanel;
  s.RightPanelForm = m_rightPanel;
  s.PlayerSubForm = m_playerSub;
  s.SettingForm = m_setting;
  StoreBars(s);
  s.RightPanelCollapsed = RightPanelCollapsed();
  // A collapsed panel measures 0, so the width it had before is stored and it can open to that
  // next time.
  s.RightPanelWidth = s.RightPanelCollapsed ? m_rightWidthBeforeCollapse : RightWidth();
  s.CDTab = TabShown(mpfCD);
  s.RadioTab = TabShown(mpfRadio);
  s.VisualizationTab = TabShown(mpfVis);
  s.BarsSaved = true;
}

// --- Window events -----------------------------------------------------------

bool TkvMainForm::event(QEvent* event) {
  // Program messages are handled here completely and are reported as done even when a handler
  // throws. The program's own errors are shown to the user, others only go to the log.
  if (TkvMessageEvent::IsProgramMessage(event)) {
    // No error may cross the event loop: the program's own are shown.
    try {
      WndProc(static_cast<TkvMessageEvent*>(event)->Message);
    } catch (const EKivoError& e) {
      ShowError(e.Message());
    } catch (const std::exception& e) {
      Log(QStringLiteral("Error! Dropped: %1").arg(QString::fromUtf8(e.what())), QStringLiteral("MainForm"));
    }
    return true;
  }
  // Answering true also keeps QMainWindow from showing the tip as a temporary status bar message,
  // which would cover the panels.
  if (event->type() == QEvent::StatusTip) {
    // Menu and button hints go to the status panel, when the user wants them.
    if (AppSettings().ShowStatusbarHints()) SetPanelText(2, static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  return QMainWindow::event(event);
}

void TkvMainForm::closeEvent(QCloseEvent* event) {
  // A second close event that arrives during the work below is accepted without doing it again.
  if (m_closing) {
    event->accept();
    return;
  }
  m_closing = true;
  // The placement is read while the window is still shown.
  StoreSettings();
  hide();
  // Stopped before the shutdown, so that a waiting start-up play cannot begin while the program
  // ends.
  m_startupPlayTimer.stop();
  Core().Shutdown();
  try {
    SaveProperties(m_settings.get(), QLatin1String(SettingsSection));
  } catch (const std::exception& e) {
    // Told once with the other settings that could not be saved.
    Core().NoteSaveFailure(QStringLiteral("Window layout"), QString::fromUtf8(e.what()));
  }
  // The hosted windows leave with the empty choices; a settings panel closes
  // at once, its slide would have nobody to watch it.
  const QPointer<TkvSettingsPanelForm> panel = m_settingsPanel;
  // The choices were saved above, so emptying them here does not alter what the next start
  // restores.
  SetSettingForm(sfNone);
  if (panel) panel->FinishAnimation();
  SetPlayerSubForm(psfNone);
  SetRightPanelForm(rpfNone);
  SetMainPanelForm(mpfNone);
  event->accept();
  emit Closed();
}

// Puts the splitter in its stored place at the first show. Spontaneous events come from the window
// system, such as a return from the minimized state, and are passed over.
void TkvMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (event->spontaneous()) return;
  // A stored width below the present minimum, or none at all, leaves the panel as it was laid out.
  if (m_restoreRightWidth >= SplitterMinimum()) SetRightWidth(m_restoreRightWidth);
  // The width is set before collapsing, because ToggleRightPanel remembers the width it finds. A
  // stored 300 with the collapsed mark closes the panel, and the next toggle opens it at 300
  // again.
  if (m_restoreRightCollapsed) ToggleRightPanel();
  // Cleared so that later shows do not undo what the user has changed since.
  m_restoreRightWidth = 0;
  m_restoreRightCollapsed = false;
}

void TkvMainForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Everyone who shows or reports the window's state hears of it.
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    // Posts only when the minimized state was entered or left; going from normal to maximized
    // posts nothing.
    if (bool(change->oldState() & Qt::WindowMinimized) != isMinimized()) PostToAll(PM_WINDOWSTATE);
  }
  QMainWindow::changeEvent(event);
}
