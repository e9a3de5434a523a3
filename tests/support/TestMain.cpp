// Test main: gives the process its own folders, then starts a QApplication on
// the offscreen platform so that events, timers and widgets all work.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  QTemporaryDir root(QDir::tempPath() + QLatin1String("/kivo-test-XXXXXX"));
  if (!root.isValid()) return 2;
  const QString base = root.path();
  auto setFolder = [&base](const char* var, const char* sub, QFile::Permissions perms) {
    const QString path = base + QLatin1Char('/') + QLatin1String(sub);
    QDir().mkpath(path);
    QFile::setPermissions(path, perms);
    qputenv(var, QFile::encodeName(path));
  };
  qputenv("KIVO_TEST_ROOT", QFile::encodeName(base));
  setFolder("KIVO_HOME", "home", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setFolder("XDG_CONFIG_HOME", "config", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setFolder("XDG_DATA_HOME", "data", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setFolder("XDG_RUNTIME_DIR", "runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Boxes are recorded, never shown: no test waits for a person.
  qputenv("KIVO_MESSAGE_LOG", QFile::encodeName(base + QLatin1String("/messages.log")));

  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
