// The playback engine: starts the audio layer, opens each track on a loader
// thread, keeps the current and the previous channel so that two tracks can
// sound at once, carries the state word every other part reads, and samples
// level and spectrum for the displays. Everything but Load runs on the main
// thread.
#pragma once

#include <QMutex>
#include <QRecursiveMutex>
#include <QThread>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "audio/StreamEngine_kv.h"
#include "core/Classes_kv.h"

class TkvTrack;

// What the engine asks of the encoder, which lives above it: whether a CD
// drive is being ripped, and to stop at shutdown.
class IkvEncoderLink {
 public:
  virtual ~IkvEncoderLink() = default;
  virtual bool RipsDrive(int driveIndex) const = 0;
  virtual void StopEncoding() = 0;
};

// Bits of the engine state word.
enum TkvEngineState : quint16 {
  esReady = 0x001,
  esLoading = 0x002,
  esLoaded = 0x008,
  esStopAfterCurrent = 0x010,
  esPlaying = 0x020,
  esPaused = 0x040,
  esMuted = 0x080,
  esKeepPrevious = 0x100,
  esFinalizing = 0x400,
};

// The channel pair: two slots of stream engines and the index of the current
// one; the other holds the previous channel.
class TkvChannels : public TKivoObject {
  Q_OBJECT
 public:
  TkvChannels();
  ~TkvChannels() override;

  TkvCustomStreamEngine* Current() const;
  TkvCustomStreamEngine* Previous() const;
  int CurrentIndex() const;
  // Sends PM_CHANNELFREE (channel, slot) and destroys the slot's engine.
  void FreeCurrent();
  void FreePrevious();
  // The other slot becomes current, freed of what it held, and gets the engine.
  void Push(TkvObjectPtr<TkvCustomStreamEngine> engine);

 private:
  void FreeSlot(int slot);

  mutable QRecursiveMutex m_lock;
  std::array<TkvObjectPtr<TkvCustomStreamEngine>, 2> m_slots;
  int m_current = 0;
};

// One load: a thread that runs the stream engine's Load on its own copy of
// the track.
class TkvTrackLoader : public QThread {
  Q_OBJECT
 public:
  TkvTrackLoader(TkvObjectPtr<TkvCustomStreamEngine> engine, const TkvTrack& track, bool reverse,
                 int startPosition, bool keepPrevious);
  ~TkvTrackLoader() override;

  void Cancel();
  bool Cancelled() const { return m_cancelled.load(); }
  qint64 StartTick() const { return m_startTick; }
  int StartPosition() const { return m_startPosition; }
  bool KeepPrevious() const { return m_keepPrevious; }
  const QString& Error() const { return m_error; }
  TkvCustomStreamEngine* StreamEngine() const { return m_engine.get(); }
  TkvObjectPtr<TkvCustomStreamEngine> TakeEngine() { return std::move(m_engine); }
  const TkvTrack& Track() const { return *m_track; }

 protected:
  void run() override;

 private:
  TkvObjectPtr<TkvCustomStreamEngine> m_engine;
  std::unique_ptr<TkvTrack> m_track;
  bool m_reverse;
  std::atomic<bool> m_cancelled{false};
  QString m_error;
  qint64 m_startTick;
  int m_startPosition;
  bool m_keepPrevious;
};

