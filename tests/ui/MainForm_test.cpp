// The main window on the real engine, player and list views (the silent
// device, which keeps real time), driven with real mouse and key events: its
// first start, the saved and restored layout, the panel switching, the
// filter box, the media keys, start-up play and the status bar.
#include "ui/MainFrm.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QProgressBar>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/PlaybackFiles.h"
#include "support/PlaybackServices.h"
#include "support/TestEnv.h"
#include "ui/CommandsDM.h"
#include "ui/DatabaseFrm.h"
#include "ui/EqualizerFrm.h"
#include "ui/CrossFaderFrm.h"
#include "ui/HistoryFrm.h"
#include "ui/PlayerFrm.h"
#include "ui/QueueFrm.h"
#include "ui/RadioFrm.h"
#include "ui/controls/kvButtons.h"

// googletest finds PrintTo by argument-dependent lookup. QString lives in the global namespace, so
// this overload must too; inside the unnamed namespace below it would not be found, and failed
// comparisons would print the string less readably.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

// Asks the accessibility interface rather than the widget's own properties, so the tests see what
// a screen reader gets. A widget without an interface gives an empty string, which fails the name
// checks.
QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(QAccessible::Name) : QString();
}

void Click(QWidget* widget, QPoint at = QPoint(-1, -1)) {
  // The default point (-1, -1) stands for the centre of the widget. The test looks at x alone, so
  // a negative x is replaced whatever y is.
  if (at.x() < 0) at = widget->rect().center();
  QTest::mouseMove(widget, at);
  QTest::mouseClick(widget, Qt::LeftButton, {}, at);
}

// A media key as the keyboard sends it (they have no character).
void MediaKey(QWidget* widget, Qt::Key key) { QTest::sendKeyEvent(QTest::Click, widget, key, QString(), Qt::NoModifier); }

// Fills a new object from the window's section at each call, so it shows what has been stored and
// not the state of a live window. The caller owns the result.
std::unique_ptr<TkvMainFormSettings> ReadSettings() {
  auto settings = std::make_unique<TkvMainFormSettings>();
  LoadProperties(settings.get(), QLatin1String(TkvMainForm::SettingsSection));
  return settings;
}

// Starts the log and the playback services anew for each test and owns the one window under test.
// Tests that need saved settings or tracks put them in place before Open, because the window reads
// them while it starts.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names a socket that does not exist, so a PulseAudio client cannot connect. It has to be set
    // before the services start, as a later change would not reach code that has already read it.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    kvtest::StartPlaybackServices();
  }
  void TearDown() override {
    // The window goes first, while the singletons it works with still exist, and the log closes
    // last. A test that has already dropped its window is fine, since resetting an empty pointer
    // does nothing.
    form.reset();
    FreeSingletons();
    CloseLog();
  }

  // A CD view of the test's own: the real one is hosted through the factory.
  static TkvHostedForms WithCDView() {
    TkvHostedForms hosted;
    hosted.CDView = [](QWidget* page) {
      auto* view = CreateHostedForm<TkvBaseForm>(page);
      view->setObjectName(QStringLiteral("TestCDView"));
      return view;
    };
    return hosted;
  }

  // A fatal check in here ends this helper and not the calling test, as googletest's ASSERT macros
  // just return from the function they stand in.
  void Open(TkvHostedForms hosted = {}) {
    // The new window is built before the pointer lets go of an old one. Tests that open twice
    // therefore empty form first, or two main windows would live at once.
    form = std::make_unique<TkvMainForm>(std::move(hosted));
    form->show();
    // Qt gives keyboard focus to widgets of the active window, so without this the focus and
    // shortcut checks would depend on the window manager.
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // The hosted windows have run their first show.
    ASSERT_TRUE(kvtest::WaitFor([this] { return form->PlayerForm() && !form->PlayerForm()->FirstShowPending(); }));
    QCoreApplication::processEvents();
  }

  // Closing runs the program's shutdown and stores the layout.
  void CloseAndForget() {
    // close() returns false when the window refuses to close; the test then stops here instead of
    // reading a layout that was never stored.
    ASSERT_TRUE(form->close());
    form.reset();
  }

  // A window last closed at rect, maximized or not.
  static void SaveRectangle(const QRect& rect, bool maximized) {
    TkvMainFormSettings settings;
    settings.Left = rect.left();
    settings.Top = rect.top();
    // Right and Bottom are stored one past the last pixel, unlike QRect::right(). QRect(120, 80,
    // 800, 600) is stored as 120, 80, 920, 680.
    settings.Right = rect.left() + rect.width();
    settings.Bottom = rect.top() + rect.height();
    settings.Maximized = maximized;
    // Fields not set above keep the defaults of a new settings object.
    SaveProperties(&settings, QLatin1String(TkvMainForm::SettingsSection));
  }
  static QRect SavedRectangle(const TkvMainFormSettings& saved) {
    // Undoes the one-past-the-end storage: 920 and 680 become the corner (919, 679), and QRect
    // counts both corners, so the width is 919 - 120 + 1 = 800.
    return QRect(QPoint(saved.Left, saved.Top), QPoint(saved.Right - 1, saved.Bottom - 1));
  }

  // Gives null both when the library page has no view yet and when its view is of another type.
  TkvDataBaseForm* Library() const { return qobject_cast<TkvDataBaseForm*>(form->MainPanelView(mpfDatabase)); }

  // Tones in the library, shown by its view.
  static std::vector<TkvTrack*> Tracks(int count) {
    // Makes main0.mp3, main1.mp3 and so on, at 440, 550, 660 Hz. The numbered names matter: a
    // filter on "main1" has to match exactly one of three tracks.
    std::vector<QString> files;
    for (int i = 0; i < count; ++i)
      files.push_back(kvtest::MediaTone(QStringLiteral("main%1.mp3").arg(i), 440 + 110 * i, 20));
    return kvtest::AddToLibrary(files);
  }

  // Empty until Open and again after CloseAndForget, so nothing may go through it in between.
  std::unique_ptr<TkvMainForm> form;
};

