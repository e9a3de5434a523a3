/*
 * Turns one command word into D-Bus calls on the running program, and the answers into text and an
 * exit status. RunRemoteCommand checks the word first, then the session bus and the program's name
 * on it, and only then builds the proxy that the helpers share. Results go to standard output and
 * problems to standard error, so scripts can tell them apart. The watch command stays in the Qt
 * event loop until a signal arrives or the program leaves the bus; the others end after their
 * calls.
 */
#include "tools/RemoteCommand.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

#include "automation/AutomationNames_kv.h"
#include "kivo_application_proxy.h"

const char kRemoteCommandHelp[] =
    "Usage: kvtool remote COMMAND [ARGUMENT...]\n"
    "\n"
    "Drives the running KivoV2 over the session bus.\n"
    "\n"
    "  play, pause, play-pause, stop, next, previous\n"
    "                        the player's buttons (pause toggles)\n"
    "  status                prints Playing, Paused or Stopped\n"
    "  now-playing           prints the playing track: file, artist, title,\n"
    "                        album, duration and position, one per line\n"
    "  position [SECONDS]    prints the position in seconds, or seeks there\n"
    "  add FILE...           adds the files to the music library\n"
    "  enqueue FILE...       adds the files to the queue\n"
    "  levels                prints the output levels: left right (0..32768)\n"
    "  watch                 prints each event of the program as it comes, one\n"
    "                        line each, until interrupted or KivoV2 ends:\n"
    "                        PlayingTrackChanged, EngineStateChanged STATE,\n"
    "                        WindowStateChanged STATE, SettingsChanged,\n"
    "                        BeforeShutdown\n"
    "\n"
    "Only files of a type KivoV2 plays are taken; relative names are made\n"
    "absolute first.\n"
    "\n"
    "Exit status: 0 done, 1 KivoV2 is not running or refused the command,\n"
    "2 bad usage.\n";

namespace {

// Masks within the engine state word, so they are tested with & and not compared.
constexpr int kEsPlaying = 0x020;
constexpr int kEsPaused = 0x040;

int Usage(const QString& problem) {
  std::fprintf(stderr, "kvtool: %s\n\n%s", problem.toLocal8Bit().constData(), kRemoteCommandHelp);
  return 2;
}

int Fail(const QString& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "kvtool: %s\n", problem.toLocal8Bit().constData());
  return 1;
}

void PrintLine(const QString& text) {
  // Flushed after each line, so a script reading watch through a pipe gets an event when it
  // happens and not when the buffer fills.
  std::printf("%s\n", text.toLocal8Bit().constData());
  std::fflush(stdout);
}

// The reply of a call, or the exit status of its error.
template <class Reply>
int Check(Reply reply) {
  // Blocks until the program has answered, so status 0 means the call came back without an error;
  // a value in the reply is dropped.
  reply.waitForFinished();
  if (reply.isError()) return Fail(reply.error().message());
  return 0;
}

// A property read; the proxy reports its errors on the interface.
template <class T>
bool Read(TkvApplicationProxy& proxy, T (TkvApplicationProxy::*getter)() const, T& value) {
  value = (proxy.*getter)();
  return !proxy.lastError().isValid();
}

int NowPlaying(TkvApplicationProxy& proxy) {
  const std::pair<const char*, QString (TkvApplicationProxy::*)() const> texts[] = {
      {"file", &TkvApplicationProxy::fileName},
      {"artist", &TkvApplicationProxy::artist},
      {"title", &TkvApplicationProxy::title},
      {"album", &TkvApplicationProxy::album},
  };
  // Lines are gathered first and printed together, so a read that fails halfway leaves standard
  // output empty instead of holding half a track.
  QStringList lines;
  for (const auto& [name, getter] : texts) {
    QString value;
    if (!Read(proxy, getter, value)) return Fail(proxy.lastError().message());
    // Both marks are filled in one pass, so a %1 inside a title is printed as it is.
    lines << QStringLiteral("%1: %2").arg(QLatin1String(name), value);
  }
  int duration = 0;
  int position = 0;
  if (!Read(proxy, &TkvApplicationProxy::duration, duration) ||
      !Read(proxy, &TkvApplicationProxy::position, position))
    return Fail(proxy.lastError().message());
  lines << QStringLiteral("duration: %1").arg(duration) << QStringLiteral("position: %1").arg(position);
  PrintLine(lines.join(QLatin1Char('\n')));
  return 0;
}

