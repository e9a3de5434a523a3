// The program as a user starts it: real processes of KivoV2, on the offscreen
// platform, each test in folders of its own.
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <pwd.h>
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
  // extra: variables to set; a variable set to the empty text is removed.
  explicit Program(const QProcessEnvironment& extra = {}) {
    m_process.setProgram(kProgram);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const QString& name : extra.keys()) {
      if (extra.value(name).isEmpty()) env.remove(name);
      else env.insert(name, extra.value(name));
    }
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
  EXPECT_EQ(reg->ReadString("BarsSaved"), "True");
  EXPECT_EQ(reg->ReadString("MainPanelForm"), "mpfDatabase");
  EXPECT_GT(reg->ReadInteger("Right"), reg->ReadInteger("Left"));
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

// Folders of one run of the program: its home, its settings, its boxes.
struct RunFolders {
  QString home, config, store, messages;
  explicit RunFolders(const QString& base)
      : home(base + "/home"),
        config(base + "/config"),
        store(base + "/config/Zentar-Software/Kivo V2"),
        messages(base + "/messages.log") {}
  QProcessEnvironment Environment() const {
    QProcessEnvironment env;
    env.insert("KIVO_HOME", home);
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("KIVO_MESSAGE_LOG", messages);
    return env;
  }
  QString Log() const { return kvtest::ReadTextFile(home + "/logs/Application.log"); }
};

QStringList ErrorBoxes(const RunFolders& run) {
  return kvtest::ReadTextFile(run.messages).split('\n', Qt::SkipEmptyParts).filter(QRegularExpression("^Error\t"));
}

