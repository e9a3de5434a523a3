// The audio layer's costs, each beside a reference measured in the same run:
//
// 1. Decoding and processing one hour of MP3 through a decode-only stream
//    with a sample callback, the compressor and ten equalizer bands, beside
//    `ffmpeg -i same.mp3 -f null -` (FFmpeg's own decode of the same file).
//    Goal: within 1.3 times FFmpeg.
// 2. The time from opening a local MP3 to its first sample reaching the
//    output (the mixer handing it to the device). Goal: under 50 ms.
// 3. The CPU share of steady playback without effects. Goal: under 2 % of
//    one core.
//
// Files are made once in $TMPDIR/kivo-audio-bench and kept for later runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audiolib/AudioLib.h"
#include "audiolib/Effects.h"

#include "BenchMedia.h"

namespace {

using kvbench::CpuSeconds;

using kvbench::Clock;
using kvbench::Folder;
using kvbench::HourMp3;
using kvbench::Run;
using kvbench::Seconds;

double FFmpegDecode(const std::string& file) {
  const auto start = Clock::now();
  Run("ffmpeg -v error -threads 1 -i " + file + " -f null -");
  return Seconds(Clock::now() - start);
}

// Decodes the whole file through the layer with the effects of a player attached.
double LayerDecode(const std::string& file, bool effects, std::int64_t* framesOut) {
  const auto start = Clock::now();
  const kva::Handle h = kva::StreamCreateFile(file, kva::FlagDecode);
  if (h == 0) return -1;
  if (effects) {
    kva::ChannelSetDsp(h, [](kva::Handle, kva::Handle, float* s, int frames) {
      // A gain stage as cheap as the smart volume's.
      for (int i = 0; i < frames * 2; ++i) s[i] *= 0.9f;
    }, 0);
    const kva::Handle comp = kva::ChannelSetFx(h, kva::FxType::Compressor, 5);
    kva::CompressorParams cp{2.0f, 0.01f, 50.0f, -10.0f, 10.0f, 0.0f};
    kva::FxSetParameters(comp, &cp);
    const float centres[] = {80, 100, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    for (float c : centres) {
      const kva::Handle band = kva::ChannelSetFx(h, kva::FxType::PeakEq, 10);
      kva::PeakEqParams eq{c, 10.0f, 2.0f};
      kva::FxSetParameters(band, &eq);
    }
  }
  std::vector<float> buffer(2 * 8192);
  std::int64_t frames = 0;
  for (std::int64_t got; (got = kva::ChannelGetData(h, buffer.data(), std::int64_t(buffer.size() * 4))) > 0;)
    frames += got / 8;
  kva::StreamFree(h);
  if (framesOut) *framesOut = frames;
  return Seconds(Clock::now() - start);
}

// From opening to the first sample handed to the device, in ms.
double FirstSample(const std::string& file) {
  std::atomic<std::int64_t> firstNs{0};
  const auto start = Clock::now();
  const kva::Handle h = kva::StreamCreateFile(file, 0);
  if (h == 0) return -1;
  kva::ChannelSetDsp(h, [&](kva::Handle, kva::Handle, float*, int) {
    if (firstNs.load() == 0) firstNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }, 0);
  kva::ChannelPlay(h, true);
  for (int i = 0; i < 2000 && firstNs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
  kva::StreamFree(h);
  return double(firstNs.load()) / 1e6;
}

}  // namespace

int main() {
  const std::string hour = HourMp3();
  if (hour.empty()) return 1;
  std::printf("Decoding one hour of MP3 (%s)\n", hour.c_str());
  FFmpegDecode(hour);  // warm the page cache
  std::vector<double> ffmpeg, plain, full;
  std::int64_t frames = 0;
  for (int pass = 0; pass < 3; ++pass) {
    ffmpeg.push_back(FFmpegDecode(hour));
    plain.push_back(LayerDecode(hour, false, &frames));
    full.push_back(LayerDecode(hour, true, nullptr));
  }
  std::sort(ffmpeg.begin(), ffmpeg.end());
  std::sort(plain.begin(), plain.end());
  std::sort(full.begin(), full.end());
  std::printf("  %-58s %8.2f s\n", "ffmpeg -i hour.mp3 -f null - (one thread)", ffmpeg[1]);
  std::printf("  %-58s %8.2f s  %.2fx ffmpeg\n", "decode-only stream, no processing", plain[1], plain[1] / ffmpeg[1]);
  std::printf("  %-58s %8.2f s  %.2fx ffmpeg (goal: <= 1.30)\n",
              "decode-only stream + sample callback + compressor + 10 EQ", full[1], full[1] / ffmpeg[1]);
  std::printf("  frames decoded: %lld (%.1f min)\n\n", (long long)frames, double(frames) / 44100 / 60);

  kva::SetBufferLength(500);
  kva::Init();
  std::printf("Output: %s\n", kva::IsEmulated() ? "silent device (no sound server)" : "PulseAudio");
  // Let the device settle, as it has long before anyone presses play.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string minute = Folder() + "/minute.mp3";
  std::vector<double> first;
  for (int i = 0; i < 15; ++i) {
    first.push_back(FirstSample(minute));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(first.begin(), first.end());
  std::printf("  %-58s %8.2f ms (goal: < 50; worst %.2f ms)\n", "open to first sample at the output, median",
              first[first.size() / 2], first.back());

  const kva::Handle h = kva::StreamCreateFile(minute, 0);
  kva::ChannelPlay(h, true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = CpuSeconds();
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double share = (CpuSeconds() - cpu0) / Seconds(Clock::now() - wall0) * 100.0;
  std::printf("  %-58s %8.2f %% of one core (goal: < 2)\n", "steady playback, no effects", share);
  kva::Free();
  return 0;
}
