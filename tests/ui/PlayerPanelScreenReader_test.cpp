// The player panel as a screen reader meets it: the panel in a window of its
// own on a virtual X display, read from another process over the
// accessibility bus, and clicked with real X input.
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include "support/AccessibleDesktop.h"
#include "support/TestEnv.h"

namespace {

const kvtest::AccessibleNode* Find(const std::vector<kvtest::AccessibleNode>& tree, const QString& role,
                                   const QString& name) {
  for (const auto& node : tree)
    if ((role.isEmpty() || node.Role == role) && node.Name == name) return &node;
  return nullptr;
}

class PlayerPanelScreenReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.Start()) << desktop.Error().toStdString();
    window.setProcessEnvironment(desktop.Environment());
    window.start(QStringLiteral(KIVO_BINARY_DIR "/tests/playerpanel_window"));
    ASSERT_TRUE(window.waitForStarted(10000));
    ASSERT_TRUE(WaitForLine("ready"));
  }

  void TearDown() override {
    if (window.state() != QProcess::NotRunning) {
      ::kill(pid_t(window.processId()), SIGTERM);
      if (!window.waitForFinished(5000)) window.kill();
      window.waitForFinished(3000);
    }
  }

  // Waits for the window to report a line; earlier lines are passed over.
  bool WaitForLine(const QString& line) {
    return kvtest::WaitFor(
        [&] {
          window.waitForReadyRead(50);
          while (window.canReadLine())
            if (QString::fromUtf8(window.readLine()).trimmed() == line) return true;
          return false;
        },
        15000);
  }

  std::vector<kvtest::AccessibleNode> TreeWith(const QString& role, const QString& name) {
    std::vector<kvtest::AccessibleNode> tree;
    kvtest::WaitFor([&] {
      tree = desktop.Tree(QStringLiteral("playerpanel_window"));
      return Find(tree, role, name) != nullptr;
    }, 15000);
    return tree;
  }

  kvtest::AccessibleDesktop desktop;
  QProcess window;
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
    const auto* node = Find(tree, QLatin1String(row.role), QLatin1String(row.name));
    ASSERT_NE(node, nullptr);
    if (row.description) {
      EXPECT_EQ(node->Description, QLatin1String(row.description));
    }
  }
  for (const char* symbol : {"9", "4", ";", "<", ":"}) EXPECT_EQ(Find(tree, QString(), QLatin1String(symbol)), nullptr);
  const auto* volume = Find(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
  EXPECT_EQ(volume->Minimum, QStringLiteral("0"));
  EXPECT_EQ(volume->Maximum, QStringLiteral("100"));
  EXPECT_NE(Find(tree, QString(), QStringLiteral("Mute")), nullptr);
  EXPECT_NE(Find(tree, QString(), QStringLiteral("Graphic Display")), nullptr);
}

TEST_F(PlayerPanelScreenReaderTest, ARealClickOnTheVolumePictureMutes) {
  const auto tree = TreeWith(QString(), QStringLiteral("Mute"));
  const auto* mute = Find(tree, QString(), QStringLiteral("Mute"));
  ASSERT_NE(mute, nullptr);
  ASSERT_TRUE(desktop.Click(mute->Extents.center()));
  EXPECT_TRUE(WaitForLine("muted"));
  // Another point of the picture: a move to where the pointer is already
  // never ends for xdotool's --sync.
  ASSERT_TRUE(desktop.Click(mute->Extents.center() + QPoint(2, 2)));
  EXPECT_TRUE(WaitForLine("unmuted"));
}

}  // namespace