TEST_F(MainFormTest, FirstStartShowsTheDesignLayoutWithTheLibraryPlayerAndQueue) {
  // BarsSaved tells whether a layout has ever been stored. If it were already set here, the window
  // would restore that layout and the design sizes below would not apply.
  ASSERT_FALSE(ReadSettings()->BarsSaved);
  Open();
  EXPECT_EQ(form->windowTitle(), "KivoV2");
  EXPECT_EQ(form->size(), QSize(900, 623));
  EXPECT_EQ(form->minimumSize(), QSize(700, 540));
  EXPECT_FALSE(form->isMaximized());

  EXPECT_EQ(form->MainPanelForm(), mpfDatabase);
  ASSERT_NE(Library(), nullptr);
  EXPECT_TRUE(Library()->isVisible());
  EXPECT_EQ(form->PageTabs()->currentIndex(), 0);
  EXPECT_EQ(form->RightPanelForm(), rpfPlayer);
  EXPECT_TRUE(form->PlayerForm()->isVisible());
  EXPECT_EQ(form->PlayerSubForm(), psfQueue);
  ASSERT_NE(form->QueueForm(), nullptr);
  EXPECT_TRUE(form->QueueForm()->isVisible());
  EXPECT_EQ(form->HistoryForm(), nullptr) << "made when first needed";
  // Pages other than the library get their view when they are first shown, so the radio page is
  // still empty.
  EXPECT_EQ(form->MainPanelView(mpfRadio), nullptr);
  EXPECT_EQ(form->SettingForm(), sfNone);
  EXPECT_TRUE(form->actShowQueue.isChecked());
  EXPECT_TRUE(form->actGotoLibrary.isChecked());

  // Every tab, in order, named as its page.
  const QStringList captions = {"Music library", "CD player", "Internet radio", "Visualization"};
  QTabBar* tabs = form->PageTabs();
  ASSERT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->shape(), QTabBar::RoundedSouth);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(tabs->isTabVisible(i));
    EXPECT_EQ(tabs->tabText(i), captions[i]);
    EXPECT_FALSE(tabs->tabIcon(i).isNull());
    // Page types start one above the tab index: tab 0 is page type 1 and tab 3 is page type 4.
    EXPECT_EQ(form->Page(TkvMainPanelFormType(i + 1))->accessibleName(), captions[i]);
  }

  // Rows: main bar and sound enhancements on the first, the other three on
  // the second; none floats or docks anywhere but at the top.
  auto top = [this](TkvMainForm::TkvBar bar) { return form->Bar(bar)->geometry().top(); };
  // Bars on one row share a top edge. Comparing the edges with one another, and not with fixed
  // pixels, keeps the check independent of the style's bar height.
  EXPECT_EQ(top(TkvMainForm::bMain), top(TkvMainForm::bEnhancement));
  EXPECT_EQ(top(TkvMainForm::bFilter), top(TkvMainForm::bAdvanced));
  EXPECT_EQ(top(TkvMainForm::bFilter), top(TkvMainForm::bPlayer));
  EXPECT_GT(top(TkvMainForm::bFilter), top(TkvMainForm::bMain));
  EXPECT_GT(top(TkvMainForm::bMain), form->menuBar()->geometry().top());
  for (int bar = 0; bar < TkvMainForm::BarCount; ++bar) {
    QToolBar* toolBar = form->Bar(TkvMainForm::TkvBar(bar));
    EXPECT_TRUE(toolBar->isVisible());
    EXPECT_EQ(toolBar->allowedAreas(), Qt::TopToolBarArea);
    EXPECT_FALSE(toolBar->isFloatable());
    EXPECT_EQ(form->toolBarArea(toolBar), Qt::TopToolBarArea);
  }
  EXPECT_EQ(form->Bar(TkvMainForm::bMain)->windowTitle(), "Main Toolbar");
  EXPECT_EQ(form->FilterBox()->width(), 100);
  // The bars cannot be closed or customised: the bar area has no menu.
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, QPoint(5, 5), form->Bar(TkvMainForm::bMain)->mapToGlobal(QPoint(5, 5)));
  // A plain QMainWindow answers this event with a popup that lists its bars and lets the user hide
  // them. The event is sent and handled at once, so such a popup would already be open at the next
  // line.
  QApplication::sendEvent(form->Bar(TkvMainForm::bMain), &menuEvent);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

  // The status bar's six panels.
  EXPECT_EQ(form->StatusPanel(0)->width(), 125);
  EXPECT_EQ(form->StatusPanel(1)->width(), 150);
  EXPECT_GE(form->StatusPanel(2)->width(), 150);
  EXPECT_EQ(form->StatusPanel(3)->width(), 100);
  EXPECT_EQ(form->StatusProgress()->width(), 80);
  EXPECT_FALSE(form->StatusProgress()->isVisible());
  EXPECT_EQ(form->TagsIndicator()->text(), "Tags");

  // The right panel is at least its minimum wide.
  EXPECT_EQ(form->SplitterMinimum(), 269 + (AppSettings().NativeStyle() ? 6 : 2));
  EXPECT_GE(form->RightPanel()->width(), form->SplitterMinimum());
}

// Walks a table of the window's actions and compares caption, tooltip and status tip, then checks
// which commands are enabled when no factories were given.
TEST_F(MainFormTest, TheWindowCommandsHaveTheirCaptionsAndHints) {
  Open();
  struct Row {
    QAction* Action;
    const char* Caption;
    const char* Tip;
    const char* StatusTip;
  };
  // Captions keep the "&" that marks the shortcut letter; the tips are without it. An empty last
  // column means the action has no status tip of its own.
  const Row rows[] = {
      {&form->actShowQueue, "Queue", "Queue", ""},
      {&form->actShowHistory, "Play history", "Play history", ""},
      {&form->actViewTagEdit, "&Edit tags", "Show or hide the tageditor", "Show or hide the tageditor"},
      {&form->actViewCrossFader, "Cross&fader", "Show or hide the crossfader", "Show or hide the crossfader"},
      {&form->actViewEqualizer, "Equali&zer", "Show or hide the equalizer", "Show or hide the equalizer"},
      {&form->actViewCompressor, "Com&pressor", "Show or hide the compressor", "Show or hide the compressor"},
      {&form->actViewRandomSettings, "&Random settings", "Show or hide the random settings",
       "This alows you to control the various random settings"},
      {&form->actViewPlayerControls, "Advanced pla&yer controls", "Show or hide the player controls",
       "The player controls contain speed settings, intro scan and backwards playing"},
      {&form->actViewSettings, "Setti&ngs...", "Show or hide the settingsform", "Show or hide the settingsform"},
      {&form->actViewEncoder, "En&coder", "Encoder", ""},
      {&form->actViewQuickFilter, "&Quickfilter", "Quickfilter", ""},
      {&form->actViewAlbumInfo, "Album &info", "Album info", ""},
      {&form->actFilter, "F&ilter", "Filter", ""},
      {&form->actGridActions, "&List", "List", ""},
      {&form->actClearNewStatus, "&Clear 'New' status for selection...", "Clear 'New' status for selection...", ""},
      {&form->actMainBar, "&Main", "Main", ""},
      {&form->actPlayerControlsBar, "&Player controls", "Player controls", ""},
      {&form->actAdvancedPlayerBar, "&Advanced player controls", "Advanced player controls", ""},
      {&form->actSoundEnhancementsBar, "&Sound enhancement", "Sound enhancement", ""},
      {&form->actFiltersBar, "&Filters", "Filters", ""},
      {&form->actGotoLibrary, "&Music library", "Music library", ""},
      {&form->actGotoCD, "&CD player", "CD player", ""},
      {&form->actGotoRadio, "&Internet radio", "Internet radio", ""},
      {&form->actGotoVisualization, "&Visualization", "Visualization", ""},
      {&form->actCDTab, "&CD player", "CD player", ""},
      {&form->actRadioTab, "&Internet radio", "Internet radio", ""},
      {&form->actVisTab, "&Visualization", "Visualization", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Action->objectName().toStdString());
    EXPECT_EQ(row.Action->text(), row.Caption);
    EXPECT_EQ(row.Action->toolTip(), row.Tip);
    EXPECT_EQ(row.Action->statusTip(), row.StatusTip);
    // Command looks an action up by its object name. Captions would not do as a key: actGotoCD and
    // actCDTab both read "&CD player".
    EXPECT_EQ(form->Command(row.Action->objectName()), row.Action);
  }
  // Brings the enabled and checked states up to date on the spot, so the checks do not depend on
  // when the window would do it by itself.
  form->UpdateWindowCommands();
  // Without their windows' factories these wait for the later parts.
  EXPECT_FALSE(form->actViewTagEdit.isEnabled());
  EXPECT_FALSE(form->actViewEncoder.isEnabled());
  EXPECT_FALSE(form->actViewCompressor.isEnabled());
  // The CD commands stay enabled without a CD factory, since the page can still be shown, just
  // empty.
  EXPECT_TRUE(form->actGotoCD.isEnabled());
  EXPECT_TRUE(form->actCDTab.isEnabled());
}

