#include "support/PlaybackFiles.h"

#include <QFile>

#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace kvtest {

QString MediaTone(const QString& name, double hz, double seconds) {
  const QString path = MakeFolder("media") + "/" + name;
  if (!QFile::exists(path)) MakeTone(path, hz, seconds);
  return path;
}

std::vector<TkvTrack*> AddToLibrary(const std::vector<QString>& files) {
  std::vector<TkvTrack*> tracks;
  TkvTrackList& db = PublicData().Database();
  for (const QString& f : files) {
    TkvTrack* t = db.AddNew();
    t->SetFileName(f);
    t->UpdateTypeKey();
    tracks.push_back(t);
  }
  return tracks;
}

}  // namespace kvtest
