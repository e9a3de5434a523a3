// The player panel as a screen reader meets it: the panel in a window of its
// own on a virtual X display, read from another process over the
// accessibility bus, and clicked with real X input.
#include <gtest/gtest.h>

#include "support/DesktopProgramTest.h"

namespace {

using kvtest::FindNode;

class PlayerPanelScreenReaderTest : public kvtest::DesktopProgramTest {
 protected:
  PlayerPanelScreenReaderTest()
      : DesktopProgramTest(QStringLiteral(KIVO_BINARY_DIR "/tests/playerpanel_window"),
                           QStringLiteral("playerpanel_window")) {}
};

TEST_F(PlayerPanelScreenReaderTest, ReadsTheButtonsSlidersAndBoxByWhatTheyDo) {
  const auto tree = TreeWith(QStringLiteral("slider"), QStringLiteral("Position"));
  ASSERT_FALSE(tree.empty()) << "the window never reached the accessibility bus";
  struct Row {
    const char* role;
    const char* name;
    const char* description;
  };
  // The toggling buttons are check buttons; none is named after its symbol.
  const Row rows[] = {
      {"push button", "Back", "Play previous next"},
      {"check box", "Play", "Start or restart playback"},
      {"check box", "Pause", "Pause playback"},
      {"push button", "Stop", "Stop playback"},
      {"push button", "Next", "Play next track"},
      {"slider", "Volume", "Volume"},
      {"slider", "Position", "Position"},
      {"check box", "Smart volume", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* node = FindNode(tree, QLatin1String(row.role), QLatin1String(row.name));
    ASSERT_NE(node, nullptr);
    if (row.description) {
      EXPECT_EQ(node->Description, QLatin1String(row.description));
    }
  }
  for (const char* symbol : {"9", "4", ";", "<", ":"}) EXPECT_EQ(FindNode(tree, QString(), QLatin1String(symbol)), nullptr);
  const auto* volume = FindNode(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
  EXPECT_EQ(volume->Minimum, QStringLiteral("0"));
  EXPECT_EQ(volume->Maximum, QStringLiteral("100"));
  EXPECT_NE(FindNode(tree, QString(), QStringLiteral("Mute")), nullptr);
  EXPECT_NE(FindNode(tree, QString(), QStringLiteral("Graphic Display")), nullptr);
}

TEST_F(PlayerPanelScreenReaderTest, ARealClickOnTheVolumePictureMutes) {
  const auto tree = TreeWith(QString(), QStringLiteral("Mute"));
  const auto* mute = FindNode(tree, QString(), QStringLiteral("Mute"));
  ASSERT_NE(mute, nullptr);
  ASSERT_TRUE(desktop.Click(mute->Extents.center()));
  EXPECT_TRUE(WaitForLine("muted"));
  // Another point of the picture: a move to where the pointer is already
  // never ends for xdotool's --sync.
  ASSERT_TRUE(desktop.Click(mute->Extents.center() + QPoint(2, 2)));
  EXPECT_TRUE(WaitForLine("unmuted"));
}

}  // namespace