// Changes size, page, sub panel, tabs, bars and splitter, closes the window, checks the stored
// values, then opens a second window and checks that it looks the same.
TEST_F(MainFormTest, TheLayoutIsSavedOnCloseAndRestoredByANewWindow) {
  Open();
  form->resize(1000, 700);
  // The radio page has to be shown before its tab is hidden below, because going to a page also
  // brings its tab back.
  form->actGotoRadio.trigger();
  form->actShowHistory.trigger();
  form->actRadioTab.trigger();  // hides the tab, the radio stays shown
  form->actVisTab.trigger();
  form->actMainBar.trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(form->MainPanelForm(), mpfRadio);
  EXPECT_EQ(form->PlayerSubForm(), psfHistory);
  EXPECT_FALSE(form->Bar(TkvMainForm::bMain)->isVisible());
  // The splitter dragged 60 pixels to the left.
  QSplitterHandle* handle = form->Splitter()->handle(1);
  const int before = form->RightPanel()->width();
  const QPoint grip = handle->rect().center();
  // The grip is kept in global coordinates because the handle moves during the drag, and a local
  // point would move along with it.
  const QPoint globalGrip = handle->mapToGlobal(grip);
  QTest::mousePress(handle, Qt::LeftButton, {}, grip);
  // Both distances count from the first grip, not from each other, so the handle ends 60 pixels to
  // the left and not 90.
  for (const int dx : {30, 60}) {
    // Moves with the button held, as the mouse sends them; the handle moves
    // under the mouse.
    const QPoint global = globalGrip - QPoint(dx, 0);
    // A move event names no button of its own; the held left button goes in the separate button
    // state, and without it the handle would not take this for a drag.
    QMouseEvent move(QEvent::MouseMove, handle->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(handle, &move);
  }
  // Released at the place of the last move, so the release itself does not shift the handle again.
  QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->mapFromGlobal(globalGrip - QPoint(60, 0)));
  // The right panel lies to the right of the handle, so a drag to the left makes it wider by the
  // same 60 pixels.
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->RightPanel()->width() == before + 60; }));
  const int rightWidth = form->RightPanel()->width();
  // Taken before closing, since the window is gone when the stored rectangle is compared with it.
  const QRect placed = form->geometry();
  CloseAndForget();

  // The pointer has to stay in scope as long as the reference below, which points into the object
  // it owns.
  const auto read = ReadSettings();
  const TkvMainFormSettings& saved = *read;
  EXPECT_TRUE(saved.BarsSaved);
  EXPECT_FALSE(saved.Maximized);
  EXPECT_EQ(SavedRectangle(saved), placed);
  EXPECT_EQ(saved.MainPanelForm, mpfRadio);
  EXPECT_EQ(saved.RightPanelForm, rpfPlayer);
  EXPECT_EQ(saved.PlayerSubForm, psfHistory);
  EXPECT_EQ(saved.SettingForm, sfNone);
  EXPECT_TRUE(saved.CDTab);
  EXPECT_FALSE(saved.RadioTab);
  EXPECT_FALSE(saved.VisualizationTab);
  EXPECT_FALSE(saved.Bars[TkvMainForm::bMain].Visible);
  EXPECT_TRUE(saved.Bars[TkvMainForm::bPlayer].Visible);
  EXPECT_EQ(saved.Bars[TkvMainForm::bPlayer].Row, saved.Bars[TkvMainForm::bFilter].Row);

  Open();
  EXPECT_EQ(form->geometry(), placed);
  EXPECT_EQ(form->RightPanel()->width(), rightWidth);
  EXPECT_EQ(form->MainPanelForm(), mpfRadio);
  EXPECT_NE(qobject_cast<TkvRadioForm*>(form->MainPanelView(mpfRadio)), nullptr);
  EXPECT_NE(form->MainPanelView(mpfDatabase), nullptr) << "the library is made first";
  EXPECT_EQ(form->PlayerSubForm(), psfHistory);
  EXPECT_TRUE(form->HistoryForm()->isVisible());
  EXPECT_TRUE(form->TabShown(mpfRadio)) << "showing the radio brings its tab back";
  EXPECT_FALSE(form->TabShown(mpfVis));
  EXPECT_TRUE(form->TabShown(mpfCD));
  EXPECT_FALSE(form->Bar(TkvMainForm::bMain)->isVisible());
  EXPECT_TRUE(form->Bar(TkvMainForm::bFilter)->isVisible());
  form->UpdateWindowCommands();
  EXPECT_FALSE(form->actMainBar.isChecked());
  EXPECT_TRUE(form->actFiltersBar.isChecked());
  EXPECT_FALSE(form->actVisTab.isChecked());
}

