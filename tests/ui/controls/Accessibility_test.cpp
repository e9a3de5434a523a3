/*
 * Checks what Qt's accessibility layer reports about the custom controls. A widget's
 * QAccessibleInterface is fetched and its answers are compared with what was set on the control;
 * the value and action interfaces are then used the other way round, to change or click the
 * control. The accessible names expected here are captions or command texts with the accelerator
 * marks taken out, and the last test covers that step alone through StripAccelerator. No window is
 * shown in these tests.
 */
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAction>
#include <QSignalSpy>

#include "ControlsTest.h"
#include "ui/controls/kvAccessible.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

namespace {

// This font draws plain letters and digits as pictures, so a caption set in it is no use when read
// aloud.
QFont Webdings() { return QFont(QStringLiteral("Webdings")); }

}  // namespace

// The controls are children of the window but are owned by unique_ptrs declared after it. They are
// destroyed first and leave the parent's child list, so the window does not delete them again.
TEST(AccessibilityTest, RolesNamesAndDescriptions) {
  QWidget window;
  QAction play(QStringLiteral("&Play"));
  play.setStatusTip(QStringLiteral("Starts playing the focused track"));
  QAction saveExit(QStringLiteral("Save && E&xit"));

  // The caption "4" must not become the name: the name comes from the action's text without its
  // mark, the description from its status tip.
  auto symbolWithAction = std::make_unique<TkvTextSpeedButton>(&window);
  symbolWithAction->setFont(Webdings());
  symbolWithAction->SetCaption(QStringLiteral("4"));
  symbolWithAction->SetAction(&play);

  auto textButton = std::make_unique<TkvTextSpeedButton>(&window);
  textButton->SetCaption(QStringLiteral("&Next"));
  textButton->setToolTip(QStringLiteral("Next track"));

  // With no action and only a symbol as caption, the hint is the one readable text, so it is
  // expected as name and description alike.
  auto symbolWithHint = std::make_unique<TkvTextSpeedButton>(&window);
  symbolWithHint->SetCaption(QStringLiteral("\u25A0"));
  symbolWithHint->setToolTip(QStringLiteral("Stop"));

  auto toggle = std::make_unique<TkvTextSpeedButton>(&window);
  toggle->SetCaption(QStringLiteral("Mute"));
  toggle->SetCanToggle(true);
  // Has to follow SetCanToggle(true), since a button that cannot toggle stays off when set on.
  toggle->SetIsToggled(true);

  auto ampersand = std::make_unique<TkvTextSpeedButton>(&window);
  ampersand->SetAction(&saveExit);

  auto slider = std::make_unique<TkvSlider>(&window);
  slider->setToolTip(QStringLiteral("Volume"));

  auto label = std::make_unique<TkvLabel>(QStringLiteral("Some artist"), &window);

  struct Case {
    const char* name;
    QWidget* widget;
    QAccessible::Role role;
    QString accessibleName;
    QString description;
  } cases[] = {
      {"symbol caption with a command", symbolWithAction.get(), QAccessible::Button, QStringLiteral("Play"),
       QStringLiteral("Starts playing the focused track")},
      {"text caption", textButton.get(), QAccessible::Button, QStringLiteral("Next"),
       QStringLiteral("Next track")},
      {"symbol caption, hint only", symbolWithHint.get(), QAccessible::Button, QStringLiteral("Stop"),
       QStringLiteral("Stop")},
      {"toggle", toggle.get(), QAccessible::CheckBox, QStringLiteral("Mute"), QString()},
      {"doubled mark", ampersand.get(), QAccessible::Button, QStringLiteral("Save & Exit"),
       QStringLiteral("Save & Exit")},
      {"slider", slider.get(), QAccessible::Slider, QStringLiteral("Volume"), QStringLiteral("Volume")},
      {"label", label.get(), QAccessible::StaticText, QStringLiteral("Some artist"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Qt keeps the returned interface in its own cache, so it is not deleted here.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(c.widget);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), c.role);
    EXPECT_EQ(iface->text(QAccessible::Name), c.accessibleName);
    EXPECT_EQ(iface->text(QAccessible::Description), c.description);
    // The label takes no input. The other rows must be reachable with the Tab key.
    if (c.role != QAccessible::StaticText) {
      EXPECT_TRUE(c.widget->focusPolicy() & Qt::TabFocus);
      EXPECT_TRUE(iface->state().focusable);
    }
  }
  // The same interface is read before and after the change, so its state has to be worked out at
  // each call and not stored when it is first queried.
  QAccessibleInterface* t = QAccessible::queryAccessibleInterface(toggle.get());
  EXPECT_TRUE(t->state().checkable);
  EXPECT_TRUE(t->state().checked);
  toggle->SetIsToggled(false);
  EXPECT_FALSE(t->state().checked);
}

TEST(AccessibilityTest, SliderValueAndRange) {
  struct Case {
    int min, max, position;
    // The last row sets a minimum of 10 and a maximum of 0, and the range must still be reported
    // in ascending order, as 0 to 10.
    int low, high;
  } cases[] = {{0, 50, 20, 0, 50}, {-12, 12, 3, -12, 12}, {10, 0, 4, 0, 10}};
  for (const Case& c : cases) {
    TkvSlider slider;
    slider.SetMin(c.min);
    slider.SetMax(c.max);
    slider.SetPosition(c.position);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&slider);
    ASSERT_NE(iface, nullptr);
    QAccessibleValueInterface* value = iface->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), c.position);
    EXPECT_EQ(value->minimumValue().toInt(), c.low);
    EXPECT_EQ(value->maximumValue().toInt(), c.high);
    // The thumb is part of the slider, not a child of its own.
    EXPECT_EQ(iface->childCount(), 0);
    // Created after the setup calls, so only the change made through the interface is counted. The
    // new value differs from the old in each row, for example -12 + 1 = -11 against 3, so exactly
    // one Change is due.
    QSignalSpy spy(&slider, &TkvSlider::Change);
    value->setCurrentValue(c.low + 1);
    EXPECT_EQ(slider.Position(), c.low + 1);
    EXPECT_EQ(spy.size(), 1);
  }
}

TEST(AccessibilityTest, PressActionClicks) {
  TkvTextSpeedButton button;
  button.SetCaption(QStringLiteral("Play"));
  QSignalSpy clicks(&button, &TkvCustomButton::Clicked);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&button);
  ASSERT_NE(iface, nullptr);
  QAccessibleActionInterface* actions = iface->actionInterface();
  ASSERT_NE(actions, nullptr);
  ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(clicks.size(), 1);
}

// A doubled mark leaves one ampersand and a single mark vanishes, so "Save && E&xit" gives "Save &
// Exit". A mark at the very end, with no letter after it, is dropped too.
TEST(AccessibilityTest, StripAccelerator) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"&Play", "Play"}, {"Play", "Play"}, {"Save && E&xit", "Save & Exit"}, {"End&", "End"}, {"", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(StripAccelerator(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}
