// Start-up of the whole program with a library of 100,000 tracks, beside a
// floor measured in the same run on the same list file:
//   floor: a process with a bare QApplication showing an empty QMainWindow,
//          then reading the list file into a track list;
//   KivoV2: the program's own start-up (services, splash, main window), to
//          the main window shown and to the library's rows painted.
// Each is a fresh process (this program, run again with --floor or --kivo),
// timed from just before it is started; runs alternate and the medians are
// printed. Resident memory is read in each child once its rows are shown.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchLists.h"
#include "library/Tracklist_kv.h"
#include "shell/Startup_kv.h"
#include "ui/BaseDataFrm.h"

namespace {

constexpr int kTracks = 100000;
constexpr int kRuns = 3;
using Clock = std::chrono::steady_clock;

// Milliseconds since the parent's mark, passed down in the environment; the
// steady clock is the system's monotonic clock, the same in every process.
double SinceStart() {
  const long long start = std::atoll(qgetenv("KIVO_BENCH_START_NS").constData());
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return double(now - start) / 1e6;
}

long long ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long long pages = 0, resident = 0;
  if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

// The window is on screen and painted once.
void WaitShown(QWidget& window) {
  while (!window.windowHandle() || !window.windowHandle()->isExposed())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  window.repaint();
}

int RunFloor(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.resize(900, 623);
  window.show();
  WaitShown(window);
  const double shown = SinceStart();
  const long long bareRss = ResidentBytes();
  TkvTrackList list;
  QFile file(qEnvironmentVariable("KIVO_HOME") + "/data/Default.kvd");
  if (!file.open(QIODevice::ReadOnly)) return 1;
  list.ReadFromBytes(file.readAll());
  const double loaded = SinceStart();
  std::printf("shown=%f rows=%f rss=%lld bare=%lld count=%d\n", shown, loaded, ResidentBytes(), bareRss, list.Count());
  return 0;
}

int RunKivoChild(int argc, char** argv) {
  TkvStartupHooks hooks;
  hooks.WindowShown = [](TkvMainForm& form) {
    WaitShown(form);
    const double shown = SinceStart();
    // Polled from the event loop: the lists load in the background.
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, &form, [&form, poll, shown] {
      auto* view = qobject_cast<TkvBaseDataForm*>(form.MainPanelView(mpfDatabase));
      if (!view || view->RowCount() < kTracks) return;
      poll->stop();
      view->Grid()->viewport()->repaint();
      const double rows = SinceStart();
      std::printf("shown=%f rows=%f rss=%lld count=%d\n", shown, rows, ResidentBytes(), view->RowCount());
      std::fflush(stdout);
      form.close();
    });
    poll->start(1);
  };
  return RunKivo(argc, argv, std::move(hooks));
}

