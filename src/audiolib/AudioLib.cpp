/*
 * Plays, mixes and decodes audio streams that callers address by handle. For a played stream, a
 * decoder thread moves frames from the source into a ring, and one mixer thread processes,
 * resamples and sums the streams into 10 ms blocks for the output device. A decode channel has
 * neither ring nor decoder: its caller pulls the frames with ChannelGetData. The layer lock guards
 * the channel table and the mixing state, and slow work such as source reads, device writes and
 * thread joins is done outside it. Sync callbacks are queued and run on a thread of their own.
 * Init must succeed before a played stream can be created.
 */
#include "audiolib/AudioLib.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audiolib/Effects.h"
#include "audiolib/Output.h"
#include "audiolib/Spectrum.h"

namespace kva {
namespace {

// Set on the layer's own threads, so that callers can tell where a callback runs.
thread_local bool t_layerThread = false;
void MarkLayerThread() { t_layerThread = true; }

using Clock = std::chrono::steady_clock;

// Also the free space the decoder waits for before it reads, and the fill at which a starved file
// resumes.
constexpr int kDecodeChunk = 4096;          // frames the decoder reads at a time
constexpr int kFxRampMs = 10;               // effects fade in and out over this
// The mixer adds one pair per 10 ms period, so 1024 of them reach back about ten seconds, beyond
// the 5000 ms that SetBufferLength allows.
constexpr int kCheckpoints = 1024;          // (output frame, stream position) pairs kept
// Marks "no checkpoint found" in ChannelGetPosition; real positions are not negative.
constexpr std::int64_t kNever = INT64_MIN;
// At 44100 Hz output this allows 308700 source frames a second. The resampler window is sized from
// it, so raising it makes each channel's buffers larger.
constexpr double kMaxStep = 7.0;            // the fastest rate, as a share of the output rate

// Single-producer single-consumer ring of stereo frames: the decoder writes,
// the mixer reads. Reset only while neither runs on it.
class FrameRing {
 public:
  void Allocate(std::int64_t frames) {
    m_capacity = frames;
    m_data.assign(std::size_t(frames) * kChannels, 0.0f);
    Reset();
  }
  void Reset() {
    // Both counters only grow and are reduced modulo the capacity on access, so their difference
    // is the fill level and a full ring cannot be mistaken for an empty one.
    m_write.store(0);
    m_read.store(0);
  }
  std::int64_t Capacity() const { return m_capacity; }
  // The acquire load of the writer's counter pairs with the release in Write, so every frame
  // counted here has its samples in memory already.
  std::int64_t Available() const { return std::int64_t(m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_relaxed)); }
  std::int64_t Free() const { return m_capacity - std::int64_t(m_write.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire)); }

  // Does not check for room: the caller must see Free() >= count first, or unread frames are
  // overwritten. A block that crosses the end is copied in two parts: with capacity 44100, slot
  // 43000 and 4096 frames, 1100 go to the end and 2996 to the start.
  void Write(const float* frames, std::int64_t count) {
    std::uint64_t w = m_write.load(std::memory_order_relaxed);
    for (std::int64_t done = 0; done < count;) {
      const std::int64_t at = std::int64_t(w % std::uint64_t(m_capacity));
      const std::int64_t n = std::min(count - done, m_capacity - at);
      std::memcpy(&m_data[std::size_t(at) * kChannels], frames + done * kChannels, std::size_t(n) * kBytesPerFrame);
      done += n;
      w += std::uint64_t(n);
    }
    // Published last, so that the reader cannot see the count before the samples.
    m_write.store(w, std::memory_order_release);
  }

  // Returns the number of frames delivered, which is less than asked when the ring holds less, and
  // 0 when it is empty.
  std::int64_t Read(float* frames, std::int64_t count) {
    count = std::min(count, Available());
    std::uint64_t r = m_read.load(std::memory_order_relaxed);
    for (std::int64_t done = 0; done < count;) {
      const std::int64_t at = std::int64_t(r % std::uint64_t(m_capacity));
      const std::int64_t n = std::min(count - done, m_capacity - at);
      std::memcpy(frames + done * kChannels, &m_data[std::size_t(at) * kChannels], std::size_t(n) * kBytesPerFrame);
      done += n;
      r += std::uint64_t(n);
    }
    m_read.store(r, std::memory_order_release);
    return count;
  }

 private:
  std::vector<float> m_data;
  std::int64_t m_capacity = 0;
  std::atomic<std::uint64_t> m_write{0};
  std::atomic<std::uint64_t> m_read{0};
};

// A linear slide of one attribute, advanced frame by frame by the mixer.
struct Slide {
  float value = 0.0f;
  float target = 0.0f;
  // Change per frame; it has a meaning only while `remaining` is above zero.
  float step = 0.0f;
  std::int64_t remaining = 0;

  void Set(float v) {
    value = target = v;
    remaining = 0;
  }
  // Starts from the current value, so a slide that replaces a running one goes on without a jump.
  // From 0 to 1 over 4 frames the step is 0.25; zero frames set the target at once.
  void Start(float to, std::int64_t frames) {
    if (frames <= 0) return Set(to);
    target = to;
    remaining = frames;
    step = (to - value) / float(frames);
  }
  float Next() {
    if (remaining > 0) {
      // The last step assigns the target itself, so rounding errors summed over thousands of
      // frames do not remain.
      value = --remaining == 0 ? target : value + step;
    }
    return value;
  }
  // Moves a whole block at once, for the rate, which is held constant within one mixer period.
  void Advance(std::int64_t frames) {
    if (remaining <= 0) return;
    if (frames >= remaining) return Set(target);
    value += step * float(frames);
    remaining -= frames;
  }
};

struct SyncEntry {
  Handle id;
  SyncType type;
  // Stored in frames so that it compares directly with the result of ToPosition.
  std::int64_t param;  // Position: frame in position terms
  SyncFn fn;
};

// One entry of a channel's processing chain. Either `dsp` or `effect` is set, and the code tells
// the two kinds apart by that.
struct Processor {
  Handle id = 0;
  int priority = 0;
  DspFn dsp;                       // a sample callback, or
  std::unique_ptr<Effect> effect;  // an effect of `type`
  FxType type = FxType::Compressor;
  float mix = 1.0f;       // share of the effect's output, ramped on add and remove
  float mixTarget = 1.0f;
  bool removed = false;   // fading out; dropped once silent
};

// One stream in one of three forms: played, with ring, decoder thread and resampler window;
// decode, read by the caller; or info-only, with facts but no source. Channels are held by
// shared_ptr, so one removed from the table lives on until the last call that uses it returns.
struct Channel {
  Handle id = 0;
  bool decode = false;
  bool reverse = false;
  bool live = false;
  bool infoOnly = false;
  std::unique_ptr<Source> source;
  int srcRate = 0;
  // In frames; a negative value means that the length is not known.
  std::int64_t lengthFrames = -1;
  std::int64_t fileSize = 0;
  std::int64_t audioBytes = 0;

  // Decoder (played channels).
  FrameRing ring;
  std::thread decoder;
  std::atomic<bool> decoderQuit{false};
  // Set after the decoder's last write. A reader that tests this first and then finds the ring
  // empty knows that no more frames will come; tested in the other order, a last chunk could slip
  // in between.
  std::atomic<bool> sourceEnded{false};
  std::vector<float> decodeBuffer;
  std::mutex metaMutex;
  std::string meta;

  // Everything below is guarded by the layer lock.
  Activity state = Activity::Stopped;
  bool stalled = false;
  bool ended = false;
  // Keeps the mixer off this channel while SeekChannel empties the ring and moves the source.
  bool seeking = false;
  std::int64_t basePos = 0;   // stream frame at which the buffered data begins
  // On a decode channel this counts the frames handed to the caller.
  std::int64_t consumed = 0;  // frames taken out of the resampler since basePos
  // Leaves out the silent lead-in frame and the padding after the end, so comparing it with
  // `consumed` tells when the real audio is used up.
  std::int64_t realFrames = 0;  // stream frames put into the resampler since basePos

