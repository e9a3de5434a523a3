// File sources through FFmpeg, the fast fact probe, and the reversed source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Errors.h"
#include "FFmpegDecoder.h"
#include "Source.h"

namespace kva {

using namespace detail;

namespace {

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
              {"mpc", "mpc"},  {"wma", "asf"}, {"asf", "asf"}, {"wv", "wv"},    {"mka", "matroska"},
              {"dsf", "dsf"},  {"dff", "iff"}};
  for (const auto& m : kMap)
    if (ext == m.ext) return av_find_input_format(m.demuxer);
  return nullptr;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Opens a path for reading; the error code when that fails. A FIFO or device
// is refused before anything waits on it.
int OpenForReading(const std::string& path, int& fd, std::int64_t& size) {
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrFileOpen;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return ErrFileOpen;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return ErrFileOpen;
  size = st.st_size;
  return size == 0 ? ErrFileFormat : ErrOk;
}

struct AvioFreer {
  void operator()(AVIOContext* c) const {
    av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioFreer>;

constexpr int kProbeIoBuffer = 4096;   // a probe reads a few kilobytes
constexpr int kPlayIoBuffer = 32768;
// Opening and probing a local file may take this long; a file that keeps a
// demuxer busy longer is not one we can play.
constexpr std::int64_t kLocalOpenDeadlineMs = 15000;

// The demuxers of audio formats: the only ones a local file is opened with,
// so that no playlist or container demuxer follows addresses written in it.
constexpr const char* kAudioDemuxers =
    "mp3,wav,w64,flac,ogg,aiff,mov,aac,loas,ac3,eac3,dts,truehd,mlp,ape,tta,mpc,mpc8,asf,xwma,wv,matroska,"
    "caf,au,voc,dsf,iff,tak,shn,amr";

// A local file read by FFmpeg through its descriptor: no protocol is
// involved, nested opens are refused, and opening runs against a deadline.
// The FFmpeg objects opened over it must be closed before it goes.
class LocalInput {
 public:
  LocalInput() = default;
  LocalInput(const LocalInput&) = delete;
  LocalInput& operator=(const LocalInput&) = delete;
  ~LocalInput() {
    avio_.reset();
    if (fd_ >= 0) close(fd_);
  }

  // ErrOk or the error code.
  int OpenFile(const std::string& path) { return OpenForReading(path, fd_, size_); }
  int Fd() const { return fd_; }
  std::int64_t Size() const { return size_; }

  // Opens a demuxer over the file: the hinted one, or the one its content
  // shows when there is no hint. ErrOk or the error code.
  int OpenFormat(const std::string& path, const AVInputFormat* hint, int bufferSize, FormatPtr& out) {
    out.reset();
    avio_.reset();
    if (lseek(fd_, 0, SEEK_SET) != 0) return ErrFileOpen;
    deadlineMs_ = NowMs() + kLocalOpenDeadlineMs;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(std::size_t(bufferSize)));
    if (!buffer) return ErrMemory;
    AVIOContext* rawIo = avio_alloc_context(buffer, bufferSize, 0, this, &LocalInput::ReadPacket, nullptr,
                                            &LocalInput::SeekTo);
    if (!rawIo) {
      av_free(buffer);
      return ErrMemory;
    }
    avio_.reset(rawIo);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return ErrMemory;
    raw->pb = avio_.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->interrupt_callback = AVIOInterruptCB{&LocalInput::Interrupt, this};
    raw->io_open = &LocalInput::RefuseNestedOpen;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kAudioDemuxers, 0);
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    detail::QuietLibraryLog();
    const int r = avformat_open_input(&raw, path.c_str(), hint, &opts);
    av_dict_free(&opts);
    if (r < 0) return Expired() ? ErrTimeout : MapAvError(r, false);
    out.reset(raw);
    return ErrOk;
  }

