/*
 * Drives the buttons with made-up mouse, key and context menu events and checks hovering,
 * pressing, clicking, toggling and dragging. Most tests build a ButtonFixture, put the cursor
 * somewhere, send input and then read Hot(), Pressed() and the number of Clicked signals. Hovering
 * depends on where the cursor really is, so tests that click with the mouse move it over the
 * button first. The thumb reports through callbacks instead, which its test collects in local
 * variables.
 */
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QSignalSpy>

#include "ControlsTest.h"
#include "ui/controls/kvButtons.h"

using kvtest::MakeWindow;
using kvtest::ShowWindow;

namespace {

// The order of the members matters: the window must exist before its child, and the button before
// the spy that listens to it. Destruction runs backwards, so the control leaves the window before
// the window goes and is not deleted by it.
struct ButtonFixture {
  std::unique_ptr<QWidget> window = MakeWindow();
  TkvTextSpeedButton control{window.get()};
  TkvTextSpeedButton* button = &control;
  QSignalSpy clicks{button, &TkvCustomButton::Clicked};

  ButtonFixture() {
    button->setGeometry(40, 40, 60, 24);
    button->SetCaption(QStringLiteral("Play"));
    ShowWindow(window.get());
    // Parks the cursor once the window is up, so that each test starts with a button that is not
    // hot.
    kvtest::CursorAway();
  }

  // Both points are in the button's own coordinates: with a size of 60 by 24 the centre is (30,
  // 12) and the outside point (90, 12).
  QPoint Centre() const { return QPoint(button->width() / 2, button->height() / 2); }
  QPoint Outside() const { return QPoint(button->width() + 30, button->height() / 2); }
};

}  // namespace

TEST(ButtonTest, HoverFollowsTheCursor) {
  ButtonFixture f;
  EXPECT_FALSE(f.button->Hot());
  kvtest::CursorTo(f.button, f.Centre());
  EXPECT_TRUE(f.button->Hot());
  kvtest::CursorTo(f.button, f.Outside());
  EXPECT_FALSE(f.button->Hot());
  kvtest::CursorTo(f.button, f.Centre());
  kvtest::CursorAway();
  EXPECT_FALSE(f.button->Hot());
}