  Slide rate, volume, pan;

  // Resampler window: pending[0] is the frame before the current one.
  std::vector<float> pending;
  // Valid frames in `pending`, including the one before the current frame.
  std::int64_t pendingLen = 0;
  // Place of the next output sample, in source frames counted from pending[1]. The whole part is
  // taken off at the end of each period, the fraction carries over.
  double frac = 0.0;

  std::vector<float> scratch;  // dry copy for effects being faded

  std::array<std::pair<std::int64_t, std::int64_t>, kCheckpoints> checkpoints{};
  // The slot written next; the newest pair is the one before it.
  std::size_t cpHead = 0;
  std::size_t cpCount = 0;

  std::vector<float> history;  // processed output-rate frames, indexed by output frame
  // One past the last output frame stored in `history`.
  std::int64_t historyEnd = 0;
  std::unique_ptr<SpectrumAnalyzer> analyzer;

  std::vector<SyncEntry> syncs;
  // Sorted by falling priority, with equal priorities in the order they were added; they run in
  // this order.
  std::vector<Processor> processors;

  // Destroying a std::thread that is still joinable ends the process, so the decoder is joined
  // here. The last reference should therefore be dropped without the layer lock, as the join waits
  // for the current read.
  ~Channel() { StopDecoder(); }

  // Stream position of a resampler position, in the caller's terms.
  std::int64_t ToPosition(std::int64_t streamFrame) const {
    // A reversed stream runs from the end to the start while its stream frames still count up:
    // with a length of 1000, stream frame 300 is position 700.
    return reverse && lengthFrames >= 0 ? std::max<std::int64_t>(0, lengthFrames - streamFrame) : streamFrame;
  }
  std::int64_t FromPosition(std::int64_t position) const {
    return reverse && lengthFrames >= 0 ? std::max<std::int64_t>(0, lengthFrames - position) : position;
  }

  void StartDecoder() {
    // A thread that has left its loop stays joinable until StopDecoder joins it, so a finished
    // decoder is not started twice. After the end of the source, a seek has to clear sourceEnded
    // first.
    if (decoder.joinable() || sourceEnded.load()) return;
    decoderQuit = false;
    decoder = std::thread([this] {
      MarkLayerThread();
      DecodeLoop();
    });
  }

  void StopDecoder() {
    if (!decoder.joinable()) return;
    decoderQuit = true;
    // Must come before the join, which can return only after the decoder's current Read has.
    if (live && source) source->Abort();
    decoder.join();
  }

  void DecodeLoop();
};

// A queued callback request. A `sync` of 0 stands for new metadata and reaches all Meta syncs of
// the channel.
struct Event {
  Handle channel;
  Handle sync;
  std::uint32_t data;
};

// State shared by the whole library. Where both locks are needed, the layer lock is taken before
// queueMutex, as the mixer does when it queues syncs, so no code may take the layer lock while it
// holds the queue lock.
struct Layer {
  // Recursive, since a DSP callback runs with the lock held and may call functions that take it
  // again.
  std::recursive_mutex mutex;
  std::unordered_map<Handle, std::shared_ptr<Channel>> channels;
  // Channels, syncs and processors draw from this one counter. Register skips 0, which callers get
  // as the sign of failure.
  Handle nextHandle = 1;

  bool started = false;
  bool emulated = false;
  InitOptions options;
  int outRate = 44100;
  std::unique_ptr<Output> output;
  std::thread mixer;
  std::atomic<bool> mixerQuit{false};
  // The clock that history and checkpoints are indexed by. It advances after a block is written,
  // so during mixing it is the number of the block's first frame.
  std::int64_t outFrames = 0;      // frames handed to the output
  // Refreshed about every tenth period, so AudibleFrame is an estimate.
  std::int64_t latencyFrames = 0;  // of those, not audible yet
  // Counts periods in which no channel was playing. A stalled channel still counts as playing and
  // resets it.
  std::int64_t silentRun = 0;      // trailing frames of pure silence
  bool flushWanted = false;

  std::atomic<int> bufferMs{500};
  std::atomic<int> streamVolume{100};
  NetOptions net;

  // Sync events, run on the sync thread.
  std::mutex queueMutex;
  std::condition_variable queueCv;
  // A fixed array, so that queuing an event from the mixer allocates no memory.
  std::array<Event, 1024> queue{};
  std::size_t queueHead = 0;
  std::size_t queueCount = 0;
  bool syncQuit = false;
  std::thread syncThread;

  ~Layer() { Shutdown(); }

  void Shutdown();
  void StartSyncThread();
  void Push(const Event& e);
  void SyncLoop();
  void MixLoop();
  void MixPeriod(float* out, int frames);
  void MixChannel(Channel& ch, float* out, int frames);
  bool Fill(Channel& ch, std::int64_t needed);
  void RunProcessors(Channel& ch, float* frames, std::int64_t count);
  void FireSyncs(Channel& ch, SyncType type, std::uint32_t data);
  void FirePositionSyncs(Channel& ch, std::int64_t from, std::int64_t to);
  std::int64_t AudibleFrame() const { return outFrames - latencyFrames; }
};

// The layer stands for the sound library of the process, as a driver would.
Layer& L() {
  // Built on first use and destroyed at process exit, where the destructor shuts the threads down.
  static Layer layer;
  return layer;
}

// Returns false, so that a function can record its error and leave in one statement.
bool Fail(int code) {
  SetLastError(code);
  return false;
}

template <class T>
T Fail(int code, T value) {
  SetLastError(code);
  return value;
}

// The returned reference keeps the channel alive after the lock is released, even when StreamFree
// removes it meanwhile.
std::shared_ptr<Channel> Find(Handle h) {
  std::lock_guard lock(L().mutex);
  const auto it = L().channels.find(h);
  if (it == L().channels.end()) return nullptr;
  return it->second;
}

// ---------------------------------------------------------------------------
// Decoder