  // Stream-info probing of an open format context, under the same deadline.
  int FindStreamInfo(AVFormatContext* fmt) {
    const int r = avformat_find_stream_info(fmt, nullptr);
    if (Expired()) return ErrTimeout;
    return r < 0 && fmt->nb_streams == 0 ? ErrFileFormat : ErrOk;
  }

  bool Expired() const {
    const std::int64_t deadline = deadlineMs_;
    return deadline != 0 && NowMs() > deadline;
  }
  // Playback reads without a deadline.
  void EndOpening() { deadlineMs_ = 0; }

 private:
  static int ReadPacket(void* opaque, std::uint8_t* buf, int len) {
    auto* self = static_cast<LocalInput*>(opaque);
    if (self->Expired()) return AVERROR_EXIT;
    const ssize_t n = read(self->fd_, buf, std::size_t(len));
    if (n == 0) return AVERROR_EOF;
    return n < 0 ? AVERROR(errno) : int(n);
  }
  static std::int64_t SeekTo(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<LocalInput*>(opaque);
    if (whence == AVSEEK_SIZE) return self->size_;
    const off_t r = lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
  }
  static int Interrupt(void* opaque) { return static_cast<LocalInput*>(opaque)->Expired() ? 1 : 0; }
  // A demuxer that wants to open another address (a playlist's entry, an
  // MP4 data reference) gets nothing.
  static int RefuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
  }

  int fd_ = -1;
  std::int64_t size_ = 0;
  std::atomic<std::int64_t> deadlineMs_{0};
  AvioPtr avio_;
};

class FileSource final : public Source {
 public:
  FileSource(std::unique_ptr<LocalInput> input, std::unique_ptr<FFmpegDecoder> dec, std::int64_t audioBytes)
      : input_(std::move(input)), dec_(std::move(dec)), audioBytes_(audioBytes) {}
  int SampleRate() const override { return dec_->SampleRate(); }
  std::int64_t LengthFrames() const override { return dec_->LengthFrames(); }
  std::int64_t FileSize() const override { return input_->Size(); }
  std::int64_t AudioBytes() const override { return audioBytes_; }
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
  std::unique_ptr<LocalInput> input_;  // outlives the decoder, which reads through it
  std::unique_ptr<FFmpegDecoder> dec_;
  std::int64_t audioBytes_;
  std::atomic<bool> aborted_{false};
};

// FLAC keeps the sample rate in STREAMINFO, which the demuxer leaves in the extradata.
int FlacRate(const AVCodecParameters& par) {
  if (par.codec_id != AV_CODEC_ID_FLAC || par.extradata_size < 18) return 0;
  const std::uint8_t* b = par.extradata;
  return (b[10] << 12) | (b[11] << 4) | (b[12] >> 4);
}

// The position of the first packet of a stream, read from the demuxer.
std::int64_t FirstPacketPos(AVFormatContext* fmt, int stream) {
  PacketPtr pkt(av_packet_alloc());
  if (!pkt) return -1;
  for (int i = 0; i < 64 && av_read_frame(fmt, pkt.get()) >= 0; ++i) {
    const bool ours = pkt->stream_index == stream;
    const std::int64_t pos = pkt->pos;
    av_packet_unref(pkt.get());
    if (ours) return pos;
  }
  return -1;
}

