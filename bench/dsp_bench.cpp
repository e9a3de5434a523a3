// The sound-shaping chain of the player, measured:
//
// 1. The smart-volume stage, the compressor and the ten equalizer bands on
//    stereo float audio in 10 ms blocks (as the mixer hands them over), each
//    and together, as a share of real time on one core. Goal: together under
//    0.5 %.
// 2. An hour of MP3 decoded through a decode-only channel that the program's
//    own DSP and FX chains are attached to (smart volume, compressor and the
//    ten bands on, as the engine announces a channel), beside
//    `ffmpeg -i same.mp3 -f null -` in the same run, compared by the CPU time
//    each spends (wall time is shown too). Goal: within 1.3 times.
//
// The settings are read from and would be saved to a folder of this run only.
// Files are made once in $TMPDIR/kivo-audio-bench and kept for later runs.
#include <QCoreApplication>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "audio/DSP_kv.h"
#include "audio/FX_kv.h"
#include "audiolib/AudioLib.h"
#include "audiolib/Effects.h"
#include "core/Dispatcher_kv.h"
#include "core/Singletons_kv.h"

#include "BenchMedia.h"

namespace {

using kvbench::Clock;
using kvbench::Folder;
using kvbench::HourMp3;
using kvbench::Run;
using kvbench::Seconds;

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one run. The machine may be busy with other work:
// the CPU time of the decoding thread (or of ffmpeg) is what the goal is about.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

Cost FFmpegDecode(const std::string& file) {
  const auto start = Clock::now();
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  Run("ffmpeg -v error -threads 1 -i " + file + " -f null -");
  return {Seconds(Clock::now() - start), CpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

// Music-like test audio: a tone under noise, quiet and loud passages.
std::vector<float> TestAudio(int seconds) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> v(std::size_t(seconds) * 44100 * 2);
  for (std::size_t i = 0; i < v.size() / 2; ++i) {
    const float level = (i / 44100) % 4 == 3 ? 0.05f : 1.0f;
    const float s = level * (0.3f * std::sin(float(i) * 0.0313f) + noise(rng));
    v[2 * i] = s;
    v[2 * i + 1] = 0.8f * s + noise(rng) * 0.1f;
  }
  return v;
}

struct StageCost {
  const char* name;
  double share;  // % of real time
};

// Runs `fn` over the audio in 441-frame blocks, best of three passes.
template <class Fn>
double ShareOfRealTime(const std::vector<float>& audio, Fn fn) {
  std::vector<float> work(audio.size());
  double best = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    work = audio;
    const auto start = Clock::now();
    for (std::size_t at = 0; at < work.size(); at += 441 * 2)
      fn(work.data() + at, int(std::min<std::size_t>(441, (work.size() - at) / 2)));
    best = std::min(best, Seconds(Clock::now() - start));
  }
  const double audioSeconds = double(audio.size()) / 2 / 44100;
  return best / audioSeconds * 100.0;
}

// Decodes the file through a decode-only channel with the chains attached;
// it decodes on this thread.
Cost ChainDecode(const std::string& file, bool effects, std::int64_t* framesOut) {
  const auto start = Clock::now();
  const double cpu0 = CpuSeconds(RUSAGE_THREAD);
  const kva::Handle h = kva::StreamCreateFile(file, kva::FlagDecode);
  if (h == 0) return {};
  if (effects) SendToAll(PM_CHANNELNEW, qintptr(h), 0);
  std::vector<float> buffer(2 * 8192);
  std::int64_t frames = 0;
  for (std::int64_t got; (got = kva::ChannelGetData(h, buffer.data(), std::int64_t(buffer.size() * 4))) > 0;)
    frames += got / 8;
  if (effects) SendToAll(PM_CHANNELFREE, qintptr(h), 0);
  kva::StreamFree(h);
  if (framesOut) *framesOut = frames;
  return {Seconds(Clock::now() - start), CpuSeconds(RUSAGE_THREAD) - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing of the user's: settings of this run only.
  const std::string home = Folder() + "/settings";
  std::filesystem::create_directories(home);
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("KIVO_HOME", home.c_str(), 1);
  QCoreApplication app(argc, argv);

  TkvDSPItems& dsp = DSPItems();
  TkvFXItems& fx = FXItems();
  TkvSmartVolume& smart = *dsp.StageOf<TkvSmartVolume>();
  TkvCompressor& compressor = *fx.EffectOf<TkvCompressor>();
  TkvEqualizer& equalizer = *fx.EffectOf<TkvEqualizer>();
  smart.DisableSaving();
  compressor.DisableSaving();
  equalizer.DisableSaving();
  smart.SetActive(true);
  compressor.SetActive(true);
  equalizer.SetActive(true);
  equalizer.SetGains(QStringLiteral("-1;1;2;3;-1;-1;0;0;4;4"));  // no band at 0 dB, none skipped

  // 1. The stages on their own.
  const std::vector<float> audio = TestAudio(120);
  kva::Compressor comp;
  comp.SetSampleRate(44100);
  comp.SetParameters(compressor.Parameters());
  std::vector<std::unique_ptr<kva::PeakEq>> bands;
  std::vector<kva::PeakEq*> bandPtrs;
  for (int i = 0; i < TkvEqualizer::BandCount; ++i) {
    bands.push_back(std::make_unique<kva::PeakEq>());
    bands.back()->SetSampleRate(44100);
    bands.back()->SetParameters(equalizer.Band(i).Parameters());
    bandPtrs.push_back(bands.back().get());
  }
  // The stage needs a window: a second of a decode-only channel at 44.1 kHz.
  kva::Init({44100, true});
  const std::string hour = HourMp3();
  if (hour.empty()) return 1;
  {
    const kva::Handle h = kva::StreamCreateFile(hour, kva::FlagDecode);
    SendToAll(PM_CHANNELNEW, qintptr(h), 1);
    SendToAll(PM_CHANNELFREE, qintptr(h), 1);
    kva::StreamFree(h);
  }
  std::printf("Sound shaping per second of stereo 44.1 kHz audio, 10 ms blocks, one core\n");
  const double shareSmart =
      ShareOfRealTime(audio, [&](float* f, int n) { smart.Process(1, f, n * 8); });
  const double shareComp = ShareOfRealTime(audio, [&](float* f, int n) { comp.Process(f, n); });
  const double shareEq = ShareOfRealTime(
      audio, [&](float* f, int n) { kva::PeakEq::ProcessCascade(bandPtrs.data(), int(bandPtrs.size()), f, n); });
  const double shareAll = ShareOfRealTime(audio, [&](float* f, int n) {
    kva::PeakEq::ProcessCascade(bandPtrs.data(), int(bandPtrs.size()), f, n);
    comp.Process(f, n);
    smart.Process(1, f, n * 8);
  });
  std::printf("  %-58s %8.3f %% of real time\n", "smart-volume stage", shareSmart);
  std::printf("  %-58s %8.3f %% of real time\n", "compressor", shareComp);
  std::printf("  %-58s %8.3f %% of real time\n", "ten equalizer bands", shareEq);
  std::printf("  %-58s %8.3f %% of real time (goal: < 0.5)\n\n", "all three, in the mixer's order", shareAll);

  // 2. The whole chain against ffmpeg.
  std::printf("Decoding one hour of MP3 (%s)\n", hour.c_str());
  FFmpegDecode(hour);  // warm the page cache
  std::vector<Cost> ffmpeg, plain, full;
  std::int64_t frames = 0;
  for (int pass = 0; pass < 5; ++pass) {
    ffmpeg.push_back(FFmpegDecode(hour));
    plain.push_back(ChainDecode(hour, false, &frames));
    full.push_back(ChainDecode(hour, true, nullptr));
  }
  auto median = [](std::vector<Cost> v, double Cost::*field) {
    std::sort(v.begin(), v.end(), [field](const Cost& a, const Cost& b) { return a.*field < b.*field; });
    return v[v.size() / 2].*field;
  };
  const double fCpu = median(ffmpeg, &Cost::cpu), pCpu = median(plain, &Cost::cpu), cCpu = median(full, &Cost::cpu);
  const double fWall = median(ffmpeg, &Cost::wall), pWall = median(plain, &Cost::wall), cWall = median(full, &Cost::wall);
  std::printf("  %-52s %7s %7s %6s\n", "median of 5", "CPU s", "wall s", "CPU");
  std::printf("  %-52s %7.2f %7.2f\n", "ffmpeg -i hour.mp3 -f null - (one thread)", fCpu, fWall);
  std::printf("  %-52s %7.2f %7.2f %5.2fx ffmpeg\n", "decode-only channel, no chains", pCpu, pWall, pCpu / fCpu);
  std::printf("  %-52s %7.2f %7.2f %5.2fx ffmpeg (goal: <= 1.30)\n",
              "decode-only + smart volume + compressor + 10 EQ", cCpu, cWall, cCpu / fCpu);
  std::printf("  %-52s %7.3f %% of real time\n", "what the chains add, per hour of audio", (cCpu - pCpu) / 3600.0 * 100.0);
  std::printf("  frames decoded: %lld (%.1f min)\n", (long long)frames, double(frames) / 44100 / 60);

  FreeSingletons();
  kva::Free();
  return 0;
}
