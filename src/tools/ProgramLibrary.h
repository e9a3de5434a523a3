// The program's library as the kvtool commands that change it read it.
#pragma once

#include <QString>

#include <optional>

class TkvTrackList;

// Prints a line to standard error (after what standard output holds).
void PrintError(const QString& text);

// Reads data/Default.kvd of the program's home folder into list and makes it
// the list's file. Only a library read whole may be changed and saved again:
// otherwise the reason is printed (with "nothing was " + notDone) and the
// exit status 1 returned.
std::optional<int> LoadProgramLibrary(TkvTrackList& list, const QString& notDone);
