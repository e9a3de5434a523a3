// The audio library layer: one output device, channels that play streams
// through it, and decode-only streams that a caller pulls samples from.
//
// Handles are small integers (0 = none) valid until freed, so that they can
// travel in program messages. Every call may come from any thread; a failed
// call sets LastError() of the calling thread.
//
// Threads of the layer: one decoder per playing channel, which reads ahead
// into the channel's buffer; the mixer, which runs the sample callbacks and
// effects, applies volume, pan and rate, mixes and writes to the output; and
// the sync thread, which runs sync callbacks so that they never hold up the
// mixer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audiolib/Errors.h"
#include "audiolib/Source.h"

namespace kva {

using Handle = std::uint32_t;

struct InitOptions {
  int SampleRate = 44100;
  bool ForceNoSound = false;  // the silent device even when a sound server answers
  std::string AppName = "KivoV2";
};

// Starts the device: PulseAudio when a server answers, else the silent
// device, which keeps time like a sound card. False (ErrAlready) when started.
bool Init(const InitOptions& options = {});
// Stops the device and frees every channel.
void Free();
bool IsStarted();
// True on the layer's own threads (decoders, mixer, sync thread), where
// callbacks run that must not touch the program's objects themselves.
bool OnLayerThread();
// True when output goes to the silent device.
bool IsEmulated();

// Options, read when a channel is created or, for the buffer, by the mixer.
void SetBufferLength(int ms);      // output latency and decode-ahead
int BufferLength();
void SetNetOptions(const NetOptions& options);
NetOptions GetNetOptions();
// The volume of every stream, 0..100.
void SetStreamVolume(int volume);
int StreamVolume();

// --- Streams ---------------------------------------------------------------

enum StreamFlags : std::uint32_t {
  FlagDecode = 1,   // not played: the caller pulls samples with ChannelGetData
  FlagReverse = 2,  // played from the end to the start
  FlagInfoOnly = 4, // only the facts of the file (rate, length, size); nothing decodes
};

// The status callback of a URL stream (download texts), on a layer thread.
using UrlStatusFn = std::function<void(const std::string&)>;

Handle StreamCreateFile(const std::string& path, std::uint32_t flags);
// Opens and fills the buffer up to the pre-buffer share before returning.
Handle StreamCreateUrl(const std::string& url, std::uint32_t flags, UrlStatusFn status,
                       const std::atomic<bool>* cancel = nullptr);
Handle StreamCreateCd(int drive, int track, std::uint32_t flags);
bool StreamFree(Handle h);

// Bytes of the file (0 for a live stream), -1 for a bad handle.
std::int64_t StreamFileSize(Handle h);
// Bytes of the file that hold audio (tags, pictures and headers left out),
// -1 for a bad handle.
std::int64_t StreamAudioBytes(Handle h);

// --- Channels --------------------------------------------------------------

struct ChannelInfo {
  int SampleRate = 0;
  int Channels = kChannels;
  bool Decode = false;
  bool Reverse = false;
  bool Live = false;
};
bool ChannelGetInfo(Handle h, ChannelInfo& info);

// Positions are in bytes of float stereo frames at the channel's rate.
std::int64_t ChannelGetLength(Handle h);  // -1 when unknown
double ChannelBytesToSeconds(Handle h, std::int64_t bytes);
std::int64_t ChannelSecondsToBytes(Handle h, double seconds);
// What is audible now (played channels) or the read position (decode channels).
std::int64_t ChannelGetPosition(Handle h);
bool ChannelSetPosition(Handle h, std::int64_t bytes);

// Fills the channel's buffer with up to `ms` of sound before it starts.
bool ChannelPreBuffer(Handle h, int ms);
bool ChannelPlay(Handle h, bool restart);
bool ChannelPause(Handle h);
bool ChannelStop(Handle h);

enum class Activity { Stopped = 0, Playing = 1, Stalled = 2, Paused = 3 };
Activity ChannelIsActive(Handle h);

// Attributes: rate in Hz (0 = the stream's own, -1 keep), volume 0..100
// (-1 keep), pan -100..100 (-101 keep).
bool ChannelSetAttributes(Handle h, int rate, int volume, int pan);
// Slides linearly to the given values over `ms`.
bool ChannelSlideAttributes(Handle h, int rate, int volume, int pan, int ms);
bool ChannelGetAttributes(Handle h, int* rate, int* volume, int* pan);

// --- Syncs -----------------------------------------------------------------

enum class SyncType {
  End,       // the stream ended (played channels: when its last sample was mixed)
  Position,  // playback passed the byte position `param`
  Meta,      // new stream metadata; the callback gets its text
  Stall,     // buffer ran dry (data 0) or playback resumed (data 1)
};
// Runs on the sync thread: (sync, channel, data, text).
using SyncFn = std::function<void(Handle, Handle, std::uint32_t, const std::string&)>;
Handle ChannelSetSync(Handle h, SyncType type, std::int64_t param, SyncFn fn);
bool ChannelRemoveSync(Handle h, Handle sync);

// --- Sample processing -----------------------------------------------------

// Runs on the mixer (played channels) or the caller (decode channels) with
// `frames` interleaved float stereo frames; higher priority runs first.
using DspFn = std::function<void(Handle dsp, Handle channel, float* samples, int frames)>;
Handle ChannelSetDsp(Handle h, DspFn fn, int priority);
bool ChannelRemoveDsp(Handle h, Handle dsp);

enum class FxType { Compressor = 1, PeakEq = 7 };
Handle ChannelSetFx(Handle h, FxType type, int priority);
// `params` points at a CompressorParams or PeakEqParams (Effects.h).
bool FxSetParameters(Handle fx, const void* params);
bool FxGetParameters(Handle fx, void* params);
bool ChannelRemoveFx(Handle h, Handle fx);

// --- Data ------------------------------------------------------------------

// Decode channels: reads up to `bytes` of processed samples; the bytes read,
// 0 at the end, -1 on an error.
std::int64_t ChannelGetData(Handle h, void* buffer, std::int64_t bytes);
// Played channels: 256 spectrum magnitudes of what is audible now.
bool ChannelGetFft(Handle h, float* out256);
// Played channels: the level word of what is audible now (low word left,
// high word right, 0..32768); 0xFFFFFFFF on failure.
std::uint32_t ChannelGetLevel(Handle h);
// Played channels: the last `frames` interleaved stereo frames (at most
// 2048) up to what is audible now, for the visual plug-ins.
bool ChannelGetWave(Handle h, float* out, int frames);

}  // namespace kva