void Channel::DecodeLoop() {
  while (!decoderQuit.load()) {
    // A whole chunk must fit, because Write does not check for room. The mixer sends no signal
    // when it frees space, so the loop polls.
    if (ring.Free() < kDecodeChunk) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const std::int64_t n = source->Read(decodeBuffer.data(), kDecodeChunk);
    if (n > 0) ring.Write(decodeBuffer.data(), n);
    std::string text;
    if (live && source->TakeMeta(text)) {
      {
        std::lock_guard lock(metaMutex);
        meta = std::move(text);
      }
      // Queued after the text is stored. The event carries no text, so when two updates come in
      // quick succession both calls may deliver the newer one.
      L().Push(Event{id, 0, 0xFFFFFFFFu});
    }
    if (n <= 0) {
      // Zero and negative results both end the stream; frames read earlier are in the ring by now
      // and still get played.
      sourceEnded = true;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Sync thread

void Layer::StartSyncThread() {
  // Called by Init and by ChannelSetSync, so that syncs on decode channels work without an output
  // device.
  std::lock_guard lock(queueMutex);
  if (syncThread.joinable()) return;
  syncQuit = false;
  syncThread = std::thread([this] {
    MarkLayerThread();
    SyncLoop();
  });
}

// Takes only the queue lock and runs no callback, so the mixer can call it in the middle of a
// period.
void Layer::Push(const Event& e) {
  std::lock_guard lock(queueMutex);
  if (queueCount == queue.size()) return;  // a callback stuck for seconds; drop rather than block the mixer
  queue[(queueHead + queueCount) % queue.size()] = e;
  ++queueCount;
  queueCv.notify_one();
}

void Layer::SyncLoop() {
  for (;;) {
    Event e;
    {
      std::unique_lock lock(queueMutex);
      queueCv.wait(lock, [this] { return syncQuit || queueCount > 0; });
      // Reached with an empty queue only when quitting; Shutdown also zeroes the count, so events
      // still waiting are dropped.
      if (queueCount == 0) return;
      e = queue[queueHead];
      queueHead = (queueHead + 1) % queue.size();
      --queueCount;
    }
    // The channel may have been freed since the event was queued; then the event is ignored.
    std::shared_ptr<Channel> ch = Find(e.channel);
    if (!ch) continue;
    // Callbacks are copied under the lock and called without it. They may thus take their time,
    // remove their own sync or free the channel without holding up the mixer or invalidating the
    // loop.
    std::vector<std::pair<Handle, SyncFn>> calls;
    std::uint32_t data = e.data;
    std::string text;
    {
      std::lock_guard lock(mutex);
      if (e.sync == 0) {  // new metadata: every meta sync of the channel
        data = 0;
        for (const SyncEntry& s : ch->syncs)
          if (s.type == SyncType::Meta) calls.emplace_back(s.id, s.fn);
      } else {
        // Looked up by id, so an event whose sync was removed in the meantime finds nothing to
        // call.
        for (const SyncEntry& s : ch->syncs)
          if (s.id == e.sync) calls.emplace_back(s.id, s.fn);
      }
    }
    if (e.sync == 0) {
      std::lock_guard lock(ch->metaMutex);
      text = ch->meta;
    }
    for (auto& [id, fn] : calls) fn(id, e.channel, data, text);
  }
}

void Layer::FireSyncs(Channel& ch, SyncType type, std::uint32_t data) {
  for (const SyncEntry& s : ch.syncs)
    if (s.type == type) Push(Event{ch.id, s.id, data});
}

void Layer::FirePositionSyncs(Channel& ch, std::int64_t from, std::int64_t to) {
  // The range leaves out `from` and includes `to`, so a sync on the border of two periods fires
  // once: moving from 1000 to 1441 fires a sync at 1441, and the next period, which starts at
  // 1441, does not.
  if (from == to) return;
  for (const SyncEntry& s : ch.syncs) {
    if (s.type != SyncType::Position) continue;
    // Positions fall on a reversed stream, so the comparison is mirrored.
    const bool passed = ch.reverse ? (from > s.param && to <= s.param) : (from < s.param && to >= s.param);
    if (passed) Push(Event{ch.id, s.id, 0});
  }
}

// ---------------------------------------------------------------------------
// Mixer

void Layer::RunProcessors(Channel& ch, float* frames, std::int64_t count) {
  if (ch.processors.empty() || count <= 0) return;
  // Change of `mix` per source frame. At 44100 Hz it is 1000 / 441000, about 0.00227, so a full
  // fade takes 441 frames or 10 ms.
  const float rampStep = 1000.0f / float(kFxRampMs * std::max(ch.srcRate, 1));
  // An effect that is fully faded in; it needs no dry copy.
  auto settled = [](const Processor& p) { return p.effect && p.mix == 1.0f && p.mixTarget == 1.0f; };
  for (std::size_t i = 0; i < ch.processors.size(); ++i) {
    Processor& p = ch.processors[i];
    if (p.dsp) {
      // Runs with the layer lock held, on the mixer thread for a played channel and on the thread
      // of the ChannelGetData caller for a decode channel. The callback has to be quick, since
      // other calls and the mixer wait for it.
      if (!p.removed) p.dsp(p.id, ch.id, frames, int(count));
      continue;
    }
    if (settled(p) && p.type == FxType::PeakEq) {
      // Equalizer bands next to each other run as one cascade, which is far
      // cheaper than one pass per band.
      std::array<PeakEq*, 32> bands;
      // At least one band is collected, because the first was tested above. A run longer than 32
      // goes on in another cascade.
      int n = 0;
      for (; i < ch.processors.size() && n < int(bands.size()) && settled(ch.processors[i]) &&
             ch.processors[i].type == FxType::PeakEq;
           ++i)
        bands[std::size_t(n++)] = static_cast<PeakEq*>(ch.processors[i].effect.get());
      // The inner loop stopped one past the last band, and the outer loop steps forward again;
      // without this the next processor would be skipped.
      --i;
      PeakEq::ProcessCascade(bands.data(), n, frames, int(count));
      continue;
    }
    if (settled(p)) {
      p.effect->Process(frames, int(count));
      continue;
    }
    // Faded out completely and waiting to be erased by a later AddProcessor or RemoveProcessor.
    if (p.mix == p.mixTarget && p.mix == 0.0f) continue;
    // Fading in or out: blend the effect's output with the dry samples.
    if (std::int64_t(ch.scratch.size()) < count * kChannels) continue;  // never grows on this thread
    // Process works in place, so the dry samples must be saved before it.
    std::memcpy(ch.scratch.data(), frames, std::size_t(count) * kBytesPerFrame);
    p.effect->Process(frames, int(count));
    for (std::int64_t i = 0; i < count; ++i) {
      if (p.mix < p.mixTarget) p.mix = std::min(p.mixTarget, p.mix + rampStep);
      else if (p.mix > p.mixTarget) p.mix = std::max(p.mixTarget, p.mix - rampStep);
      for (int c = 0; c < kChannels; ++c) {
        float& wet = frames[i * kChannels + c];
        const float dry = ch.scratch[std::size_t(i * kChannels + c)];
        // A mix of 0 gives the dry sample and 1 the effect's output: with dry 0.4, wet 0.8 and a
        // mix of 0.25 the result is 0.5.
        wet = dry + (wet - dry) * p.mix;
      }
    }
  }
}

// Tops up the resampler window to `needed` frames from the ring, padding
// with silence once the stream is over; false when the ring ran dry first.
bool Layer::Fill(Channel& ch, std::int64_t needed) {
  const std::int64_t capacity = std::int64_t(ch.pending.size()) / kChannels;
  // Keeps the read below within the window's memory.
  needed = std::min(needed, capacity);
  if (ch.pendingLen >= needed) return true;
  float* tail = ch.pending.data() + ch.pendingLen * kChannels;
  const std::int64_t got = ch.ring.Read(tail, needed - ch.pendingLen);
  // Runs on the newly read frames alone, so each frame passes the chain once and in order, which
  // effects with internal state depend on. Processors work at the stream's own rate, before volume
  // and pan.
  RunProcessors(ch, tail, got);
  ch.pendingLen += got;
  ch.realFrames += got;
  if (ch.pendingLen >= needed) return true;
  if (ch.sourceEnded.load() && ch.ring.Available() == 0) {
    // The interpolation reads two frames past the current one, and the padding lets it reach the
    // last real frame. It is not added to realFrames.
    std::fill(ch.pending.begin() + ch.pendingLen * kChannels, ch.pending.begin() + needed * kChannels, 0.0f);
    ch.pendingLen = needed;
    return true;
  }
  return false;
}

void Layer::MixChannel(Channel& ch, float* out, int frames) {
  if (ch.stalled) {
    // A network stream resumes once a quarter of its buffer is there again,
    // a file as soon as the decoder caught up.
    const std::int64_t resume = ch.live ? ch.ring.Capacity() / 4 : std::int64_t(kDecodeChunk);
    // Until enough is buffered the channel adds nothing to the mix, and its position and slides
    // stand still.
    if (!ch.sourceEnded.load() && ch.ring.Available() < resume) return;
    ch.stalled = false;
    // Stall syncs carry 1 when sound resumes and 0 when it breaks off.
    FireSyncs(ch, SyncType::Stall, 1);
  }
  ch.rate.Advance(frames);
  // Source frames per output frame: a 48000 Hz stream on a 44100 Hz output advances by about
  // 1.088. The clamp applies here only, so ChannelGetAttributes may report a rate beyond it.
  const double step = std::clamp(double(ch.rate.value) / double(outRate), 1.0 / 64.0, kMaxStep);
  const float master = float(streamVolume.load(std::memory_order_relaxed)) / 100.0f;
  const std::int64_t posBefore = ch.ToPosition(ch.basePos + ch.consumed);
  // The 4 extra frames are the span one interpolated sample needs. With 441 frames, a step of
  // 48000/44100 and a fraction of 0.3, this asks for 480 + 4 = 484. The result can be ignored, as
  // the loop checks pendingLen for each sample.
  Fill(ch, std::int64_t(ch.frac + double(frames) * step) + 4);

  const std::int64_t historySize = std::int64_t(ch.history.size()) / kChannels;
  // Read after Fill, which may have just taken the last frames out of the ring.
  const bool over = ch.sourceEnded.load() && ch.ring.Available() == 0;
  int produced = 0;
  while (produced < frames) {
    const std::int64_t k = std::int64_t(ch.frac);
    // consumed + k is the number of the current real frame, so playback stops right after the last
    // one and the rest of the block gets nothing from this channel.
    if (ch.consumed + k >= ch.realFrames && over) {
      ch.ended = true;
      break;
    }
    if (k + 4 > ch.pendingLen) {
      // Starved. Before the first frame arrived that is only the start.
      if (ch.realFrames > 0 && !ch.stalled) {
        ch.stalled = true;
        FireSyncs(ch, SyncType::Stall, 0);
      }
      // Samples already made in this period are kept; the channel goes on from the same place once
      // data is back.
      break;
    }
    const float t = float(ch.frac - double(k));
    // p[0] is the frame before the current one, which puts the current frame at p[kChannels].
    const float* p = ch.pending.data() + k * kChannels;
    float sample[kChannels];
    for (int c = 0; c < kChannels; ++c) {
      const float xm = p[c], x0 = p[kChannels + c], x1 = p[2 * kChannels + c], x2 = p[3 * kChannels + c];
      // When stream and output rate are equal, `frac` stays whole and the samples pass through
      // unchanged.
      if (t == 0.0f) {
        sample[c] = x0;
      } else {  // cubic Hermite
        const float a = -0.5f * xm + 1.5f * x0 - 1.5f * x1 + 0.5f * x2;
        const float b = xm - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
        const float cc = -0.5f * xm + 0.5f * x1;
        // The curve meets x0 at t = 0 and x1 at t = 1. For the samples 0, 0, 1, 1 and t = 0.5, a =
        // -1, b = 1.5 and cc = 0.5, which gives 0.5.
        sample[c] = ((a * t + b) * t + cc) * t + x0;
      }
    }
    if (historySize > 0) {
      // Stored before volume and pan, so level, spectrum and waveform do not depend on them.
      const std::int64_t at = (outFrames + produced) % historySize;
      ch.history[std::size_t(at * kChannels)] = sample[0];
      ch.history[std::size_t(at * kChannels + 1)] = sample[1];
    }
    const float vol = ch.volume.Next() * master;
    const float pan = ch.pan.Next();
    // Pan works as a balance: it lowers the far side and leaves the near side alone. At 0.25 the
    // left gain is 0.75 and the right stays 1.
    out[produced * kChannels] += sample[0] * vol * (pan > 0.0f ? 1.0f - pan : 1.0f);
    out[produced * kChannels + 1] += sample[1] * vol * (pan < 0.0f ? 1.0f + pan : 1.0f);
    ++produced;
    ch.frac += step;
  }
  // Frames the window has moved past.
  const std::int64_t drop = std::min(std::int64_t(ch.frac), ch.pendingLen);
  if (drop > 0) {
    // Moves the rest down so that pending[0] is the frame before the current one again.
    std::memmove(ch.pending.data(), ch.pending.data() + drop * kChannels,
                 std::size_t(ch.pendingLen - drop) * kBytesPerFrame);
    ch.pendingLen -= drop;
    ch.frac -= double(drop);
    ch.consumed += drop;
  }
  // Covers a stream whose last frame falls on the end of the block; it ends in this period rather
  // than an empty one later.
  if (ch.consumed >= ch.realFrames && over) ch.ended = true;
  if (historySize > 0 && produced > 0) ch.historyEnd = outFrames + produced;
  // `consumed` can run into the padding, hence the limit to real frames.
  const std::int64_t posAfter = ch.ToPosition(ch.basePos + std::min(ch.consumed, ch.realFrames));
  // Pairs the output frame after this block with the stream position there; ChannelGetPosition
  // uses it to go from what is heard back to the stream.
  ch.checkpoints[ch.cpHead] = {outFrames + produced, posAfter};
  ch.cpHead = (ch.cpHead + 1) % ch.checkpoints.size();
  ch.cpCount = std::min(ch.cpCount + 1, ch.checkpoints.size());
  // Fires when the position is mixed, which is earlier than it is heard by the output's latency.
  FirePositionSyncs(ch, posBefore, posAfter);
  if (ch.ended) {
    // A station never ends on its own: the buffer ran dry for good.
    if (ch.live && !ch.stalled) FireSyncs(ch, SyncType::Stall, 0);
    ch.state = Activity::Stopped;
    FireSyncs(ch, SyncType::End, 0);
  }
}

void Layer::MixPeriod(float* out, int frames) {
  // Cleared first because each channel adds to the block.
  std::fill(out, out + frames * kChannels, 0.0f);
  bool audible = false;
  for (auto& [h, ch] : channels) {
    if (ch->decode || ch->seeking || ch->state != Activity::Playing) continue;
    MixChannel(*ch, out, frames);
    audible = true;
  }
  silentRun = audible ? 0 : silentRun + frames;
}

void Layer::MixLoop() {
  // One period is 10 ms, 441 frames at 44100 Hz.
  const int period = outRate / 100;
  std::vector<float> block(std::size_t(period) * kChannels);
  int currentBuffer = bufferMs.load();
  int writes = 0;
  while (!mixerQuit.load()) {
    bool flush = false;
    {
      // Held for the mixing alone; the write to the device, which may wait, happens outside.
      std::lock_guard lock(mutex);
      MixPeriod(block.data(), period);
      flush = flushWanted;
      // Cleared in the same locked section that read it, so a request that comes later is kept for
      // the next period.
      flushWanted = false;
    }
    // Comes before the write, so that it discards the queued silence and not the block with the
    // new sound.
    if (flush) output->Flush();
    if (!output->Write(block.data(), period)) {
      // Without the pause a failing device would make the loop spin. The output clock advances all
      // the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked for on every tenth write and after a flush; -1 keeps the previous value.
    const std::int64_t latency = (++writes % 10 == 0 || flush) ? output->LatencyFrames() : -1;
    {
      std::lock_guard lock(mutex);
      outFrames += period;
      if (latency >= 0) latencyFrames = latency;
    }
    // A new buffer length reopens the device while nothing sounds.
    const int wanted = bufferMs.load();
    // Stays pending while a channel plays, since changing the device would be heard as a gap.
    if (wanted != currentBuffer && silentRun > 0) {
      std::unique_ptr<Output> next =
          emulated ? OpenSilentOutput(outRate, wanted) : OpenPulseOutput(outRate, wanted, options.AppName);
      if (next) {
        std::lock_guard lock(mutex);
        output = std::move(next);
        latencyFrames = 0;
      }
      // Set even when opening failed: the old output stays in use, and the next try waits for
      // another change of length.
      currentBuffer = wanted;
    }
  }
}

void Layer::Shutdown() {
  std::unordered_map<Handle, std::shared_ptr<Channel>> doomed;
  {
    std::lock_guard lock(mutex);
    // Emptying the table first means that the mixer finds nothing to play and handles no longer
    // resolve. The channels themselves are destroyed after the mixer has been joined.
    doomed.swap(channels);
  }
  if (mixer.joinable()) {
    mixerQuit = true;
    // Joined without the lock, which the mixer needs to finish its current period.
    mixer.join();
  }
  doomed.clear();
  {
    std::lock_guard lock(mutex);
    output.reset();
    started = false;
  }
  {
    std::lock_guard lock(queueMutex);
    syncQuit = true;
    queueCount = 0;
    queueCv.notify_all();
  }
  // A call that comes from a sync callback runs on this very thread, and a thread cannot join
  // itself.
  if (syncThread.joinable() && syncThread.get_id() != std::this_thread::get_id()) syncThread.join();
}

// ---------------------------------------------------------------------------
// Channel creation

Handle Register(std::unique_ptr<Source> source, std::uint32_t flags, bool infoOnly) {
  Layer& l = L();
  auto ch = std::make_shared<Channel>();
  ch->decode = (flags & FlagDecode) != 0;
  ch->reverse = (flags & FlagReverse) != 0;
  ch->infoOnly = infoOnly;
  if (source) {
    ch->live = source->Live();
    ch->srcRate = source->SampleRate();
    ch->lengthFrames = source->LengthFrames();
    ch->fileSize = source->FileSize();
    ch->audioBytes = source->AudioBytes();
  }
  ch->source = std::move(source);
  ch->rate.Set(float(ch->srcRate));
  ch->volume.Set(1.0f);
  ch->pan.Set(0.0f);
  if (!ch->decode && !infoOnly) {
    // Files get twice the device buffer but at least a second: a 500 ms buffer gives 1000 ms, or
    // 44100 frames at 44100 Hz.
    const int ms = ch->live ? std::max(l.net.BufferMs, 1000) : std::max(2 * l.bufferMs.load(), 1000);
    // Never less than four chunks, so the decoder can write while a good part is still unread.
    ch->ring.Allocate(std::max<std::int64_t>(std::int64_t(ch->srcRate) * ms / 1000, 4 * kDecodeChunk));
    ch->decodeBuffer.resize(std::size_t(kDecodeChunk) * kChannels);
    // Room for one mixer period at four times the stream's own rate.
    const std::int64_t window = std::int64_t(double(l.outRate / 100) * kMaxStep) + 16;
    // The size is 10 ms of output at kMaxStep source frames each, plus 16 for the interpolation
    // and the carried fraction: 441 * 7 + 16 = 3103 frames at 44100 Hz.
    ch->pending.assign(std::size_t(window) * kChannels, 0.0f);
    ch->pendingLen = 1;  // the silent frame before the first one
    // As large as the window, because Fill never hands the processors more than that.
    ch->scratch.assign(std::size_t(window) * kChannels, 0.0f);
    // Doubled up to a power of two that covers the device buffer, another 500 ms and the 2048
    // frames ChannelGetWave may ask for. At 44100 Hz with a 500 ms buffer, 46148 frames are needed
    // and 65536 are kept.
    std::int64_t historyFrames = 1;
    while (historyFrames < std::int64_t(l.outRate) * (l.bufferMs.load() + 500) / 1000 + 2048) historyFrames *= 2;
    ch->history.assign(std::size_t(historyFrames) * kChannels, 0.0f);
    ch->analyzer = std::make_unique<SpectrumAnalyzer>();
  } else if (ch->decode) {
    // ChannelGetData passes at most one chunk at a time to the processors.
    ch->scratch.assign(std::size_t(kDecodeChunk) * kChannels, 0.0f);
  }
  // The channel enters the table only when complete, so no other thread meets a half-built one.
  std::lock_guard lock(l.mutex);
  ch->id = l.nextHandle++;
  if (l.nextHandle == 0) l.nextHandle = 1;
  l.channels.emplace(ch->id, ch);
  SetLastError(ErrOk);
  return ch->id;
}

Handle CreateFrom(std::unique_ptr<Source> source, std::uint32_t flags) {
  if (!source) return 0;  // LastError set by the opener
  if ((flags & FlagReverse) && source->Seekable()) source = MakeReverse(std::move(source));
  if (!source) return 0;
  // Decode channels make no use of the output and work without Init.
  if (!(flags & FlagDecode) && !L().started) return Fail(ErrInit, Handle(0));
  return Register(std::move(source), flags, false);
}

// Waits until the buffer holds `frames` or the stream ended; false on time-out or cancel.
bool WaitForBuffer(Channel& ch, std::int64_t frames, int timeoutMs, const std::atomic<bool>* cancel) {
  // The decoder pauses once less than a chunk is free, so a wait for a fuller ring than this might
  // not end before the time-out.
  frames = std::min(frames, ch.ring.Capacity() - kDecodeChunk);
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (ch.ring.Available() < frames && !ch.sourceEnded.load()) {
    if ((cancel && cancel->load()) || Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Moves a played or decode channel to a stream frame; the caller holds a reference.
bool SeekChannel(const std::shared_ptr<Channel>& ch, std::int64_t streamFrame) {
  Layer& l = L();
  if (!ch->source || !ch->source->Seekable()) return Fail(ErrNotFile);
  // A seek to exactly the end is allowed. When the length is unknown the source has to decide.
  if (ch->lengthFrames >= 0 && streamFrame > ch->lengthFrames) return Fail(ErrPosition);
  if (ch->decode) {
    if (!ch->source->Seek(streamFrame)) return Fail(ErrPosition);
    std::lock_guard lock(l.mutex);
    ch->basePos = streamFrame;
    ch->consumed = 0;
    ch->ended = false;
    // Otherwise the effects would carry sound from the old position into the new one.
    for (Processor& p : ch->processors)
      if (p.effect) p.effect->Reset();
    return true;
  }
  bool wasRunning = false;
  {
    std::lock_guard lock(l.mutex);
    // The mixer holds the lock for a whole period, so once this is set it has left the channel and
    // will skip it. That leaves the ring free for Reset below.
    ch->seeking = true;
  }
  wasRunning = ch->decoder.joinable();
  // From here on the decoder no longer touches the source or the ring, which the seek and the
  // reset both require.
  ch->StopDecoder();
  const bool ok = ch->source->Seek(streamFrame);
  ch->ring.Reset();
  // StartDecoder refuses to run while this is set.
  ch->sourceEnded = false;
  {
    std::lock_guard lock(l.mutex);
    if (ok) {
      ch->basePos = streamFrame;
      ch->consumed = 0;
      ch->realFrames = 0;
      std::fill(ch->pending.begin(), ch->pending.begin() + kChannels, 0.0f);
      ch->pendingLen = 1;
      ch->frac = 0.0;
      ch->ended = false;
      ch->stalled = false;
      // Old checkpoints would report the position before the seek until the new sound is audible.
      ch->cpCount = 0;
      for (Processor& p : ch->processors)
        if (p.effect) p.effect->Reset();
    }
    ch->seeking = false;
  }
  // The decoder also restarts on a channel that was pre-buffered but not playing.
  if (wasRunning || ch->state == Activity::Playing) ch->StartDecoder();
  return ok ? true : Fail(ErrPosition);
}

}  // namespace

// ---------------------------------------------------------------------------
// Device

bool Init(const InitOptions& options) {
  Layer& l = L();
  std::lock_guard lock(l.mutex);
  if (l.started) return Fail(ErrAlready);
  l.options = options;
  l.outRate = options.SampleRate > 0 ? options.SampleRate : 44100;
  // When the device cannot be opened, a silent output takes its place, so that streams still run
  // and end without sound. IsEmulated reports this case.
  l.output = options.ForceNoSound ? nullptr : OpenPulseOutput(l.outRate, l.bufferMs.load(), options.AppName);
  l.emulated = !l.output;
  if (!l.output) l.output = OpenSilentOutput(l.outRate, l.bufferMs.load());
  l.outFrames = 0;
  l.latencyFrames = 0;
  l.silentRun = 0;
  l.mixerQuit = false;
  l.started = true;
  l.StartSyncThread();
  // The thread starts while the lock is held, so it cannot mix its first period before Init has
  // returned.
  l.mixer = std::thread([&l] {
    MarkLayerThread();
    l.MixLoop();
  });
  SetLastError(ErrOk);
  return true;
}

void Free() { L().Shutdown(); }

bool OnLayerThread() { return t_layerThread; }

bool IsStarted() {
  std::lock_guard lock(L().mutex);
  return L().started;
}

bool IsEmulated() {
  std::lock_guard lock(L().mutex);
  return L().started && L().emulated;
}

// A running mixer takes up the new length once nothing plays. Channels that exist already keep the
// ring and history sizes they were created with.
void SetBufferLength(int ms) { L().bufferMs = std::clamp(ms, 10, 5000); }
int BufferLength() { return L().bufferMs.load(); }

void SetNetOptions(const NetOptions& options) {
  std::lock_guard lock(L().mutex);
  L().net = options;
}

NetOptions GetNetOptions() {
  std::lock_guard lock(L().mutex);
  return L().net;
}

void SetStreamVolume(int volume) { L().streamVolume = std::clamp(volume, 0, 100); }
int StreamVolume() { return L().streamVolume.load(); }

// ---------------------------------------------------------------------------
// Streams

Handle StreamCreateFile(const std::string& path, std::uint32_t flags) {
  if (flags & FlagInfoOnly) {
    SourceFacts facts;
    if (!ProbeFile(path, facts)) return 0;
    // There is no source to take the facts from, so they are filled in below. Such a channel
    // answers questions about length and size but cannot be played.
    const Handle h = Register(nullptr, flags, true);
    std::shared_ptr<Channel> ch = Find(h);
    ch->srcRate = facts.SampleRate;
    ch->lengthFrames = facts.LengthFrames;
    ch->fileSize = facts.FileSize;
    ch->audioBytes = facts.AudioBytes;
    return h;
  }
  return CreateFrom(OpenFile(path), flags);
}

Handle StreamCreateUrl(const std::string& url, std::uint32_t flags, UrlStatusFn status,
                       const std::atomic<bool>* cancel) {
  // Tested here so that no connection is opened for a stream that could not be played.
  if (!(flags & FlagDecode) && !IsStarted()) return Fail(ErrInit, Handle(0));
  const NetOptions net = GetNetOptions();
  // Schemes are case-insensitive; the network library only knows them in lower case.
  std::string address = url;
  const std::size_t scheme = address.find("://");
  if (scheme != std::string::npos)
    std::transform(address.begin(), address.begin() + std::ptrdiff_t(scheme), address.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
  std::unique_ptr<Source> source = OpenUrl(address, net, std::move(status), cancel);
  if (!source) return 0;
  // The reverse flag is cleared, so positions of a network stream count upwards.
  const Handle h = Register(std::move(source), flags & ~std::uint32_t(FlagReverse), false);
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch || ch->decode) return h;
  ch->StartDecoder();
  // For 44100 Hz, a buffer of 5000 ms and 75 percent this waits for 220500 * 75 / 100 = 165375
  // frames.
  const std::int64_t wanted = std::int64_t(ch->srcRate) * net.BufferMs / 1000 * std::clamp(net.PreBufPercent, 0, 100) / 100;
  // A time-out or cancel is an error only when nothing has arrived; with some audio buffered the
  // stream is handed out.
  if (!WaitForBuffer(*ch, wanted, net.TimeoutMs, cancel) && ch->ring.Available() == 0) {
    // StreamFree sets the last error to ErrOk, so the real error must be recorded after it.
    StreamFree(h);
    return Fail(cancel && cancel->load() ? ErrUnknown : ErrTimeout, Handle(0));
  }
  SetLastError(ErrOk);
  return h;
}

Handle StreamCreateCd(int drive, int track, std::uint32_t flags) {
  return CreateFrom(OpenCdTrack(drive, track), flags);
}

bool StreamFree(Handle h) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(L().mutex);
    const auto it = L().channels.find(h);
    if (it == L().channels.end()) return Fail(ErrHandle);
    ch = std::move(it->second);
    // With the lock held no mixer period is under way, so the channel is silent in the mix from
    // here on. If another call still holds a reference, the decoder stops when that one ends.
    L().channels.erase(it);
  }
  ch.reset();  // the decoder stops here, outside the lock
  SetLastError(ErrOk);
  return true;
}

std::int64_t StreamFileSize(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, std::int64_t(-1));
  SetLastError(ErrOk);
  return ch->fileSize;
}

std::int64_t StreamAudioBytes(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, std::int64_t(-1));
  SetLastError(ErrOk);
  return ch->audioBytes;
}

// ---------------------------------------------------------------------------
// Channels

bool ChannelGetInfo(Handle h, ChannelInfo& info) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  info.SampleRate = ch->srcRate;
  info.Channels = kChannels;
  info.Decode = ch->decode;
  info.Reverse = ch->reverse;
  info.Live = ch->live;
  SetLastError(ErrOk);
  return true;
}

std::int64_t ChannelGetLength(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, std::int64_t(-1));
  if (ch->lengthFrames < 0) return Fail(ErrNotAvailable, std::int64_t(-1));
  SetLastError(ErrOk);
  // Sizes and positions are in bytes of the layer's own float frames, whatever format the source
  // has.
  return ch->lengthFrames * kBytesPerFrame;
}

