// The choice of the next track: the queue, the CD, the radio stations and the
// library, in that order; in order or at random, rated or not; with repeat.
#pragma once

#include <memory>

#include "core/Classes_kv.h"
#include "core/Types_kv.h"

class TkvTrack;
class TkvTrackList;

class TkvNewFileProvider : public TKivoObject {
  Q_OBJECT
  Q_PROPERTY(bool RandomPlay READ RandomPlay WRITE SetRandomPlay)
  Q_PROPERTY(TkvRandomMode DBRandomMode READ DBRandomMode WRITE SetDBRandomMode)
  Q_PROPERTY(TkvRatingTypes DBRandomRatings READ DBRandomRatings WRITE SetDBRandomRatings)
  Q_PROPERTY(bool DBPlay READ DBPlay WRITE SetDBPlay)
  Q_PROPERTY(bool QueueRandom READ QueueRandom WRITE SetQueueRandom)
  Q_PROPERTY(bool RepeatSong READ RepeatSong WRITE SetRepeatSong)
  Q_PROPERTY(bool RepeatAll READ RepeatAll WRITE SetRepeatAll)

 public:
  enum TkvRandomMode { rmNormal, rmRated };
  Q_ENUM(TkvRandomMode)

  TkvNewFileProvider();
  ~TkvNewFileProvider() override;

  bool RandomPlay() const { return m_randomPlay; }
  void SetRandomPlay(bool value);
  TkvRandomMode DBRandomMode() const { return m_dbRandomMode; }
  void SetDBRandomMode(TkvRandomMode value) { m_dbRandomMode = value; }
  TkvRatingTypes DBRandomRatings() const { return m_dbRandomRatings; }
  void SetDBRandomRatings(const TkvRatingTypes& value);
  bool DBPlay() const { return m_dbPlay; }
  void SetDBPlay(bool value) { m_dbPlay = value; }
  bool QueueRandom() const { return m_queueRandom; }
  void SetQueueRandom(bool value);
  bool RepeatSong() const { return m_repeatSong; }
  void SetRepeatSong(bool value);
  bool RepeatAll() const { return m_repeatAll; }
  void SetRepeatAll(bool value);

  // The list view shown in the main window: 0 library, 1 CD, 2 radio.
  int ActiveView = 0;

  // The next track, for a user request (userAsked) or an automatic one; the
  // result has an empty file name when nothing is to play.
  TkvTrack& NextTrack(bool userAsked);
  // A track for a file, its tags read.
  TkvTrack& TrackFromFile(const QString& fileName);

  void ApplyChanges() override;

 private:
  bool PickFromList(TkvTrackList* list, bool userAsked);
  bool PickRated(TkvTrackList* list, bool userAsked);
  void Take(const TkvTrack* track);
  void OnListChanged(TkvMessage& message);
  void OnGridChanged(TkvMessage& message);

  bool m_randomPlay = true;
  TkvRandomMode m_dbRandomMode = rmNormal;
  TkvRatingTypes m_dbRandomRatings;
  bool m_dbPlay = true;
  bool m_queueRandom = false;
  bool m_repeatSong = false;
  bool m_repeatAll = false;
  std::unique_ptr<TkvTrack> m_scratch;
};

TkvNewFileProvider& NewFileProvider();
