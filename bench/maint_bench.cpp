// How long the main thread waits while the library maintainer auto-saves a
// library of 100,000 tracks. A 1 ms timer on the main thread takes the list
// lock and reads the library as a view would; the longest gap between two of
// its ticks is the longest stall. The same timer without a save gives the
// floor of this machine. Goal: no stall over 50 ms.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <random>

#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "tags/Tags_kv.h"

namespace {

constexpr int kTracks = 100000;
constexpr int kRuns = 5;

QString Words(std::mt19937& rng, int length) {
  QString text;
  for (int i = 0; i < length; ++i) text += (i % 7 == 6) ? QChar(u' ') : QChar(u'a' + char(rng() % 26));
  return text;
}

void Fill(TkvTrackList& list) {
  std::mt19937 rng(20240601);
  TkvListUpdate update(list);
  for (int i = 0; i < kTracks; ++i) {
    TkvTrack* t = list.AddNew();
    const QString artist = Words(rng, 12);
    const QString album = Words(rng, 18);
    const QString title = Words(rng, 20);
    t->SetFileName(QStringLiteral("/home/user/Music/%1/%2/%3.mp3").arg(artist, album, title));
    t->SetArtist(artist);
    t->SetAlbum(album);
    t->SetTitle(title);
    t->SetGenre(QStringLiteral("Rock"));
    t->SetYear(QString::number(1960 + rng() % 64));
    t->SetTrackNo(QString::number(1 + rng() % 15));
    t->SetDuration(120 + int(rng() % 300));
    t->SetPlayCount(int(rng() % 40));
  }
}

struct Stall {
  double LongestMs = 0;
  double TotalMs = 0;
};

// Runs the event loop with the ticking timer until done() is true; the
// longest gap between ticks.
template <class Done>
Stall Watch(Done done) {
  TkvTrackList& library = PublicData().Database();
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  qint64 longest = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    {
      TkvListLocker lock;  // as a grid reading a row
      volatile int n = library.Count();
      (void)n;
    }
    const qint64 now = clock.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  });
  tick.start(1);
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  longest = std::max(longest, clock.nsecsElapsed() - last);
  return {longest / 1e6, clock.nsecsElapsed() / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir home;
  qputenv("KIVO_HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  QCoreApplication app(argc, argv);
  InstallTagHooks();
  PublicData();
  TkvDBMaintainer& maintainer = DBMaintainer();
  maintainer.SetAutoSave(false);
  maintainer.SetFileCheck(false);
  maintainer.SetTagRefresh(false);
  maintainer.LoadLists();
  while (!maintainer.Loaded()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  Fill(PublicData().Database());

  std::printf("Auto-save of a library of %d tracks, longest main-thread stall (%d runs):\n", kTracks, kRuns);
  double worst = 0;
  for (int run = 0; run < kRuns; ++run) {
    PublicData().Database().SetModified(true);
    bool started = false;
    QTimer::singleShot(20, [&] {
      maintainer.SaveListsNow();
      started = true;
    });
    const Stall save = Watch([&] { return started && !maintainer.Busy(); });
    // The floor: the same timer for as long, with nothing to save.
    QElapsedTimer idle;
    idle.start();
    const Stall floor = Watch([&] { return idle.elapsed() >= qint64(save.TotalMs); });
    std::printf("  run %d: save took %7.1f ms, longest stall %6.1f ms (without a save %5.1f ms)\n", run + 1,
                save.TotalMs, save.LongestMs, floor.LongestMs);
    worst = std::max(worst, save.LongestMs);
  }
  std::printf("  longest stall of all runs: %.1f ms (goal: at most 50 ms)\n", worst);
  FreeSingletons();
  return 0;
}
