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

#include "BenchMedia.h"
#include "core/Helpers_kv.h"
#include "encoder/Encoder_kv.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"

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
  const std::atomic<bool> stop{false};
  auto start = kvbench::Clock::now();
  {
    TkvEncodeJob job(track, options, CreateStreamEngine(EngineClassFor(track.TypeKey())));
    if (!job.Run(stop, {}, {})) return 1;
  }
  const double ours = kvbench::Seconds(kvbench::Clock::now() - start);

  start = kvbench::Clock::now();
  const std::string reference = "ffmpeg -v error -i '" + source + "' -f s16le -ar 44100 -ac 2 - | lame -r -s 44.1 "
                                "--bitwidth 16 -q 2 -m a --preset fast standard - '" + folder + "/reference.mp3' 2>/dev/null";
  if (!kvbench::Run("bash -o pipefail -c \"" + reference + "\"")) return 1;
  const double theirs = kvbench::Seconds(kvbench::Clock::now() - start);

  std::printf("encode %d min, default preset: kivo %.2f s, ffmpeg | lame %.2f s, ratio %.3f (goal <= 1.1)\n", minutes,
              ours, theirs, ours / theirs);
  return 0;
}