class TkvEngine : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(int Volume READ Volume WRITE SetVolume)
  Q_PROPERTY(bool BackWards READ BackWards WRITE SetBackWards)
  Q_PROPERTY(int BufferLength READ BufferLength WRITE SetBufferLength)
  Q_PROPERTY(int NetBuffer READ NetBuffer WRITE SetNetBuffer)
  Q_PROPERTY(int NetPreBuf READ NetPreBuf WRITE SetNetPreBuf)
  Q_PROPERTY(int NetTimeOut READ NetTimeOut WRITE SetNetTimeOut)
  Q_PROPERTY(int LoadTimeOut READ LoadTimeOut WRITE SetLoadTimeOut)
  Q_PROPERTY(int Speed READ Speed WRITE SetSpeed)

 public:
  enum : int { TimerPosition = 1, TimerLoadTimeOut = 2, TimerSnapshot = 3 };
  static constexpr int SpectrumSize = 255;
  // The playback speed in percent: the player-controls panel's range, and
  // where its "Reset" puts it.
  static constexpr int MinSpeed = 50;
  static constexpr int MaxSpeed = 200;
  static constexpr int NormalSpeed = 100;

  TkvEngine();
  ~TkvEngine() override;

  int Volume() const;
  void SetVolume(int volume);
  bool BackWards() const { return m_backWards; }
  void SetBackWards(bool value);
  int BufferLength() const { return m_bufferLength; }
  void SetBufferLength(int ms);
  int NetBuffer() const { return m_netBuffer; }
  void SetNetBuffer(int ms);
  int NetPreBuf() const { return m_netPreBuf; }
  void SetNetPreBuf(int percent);
  int NetTimeOut() const { return m_netTimeOut; }
  void SetNetTimeOut(int ms);
  int LoadTimeOut() const { return m_loadTimeOut; }
  void SetLoadTimeOut(int seconds) { m_loadTimeOut = seconds; }
  int Speed() const { return m_speed; }
  // Clamped to MinSpeed..MaxSpeed.
  void SetSpeed(int percent);

  quint16 State() const { return m_state; }
  bool Has(quint16 bits) const { return (m_state & bits) == bits; }
  // Whole seconds of the current channel while playing, else 0.
  int Position() const;
  void Seek(int seconds);

  // Throws EInvalidStreamEngine for a track of an unknown type key.
  void LoadTrack(const TkvTrack& track, int startPosition, bool keepPrevious);
  void LoadNext(const TkvTrack& track);
  void Play();
  void TogglePause();
  void Stop();
  void ToggleStopAfterCurrent();
  void ToggleMute();
  void Reset();
  // No format plug-ins exist here: FFmpeg decodes every format in-process.
  bool LoadPlugins() { return false; }

  quint32 Level() const;
  void CopySpectrum(float* buffer) const;
  bool CurrentIsCD() const;
  TkvChannels& Channels() { return *m_channels; }
  // The encoder (not owned) sets itself here and clears it when it goes.
  void SetEncoderLink(IkvEncoderLink* link) { m_encoderLink = link; }
  // Loaders still running (for tests and the shutdown).
  int LoaderCount() const;

  void Finalize() override;

 signals:
  // A load ended without a stream (reason: the status text) or timed out.
  void LoadFailed(const QString& fileName, const QString& reason);

 private:
  void SetState(quint16 state);
  void Unload();
  void FreePrevious();
  void CancelLoads();
  void OnLoaderFinished(TkvTrackLoader* loader);
  void OnTimer(TkvMessage& message);
  void OnChannelEnd(TkvMessage& message);
  void TakeSnapshot();
  void CheckLoadTimeOuts();
  void ApplyNetOptions();

  quint16 m_state = 0;
  bool m_backWards = false;
  int m_bufferLength = 500;
  int m_netBuffer = 5000;
  int m_netPreBuf = 75;
  int m_netTimeOut = 5000;
  int m_loadTimeOut = 30;
  int m_speed = 100;

  TkvObjectPtr<TkvChannels> m_channels;
  IkvEncoderLink* m_encoderLink = nullptr;

  mutable QRecursiveMutex m_loaderLock;
  std::vector<std::unique_ptr<TkvTrackLoader>> m_loaders;

  mutable QMutex m_snapshotLock;
  std::array<float, SpectrumSize> m_spectrum{};
  quint32 m_level = 0;
  qint64 m_lastSnapshot = 0;
};

// The one engine, created on first use.
TkvEngine& Engine();
