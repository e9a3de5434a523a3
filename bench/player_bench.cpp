// The player as a user meets it:
//
// 1. From Player().PlayTrack of a local MP3 to its first sample reaching the
//    output (the mixer handing it to the device). Goal: under 60 ms. The
//    reference printed beside it is the bare audio layer's open-to-first-
//    sample time for the same file in the same run.
// 2. The CPU share of steady playback with the engine's timers running (the
//    15 ms level and spectrum snapshot among them). Goal: under 3 % of one core.
//
// Runs on PulseAudio when a server answers, else on the silent device.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchEvents.h"
#include "BenchMedia.h"
#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Singletons_kv.h"
#include "library/Tracklist_kv.h"

namespace {

using kvbench::CpuSeconds;
using kvbench::Pump;

using Clock = std::chrono::steady_clock;

// Notes when each new channel first hands samples to the mixer.
class TkvFirstSample : public TKivoObject {
  Q_OBJECT
 public:
  TkvFirstSample() {
    SetHandler(PM_CHANNELNEW, [this](TkvMessage& m) {
      kva::ChannelSetDsp(kva::Handle(m.WParam), [this](kva::Handle, kva::Handle, float*, int) {
        if (firstNs.load() == 0)
          firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      }, 0);
    });
  }
  Clock::time_point start;
  std::atomic<std::int64_t> firstNs{0};
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  qputenv("KIVO_HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("KIVO_MESSAGE_LOG", (home.path() + "/messages.log").toUtf8());
  const QString mp3 = home.path() + "/bench.mp3";
  if (std::system(("ffmpeg -v error -y -f lavfi -i sine=f=440:d=30 -ac 2 -ar 44100 -c:a libmp3lame -b:a 192k " +
                   mp3.toStdString()).c_str()) != 0)
    return 1;

  TkvEngine& engine = Engine();
  std::printf("Output: %s\n", kva::IsEmulated() ? "silent device (no sound server)" : "PulseAudio");
  Pump(1500);  // the device settles, as it has long before anyone presses play

  // The bare layer, for reference.
  std::vector<double> bare;
  for (int i = 0; i < 10; ++i) {
    std::atomic<std::int64_t> first{0};
    const auto start = Clock::now();
    const kva::Handle h = kva::StreamCreateFile(mp3.toStdString(), 0);
    kva::ChannelSetDsp(h, [&](kva::Handle, kva::Handle, float*, int) {
      if (first.load() == 0) first = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }, 0);
    kva::ChannelPlay(h, true);
    while (first.load() == 0 && Clock::now() - start < std::chrono::seconds(2)) QThread::usleep(200);
    kva::StreamFree(h);
    bare.push_back(double(first.load()) / 1e6);
  }

  auto probe = TKivoObject::Create<TkvFirstSample>();
  TkvTrack track;
  track.SetFileName(mp3);
  track.UpdateTypeKey();
  std::vector<double> player;
  for (int i = 0; i < 15; ++i) {
    probe->firstNs = 0;
    probe->start = Clock::now();
    Player().PlayTrack(track);
    while (probe->firstNs.load() == 0 && Clock::now() - probe->start < std::chrono::seconds(3)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      QThread::usleep(100);
    }
    player.push_back(double(probe->firstNs.load()) / 1e6);
    Pump(100);
  }
  std::sort(bare.begin(), bare.end());
  std::sort(player.begin(), player.end());
  const double bareMs = bare[bare.size() / 2], playerMs = player[player.size() / 2];
  std::printf("  %-52s %8.2f ms\n", "audio layer: open to first sample (reference)", bareMs);
  std::printf("  %-52s %8.2f ms  (%.1fx the layer; goal: < 60 ms; worst %.2f)\n",
              "PlayTrack to first sample at the output, median", playerMs, playerMs / bareMs, player.back());

  Pump(1000);
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTimer::singleShot(10000, &app, &QCoreApplication::quit);
  app.exec();
  const double share = (CpuSeconds() - cpu0) / (double(wall.elapsed()) / 1000.0) * 100.0;
  std::printf("  %-52s %8.2f %% of one core (goal: < 3)\n", "steady playback with the engine's timers", share);
  std::printf("  engine state during the run: 0x%03x\n", engine.State());
  probe.reset();
  FreeSingletons();
  return 0;
}

#include "player_bench.moc"
