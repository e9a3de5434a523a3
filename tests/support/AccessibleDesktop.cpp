/*
 * Wraps a set of helper processes around one shared environment: Xvfb, the accessibility bus
 * launcher, and short runs of xdotool, dbus-send and Python. Start() must succeed first, because
 * it fills in the runtime folder, session bus and display number that Environment() passes on to
 * later processes. Input goes through Xdotool(), and Tree() parses the lines a script prints; each
 * call is a process of its own, so no connection is kept between calls. Stop() takes the parts
 * down in the reverse order of their start.
 */
#include "AccessibleDesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

#include "TestEnv.h"

namespace kvtest {

namespace {

// Limits each single wait, not a whole method: Start() can spend it several times when it tries
// more than one display number.
constexpr int kWaitMs = 15000;

QString ScriptPath() { return QStringLiteral(KIVO_TEST_SUPPORT_DIR "/atspi_tree.py"); }

// SIGTERM lets Xvfb remove its lock and socket files, which Start() looks at when it picks a
// number; SIGKILL follows after 3 s. The pointer is null afterwards, so a second call does
// nothing, nor does a call for a part that was not started.
void StopProcess(std::unique_ptr<QProcess>& process) {
  if (!process) return;
  if (process->state() != QProcess::NotRunning) {
    ::kill(pid_t(process->processId()), SIGTERM);
    if (!process->waitForFinished(3000)) {
      ::kill(pid_t(process->processId()), SIGKILL);
      process->waitForFinished(3000);
    }
  }
  process.reset();
}

}  // namespace

AccessibleDesktop::AccessibleDesktop() = default;
AccessibleDesktop::~AccessibleDesktop() { Stop(); }

// Gives the caller a process that has started, or null with the reason in m_error. The death
// signal goes by the thread that started the child, so call this from a thread that lives as long
// as the desktop.
std::unique_ptr<QProcess> AccessibleDesktop::StartDaemon(const QString& program, const QStringList& args) {
  auto process = std::make_unique<QProcess>();
  // Daemons die with the test process, even when that crashes.
  process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  process->setProcessEnvironment(Environment());
  process->setProgram(program);
  process->setArguments(args);
  // Merged, so that standard error goes to the null device too and nothing piles up in pipes that
  // nobody reads.
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->setStandardOutputFile(QProcess::nullDevice());
  process->start();
  if (!process->waitForStarted(kWaitMs)) {
    m_error = program + QStringLiteral(" did not start");
    return nullptr;
  }
  return process;
}

// The runtime folder and the bus come first because Environment() names both for the daemons.
// After a false return, the parts that did start keep running until the destructor stops them.
bool AccessibleDesktop::Start() {
  m_runtimeDir = MakeFolder(QStringLiteral("xdg-runtime"));
  // XDG_RUNTIME_DIR has to be accessible to its owner alone (0700).
  QFile::setPermissions(m_runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (!m_bus.Start()) {
    m_error = QStringLiteral("the session bus did not start");
    return false;
  }
  // The first display number nobody holds; Xvfb refuses a taken one.
  for (int number = 90 + int(::getpid() % 400); number < 1000 && !m_xvfb; number += 7) {
    // A lock file marks a number in use. The process id picks the first number, which spreads test
    // programs that run side by side: id 1234 gives 90 + 34 = 124, then 131, 138 and so on below
    // 1000.
    if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
    m_display = QStringLiteral(":%1").arg(number);
    auto xvfb = StartDaemon(QStringLiteral("Xvfb"),
                            {m_display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    // When the program cannot be started at all, another number would not help, so the search ends
    // here.
    if (!xvfb) return false;
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(socket) && xvfb->state() == QProcess::Running && timer.elapsed() < kWaitMs)
      QThread::msleep(20);
    // The socket alone does not prove that this server is up: another one may have taken the
    // number since the lock check, and then ours exits. Only a server still running is kept;
    // otherwise the loop goes on to the next number.
    if (QFile::exists(socket) && xvfb->state() == QProcess::Running) m_xvfb = std::move(xvfb);
    else StopProcess(xvfb);
  }
  if (!m_xvfb) {
    m_error = QStringLiteral("no virtual display started");
    return false;
  }
  m_a11yLauncher = StartDaemon(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {"--launch-immediately"});
  if (!m_a11yLauncher) return false;
  // The launcher is ready once it answers for the accessibility bus.
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < kWaitMs) {
    QProcess probe;
    probe.setProcessEnvironment(Environment());
    probe.start(QStringLiteral("dbus-send"), {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                              "org.a11y.Bus.GetAddress"});
    // dbus-send exits with an error code when the call fails, so 0 means that the address came
    // back.
    if (probe.waitForFinished(kWaitMs) && probe.exitCode() == 0) return true;
    QThread::msleep(50);
  }
  m_error = QStringLiteral("the accessibility bus did not answer");
  return false;
}

void AccessibleDesktop::Stop() {
  StopProcess(m_a11yLauncher);
  StopProcess(m_xvfb);
  m_bus.Stop();
}

// Built anew on each call from the test's own environment. Until Start() has picked a number,
// DISPLAY is empty, so take the copy for a program only after that.
QProcessEnvironment AccessibleDesktop::Environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), m_display);
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.Address());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  // Makes Qt publish its accessible objects without waiting for a screen reader to announce
  // itself.
  env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
  // Replaces an inherited 1, which would keep GTK programs off the accessibility bus.
  env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("0"));
  return env;
}