double ChannelBytesToSeconds(Handle h, std::int64_t bytes) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch || ch->srcRate <= 0) return Fail(ErrHandle, -1.0);
  SetLastError(ErrOk);
  return double(bytes / kBytesPerFrame) / double(ch->srcRate);
}

std::int64_t ChannelSecondsToBytes(Handle h, double seconds) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch || ch->srcRate <= 0) return Fail(ErrHandle, std::int64_t(-1));
  SetLastError(ErrOk);
  // Rounded to the nearest whole frame, so the result can be used as a position: 0.5 s at 44100 Hz
  // is 22050 frames.
  return std::int64_t(std::llround(seconds * ch->srcRate)) * kBytesPerFrame;
}

std::int64_t ChannelGetPosition(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, std::int64_t(-1));
  Layer& l = L();
  std::lock_guard lock(l.mutex);
  SetLastError(ErrOk);
  // Without checkpoints, as after a seek, the position comes straight from the counters.
  if (ch->decode || ch->cpCount == 0) return ch->ToPosition(ch->basePos + ch->consumed) * kBytesPerFrame;
  // The newest checkpoint that is audible by now.
  const std::int64_t audible = l.AudibleFrame();
  std::int64_t position = kNever;
  std::int64_t oldest = 0;
  for (std::size_t i = 0; i < ch->cpCount; ++i) {
    // Walks from the newest pair back. Adding the size keeps the unsigned index from dropping
    // below zero: with cpHead 0 and i 0 it gives slot 1023.
    const auto& [frame, pos] = ch->checkpoints[(ch->cpHead + ch->checkpoints.size() - 1 - i) % ch->checkpoints.size()];
    oldest = pos;
    if (frame <= audible) {
      position = pos;
      break;
    }
  }
  // Nothing mixed since the start or the last seek is audible yet, so the answer is where playback
  // began. If older pairs were already overwritten, the oldest one left is the closest.
  if (position == kNever) position = ch->cpCount == ch->checkpoints.size() ? oldest : ch->ToPosition(ch->basePos);
  return position * kBytesPerFrame;
}

