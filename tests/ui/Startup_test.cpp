// The program as a user starts it: real processes of KivoV2, on the offscreen
// platform, each test in folders of its own.
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/Core_kv.h"
#include "core/Settings_kv.h"
#include "registry/Registry.h"
#include "support/TestEnv.h"
#include "ui/SplashFrm.h"

namespace {

const QString kProgram = QStringLiteral(KIVO_BINARY_DIR "/src/KivoV2");

// Whether some process holds the single-instance lock now.
bool LockHeld() {
  const QByteArray name = QFile::encodeName(TkvInstanceLock::LockFileName());
  const int fd = ::open(name.constData(), O_RDWR);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

class Program {
 public:
  Program() {
    m_process.setProgram(kProgram);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  }
  ~Program() {
    if (m_process.state() != QProcess::NotRunning) {
      ::kill(pid_t(m_process.processId()), SIGKILL);
      m_process.waitForFinished(5000);
    }
  }
  QProcess& process() { return m_process; }
  bool Start() {
    m_process.start();
    return m_process.waitForStarted(10000);
  }

 private:
  QProcess m_process;
};

QString HomeFile(const QString& name) { return kvtest::HomeFolder() + "/" + name; }

TEST(Startup, ASecondCopyEndsAtOnceAndLeavesTheFirstAlone) {
  Program first;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(kvtest::WaitFor([] { return LockHeld(); }, 20000));
  ASSERT_TRUE(kvtest::WaitFor([] { return QFile::exists(HomeFile("logs/Application.log")); }));

  // The desk band reads the store while the program runs.
  ASSERT_TRUE(kvtest::WaitFor([] {
    auto reg = OpenSettingsRegistry(true);
    return reg->OpenKey("\\", false) && reg->ValueExists("Version");
  }));
  {
    auto reg = OpenSettingsRegistry(true);
    ASSERT_TRUE(reg->OpenKey("\\", false));
    EXPECT_EQ(reg->ReadString("Version"), "2.0.0.440");
  }

  Program second;
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.process().waitForFinished(20000));
  EXPECT_EQ(second.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.process().exitCode(), 0);
  EXPECT_FALSE(QFile::exists(HomeFile("logs/Errors.log"))) << "the second copy rotated the log";
  EXPECT_EQ(first.process().state(), QProcess::Running);
  EXPECT_TRUE(LockHeld());

  // Ending the session closes the window and runs the whole shutdown.
  ::kill(pid_t(first.process().processId()), SIGTERM);
  ASSERT_TRUE(first.process().waitForFinished(20000));
  EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.process().exitCode(), 0);
  EXPECT_FALSE(LockHeld());

  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\Application", false));
  EXPECT_EQ(reg->ReadString("StartupUpdateCheck"), "True");
  EXPECT_EQ(reg->ReadInteger("AutoReclaimInterval"), 900000);
  ASSERT_TRUE(reg->OpenKey("\\MainForm", false));
  EXPECT_FALSE(reg->ReadBinary("Geometry").isEmpty());
}

TEST(Startup, ALeftOverUpdateIsDeletedAndOldSettingsUpgraded) {
  QDir().mkpath(kvtest::HomeFolder());
  kvtest::WriteTextFile(HomeFile("_update.run"), "installer");
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\", true));
    reg->WriteString("Version", "2.0.0.260");
    ASSERT_TRUE(reg->OpenKey("\\Application", true));
    reg->WriteString("ShowTrayIcon", "True");
  }
  Program program;
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(kvtest::WaitFor([] { return QDir(HomeFile("tmp")).exists(); }, 20000));
  ASSERT_TRUE(kvtest::WaitFor([] { return !QFile::exists(HomeFile("_update.run")); }));
  ::kill(pid_t(program.process().processId()), SIGTERM);
  ASSERT_TRUE(program.process().waitForFinished(20000));
  EXPECT_EQ(program.process().exitCode(), 0);
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\", false));
  EXPECT_EQ(reg->ReadString("Version"), "2.0.0.440");
  ASSERT_TRUE(reg->OpenKey("\\Application", false));
  EXPECT_EQ(reg->ReadString("TrayVisible"), "ivAlways");
  EXPECT_FALSE(reg->ValueExists("ShowTrayIcon"));
}

TEST(Splash, ClosesOnTheTickAfterItIsToldAndHidesWhenClicked) {
  QPointer<TkvSplashForm> splash = new TkvSplashForm();
  splash->show();
  EXPECT_TRUE(splash->testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(splash->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
  QTest::mouseClick(splash.data(), Qt::LeftButton);
  EXPECT_FALSE(splash->isVisible());
  splash->CloseSoon();
  ASSERT_TRUE(kvtest::WaitFor([&] { return splash.isNull(); }, 2500));
}

}  // namespace
