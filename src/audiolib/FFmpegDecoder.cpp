/*
 * Decodes one audio stream through FFmpeg into interleaved float stereo, and reads MP3 headers and
 * trailing tags straight from the file to find lengths and bit rates. Read hands out pending_ and
 * calls Fill when it runs dry; Fill takes a frame from DecodeFrame and passes it through Convert.
 * Positions count frames at rate_: pendingStart_ belongs to the first pending frame, pos_ to the
 * next one Read returns. Seek decodes forwards or lands before the target, then SkipTo drops the
 * surplus. Init has to succeed first, since it creates the codec, packet and frame.
 */
#include "FFmpegDecoder.h"

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "Errors.h"

namespace kva::detail {

// The log level is global to the process; a level chosen elsewhere after the first call stays.
void QuietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}


namespace {

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The fields of a 4-byte MPEG audio frame header.
struct MpegHeader {
  int version = 0;  // 1 = MPEG-1, 2 = MPEG-2, 25 = MPEG-2.5
  int layer = 0;
  int bitRate = 0;  // kbit/s
  int sampleRate = 0;
  int frameBytes = 0;
  int samplesPerFrame = 0;
  bool mono = false;
};

// Needs four readable bytes. Free-format frames (bit rate index 0) are refused, as their size
// cannot be computed from the header. FF FB 90 00 gives MPEG-1 layer 3, 128 kbit/s at 44100 Hz,
// and 144 * 128000 / 44100 = 417 bytes.
bool ParseMpegHeader(const unsigned char* h, MpegHeader& out) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
  const int ver = (h[1] >> 3) & 3, lay = (h[1] >> 1) & 3;
  const int brIdx = h[2] >> 4, srIdx = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (ver == 1 || lay == 0 || brIdx == 0 || brIdx == 15 || srIdx == 3) return false;
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kBitRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // V1 L1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // V1 L2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // V1 L3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // V2 L1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};         // V2 L2/L3
  out.version = ver == 3 ? 1 : ver == 2 ? 2 : 25;
  out.layer = 4 - lay;
  out.sampleRate = kRates[srIdx] / (out.version == 1 ? 1 : out.version == 2 ? 2 : 4);
  const int table = out.version == 1 ? out.layer - 1 : (out.layer == 1 ? 3 : 4);
  out.bitRate = kBitRates[table][brIdx];
  out.mono = (h[3] >> 6) == 3;
  if (out.layer == 1) {
    out.samplesPerFrame = 384;
    // Layer 1 counts in slots of four bytes, so padding is added before multiplying: 384 kbit/s at
    // 44100 Hz gives 104 slots, 416 bytes, or 420 padded.
    out.frameBytes = (12 * out.bitRate * 1000 / out.sampleRate + pad) * 4;
  } else {
    out.samplesPerFrame = (out.layer == 3 && out.version != 1) ? 576 : 1152;
    out.frameBytes = out.samplesPerFrame / 8 * out.bitRate * 1000 / out.sampleRate + pad;
  }
  return out.frameBytes > 4;
}

}  // namespace

// Without a frame count the result is -1. With a LAME tag, 100 frames of 1152 samples less a delay
// of 576 and a padding of 1000 make 113624.
std::int64_t Mp3Facts::ExactLength() const {
  if (Frames <= 0) return -1;
  const std::int64_t raw = Frames * SamplesPerFrame;
  return HasLame ? std::max<std::int64_t>(0, raw - StartPad - EndPad) : raw;
}

std::int64_t Mp3Facts::EstimatedLength() const {
  if (const std::int64_t exact = ExactLength(); exact >= 0) return exact;
  if (BitRate <= 0 || SampleRate <= 0) return -1;
  // CBR: the average frame holds samplesPerFrame/8 * bitrate / rate bytes.
  const double bytesPerFrame = SamplesPerFrame / 8.0 * BitRate * 1000.0 / SampleRate;
  // Rounded to whole MPEG frames: 1000000 bytes at 128 kbit/s and 44100 Hz are 2392.6 frames, so
  // 2393 * 1152 = 2756736.
  return std::int64_t(double(AudioBytes) / bytesPerFrame + 0.5) * SamplesPerFrame;
}