// A move the button saw while the cursor is really elsewhere: its leave never
// comes, as when a window opened above it.
void UnnoticedHover(TkvCustomButton* button, QPoint at) {
  // Goes straight to the button and leaves the real cursor where the fixture parked it.
  QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(button->mapToGlobal(at)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(button, &move);
  // Without this check the callers would pass on a button that had never become hot.
  ASSERT_TRUE(button->Hot());
}

TEST(ButtonTest, TheHoverTimerEndsAnUnnoticedHover) {
  ButtonFixture f;
  UnnoticedHover(f.button, f.Centre());
  // The wait runs the event loop so that timers can fire. No further mouse input is sent, so the
  // button has to notice by itself, within a second.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.button->Hot(); }, 1000));
}

TEST(ButtonTest, APaintEndsAnUnnoticedHover) {
  ButtonFixture f;
  UnnoticedHover(f.button, f.Centre());
  // Rendering into a pixmap makes the button paint at once. The event loop is not entered in
  // between, so the hover timer cannot be what ends the hover.
  f.button->grab();
  EXPECT_FALSE(f.button->Hot());
}

TEST(ButtonTest, PressAndReleaseInsideClicks) {
  ButtonFixture f;
  kvtest::CursorTo(f.button, f.Centre());
  QTest::mousePress(f.button, Qt::LeftButton, {}, f.Centre());
  EXPECT_TRUE(f.button->Pressed());
  QTest::mouseRelease(f.button, Qt::LeftButton, {}, f.Centre());
  EXPECT_FALSE(f.button->Pressed());
  EXPECT_EQ(f.clicks.size(), 1);
}

TEST(ButtonTest, ReleaseOutsideDoesNotClick) {
  ButtonFixture f;
  kvtest::CursorTo(f.button, f.Centre());
  QTest::mousePress(f.button, Qt::LeftButton, {}, f.Centre());
  QTest::mouseMove(f.button, f.Outside());
  EXPECT_FALSE(f.button->Hot());
  // Leaving with the button held down ends the hover but not the press, which is what allows a
  // return to the button to count as a click in the next test.
  EXPECT_TRUE(f.button->Pressed());
  QTest::mouseRelease(f.button, Qt::LeftButton, {}, f.Outside());
  EXPECT_FALSE(f.button->Pressed());
  EXPECT_EQ(f.clicks.size(), 0);
}

TEST(ButtonTest, BackInsideBeforeTheReleaseClicks) {
  ButtonFixture f;
  kvtest::CursorTo(f.button, f.Centre());
  QTest::mousePress(f.button, Qt::LeftButton, {}, f.Centre());
  QTest::mouseMove(f.button, f.Outside());
  QTest::mouseMove(f.button, f.Centre());
  EXPECT_TRUE(f.button->Hot());
  QTest::mouseRelease(f.button, Qt::LeftButton, {}, f.Centre());
  EXPECT_EQ(f.clicks.size(), 1);
}

TEST(ButtonTest, OnlyTheLeftButtonPresses) {
  ButtonFixture f;
  // MouseDown is reported for the right button too, so it does not tell that a click is under way.
  // Only Clicked is kept to the left button.
  QSignalSpy downs(f.button, &TkvCustomButton::MouseDown);
  kvtest::CursorTo(f.button, f.Centre());
  QTest::mouseClick(f.button, Qt::RightButton, {}, f.Centre());
  EXPECT_EQ(downs.size(), 1);
  EXPECT_EQ(f.clicks.size(), 0);
}

TEST(ButtonTest, ClickTriggersTheAction) {
  ButtonFixture f;
  QAction action(QStringLiteral("&Play"));
  QSignalSpy triggered(&action, &QAction::triggered);
  // The button now stands for the action: a click triggers it, and enabling or disabling the
  // action does the same to the button.
  f.button->SetAction(&action);
  kvtest::CursorTo(f.button, f.Centre());
  QTest::mouseClick(f.button, Qt::LeftButton, {}, f.Centre());
  EXPECT_EQ(triggered.size(), 1);
  // The button follows the action's state.
  action.setEnabled(false);
  EXPECT_FALSE(f.button->isEnabled());
  action.setEnabled(true);
  EXPECT_TRUE(f.button->isEnabled());
}

TEST(ButtonTest, SpaceAndEnterClickAFocusedButton) {
  ButtonFixture f;
  EXPECT_TRUE(f.button->focusPolicy() & Qt::TabFocus);
  f.button->setFocus();
  ASSERT_TRUE(f.button->hasFocus());
  QTest::keyClick(f.button, Qt::Key_Space);
  QTest::keyClick(f.button, Qt::Key_Return);
  QTest::keyClick(f.button, Qt::Key_Enter);
  // A key that must do nothing: four keys are sent and three clicks expected.
  QTest::keyClick(f.button, Qt::Key_A);
  EXPECT_EQ(f.clicks.size(), 3);
}

TEST(ButtonTest, ToggleRules) {
  struct Case {
    const char* name;
    bool canToggle;
    bool set;
    bool expected;
  } cases[] = {
      {"cannot toggle, set on", false, true, false},
      {"can toggle, set on", true, true, true},
      {"can toggle, set off", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkvTextSpeedButton button;
    button.SetCanToggle(c.canToggle);
    button.SetIsToggled(c.set);
    EXPECT_EQ(button.IsToggled(), c.expected);
  }
  TkvTextSpeedButton button;
  button.SetCanToggle(true);
  button.SetIsToggled(true);
  // Taking away the ability to toggle also clears a toggle that is on, so no button stays on that
  // could not be switched off.
  button.SetCanToggle(false);
  EXPECT_FALSE(button.IsToggled());
}

TEST(ButtonTest, AToggleButtonFollowsACheckableAction) {
  ButtonFixture f;
  QAction mute(QStringLiteral("&Mute"));
  mute.setCheckable(true);
  f.button->SetCanToggle(true);
  // The caption was already set by the fixture, so the action does not replace it. Each click
  // triggers the action, which flips its check mark, and the button's toggle follows: on after the
  // first click, off after the second.
  f.button->SetAction(&mute);
  kvtest::CursorTo(f.button, f.Centre());
  QTest::mouseClick(f.button, Qt::LeftButton, {}, f.Centre());
  EXPECT_TRUE(mute.isChecked());
  EXPECT_TRUE(f.button->IsToggled());
  QTest::mouseClick(f.button, Qt::LeftButton, {}, f.Centre());
  EXPECT_FALSE(f.button->IsToggled());
  // Its own caption stays; an empty one would take the action's.
  EXPECT_EQ(f.button->Caption(), QStringLiteral("Play"));
  // Has no caption of its own, so it takes the action's text, with the accelerator mark still in
  // it.
  TkvTextSpeedButton bare;
  bare.SetAction(&mute);
  EXPECT_EQ(bare.Caption(), QStringLiteral("&Mute"));
}

TEST(ButtonTest, ContextMenuOpensAtTheBottomLeftCorner) {
  ButtonFixture f;
  QMenu menu;
  menu.addAction(QStringLiteral("One"));
  f.button->SetPopupMenu(&menu);
  kvtest::CursorTo(f.button, f.Centre());
  ASSERT_TRUE(f.button->Hot());
  // Asks for the menu at the centre, to show that the place of the request does not decide where
  // the menu opens. With a height of 24 it belongs at (0, 24) in the button's coordinates.
  QContextMenuEvent request(QContextMenuEvent::Mouse, f.Centre(), f.button->mapToGlobal(f.Centre()));
  QCoreApplication::sendEvent(f.button, &request);
  EXPECT_TRUE(request.isAccepted());
  // The cursor is still over the button, so it is the opening of the menu that ends the hover.
  EXPECT_FALSE(f.button->Hot());
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }));
  EXPECT_EQ(menu.pos(), f.button->mapToGlobal(QPoint(0, f.button->height())));
  menu.close();
}

