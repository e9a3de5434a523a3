// The longest stall of the main thread while the service windows follow
// their work: a music search, an organize run and a list upgrade over the
// same tracks (100,000 by default, or the count given as the argument), each
// with its window shown, beside the stall of an idle event loop measured in
// the same run. The stall is the largest gap between the ticks of a 1 ms
// timer on the main thread.
//
// Goal: no stall over 50 ms.
// The files are hard links of a few copies of one short MP3, so the tracks
// cost little disk space.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <unistd.h>

#include "core/Core_kv.h"
#include "core/Singletons_kv.h"
#include "library/FileLookout_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "organizer/Organizer_kv.h"
#include "tags/Tags_kv.h"
#include "ui/OrganizeFrm.h"
#include "ui/ProgressFrm.h"
#include "ui/SearchProgressFrm.h"

namespace {

constexpr int kPerFolder = 1000;

// The largest gap between the ticks of a 1 ms timer while it runs.
class StallMeter {
 public:
  StallMeter() {
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      const qint64 now = m_clock.nsecsElapsed();
      m_longest = qMax(m_longest, now - m_last);
      m_last = now;
    });
  }
  void Start() {
    m_longest = 0;
    m_clock.start();
    m_last = 0;
    m_timer.start();
  }
  // Milliseconds.
  double Stop() {
    m_timer.stop();
    return m_longest / 1e6;
  }

 private:
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_last = 0;
  qint64 m_longest = 0;
};

// Runs the loop until done() holds, with the meter on; the stall in ms.
double Measure(StallMeter& meter, const std::function<bool()>& done, double* seconds) {
  QElapsedTimer clock;
  clock.start();
  meter.Start();
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  const double stall = meter.Stop();
  *seconds = clock.elapsed() / 1000.0;
  return stall;
}

bool Run(const QString& program, const QStringList& args) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForFinished(120000) || process.exitCode() != 0) {
    std::fprintf(stderr, "bench_servicedlgs: %s failed\n", qPrintable(program));
    return false;
  }
  return true;
}

void Print(const char* what, double stall, double idle, double seconds) {
  std::printf("%-34s %8.1f ms  %6.1fx idle  %-4s (%.1f s)\n", what, stall, idle > 0 ? stall / idle : 0.0,
              stall <= 50.0 ? "ok" : "OVER", seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir work(QDir::tempPath() + "/kivo-dlg-bench-XXXXXX");
  qputenv("KIVO_HOME", QFile::encodeName(work.path() + "/home"));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(work.path() + "/config"));
  qputenv("KIVO_MESSAGE_LOG", QFile::encodeName(work.path() + "/messages.log"));
  QApplication app(argc, argv);
  const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
  InstallTagHooks();

  const QString wav = work.path() + "/tone.wav";
  const QString mp3 = work.path() + "/tone.mp3";
  if (!Run("sox", {"-n", "-r", "44100", "-c", "2", wav, "synth", "0.5", "sine", "440"}) ||
      !Run("lame", {"--quiet", wav, mp3}) ||
      !Run("eyeD3", {"-Q", "--to-v2.3", "-a", "Artist", "-A", "Album", "-t", "Title", mp3}))
    return 1;
  const QString music = work.path() + "/music";
  QString source;
  for (int i = 0; i < count; ++i) {
    // A file takes only so many links: each folder links a copy of its own.
    if (i % kPerFolder == 0) {
      source = work.path() + QString("/tone%1.mp3").arg(i / kPerFolder);
      if (!QFile::copy(mp3, source)) return 1;
    }
    const QString folder = music + QString("/f%1").arg(i / kPerFolder);
    if (i % kPerFolder == 0) QDir().mkpath(folder);
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(folder + QString("/t%1.mp3").arg(i)).constData()) != 0) {
      std::perror("link");
      return 1;
    }
  }
  std::printf("%d tracks, hard links of copies of one %lld-byte MP3\n", count, QFile(mp3).size());

  StallMeter meter;
  double seconds = 0;
  const double idle = Measure(meter, [t = QElapsedTimer()]() mutable {
    if (!t.isValid()) t.start();
    return t.elapsed() > 2000;
  }, &seconds);
  Print("idle event loop", idle, idle, seconds);

  TkvTrackList& db = PublicData().Database();
  TkvFileLookout& lookout = FileLookout();
  QPointer<TkvSearchProgressForm> searchWindow = TkvSearchProgressForm::ShowFor(lookout, nullptr);
  lookout.StartSearch(db, music);
  const double search = Measure(meter, [&] { return !lookout.Searching(); }, &seconds);
  Print("search with its window", search, idle, seconds);
  if (db.Count() != count) std::fprintf(stderr, "search found %d of %d\n", db.Count(), count);

  {
    TkvListLocker lock;
    for (int i = 0; i < db.Count(); ++i) {
      TkvTrack* t = db.Get(i);
      t->SetArtist(QString("Artist %1").arg(i % 100));
      t->SetAlbum(QString("Album %1").arg(i % 1000));
      t->SetTitle(QString("Title %1").arg(i));
      t->SetTrackNo(QString::number(i % 20 + 1));
      t->SetFlags(0);
    }
  }
  QPointer<TkvOrganizeForm> organizeWindow = TkvOrganizeForm::Open(nullptr);
  organizeWindow->RootDir().setText(work.path() + "/sorted");
  organizeWindow->OrganizeButton().click();
  const double organize = Measure(meter, [] { return !Organizer().Running(); }, &seconds);
  Print("organize run with its window", organize, idle, seconds);
  if (!Organizer().LastErrors().isEmpty())
    std::fprintf(stderr, "organizer errors: %lld\n", qint64(Organizer().LastErrors().size()));
  organizeWindow->close();

  db.SetListFile(work.path() + "/home/data/Default.kvd");
  TkvProgressForm upgradeWindow;
  meter.Start();
  QElapsedTimer clock;
  clock.start();
  TkvCore::UpgradeList(db, true, &upgradeWindow);
  const double upgrade = meter.Stop();
  Print("list upgrade with its window", upgrade, idle, clock.elapsed() / 1000.0);

  const double worst = qMax(search, qMax(organize, upgrade));
  std::printf("worst stall %.1f ms (goal: 50 ms or less): %s\n", worst, worst <= 50.0 ? "met" : "missed");
  FreeSingletons();
  return 0;
}