// The facts a FLAC stream's STREAMINFO block gives (after an ID3v2 tag some
// taggers put in front), read without FFmpeg: a library scan reads thousands
// of these. False when the header is not whole or does not say the length.
bool ReadFlacFacts(int fd, std::int64_t fileSize, SourceFacts& facts) {
  unsigned char buf[42];
  std::int64_t at = 0;
  if (pread(fd, buf, 10, 0) == 10 && std::memcmp(buf, "ID3", 3) == 0)
    at = 10 + ((std::int64_t(buf[6] & 0x7F) << 21) | ((buf[7] & 0x7F) << 14) | ((buf[8] & 0x7F) << 7) |
               (buf[9] & 0x7F)) + ((buf[5] & 0x10) ? 10 : 0);
  if (pread(fd, buf, 42, at) != 42 || std::memcmp(buf, "fLaC", 4) != 0 || (buf[4] & 0x7F) != 0) return false;
  const unsigned char* info = buf + 8;
  const int rate = (info[10] << 12) | (info[11] << 4) | (info[12] >> 4);
  const std::int64_t samples = (std::int64_t(info[13] & 0x0F) << 32) | (std::int64_t(info[14]) << 24) |
                               (info[15] << 16) | (info[16] << 8) | info[17];
  if (rate <= 0 || samples <= 0) return false;
  // The audio frames begin after the last metadata block.
  at += 4;
  for (bool last = false; !last;) {
    unsigned char head[4];
    if (pread(fd, head, 4, at) != 4) return false;
    last = head[0] & 0x80;
    at += 4 + ((std::int64_t(head[1]) << 16) | (head[2] << 8) | head[3]);
    if (at > fileSize) return false;
  }
  facts.SampleRate = rate;
  facts.LengthFrames = samples;
  facts.AudioBytes = std::max<std::int64_t>(0, AudioDataEnd(fd, fileSize) - at);
  facts.BitRate = int(facts.AudioBytes * 8 * rate / (samples * 1000));
  return true;
}

int ProbeWithFFmpeg(const std::string& path, LocalInput& input, SourceFacts& facts) {
  int code = ErrFileFormat;
  for (const AVInputFormat* hint : {DemuxerFor(LowerExtension(path)), static_cast<const AVInputFormat*>(nullptr)}) {
    FormatPtr fmt;
    code = input.OpenFormat(path, hint, kProbeIoBuffer, fmt);
    if (code != ErrOk) {
      if (!hint || code == ErrTimeout) return code;
      continue;  // the extension lied: probe the content
    }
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
      if (input.FindStreamInfo(fmt.get()) == ErrTimeout) return ErrTimeout;
      idx = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      if (idx < 0) return ErrFileFormat;
    }
    const AVStream* st = fmt->streams[idx];
    const int rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : FlacRate(*st->codecpar);
    if (rate <= 0) return ErrFileFormat;
    facts.SampleRate = rate;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      facts.LengthFrames = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
    else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
      facts.LengthFrames = av_rescale_q(fmt->duration, AV_TIME_BASE_Q, AVRational{1, rate});
    const std::int64_t br = st->codecpar->bit_rate > 0 ? st->codecpar->bit_rate : fmt->bit_rate;
    facts.BitRate = br > 0 ? int((br + 500) / 1000) : 0;
    facts.AudioBytes = StreamAudioBytes(*fmt, idx, FirstPacketPos(fmt.get(), idx),
                                        AudioDataEnd(input.Fd(), input.Size()), facts.LengthFrames);
    if (input.Expired()) return ErrTimeout;
    return ErrOk;
  }
  return code;
}

}  // namespace