bool ChannelSetPosition(Handle h, std::int64_t bytes) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  if (bytes < 0) return Fail(ErrPosition);
  // Bytes are rounded down to a frame and, on a reversed stream, counted back from the end: length
  // 1000 and position 700 lead to stream frame 300.
  const bool ok = SeekChannel(ch, ch->FromPosition(bytes / kBytesPerFrame));
  if (ok) SetLastError(ErrOk);
  return ok;
}

bool ChannelPreBuffer(Handle h, int ms) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  if (ch->decode) return Fail(ErrDecode);
  if (ch->infoOnly) return Fail(ErrNotAvailable);
  ch->StartDecoder();
  // The result is ignored on purpose: after ten seconds the call returns with whatever is
  // buffered, and the decoder goes on filling.
  WaitForBuffer(*ch, std::int64_t(ch->srcRate) * std::max(ms, 0) / 1000, 10000, nullptr);
  SetLastError(ErrOk);
  return true;
}

bool ChannelPlay(Handle h, bool restart) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  if (ch->decode) return Fail(ErrDecode);
  if (ch->infoOnly) return Fail(ErrNotAvailable);
  if (!IsStarted()) return Fail(ErrStart);
  bool atStart = false;
  {
    std::lock_guard lock(L().mutex);
    atStart = ch->basePos + ch->consumed == 0;
  }
  // A channel still at its start is not sought, which keeps what ChannelPreBuffer has loaded. The
  // seek runs without the lock because it joins the decoder.
  if (restart && !ch->live && (!atStart || ch->ended)) SeekChannel(ch, 0);
  ch->StartDecoder();
  Layer& l = L();
  std::lock_guard lock(l.mutex);
  // A stream that ran to its end has nothing left to resume and needs a restart or a seek.
  if (ch->state == Activity::Stopped && ch->ended && !restart) return Fail(ErrNotPlaying);
  ch->ended = false;
  // Queued silence need not be heard before the new sound.
  if (l.silentRun >= l.latencyFrames) l.flushWanted = true;
  ch->state = Activity::Playing;
  SetLastError(ErrOk);
  return true;
}

