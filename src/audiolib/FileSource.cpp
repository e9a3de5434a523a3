// File sources through FFmpeg, the fast fact probe, and the reversed source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Errors.h"
#include "FFmpegDecoder.h"
#include "Source.h"

namespace kva {

using namespace detail;

namespace {

struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

std::string LowerExtension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The demuxer for an extension, so that opening skips format probing.
const AVInputFormat* DemuxerFor(const std::string& ext) {
  static const struct {
    const char* ext;
    const char* demuxer;
  } kMap[] = {{"mp3", "mp3"},  {"mp2", "mp3"}, {"mp1", "mp3"}, {"mpa", "mp3"},  {"wav", "wav"},
              {"flac", "flac"}, {"ogg", "ogg"}, {"oga", "ogg"}, {"spx", "ogg"},  {"opus", "ogg"},
              {"aif", "aiff"}, {"aiff", "aiff"}, {"aifc", "aiff"}, {"m4a", "mov"}, {"mp4", "mov"},
              {"m4b", "mov"},  {"aac", "aac"}, {"ac3", "ac3"}, {"ape", "ape"},  {"tta", "tta"},
              {"mpc", "mpc"},  {"wma", "asf"}, {"asf", "asf"}, {"wv", "wv"},    {"mka", "matroska"}};
  for (const auto& m : kMap)
    if (ext == m.ext) return av_find_input_format(m.demuxer);
  return nullptr;
}

// Opens a path for reading; the error code when that fails.
int OpenForReading(const std::string& path, int& fd, std::int64_t& size) {
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrFileOpen;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ErrFileOpen;
  size = st.st_size;
  return size == 0 ? ErrFileFormat : ErrOk;
}

class FileSource final : public Source {
 public:
  FileSource(std::unique_ptr<FFmpegDecoder> dec, std::int64_t size) : dec_(std::move(dec)), size_(size) {}
  int SampleRate() const override { return dec_->SampleRate(); }
  std::int64_t LengthFrames() const override { return dec_->LengthFrames(); }
  std::int64_t FileSize() const override { return size_; }
  int BitRate() const override { return dec_->BitRate(); }
  std::int64_t Read(float* out, std::int64_t frames) override {
    if (aborted_) {
      SetLastError(ErrNotAvailable);
      return -1;
    }
    return dec_->Read(out, frames, false);
  }
  bool Seek(std::int64_t frame) override {
    if (dec_->Seek(frame)) return true;
    SetLastError(ErrPosition);
    return false;
  }
  void Abort() override { aborted_ = true; }