// Stores a normal rectangle together with the maximized flag and runs two starts, so a loss of the
// rectangle during the save in between would show at the second.
TEST_F(MainFormTest, AWindowClosedMaximizedOpensMaximizedAndRestoresToItsNormalRectangle) {
  SaveRectangle(QRect(120, 80, 800, 600), true);

  Open();
  EXPECT_TRUE(form->isMaximized());
  // normalGeometry is the rectangle the window returns to when it is no longer maximized, whereas
  // geometry would give the maximized size.
  EXPECT_EQ(form->normalGeometry(), QRect(120, 80, 800, 600));
  CloseAndForget();
  const auto read = ReadSettings();
  const TkvMainFormSettings& saved = *read;
  EXPECT_TRUE(saved.Maximized);
  // The save has to take the normal rectangle even though the window is maximized; storing the
  // screen-filling one would leave nothing to restore to.
  EXPECT_EQ(SavedRectangle(saved), QRect(120, 80, 800, 600));

  // The next start again: maximized, restoring to the same rectangle.
  Open();
  EXPECT_TRUE(form->isMaximized());
  EXPECT_EQ(form->normalGeometry(), QRect(120, 80, 800, 600));
}

TEST_F(MainFormTest, ARectangleOnNoMonitorOpensCentred) {
  // Far beyond any usual screen, as after a monitor has been unplugged. The position is dropped,
  // but the size of 820 by 610 is kept.
  SaveRectangle(QRect(20000, 15000, 820, 610), false);
  Open();
  // The available geometry leaves out panels and task bars, so the middle is that of the usable
  // area.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(form->size(), QSize(820, 610));
  // Within the frame's width of the middle.
  EXPECT_LE(std::abs(form->geometry().center().x() - screen.center().x()), 2);
  EXPECT_LE(std::abs(form->geometry().center().y() - screen.center().y()), 2);
  EXPECT_FALSE(form->isMaximized());
}

TEST_F(MainFormTest, HidingTheShownCDTabKeepsTheViewAndTheViewMenuBringsItBack) {
  Open(WithCDView());
  form->UpdateWindowCommands();
  form->actGotoCD.trigger();
  // Kept to compare with the view found after switching away and back, which proves that the view
  // was not built a second time.
  QWidget* cd = form->MainPanelView(mpfCD);
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(cd->objectName(), "TestCDView");
  // ActiveView follows the shown page: 1 while the CD view is up, and 0 once the library is back.
  EXPECT_EQ(NewFileProvider().ActiveView, 1);
  EXPECT_EQ(form->PageTabs()->currentIndex(), 1);

  // Hiding the tab of the shown page does not change the page, so from here the shown page is one
  // without a visible tab.
  form->actCDTab.trigger();
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->TabShown(mpfCD));
  EXPECT_EQ(form->MainPanelForm(), mpfCD);
  EXPECT_TRUE(cd->isVisible());

  // Back to the library with a tab click, then the CD view by the menu.
  const int libraryTab = 0;
  // The point is given because the default, the centre of the whole tab bar, could fall on another
  // tab. Hiding the CD tab does not renumber the others, so index 0 is still the library.
  Click(form->PageTabs(), form->PageTabs()->tabRect(libraryTab).center());
  EXPECT_EQ(form->MainPanelForm(), mpfDatabase);
  EXPECT_EQ(NewFileProvider().ActiveView, 0);
  EXPECT_FALSE(cd->isVisible());
  QMenu* view = form->Menu(QStringLiteral("&View"));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(view->actions().contains(&form->actGotoCD));
  form->actGotoCD.trigger();
  EXPECT_TRUE(form->TabShown(mpfCD));
  EXPECT_EQ(form->MainPanelForm(), mpfCD);
  EXPECT_EQ(form->MainPanelView(mpfCD), cd) << "made once";
  form->UpdateWindowCommands();
  EXPECT_TRUE(form->actCDTab.isChecked());
  EXPECT_TRUE(form->actGotoCD.isChecked());
  EXPECT_FALSE(form->actGotoLibrary.isChecked());
}

TEST_F(MainFormTest, WithoutACDFactoryTheCDPageStaysEmpty) {
  Open();
  // The switch succeeds although there is nothing to build: the page and tab change, and the view
  // stays null.
  form->actGotoCD.trigger();
  EXPECT_EQ(form->MainPanelForm(), mpfCD);
  EXPECT_EQ(form->MainPanelView(mpfCD), nullptr);
  EXPECT_EQ(form->PageTabs()->currentIndex(), 1);
}