TEST(ButtonTest, ThumbReportsDragDistanceAndRelease) {
  auto window = MakeWindow();
  TkvThumbButton thumb(window.get());
  thumb.setGeometry(10, 10, 10, 20);
  std::vector<QPoint> drags;
  int releases = 0;
  // The callback gets the distance from the point of the press, not a position. Pressed at (4, 6)
  // and moved to (9, 2), the thumb reports 9 - 4 = 5 and 2 - 6 = -4.
  thumb.SetOnDrag([&](int dx, int dy) { drags.emplace_back(dx, dy); });
  thumb.SetOnRelease([&](TkvThumbButton* sender) {
    EXPECT_EQ(sender, &thumb);
    ++releases;
  });
  ShowWindow(window.get());
  QTest::mousePress(&thumb, Qt::LeftButton, {}, QPoint(4, 6));
  EXPECT_EQ(thumb.PressPoint(), QPoint(4, 6));
  QTest::mouseMove(&thumb, QPoint(9, 2));
  QTest::mouseRelease(&thumb, Qt::LeftButton, {}, QPoint(9, 2));
  // One move gives one report: the release at the same point must not add another.
  ASSERT_EQ(drags.size(), 1u);
  EXPECT_EQ(drags[0], QPoint(5, -4));
  EXPECT_EQ(releases, 1);
  // A release without a press is no drag's end.
  QTest::mouseRelease(&thumb, Qt::LeftButton, {}, QPoint(9, 2));
  EXPECT_EQ(releases, 1);
  // Unlike the text buttons, the thumb does not take the keyboard focus, so it is no Tab stop.
  EXPECT_EQ(thumb.focusPolicy(), Qt::NoFocus);
}
