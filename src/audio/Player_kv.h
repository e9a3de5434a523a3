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
