/*
 * Supplies playback tests with tone files, a measure of how strong one frequency is in recorded
 * samples, and entries in the shared library list.
 */
#include "support/PlaybackFiles.h"

#include <QFile>

#include <cmath>

#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"

namespace kvtest {

QString MediaTone(const QString& name, double hz, double seconds) {
  const QString path = MakeFolder("media") + "/" + name;
  // A file is reused by name alone, so tones that differ in pitch or length need different names.
  if (!QFile::exists(path)) MakeTone(path, hz, seconds);
  return path;
}

// Correlating with both sine and cosine makes the result independent of phase; 2 / n scales a sine
// of amplitude 0.5 to about 0.5. A window of 0.1 s is 4410 frames, and an incomplete last window
// is dropped.
std::vector<double> ToneLevel(const std::vector<float>& stereo, double hz, double window) {
  constexpr double rate = 44100.0;
  const std::size_t n = std::size_t(rate * window);
  std::vector<double> level;
  for (std::size_t at = 0; (at + n) * 2 <= stereo.size(); at += n) {
    double s = 0, c = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double phase = 2 * M_PI * hz * double(i) / rate;
      s += stereo[(at + i) * 2] * std::sin(phase);
      c += stereo[(at + i) * 2] * std::cos(phase);
    }
    level.push_back(2 * std::hypot(s, c) / double(n));
  }
  return level;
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