TEST_F(MainFormTest, ThreeQuickLettersApplyOneFilterChangeAfterTheLast) {
  Tracks(3);
  Open();
  TkvDataBaseForm* library = Library();
  ASSERT_NE(library, nullptr);
  // Set up before any typing, so it counts each filter change from here on.
  QSignalSpy filtered(library, &TkvBaseDataForm::FilterChanged);
  form->UpdateWindowCommands();
  ASSERT_TRUE(form->FilterBox()->isEnabled());

  // Sent to the window and not to the box, because the shortcut itself has to move the focus
  // there.
  QTest::keyClick(form.get(), Qt::Key_F3);
  EXPECT_TRUE(form->FilterBox()->hasFocus());
  QTest::keyClicks(form->FilterBox(), QStringLiteral("abc"));
  EXPECT_TRUE(form->FilterTimerActive());
  // Typing has just started the timer, so the library still has its old filter and no signal has
  // been sent.
  EXPECT_EQ(library->FilterText(), "");
  EXPECT_EQ(filtered.count(), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !form->FilterTimerActive(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(library->FilterText(), "abc");
  // One signal for three letters: typing waits for the timer to run out instead of filtering on
  // "a", "ab" and "abc" in turn.
  EXPECT_EQ(filtered.count(), 1);

  // Esc empties the box and applies at once.
  QTest::keyClick(form->FilterBox(), Qt::Key_Escape);
  EXPECT_EQ(form->FilterBox()->text(), "");
  EXPECT_EQ(library->FilterText(), "");
  // No delayed change may remain after Esc, or the filter would be applied a second time.
  EXPECT_FALSE(form->FilterTimerActive());

  // The view's filter text comes back with the view; hiding the bar empties it.
  form->FilterBox()->setText(QStringLiteral("xy"));
  // Text set by code also reaches the library after the delay. Waiting here makes sure the library
  // holds "xy" before the page changes.
  ASSERT_TRUE(kvtest::WaitFor([&] { return library->FilterText() == "xy"; }));
  form->actGotoRadio.trigger();
  // The box shows the filter of the current view. The radio has none, so it empties while the
  // library keeps its "xy".
  EXPECT_EQ(form->FilterBox()->text(), "");
  form->actGotoLibrary.trigger();
  EXPECT_EQ(form->FilterBox()->text(), "xy");
  form->actFiltersBar.trigger();
  EXPECT_FALSE(form->Bar(TkvMainForm::bFilter)->isVisible());
  EXPECT_EQ(form->FilterBox()->text(), "");
}

// Writes a list file with one track but leaves it unread at first, so the window opens with
// start-up play wanted and nothing to play, then loads the lists and waits for the sound.
TEST_F(MainFormTest, StartupPlayWaitsForTheListsThenPlays) {
  // The library's list file, read by the maintainer when asked.
  const QString tone = kvtest::MediaTone(QStringLiteral("startup.mp3"), 550, 20);
  {
    TkvTrackList list;
    TkvTrack* track = list.AddNew();
    track->SetFileName(tone);
    track->UpdateTypeKey();
    QByteArray bytes;
    list.WriteTo(bytes);
    // Opening a file for writing does not create its folder, so the folder has to be there first.
    QDir().mkpath(kvtest::HomeFolder() + "/data");
    // Closed and flushed at the end of this block, before LoadLists reads it further down.
    QFile file(kvtest::HomeFolder() + "/data/Default.kvd");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  // Has to be set before Open, as the request is already expected to be pending when the window is
  // up.
  AppSettings().setProperty("StartupPlay", true);
  // If the lists were loaded already, playback could start at once and the waiting would go
  // untested.
  ASSERT_FALSE(DBMaintainer().Loaded());
  Open();
  EXPECT_TRUE(form->StartupPlayPending());
  // Several rounds of the timer pass while the lists are not loaded.
  QTest::qWait(3 * TkvMainForm::StartupPlayTimerMs);
  EXPECT_TRUE(form->StartupPlayPending());
  EXPECT_FALSE(Engine().State() & esPlaying);

  // Nothing else in the test loads the lists, so this call is what lets the pending start go
  // ahead.
  DBMaintainer().LoadLists();
  ASSERT_TRUE(kvtest::WaitFor([] { return bool(Engine().State() & esPlaying); }, 10000));
  EXPECT_FALSE(form->StartupPlayPending());
  EXPECT_EQ(PlayingTrack().FileName(), tone);
}

TEST_F(MainFormTest, StartupPlayIsOffByDefault) {
  Open();
  EXPECT_FALSE(form->StartupPlayPending());
}

TEST_F(MainFormTest, TheMediaPlayPauseKeyStartsPlaybackAndThenTogglesPause) {
  // Two tracks, so that the next-track key has another file to go to.
  Tracks(2);
  Open();
  QCoreApplication::processEvents();
  ASSERT_FALSE(Engine().State() & esPlaying);
  // Nothing is playing, so the first press starts playback; the later presses find a playing track
  // and flip the pause. The key goes to the tab bar here and to the window further down, since it
  // has to work from either.
  MediaKey(form->PageTabs(), Qt::Key_MediaTogglePlayPause);
  ASSERT_TRUE(kvtest::WaitFor([] { return bool(Engine().State() & esPlaying); }, 8000));
  EXPECT_FALSE(Engine().State() & esPaused);
  MediaKey(form->PageTabs(), Qt::Key_MediaTogglePlayPause);
  ASSERT_TRUE(kvtest::WaitFor([] { return bool(Engine().State() & esPaused); }, 8000));
  MediaKey(form.get(), Qt::Key_MediaTogglePlayPause);
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPaused); }, 8000));
  const QString first = PlayingTrack().FileName();
  MediaKey(form.get(), Qt::Key_MediaNext);
  // The file name is what shows the change; the playing state alone would look the same for either
  // track.
  ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() != first; }, 8000));
  MediaKey(form.get(), Qt::Key_MediaStop);
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 8000));
}

TEST_F(MainFormTest, SettingsPanelsAreMadeAfreshAndAskBeforeTheyClose) {
  Open();
  form->actViewEqualizer.trigger();
  EXPECT_EQ(form->SettingForm(), sfEqualizer);
  // A QPointer turns null when its object is deleted. The test uses that to see the panel
  // disappear, where a plain pointer would be left dangling.
  QPointer<TkvSettingsPanelForm> equalizer = form->SettingsPanel();
  ASSERT_NE(qobject_cast<TkvEqualizerForm*>(equalizer.data()), nullptr);
  EXPECT_EQ(equalizer->parentWidget()->objectName(), "tsPlayer");
  EXPECT_TRUE(form->actViewEqualizer.isChecked());

  // Before its first show has finished it may not close: the switch waits.
  ASSERT_TRUE(equalizer->FirstShowPending());
  // No events have been processed on purpose since the panel was opened, so its first show is
  // still pending. Waiting before this point would let the switch through.
  form->actViewCrossFader.trigger();
  // The switch is turned down as a whole: choice and panel both stay, and the command has to be
  // given again once the first show is over.
  EXPECT_EQ(form->SettingForm(), sfEqualizer);
  EXPECT_EQ(form->SettingsPanel(), equalizer.data());

  ASSERT_TRUE(kvtest::WaitFor([&] { return !equalizer->FirstShowPending(); }));
  form->actViewCrossFader.trigger();
  EXPECT_EQ(form->SettingForm(), sfCrossFader);
  // The new panel takes over at once, while the old one may still be sliding closed; so two panels
  // can exist for a moment.
  QPointer<TkvSettingsPanelForm> crossFader = form->SettingsPanel();
  ASSERT_NE(qobject_cast<TkvCrossFaderForm*>(crossFader.data()), nullptr);
  EXPECT_TRUE(form->actViewCrossFader.isChecked());
  EXPECT_FALSE(form->actViewEqualizer.isChecked());
  // The equalizer slides closed and is gone.
  ASSERT_TRUE(kvtest::WaitFor([&] { return equalizer.isNull(); }));

  // Its close button runs its command, which closes it through the switch.
  ASSERT_TRUE(kvtest::WaitFor([&] { return !crossFader->FirstShowPending() && !crossFader->Opening(); }));
  Click(crossFader->CloseButton());
  EXPECT_EQ(form->SettingForm(), sfNone);
  // The window forgets the panel immediately, but the object lives on until it has slid closed,
  // hence the wait after this.
  EXPECT_EQ(form->SettingsPanel(), nullptr);
  ASSERT_TRUE(kvtest::WaitFor([&] { return crossFader.isNull(); }));

  // The same choice again makes a new window.
  form->actViewEqualizer.trigger();
  EXPECT_NE(form->SettingsPanel(), nullptr);
  EXPECT_EQ(form->RightPanelForm(), rpfPlayer);
}

