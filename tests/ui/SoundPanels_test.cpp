// The sound and random-play panels of the player's side panel, driven with
// real mouse and key events on shown windows: what they show of the stored
// settings, that every change reaches its service at once and is announced,
// that it is stored with the service, the slides, the title strip's buttons
// and what a screen reader is told.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimeEdit>
#include <QResizeEvent>

#include <functional>
#include <vector>

#include "SoundPanelsTest.h"
#include "audio/CrossFader_kv.h"
#include "audio/Engine_kv.h"
#include "audio/FX_kv.h"
#include "audio/IntroScan_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Log_kv.h"
#include "core/Settings_kv.h"
#include "registry/Registry.h"
#include "ui/CrossFaderFrm.h"
#include "ui/EqualizerFrm.h"
#include "ui/PlayerControlsFrm.h"
#include "ui/RandomSettingsFrm.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

using kvtest::TkvNoticeCounter;
using kvtest::TkvPanelHost;

namespace {

// Fixture for the panel tests. The page with its panels, the services and the log are taken down
// in that order, in TearDown or, for the first two, earlier through StoreAndClose.
class SoundPanelsTest : public ::testing::Test {
 protected:
  // The host member has already been built when this runs, but it holds a bare page: no panel
  // exists until a test opens one. The variable is therefore set before the test body first
  // touches the engine.
  void SetUp() override {
    // The silent device: these tests hear nothing.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
  }
  void TearDown() override {
    // The panels show the services' state, so they go before the services. After StoreAndClose the
    // pointer is already null and this does nothing.
    host.reset();
    FreeSingletons();
    CloseLog();
  }
  // Closes the panel's page, then stores and frees the services.
  void StoreAndClose() {
    // The page must go first here too: storing sends a shutdown message to all listeners and then
    // frees the services a live panel would still refer to.
    host.reset();
    kvtest::StoreAndFreeServices();
  }
  // Looks the effect up at each call instead of keeping a reference, because tests free the
  // services halfway through and a kept reference would then dangle.
  static TkvEqualizer& Equalizer() { return *FXItems().EffectOf<TkvEqualizer>(); }
  // Opens one service's stored settings; "CrossFader" becomes the key "\CrossFader". Call it after
  // StoreAndClose, which is what writes the values. A missing key is reported with its name but
  // does not stop the test, so reads on the returned object still run.
  static std::unique_ptr<kvreg::Registry> Section(const char* name) {
    auto reg = OpenSettingsRegistry(true);
    EXPECT_TRUE(reg->OpenKey(QStringLiteral("\\") + QLatin1String(name), false)) << name;
    return reg;
  }

  // Held by pointer so that a test can destroy the page before the services go, instead of waiting
  // for the fixture's own destruction.
  std::unique_ptr<TkvPanelHost> host = std::make_unique<TkvPanelHost>();
};

// Clicks a check box on its text (the upper or lower line), away from the box.
void ClickText(QCheckBox* box, bool lowerLine = false) {
  // initFrom copies the widget's general state, such as rectangle, font metrics and palette, but
  // not the button's text, so the text is filled in by hand before the style is asked for the
  // contents rectangle.
  QStyleOptionButton option;
  option.initFrom(box);
  option.text = box->text();
  const QRect contents = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
  const QStringList lines = box->text().split(QLatin1Char('\n'));
  const int width = box->fontMetrics().horizontalAdvance(lowerLine ? lines.back() : lines.front());
  const int lineHeight = box->fontMetrics().height();
  // Two lines are centred as a block, so the middle of either lies half a line height from the
  // centre: with the centre at 20 and a line height of 16, the upper line is hit at 12 and the
  // lower at 28.
  const int y = lines.size() == 1 ? contents.center().y()
                                  : contents.center().y() + (lowerLine ? lineHeight / 2 : -lineHeight / 2);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(contents.left() + width * 2 / 3, y));
}

// Presses a slider's thumb at its centre, drags it with the button held to
// the slider point target, and (unless told not to) releases it there.
void DragThumb(TkvSlider* slider, QPoint target, bool release = true) {
  // Mouse events go to the thumb and not to the slider, so the target, given in slider
  // coordinates, is converted with mapFrom. It may lie outside the slider; tests use that to drag
  // to an end of the range.
  TkvThumbButton* thumb = slider->Thumb();
  QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(thumb->width() / 2, thumb->height() / 2));
  QTest::mouseMove(thumb, thumb->mapFrom(slider, target));
  // The target is mapped again rather than reusing the point of the move: the thumb may have moved
  // with the drag, and the same slider point then has other thumb coordinates.
  if (release) QTest::mouseRelease(thumb, Qt::LeftButton, {}, thumb->mapFrom(slider, target));
}
// Second half of a DragThumb called with release = false. Between the two calls a test can check
// what the panel shows while the button is still down.
void ReleaseThumb(TkvSlider* slider, QPoint at) {
  TkvThumbButton* thumb = slider->Thumb();
  QTest::mouseRelease(thumb, Qt::LeftButton, {}, thumb->mapFrom(slider, at));
}

// A click as a person makes it: the cursor comes first, then the button.
void ClickButton(TkvCustomButton* button) {
  // The centre is computed once and used for both events, so the cursor is already over the spot
  // where the press arrives.
  const QPoint centre(button->width() / 2, button->height() / 2);
  QTest::mouseMove(button, centre);
  QTest::mouseClick(button, Qt::LeftButton, {}, centre);
}

