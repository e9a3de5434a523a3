// HTTP and ICY radio streams through FFmpeg's http protocol.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "Errors.h"
#include "FFmpegDecoder.h"
#include "Source.h"

namespace kva {

using namespace detail;

namespace {

// The steady clock keeps deadlines right when the system's wall clock is changed.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The search flag is needed because the HTTP options belong to a child object of the AVIOContext.
// av_opt_get hands over an allocated string, which is copied and freed here. A null object, an
// unknown option and an unset value all give an empty string.
std::string OptString(void* obj, const char* name) {
  std::uint8_t* value = nullptr;
  if (!obj || av_opt_get(obj, name, AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return {};
  std::string text(reinterpret_cast<const char*>(value));
  av_free(value);
  return text;
}

// Open must succeed once before Read. Each arms deadlineMs_, which Interrupt checks while FFmpeg
// blocks; the reason Interrupt stores then decides which error code the caller gets.
class NetSource final : public Source {
 public:
  NetSource(const NetOptions& options, StatusFn status, const std::atomic<bool>* cancel)
      : options_(options), status_(std::move(status)), cancel_(cancel) {}

  // Returns ErrOk or the error code of the failed open.
  int Open(const std::string& url) {
    const int timeoutMs = std::max(100, options_.TimeoutMs);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return ErrMemory;
    // Set before the open so that connecting can be interrupted too. FFmpeg keeps the raw this
    // pointer, so the object must stay at one address.
    raw->interrupt_callback = AVIOInterruptCB{&NetSource::Interrupt, this};
    // A radio stream tells its format within a few frames; a garbage answer
    // must not be read for megabytes.
    raw->probesize = 256 * 1024;
    raw->max_analyze_duration = 2 * AV_TIME_BASE;
    AVDictionary* opts = nullptr;
    // FFmpeg takes these time-outs in microseconds: 5000 ms becomes "5000000". Widening before the
    // multiplication avoids int overflow above 2147483 ms.
    const std::string us = std::to_string(std::int64_t(timeoutMs) * 1000);
    av_dict_set(&opts, "icy", "1", 0);
    av_dict_set(&opts, "timeout", us.c_str(), 0);
    av_dict_set(&opts, "rw_timeout", us.c_str(), 0);
    av_dict_set(&opts, "user_agent", "KivoV2", 0);
    // A station is on the network: an address from a playlist never opens a
    // local file, a pipe or a device, nor does a stream's own playlist.
    av_dict_set(&opts, "protocol_whitelist", "http,https,tcp,tls,crypto,httpproxy,mmsh,mmst", 0);
    std::unique_ptr<AVDictionary, DictFreer> optsOwner;
    // Connecting, probing and the first decoded frame together get two time-outs.
    deadlineMs_ = NowMs() + 2 * std::int64_t(timeoutMs);
    detail::QuietLibraryLog();
    const int r = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
    // The open replaces the dictionary with the entries it did not use, so ownership is taken only
    // after the call. On failure it has already freed raw, which is why FormatPtr comes after the
    // error check.
    optsOwner.reset(opts);
    if (r < 0) return OpenError(r);
    FormatPtr fmt(raw);
    if (status_) {
      status_("HTTP/1.0 200 OK");
      ReportHeaders(fmt->pb);
    }
    // Must be saved before fmt is moved into the decoder.
    pb_ = fmt->pb;
    dec_.OnPacket = [this] { CheckMeta(); };
    dec_.ClassifyError = [this](int averr) { return ReadError(averr); };
    int code = dec_.Init(std::move(fmt), true);
    if (code == ErrOk) code = dec_.Prime();
    // An interrupted call surfaces as a general failure, so a recorded reason wins over the
    // decoder's code.
    if (code != ErrOk) return Reason() != kNone ? ReasonCode() : code;
    CheckMeta();
    // From here Interrupt no longer touches cancel_, so the caller's flag need not outlive the
    // open.
    opening_ = false;
    deadlineMs_ = 0;
    return ErrOk;
  }

  int SampleRate() const override { return dec_.SampleRate(); }
  std::int64_t LengthFrames() const override { return -1; }
  std::int64_t FileSize() const override { return 0; }
  int BitRate() const override { return dec_.BitRate(); }
  bool Seekable() const override { return false; }
  bool Live() const override { return true; }
  bool Seek(std::int64_t) override {
    SetLastError(ErrNotFile);
    return false;
  }
  // Only sets a flag, which a blocked call notices when FFmpeg next polls Interrupt. It is never
  // cleared, so the source stays aborted.
  void Abort() override { aborted_ = true; }

  std::int64_t Read(float* out, std::int64_t frames) override {
    if (aborted_) {
      SetLastError(ErrNotAvailable);
      return -1;
    }
    // A reason left from an earlier Read would otherwise mislabel a new error.
    reason_ = kNone;
    // One time-out covers the whole call, however many packets it needs.
    deadlineMs_ = NowMs() + std::max(100, options_.TimeoutMs);
    const std::int64_t n = dec_.Read(out, frames, true);
    deadlineMs_ = 0;
    if (n < 0) SetLastError(dec_.LastErrorCode());
    return n;
  }

  // Changes between two calls collapse into the newest text. When nothing changed, text is left
  // untouched.
  bool TakeMeta(std::string& text) override {
    std::lock_guard<std::mutex> lock(metaMutex_);
    if (!metaChanged_) return false;
    text = meta_;
    metaChanged_ = false;
    return true;
  }

 private:
  enum : int { kNone, kCancel, kAbort, kDeadline };

  // A non-zero return makes FFmpeg give up the blocking operation. The comma expressions store the
  // reason first, then return 1. Abort is tested before cancel, and cancel before the deadline.
  static int Interrupt(void* opaque) {
    auto* self = static_cast<NetSource*>(opaque);
    if (self->aborted_) return self->reason_ = kAbort, 1;
    if (self->opening_ && self->cancel_ && self->cancel_->load()) return self->reason_ = kCancel, 1;
    const std::int64_t deadline = self->deadlineMs_;
    if (deadline != 0 && NowMs() > deadline) return self->reason_ = kDeadline, 1;
    return 0;
  }

  int Reason() const { return reason_; }
  // A cancelled open falls to the default and reports ErrNoNet.
  int ReasonCode() const {
    switch (reason_.load()) {
      case kDeadline: return ErrTimeout;
      case kAbort: return ErrNotAvailable;
      default: return ErrNoNet;
    }
  }

  int OpenError(int averr) const {
    if (reason_ != kNone) return ReasonCode();
    return MapAvError(averr, true);
  }

  // A failed read of a live stream is always an error (a server that went
  // away), except for an orderly end.
  int ReadError(int averr) const {
    if (reason_ != kNone) return ReasonCode();
    return MapAvError(averr, true);
  }

  // Needs a non-empty status_, which Open checks. "icy-name:A\r\nicy-br:128" gives two calls: the
  // first line ends at index 11 and loses its '\r', the second starts at 12 and needs no final
  // newline.
  void ReportHeaders(AVIOContext* pb) {
    const std::string mime = OptString(pb, "mime_type");
    if (!mime.empty()) status_("Content-Type: " + mime);
    const std::string headers = OptString(pb, "icy_metadata_headers");
    std::size_t start = 0;
    while (start < headers.size()) {
      std::size_t end = headers.find('\n', start);
      if (end == std::string::npos) end = headers.size();
      std::string line = headers.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) status_(line);
      start = end + 1;
    }
  }

  // The option still holds the same packet on later calls, so only a different text counts as
  // news. The lock covers just the fields shared with TakeMeta.
  void CheckMeta() {
    const std::string packet = OptString(pb_, "icy_metadata_packet");
    if (packet.empty() || packet == lastPacket_) return;
    lastPacket_ = packet;
    std::lock_guard<std::mutex> lock(metaMutex_);
    meta_ = packet;
    metaChanged_ = true;
  }

  NetOptions options_;
  StatusFn status_;
  const std::atomic<bool>* cancel_;
  // Read by the interrupt callback, so declared before the decoder that calls it.
  std::atomic<bool> aborted_{false};
  std::atomic<bool> opening_{true};
  // Zero means no deadline, so time between Reads is not counted.
  std::atomic<std::int64_t> deadlineMs_{0};
  std::atomic<int> reason_{kNone};
  std::mutex metaMutex_;
  std::string meta_;
  bool metaChanged_ = false;
  std::string lastPacket_;
  AVIOContext* pb_ = nullptr;  // owned by the decoder's format context
  FFmpegDecoder dec_;
};

}  // namespace

std::unique_ptr<Source> OpenUrl(const std::string& url, const NetOptions& options, StatusFn status,
                                const std::atomic<bool>* cancel) {
  auto source = std::make_unique<NetSource>(options, std::move(status), cancel);
  const int code = source->Open(url);
  // Returning here destroys the source, closing whatever was opened, while cancel is still valid.
  if (code != ErrOk) {
    SetLastError(code);
    return nullptr;
  }
  SetLastError(ErrOk);
  return source;
}

}  // namespace kva
