// Library-like track lists for the benchmarks: artists, albums and titles of
// made-up words, in the proportions of a large collection.
#pragma once

#include <QString>

#include <random>
#include <vector>

#include "library/Tracklist_kv.h"

namespace kvbench {

inline QString Word(std::mt19937& rng, int length) {
  static const char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
  QString text;
  for (int i = 0; i < length; ++i) {
    const char c = kLetters[rng() % 14 + (rng() % 3 == 0 ? rng() % 12 : 0)];
    text += QLatin1Char(i == 0 ? char(c - 'a' + 'A') : c);
  }
  return text;
}

// Adds count tracks, in one update of the list.
inline void FillLibrary(TkvTrackList& list, int count) {
  std::mt19937 rng(7);
  std::vector<QString> artists, albums;
  for (int i = 0; i < 2500; ++i) artists.push_back(Word(rng, 5) + ' ' + Word(rng, 7));
  for (int i = 0; i < 9000; ++i) albums.push_back(Word(rng, 6) + ' ' + Word(rng, 9));
  TkvListUpdate update(list);
  for (int i = 0; i < count; ++i) {
    TkvTrack* t = list.AddNew();
    const QString& artist = artists[rng() % artists.size()];
    const QString& album = albums[rng() % albums.size()];
    const QString title = Word(rng, 6) + ' ' + Word(rng, 5) + ' ' + Word(rng, 6);
    t->SetArtist(artist);
    t->SetAlbum(album);
    t->SetTitle(title);
    t->SetFileName("/home/user/Music/" + artist + '/' + album + '/' + title + ".mp3");
    t->SetDuration(100 + int(rng() % 300));
    t->SetFlags(0);
  }
}

}  // namespace kvbench