bool ChannelPause(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  std::lock_guard lock(L().mutex);
  if (ch->state != Activity::Playing) return Fail(ErrNotPlaying);
  // Ring and window stay as they are, so ChannelPlay without restart goes on at the same frame.
  // Blocks already handed to the output are still heard.
  ch->state = Activity::Paused;
  SetLastError(ErrOk);
  return true;
}

bool ChannelStop(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  std::lock_guard lock(L().mutex);
  // Keeps the position and fires no End sync; that one is for streams that run out.
  ch->state = Activity::Stopped;
  SetLastError(ErrOk);
  return true;
}

Activity ChannelIsActive(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, Activity::Stopped);
  std::lock_guard lock(L().mutex);
  SetLastError(ErrOk);
  if (ch->state == Activity::Playing && ch->stalled) return Activity::Stalled;
  return ch->state;
}

bool ChannelSetAttributes(Handle h, int rate, int volume, int pan) {
  // Zero milliseconds make each slide jump straight to its target.
  return ChannelSlideAttributes(h, rate, volume, pan, 0);
}

bool ChannelSlideAttributes(Handle h, int rate, int volume, int pan, int ms) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  // The values -1 for rate and volume and -101 for pan mean "leave unchanged"; pan needs its own
  // because -1 is a real setting there.
  if ((rate != -1 && (rate < 0 || rate > 1000000)) || volume < -1 || volume > 100 || pan < -101 || pan > 100)
    return Fail(ErrIllegalParam);
  Layer& l = L();
  std::lock_guard lock(l.mutex);
  // Counted in output frames: 500 ms at 44100 Hz are 22050. The slide advances only while the
  // channel is mixed, so a pause halts it.
  const std::int64_t frames = std::int64_t(std::max(ms, 0)) * l.outRate / 1000;
  // A rate of 0 returns to the stream's own rate.
  if (rate != -1) ch->rate.Start(float(rate == 0 ? ch->srcRate : rate), frames);
  if (volume != -1) ch->volume.Start(float(volume) / 100.0f, frames);
  if (pan != -101) ch->pan.Start(float(pan) / 100.0f, frames);
  SetLastError(ErrOk);
  return true;
}