// Reads with pread, so the descriptor's offset, which a demuxer may depend on, does not move.
// `facts` is written only once a frame is accepted.
bool ReadMp3Facts(int fd, std::int64_t fileSize, Mp3Facts& facts) {
  unsigned char buf[4096];
  std::int64_t offset = 0;
  // Skip ID3v2 tags (a file may carry more than one).
  for (int i = 0; i < 4; ++i) {
    if (pread(fd, buf, 10, offset) != 10 || std::memcmp(buf, "ID3", 3) != 0) break;
    // ID3v2 sizes use seven bits a byte: 00 00 02 01 means 2 * 128 + 1 = 257, so the tag takes 267
    // bytes with its header.
    const std::int64_t size = (std::int64_t(buf[6] & 0x7F) << 21) | ((buf[7] & 0x7F) << 14) |
                              ((buf[8] & 0x7F) << 7) | (buf[9] & 0x7F);
    offset += 10 + size + ((buf[5] & 0x10) ? 10 : 0);
  }
  // Find the first frame whose successor also syncs (or that ends the file).
  std::int64_t scanned = 0;
  while (scanned < 65536) {
    const ssize_t got = pread(fd, buf, sizeof buf, offset);
    if (got < 4) return false;
    for (ssize_t i = 0; i + 4 <= got; ++i) {
      MpegHeader h;
      if (!ParseMpegHeader(buf + i, h)) continue;
      const std::int64_t at = offset + i;
      unsigned char next[4];
      // Other data can hold bytes that look like a header, so the next frame must agree in rate
      // and layer. The bit rate may differ, as in VBR.
      const bool atEnd = at + h.frameBytes >= fileSize;
      MpegHeader h2;
      if (!atEnd && !(pread(fd, next, 4, at + h.frameBytes) == 4 && ParseMpegHeader(next, h2) &&
                      h2.sampleRate == h.sampleRate && h2.layer == h.layer))
        continue;
      facts = Mp3Facts{};
      facts.SampleRate = h.sampleRate;
      facts.BitRate = h.bitRate;
      facts.SamplesPerFrame = h.samplesPerFrame;
      facts.FirstFrame = at;
      facts.AudioBytes = std::max<std::int64_t>(0, AudioDataEnd(fd, fileSize) - at);
      // The Xing/Info or VBRI header sits in the first frame after the side information.
      unsigned char f[512] = {};
      const ssize_t fl = pread(fd, f, std::min<int>(h.frameBytes, int(sizeof f)), at);
      if (fl <= 0) return true;
      const int side = h.version == 1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
      const int x = 4 + side;
      if (h.layer == 3 && x + 8 <= fl && (!std::memcmp(f + x, "Xing", 4) || !std::memcmp(f + x, "Info", 4))) {
        const std::uint32_t flags = Be32(f + x + 4);
        int p = x + 8;
        if ((flags & 1) && p + 4 <= fl) facts.Frames = Be32(f + p), p += 4;
        std::int64_t bytes = 0;
        if ((flags & 2) && p + 4 <= fl) bytes = Be32(f + p), p += 4;
        if (flags & 4) p += 100;
        if (flags & 8) p += 4;
        if (p + 24 <= fl && (!std::memcmp(f + p, "LAME", 4) || !std::memcmp(f + p, "Lavf", 4) ||
                             !std::memcmp(f + p, "Lavc", 4))) {
          const unsigned char* d = f + p + 21;
          // Two 12-bit numbers packed in three bytes: 24 04 50 gives a delay of 0x240 = 576 and a
          // padding of 0x450 = 1104.
          facts.StartPad = (d[0] << 4) | (d[1] >> 4);
          facts.EndPad = ((d[1] & 0x0F) << 8) | d[2];
          facts.HasLame = true;
        }
        // "Info" marks a CBR file, whose frame header has the exact rate.
        if (facts.Frames > 0 && std::memcmp(f + x, "Xing", 4) == 0) {
          // The tag frame itself carries no audio.
          const std::int64_t audio = bytes > 0 ? bytes : facts.AudioBytes - h.frameBytes;
          // Average over the stream: 4180000 bytes in 10000 frames of 1152 samples at 44100 Hz
          // give 128 kbit/s, the fraction cut off.
          facts.BitRate = int(audio * 8 * h.sampleRate / (facts.Frames * h.samplesPerFrame * 1000));
        }
      } else if (x + 26 <= fl && !std::memcmp(f + 36, "VBRI", 4)) {
        const std::int64_t bytes = Be32(f + 36 + 10);
        facts.Frames = Be32(f + 36 + 14);
        if (facts.Frames > 0)
          facts.BitRate = int(bytes * 8 * h.sampleRate / (facts.Frames * h.samplesPerFrame * 1000));
      }
      return true;
    }
    // Keeps three bytes of overlap, so a header split between two blocks is seen whole.
    offset += got - 3;
    scanned += got - 3;
  }
  return false;
}

