// Test media the audio benchmarks share, made once with ffmpeg in
// $TMPDIR/kivo-audio-bench and kept for later runs.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>

namespace kvbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU time this process has used so far, user and system, in seconds.
inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command of the benchmark's own making; false (and a line on
// standard error) when it fails.
bool Run(const std::string& command);

// The folder the media are kept in.
std::string Folder();

// One hour of music-like sound: a minute of tones and noise, looped by
// copying frames. Empty when it cannot be made.
std::string HourMp3();

}  // namespace kvbench