// Clicks a menu item of a menu that is open.
void ClickMenuItem(QMenu* menu, QAction* item) {
  // A failed ASSERT returns from this helper only; the calling test carries on and will then
  // report its own missing effect as well.
  ASSERT_TRUE(kvtest::WaitFor([menu] { return menu->isVisible(); }, 2000));
  // Taken after the wait, since an item's rectangle is meaningful once the menu has been laid out
  // and shown.
  const QPoint at = menu->actionGeometry(item).center();
  QTest::mouseMove(menu, at);
  QTest::mouseClick(menu, Qt::LeftButton, {}, at);
}

// Runs the event loop for 60 ms so that change notices reach the panel and the counters. Counts
// and refreshed controls are checked after this call; a count of zero read before it would prove
// nothing.
void Notices() { kvtest::ProcessEventsFor(60); }

// --- What all four share --------------------------------------------------------

struct PanelCase {
  // Becomes the last part of the test's name, so it may hold only letters and digits and must be
  // unique within the table.
  const char* name;
  // Opens the panel in a host; the flag is passed on as the finish argument of Open, so false
  // leaves the opening slide running.
  std::function<TkvSettingsPanelForm*(TkvPanelHost&, bool)> open;
  // Builds the panel without a host and without showing it, for checking how an unshown panel
  // behaves.
  std::function<std::unique_ptr<TkvSettingsPanelForm>()> make;
  const char* title;
  const char* windowTitle;
  // The command the strip's close button asks for.
  const char* command;
  // The commands of the jump menu in menu order. The order counts: the list is compared as a
  // whole, and the last entry is the one the test clicks, so it must be an enabled one.
  QStringList jumps;
};
// GoogleTest finds this by its name and argument types when it prints a parameter. Without it, a
// failure would show the raw bytes of the structure.
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

// Turns the typed Open<T> into one common function type, so that panels of different classes fit
// in the same table; the T* converts to the base pointer on return.
template <class T>
std::function<TkvSettingsPanelForm*(TkvPanelHost&, bool)> Opener() {
  return [](TkvPanelHost& host, bool finish) { return host.Open<T>(finish); };
}
// Like Opener, but ownership goes to the caller: the unique_ptr<T> converts to one of the base
// class, and the panel is destroyed through that.
template <class T>
std::function<std::unique_ptr<TkvSettingsPanelForm>()> Maker() {
  return [] { return std::make_unique<T>(); };
}

// This table is built during static initialisation, before a QApplication can exist. That works
// because it holds only strings and functions; no widget is made until a test calls open or make.
const PanelCase kPanels[] = {
    {"RandomSettings", Opener<TkvRandomSettingsForm>(), Maker<TkvRandomSettingsForm>(), "Random settings",
     "Random Settings", "actViewRandomSettings",
     {"actViewEqualizer", "actViewCompressor", "actViewCrossFader", "actViewPlayerControls"}},
    {"CrossFader", Opener<TkvCrossFaderForm>(), Maker<TkvCrossFaderForm>(), "CrossFader", "CrossFader",
     "actViewCrossFader", {"actViewEqualizer", "actViewCompressor", "actViewRandomSettings", "actViewPlayerControls"}},
    {"Equalizer", Opener<TkvEqualizerForm>(), Maker<TkvEqualizerForm>(), "Equalizer - Kivo default", "Equalizer",
     "actViewEqualizer", {"actViewCompressor", "actViewCrossFader", "actViewRandomSettings", "actViewPlayerControls"}},
    {"PlayerControls", Opener<TkvPlayerControlsForm>(), Maker<TkvPlayerControlsForm>(), "Player controls",
     "Player controls", "actViewPlayerControls",
     {"actViewEqualizer", "actViewCompressor", "actViewCrossFader", "actViewRandomSettings"}},
};

// Tests of this class run once per row of kPanels, so a check here must hold for all four panels.
class EveryPanelTest : public SoundPanelsTest, public ::testing::WithParamInterface<PanelCase> {};

// Records the heights every settings panel takes, one entry per change.
struct HeightLog : QObject {
  // Neighbouring entries differ, because a resize that keeps the height, such as a change of width
  // alone, is not added.
  std::vector<int> heights;
  // Installed on the application, so it sees the events of all objects and picks out resizes of
  // settings panels. The new height is taken from the event itself.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize && qobject_cast<TkvSettingsPanelForm*>(watched)) {
      const int h = static_cast<QResizeEvent*>(event)->size().height();
      if (heights.empty() || heights.back() != h) heights.push_back(h);
    }
    // Only watches: returning true would swallow the event and the panel would never be laid out.
    return false;
  }
};

