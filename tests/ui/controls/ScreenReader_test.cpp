// Our own controls as a screen reader meets them: a real window on a virtual
// X display, read from another process over the accessibility bus, and
// clicked with real X input.
#include <gtest/gtest.h>

#include "support/DesktopProgramTest.h"

namespace {

using kvtest::FindNode;

class ScreenReaderTest : public kvtest::DesktopProgramTest {
 protected:
  ScreenReaderTest()
      : DesktopProgramTest(QStringLiteral(KIVO_BINARY_DIR "/tests/controls_window"), QStringLiteral("controls_window")) {}
};

TEST_F(ScreenReaderTest, ReadsTheNamesRolesAndValuesAPersonWouldSay) {
  const auto tree = TreeWith(QStringLiteral("push button"), QStringLiteral("Play"));
  ASSERT_FALSE(tree.empty()) << "the window never reached the accessibility bus";

  // The symbol button is named after its command, never after its symbol.
  const auto* play = FindNode(tree, QStringLiteral("push button"), QStringLiteral("Play"));
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->Description, QStringLiteral("Start or restart playback"));
  EXPECT_EQ(FindNode(tree, QStringLiteral("push button"), QStringLiteral("4")), nullptr);

  const auto* repeat = FindNode(tree, QStringLiteral("check box"), QStringLiteral("Repeat"));
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->Description, QStringLiteral("Repeat current track"));

  const auto* volume = FindNode(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->Value, QStringLiteral("30"));
  EXPECT_EQ(volume->Minimum, QStringLiteral("0"));
  EXPECT_EQ(volume->Maximum, QStringLiteral("100"));

  EXPECT_NE(FindNode(tree, QStringLiteral("label"), QStringLiteral("Some Artist - Some Title")), nullptr);
}

TEST_F(ScreenReaderTest, RealClicksAtTheReportedPlacesActAndTheValueFollows) {
  const auto tree = TreeWith(QStringLiteral("slider"), QStringLiteral("Volume"));
  const auto* play = FindNode(tree, QStringLiteral("push button"), QStringLiteral("Play"));
  const auto* repeat = FindNode(tree, QStringLiteral("check box"), QStringLiteral("Repeat"));
  const auto* volume = FindNode(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
  ASSERT_TRUE(play && repeat && volume);

  // Where the screen reader says a control is, a click reaches it.
  ASSERT_TRUE(desktop.Click(play->Extents.center()));
  EXPECT_TRUE(WaitForLine("Play"));
  ASSERT_TRUE(desktop.Click(repeat->Extents.center()));
  EXPECT_TRUE(WaitForLine("Repeat on"));

  // A click on the far right of the track moves the thumb to the end, and the
  // value read from outside follows.
  const QPoint end(volume->Extents.right() - 1, volume->Extents.center().y());
  ASSERT_TRUE(desktop.Click(end));
  EXPECT_TRUE(WaitForLine("Volume 100"));
  const auto after = TreeWith(QStringLiteral("slider"), QStringLiteral("Volume"));
  const auto* moved = FindNode(after, QStringLiteral("slider"), QStringLiteral("Volume"));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Value, QStringLiteral("100"));
}

}  // namespace
