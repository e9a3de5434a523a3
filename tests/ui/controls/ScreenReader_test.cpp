// Our own controls as a screen reader meets them: a real window on a virtual
// X display, read from another process over the accessibility bus, and
// clicked with real X input.
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

#include "support/AccessibleDesktop.h"
#include "support/TestEnv.h"

namespace {

const kvtest::AccessibleNode* Find(const std::vector<kvtest::AccessibleNode>& tree, const QString& role,
                                   const QString& name) {
  for (const auto& node : tree)
    if (node.Role == role && node.Name == name) return &node;
  return nullptr;
}

class ScreenReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop.Start()) << desktop.Error().toStdString();
    window.setProcessEnvironment(desktop.Environment());
    window.start(QStringLiteral(KIVO_BINARY_DIR "/tests/controls_window"));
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
      tree = desktop.Tree(QStringLiteral("controls_window"));
      return Find(tree, role, name) != nullptr;
    }, 15000);
    return tree;
  }

  kvtest::AccessibleDesktop desktop;
  QProcess window;
};

TEST_F(ScreenReaderTest, ReadsTheNamesRolesAndValuesAPersonWouldSay) {
  const auto tree = TreeWith(QStringLiteral("push button"), QStringLiteral("Play"));
  ASSERT_FALSE(tree.empty()) << "the window never reached the accessibility bus";

  // The symbol button is named after its command, never after its symbol.
  const auto* play = Find(tree, QStringLiteral("push button"), QStringLiteral("Play"));
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->Description, QStringLiteral("Start or restart playback"));
  EXPECT_EQ(Find(tree, QStringLiteral("push button"), QStringLiteral("4")), nullptr);

  const auto* repeat = Find(tree, QStringLiteral("check box"), QStringLiteral("Repeat"));
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->Description, QStringLiteral("Repeat current track"));

  const auto* volume = Find(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->Value, QStringLiteral("30"));
  EXPECT_EQ(volume->Minimum, QStringLiteral("0"));
  EXPECT_EQ(volume->Maximum, QStringLiteral("100"));

  EXPECT_NE(Find(tree, QStringLiteral("label"), QStringLiteral("Some Artist - Some Title")), nullptr);
}

TEST_F(ScreenReaderTest, RealClicksAtTheReportedPlacesActAndTheValueFollows) {
  const auto tree = TreeWith(QStringLiteral("slider"), QStringLiteral("Volume"));
  const auto* play = Find(tree, QStringLiteral("push button"), QStringLiteral("Play"));
  const auto* repeat = Find(tree, QStringLiteral("check box"), QStringLiteral("Repeat"));
  const auto* volume = Find(tree, QStringLiteral("slider"), QStringLiteral("Volume"));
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
  const auto* moved = Find(after, QStringLiteral("slider"), QStringLiteral("Volume"));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Value, QStringLiteral("100"));
}

}  // namespace