std::unique_ptr<Source> OpenFile(const std::string& path) {
  auto input = std::make_unique<LocalInput>();
  if (const int err = input->OpenFile(path); err != ErrOk) {
    SetLastError(err);
    return nullptr;
  }
  // The content decides the format (a file may carry the wrong extension).
  FormatPtr fmt;
  if (const int err = input->OpenFormat(path, nullptr, kPlayIoBuffer, fmt); err != ErrOk) {
    SetLastError(err);
    return nullptr;
  }
  const bool mp3 = std::strcmp(fmt->iformat->name, "mp3") == 0;
  int code = input->FindStreamInfo(fmt.get());
  auto dec = std::make_unique<FFmpegDecoder>();
  if (code == ErrOk) code = dec->Init(std::move(fmt), false);
  Mp3Facts mp3Facts;
  const bool haveMp3Facts = mp3 && ReadMp3Facts(input->Fd(), input->Size(), mp3Facts);
  if (code == ErrOk && haveMp3Facts && mp3Facts.HasLame && mp3Facts.ExactLength() >= 0) {
    // FFmpeg trims the LAME delay and padding but reports the untrimmed length.
    dec->SetLength(mp3Facts.ExactLength(), false);
  }
  if (code == ErrOk) {
    // An MP4 edit list ends before the encoder's padding, which FFmpeg still decodes.
    const AVFormatContext* f = dec->Format();
    if (std::strstr(f->iformat->name, "mp4") && dec->LengthFrames() > 0) dec->SetLength(dec->LengthFrames(), true);
    code = dec->Prime();
  }
  if (code == ErrOk && input->Expired()) code = ErrTimeout;
  if (code != ErrOk) {
    SetLastError(code);
    return nullptr;
  }
  input->EndOpening();
  const std::int64_t audioBytes =
      haveMp3Facts ? mp3Facts.AudioBytes
                   : StreamAudioBytes(*dec->Format(), dec->StreamIndex(), dec->FirstPacketPos(),
                                      AudioDataEnd(input->Fd(), input->Size()), dec->LengthFrames());
  SetLastError(ErrOk);
  return std::make_unique<FileSource>(std::move(input), std::move(dec), audioBytes);
}

bool ProbeFile(const std::string& path, SourceFacts& facts) {
  facts = SourceFacts{};
  LocalInput input;
  if (const int err = input.OpenFile(path); err != ErrOk) {
    SetLastError(err);
    return false;
  }
  const std::int64_t size = input.Size();
  facts.FileSize = size;
  const std::string ext = LowerExtension(path);
  if (ext == "mp3" || ext == "mp2" || ext == "mp1" || ext == "mpa") {
    // The first frame and its Xing/LAME header say everything, as TagLib reads it.
    Mp3Facts mp3;
    if (ReadMp3Facts(input.Fd(), size, mp3)) {
      facts.SampleRate = mp3.SampleRate;
      facts.LengthFrames = std::max<std::int64_t>(0, mp3.EstimatedLength());
      facts.BitRate = mp3.BitRate;
      facts.AudioBytes = mp3.AudioBytes;
      SetLastError(ErrOk);
      return true;
    }
  }
  if (ext == "flac" && ReadFlacFacts(input.Fd(), size, facts)) {
    facts.FileSize = size;
    SetLastError(ErrOk);
    return true;
  }
  if (const int code = ProbeWithFFmpeg(path, input, facts); code != ErrOk) {
    facts = SourceFacts{};
    facts.FileSize = size;
    SetLastError(code);
    return false;
  }
  facts.FileSize = size;
  if (facts.BitRate == 0 && facts.LengthFrames > 0)
    facts.BitRate = int(facts.AudioBytes * 8 * facts.SampleRate / (facts.LengthFrames * 1000));
  SetLastError(ErrOk);
  return true;
}

int AverageBitRate(std::int64_t audioBytes, std::int64_t seconds) {
  if (seconds <= 0 || audioBytes <= 0) return 0;
  return int(std::llround(double(audioBytes) / (double(seconds) * 125.0)));
}

bool ReadFileInfo(const std::string& path, FileInfo& info) {
  info = FileInfo{};
  SourceFacts facts;
  if (!ProbeFile(path, facts)) return false;
  info.SampleRate = facts.SampleRate;
  info.FileSize = facts.FileSize;
  info.ByteLength = std::max<std::int64_t>(0, facts.LengthFrames) * kBytesPerFrame;
  if (facts.SampleRate > 0)
    info.Duration = std::llround(double(std::max<std::int64_t>(0, facts.LengthFrames)) / facts.SampleRate);
  info.BitRate = AverageBitRate(facts.AudioBytes, info.Duration);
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
  std::int64_t AudioBytes() const override { return src_->AudioBytes(); }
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
