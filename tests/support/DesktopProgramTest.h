// A test that starts one of our programs on a desktop as a person with a
// screen reader meets it (AccessibleDesktop): the program reports on
// standard output, one line each, "ready" first; the test reads its windows
// over the accessibility bus and stops it by process id.
#pragma once

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "support/AccessibleDesktop.h"
#include "support/TestEnv.h"

namespace kvtest {

// The node of that role (any role when empty) and name, or none.
inline const AccessibleNode* FindNode(const std::vector<AccessibleNode>& tree, const QString& role,
                                      const QString& name) {
  for (const auto& node : tree)
    if ((role.isEmpty() || node.Role == role) && node.Name == name) return &node;
  return nullptr;
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  // A program that saves on its way out may take a while on a loaded machine.
  static constexpr int kEndMs = 30000;

  // program: the file to start; applicationName: the name it shows on the bus.
  DesktopProgramTest(QString program, QString applicationName)
      : m_program(std::move(program)), m_applicationName(std::move(applicationName)) {}

  void SetUp() override {
    StartDesktop();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StartProgram());
    ASSERT_TRUE(WaitForLine("ready"));
  }

  void TearDown() override { StopProgram(); }

  void StartDesktop() { ASSERT_TRUE(desktop.Start()) << desktop.Error().toStdString(); }

  // Starts the program on the desktop (again, once it has ended).
  bool StartProgram() {
    window.setProcessEnvironment(desktop.Environment());
    window.start(m_program);
    return window.waitForStarted(10000);
  }

  // Asks the program to end by its process id and waits for it, killing it
  // when it does not end.
  void StopProgram() {
    if (window.state() == QProcess::NotRunning) return;
    ::kill(pid_t(window.processId()), SIGTERM);
    if (!window.waitForFinished(kEndMs)) window.kill();
    window.waitForFinished(3000);
  }

  // Waits for the program to report a line; earlier lines are passed over.
  bool WaitForLine(const QString& line) {
    return WaitFor(
        [&] {
          window.waitForReadyRead(50);
          while (window.canReadLine())
            if (QString::fromUtf8(window.readLine()).trimmed() == line) return true;
          return false;
        },
        15000);
  }

  // The program's tree once it holds that node (or after 15 s).
  std::vector<AccessibleNode> TreeWith(const QString& role, const QString& name) {
    std::vector<AccessibleNode> tree;
    WaitFor([&] {
      tree = desktop.Tree(m_applicationName);
      return FindNode(tree, role, name) != nullptr;
    }, 15000);
    return tree;
  }

  AccessibleDesktop desktop;
  QProcess window;

 private:
  QString m_program;
  QString m_applicationName;
};

}  // namespace kvtest
