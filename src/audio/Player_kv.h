// What is playing now: a copy of the track, the facts of its stream and a
// status text, for every display. Written by the loader thread, by layer
// threads (stream titles, status texts) and by the main thread, each write
// under the playing-track lock; changes reach the main thread as one
// PM_CHANGED each, where ApplyChanges posts PM_TRACKCHANGED.
#pragma once

#include <QRecursiveMutex>
#include <QString>

#include <memory>

#include "audio/StreamEngine_kv.h"
#include "core/Classes_kv.h"

class TkvTrack;

class TkvPlayingTrack : public TKivoObject {
  Q_OBJECT
 public:
  TkvPlayingTrack();
  ~TkvPlayingTrack() override;

  // The owned track itself; lock around reads that must be consistent.
  TkvTrack& Track();
  QRecursiveMutex& Lock() { return m_lock; }

  QString FileName() const;
  QString Artist() const;
  QString Title() const;
  TkvStreamKind Kind() const;
  qint32 SampleRate() const;
  qint32 BitRate() const;
  qint64 Duration() const;
  bool CrossFadeAllowed() const;
  TkvStreamInfo StreamInfo() const;
  QString StatusText() const;

  void Clear();
  void SetTrack(const TkvTrack* track);
  void SetStreamInfo(const TkvStreamInfo& info);
  void SetKind(TkvStreamKind kind);
  void SetArtist(const QString& text);
  void SetStreamTitle(const QString& text);
  void SetStatusText(const QString& text);

  // TrackNo, Artist and Title joined by " - ", with a space on each side.
  QString ComposedTitle() const;

  // Reads the tags of a track never read, then posts PM_TRACKCHANGED.
  void ApplyChanges() override;

 private:
  mutable QRecursiveMutex m_lock;
  std::unique_ptr<TkvTrack> m_track;
  TkvStreamInfo m_info;
  QString m_statusText;
};

// Changes of the playing track made in one piece: one change notice at the
// end, and no reader sees half of them.
class TkvPlayingTrackUpdate {
 public:
  explicit TkvPlayingTrackUpdate(TkvPlayingTrack& track);
  ~TkvPlayingTrackUpdate();
  TkvPlayingTrackUpdate(const TkvPlayingTrackUpdate&) = delete;
  TkvPlayingTrackUpdate& operator=(const TkvPlayingTrackUpdate&) = delete;

 private:
  TkvPlayingTrack& m_track;
};

TkvPlayingTrack& PlayingTrack();

// The facade through which commands, windows and automation drive playback:
// it forwards to the engine, asks the next-track selection what to play and
// keeps the play history. It also keeps the player panel's display settings.
class TkvPlayer : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(TkvGraphicDisplay GraphicDisplay MEMBER m_graphicDisplay)
  Q_PROPERTY(TkvTimeDisplay TimeDisplay MEMBER m_timeDisplay)
  Q_PROPERTY(TkvBarColor BarColor MEMBER m_barColor)
  Q_PROPERTY(TkvBarWidth BarWidth MEMBER m_barWidth)
  Q_PROPERTY(TkvBarSpace BarSpace MEMBER m_barSpace)
  Q_PROPERTY(TkvSpectrumMode SpectrumMode MEMBER m_spectrumMode)
  Q_PROPERTY(TkvPeakHoldTime PeakHoldTime MEMBER m_peakHoldTime)
  Q_PROPERTY(TkvPeakFallOff PeakFallOff MEMBER m_peakFallOff)
  Q_PROPERTY(TkvRefreshRate RefreshRate MEMBER m_refreshRate)
  Q_PROPERTY(TkvLevelFallOff LevelFallOff MEMBER m_levelFallOff)
  Q_PROPERTY(bool ShowBars MEMBER m_showBars)
  Q_PROPERTY(bool PeakHold MEMBER m_peakHold)

 public:
  enum TkvGraphicDisplay { gdNone, gdSpectrum, gdVUMeter };
  Q_ENUM(TkvGraphicDisplay)
  enum TkvTimeDisplay { tdTotalTime, tdPlayedTime, tdRemainingTime };
  Q_ENUM(TkvTimeDisplay)
  enum TkvBarColor { bcDefault, bcBlueish, bcReddish, bcGreenish, bcBlue, bcRed, bcGreen };
  Q_ENUM(TkvBarColor)
  enum TkvBarWidth { bwOne, bwTwo, bwThree };
  Q_ENUM(TkvBarWidth)
  enum TkvBarSpace { bspNone, bspOne };
  Q_ENUM(TkvBarSpace)
  enum TkvSpectrumMode { smDefault, smFire, smCeiling, smKitt, smDynaColor };
  Q_ENUM(TkvSpectrumMode)
  enum TkvPeakHoldTime { phShort, phShorter, phNormal, phLonger, phLong };
  Q_ENUM(TkvPeakHoldTime)
  enum TkvPeakFallOff { pfoFast, pfoFaster, pfoNormal, pfoSlower, pfoSlow };
  Q_ENUM(TkvPeakFallOff)
  enum TkvRefreshRate { rrFast, rrHigher, rrNormal, rrLower, rrSlow };
  Q_ENUM(TkvRefreshRate)
  enum TkvLevelFallOff { lfoFast, lfoFaster, lfoNormal, lfoSlower, lfoSlow };
  Q_ENUM(TkvLevelFallOff)

  TkvPlayer();

  int Volume() const;
  void SetVolume(int volume);
  int Position() const;
  void Seek(int seconds);
  void CopySpectrum(float* buffer) const;
  quint32 Level() const;
  quint16 State() const;
  // The smart-volume stage's Active; off when there is no stage.
  bool SmartVolume() const;
  void SetSmartVolume(bool value);
  bool RepeatSong() const;
  void SetRepeatSong(bool value);
  bool RepeatAll() const;
  void SetRepeatAll(bool value);
  int Speed() const;
  void SetSpeed(int percent);
  bool BackWards() const;
  void SetBackWards(bool value);

  void PlayFile(const QString& fileName);
  void PlayTrack(const TkvTrack& track);
  void CrossFadeNext();
  void Play();
  void Pause();
  void PlayPause();
  void Stop();
  void StopAfterCurrent();
  void Previous();
  void Next();
  void Mute();
  void Reset();

  kva::Handle CurrentChannel() const { return m_channel; }

 private:
  void OnChannelNew(TkvMessage& message);
  void OnChannelEnd(TkvMessage& message);

  TkvGraphicDisplay m_graphicDisplay = gdSpectrum;
  TkvTimeDisplay m_timeDisplay = tdPlayedTime;
  TkvBarColor m_barColor = bcDefault;
  TkvBarWidth m_barWidth = bwTwo;
  TkvBarSpace m_barSpace = bspOne;
  TkvSpectrumMode m_spectrumMode = smDefault;
  TkvPeakHoldTime m_peakHoldTime = phNormal;
  TkvPeakFallOff m_peakFallOff = pfoNormal;
  TkvRefreshRate m_refreshRate = rrNormal;
  TkvLevelFallOff m_levelFallOff = lfoNormal;
  bool m_showBars = true;
  bool m_peakHold = true;

  kva::Handle m_channel = 0;
  bool m_goingBack = false;
};

TkvPlayer& Player();