std::map<std::string, double> Parse(const QByteArray& line) {
  std::map<std::string, double> values;
  for (const QByteArray& pair : line.trimmed().split(' ')) {
    const qsizetype eq = pair.indexOf('=');
    if (eq > 0) values[pair.left(eq).toStdString()] = pair.mid(eq + 1).toDouble();
  }
  return values;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A private sound server, so that the engine starts as on a desktop.
struct SoundServer {
  explicit SoundServer(const QString& folder) {
    QDir().mkpath(folder);
    const QString socket = folder + "/native";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PULSE_RUNTIME_PATH", folder);
    env.insert("HOME", folder);
    daemon.setProcessEnvironment(env);
    daemon.start("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
                                "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                                "module-null-sink"});
    daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!daemon.waitForStarted(5000)) return;
    for (int i = 0; i < 100 && !QFile::exists(socket); ++i) usleep(50000);
    qputenv("PULSE_SERVER", QFile::encodeName("unix:" + socket));
  }
  ~SoundServer() {
    if (daemon.state() == QProcess::NotRunning) return;
    ::kill(pid_t(daemon.processId()), SIGTERM);
    if (!daemon.waitForFinished(5000)) ::kill(pid_t(daemon.processId()), SIGKILL);
    daemon.waitForFinished(2000);
  }
  QProcess daemon;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--floor") return RunFloor(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--kivo") return RunKivoChild(argc, argv);

  QCoreApplication app(argc, argv);
  QTemporaryDir root;
  const QString home = root.path() + "/home";
  QDir().mkpath(home + "/data");
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + "/config"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root.path()));
  QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  SoundServer sound(root.path() + "/pulse");

  // The library's list file, as the program keeps it.
  long long textBytes = 0;
  {
    TkvTrackList list;
    kvbench::FillLibrary(list, kTracks);
    for (int i = 0; i < list.Count(); ++i) textBytes += (long long)list.Get(i)->TextSize();
    QByteArray bytes;
    list.WriteTo(bytes);
    QFile file(home + "/data/Default.kvd");
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
      std::fprintf(stderr, "cannot write the list file\n");
      return 1;
    }
  }

  auto run = [&](const char* mode, int copy) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A home of its own per run: nothing one start leaves is found by the next.
    const QString runHome = root.path() + QString("/run%1-%2").arg(mode + 2).arg(copy);
    QDir().mkpath(runHome + "/data");
    QFile::copy(home + "/data/Default.kvd", runHome + "/data/Default.kvd");
    env.insert("KIVO_HOME", runHome);
    env.insert("XDG_CONFIG_HOME", runHome + "/config");
    const long long start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    env.insert("KIVO_BENCH_START_NS", QString::number(start));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(), {mode});
    if (!child.waitForFinished(120000)) {
      child.kill();
      child.waitForFinished();
    }
    QByteArray last;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
      if (line.startsWith("shown=")) last = line;
    if (last.isEmpty()) std::fprintf(stderr, "%s run failed: %s\n", mode, child.readAllStandardError().constData());
    return Parse(last);
  };

  std::vector<double> floorShown, floorRows, kivoShown, kivoRows, floorRss, bareRss, kivoRss;
  for (int r = 0; r < kRuns; ++r) {
    auto f = run("--floor", r);
    auto k = run("--kivo", r);
    if (f.empty() || k.empty() || k["count"] < kTracks) return 1;
    floorShown.push_back(f["shown"]);
    floorRows.push_back(f["rows"]);
    floorRss.push_back(f["rss"]);
    bareRss.push_back(f["bare"]);
    kivoShown.push_back(k["shown"]);
    kivoRows.push_back(k["rows"]);
    kivoRss.push_back(k["rss"]);
  }

  const double fs = Median(floorShown), fr = Median(floorRows), ks = Median(kivoShown), kr = Median(kivoRows);
  std::printf("Start-up with a library of %d tracks, offscreen, fresh processes (median of %d runs)\n", kTracks,
              kRuns);
  std::printf("  %-52s %9.1f ms\n", "floor: bare window shown", fs);
  std::printf("  %-52s %9.1f ms\n", "floor: bare window shown and list file read", fr);
  std::printf("  %-52s %9.1f ms   beyond the floor %8.1f ms (goal 300)\n", "KivoV2: main window shown", ks,
              ks - fs);
  std::printf("  %-52s %9.1f ms   beyond the floor %8.1f ms (goal 500)\n", "KivoV2: library rows painted", kr,
              kr - fr);
  const double bare = Median(bareRss), floorLoaded = Median(floorRss), kivo = Median(kivoRss);
  std::printf("  %-52s %9.1f MB\n", "resident: bare window", bare / 1e6);
  std::printf("  %-52s %9.1f MB\n", "resident: bare window and list read", floorLoaded / 1e6);
  std::printf("  %-52s %9.1f MB\n", "resident: KivoV2 with the rows shown", kivo / 1e6);
  std::printf("  %-52s %9.1f MB\n", "texts of the tracks (UTF-8)", double(textBytes) / 1e6);
  std::printf("  %-52s %9.1f bytes (goal 400)\n", "KivoV2 beyond the bare window and texts, per track",
              (kivo - bare - double(textBytes)) / kTracks);
  return 0;
}
