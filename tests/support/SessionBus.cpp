#include "SessionBus.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

#include "TestEnv.h"

namespace kvtest {

SessionBus::SessionBus() = default;
SessionBus::~SessionBus() { Stop(); }

bool SessionBus::Start() {
  // Socket paths are short: a folder of its own right below the test root.
  const QString folder = MakeFolder(QStringLiteral("bus"));
  const QString socket = folder + QStringLiteral("/bus.sock");
  QFile::remove(socket);  // left by a bus of an earlier test in this process
  m_daemon = std::make_unique<QProcess>();
  // The daemon dies with the test process, even when that crashes.
  m_daemon->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  m_daemon->setProgram(QStringLiteral("dbus-daemon"));
  m_daemon->setArguments({"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
  m_daemon->setStandardOutputFile(folder + "/daemon.log");
  m_daemon->setStandardErrorFile(folder + "/daemon.log");
  m_daemon->start();
  if (!m_daemon->waitForStarted(10000)) return false;
  QElapsedTimer timer;
  timer.start();
  while (!QFile::exists(socket)) {
    if (timer.elapsed() > 10000 || m_daemon->state() == QProcess::NotRunning) {
      Stop();
      return false;
    }
    QThread::msleep(10);
  }
  m_address = "unix:path=" + socket;
  qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toUtf8());
  return true;
}

void SessionBus::Stop() {
  if (!m_daemon) return;
  if (m_daemon->state() != QProcess::NotRunning) {
    ::kill(pid_t(m_daemon->processId()), SIGTERM);
    if (!m_daemon->waitForFinished(3000)) {
      ::kill(pid_t(m_daemon->processId()), SIGKILL);
      m_daemon->waitForFinished(3000);
    }
  }
  m_daemon.reset();
}

}  // namespace kvtest