// Each round removes at most one tag and looks again at the new end. An ID3v1 tag cuts a
// 10000-byte file to 9872; a 500-byte APE tag before it cuts that to 9372.
std::int64_t AudioDataEnd(int fd, std::int64_t fileSize) {
  auto le32 = [](const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
  };
  std::int64_t end = fileSize;
  // The tags may follow each other in any order; each is peeled off the end.
  for (int round = 0; round < 4; ++round) {
    unsigned char b[32];
    if (end >= 128 && pread(fd, b, 3, end - 128) == 3 && std::memcmp(b, "TAG", 3) == 0) {
      end -= 128;
      continue;
    }
    if (end >= 32 && pread(fd, b, 32, end - 32) == 32 && std::memcmp(b, "APETAGEX", 8) == 0) {
      // The size counts the items and the footer; a header of 32 bytes may come first.
      const std::int64_t size = le32(b + 12) + ((le32(b + 20) & 0x80000000u) ? 32 : 0);
      if (size < 32 || size > end) break;
      end -= size;
      continue;
    }
    // The six digits leave out these last 15 bytes themselves, so "000200LYRICS200" takes 215
    // bytes off the end.
    if (end >= 15 && pread(fd, b, 15, end - 15) == 15 && std::memcmp(b + 6, "LYRICS200", 9) == 0) {
      std::int64_t size = 0;
      for (int i = 0; i < 6; ++i) {
        if (b[i] < '0' || b[i] > '9') return end;
        size = size * 10 + (b[i] - '0');
      }
      if (size + 15 > end) break;
      end -= size + 15;
      continue;
    }
    break;
  }
  return end;
}

std::int64_t StreamAudioBytes(const AVFormatContext& fmt, int stream, std::int64_t firstPacketPos,
                              std::int64_t dataEnd, std::int64_t frames) {
  if (stream < 0 || unsigned(stream) >= fmt.nb_streams) return dataEnd;
  AVStream* st = fmt.streams[stream];
  // An MP4 keeps pictures and tags anywhere in the file, its samples in a table.
  if (std::strstr(fmt.iformat->name, "mp4")) {
    // Adds up the index entries of this stream; an empty index falls through to the count by file
    // position.
    std::int64_t sum = 0;
    const int n = avformat_index_get_entries_count(st);
    for (int i = 0; i < n; ++i)
      if (const AVIndexEntry* e = avformat_index_get_entry(st, i)) sum += e->size;
    if (sum > 0) return sum;
  }
  const std::int64_t start = std::clamp<std::int64_t>(firstPacketPos, 0, dataEnd);
  std::int64_t bytes = dataEnd - start;
  // PCM: chunks after the samples (LIST, id3) are not audio either.
  const AVCodecParameters& par = *st->codecpar;
  if (av_get_exact_bits_per_sample(par.codec_id) > 0 && par.block_align > 0 && frames > 0)
    bytes = std::min(bytes, frames * par.block_align);
  return bytes;
}