bool ChannelGetAttributes(Handle h, int* rate, int* volume, int* pan) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  std::lock_guard lock(L().mutex);
  // During a slide this is the value reached so far, not the target. Null pointers skip a value.
  if (rate) *rate = int(std::lround(ch->rate.value));
  if (volume) *volume = int(std::lround(ch->volume.value * 100.0f));
  if (pan) *pan = int(std::lround(ch->pan.value * 100.0f));
  SetLastError(ErrOk);
  return true;
}

// ---------------------------------------------------------------------------
// Syncs

Handle ChannelSetSync(Handle h, SyncType type, std::int64_t param, SyncFn fn) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, Handle(0));
  if (!fn) return Fail(ErrIllegalParam, Handle(0));
  Layer& l = L();
  l.StartSyncThread();
  std::lock_guard lock(l.mutex);
  const Handle id = l.nextHandle++;
  ch->syncs.push_back(SyncEntry{id, type, param / kBytesPerFrame, std::move(fn)});
  SetLastError(ErrOk);
  return id;
}

bool ChannelRemoveSync(Handle h, Handle sync) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  std::lock_guard lock(L().mutex);
  const auto it = std::find_if(ch->syncs.begin(), ch->syncs.end(), [sync](const SyncEntry& s) { return s.id == sync; });
  if (it == ch->syncs.end()) return Fail(ErrHandle);
  ch->syncs.erase(it);
  SetLastError(ErrOk);
  return true;
}

// ---------------------------------------------------------------------------
// Sample processing

namespace {

Handle AddProcessor(Handle h, Processor p) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, Handle(0));
  if (ch->infoOnly) return Fail(ErrNotAvailable, Handle(0));
  Layer& l = L();
  std::lock_guard lock(l.mutex);
  // Effects that finished fading out are dropped here, off the mixer.
  std::erase_if(ch->processors, [](const Processor& q) { return q.removed && q.mix == 0.0f; });
  // Finished effects are erased before the search for a place, as erasing would invalidate the
  // iterator.
  p.id = l.nextHandle++;
  // Finds the first entry of lower priority. Adding a 5 to 10, 5, 5, 1 puts it after both fives.
  const auto at = std::find_if(ch->processors.begin(), ch->processors.end(),
                               [&](const Processor& q) { return q.priority < p.priority; });
  const Handle id = p.id;
  ch->processors.insert(at, std::move(p));
  SetLastError(ErrOk);
  return id;
}

bool RemoveProcessor(Handle h, Handle id, bool effect) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  std::lock_guard lock(L().mutex);
  const auto it = std::find_if(ch->processors.begin(), ch->processors.end(), [&](const Processor& q) {
    // The kind must match too, so a DSP handle cannot remove an effect or the other way round, and
    // an effect already fading out counts as gone.
    return q.id == id && !q.removed && bool(q.effect) == effect;
  });
  if (it == ch->processors.end()) return Fail(ErrHandle);
  it->removed = true;
  // A DSP leaves at once under the lock, so the mixer does not call it again. An effect on a
  // sounding channel fades out first, since cutting it off could click.
  if (it->dsp || ch->state != Activity::Playing || ch->decode) {
    it->mix = it->mixTarget = 0.0f;  // nothing sounds: drop at once
    it->dsp = nullptr;
    std::erase_if(ch->processors, [](const Processor& q) { return q.removed && q.mix == 0.0f; });
  } else {
    it->mixTarget = 0.0f;  // fades out on the mixer
  }
  SetLastError(ErrOk);
  return true;
}