// A settings store that cannot be written when the program ends costs only
// the settings: the program still ends normally, saves its word lists, logs
// each failed save and tells the user once. Tests run as root, whom no
// permission stops, so the store is blocked by what stops root as well.
TEST(Startup, AStoreThatCannotBeWrittenAtTheEndCostsOnlyTheSettings) {
  const struct {
    const char* what;
    std::function<void(const RunFolders&)> block;
  } rows[] = {
      {"a file where the store's folder was",
       [](const RunFolders& run) {
         ASSERT_TRUE(QDir(run.store).removeRecursively());
         kvtest::WriteTextFile(run.store, "in the way");
       }},
      {"a folder where the store file was",
       [](const RunFolders& run) {
         const QString file = kvreg::Registry::StoreFileName(run.store);
         ASSERT_TRUE(QFile::remove(file));
         ASSERT_TRUE(QDir().mkpath(file));
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const RunFolders run(kvtest::FreshFolder(QString::number(&row - rows)));
    Program program(run.Environment());
    ASSERT_TRUE(program.Start());
    // The first timer of the running loop: the main window is up.
    ASSERT_TRUE(kvtest::WaitFor([&] { return run.Log().contains("Checking for a program update"); },
                                30000));
    ASSERT_TRUE(QFile::exists(kvreg::Registry::StoreFileName(run.store)));
    row.block(run);

    ::kill(pid_t(program.process().processId()), SIGTERM);
    ASSERT_TRUE(program.process().waitForFinished(20000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0);
    for (const char* list : {"LowerCaseWords.txt", "UpperCaseWords.txt", "ReplaceWords.txt",
                             "MaskedWords.txt"})
      EXPECT_TRUE(QFile::exists(run.home + "/data/" + list)) << list;
    const QStringList errors = ErrorBoxes(run);
    ASSERT_EQ(errors.size(), 1) << kvtest::ReadTextFile(run.messages).toStdString();
    EXPECT_TRUE(errors[0].startsWith("Error\tNot all settings could be saved:")) << errors[0].toStdString();
    EXPECT_TRUE(run.Log().contains("Error! Settings of Engine not saved")) << run.Log().toStdString();
    EXPECT_TRUE(run.Log().contains("Error! Window layout not saved")) << run.Log().toStdString();
  }
}

// A termination request while start-up waits in a real message box ends the
// program cleanly: the box goes, no later box is shown, what is loaded is
// saved, exit code 0.
TEST(Startup, ATerminationWhileAStartUpBoxWaitsEndsCleanly) {
  const struct {
    const char* what;
    std::function<void(const RunFolders&)> prepare;
    std::function<bool(const RunFolders&)> boxIsUp;
    bool boxesFollow;  // the warning of the sound server comes after it
  } rows[] = {
      {"the warning that no sound server answers", [](const RunFolders&) {},
       [](const RunFolders& run) { return QFile::exists(run.home + "/logs/Application.log"); },
       false},
      {"the notice of a library upgrade",
       [](const RunFolders& run) {
         kvreg::Registry reg(run.store, "Root");
         ASSERT_TRUE(reg.OpenKey("\\", true));
         reg.WriteString("Version", "2.0.0.360");
         ASSERT_TRUE(reg.OpenKey("\\DatabaseForm", true));
         reg.WriteString("ColumnData", "old columns");
       },
       [](const RunFolders& run) {
         kvreg::Registry reg(run.store, "Root", kvreg::Registry::Access::ReadOnly);
         return reg.OpenKey("\\DatabaseForm", false) && !reg.ValueExists("ColumnData");
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const QString base = kvtest::FreshFolder(QString::number(&row - rows));
    const RunFolders run(base);
    row.prepare(run);
    QProcessEnvironment env = run.Environment();
    env.insert("KIVO_MESSAGE_LOG", "");  // real boxes, which wait for a person
    // No sound server answers, and none is started for the program.
    kvtest::WriteTextFile(base + "/client.conf", "autospawn = no\n");
    env.insert("PULSE_CLIENTCONFIG", base + "/client.conf");
    env.insert("PULSE_SERVER", "unix:" + base + "/no-sound-server");
    Program program(env);
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(kvtest::WaitFor([&] { return row.boxIsUp(run); }, 30000));
    kvtest::ProcessEventsFor(300);

    ::kill(pid_t(program.process().processId()), SIGTERM);
    ASSERT_TRUE(program.process().waitForFinished(10000)) << "the box kept the program";
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0);
    kvreg::Registry reg(run.store, "Root", kvreg::Registry::Access::ReadOnly);
    EXPECT_TRUE(reg.KeyExists("\\Engine")) << "the settings of what was loaded are saved";
    EXPECT_FALSE(reg.KeyExists("\\MainForm")) << "it ended before the main window";
    EXPECT_TRUE(QFile::exists(run.home + "/data/ReplaceWords.txt"));
    if (row.boxesFollow) {
      EXPECT_TRUE(run.Log().contains("Warning not shown while ending")) << run.Log().toStdString();
    }
  }
}

// The start script on a machine where no sound server answers starts the
// user's PulseAudio before the program, says so in one line, and starts
// none when one answers. The script runs from a copy of the source tree whose
// dependency and build steps do nothing and whose program records whether a
// sound server answers it.
TEST(StartScript, StartsTheUsersSoundServerWhenNoneAnswers) {
  if (QStandardPaths::findExecutable("pulseaudio").isEmpty() ||
      QStandardPaths::findExecutable("pactl").isEmpty())
    GTEST_SKIP() << "PulseAudio is not installed";
  const QString tree = kvtest::FreshFolder();
  ASSERT_TRUE(QDir().mkpath(tree + "/scripts"));
  ASSERT_TRUE(QDir().mkpath(tree + "/build/src"));
  // This file is tests/ui/ of the source tree (its name may be relative to the build).
  const QString sourceTree =
      QDir::cleanPath(QDir(KIVO_BINARY_DIR).absoluteFilePath(QStringLiteral(__FILE__)) + "/../../..");
  ASSERT_TRUE(QFile::copy(sourceTree + "/scripts/start.sh", tree + "/scripts/start.sh"));
  kvtest::WriteTextFile(tree + "/scripts/install-deps.sh", "true\n");
  kvtest::WriteTextFile(tree + "/scripts/build.sh", "true\n");
  const QString heard = tree + "/heard";
  kvtest::WriteTextFile(tree + "/build/src/KivoV2",
                        "#!/bin/sh\n"
                        "if pactl info >/dev/null 2>&1; then echo sound >> '" + heard + "';\n"
                        "else echo silence >> '" + heard + "'; fi\n");
  QFile::setPermissions(tree + "/build/src/KivoV2", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // A user of its own: home and runtime folder, no server named, a display
  // and a session bus so the script starts neither.
  const QString runtime = tree + "/runtime";
  ASSERT_TRUE(QDir().mkpath(runtime));
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_CLIENTCONFIG",
                           "PULSE_COOKIE", "XDG_CONFIG_HOME"})
    env.remove(name);
  env.insert("HOME", tree + "/user");
  env.insert("XDG_RUNTIME_DIR", runtime);
  env.insert("DISPLAY", ":none");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tree + "/no-bus");

  auto runScript = [&] {
    QProcess script;
    script.setProcessEnvironment(env);
    script.start("bash", {tree + "/scripts/start.sh"});
    EXPECT_TRUE(script.waitForFinished(30000));
    EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
    return QString::fromLocal8Bit(script.readAllStandardOutput());
  };
  const QString pidFile = runtime + "/pulse/pid";
  // Stops the daemon the script started, by its process id.
  struct Stop {
    QString pidFile;
    ~Stop() {
      const qint64 pid = kvtest::ReadTextFile(pidFile).trimmed().toLongLong();
      if (pid <= 0) return;
      ::kill(pid_t(pid), SIGTERM);
      kvtest::WaitFor([pid] { return ::kill(pid_t(pid), 0) != 0; }, 5000);
    }
  } stop{pidFile};

  const QString first = runScript();
  const QString user = QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name);
  EXPECT_EQ(first.toStdString(), "No sound server answers: starting PulseAudio for " + user.toStdString() + "\n");
  const QString daemon = kvtest::ReadTextFile(pidFile).trimmed();
  EXPECT_FALSE(daemon.isEmpty());
  const QString second = runScript();
  EXPECT_EQ(second.toStdString(), "") << "one answers now: nothing to say or start";
  EXPECT_EQ(kvtest::ReadTextFile(pidFile).trimmed(), daemon);
  EXPECT_EQ(kvtest::ReadTextFile(heard).toStdString(), "sound\nsound\n");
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
