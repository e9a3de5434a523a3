/*
 * Gives the tests their folders, whole-file reading and writing, and a timed run of the event
 * loop. The folder getters read environment variables that the test main sets before it starts the
 * tests. FreshFolder() names a folder after the running test and has MakeFolder() create it below
 * TempRoot().
 */
#include "TestEnv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

namespace kvtest {

QString TempRoot() { return qEnvironmentVariable("KIVO_TEST_ROOT"); }
QString HomeFolder() { return qEnvironmentVariable("KIVO_HOME"); }
QString ConfigFolder() { return qEnvironmentVariable("XDG_CONFIG_HOME"); }
QString RuntimeFolder() { return qEnvironmentVariable("XDG_RUNTIME_DIR"); }

QString MakeFolder(const QString& name) {
  const QString path = TempRoot() + QLatin1Char('/') + name;
  // Makes missing parent folders too; a folder that exists keeps its contents.
  QDir().mkpath(path);
  return path;
}

QString FreshFolder(const QString& suffix) {
  // Null outside a running test, so FreshFolder() may be called from SetUp() or a test body, not
  // from static setup.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return MakeFolder(QString::fromLatin1(info->test_suite_name()) + QLatin1Char('_') +
                    QString::fromLatin1(info->name()) + suffix);
}

QByteArray ReadBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WriteBytes(const QString& path, const QByteArray& data) {
  QFile f(path);
  // A short write counts as failure too.
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QString ReadTextFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

void WriteTextFile(const QString& path, const QString& text) {
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text.toUtf8());
}

void ProcessEventsFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

}  // namespace kvtest
