// Round trips to the running KivoV2 over the session bus, as the desk band
// makes them: reading EngineState and fetching FFTData, beside a bare
// org.freedesktop.DBus.Peer.Ping to the same program in the same run. The
// bench starts a private bus and the real program, and is the second
// process. Goal: each within 1.5 times the ping.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "automation/AutomationNames_kv.h"

namespace {

constexpr int kCalls = 2000;
// An odd number, so that Median has one middle value: index 3 of the 7 sorted rounds.
constexpr int kRounds = 7;

// Ties a process to a scope: started in the constructor with its output thrown away, ended in the
// destructor. Declaration order therefore matters in main: the program, declared after the bus
// daemon, is stopped before it.
class Child {
 public:
  Child(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    m_process.setProgram(program);
    m_process.setArguments(args);
    m_process.setProcessEnvironment(env);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
  }
  ~Child() {
    if (m_process.state() == QProcess::NotRunning) return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    // SIGTERM gives the process ten seconds to end by itself before SIGKILL. The waits also
    // collect the exit, so that m_process isn't destroyed with its child still running.
    if (!m_process.waitForFinished(10000)) {
      ::kill(pid_t(m_process.processId()), SIGKILL);
      m_process.waitForFinished(5000);
    }
  }
  // True means only that the process was launched, not that it is ready to serve; main waits
  // separately for the socket and the bus name.
  bool Started() { return m_process.waitForStarted(10000); }

 private:
  QProcess m_process;
};

// Polls every 20 ms. The condition is tested before the clock, so one that already holds returns
// at once, and a slow pred can run past ms.
template <class Pred>
bool WaitFor(Pred pred, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!pred()) {
    if (timer.elapsed() > ms) return false;
    QThread::msleep(20);
  }
  return true;
}

// Microseconds per call, over kCalls blocking calls.
double PerCall(QDBusConnection& bus, const QDBusMessage& message) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kCalls; ++i) {
    const QDBusMessage reply = bus.call(message);
    // One error reply ends the round. The -1 sorts below every real time, and main's exit code
    // tests for it.
    if (reply.type() != QDBusMessage::ReplyMessage) {
      std::fprintf(stderr, "call failed: %s\n", qPrintable(reply.errorMessage()));
      return -1;
    }
  }
  // Nanoseconds to microseconds, then per call: 400 ms for 2000 calls gives 200 us.
  return double(timer.nsecsElapsed()) / 1000.0 / kCalls;
}

// Sorts its own copy, so the caller's rounds keep their order. The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Declared before both children, so the folder is removed only after they have stopped using it.
  QTemporaryDir work(QDir::tempPath() + "/kvab-XXXXXX");
  if (!work.isValid()) return 1;
  const QString root = work.path();
  for (const char* sub : {"home", "config", "runtime"}) {
    QDir().mkpath(root + "/" + sub);
    // Owner-only access, which the XDG rules demand of a runtime directory.
    QFile::setPermissions(root + "/" + sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  const QString socket = root + "/bus";
  const QString address = "unix:path=" + socket;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With --nofork the daemon stays the very process Child holds, so the signals reach it. The
  // socket file appearing shows that it has begun to set up its address.
  Child daemon("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address}, env);
  if (!daemon.Started() || !WaitFor([&] { return QFile::exists(socket); }, 10000)) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  // Set after the daemon got its copy of env, so only KivoV2 sees these values. They lead it to
  // the private bus and to folders that vanish with the run.
  env.insert("DBUS_SESSION_BUS_ADDRESS", address);
  env.insert("KIVO_HOME", root + "/home");
  env.insert("XDG_CONFIG_HOME", root + "/config");
  env.insert("XDG_RUNTIME_DIR", root + "/runtime");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
  env.insert("KIVO_MESSAGE_LOG", root + "/messages.log");  // no box waits for a person
  Child program(QCoreApplication::applicationDirPath() + "/../src/KivoV2", {}, env);
  if (!program.Started()) {
    std::fprintf(stderr, "KivoV2 did not start\n");
    return 1;
  }

  QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("bench"));
  if (!WaitFor([&] { return bus.interface()->isServiceRegistered(kAutomationService).value(); }, 30000)) {
    std::fprintf(stderr, "KivoV2 did not take its name on the bus\n");
    return 1;
  }
  // The owner's unique connection name, used for all four messages, so that they are addressed
  // alike and differ only in what the program does with them.
  const QString owner = bus.interface()->serviceOwner(kAutomationService).value();

  const QDBusMessage ping = QDBusMessage::createMethodCall(owner, kAutomationPath, "org.freedesktop.DBus.Peer", "Ping");
  QDBusMessage state =
      QDBusMessage::createMethodCall(owner, kAutomationPath, "org.freedesktop.DBus.Properties", "Get");
  // Properties.Get takes the interface name first, then the property.
  state << QString::fromLatin1(kAutomationInterface) << QStringLiteral("EngineState");
  const QDBusMessage fft = QDBusMessage::createMethodCall(owner, kAutomationPath, kAutomationInterface, "FFTData");
  // A constant of the MPRIS interface: the same way through the toolkit to
  // the main thread and back, with no work of ours in it.
  QDBusMessage constant =
      QDBusMessage::createMethodCall(owner, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get");
  constant << QStringLiteral("org.mpris.MediaPlayer2") << QStringLiteral("Identity");

  // One warm-up, then rounds that take turns, so a slow moment of the
  // machine falls on all three alike.
  PerCall(bus, ping);
  PerCall(bus, state);
  PerCall(bus, fft);
  PerCall(bus, constant);
  std::vector<double> pings, states, ffts, constants;
  for (int round = 0; round < kRounds; ++round) {
    pings.push_back(PerCall(bus, ping));
    states.push_back(PerCall(bus, state));
    ffts.push_back(PerCall(bus, fft));
    constants.push_back(PerCall(bus, constant));
  }
  const double pingUs = Median(pings);
  const double stateUs = Median(states);
  const double fftUs = Median(ffts);
  const double constantUs = Median(constants);
  std::printf("Round trips to KivoV2 from a second process (%d calls, median of %d rounds)\n", kCalls, kRounds);
  std::printf("  Peer.Ping (reference)     %8.1f us\n", pingUs);
  std::printf("  EngineState (property)    %8.1f us  %.2fx the ping\n", stateUs, stateUs / pingUs);
  std::printf("  FFTData (255 doubles)     %8.1f us  %.2fx the ping\n", fftUs, fftUs / pingUs);
  std::printf("  MPRIS Identity (constant)  %7.1f us  %.2fx the ping: the toolkit's way to the main thread\n"
              "                                                  and back, which the ping does not take\n",
              constantUs, constantUs / pingUs);
  // With a ping of 100 us both must stay at or below 150 us. The MPRIS constant is printed for
  // comparison and has no part in the goal.
  const bool met = stateUs <= 1.5 * pingUs && fftUs <= 1.5 * pingUs;
  std::printf("  goal: each within 1.5x the ping: %s\n", met ? "met" : "NOT met");
  QDBusConnection::disconnectFromBus(QStringLiteral("bench"));
  // The exit code tells whether the measurements worked, not whether the goal was met: a slow
  // result still returns 0.
  return pingUs > 0 && stateUs > 0 && fftUs > 0 ? 0 : 1;
}