int Status(TkvApplicationProxy& proxy) {
  int state = 0;
  if (!Read(proxy, &TkvApplicationProxy::engineState, state)) return Fail(proxy.lastError().message());
  // Playing is tested first, so paused counts only together with it: 0x020 prints Playing, 0x060
  // Paused, and 0x040 alone Stopped.
  if (!(state & kEsPlaying)) PrintLine(QStringLiteral("Stopped"));
  else PrintLine(state & kEsPaused ? QStringLiteral("Paused") : QStringLiteral("Playing"));
  return 0;
}

int Position(TkvApplicationProxy& proxy, const QStringList& args) {
  if (args.size() > 1) return Usage(QStringLiteral("position takes at most one argument"));
  if (args.isEmpty()) {
    int position = 0;
    if (!Read(proxy, &TkvApplicationProxy::position, position)) return Fail(proxy.lastError().message());
    PrintLine(QString::number(position));
    return 0;
  }
  bool ok = false;
  const int seconds = args.front().toInt(&ok);
  // toInt refuses fractions and numbers beyond int as well: 90 seeks, while 1.5, -1 and 90s are
  // bad usage with status 2.
  if (!ok || seconds < 0) return Usage(QStringLiteral("not a number of seconds: %1").arg(args.front()));
  proxy.setPosition(seconds);
  if (proxy.lastError().isValid()) return Fail(proxy.lastError().message());
  return 0;
}

int Levels(TkvApplicationProxy& proxy) {
  int levels = 0;
  if (!Read(proxy, &TkvApplicationProxy::levels, levels)) return Fail(proxy.lastError().message());
  // Left is the low half and right the high half. A right level of 32768 sets the sign bit of the
  // int, so the shift is done unsigned: 0x80004000 prints 16384 32768, where a signed shift would
  // give a negative number.
  const auto word = quint32(levels);
  PrintLine(QStringLiteral("%1 %2").arg(word & 0xFFFF).arg(word >> 16));
  return 0;
}

// The file list as the program takes it: absolute names, CR LF between them.
QString FileList(const QStringList& files) {
  QStringList names;
  // Resolved here against kvtool's current folder, because the running program may have another:
  // a.mp3 given in /music becomes /music/a.mp3, and an absolute name stays absolute.
  for (const QString& file : files) names << QDir::current().absoluteFilePath(file);
  return names.join(QLatin1String("\r\n"));
}

// The two ends of a socket pair: OnStop writes to the first, Watch listens on the second. Global,
// because a signal handler is handed nothing but the signal number.
int g_stopFds[2] = {-1, -1};

void OnStop(int) {
  const char byte = 1;
  // A signal handler may call write but not printf or Qt functions, so it only sends a byte and
  // leaves the rest to the event loop.
  [[maybe_unused]] const ssize_t n = ::write(g_stopFds[0], &byte, 1);
}

int Watch(TkvApplicationProxy& proxy, QDBusConnection bus) {
  QObject::connect(&proxy, &TkvApplicationProxy::PlayingTrackChanged,
                   [] { PrintLine(QStringLiteral("PlayingTrackChanged")); });
  QObject::connect(&proxy, &TkvApplicationProxy::EngineStateChanged,
                   [](int state) { PrintLine(QStringLiteral("EngineStateChanged %1").arg(state)); });
  QObject::connect(&proxy, &TkvApplicationProxy::WindowStateChanged,
                   [](int state) { PrintLine(QStringLiteral("WindowStateChanged %1").arg(state)); });
  QObject::connect(&proxy, &TkvApplicationProxy::SettingsChanged,
                   [] { PrintLine(QStringLiteral("SettingsChanged")); });
  QObject::connect(&proxy, &TkvApplicationProxy::BeforeShutdown,
                   [] { PrintLine(QStringLiteral("BeforeShutdown")); });
  // Ends when the program gives up its name.
  QDBusServiceWatcher watcher(QLatin1String(kAutomationService), bus, QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, qApp, &QCoreApplication::quit);
  // An interrupt ends the loop cleanly, so the lines printed so far are all out.
  std::unique_ptr<QSocketNotifier> stop;
  // The sockets do not block, so the handler cannot hang on a full buffer. If the pair cannot be
  // made, the handlers are not installed and the signals keep their former effect.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_stopFds) == 0) {
    stop = std::make_unique<QSocketNotifier>(g_stopFds[1], QSocketNotifier::Read);
    QObject::connect(stop.get(), &QSocketNotifier::activated, qApp, &QCoreApplication::quit);
    // The byte is left unread, so a signal that comes before exec still ends the loop.
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
  }
  // Subscribed now; a line tells scripts that events will be seen from here.
  if (!bus.interface()->isServiceRegistered(QLatin1String(kAutomationService)))
    return Fail(QStringLiteral("KivoV2 is not running"));
  std::fprintf(stderr, "kvtool: watching KivoV2\n");
  QCoreApplication::exec();
  return 0;
}

}  // namespace