// Each line holds fields split by '|'. "2|slider|Volume||50|0|100|10,20,200,16|showing" gives
// Depth 2, Value "50", a 200 by 16 rectangle at (10, 20) and one state; with nine fields, Text
// stays empty. A script that fails or takes too long gives an empty list, so callers that wait for
// a window ask again.
std::vector<AccessibleNode> AccessibleDesktop::Tree(const QString& applicationName) const {
  QProcess reader;
  reader.setProcessEnvironment(Environment());
  reader.start(QStringLiteral("/usr/bin/python3"), {ScriptPath(), applicationName});
  std::vector<AccessibleNode> nodes;
  if (!reader.waitForFinished(kWaitMs) || reader.exitCode() != 0) return nodes;
  for (const QString& line : QString::fromUtf8(reader.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
    // Empty fields are kept here, since the position tells what a field is: an empty description
    // must still hold its place.
    const QStringList f = line.split('|');
    if (f.size() < 8) continue;
    AccessibleNode node;
    node.Depth = f[0].toInt();
    node.Role = f[1];
    node.Name = f[2];
    node.Description = f[3];
    node.Value = f[4];
    node.Minimum = f[5];
    node.Maximum = f[6];
    const QStringList e = f[7].split(',');
    if (e.size() == 4) node.Extents = QRect(e[0].toInt(), e[1].toInt(), e[2].toInt(), e[3].toInt());
    if (f.size() > 8) node.States = f[8].split(',', Qt::SkipEmptyParts);
    if (f.size() > 9) node.Text = f[9];
    nodes.push_back(node);
  }
  return nodes;
}

// True only for a normal exit with code 0; in the other cases *out keeps its old content. The time
// limit matters for commands with --sync, which wait for an effect that may not come.
bool AccessibleDesktop::Xdotool(const QStringList& args, QByteArray* out) const {
  QProcess tool;
  tool.setProcessEnvironment(Environment());
  tool.start(QStringLiteral("xdotool"), args);
  if (!tool.waitForFinished(kWaitMs)) {
    tool.kill();
    tool.waitForFinished(3000);
    return false;
  }
  if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) return false;
  if (out) *out = tool.readAllStandardOutput();
  return true;
}

bool AccessibleDesktop::MoveTo(QPoint screenPoint) const {
  // xdotool's --sync waits for a move forever when the pointer is there already.
  QByteArray shell;
  if (!Xdotool({"getmouselocation", "--shell"}, &shell)) return false;
  // Lies off the screen, so that an answer without X= and Y= lines leads to a move rather than
  // passing as already there.
  QPoint at(-1, -1);
  for (const QByteArray& line : shell.split('\n')) {
    if (line.startsWith("X=")) at.setX(line.mid(2).toInt());
    if (line.startsWith("Y=")) at.setY(line.mid(2).toInt());
  }
  return at == screenPoint ||
         Xdotool({"mousemove", "--sync", QString::number(screenPoint.x()), QString::number(screenPoint.y())});
}

// The repeats come from one xdotool run, so no process start falls between the two presses of a
// double click.
bool AccessibleDesktop::Click(QPoint screenPoint, int count) const {
  return MoveTo(screenPoint) && Xdotool({"click", "--repeat", QString::number(count), "1"});
}

// One xdotool run does it all, with pauses for the widget to handle each step. From (100, 40) to
// (200, 80) it passes (150, 60). Keep the points at least two pixels apart along one axis:
// otherwise the middle falls on an end point, and --sync waits for a move that does not happen.
bool AccessibleDesktop::Drag(QPoint from, QPoint to) const {
  // Through a point between, so that the widget sees a move while the button is down.
  const QPoint middle = (from + to) / 2;
  return MoveTo(from) && Xdotool({"mousedown", "1", "sleep", "0.2", "mousemove", "--sync", QString::number(middle.x()),
                                  QString::number(middle.y()), "sleep", "0.2", "mousemove", "--sync",
                                  QString::number(to.x()), QString::number(to.y()), "sleep", "0.2", "mouseup", "1"});
}

bool AccessibleDesktop::Keys(const QStringList& keys) const {
  return Xdotool(QStringList{"key", "--delay", "60"} + keys);
}

bool AccessibleDesktop::Type(const QString& text) const {
  return Xdotool({"type", "--delay", "60", text});
}

// Takes the first visible window of the process whose width and height match exactly, so the
// caller must know the current size. Windows of the same size cannot be told apart.
unsigned long AccessibleDesktop::Window(qint64 pid, QSize size) const {
  QByteArray ids;
  if (!Xdotool({"search", "--onlyvisible", "--pid", QString::number(pid)}, &ids)) return 0;
  for (const QByteArray& id : ids.split('\n')) {
    QByteArray shell;
    // A window can vanish between the search and this question; it is skipped and the others are
    // still looked at. The piece after the last line break is empty.
    if (id.trimmed().isEmpty() || !Xdotool({"getwindowgeometry", "--shell", QString::fromLatin1(id.trimmed())}, &shell))
      continue;
    int width = -1, height = -1;
    for (const QByteArray& line : shell.split('\n')) {
      if (line.startsWith("WIDTH=")) width = line.mid(6).toInt();
      if (line.startsWith("HEIGHT=")) height = line.mid(7).toInt();
    }
    if (QSize(width, height) == size) return id.trimmed().toULong();
  }
  return 0;
}

bool AccessibleDesktop::Resize(unsigned long window, QSize size) const {
  return Xdotool({"windowsize", "--sync", QString::number(window), QString::number(size.width()),
                  QString::number(size.height())});
}

// The result is the exit code of the script. One that still runs after the wait is killed when
// closer goes out of scope.
bool AccessibleDesktop::Close(unsigned long window) const {
  QProcess closer;
  closer.setProcessEnvironment(Environment());
  closer.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(KIVO_TEST_SUPPORT_DIR "/xclose.py"), QString::number(window)});
  return closer.waitForFinished(kWaitMs) && closer.exitStatus() == QProcess::NormalExit && closer.exitCode() == 0;
}

}  // namespace kvtest