// Under the layer lock.
Processor* FindEffect(Handle fx) {
  // The caller passes no channel, so all are searched. The pointer is valid only while the lock is
  // held, because adding or removing processors moves the entries.
  for (auto& [h, ch] : L().channels)
    for (Processor& p : ch->processors)
      if (p.id == fx && p.effect && !p.removed) return &p;
  return nullptr;
}

}  // namespace

Handle ChannelSetDsp(Handle h, DspFn fn, int priority) {
  if (!fn) return Fail(ErrIllegalParam, Handle(0));
  Processor p;
  p.priority = priority;
  p.dsp = std::move(fn);
  return AddProcessor(h, std::move(p));
}

bool ChannelRemoveDsp(Handle h, Handle dsp) { return RemoveProcessor(h, dsp, false); }

Handle ChannelSetFx(Handle h, FxType type, int priority) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, Handle(0));
  Processor p;
  p.priority = priority;
  p.type = type;
  switch (type) {
    case FxType::Compressor: p.effect = std::make_unique<Compressor>(); break;
    case FxType::PeakEq: p.effect = std::make_unique<PeakEq>(); break;
    default: return Fail(ErrIllegalType, Handle(0));
  }
  // Set before the effect joins the chain, where the mixer may use it at once.
  p.effect->SetSampleRate(std::max(ch->srcRate, 1));
  bool playing = false;
  {
    std::lock_guard lock(L().mutex);
    playing = ch->state == Activity::Playing && !ch->decode;
  }
  // Added while sounding: fade the effect in so that it never clicks.
  p.mix = playing ? 0.0f : 1.0f;
  p.mixTarget = 1.0f;
  return AddProcessor(h, std::move(p));
}

bool FxSetParameters(Handle fx, const void* params) {
  if (!params) return Fail(ErrIllegalParam);
  std::lock_guard lock(L().mutex);
  Processor* p = FindEffect(fx);
  if (!p) return Fail(ErrHandle);
  // The type given at creation decides how `params` is read, so the caller must pass the matching
  // structure; a void pointer cannot be checked here.
  const bool ok = p->type == FxType::Compressor
                      ? static_cast<Compressor*>(p->effect.get())->SetParameters(*static_cast<const CompressorParams*>(params))
                      : static_cast<PeakEq*>(p->effect.get())->SetParameters(*static_cast<const PeakEqParams*>(params));
  return ok ? (SetLastError(ErrOk), true) : Fail(ErrIllegalParam);
}

bool FxGetParameters(Handle fx, void* params) {
  if (!params) return Fail(ErrIllegalParam);
  std::lock_guard lock(L().mutex);
  Processor* p = FindEffect(fx);
  if (!p) return Fail(ErrHandle);
  if (p->type == FxType::Compressor)
    *static_cast<CompressorParams*>(params) = static_cast<Compressor*>(p->effect.get())->Parameters();
  else
    *static_cast<PeakEqParams*>(params) = static_cast<PeakEq*>(p->effect.get())->Parameters();
  SetLastError(ErrOk);
  return true;
}

bool ChannelRemoveFx(Handle h, Handle fx) { return RemoveProcessor(h, fx, true); }

// ---------------------------------------------------------------------------
// Data

std::int64_t ChannelGetData(Handle h, void* buffer, std::int64_t bytes) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle, std::int64_t(-1));
  if (!ch->decode) return Fail(ErrNotDecoding, std::int64_t(-1));
  if (!buffer || bytes < 0) return Fail(ErrIllegalParam, std::int64_t(-1));
  float* out = static_cast<float*>(buffer);
  // A partial frame at the end of the buffer is left untouched.
  const std::int64_t wanted = bytes / kBytesPerFrame;
  std::int64_t done = 0;
  Layer& l = L();
  while (done < wanted) {
    // Read outside the lock: the source may wait on a disk or a drive.
    const std::int64_t n = ch->source->Read(out + done * kChannels, std::min<std::int64_t>(wanted - done, kDecodeChunk));
    // An error after some frames were delivered is held back: the call returns those frames, and
    // the next one meets the source's state again.
    if (n < 0 && done == 0) return -1;
    if (n <= 0) break;
    std::lock_guard lock(l.mutex);
    l.RunProcessors(*ch, out + done * kChannels, n);
    ch->consumed += n;
    done += n;
  }
  // The End sync fires on the first call that gets no frames, not on the short one before it, and
  // only once until a seek clears `ended`. A request for zero frames does not count.
  if (done == 0 && wanted > 0) {
    std::lock_guard lock(l.mutex);
    if (!ch->ended) {
      ch->ended = true;
      l.FireSyncs(*ch, SyncType::End, 0);
    }
    SetLastError(ErrOk);
    return 0;
  }
  SetLastError(ErrOk);
  return done * kBytesPerFrame;
}

namespace {

// Copies the `count` frames that end at the audible point out of the history.
bool AudibleFrames(Channel& ch, float* out, std::int64_t count) {
  // The caller must hold the layer lock, as the mixer writes the history and its end under it.
  Layer& l = L();
  const std::int64_t size = std::int64_t(ch.history.size()) / kChannels;
  if (size == 0 || ch.state != Activity::Playing) return Fail(ErrNotPlaying);
  // The channel may have stalled before the audible point, so the range ends at the last frame it
  // really produced.
  std::int64_t end = std::min(l.AudibleFrame(), ch.historyEnd);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t frame = end - count + i;
    // Frames from before the output started or already overwritten come out as silence.
    const bool valid = frame >= 0 && frame >= ch.historyEnd - size + 1;
    // The remainder of a negative number is negative in C++; the second step brings it into range,
    // so -3 with a size of 65536 becomes 65533.
    const std::int64_t at = ((frame % size) + size) % size;
    out[i * kChannels] = valid ? ch.history[std::size_t(at * kChannels)] : 0.0f;
    out[i * kChannels + 1] = valid ? ch.history[std::size_t(at * kChannels + 1)] : 0.0f;
  }
  return true;
}

}  // namespace

bool ChannelGetFft(Handle h, float* out256) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  // Played channels alone have an analyzer; decode and info-only channels end here.
  if (!ch->analyzer) return Fail(ErrNotAvailable);
  float frames[512 * kChannels];
  std::lock_guard lock(L().mutex);
  if (!AudibleFrames(*ch, frames, 512)) return false;
  ch->analyzer->Compute(frames, out256);
  SetLastError(ErrOk);
  return true;
}

std::uint32_t ChannelGetLevel(Handle h) {
  std::shared_ptr<Channel> ch = Find(h);
  // All bits set marks failure, since 0 is a plausible level for silence.
  if (!ch) return Fail(ErrHandle, 0xFFFFFFFFu);
  Layer& l = L();
  std::array<float, 2048 * kChannels> frames;
  // At 44100 Hz this is 882 frames; above 102400 Hz the size of the local array sets the limit.
  const std::int64_t count = std::min<std::int64_t>(l.outRate / 50, 2048);  // the last 20 ms
  std::lock_guard lock(l.mutex);
  if (!AudibleFrames(*ch, frames.data(), count)) return 0xFFFFFFFFu;
  SetLastError(ErrOk);
  return LevelWord(frames.data(), int(count));
}

bool ChannelGetWave(Handle h, float* out, int frames) {
  std::shared_ptr<Channel> ch = Find(h);
  if (!ch) return Fail(ErrHandle);
  // The limit matches the reserve that Register adds to the history for this call.
  if (frames < 0 || frames > 2048) return Fail(ErrIllegalParam);
  std::lock_guard lock(L().mutex);
  if (!AudibleFrames(*ch, out, frames)) return false;
  SetLastError(ErrOk);
  return true;
}

}  // namespace kva