int RunRemoteCommand(const QStringList& args) {
  if (args.isEmpty()) return Usage(QStringLiteral("remote needs a command"));
  const QString command = args.front();
  const QStringList rest = args.mid(1);
  if (command == QLatin1String("-h") || command == QLatin1String("--help")) {
    std::fputs(kRemoteCommandHelp, stdout);
    return 0;
  }

  using Call = std::function<QDBusPendingReply<>(TkvApplicationProxy&)>;
  const std::map<QString, Call> buttons = {
      {QStringLiteral("play"), [](TkvApplicationProxy& p) { return p.Play(); }},
      {QStringLiteral("pause"), [](TkvApplicationProxy& p) { return p.Pause(); }},
      {QStringLiteral("play-pause"), [](TkvApplicationProxy& p) { return p.PlayPause(); }},
      {QStringLiteral("stop"), [](TkvApplicationProxy& p) { return p.Stop(); }},
      {QStringLiteral("next"), [](TkvApplicationProxy& p) { return p.Next(); }},
      {QStringLiteral("previous"), [](TkvApplicationProxy& p) { return p.Previous(); }},
  };
  // Each name here needs its own branch at the end of the function: the last line runs watch for
  // whatever is left over, so a name without a branch would start watching.
  const QStringList others = {"status", "now-playing", "position", "add", "enqueue", "levels", "watch"};
  const auto button = buttons.find(command);
  if (button == buttons.end() && !others.contains(command))
    return Usage(QStringLiteral("unknown remote command: %1").arg(command));
  // position is left out, as it takes an optional number and checks its own arguments.
  if (button != buttons.end() || command == QLatin1String("status") || command == QLatin1String("now-playing") ||
      command == QLatin1String("levels") || command == QLatin1String("watch")) {
    if (!rest.isEmpty()) return Usage(QStringLiteral("%1 takes no arguments").arg(command));
  }
  if ((command == QLatin1String("add") || command == QLatin1String("enqueue")) && rest.isEmpty())
    return Usage(QStringLiteral("%1 needs at least one file").arg(command));

  if (!SessionBusAvailable()) return Fail(QStringLiteral("KivoV2 is not running (no session bus)"));
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The connection is tested first, since interface() has nothing to ask without one. Looking for
  // the name gives a plain message where a call would give a bus error.
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(QLatin1String(kAutomationService)))
    return Fail(QStringLiteral("KivoV2 is not running"));
  TkvApplicationProxy proxy(QLatin1String(kAutomationService), QLatin1String(kAutomationPath), bus);

  if (button != buttons.end()) return Check(button->second(proxy));
  if (command == QLatin1String("status")) return Status(proxy);
  if (command == QLatin1String("now-playing")) return NowPlaying(proxy);
  if (command == QLatin1String("position")) return Position(proxy, rest);
  if (command == QLatin1String("levels")) return Levels(proxy);
  if (command == QLatin1String("add")) return Check(proxy.DatabaseAddFileList(FileList(rest)));
  if (command == QLatin1String("enqueue")) return Check(proxy.EnqueueFileList(FileList(rest)));
  return Watch(proxy, bus);
}
