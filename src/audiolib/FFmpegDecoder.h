// The FFmpeg decoding core shared by file and network sources: demuxed
// packets of one audio stream, decoded and converted to interleaved float
// stereo at the stream's own sample rate. Private to the audio layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace kva::detail {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct DictFreer {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// The gapless facts a LAME/Xing header gives, read without FFmpeg.
struct Mp3Facts {
  int SampleRate = 0;
  int BitRate = 0;               // kbit/s: the first frame's for CBR, the average for VBR
  std::int64_t Frames = -1;      // MPEG frames from the Xing/VBRI header, -1 when absent
  int SamplesPerFrame = 1152;
  int StartPad = 0, EndPad = 0;  // encoder delay and padding from the LAME tag
  bool HasLame = false;
  std::int64_t FirstFrame = 0;   // file offset of the first frame, after any ID3v2 tag
  std::int64_t AudioBytes = 0;   // bytes from the first frame to the tags at the end
  // Frames of decoded audio as FFmpeg yields them, or -1 when only an estimate is possible.
  std::int64_t ExactLength() const;
  std::int64_t EstimatedLength() const;
};
// Reads the first MPEG audio frame (after an ID3v2 tag) of an open file.
bool ReadMp3Facts(int fd, std::int64_t fileSize, Mp3Facts& facts);

// Where the audio of a file ends: before the ID3v1, APE and Lyrics3 tags
// that may follow it.
std::int64_t AudioDataEnd(int fd, std::int64_t fileSize);

// The bytes of an open stream that hold its audio, tags and headers left
// out: the sample table of an MP4, the frames of PCM, else from the first
// packet to `dataEnd`.
std::int64_t StreamAudioBytes(const AVFormatContext& fmt, int stream, std::int64_t firstPacketPos,
                              std::int64_t dataEnd, std::int64_t frames);

// FFmpeg writes its own complaints to standard error; the layer reports
// failures through its error codes instead. Called before every open.
void QuietLibraryLog();

// Maps an FFmpeg error code to one of the layer's error codes.
int MapAvError(int averr, bool network);

class FFmpegDecoder {
 public:
  FFmpegDecoder() = default;
  FFmpegDecoder(const FFmpegDecoder&) = delete;
  FFmpegDecoder& operator=(const FFmpegDecoder&) = delete;
  ~FFmpegDecoder() { av_channel_layout_uninit(&inLayout_); }

  // Takes a format context whose header has been read. Returns ErrOk or an
  // error code. `findInfo` runs avformat_find_stream_info first.
  int Init(FormatPtr fmt, bool findInfo);

  int SampleRate() const { return rate_; }
  std::int64_t LengthFrames() const { return length_; }
  int BitRate() const { return bitRate_; }
  AVFormatContext* Format() const { return fmt_.get(); }
  int StreamIndex() const { return stream_; }
  // File offset of the first packet of the stream (-1 before Prime or when unknown).
  std::int64_t FirstPacketPos() const { return firstPacketPos_; }

  // Overrides the container's length (gapless MP3) and whether reads stop there.
  void SetLength(std::int64_t frames, bool cap) {
    length_ = frames;
    capAtLength_ = cap;
  }

  // Decodes until the first audio frame is ready (and so the sample rate is
  // known). Returns ErrOk or an error code.
  int Prime();

  // Up to `frames` frames; 0 at the end, -1 on an error (lastError_).
  // `early`: return as soon as anything was decoded (live streams).
  std::int64_t Read(float* out, std::int64_t frames, bool early);
  bool Seek(std::int64_t frame);
  int LastErrorCode() const { return lastError_; }

  // Called after every packet read from the demuxer (live metadata).
  std::function<void()> OnPacket;
  // Tells a read error apart (abort, time-out); returns the layer's code.
  std::function<int(int averr)> ClassifyError;

 private:
  enum class Step { Frame, End, Error };
  Step DecodeFrame();             // one decoded frame into frame_
  Step Fill();                    // the next non-empty decoded block into pending_
  bool Convert();                 // frame_ into pending_
  std::int64_t PendingFrames() const { return std::int64_t(pending_.size() / 2); }
  bool ConfigureResampler(const AVFrame& f);
  bool SeekRaw(std::int64_t frame);
  bool SeekBack(std::int64_t target);  // lands on or before target, position known
  bool SkipTo(std::int64_t target);    // decodes forwards to target
  void ResetBuffers();
  static constexpr std::int64_t kUnknown = INT64_MIN;
  std::int64_t FramePosition(const AVFrame& f) const;  // kUnknown without a time stamp

  FormatPtr fmt_;
  CodecPtr codec_;
  SwrPtr swr_;
  PacketPtr pkt_;
  FramePtr frame_;
  int stream_ = -1;
  AVRational timeBase_{1, 1};
  std::int64_t startPts_ = 0;
  int rate_ = 0;
  std::int64_t length_ = -1;
  bool capAtLength_ = false;
  bool rewindOnly_ = false;
  int bitRate_ = 0;

  // The resampler's input as configured.
  int inFormat_ = -1, inRate_ = 0;
  AVChannelLayout inLayout_{};
  bool monoOut_ = false;

  std::vector<float> pending_;      // converted stereo frames not yet returned
  std::size_t pendingOff_ = 0;      // frames of pending_ already returned
  std::int64_t pendingStart_ = 0;   // position of pending_[0]
  std::int64_t pos_ = 0;            // position of the next frame Read returns
  bool needPosition_ = false;       // next frame's position comes from its time stamp
  bool flushed_ = false;            // end of the demuxer reached, decoder drained
  bool ended_ = false;
  int badPackets_ = 0;
  int lastError_ = 0;
  std::int64_t firstPacketPos_ = -1;
};

}  // namespace kva::detail