// `network` decides where one code means different things, as with a refused access. An HTTP
// status becomes ErrFileOpen rather than ErrNoNet, since the server did answer.
int MapAvError(int averr, bool network) {
  switch (averr) {
    case AVERROR(ETIMEDOUT): return ErrTimeout;
    case AVERROR(ENOENT):
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EISDIR): return network ? ErrNoNet : ErrFileOpen;
    case AVERROR(ECONNREFUSED):
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
    case AVERROR(ECONNRESET):
    case AVERROR(EPIPE):
    case AVERROR(EIO):
    case AVERROR_EXIT: return ErrNoNet;
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_UNAUTHORIZED:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_OTHER_4XX:
    case AVERROR_HTTP_SERVER_ERROR: return ErrFileOpen;
    case AVERROR_INVALIDDATA:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_STREAM_NOT_FOUND:
    case AVERROR_PATCHWELCOME: return ErrFileFormat;
    default: return network ? ErrNoNet : ErrFileFormat;
  }
}

int FFmpegDecoder::Init(FormatPtr fmt, bool findInfo) {
  fmt_ = std::move(fmt);
  // A failed probe matters only if there is no stream at all; what is known may be enough to
  // decode.
  if (findInfo && avformat_find_stream_info(fmt_.get(), nullptr) < 0 && fmt_->nb_streams == 0)
    return ErrFileFormat;
  const AVCodec* dec = nullptr;
  stream_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
  if (stream_ < 0 || !dec) return ErrFileFormat;
  for (unsigned i = 0; i < fmt_->nb_streams; ++i)
    if (int(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
  AVStream* st = fmt_->streams[stream_];
  codec_.reset(avcodec_alloc_context3(dec));
  if (!codec_) return ErrMemory;
  if (avcodec_parameters_to_context(codec_.get(), st->codecpar) < 0) return ErrFileFormat;
  // Lets the decoder move time stamps past skipped encoder delay.
  codec_->pkt_timebase = st->time_base;
  if (avcodec_open2(codec_.get(), dec, nullptr) < 0) return ErrFileFormat;
  timeBase_ = st->time_base;
  // FFmpeg's Ogg demuxer gives wrong time stamps to the first packets after a
  // seek (measured: 6144 frames off), so Ogg is only ever rewound.
  rewindOnly_ = std::strcmp(fmt_->iformat->name, "ogg") == 0;
  // FramePosition subtracts this and SeekRaw adds it, so frame 0 is the start of the stream.
  startPts_ = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  rate_ = st->codecpar->sample_rate;
  if (rate_ > 0) {
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
      length_ = av_rescale_q(st->duration, timeBase_, AVRational{1, rate_});
    else if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
      length_ = av_rescale_q(fmt_->duration, AV_TIME_BASE_Q, AVRational{1, rate_});
  }
  const std::int64_t br = st->codecpar->bit_rate > 0 ? st->codecpar->bit_rate : fmt_->bit_rate;
  bitRate_ = br > 0 ? int((br + 500) / 1000) : 0;
  pkt_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!pkt_ || !frame_) return ErrMemory;
  return ErrOk;
}

// Empties the decoder before feeding it, since one packet may yield several frames or none.
// EAGAIN, or an error below the limit, leads on to the next packet.
FFmpegDecoder::Step FFmpegDecoder::DecodeFrame() {
  for (;;) {
    int r = avcodec_receive_frame(codec_.get(), frame_.get());
    if (r == 0) return Step::Frame;
    if (r == AVERROR_EOF) return Step::End;
    if (r != AVERROR(EAGAIN)) {
      if (++badPackets_ > 1000) return Step::End;
      if (flushed_) return Step::End;
    }
    if (flushed_) return Step::End;
    r = av_read_frame(fmt_.get(), pkt_.get());
    if (r < 0) {
      if (r != AVERROR_EOF && ClassifyError) {
        if (const int code = ClassifyError(r); code != ErrOk) {
          lastError_ = code;
          return Step::Error;
        }
      }
      // The end, or a file that cannot be read further: drain what is decoded.
      flushed_ = true;
      // The null packet starts draining, so frames the decoder held back still come out before
      // AVERROR_EOF.
      avcodec_send_packet(codec_.get(), nullptr);
      continue;
    }
    if (OnPacket) OnPacket();
    if (pkt_->stream_index == stream_) {
      if (firstPacketPos_ < 0 && pkt_->pos >= 0) firstPacketPos_ = pkt_->pos;
      r = avcodec_send_packet(codec_.get(), pkt_.get());
      // Damaged data: skip the packet, but give up on an endless run of them.
      if (r < 0 && r != AVERROR(EAGAIN) && ++badPackets_ > 1000) {
        av_packet_unref(pkt_.get());
        return Step::End;
      }
      // An accepted packet ends the run, so scattered rejections in a long file do not add up to
      // the limit.
      if (r >= 0) badPackets_ = 0;
    }
    av_packet_unref(pkt_.get());
  }
}

bool FFmpegDecoder::ConfigureResampler(const AVFrame& f) {
  AVChannelLayout layout{};
  if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f.ch_layout.nb_channels <= 0)
    av_channel_layout_default(&layout, std::max(1, f.ch_layout.nb_channels));
  else if (av_channel_layout_copy(&layout, &f.ch_layout) < 0)
    return false;
  if (swr_ && f.format == inFormat_ && f.sample_rate == inRate_ &&
      av_channel_layout_compare(&layout, &inLayout_) == 0) {
    av_channel_layout_uninit(&layout);
    return true;
  }
  // The output rate is settled once; a later frame at another rate is resampled to it, so
  // positions keep their unit.
  if (rate_ <= 0) rate_ = f.sample_rate;
  // Mono is converted as mono and duplicated, since a mono-to-stereo matrix
  // would lower the level by 3 dB.
  monoOut_ = layout.nb_channels == 1;
  AVChannelLayout outLayout{};
  av_channel_layout_default(&outLayout, monoOut_ ? 1 : 2);
  SwrContext* s = nullptr;
  if (swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_FLT, rate_, &layout, AVSampleFormat(f.format),
                          f.sample_rate, 0, nullptr) < 0) {
    av_channel_layout_uninit(&layout);
    return false;
  }
  swr_.reset(s);
  if (swr_init(s) < 0) {
    swr_.reset();
    av_channel_layout_uninit(&layout);
    return false;
  }
  av_channel_layout_uninit(&inLayout_);
  inLayout_ = layout;  // takes over the copy's allocation
  inFormat_ = f.format;
  inRate_ = f.sample_rate;
  return true;
}