TEST_F(MainFormTest, TheQueueStripSwitchesToTheHistoryAndBack) {
  Open();
  TkvQueueForm* queue = form->QueueForm();
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(queue->Strip()->ViewMenu()->actions().contains(&form->actShowHistory));
  QTest::mouseDClick(queue->Strip()->CaptionLabel(), Qt::LeftButton);
  EXPECT_EQ(form->PlayerSubForm(), psfHistory);
  ASSERT_NE(form->HistoryForm(), nullptr);
  EXPECT_TRUE(form->HistoryForm()->isVisible());
  // The queue is hidden and not destroyed, so the same pointer is good for the way back.
  EXPECT_FALSE(queue->isVisible());
  QTest::mouseDClick(form->HistoryForm()->Strip()->CaptionLabel(), Qt::LeftButton);
  EXPECT_EQ(form->PlayerSubForm(), psfQueue);
  EXPECT_TRUE(queue->isVisible());
}

TEST_F(MainFormTest, TheListStatusCountsRowsAndSelection) {
  Tracks(3);
  Open();
  TkvDataBaseForm* library = Library();
  ASSERT_TRUE(kvtest::WaitFor([&] { return library->RowCount() == 3; }));
  // The count panels follow the active list, so the library has to be made active before they are
  // read.
  library->ActivateView();
  QCoreApplication::processEvents();
  EXPECT_EQ(form->StatusPanel(0)->text(), "3");
  EXPECT_EQ(form->StatusPanel(1)->text(), "");
  EXPECT_EQ(form->ActiveListLine(), "Active list: " + library->ListName());
  form->UpdateWindowCommands();
  EXPECT_TRUE(form->actGridActions.isEnabled());

  // Item views take mouse events on their viewport, and visualRect answers in viewport
  // coordinates.
  QWidget* grid = library->Grid()->viewport();
  const QRect first = library->Grid()->visualRect(library->Grid()->model()->index(0, 1));
  const QRect second = library->Grid()->visualRect(library->Grid()->model()->index(1, 1));
  QTest::mouseClick(grid, Qt::LeftButton, {}, first.center());
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->StatusPanel(1)->text() == "1 item selected"; }));
  // Ctrl adds the second row to the selection; a plain click would replace it and leave the count
  // at one.
  QTest::mouseClick(grid, Qt::LeftButton, Qt::ControlModifier, second.center());
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->StatusPanel(1)->text() == "2 items selected"; }));

  // A filter that hides rows shows shown/all.
  library->SetFilterText(QStringLiteral("main1"));
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->StatusPanel(0)->text() == "1/3"; }));

  // A view's summary follows its count.
  class SummedQueue : public TkvQueueForm {
   public:
    using TkvQueueForm::TkvQueueForm;
    // The window puts this text after the row count with a space between, so an empty queue would
    // read "0 (12:34)".
    QString SummaryText() const override { return QStringLiteral("(12:34)"); }
  };
  // The parent of the queue view, which is deleted along with it at the end of the test, before
  // TearDown takes the services away.
  QWidget host;
  auto* queue = CreateHostedForm<SummedQueue>(&host);
  queue->ActivateView();
  QCoreApplication::processEvents();
  EXPECT_EQ(form->StatusPanel(0)->text(), QString::number(queue->RowCount()) + " (12:34)");

  // No active view: both panels empty.
  SendToAll(PM_ACTIVEVIEW, 0);
  EXPECT_EQ(form->StatusPanel(0)->text(), "");
  EXPECT_EQ(form->StatusPanel(1)->text(), "");
  // Without an active list the list menu has nothing to act on, so its command goes grey.
  form->UpdateWindowCommands();
  EXPECT_FALSE(form->actGridActions.isEnabled());
}

// Sends the states one after another. State 0 comes last, so it also proves that the colour left
// by the state before is taken away.
TEST_F(MainFormTest, TheTagsIndicatorTakesTheStateColours) {
  Open();
  const struct {
    int State;
    QColor Color;
    const char* Description;  // what a screen reader says
  } rows[] = {{1, Qt::yellow, "Saving tags"},
              {2, Qt::blue, "Blue"},
              {3, Qt::green, "Tags saved"},
              {4, Qt::red, "Tags not saved"},
              {0, QColor(), ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.State);
    // Only the low byte counts.
    SendToAll(PM_TAGSTATE, 0x100 | row.State);
    // For state 1 the message carries 0x101, and the low byte gives 1. For state 0 it carries
    // 0x100, which must still read as 0.
    EXPECT_EQ(form->TagState(), row.State);
    // A default QColor is invalid and stands for "no colour", in which case the background must
    // not be filled.
    EXPECT_EQ(form->TagsIndicator()->autoFillBackground(), row.Color.isValid());
    EXPECT_EQ(form->TagsIndicator()->accessibleDescription(), QLatin1String(row.Description));
    if (row.Color.isValid()) {
      EXPECT_EQ(form->TagsIndicator()->palette().color(QPalette::Window), row.Color);
      // Looks at a painted pixel near the corner, since a palette can hold the right colour
      // without it being drawn.
      const QImage image = form->TagsIndicator()->grab().toImage();
      EXPECT_EQ(image.pixelColor(1, 1), row.Color);
    }
  }
}

TEST_F(MainFormTest, ProgressAndStatusTextsGoToTheirPanels) {
  Open();
  // The message carries the position first and the maximum second.
  SendToAll(PM_PROGRESS, 30, 120);
  EXPECT_TRUE(form->StatusProgress()->isVisible());
  EXPECT_EQ(form->StatusProgress()->value(), 30);
  EXPECT_EQ(form->StatusProgress()->maximum(), 120);
  // Position 0 means the work is over and hides the bar, whatever the maximum is.
  SendToAll(PM_PROGRESS, 0, 120);
  EXPECT_FALSE(form->StatusProgress()->isVisible());

  SendToAll(PM_STATUSTEXT, 0, QStringLiteral("Adding files"));
  EXPECT_EQ(form->StatusPanel(2)->text(), "Adding files");
  SendToAll(PM_TASKTEXT, 0, QStringLiteral("Checking files"));
  EXPECT_EQ(form->StatusPanel(3)->text(), "Checking files");
}

TEST_F(MainFormTest, ClickingTheSplitterHidesAndRestoresTheRightPanel) {
  Open();
  QSplitter* splitter = form->Splitter();
  QSplitterHandle* handle = splitter->handle(1);
  ASSERT_NE(handle, nullptr);
  // The hint may be given as a tooltip or as the accessible name; the tooltip is used when there
  // is one.
  EXPECT_EQ(handle->toolTip().isEmpty() ? AccessibleName(handle) : handle->toolTip(),
            "Click the splitter to show or hide the right panel");
  const int width = form->RightPanel()->width();
  // A press and release without a move counts as a click and flips the panel, while a drag resizes
  // it.
  Click(handle);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->RightPanelCollapsed(); }));
  Click(handle);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !form->RightPanelCollapsed(); }));
  EXPECT_EQ(form->RightPanel()->width(), width);

  // Collapsed when closed, collapsed at the next start, and restored to the
  // width it had.
  Click(handle);
  ASSERT_TRUE(kvtest::WaitFor([&] { return form->RightPanelCollapsed(); }));
  CloseAndForget();
  Open();
  EXPECT_TRUE(form->RightPanelCollapsed());
  // The handle is fetched again, as the earlier one belonged to the window that has been closed.
  Click(form->Splitter()->handle(1));
  ASSERT_TRUE(kvtest::WaitFor([&] { return !form->RightPanelCollapsed(); }));
  EXPECT_EQ(form->RightPanel()->width(), width);
}