 private:
  std::unique_ptr<FFmpegDecoder> dec_;
  std::int64_t size_;
  std::atomic<bool> aborted_{false};
};

// A read-only AVIOContext over a file descriptor with a small buffer: a
// probe reads a few kilobytes, not FFmpeg's default 32 KiB blocks.
struct FdIo {
  int fd;
  std::int64_t size;
  static int ReadPacket(void* opaque, std::uint8_t* buf, int len) {
    auto* io = static_cast<FdIo*>(opaque);
    const ssize_t n = read(io->fd, buf, std::size_t(len));
    if (n == 0) return AVERROR_EOF;
    return n < 0 ? AVERROR(errno) : int(n);
  }
  static std::int64_t SeekTo(void* opaque, std::int64_t offset, int whence) {
    auto* io = static_cast<FdIo*>(opaque);
    if (whence == AVSEEK_SIZE) return io->size;
    const off_t r = lseek(io->fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
  }
};

struct AvioFreer {
  void operator()(AVIOContext* c) const {
    av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioFreer>;

constexpr int kProbeIoBuffer = 4096;

// FLAC keeps the sample rate in STREAMINFO, which the demuxer leaves in the extradata.
int FlacRate(const AVCodecParameters& par) {
  if (par.codec_id != AV_CODEC_ID_FLAC || par.extradata_size < 18) return 0;
  const std::uint8_t* b = par.extradata;
  return (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
}

bool ProbeWithFFmpeg(const std::string& path, int fd, std::int64_t size, SourceFacts& facts) {
  FdIo io{fd, size};
  for (const AVInputFormat* hint : {DemuxerFor(LowerExtension(path)), static_cast<const AVInputFormat*>(nullptr)}) {
    if (lseek(fd, 0, SEEK_SET) != 0) return false;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kProbeIoBuffer));
    if (!buffer) return false;
    AVIOContext* rawIo = avio_alloc_context(buffer, kProbeIoBuffer, 0, &io, &FdIo::ReadPacket, nullptr, &FdIo::SeekTo);
    if (!rawIo) {
      av_free(buffer);
      return false;
    }
    AvioPtr avio(rawIo);  // outlives the format context below
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return false;
    raw->pb = avio.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    detail::QuietLibraryLog();
    if (avformat_open_input(&raw, path.c_str(), hint, nullptr) < 0) {
      if (!hint) return false;
      continue;  // the extension lied: probe the content
    }
    FormatPtr fmt(raw);
    int idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    auto known = [&](int i) {
      if (i < 0) return false;
      const AVStream* st = fmt->streams[i];
      const int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : FlacRate(*st->codecpar);
      return rate > 0 && ((st->duration != AV_NOPTS_VALUE && st->duration > 0) ||
                          (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0));
    };
    if (!known(idx)) {
      // The header alone did not tell: let FFmpeg read some packets.
      avformat_find_stream_info(fmt.get(), nullptr);
      idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (idx < 0) {
        SetLastError(ErrFileFormat);
        return false;
      }
    }
    const AVStream* st = fmt->streams[idx];
    const int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : FlacRate(*st->codecpar);
    if (rate <= 0) {
      SetLastError(ErrFileFormat);
      return false;
    }
    facts.SampleRate = rate;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      facts.LengthFrames = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
    else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
      facts.LengthFrames = av_rescale_q(fmt->duration, AV_TIME_BASE_Q, AVRational{1, rate});
    const std::int64_t br = st->codecpar->bit_rate > 0 ? st->codecpar->bit_rate : fmt->bit_rate;
    facts.BitRate = br > 0 ? int((br + 500) / 1000) : 0;
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Source> OpenFile(const std::string& path) {
  int fd = -1;
  std::int64_t size = 0;
  const int err = OpenForReading(path, fd, size);
  FdCloser closer(fd);
  if (err != ErrOk) {
    SetLastError(err);
    return nullptr;
  }
  // The content decides the format (a file may carry the wrong extension);
  // "file:" keeps a colon in the path from being read as a protocol.
  AVFormatContext* raw = nullptr;
  detail::QuietLibraryLog();
  const int r = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, nullptr);
  if (r < 0) {
    SetLastError(MapAvError(r, false));
    return nullptr;
  }
  FormatPtr fmt(raw);
  const bool mp3 = std::strcmp(fmt->iformat->name, "mp3") == 0;
  auto dec = std::make_unique<FFmpegDecoder>();
  int code = dec->Init(std::move(fmt), true);
  if (code == ErrOk && mp3) {
    // FFmpeg trims the LAME delay and padding but reports the untrimmed length.
    Mp3Facts facts;
    if (ReadMp3Facts(fd, size, facts) && facts.HasLame && facts.ExactLength() >= 0)
      dec->SetLength(facts.ExactLength(), false);
  }
  if (code == ErrOk) {
    // An MP4 edit list ends before the encoder's padding, which FFmpeg still decodes.
    const AVFormatContext* f = dec->Format();
    if (std::strstr(f->iformat->name, "mp4") && dec->LengthFrames() > 0) dec->SetLength(dec->LengthFrames(), true);
    code = dec->Prime();
  }
  if (code != ErrOk) {
    SetLastError(code);
    return nullptr;
  }
  SetLastError(ErrOk);
  return std::make_unique<FileSource>(std::move(dec), size);
}

bool ProbeFile(const std::string& path, SourceFacts& facts) {
  facts = SourceFacts{};
  int fd = -1;
  std::int64_t size = 0;
  const int err = OpenForReading(path, fd, size);
  FdCloser closer(fd);
  if (err != ErrOk) {
    SetLastError(err);
    return false;
  }
  facts.FileSize = size;
  const std::string ext = LowerExtension(path);
  if (ext == "mp3" || ext == "mp2" || ext == "mp1" || ext == "mpa") {
    // The first frame and its Xing/LAME header say everything, as TagLib reads it.
    Mp3Facts mp3;
    if (ReadMp3Facts(fd, size, mp3)) {
      facts.SampleRate = mp3.SampleRate;
      facts.LengthFrames = std::max<std::int64_t>(0, mp3.EstimatedLength());
      facts.BitRate = mp3.BitRate;
      SetLastError(ErrOk);
      return true;
    }
  }
  SetLastError(ErrFileFormat);
  if (!ProbeWithFFmpeg(path, fd, size, facts)) {
    facts = SourceFacts{};
    facts.FileSize = size;
    return false;
  }
  facts.FileSize = size;
  if (facts.BitRate == 0 && facts.LengthFrames > 0)
    facts.BitRate = int(size * 8 * facts.SampleRate / (facts.LengthFrames * 1000));
  SetLastError(ErrOk);
  return true;
}

namespace {

// Reads blocks of the wrapped source backwards and hands them out reversed.
class ReverseSource final : public Source {
 public:
  explicit ReverseSource(std::unique_ptr<Source> src)
      : src_(std::move(src)), length_(src_->LengthFrames()), pos_(length_) {}
  int SampleRate() const override { return src_->SampleRate(); }
  std::int64_t LengthFrames() const override { return length_; }
  std::int64_t FileSize() const override { return src_->FileSize(); }
  int BitRate() const override { return src_->BitRate(); }
  void Abort() override {
    aborted_ = true;
    src_->Abort();
  }

  std::int64_t Read(float* out, std::int64_t frames) override {
    if (aborted_) {
      SetLastError(ErrNotAvailable);
      return -1;
    }
    std::int64_t done = 0;
    while (done < frames) {
      if (blockLeft_ == 0 && !LoadBlock()) break;
      const std::int64_t n = std::min(frames - done, blockLeft_);
      // The block is stored reversed; its unread part is the front.
      const std::size_t off = std::size_t(blockFrames_ - blockLeft_) * 2;
      std::memcpy(out + done * 2, block_.data() + off, std::size_t(n) * 2 * sizeof(float));
      blockLeft_ -= n;
      done += n;
    }
    return done;
  }

  bool Seek(std::int64_t frame) override {
    if (frame < 0 || frame > length_) {
      SetLastError(ErrPosition);
      return false;
    }
    pos_ = length_ - frame;
    blockLeft_ = 0;
    return true;
  }

 private:
  bool LoadBlock() {
    while (pos_ > 0) {
      const std::int64_t start = std::max<std::int64_t>(0, pos_ - kBlock);
      const std::int64_t want = pos_ - start;
      block_.resize(std::size_t(want) * 2);
      std::int64_t got = 0;
      if (src_->Seek(start)) {
        while (got < want) {
          const std::int64_t n = src_->Read(block_.data() + got * 2, want - got);
          if (n <= 0) break;
          got += n;
        }
      }
      pos_ = start;
      // A source shorter than its stated length gives fewer frames; those it has are the block.
      if (got == 0) continue;
      std::reverse(reinterpret_cast<Frame*>(block_.data()), reinterpret_cast<Frame*>(block_.data()) + got);
      blockFrames_ = blockLeft_ = got;
      return true;
    }
    return false;
  }

  struct Frame {
    float l, r;
  };
  static constexpr std::int64_t kBlock = 65536;
  std::unique_ptr<Source> src_;
  std::int64_t length_;
  std::int64_t pos_;  // frames of the original before this point are still to come
  std::vector<float> block_;
  std::int64_t blockFrames_ = 0, blockLeft_ = 0;
  std::atomic<bool> aborted_{false};
};

}  // namespace

// The reversed source starts at the last frame of the original and ends with
// its first. Positions count from the original's end: Seek(0) goes to the
// last frame, Seek(LengthFrames()) to the end of the reversed stream. A source
// that cannot seek or has no known length cannot be reversed (ErrNotFile).
std::unique_ptr<Source> MakeReverse(std::unique_ptr<Source> source) {
  if (!source) {
    SetLastError(ErrHandle);
    return nullptr;
  }
  if (!source->Seekable() || source->Live() || source->LengthFrames() < 0) {
    SetLastError(ErrNotFile);
    return nullptr;
  }
  SetLastError(ErrOk);
  return std::make_unique<ReverseSource>(std::move(source));
}

}  // namespace kva
