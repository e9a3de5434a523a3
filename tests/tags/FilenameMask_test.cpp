// The filename-to-tag rule: how a mask is read and what it takes from names.

#include <QStringList>

#include <gtest/gtest.h>

#include "library/Tracklist_kv.h"
#include "tags/FilenameMask_kv.h"
#include "tags/FilenameMaskCases.h"

using namespace kvtest;

namespace {

// Maps a preview column to the field that holds its value. The order has to match Expected[] in
// the table of cases: column 0 is the track number, column 6 the year.
const int kColumnFields[7] = {mfTrackNo, mfArtist, mfTitle, mfAlbum, mfAlbumArtist, mfGenre, mfYear};

}  // namespace

TEST(FilenameMask, ReadsVariablesAndSeparatorsFromTheRight) {
  struct Case {
    const char* Mask;
    QList<int> Variables;
    QStringList Separators;
  };
  // Both lists run from right to left. "%1 - %2 (%6)" gives ")", then 6, " (", 2, " - " and 1,
  // hence the variables {6, 2, 1}. A % without a digit after it is plain text, as in "%%1".
  const Case cases[] = {
      {"%5 - %1 - %2", {2, 1, 5}, {" - ", " - "}},
      {"%1\\%3\\%5 - %2", {2, 5, 3, 1}, {" - ", "\\", "\\"}},
      {"%1 - %2 (%6)", {6, 2, 1}, {")", " (", " - "}},
      {"%1%2", {2, 1}, {}},
      {"", {}, {}},
      {"abc", {}, {"abc"}},
      {"%%1", {1}, {"%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mask);
    const TkvFilenameMask mask(QString::fromUtf8(c.Mask));
    EXPECT_EQ(mask.Variables(), c.Variables);
    EXPECT_EQ(mask.Separators(), c.Separators);
  }
}

TEST(FilenameMask, GivesTheTableOfCases) {
  for (const FilenameMaskCase& c : kFilenameMaskCases) {
    SCOPED_TRACE(c.Name);
    // The folder in front shows that a mask with folders takes X for %1, not "music/X".
    const QString file = QStringLiteral("/music/") + QString::fromUtf8(c.File);
    const TkvMaskValues values = TkvFilenameMask(QString::fromUtf8(c.Mask)).Match(file, c.IncludePath, c.Underscores);
    for (int column = 0; column < 7; ++column)
      EXPECT_EQ(values[size_t(kColumnFields[column])].toStdString(), std::string(c.Expected[column]))
          << "column " << column;
    // Text matched by %0 is dropped, not stored: "Live 2001" in the case "skipped part" shows up
    // nowhere.
    EXPECT_TRUE(values[mfSkip].isEmpty());
  }
}

// The folder parts of the mask find nothing to match, yet "%5 - %2" still splits the bare name.
TEST(FilenameMask, WithoutPathOnlyTheNameCounts) {
  const TkvFilenameMask mask(QStringLiteral("%1/%3/%5 - %2"));
  const TkvMaskValues values = mask.Match(QStringLiteral("/music/X/Y/01 - Z.mp3"), false, false);
  EXPECT_EQ(values[mfTrackNo], QStringLiteral("01"));
  EXPECT_EQ(values[mfTitle], QStringLiteral("Z"));
  EXPECT_TRUE(values[mfArtist].isEmpty());
  EXPECT_TRUE(values[mfAlbum].isEmpty());
}

TEST(FilenameMask, ADotInAFolderIsNoExtension) {
  const TkvMaskValues values =
      TkvFilenameMask(QStringLiteral("%3/%2")).Match(QStringLiteral("/music/Vol. 1/Intro"), true, false);
  EXPECT_EQ(values[mfAlbum], QStringLiteral("Vol. 1"));
  EXPECT_EQ(values[mfTitle], QStringLiteral("Intro"));
}

TEST(FilenameMask, AppliesOnlyTheValuesFound) {
  TkvTrackList list;
  TkvTrack* track = list.AddNew();
  track->SetFileName(QStringLiteral("/music/03 - Some Title.mp3"));
  track->SetArtist(QStringLiteral("Kept"));
  // Cleared so that the flag checked at the end can only come from Apply().
  track->SetFlags(0);
  const TkvMaskValues values =
      TkvFilenameMask(QStringLiteral("%5 - %2")).Match(track->FileName(), false, false);
  TkvFilenameMask::Apply(*track, values);
  EXPECT_EQ(track->TrackNo(), QStringLiteral("03"));
  EXPECT_EQ(track->Title(), QStringLiteral("Some Title"));
  EXPECT_EQ(track->Artist(), QStringLiteral("Kept"));
  EXPECT_TRUE(track->HasFlag(tfTagNotSaved));
}