TEST_F(MainFormTest, TheViewMenusFlipTheLibraryPanels) {
  Open();
  TkvDataBaseForm* library = Library();
  form->UpdateWindowCommands();
  ASSERT_TRUE(form->actViewQuickFilter.isEnabled());
  // The starting state is read and not assumed, so the test checks the flip and does not depend on
  // the defaults.
  const bool quick = library->QuickFilterShown();
  form->actViewQuickFilter.trigger();
  EXPECT_EQ(library->QuickFilterShown(), !quick);
  const bool album = library->AlbumPreviewShown();
  form->actViewAlbumInfo.trigger();
  EXPECT_EQ(library->AlbumPreviewShown(), !album);
  form->UpdateWindowCommands();
  EXPECT_EQ(form->actViewQuickFilter.isChecked(), !quick);
  EXPECT_EQ(form->actViewAlbumInfo.isChecked(), !album);
  // The visualisation view has neither.
  form->actGotoVisualization.trigger();
  form->UpdateWindowCommands();
  EXPECT_FALSE(form->actViewQuickFilter.isEnabled());
  EXPECT_FALSE(form->actViewAlbumInfo.isEnabled());
}

TEST_F(MainFormTest, EveryControlAPersonUsesHasAName) {
  Open();
  for (int bar = 0; bar < TkvMainForm::BarCount; ++bar)
    for (QToolButton* button : form->Bar(TkvMainForm::TkvBar(bar))->findChildren<QToolButton*>()) {
      // Hidden buttons are out of a person's reach, and the overflow button is made by Qt's tool
      // bar and has no action behind it, which the failure message below would need.
      if (!button->isVisible() || button->objectName() == "qt_toolbar_ext_button") continue;
      EXPECT_FALSE(AccessibleName(button).isEmpty()) << button->defaultAction()->objectName().toStdString();
    }
  EXPECT_EQ(AccessibleName(form->FilterBox()), "Filter");
  EXPECT_EQ(form->PageTabs()->accessibleName(), "Pages");
  EXPECT_EQ(AccessibleName(form->TagsIndicator()), "Tags");
  EXPECT_EQ(AccessibleName(form->RightPanel()), "Right panel");
  EXPECT_EQ(AccessibleName(form->Page(mpfDatabase)), "Music library");
  EXPECT_EQ(AccessibleName(form->StatusProgress()), "Progress");
}

// What the window asks of the tray, as the tray part will answer it.
struct TrayCalls {
  // The counters live outside the tray because the window owns the tray and destroys it; this way
  // the removal can still be read afterwards.
  int Installs = 0, Removes = 0, Applies = 0, Tracks = 0;
  bool HookWorks = true;
};
class RecordingTray : public IkvWindowTray {
 public:
  explicit RecordingTray(TrayCalls& calls) : m_calls(calls) {}
  // The comma operator counts the call first and then returns the chosen outcome.
  bool InstallKeyboardHook() override { return ++m_calls.Installs, m_calls.HookWorks; }
  void RemoveKeyboardHook() override { ++m_calls.Removes; }
  void ApplySettings() override { ++m_calls.Applies; }
  void TrackChanged() override { ++m_calls.Tracks; }

 private:
  TrayCalls& m_calls;
};

