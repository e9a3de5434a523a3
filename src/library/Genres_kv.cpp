/*
 * Supplies the fixed genre names and the genre and rating rows as shared read-only tables. Each
 * accessor builds its table in a function-local static on the first call and returns the same
 * object afterwards, so references and row addresses stay valid while the program runs. GenreTable
 * takes its texts from GenreNames, whose positions are the genre numbers.
 */
#include "library/Genres_kv.h"

#include <algorithm>

#include "core/Types_kv.h"

namespace {

// The position is the genre number: "Blues" is 0, "Rock" 17 and "Folk" 80. Inserting, removing or
// reordering an entry renumbers all that follow. One entry too many does not compile, but one too
// few compiles and leaves a null pointer at the end.
const char* const kGenres[GenreCount] = {
    // ID3v1
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave",
    "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American",
    "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // Winamp
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progessive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Trash Metal", "Anime", "JPop", "Synthpop"};

}  // namespace

const QStringList& GenreNames() {
  // C++ initialises a local static once even when several threads call at the same time, so
  // callers need no lock here.
  static const QStringList names = [] {
    QStringList list;
    list.reserve(GenreCount);
    for (const char* name : kGenres) list << QString::fromLatin1(name);
    return list;
  }();
  return names;
}

const std::vector<TkvLookupRow>& GenreTable() {
  static const std::vector<TkvLookupRow> table = [] {
    std::vector<TkvLookupRow> rows;
    rows.reserve(GenreCount);
    const QStringList& names = GenreNames();
    // The number is stored in the row before sorting, because afterwards the row's position no
    // longer tells it: "A capella" sorts to the front but keeps ID 123.
    for (int i = 0; i < GenreCount; ++i) rows.push_back({i, names[i]});
    std::stable_sort(rows.begin(), rows.end(), [](const TkvLookupRow& a, const TkvLookupRow& b) {
      return QString::compare(a.Description, b.Description, Qt::CaseInsensitive) < 0;
    });
    return rows;
  }();
  return table;
}

const std::vector<TkvLookupRow>& RatingTable() {
  static const std::vector<TkvLookupRow> table = [] {
    std::vector<TkvLookupRow> rows;
    // Both ends are included and the loop steps by one, so the rating values between rtNone and
    // rtTerrible must stay consecutive.
    for (int i = rtNone; i <= rtTerrible; ++i) rows.push_back({i, RatingName(TkvRatingType(i))});
    return rows;
  }();
  return table;
}
