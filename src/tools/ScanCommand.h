// kvtool scan: the music search run over folders into the program's library
// from the command line.
#pragma once

#include <QStringList>

extern const char kScanCommandHelp[];

// Returns the exit status: 0 done, 1 a folder or file could not be read or the
// library could not be read or saved, 2 bad arguments or the program runs.
int RunScanCommand(const QStringList& args);