bool FFmpegDecoder::Convert() {
  const AVFrame& f = *frame_;
  if (f.nb_samples <= 0 || !ConfigureResampler(f)) return false;
  // An upper bound that includes samples the resampler still holds. Mono gets two floats a frame
  // as well, because the spreading below needs them.
  const int room = swr_get_out_samples(swr_.get(), f.nb_samples);
  if (room <= 0) return false;
  pending_.resize(std::size_t(room) * 2);
  pendingOff_ = 0;
  std::uint8_t* outp = reinterpret_cast<std::uint8_t*>(pending_.data());
  const int n = swr_convert(swr_.get(), &outp, room, const_cast<const std::uint8_t**>(f.extended_data),
                            f.nb_samples);
  if (n <= 0) {
    pending_.clear();
    return false;
  }
  // Going forwards, frame 0 of a b c would overwrite b before it is read. From the back, c goes to
  // 4 and 5, then b to 2 and 3.
  if (monoOut_) {
    // Spread in place from the back: sample i goes to frames i (left and right).
    for (int i = n - 1; i >= 0; --i) pending_[2 * i] = pending_[2 * i + 1] = pending_[i];
  }
  pending_.resize(std::size_t(n) * 2);
  return true;
}

// With a time base of 1/90000, a start of 9000 and a stamp of 99000, the frame lies one second in,
// at rate_.
std::int64_t FFmpegDecoder::FramePosition(const AVFrame& f) const {
  std::int64_t ts = f.best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = f.pts;
  if (ts == AV_NOPTS_VALUE || rate_ <= 0) return kUnknown;
  return av_rescale_q(ts - startPts_, timeBase_, AVRational{1, rate_});
}