// The boxes shown so far, as the tests record them.
QString ShownBoxes() {
  // The file is named by an environment variable. If it cannot be opened, because no box has been
  // shown, the result is an empty string.
  QFile log(qEnvironmentVariable("KIVO_MESSAGE_LOG"));
  return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

TEST_F(MainFormTest, TheTrayIsAskedForTheHookItsSettingsAndTheTrack) {
  // Runs once with a hook that works and once with one that fails, which differ just in the error
  // box.
  for (const bool hookWorks : {true, false}) {
    SCOPED_TRACE(hookWorks);
    TrayCalls calls;
    calls.HookWorks = hookWorks;
    // Text from an earlier round or test would otherwise be taken for a box shown by this window.
    QFile::remove(qEnvironmentVariable("KIVO_MESSAGE_LOG"));
    TkvHostedForms hosted;
    hosted.Tray = [&calls](TkvMainForm&) { return std::make_unique<RecordingTray>(calls); };
    Open(std::move(hosted));
    EXPECT_EQ(calls.Installs, 1);
    EXPECT_EQ(calls.Applies, 1);
    EXPECT_EQ(ShownBoxes().contains("Error\tCould not install Keyboardhook."), !hookWorks);
    EXPECT_TRUE(form->isVisible()) << "the program runs without the hook";
    SendToAll(PM_SETTINGSCHANGED);
    EXPECT_EQ(calls.Applies, 2);
    // Lets waiting events run before the baseline is taken, so that the next message accounts for
    // exactly one more call.
    QCoreApplication::processEvents();
    const int tracks = calls.Tracks;
    SendToAll(PM_TRACKCHANGED);
    EXPECT_EQ(calls.Tracks, tracks + 1);
    form.reset();
    // Destroying the window removes the hook once, also in the round where installing it failed.
    EXPECT_EQ(calls.Removes, 1);
  }
}

TEST_F(MainFormTest, WithoutTheKeyboardHookSettingNoHookIsInstalled) {
  AppSettings().setProperty("KeyboardHook", false);
  TrayCalls calls;
  TkvHostedForms hosted;
  hosted.Tray = [&calls](TkvMainForm&) { return std::make_unique<RecordingTray>(calls); };
  Open(std::move(hosted));
  EXPECT_EQ(calls.Installs, 0);
  // The tray itself is still made and given its settings; the option turns off just the hook.
  EXPECT_EQ(calls.Applies, 1);
}

TEST_F(MainFormTest, HintsGoToTheStatusBarWhenTheSettingSaysSo) {
  Open();
  // The bar makes the button for the action itself, so it has to be asked for it.
  QWidget* button = form->Bar(TkvMainForm::bAdvanced)->widgetForAction(&form->actViewRandomSettings);
  ASSERT_NE(button, nullptr);
  for (const bool statusHints : {true, false}) {
    SCOPED_TRACE(statusHints);
    AppSettings().setProperty("ShowStatusbarHints", statusHints);
    // Empties the panel so that a hint from the first round cannot pass for one of the second.
    form->StatusPanel(2)->clear();
    const QPoint at = button->rect().center();
    // Sent directly, so the test does not have to wait for the delay before a tooltip.
    QHelpEvent help(QEvent::ToolTip, at, button->mapToGlobal(at));
    QApplication::sendEvent(button, &help);
    EXPECT_EQ(form->StatusPanel(2)->text(),
              statusHints ? "This alows you to control the various random settings" : "");
    // The two ways exclude each other: a hint in the status bar means no tooltip, and the reverse.
    EXPECT_EQ(QToolTip::isVisible(), !statusHints);
    // The tooltip is shared by the whole application, so one left open would carry over into what
    // follows.
    QToolTip::hideText();
  }
}

TEST_F(MainFormTest, TheViewPlayerAndListMenusHoldTheirEntriesInOrder) {
  Open();
  // Entries by name, "-" for a separator and the title for a submenu.
  auto entries = [](QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
      out << (action->isSeparator() ? QStringLiteral("-")
              : action->menu()      ? action->menu()->title()
                                    : action->objectName());
    return out;
  };
  QMenu* view = form->Menu(QStringLiteral("&View"));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(entries(view), (QStringList{"actGotoLibrary", "actGotoCD", "actGotoRadio", "actGotoVisualization", "-",
                                        "actViewEncoder", "-", "actViewEqualizer", "actViewCompressor",
                                        "actViewCrossFader", "-", "Visible &tabs", "Visible tool&bars"}));
  // Found by object name, unlike the top menus, which are asked for by title.
  QMenu* bars = view->findChild<QMenu*>(QStringLiteral("mnuVisibleBars"));
  ASSERT_NE(bars, nullptr);
  QStringList barCaptions;
  for (QAction* action : bars->actions()) barCaptions << action->text();
  // The fourth entry reads "enhancements" while the command actSoundEnhancementsBar reads
  // "enhancement": these entries are actions of their own, with their own captions.
  EXPECT_EQ(barCaptions, (QStringList{"&Main", "&Player controls", "&Advanced player controls", "&Sound enhancements",
                                      "&Filters"}));
  // The menu's own entry flips the bar as the command does.
  bars->actions()[3]->trigger();
  EXPECT_FALSE(form->Bar(TkvMainForm::bEnhancement)->isVisible());
  form->UpdateWindowCommands();
  EXPECT_FALSE(bars->actions()[3]->isChecked());

  QMenu* player = form->Menu(QStringLiteral("&Player"));
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(entries(player),
            (QStringList{"&Graphical display", "-", "actBack", "actPlay", "actPause", "actStop", "actStopAfterCurrent",
                         "actNext", "-", "actReset", "-", "actMute", "actSmartVolume", "-", "actRepeatSong",
                         "actRepeatAll", "-", "actViewRandomSettings", "actViewPlayerControls"}));
  QMenu* display = player->actions().first()->menu();
  EXPECT_FALSE(display->actions().isEmpty()) << "the player panel's display commands";

  QMenu* list = form->actGridActions.menu();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(entries(list), (QStringList{"actActiveList", "-", "actPlayFocusedTrack", "actSelectionToQueue", "-",
                                        "actSelectionToEncoder", "-", "actLocatePlayingTrack", "actOpenInExplorer",
                                        "-", "actClearNewStatus", "actOnlineInfo"}));
  EXPECT_FALSE(list->actions().first()->isEnabled()) << "a grey static line";

  QMenu* library = form->Menu(QStringLiteral("&Music library"));
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(entries(library),
            (QStringList{"actSearchMusic", "actAddFiles", "-", "actViewQuickFilter", "actViewAlbumInfo"}));
}

TEST_F(MainFormTest, TheTagEditorAndEncoderComeFromTheirFactories) {
  int encoders = 0;
  TkvHostedForms hosted;
  hosted.TagEditor = [](QWidget* page) {
    auto* editor = CreateHostedForm<TkvBaseForm>(page);
    editor->setObjectName(QStringLiteral("TestTagEditor"));
    return editor;
  };
  // Counts its calls, so the test can tell showing the same window again from making a new one.
  hosted.Encoder = [&encoders](QWidget* owner) {
    ++encoders;
    // Qt::Window makes it a top-level window although it has a parent; without the flag it would
    // be drawn inside its owner.
    auto encoder = std::make_unique<QWidget>(owner, Qt::Window);
    encoder->setObjectName(QStringLiteral("TestEncoder"));
    return encoder;
  };
  Open(std::move(hosted));
  form->UpdateWindowCommands();
  ASSERT_TRUE(form->actViewTagEdit.isEnabled());
  ASSERT_TRUE(form->actViewEncoder.isEnabled());

  form->actViewTagEdit.trigger();
  EXPECT_EQ(form->RightPanelForm(), rpfTagEditor);
  ASSERT_NE(form->TagEditForm(), nullptr);
  EXPECT_TRUE(form->TagEditForm()->isVisible());
  EXPECT_FALSE(form->PlayerForm()->isVisible());
  EXPECT_TRUE(form->actViewTagEdit.isChecked());
  // The tag editor needs more room than the player: 320 with the native style, 316 otherwise,
  // against 275 and 271.
  EXPECT_EQ(form->SplitterMinimum(), 314 + (AppSettings().NativeStyle() ? 6 : 2));
  EXPECT_EQ(form->RightPanel()->width(), form->SplitterMinimum());
  // A sound panel brings the player back.
  form->actViewRandomSettings.trigger();
  EXPECT_EQ(form->RightPanelForm(), rpfPlayer);
  EXPECT_TRUE(form->PlayerForm()->isVisible());
  EXPECT_FALSE(form->TagEditForm()->isVisible());
  EXPECT_FALSE(form->actViewTagEdit.isChecked());

  form->actViewEncoder.trigger();
  ASSERT_NE(form->EncoderForm(), nullptr);
  EXPECT_TRUE(form->EncoderForm()->isVisible());
  form->UpdateWindowCommands();
  EXPECT_TRUE(form->actViewEncoder.isChecked());
  // The command flips the window: it is hidden here and shown again by the next trigger, with the
  // factory called just the first time.
  form->actViewEncoder.trigger();
  EXPECT_FALSE(form->EncoderForm()->isVisible());
  form->actViewEncoder.trigger();
  EXPECT_TRUE(form->EncoderForm()->isVisible());
  EXPECT_EQ(encoders, 1) << "made once";
}

}  // namespace
