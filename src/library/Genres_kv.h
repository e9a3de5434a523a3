// The genre names of the ID3v1 tag with Winamp's extensions, and the small
// lookup tables (genres, ratings) that the grids offer in their drop-downs.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

constexpr int GenreCount = 148;

// The names by genre number 0..147, spelled as published (typos included, so
// names read from old tags match).
const QStringList& GenreNames();

struct TkvLookupRow {
  int ID;
  QString Description;
};

// Every genre number with its name, sorted by name ignoring case.
const std::vector<TkvLookupRow>& GenreTable();
// The ratings 0..7 with their display names, in rating order.
const std::vector<TkvLookupRow>& RatingTable();
