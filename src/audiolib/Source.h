// A source of decoded audio: a file, a network stream or a CD track, read
// as interleaved 32-bit float stereo frames at the source's own sample rate.
// A source is used by one thread at a time; Abort may be called from any
// thread to wake a blocked Read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kva {

constexpr int kChannels = 2;                                   // every source is stereo
constexpr int kBytesPerFrame = kChannels * int(sizeof(float));  // the unit of byte positions

class Source {
 public:
  virtual ~Source() = default;

  virtual int SampleRate() const = 0;
  // Frames in the whole stream, -1 when unknown (live streams).
  virtual std::int64_t LengthFrames() const = 0;
  // Size of the file in bytes (0 when there is none, as for a live stream).
  virtual std::int64_t FileSize() const = 0;
  // The bytes of the file that hold audio: without tags, pictures and headers.
  virtual std::int64_t AudioBytes() const { return FileSize(); }
  // Average bit rate in kbit/s as the container tells it, 0 when unknown.
  virtual int BitRate() const { return 0; }

  // Reads up to `frames` frames into `out` (frames * 2 floats). Returns the
  // frames read, 0 at the end of the stream, -1 on an error (LastError set).
  // May block on a network stream until data arrives, Abort is called or the
  // network time-out passes.
  virtual std::int64_t Read(float* out, std::int64_t frames) = 0;
  // Moves to a frame; exact to the frame for files. False when the source
  // cannot seek (live streams) or the frame is out of range.
  virtual bool Seek(std::int64_t frame) = 0;
  virtual bool Seekable() const { return true; }
  virtual bool Live() const { return false; }

  // Wakes a blocked Read and makes every later Read return -1.
  virtual void Abort() {}

  // Live streams: the newest metadata text ("StreamTitle='...';...") when it
  // changed since the last call.
  virtual bool TakeMeta(std::string& /*text*/) { return false; }
};

// What a caller learns when it only wants the facts of a file.
struct SourceFacts {
  int SampleRate = 0;
  std::int64_t LengthFrames = 0;
  std::int64_t FileSize = 0;
  std::int64_t AudioBytes = 0;  // the file without its tags, pictures and headers
  int BitRate = 0;  // kbit/s, 0 when unknown
};

// The facts of a file as the program shows them: whole seconds, and the
// average bit rate of its audio bytes over them.
struct FileInfo {
  int SampleRate = 0;
  std::int64_t FileSize = 0;
  std::int64_t ByteLength = 0;  // decoded bytes, kBytesPerFrame a frame
  std::int64_t Duration = 0;    // whole seconds, rounded
  int BitRate = 0;              // kbit/s; 0 when the duration rounds to 0
};

// kbit/s of `audioBytes` over `seconds`, rounded; 0 when seconds is not positive.
int AverageBitRate(std::int64_t audioBytes, std::int64_t seconds);

struct NetOptions {
  int TimeoutMs = 5000;     // connect and read time-out
  int BufferMs = 5000;      // how much decoded audio is kept ahead
  int PreBufPercent = 75;   // of BufferMs, before the stream counts as open
};

// Called with download status texts ("HTTP/1.0 200 OK", ICY headers...), on
// the thread that opens or reads the stream.
using StatusFn = std::function<void(const std::string&)>;

// Each returns a source or nullptr with LastError set. `cancel`, when given,
// is polled while opening and makes the open fail quickly.
std::unique_ptr<Source> OpenFile(const std::string& path);
std::unique_ptr<Source> OpenUrl(const std::string& url, const NetOptions& options, StatusFn status,
                                const std::atomic<bool>* cancel);
// drive: index into CdDrives(); track: 0-based.
std::unique_ptr<Source> OpenCdTrack(int drive, int track);
// A seekable source played from its end to its start.
std::unique_ptr<Source> MakeReverse(std::unique_ptr<Source> source);

// The facts of a file without decoding it; fast enough for every file of a
// folder scan. False with LastError set when the file cannot be opened.
bool ProbeFile(const std::string& path, SourceFacts& facts);
// ProbeFile, in the units of FileInfo.
bool ReadFileInfo(const std::string& path, FileInfo& info);

}  // namespace kva