FFmpegDecoder::Step FFmpegDecoder::Fill() {
  // Taken before Convert replaces pending_. Blocks are placed end to end by this count, and time
  // stamps are used only after a seek, so their rounding opens no gaps.
  const std::int64_t nextStart = pendingStart_ + PendingFrames();
  for (;;) {
    const Step s = DecodeFrame();
    if (s != Step::Frame) {
      if (s == Step::End) ended_ = true;
      return s;
    }
    std::int64_t at = nextStart;
    if (needPosition_) {
      at = FramePosition(*frame_);  // may be negative: priming frames before the start
    }
    const bool ok = Convert();
    av_frame_unref(frame_.get());
    if (!ok) continue;
    pendingStart_ = at;
    needPosition_ = false;
    return Step::Frame;
  }
}

// Leaves the first block in pending_ for Read, and does nothing while frames are pending. A stream
// that ends before its first frame counts as ErrFileFormat.
int FFmpegDecoder::Prime() {
  if (PendingFrames() > std::int64_t(pendingOff_)) return ErrOk;
  const Step s = Fill();
  if (s == Step::Frame) {
    pendingStart_ = pos_;
    return ErrOk;
  }
  return s == Step::Error ? lastError_ : ErrFileFormat;
}

std::int64_t FFmpegDecoder::Read(float* out, std::int64_t frames, bool early) {
  if (frames <= 0) return 0;
  if (capAtLength_ && length_ >= 0) frames = std::min(frames, std::max<std::int64_t>(0, length_ - pos_));
  std::int64_t done = 0;
  while (done < frames) {
    const std::int64_t avail = PendingFrames() - std::int64_t(pendingOff_);
    if (avail > 0) {
      const std::int64_t n = std::min(avail, frames - done);
      std::memcpy(out + done * 2, pending_.data() + pendingOff_ * 2, std::size_t(n) * 2 * sizeof(float));
      pendingOff_ += std::size_t(n);
      done += n;
      pos_ += n;
      continue;
    }
    if ((early && done > 0) || ended_) break;
    const Step s = Fill();
    if (s == Step::End) break;
    // Frames already copied are delivered first; -1 is returned only when there are none.
    if (s == Step::Error) return done > 0 ? done : -1;
  }
  return done;
}

// Clearing ended_ and flushed_ lets reading resume after the end. pendingStart_ and pos_ keep
// their values until Fill and SkipTo set them.
void FFmpegDecoder::ResetBuffers() {
  pending_.clear();
  pendingOff_ = 0;
  flushed_ = false;
  ended_ = false;
  badPackets_ = 0;
}