TEST_P(EveryPanelTest, SlidesOpenAndClosedInStepsOfTwentyPixels) {
  HeightLog log;
  // Installed before the panel is opened, otherwise the first steps of the slide would be missing
  // from the log.
  qApp->installEventFilter(&log);
  TkvSettingsPanelForm* panel = GetParam().open(*host, false);
  EXPECT_EQ(panel->Title(), QLatin1String(GetParam().title));
  EXPECT_EQ(panel->windowTitle(), QLatin1String(GetParam().windowTitle));
  ASSERT_TRUE(kvtest::WaitFor([panel] { return !panel->Opening(); }, 5000));
  const int full = panel->FullHeight();
  EXPECT_EQ(panel->height(), full);
  EXPECT_GT(full, 100);
  std::vector<int> expected;
  // The last step is cut to the full height. For a height of 130 this gives 20, 40, ... 120, 130;
  // for 120 it gives 20, ... 100, 120, because the loop stops short of the full height and the
  // push below adds it once.
  for (int h = 20; h < full; h += 20) expected.push_back(h);
  expected.push_back(full);
  EXPECT_EQ(log.heights, expected);

  // Closing: down by 20 to 20, then to nothing; then the panel is gone.
  log.heights.clear();
  // Becomes null when the panel is destroyed, so the test can wait for that without touching a
  // dead pointer.
  QPointer<TkvSettingsPanelForm> alive(panel);
  EXPECT_FALSE(panel->close()) << "the slide runs first";
  EXPECT_TRUE(panel->Closing());
  ASSERT_TRUE(kvtest::WaitFor([&] { return alive.isNull(); }, 5000));
  qApp->removeEventFilter(&log);
  expected.clear();
  // Counts down from the full height, not from a multiple of 20: 130 gives 110, 90, 70, 50, 30,
  // then 20 and 0. The loop stops above 20 so that a height such as 120, which reaches 20 exactly,
  // does not list it twice.
  for (int h = full - 20; h > 20; h -= 20) expected.push_back(h);
  expected.push_back(20);
  expected.push_back(0);
  EXPECT_EQ(log.heights, expected);
}

TEST_P(EveryPanelTest, ASlideCanBeEndedAtOnceAndNoCloseBeforeTheFirstShow) {
  TkvSettingsPanelForm* panel = GetParam().open(*host, false);
  panel->FinishAnimation();
  EXPECT_FALSE(panel->Opening());
  EXPECT_EQ(panel->height(), panel->FullHeight());
  QPointer<TkvSettingsPanelForm> alive(panel);
  // Asked directly, CloseQuery agrees and starts the closing slide, while close() in the test
  // above returns false as long as the slide has to run.
  EXPECT_TRUE(panel->CloseQuery());
  EXPECT_TRUE(panel->Closing());
  panel->FinishAnimation();
  // Both outcomes are accepted because deletion may still be queued at this point; the panel must
  // at least be out of sight.
  EXPECT_TRUE(alive.isNull() || alive->isHidden());
  // Deferred deletions normally wait for control to return to the event loop, which does not
  // happen inside a test body. Sending them by hand, for all receivers, makes the check below
  // dependable.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());

  // A panel that has not been shown yet refuses, and does not slide.
  auto fresh = GetParam().make();
  // close() must refuse as well, and neither call may leave the panel in its closing state. The
  // unique_ptr then destroys it without a slide.
  EXPECT_FALSE(fresh->CloseQuery());
  EXPECT_FALSE(fresh->close());
  EXPECT_FALSE(fresh->Closing());
}

TEST_P(EveryPanelTest, TheTitleStripAsksForTheCommands) {
  TkvSettingsPanelForm* panel = GetParam().open(*host, true);
  // The panel does not carry out commands itself; it emits them with the command's name as first
  // argument, which the spy records.
  QSignalSpy asked(panel, &TkvSettingsPanelForm::CommandRequested);
  ClickButton(panel->CloseButton());
  ASSERT_EQ(asked.count(), 1);
  EXPECT_EQ(asked.at(0).at(0).toString(), QLatin1String(GetParam().command));
  EXPECT_TRUE(panel->isVisible()) << "the host's command closes it";

  EXPECT_EQ(panel->JumpCommands(), GetParam().jumps);
  ClickButton(panel->JumpButton());
  QMenu* menu = panel->JumpMenu();
  ASSERT_TRUE(kvtest::WaitFor([menu] { return menu->isVisible(); }, 2000));
  QStringList captions;
  for (QAction* item : menu->actions()) {
    captions << item->text();
    // The action's object name is the command it stands for. The compressor entry is present but
    // disabled in the menus that are checked here.
    EXPECT_EQ(item->isEnabled(), item->objectName() != "actViewCompressor") << item->objectName().toStdString();
  }
  EXPECT_EQ(captions.size(), 4);
  QAction* last = menu->actions().back();
  // The last item is an enabled one in all four rows, so the click must emit a second command.
  ClickMenuItem(menu, last);
  ASSERT_EQ(asked.count(), 2);
  EXPECT_EQ(asked.at(1).at(0).toString(), GetParam().jumps.back());
}

TEST_P(EveryPanelTest, EveryControlHasANameAndTakesTheFocus) {
  TkvSettingsPanelForm* panel = GetParam().open(*host, true);
  int controls = 0;
  for (QWidget* w : panel->findChildren<QWidget*>()) {
    if (w->window() != panel->window()) continue;  // the lists of combo boxes
    // Qt's own control classes are matched by their bases and the panels' own sliders and buttons
    // by name. A slider's thumb is left out: the slider itself is the control that needs the name
    // and the focus.
    const bool acts = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                      qobject_cast<QAbstractSlider*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                      qobject_cast<TkvSlider*>(w) ||
                      (qobject_cast<TkvCustomButton*>(w) && !qobject_cast<TkvThumbButton*>(w));
    if (!acts) continue;
    ++controls;
    const std::string id = (w->metaObject()->className() + QStringLiteral(" ") + w->objectName()).toStdString();
    EXPECT_FALSE(kvtest::AccessibleName(w).trimmed().isEmpty()) << id;
    // Tests the Tab bit alone, so StrongFocus passes as well as TabFocus, while ClickFocus and
    // NoFocus fail.
    EXPECT_NE(w->focusPolicy() & Qt::TabFocus, 0) << id;
  }
  // Keeps the loop above from passing on an empty list of controls.
  EXPECT_GE(controls, 4);
  for (QGroupBox* group : panel->findChildren<QGroupBox*>())
    EXPECT_EQ(kvtest::AccessibleName(group), group->title().trimmed());
}

