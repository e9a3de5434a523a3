// What the player panel costs while a track plays and its spectrum analyzer
// repaints at its refresh rate: the process's CPU time over rounds with the
// panel shown, beside rounds of the same playback with the panel hidden in
// the same run (the reference: the engine, its timers and the output alone).
// Rounds alternate so that a busy moment of the machine weighs on both; the
// best round of each counts. Goal: the panel's share under 2 % of one core.
//
// Runs on PulseAudio when a server answers, else on the silent device.
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "BenchEvents.h"
#include "BenchMedia.h"
#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "audiolib/AudioLib.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Singletons_kv.h"
#include "library/Tracklist_kv.h"
#include "ui/PlayerFrm.h"
#include "ui/controls/Visualisation_kv.h"

namespace {

using kvbench::CpuSeconds;
using kvbench::Pump;

constexpr int kRoundMs = 2000;
constexpr int kRounds = 3;

// Percent of one core the process used over one round.
double RoundShare() {
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  Pump(kRoundMs);
  return (CpuSeconds() - cpu0) / (double(wall.elapsed()) / 1000.0) * 100.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("KIVO_HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  qputenv("KIVO_MESSAGE_LOG", (home.path() + "/messages.log").toUtf8());
  QApplication app(argc, argv);
  const QString mp3 = home.path() + "/bench.mp3";
  if (std::system(("ffmpeg -v error -y -f lavfi -i sine=f=440:d=60 -ac 2 -ar 44100 -c:a libmp3lame -b:a 192k " +
                   mp3.toStdString()).c_str()) != 0)
    return 1;
  OpenLog(home.path());
  TkvServiceOptions options;
  options.Level = TkvServiceLevel::slPlayback;
  StartServices(options);
  std::printf("Output: %s\n", kva::IsEmulated() ? "silent device (no sound server)" : "PulseAudio");

  auto host = std::make_unique<QWidget>();
  host->resize(300, 300);
  auto* form = CreateHostedForm<TkvPlayerForm>(host.get());
  host->show();
  TkvTrack track;
  track.SetFileName(mp3);
  track.UpdateTypeKey();
  Player().PlayTrack(track);
  QElapsedTimer wait;
  wait.start();
  while (!(form->kvAnalyzer->isEnabled() && form->kvAnalyzer->AlphaValue() == 255) && wait.elapsed() < 10000)
    Pump(50);
  if (!form->kvAnalyzer->isEnabled()) {
    std::fprintf(stderr, "the analyzer did not start\n");
    return 1;
  }
  Pump(500);

  double shown = 1e300, hidden = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    host->show();
    Pump(100);
    shown = std::min(shown, RoundShare());
    host->hide();
    Pump(100);
    hidden = std::min(hidden, RoundShare());
  }
  std::printf("Best of %d rounds of %d ms each, playing a tone:\n", kRounds, kRoundMs);
  std::printf("  %-44s %6.2f %% of one core\n", "playback, panel hidden (reference)", hidden);
  std::printf("  %-44s %6.2f %% of one core\n", "playback, panel shown, analyzer running", shown);
  std::printf("  %-44s %6.2f %% of one core (goal: < 2)\n", "the panel's share", std::max(0.0, shown - hidden));
  host.reset();
  FreeSingletons();
  CloseLog();
  return 0;
}
