// Stream engines: each turns one track into one open stream of the audio
// layer: a local file, an audio CD track or an internet radio station. The
// engine creates one object per load, runs its Load on a loader thread and
// keeps it while the stream plays.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

#include "audio/StreamInfo_kv.h"
#include "audiolib/AudioLib.h"
#include "core/Classes_kv.h"
#include "library/StreamFormats_kv.h"

class TkvTrack;

class EStreamEngineError : public EKivoError {
 public:
  using EKivoError::EKivoError;
};

// Sync codes: what a sync of an engine posts or does when it fires.
enum : quint32 {
  scChannelEnd = 0x500,
  scStreamMeta = 0x505,
  scStreamStall = 0x506,
};

class TkvCustomStreamEngine : public TKivoObject {
  Q_OBJECT
 public:
  ~TkvCustomStreamEngine() override;

  kva::Handle Channel() const { return m_channel; }
  kva::Handle EndSync() const { return m_endSync; }
  const TkvStreamInfo& Info() const { return m_info; }
  // Set by the engine when a newer load overtook this one or it timed out;
  // polled between the steps of Load.
  bool Cancelled() const { return m_cancelled.load(); }
  void SetCancelled(bool value) { m_cancelled = value; }
  // The copy of the track being played (null before Load).
  const TkvTrack* Track() const { return m_track.get(); }

  virtual void ReadStreamInfo();
  // track: the loader's own copy (a radio playlist may change its title and
  // file name).
  virtual void Load(TkvTrack& track, bool decode, bool reverse);
  virtual void LoadForInfo(const QString& fileName);
  virtual void Play();
  virtual void Stop();
  virtual void Pause();
  virtual void Resume();
  virtual void Silence();
  virtual void FadeOut();
  virtual void FadeIn();
  virtual bool IsPlaying() const;

  // Whole seconds, rounded.
  int Position() const;
  void SetPosition(int seconds);

  void Finalize() override;

 protected:
  TkvCustomStreamEngine();

  // The part of Load shared by every engine.
  void LoadTail(TkvTrack& track, bool decode);
  static std::uint32_t OpenFlags(bool decode, bool reverse);
  kva::Handle SetSync(kva::SyncType type, quint32 code);
  void FreeStream();

  kva::Handle m_channel = 0;
  kva::Handle m_endSync = 0;
  TkvStreamInfo m_info;
  std::atomic<bool> m_cancelled{false};
  std::unique_ptr<TkvTrack> m_track;

 private:
  void OnChannelFree(TkvMessage& message);
};

// Local files.
class TkvStreamEngine : public TkvCustomStreamEngine {
  Q_OBJECT
 public:
  TkvStreamEngine() = default;
  void Load(TkvTrack& track, bool decode, bool reverse) override;
  void LoadForInfo(const QString& fileName) override;
};

// Internet radio, directly or through a PLS or ASX playlist.
class TkvRadioEngine : public TkvCustomStreamEngine {
  Q_OBJECT
 public:
  TkvRadioEngine() = default;
  kva::Handle MetaSync() const { return m_metaSync; }
  kva::Handle StallSync() const { return m_stallSync; }

  void Finalize() override;
  void ReadStreamInfo() override;
  void Load(TkvTrack& track, bool decode, bool reverse) override;
  void Play() override;
  void Stop() override;

  // Playlist reading; both read the track's file from disk or fetch it.
  bool FetchRemote(const QString& url, QByteArray& data);
  bool ParsePls(TkvTrack& track, QStringList& urls);
  bool ParseAsx(TkvTrack& track, QStringList& urls, int depth = 0);

  // Redirections of an ASX file followed at most; more counts as no URL.
  static constexpr int MaxAsxDepth = 8;

 private:
  // fromNetwork: the playlist that led here came over the network, so only
  // network addresses are followed; set once this one is fetched.
  bool ParseAsx(TkvTrack& track, QStringList& urls, int depth, bool fromNetwork);
  bool PlaylistLines(TkvTrack& track, QStringList& lines, const QString& success, bool& fromNetwork);
  kva::Handle OpenUrl(const QString& url);

  kva::Handle m_metaSync = 0;
  kva::Handle m_stallSync = 0;
};

// Audio CD tracks.
class TkvCDEngine : public TkvCustomStreamEngine {
  Q_OBJECT
 public:
  TkvCDEngine() = default;
  void ReadStreamInfo() override;
  void Load(TkvTrack& track, bool decode, bool reverse) override;
};

// A new engine object of the class the format table names.
TkvObjectPtr<TkvCustomStreamEngine> CreateStreamEngine(TkvEngineKind kind);

// The stream-title rules applied to stream metadata ("StreamTitle='...';").
void ParseStreamMeta(const QString& text);
// What a sync does when it fires (on a layer thread).
void StreamSyncProc(kva::Handle channel, quint32 code, quint32 data, const std::string& text);
// The download status of a radio stream (on a layer thread).
void RadioStatusProc(const std::string& text);
