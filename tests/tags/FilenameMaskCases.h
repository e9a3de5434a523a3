// File names and masks with what the filename-to-tag rule gives for them:
// one table for the rule itself, the wizard's preview and kvtool, so that the
// three can never tell different stories.
#pragma once

#include <QString>

namespace kvtest {

struct FilenameMaskCase {
  const char* Name;
  const char* Mask;
  // Relative to a folder of the test's (folders in it are made as needed).
  const char* File;
  bool IncludePath;
  bool Underscores;
  // By preview column: #, Artist, Title, Album, Album Artist, Genre, Year.
  const char* Expected[7];
};

inline const FilenameMaskCase kFilenameMaskCases[] = {
    {"track artist title", "%5 - %1 - %2", "03 - Artist - Some Title.mp3", false, false,
     {"03", "Artist", "Some Title", "", "", "", ""}},
    {"folders from the path", "%1/%3/%5 - %2", "X/Y/01 - Z.mp3", true, false, {"01", "X", "Z", "Y", "", "", ""}},
    {"skipped part", "%1 - %0 - %2", "Band - Live 2001 - Song.mp3", false, false, {"", "Band", "Song", "", "", "", ""}},
    {"underscores to spaces", "%1 - %2", "My_Band - My_Song.mp3", false, true, {"", "My Band", "My Song", "", "", "", ""}},
    {"underscores kept", "%1 - %2", "My_Band - My_Song.mp3", false, false, {"", "My_Band", "My_Song", "", "", "", ""}},
    {"extra dashes stay with the left part", "%1 - %2", "Jay-Z - Run-This-Town - Live.mp3", false, false,
     {"", "Jay-Z - Run-This-Town", "Live", "", "", "", ""}},
    {"dashes without blanks", "%5-%1-%2", "07-A-ha-Take On Me.mp3", false, false, {"07-A", "ha", "Take On Me", "", "", "", ""}},
    {"missing track number", "%5 - %1 - %2", "Artist - Title.mp3", false, false, {"", "Artist", "Title", "", "", "", ""}},
    {"only a title", "%5 - %1 - %2", "Lonely.mp3", false, false, {"", "", "Lonely", "", "", "", ""}},
    {"numbers in the title", "%5 - %2", "01 - 1999.mp3", false, false, {"01", "", "1999", "", "", "", ""}},
    {"year in brackets at the end", "%1 - %2 (%6)", "Prince - 1999 (1982).mp3", false, false,
     {"", "Prince", "1999", "", "", "", "1982"}},
    {"bracketed track number first", "(%5) %2", "(12) 99 Luftballons.mp3", false, false,
     {"12", "", "99 Luftballons", "", "", "", ""}},
    {"every field", "%7 - %3 - %6 - %4 - %5 - %1 - %2", "Various - Hits - 1999 - Pop - 04 - Cher - Believe.mp3", false,
     false, {"04", "Cher", "Believe", "Hits", "Various", "Pop", "1999"}},
    {"unicode", "%1 - %2", "Sigur Rós - Hoppípolla – 日本.mp3", false, false,
     {"", "Sigur Rós", "Hoppípolla – 日本", "", "", "", ""}},
    {"separator letters in any case", "%2 BY %1", "Song by Artist.mp3", false, false, {"", "Artist", "Song", "", "", "", ""}},
    {"dots in the name", "%1 - %2", "Mr. Big - Vol. 2.mp3", false, false, {"", "Mr. Big", "Vol. 2", "", "", "", ""}},
};

}  // namespace kvtest
