// Encoding a long file with the default preset, beside the same encoding done
// by ffmpeg piped into lame in a shell, on the same file in the same run.
// The first argument is the length in minutes (default 60).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "audiolib/AudioLib.h"

#include "BenchMedia.h"
#include "core/Helpers_kv.h"
#include "encoder/Encoder_kv.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"

namespace {

// CPU time of this process and of its children that ended, in seconds.
double TotalCpu() {
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return kvbench::CpuSeconds() + double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
         double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kivo-encoder-bench-XXXXXX"));
  if (!dir.isValid()) return 1;
  qputenv("KIVO_HOME", QFile::encodeName(dir.path()));
  const std::string folder = dir.path().toStdString();
  const std::string source = folder + "/long.flac";
  // Music-like: a sweeping tone on the left, pink noise on the right.
  std::fprintf(stderr, "making %d minutes of sound with sox...\n", minutes);
  if (!kvbench::Run("sox -n -r 44100 -c 2 -b 16 '" + source + "' synth " + std::to_string(minutes * 60) +
                    " sine 200-2000 pinknoise vol 0.5"))
    return 1;

  TkvEncoderOptions options;  // the default preset
  TkvTrack track;
  track.SetFileName(QString::fromStdString(source));
  const std::string reference = "ffmpeg -v error -i '" + source + "' -f s16le -ar 44100 -ac 2 - | lame -r -s 44.1 "
                                "--bitwidth 16 -q 2 -m a --preset fast standard - '" + folder + "/reference.mp3' 2>/dev/null";
  // The machine is shared: each side runs three times, turn about, and its
  // best wall time and its CPU time (with its child processes) count.
  double ours = 1e9, theirs = 1e9, oursCpu = 1e9, theirsCpu = 1e9;
  for (int round = 0; round < 3; ++round) {
    const std::atomic<bool> stop{false};
    auto start = kvbench::Clock::now();
    double cpu = TotalCpu();
    {
      TkvEncodeJob job(track, options, CreateStreamEngine(EngineClassFor(track.TypeKey())));
      if (!job.Run(stop, {}, {})) return 1;
    }
    ours = std::min(ours, kvbench::Seconds(kvbench::Clock::now() - start));
    oursCpu = std::min(oursCpu, TotalCpu() - cpu);

    start = kvbench::Clock::now();
    cpu = TotalCpu();
    if (!kvbench::Run("bash -o pipefail -c \"" + reference + "\"")) return 1;
    theirs = std::min(theirs, kvbench::Seconds(kvbench::Clock::now() - start));
    theirsCpu = std::min(theirsCpu, TotalCpu() - cpu);
  }

  // Where the time goes: the decoding alone, through the same stream.
  auto start = kvbench::Clock::now();
  const double cpuBefore = kvbench::CpuSeconds();
  {
    auto engine = CreateStreamEngine(EngineClassFor(track.TypeKey()));
    engine->Load(track, true, false);
    std::vector<float> block(8192);
    while (kva::ChannelGetData(engine->Channel(), block.data(), 32768) > 0) {
    }
  }
  std::printf("decoding alone: %.2f s (%.2f s CPU)\n", kvbench::Seconds(kvbench::Clock::now() - start),
              kvbench::CpuSeconds() - cpuBefore);
  std::printf("encode %d min, default preset: kivo %.2f s (%.2f s CPU), ffmpeg | lame %.2f s (%.2f s CPU)\n", minutes,
              ours, oursCpu, theirs, theirsCpu);
  std::printf("ratio: wall %.3f, CPU %.3f (goal <= 1.1)\n", ours / theirs, oursCpu / theirsCpu);
  return 0;
}
