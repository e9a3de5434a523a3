/*
 * Loads a small document from a web server into a string, within a time limit and a size limit.
 * FetchUrl opens the address through FFmpeg's I/O layer and reads it block by block, while FFmpeg
 * polls Interrupted to learn whether to give up. Both work on one Interrupt on FetchUrl's stack,
 * so the connection is closed before that goes out of scope.
 */
#include "audiolib/Fetch.h"

#include <chrono>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "audiolib/Errors.h"
#include "audiolib/FFmpegDecoder.h"

namespace kva {
namespace {

constexpr const char* kPlaylistProtocols = "http,https,tcp,tls,httpproxy";

struct Interrupt {
  const std::atomic<bool>* cancel;
  std::chrono::steady_clock::time_point deadline;
};

int Interrupted(void* opaque) {
  const auto* state = static_cast<const Interrupt*>(opaque);
  return (state->cancel && state->cancel->load()) || std::chrono::steady_clock::now() > state->deadline;
}

}  // namespace

bool FetchUrl(const std::string& url, int timeoutMs, std::string& body, const std::atomic<bool>* cancel,
              std::size_t maxBytes) {
  body.clear();
  // A whole playlist may take at most a few read time-outs.
  Interrupt state{cancel, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs) * 3};
  const AVIOInterruptCB callback{&Interrupted, &state};
  AVDictionary* options = nullptr;
  // FFmpeg takes microseconds: 5000 ms become 5000000 here, while the deadline above is 15 s for
  // the whole transfer.
  const std::string timeout = std::to_string(std::int64_t(timeoutMs) * 1000);
  av_dict_set(&options, "rw_timeout", timeout.c_str(), 0);
  av_dict_set(&options, "timeout", timeout.c_str(), 0);
  av_dict_set(&options, "follow", "1", 0);
  av_dict_set(&options, "reconnect", "0", 0);
  // A playlist comes from a web server; its address never opens a local file or device.
  av_dict_set(&options, "protocol_whitelist", kPlaylistProtocols, 0);
  detail::QuietLibraryLog();
  AVIOContext* io = nullptr;
  const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &callback, &options);
  av_dict_free(&options);
  if (opened < 0) {
    // A cancelled fetch is reported as ErrTimeout too, since Interrupted does not say which of its
    // conditions held.
    SetLastError(opened == AVERROR(ETIMEDOUT) || Interrupted(&state) ? ErrTimeout : ErrNoNet);
    return false;
  }
  unsigned char buffer[4096];
  int error = 0;
  for (;;) {
    const int n = avio_read(io, buffer, sizeof buffer);
    if (n == AVERROR_EOF || n == 0) break;
    if (n < 0) {
      error = n;
      break;
    }
    body.append(reinterpret_cast<const char*>(buffer), std::size_t(n));
    // Checked after appending, so body may pass the limit by up to one block before it is emptied
    // below.
    if (body.size() > maxBytes) {
      error = AVERROR(EFBIG);
      break;
    }
  }
  avio_closep(&io);
  if (error != 0) {
    SetLastError(Interrupted(&state) ? ErrTimeout : ErrNoNet);
    body.clear();
    return false;
  }
  SetLastError(ErrOk);
  return true;
}

}  // namespace kva
