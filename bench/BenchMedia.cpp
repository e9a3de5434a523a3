/*
 * Makes the test sound by running ffmpeg through the shell on the first call, and later only finds
 * it again by its path. A failure reaches the caller as an empty string.
 */
#include "BenchMedia.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kvbench {

bool Run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "bench: failed: %s\n", command.c_str());
  return false;
}

std::string Folder() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = std::string(tmp ? tmp : "/tmp") + "/kivo-audio-bench";
  std::filesystem::create_directories(folder);
  return folder;
}

std::string HourMp3() {
  const std::string folder = Folder();
  const std::string hour = folder + "/hour.mp3";
  if (std::filesystem::exists(hour)) return hour;
  const std::string minute = folder + "/minute.mp3";
  // A minute is encoded once, then played once and repeated 59 times: 60 x 60 s = 3600 s. The
  // second command runs only if the first succeeded.
  if (!Run("ffmpeg -v error -y -f lavfi -i \"sine=f=220:d=60,volume=0.3[a];anoisesrc=d=60:a=0.1[b];[a][b]amix\" "
           "-ac 2 -ar 44100 -c:a libmp3lame -b:a 192k " + minute) ||
      !Run("ffmpeg -v error -y -stream_loop 59 -i " + minute + " -c copy " + hour))
    return {};
  return hour;
}

}  // namespace kvbench