bool FFmpegDecoder::SeekRaw(std::int64_t frame) {
  // The start is asked for a second early so that priming packets with
  // negative time stamps (AAC in MP4) are decoded too, as in a linear read.
  const std::int64_t ts = startPts_ + av_rescale_q(frame > 0 ? frame : -rate_, AVRational{1, rate_}, timeBase_);
  int r = av_seek_frame(fmt_.get(), stream_, ts, AVSEEK_FLAG_BACKWARD);
  // A demuxer may refuse a time before the start, so the start itself is tried, then anything up
  // to `ts`.
  if (r < 0 && frame <= 0) r = av_seek_frame(fmt_.get(), stream_, startPts_, AVSEEK_FLAG_BACKWARD);
  if (r < 0) r = avformat_seek_file(fmt_.get(), stream_, INT64_MIN, ts, ts, 0);
  if (r < 0) return false;
  // The decoder still holds data from the old place, which would disturb the first frames decoded
  // here.
  avcodec_flush_buffers(codec_.get());
  ResetBuffers();
  needPosition_ = true;
  return true;
}

bool FFmpegDecoder::Seek(std::int64_t target) {
  if (target < 0 || rate_ <= 0 || (length_ >= 0 && target > length_)) return false;
  if (!fmt_->pb || !(fmt_->pb->seekable & AVIO_SEEKABLE_NORMAL)) return false;
  // A short step forwards is cheaper decoded than sought.
  const bool forward = target >= pos_ && (rewindOnly_ || target - pos_ <= rate_);
  // At 44100 Hz with pos_ at 100000, a target of 144100 is decoded up to and 144101 is sought.
  // With rewindOnly_, any target ahead is decoded up to.
  if (!forward && !SeekBack(target)) return false;
  return SkipTo(target);
}

bool FFmpegDecoder::SeekBack(std::int64_t target) {
  if (rewindOnly_) {
    if (!SeekRaw(0)) return false;
    const Step s = Fill();
    if (s == Step::Error) return false;
    if (pendingStart_ == kUnknown || s == Step::End) pendingStart_ = 0;
    return true;
  }
  // Decoders with overlapping blocks or a bit reservoir need audio before the
  // target to produce the same samples as a linear read.
  std::int64_t back = std::max(rate_ / 4, 4096);
  // Each miss goes back four times as far: at 44100 Hz 11025 frames, then 44100, then 176400. The
  // sixth attempt starts at 0, and every path from 0 returns, so the loop ends.
  for (int attempt = 0;; ++attempt) {
    const std::int64_t from = attempt >= 5 ? 0 : std::max<std::int64_t>(0, target - back);
    if (!SeekRaw(from)) {
      if (from == 0) return false;
      back = target;
      continue;
    }
    const Step s = Fill();
    if (s == Step::Error) return false;
    if (s == Step::End) {
      if (from == 0) return true;
      back *= 4;
      continue;
    }
    if (pendingStart_ == kUnknown) {
      if (from != 0) {
        back = target;
        continue;
      }
      pendingStart_ = 0;  // no time stamps at all: count from the start
    }
    // A demuxer may land later than asked. For a target of 100000 and a run-up of 11025 the block
    // must start at 94488 or earlier, keeping half the run-up.
    if (from == 0 || pendingStart_ <= target - back / 2) return true;
    back *= 4;
  }
}

bool FFmpegDecoder::SkipTo(std::int64_t target) {
  while (pendingStart_ + PendingFrames() <= target) {
    // Marks the block as used up, so Read cannot return it if Fill meets the end or an error.
    pendingOff_ = pending_.size() / 2;
    const Step s = Fill();
    if (s == Step::Error) return false;
    if (s == Step::End) {
      // The stream ended before the target; the position is accepted, and Read finds no more
      // frames there.
      pos_ = target;
      return true;
    }
  }
  // A block from 88200 and a target of 88500 skip 300 frames; a block starting after the target is
  // returned from its first frame.
  pendingOff_ = std::size_t(std::clamp<std::int64_t>(target - pendingStart_, 0, PendingFrames()));
  pos_ = target;
  return true;
}

}  // namespace kva::detail