// The generator appends the row's name instead of its index, giving names such as
// Panels/EveryPanelTest.TheTitleStripAsksForTheCommands/CrossFader.
INSTANTIATE_TEST_SUITE_P(Panels, EveryPanelTest, ::testing::ValuesIn(kPanels),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Random settings ---------------------------------------------------------------

TEST_F(SoundPanelsTest, RandomSettingsShowTheStoredSettingsAndApplyEveryChangeAtOnce) {
  {
    // The reference lives only in this block, since the services are freed right after it.
    TkvNewFileProvider& p = NewFileProvider();
    p.SetRandomPlay(true);
    p.SetDBRandomMode(TkvNewFileProvider::rmRated);
    p.SetDBRandomRatings({rtOutstanding});
    p.SetQueueRandom(true);
  }
  kvtest::StoreAndFreeServices();
  auto* panel = host->Open<TkvRandomSettingsForm>();
  EXPECT_TRUE(panel->chbRandom->isChecked());
  EXPECT_EQ(panel->cbDBRandomMode->currentText(), "Rated random mode");
  EXPECT_EQ(panel->cbDBRandomRatings->count(), 7);
  EXPECT_EQ(panel->cbDBRandomRatings->itemText(0), "Outstanding");
  EXPECT_EQ(panel->cbDBRandomRatings->itemText(6), "Terrible");
  EXPECT_EQ(panel->cbDBRandomRatings->DisplayText(), "Outstanding");
  EXPECT_TRUE(panel->chbQueueRandom->isChecked());
  EXPECT_TRUE(panel->cbDBRandomMode->isEnabled());
  EXPECT_TRUE(panel->cbDBRandomRatings->isEnabled());
  // Made after the panel has opened, so that notices from loading the settings are not counted.
  auto counter = TKivoObject::Create<TkvNoticeCounter>(std::initializer_list<quint32>{PM_PROVIDERCHANGED});

  // The ratings list stays open while items are ticked.
  TkvCheckComboBox* ratings = panel->cbDBRandomRatings;
  QTest::mouseClick(ratings, Qt::LeftButton);
  QAbstractItemView* list = ratings->view();
  ASSERT_TRUE(kvtest::WaitFor([list] { return list->isVisible(); }, 2000));
  // visualRect is in viewport coordinates, so the click goes to the viewport and not to the list
  // itself.
  auto clickItem = [list](int row) {
    const QPoint at = list->visualRect(list->model()->index(row, 0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
  };
  // Row 0 was the only ticked rating, so this click unticks it and leaves the set empty; the box
  // then shows a text of its own instead of a blank.
  clickItem(0);
  EXPECT_TRUE(NewFileProvider().DBRandomRatings().IsEmpty());
  EXPECT_EQ(ratings->DisplayText(), "No ratings selected");
  EXPECT_TRUE(list->isVisible());
  clickItem(4);  // "Bad"
  list->setCurrentIndex(list->model()->index(2, 0));
  QTest::keyClick(list, Qt::Key_Space);  // "Good"
  EXPECT_EQ(NewFileProvider().DBRandomRatings(), (TkvRatingTypes{rtGood, rtBad}));
  // The text follows the order of the list, not of ticking: "Bad" was ticked before "Good".
  EXPECT_EQ(ratings->DisplayText(), "Good, Bad");
  QTest::keyClick(list, Qt::Key_Escape);
  EXPECT_TRUE(kvtest::WaitFor([list] { return !list->isVisible(); }, 2000));
  Notices();
  // At least one, not an exact number: several changes were made above, and how many notices they
  // add up to is not fixed here.
  EXPECT_GE(counter->Count(PM_PROVIDERCHANGED), 1);

  // Normal mode, chosen from the keyboard: the ratings no longer apply.
  panel->cbDBRandomMode->setFocus();
  // The stored rated mode is current, and one step up in the list is the normal mode.
  QTest::keyClick(panel->cbDBRandomMode, Qt::Key_Up);
  EXPECT_EQ(NewFileProvider().DBRandomMode(), TkvNewFileProvider::rmNormal);
  EXPECT_FALSE(ratings->isEnabled());
  EXPECT_FALSE(panel->lblDBRandomRatings->isEnabled());
  EXPECT_TRUE(panel->cbDBRandomMode->isEnabled());

  // A click on a check box's text toggles it.
  ClickText(panel->chbRandom);
  EXPECT_FALSE(NewFileProvider().RandomPlay());
  EXPECT_FALSE(panel->cbDBRandomMode->isEnabled());
  EXPECT_FALSE(panel->lblDBRandomMode->isEnabled());
  panel->chbQueueRandom->setFocus();
  QTest::keyClick(panel->chbQueueRandom, Qt::Key_Space);
  EXPECT_FALSE(NewFileProvider().QueueRandom());
  // Cleared after the changes but before the events run: the notice is expected to come through
  // the event loop, so it is still counted.
  counter->counts.clear();
  Notices();
  EXPECT_GE(counter->Count(PM_PROVIDERCHANGED), 1);

  // A change made elsewhere shows, and showing it changes nothing more.
  counter->counts.clear();
  NewFileProvider().SetQueueRandom(true);
  Notices();
  EXPECT_TRUE(panel->chbQueueRandom->isChecked());
  // One notice belongs to the call above. A second would mean that the panel wrote the value back
  // while refreshing its check box.
  EXPECT_EQ(counter->Count(PM_PROVIDERCHANGED), 1);
  // Put back so that the stored value checked below is the one the user's key press set.
  NewFileProvider().SetQueueRandom(false);
  Notices();

  // The counter listens to the program's messages, so it goes before the shutdown message is sent
  // and the services are freed.
  counter.reset();
  StoreAndClose();
  auto reg = Section("NewFileProvider");
  EXPECT_EQ(reg->ReadString("RandomPlay"), "False");
  EXPECT_EQ(reg->ReadString("QueueRandom"), "False");
  // This call makes the provider again from the store, so here the whole round trip is checked,
  // not just the written text.
  EXPECT_EQ(NewFileProvider().DBRandomMode(), TkvNewFileProvider::rmNormal);
  EXPECT_EQ(NewFileProvider().DBRandomRatings(), (TkvRatingTypes{rtGood, rtBad}));
}

// --- Cross-fader ----------------------------------------------------------------------

struct FaderState {
  const char* name;
  // The state to reach by clicking.
  bool on, smart;
  // What must then be enabled: the smart mode box, the three time sliders, and the two sliders of
  // smart mode.
  bool smartBox, times, smartSliders;
};

TEST_F(SoundPanelsTest, CrossFaderEnablesWhatItsModeUses) {
  // The rows build on each other, as the panel stays open. "OffSmart" shows that the smart setting
  // is kept while the fader is off, although nothing but the on/off box can be used.
  const FaderState states[] = {
      {"Off", false, false, false, false, false},
      {"OffSmart", false, true, false, false, false},
      {"Plain", true, false, true, true, false},
      {"Smart", true, true, true, false, true},
  };
  auto* panel = host->Open<TkvCrossFaderForm>();
  for (const FaderState& s : states) {
    SCOPED_TRACE(s.name);
    if (panel->cbOnOff->isChecked() != s.on) ClickText(panel->cbOnOff);
    // For "OffSmart" the smart box is still disabled, so the fader is switched on, the box ticked,
    // and the fader switched off again. For "Plain" the first line has already switched it on, and
    // the box is simply unticked.
    if (panel->cbSmartMode->isChecked() != s.smart) {
      // The box is clicked while it can be.
      if (!panel->cbSmartMode->isEnabled()) ClickText(panel->cbOnOff);
      ClickText(panel->cbSmartMode);
      if (panel->cbOnOff->isChecked() != s.on) ClickText(panel->cbOnOff);
    }
    EXPECT_EQ(CrossFader().Active(), s.on);
    EXPECT_EQ(CrossFader().SmartMode(), s.smart);
    EXPECT_EQ(panel->cbSmartMode->isEnabled(), s.smartBox);
    for (TkvSlider* slider : {panel->slFadeOut, panel->slFadeIn, panel->slOverlap})
      EXPECT_EQ(slider->isEnabled(), s.times) << slider->objectName().toStdString();
    for (TkvSlider* slider : {panel->slTreshold, panel->slPeriod})
      EXPECT_EQ(slider->isEnabled(), s.smartSliders) << slider->objectName().toStdString();
  }
}

TEST_F(SoundPanelsTest, CrossFaderSlidersSetTheirSettingWhenLetGo) {
  {
    // The five values differ from one another, so a slider tied to the wrong setting would show.
    TkvCrossFader& f = CrossFader();
    f.SetActive(true);
    f.SetSmartMode(false);
    f.SetFadeOutTime(3);
    f.SetFadeInTime(4);
    f.SetOverlapTime(1);
    f.SetTreshHold(10);
    f.SetPeriod(7);
  }
  kvtest::StoreAndFreeServices();
  auto* panel = host->Open<TkvCrossFaderForm>();
  EXPECT_TRUE(panel->cbOnOff->isChecked());
  EXPECT_FALSE(panel->cbSmartMode->isChecked());
  EXPECT_EQ(panel->slFadeOut->Position(), 3);
  EXPECT_EQ(panel->slFadeIn->Position(), 4);
  EXPECT_EQ(panel->slOverlap->Position(), 1);
  EXPECT_EQ(panel->slTreshold->Position(), 10);
  EXPECT_EQ(panel->slPeriod->Position(), 7);
  auto counter = TKivoObject::Create<TkvNoticeCounter>(std::initializer_list<quint32>{PM_CROSSFADERCHANGED});

  // Dragged: the preview follows, the setting waits for the release.
  const int fallEnd = panel->PreviewShape().FallEnd;
  // The fall is drawn 4 pixels wide per unit of fade-out time: 3 gives 12 here, and 10 gives the
  // 40 expected during the drag.
  EXPECT_EQ(panel->PreviewShape().FallStart, fallEnd - 12);
  // Fifty pixels past the right edge, so the position must stop at its maximum of 10.
  const QPoint farRight(panel->slFadeOut->width() + 50, 5);
  DragThumb(panel->slFadeOut, farRight, false);
  EXPECT_EQ(panel->slFadeOut->Position(), 10);
  // Measured from the end noted before the drag: a longer fade-out moves only the start of the
  // fall, as its end depends on the overlap.
  EXPECT_EQ(panel->PreviewShape().FallStart, fallEnd - 40);
  EXPECT_EQ(CrossFader().FadeOutTime(), 3);
  Notices();
  EXPECT_EQ(counter->Count(PM_CROSSFADERCHANGED), 0);
  ReleaseThumb(panel->slFadeOut, farRight);
  EXPECT_EQ(CrossFader().FadeOutTime(), 10);
  Notices();
  EXPECT_EQ(counter->Count(PM_CROSSFADERCHANGED), 1);

  // A key sets it at once.
  panel->slOverlap->setFocus();
  QTest::keyClick(panel->slOverlap, Qt::Key_Left);
  EXPECT_EQ(CrossFader().OverlapTime(), 0);
  // The event is sent straight to the slider, so it need not be focused first. End takes it from 4
  // to the maximum of 10.
  QTest::keyClick(panel->slFadeIn, Qt::Key_End);
  EXPECT_EQ(CrossFader().FadeInTime(), 10);

  // A change made elsewhere shows, and showing it changes nothing more.
  Notices();
  // The notices of the key presses are let through first, so the count below covers SetPeriod
  // alone.
  counter->counts.clear();
  CrossFader().SetPeriod(12);
  Notices();
  EXPECT_EQ(panel->slPeriod->Position(), 12);
  EXPECT_EQ(counter->Count(PM_CROSSFADERCHANGED), 1);

  counter.reset();
  StoreAndClose();
  auto reg = Section("CrossFader");
  EXPECT_EQ(reg->ReadInteger("FadeOutTime"), 10);
  EXPECT_EQ(reg->ReadInteger("OverlapTime"), 0);
  EXPECT_EQ(reg->ReadInteger("FadeInTime"), 10);
  EXPECT_EQ(reg->ReadInteger("Period"), 12);
}

TEST_F(SoundPanelsTest, CrossFaderPreviewDrawsTheFadesAroundTheMiddle) {
  struct Case {
    const char* name;
    bool on, smart;
    // Settings to apply before the preview is read.
    int fadeOut, fadeIn, overlap, level;
    // Expected widths in pixels. In plain mode they are four times the times: 5, 3 and 2 give 20,
    // 12 and 8. With the same times, smart mode gives 40, 40 and 32, so there the times do not set
    // the widths; switched off, all are 0.
    int fallWidth, riseWidth, overlapWidth;
  } cases[] = {
      {"Plain", true, false, 5, 3, 2, 8, 20, 12, 8},
      {"PlainNoOverlap", true, false, 10, 0, 0, 8, 40, 0, 0},
      {"Smart", true, true, 5, 3, 2, 8, 40, 40, 32},
      {"Off", false, false, 5, 3, 2, 8, 0, 0, 0},
  };
  auto* panel = host->Open<TkvCrossFaderForm>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkvCrossFader& f = CrossFader();
    // The settings are changed as one group, and the panel is read only after EndUpdate and the
    // notice that follows.
    f.BeginUpdate();
    f.SetActive(c.on);
    f.SetSmartMode(c.smart);
    f.SetFadeOutTime(c.fadeOut);
    f.SetFadeInTime(c.fadeIn);
    f.SetOverlapTime(c.overlap);
    f.SetTreshHold(c.level);
    f.EndUpdate();
    Notices();
    const auto shape = panel->PreviewShape();
    const int middle = panel->pnlPreview->width() / 2;
    EXPECT_EQ(shape.FallEnd - shape.FallStart, c.fallWidth);
    EXPECT_EQ(shape.RiseEnd - shape.RiseStart, c.riseWidth);
    // The overlap is centred on the middle. For "Plain", 8 pixels put the end of the fall at
    // middle + 4 and the start of the rise at middle - 4; without overlap both meet in the middle.
    EXPECT_EQ(shape.FallEnd, middle + c.overlapWidth / 2);
    EXPECT_EQ(shape.RiseStart, middle - c.overlapWidth / 2);
  }
}

// --- Equalizer ---------------------------------------------------------------------------

TEST_F(SoundPanelsTest, EqualizerShowsTheStoredBandsAndABandMovedByHandMakesThemCustom) {
  Equalizer().SetGains("1;2;3;4;5;6;7;8;9;-10");
  Equalizer().SetPreset(TkvEqualizer::CustomPreset);
  kvtest::StoreAndFreeServices();
  auto* panel = host->Open<TkvEqualizerForm>();
  EXPECT_EQ(panel->Title(), "Equalizer - Custom");
  EXPECT_FALSE(panel->cbOnOff->isChecked());
  for (int i = 0; i < TkvEqualizerForm::BandCount; ++i) {
    // The stored gains are 1 to 9 and then -10, so a band shown in the wrong place or with its
    // sign lost would be noticed.
    EXPECT_EQ(panel->slBands[std::size_t(i)]->Position(), i == 9 ? -10 : i + 1) << i;
    EXPECT_FALSE(panel->slBands[std::size_t(i)]->isEnabled()) << "off";
  }
  EXPECT_FALSE(panel->slPreAmp->isEnabled());
  EXPECT_EQ(kvtest::AccessibleName(panel->slBands[5]), "1Khz (1000 Hz)");
  auto counter = TKivoObject::Create<TkvNoticeCounter>(std::initializer_list<quint32>{PM_EQUALIZERCHANGED});

  ClickText(panel->cbOnOff);
  EXPECT_TRUE(Equalizer().Active());
  for (TkvSlider* slider : panel->slBands) EXPECT_TRUE(slider->isEnabled());
  Notices();
  EXPECT_EQ(counter->Count(PM_EQUALIZERCHANGED), 1);

  // A preset first; then the third band dragged to the top.
  Equalizer().ApplyPreset(1);
  Notices();
  EXPECT_EQ(panel->Title(), "Equalizer - Rock");
  // The third gain of this preset is 2, which is also the value that must stay in the service
  // until the thumb is released.
  EXPECT_EQ(panel->slBands[2]->Position(), 2);
  counter->counts.clear();
  // Sixty pixels above the slider's top, so the position must stop at the maximum of 12.
  DragThumb(panel->slBands[2], QPoint(5, -60), false);
  EXPECT_EQ(panel->slBands[2]->Position(), 12);
  EXPECT_EQ(Equalizer().Band(2).Gain(), 2) << "not before the release";
  ReleaseThumb(panel->slBands[2], QPoint(5, -60));
  EXPECT_EQ(panel->slBands[2]->Position(), 12);
  EXPECT_EQ(Equalizer().Band(2).Gain(), 12);
  EXPECT_EQ(Equalizer().Preset(), TkvEqualizer::CustomPreset);
  // Checked before Notices runs: the title must not lag behind the release.
  EXPECT_EQ(panel->Title(), "Equalizer - Custom");
  Notices();
  EXPECT_EQ(counter->Count(PM_EQUALIZERCHANGED), 1);

  // A key acts at once.
  panel->slBands[9]->setFocus();
  // The preset left the last band at 4, so one step down gives 3.
  QTest::keyClick(panel->slBands[9], Qt::Key_Down);
  EXPECT_EQ(Equalizer().Band(9).Gain(), 3);

  counter.reset();
  StoreAndClose();
  // The preset's gains -1;1;2;3;-1;-1;0;0;4;4 with the third replaced by 12 and the last by 3.
  EXPECT_EQ(Section("Equalizer")->ReadString("Gains"), "-1;1;12;3;-1;-1;0;0;4;3");
  EXPECT_EQ(Section("Equalizer")->ReadString("Active"), "True");
  // The stored number of the custom preset.
  EXPECT_EQ(Section("Equalizer")->ReadInteger("Preset"), -1);
}

TEST_F(SoundPanelsTest, EqualizerPresetsComeFromTheContextMenu) {
  auto* panel = host->Open<TkvEqualizerForm>();
  QMenu* menu = panel->PresetMenu();
  QStringList items;
  // Separators have no text, so they are written as "-" to have their place checked too.
  for (QAction* item : menu->actions()) items << (item->isSeparator() ? QStringLiteral("-") : item->text());
  EXPECT_EQ(items, QStringList({"Kivo default", "Rock", "Metal", "Dance", "Techno", "Jazz", "Acoustic", "Classical",
                                "Blues", "Reggae", "-", "Reset"}));
  auto counter = TKivoObject::Create<TkvNoticeCounter>(std::initializer_list<quint32>{PM_EQUALIZERCHANGED});
  // Takes the tag of a preset item, opens the menu near the panel's lower right corner, picks the
  // item and lets the notices through, so the checks after it see the final state.
  auto choose = [&](int tag) {
    // Through the window, as the platform delivers it: Qt makes the context
    // menu request from the right button there.
    const QPoint at = panel->mapTo(panel->window(), QPoint(panel->width() - 10, panel->height() - 6));
    QTest::mouseClick(panel->window()->windowHandle(), Qt::RightButton, {}, at);
    ClickMenuItem(menu, panel->PresetItem(tag));
    Notices();
  };
  // With nothing stored beforehand, the first preset is the current one.
  EXPECT_TRUE(panel->PresetItem(0)->isChecked());

  struct Case {
    const char* name;
    // The number the menu item carries as its data; -2 is "Reset".
    int tag;
    const char* caption;
    std::vector<int> gains;
    // Notices expected from this one choice; choosing the current preset again must cause none.
    int notices;
  } cases[] = {
      {"Rock", 1, "Equalizer - Rock", {-1, 1, 2, 3, -1, -1, 0, 0, 4, 4}, 1},
      {"RockAgainDoesNothing", 1, "Equalizer - Rock", {-1, 1, 2, 3, -1, -1, 0, 0, 4, 4}, 0},
      {"Reggae", 9, "Equalizer - Reggae", {-1, 0, 0, -3, 0, 3, 4, 0, 3, 4}, 1},
      {"Reset", -2, "Equalizer", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counter->counts.clear();
    choose(c.tag);
    EXPECT_EQ(counter->Count(PM_EQUALIZERCHANGED), c.notices);
    EXPECT_EQ(panel->Title(), QLatin1String(c.caption));
    EXPECT_TRUE(panel->cbOnOff->isChecked()) << "a preset switches the equalizer on";
    for (int i = 0; i < TkvEqualizerForm::BandCount; ++i)
      EXPECT_EQ(panel->slBands[std::size_t(i)]->Position(), c.gains[std::size_t(i)]) << i;
    for (QAction* item : menu->actions()) {
      if (item->isSeparator()) continue;
      // Just the chosen preset is checked. After "Reset" nothing is, because -2 is a command and
      // not a preset to stay on.
      EXPECT_EQ(item->isChecked(), item->data().toInt() == c.tag && c.tag != -2) << item->text().toStdString();
    }
  }
  // A band moved after a preset: custom, and no item checked.
  panel->slBands[0]->setFocus();
  // The last case left all bands at 0, so the key moves this one to 1 and the gains no longer
  // match the reset state.
  QTest::keyClick(panel->slBands[0], Qt::Key_Up);
  EXPECT_EQ(panel->Title(), "Equalizer - Custom");
  for (QAction* item : menu->actions()) EXPECT_FALSE(item->isChecked());
}

// --- Player controls -----------------------------------------------------------------------

TEST_F(SoundPanelsTest, PlayerControlsShowTheStoredSettingsAndApplyEveryChangeAtOnce) {
  NewFileProvider().SetDBPlay(false);
  IntroScan().SetActive(true);
  IntroScan().SetStartPos(90);
  IntroScan().SetDuration(15);
  Player().SetSpeed(120);
  kvtest::StoreAndFreeServices();
  auto* panel = host->Open<TkvPlayerControlsForm>();
  EXPECT_FALSE(panel->chbDBPLay->isChecked());
  EXPECT_EQ(panel->tbSpeed->value(), 120);
  EXPECT_EQ(panel->lblSpeed->text(), "120%");
  EXPECT_TRUE(panel->chbIntroScan->isChecked());
  // The position is kept in seconds: 90 is shown as 1:30.
  EXPECT_EQ(panel->edStartAt->text(), "1:30");
  EXPECT_EQ(panel->edDuration->value(), 15);
  EXPECT_FALSE(panel->chbBackwards->isChecked());
  EXPECT_EQ(panel->tbSpeed->minimum(), 50);
  EXPECT_EQ(panel->tbSpeed->maximum(), 200);
  EXPECT_EQ(panel->tbSpeed->tickInterval(), 10);
  EXPECT_EQ(panel->edDuration->maximum(), 99);

  // Speed: "Reset", then keys.
  ClickButton(panel->btnResetSpeed);
  EXPECT_EQ(panel->tbSpeed->value(), 100);
  EXPECT_EQ(panel->lblSpeed->text(), "100%");
  EXPECT_EQ(Player().Speed(), 100);
  panel->tbSpeed->setFocus();
  QTest::keyClick(panel->tbSpeed, Qt::Key_Right);
  QTest::keyClick(panel->tbSpeed, Qt::Key_PageUp);
  // From 100, the arrow key adds 1 and Page Up adds 10.
  EXPECT_EQ(Player().Speed(), 111);
  EXPECT_EQ(panel->lblSpeed->text(), "111%");
  QTest::keyClick(panel->tbSpeed, Qt::Key_End);
  EXPECT_EQ(Player().Speed(), 200);

  // Intro scan: the box enables its fields.
  ClickText(panel->chbIntroScan);
  EXPECT_FALSE(IntroScan().Active());
  for (QWidget* w : std::initializer_list<QWidget*>{panel->lblStartAt, panel->edStartAt, panel->lblDuration,
                                                    panel->edDuration, panel->lblSeconds})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  // Switched on again, because the fields edited below are disabled otherwise.
  ClickText(panel->chbIntroScan);
  EXPECT_TRUE(IntroScan().Active());
  EXPECT_TRUE(panel->edStartAt->isEnabled());

  // "Start at" shows minutes:seconds in its hours:minutes field.
  QTest::mouseClick(panel->edStartAt, Qt::LeftButton, {}, QPoint(6, panel->edStartAt->height() / 2));
  // Chosen explicitly, so the result does not depend on which section the click above hit. The
  // hour section holds the minutes: one step up adds 60 seconds, 90 becoming 150.
  panel->edStartAt->setCurrentSection(QDateTimeEdit::HourSection);
  QTest::keyClick(panel->edStartAt, Qt::Key_Up);
  EXPECT_EQ(panel->edStartAt->text(), "2:30");
  EXPECT_EQ(IntroScan().StartPos(), 150);
  panel->edStartAt->setCurrentSection(QDateTimeEdit::MinuteSection);
  // The minute section holds the seconds, so one step down takes 150 to 149.
  QTest::keyClick(panel->edStartAt, Qt::Key_Down);
  EXPECT_EQ(IntroScan().StartPos(), 149);

  // The duration takes 0 to 99: a third digit is refused.
  panel->edDuration->setFocus();
  // Selects the whole text, so that the typed digits replace the old number.
  QTest::keyClick(panel->edDuration, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(panel->edDuration, "150");
  // "1" and "15" are accepted; the "0" would make 150, above the maximum of 99, and is dropped.
  EXPECT_EQ(panel->edDuration->value(), 15);
  QTest::keyClick(panel->edDuration, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(panel->edDuration, "42");
  EXPECT_EQ(IntroScan().Duration(), 42);

  // Library continuation, by its second line of text; backwards.
  ClickText(panel->chbDBPLay, true);
  EXPECT_TRUE(NewFileProvider().DBPlay());
  ClickText(panel->chbBackwards);
  EXPECT_TRUE(Player().BackWards());
  ClickText(panel->chbBackwards);
  EXPECT_FALSE(Player().BackWards());

  StoreAndClose();
  auto intro = Section("IntroScan");
  EXPECT_EQ(intro->ReadString("Active"), "True");
  EXPECT_EQ(intro->ReadInteger("StartPos"), 149);
  EXPECT_EQ(intro->ReadInteger("Duration"), 42);
  EXPECT_EQ(Section("NewFileProvider")->ReadString("DBPlay"), "True");
  // The player was freed by StoreAndClose, so this speed is read back from the store: the 200 set
  // with the End key.
  EXPECT_EQ(Player().Speed(), 200);
}

}  // namespace
