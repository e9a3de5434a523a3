// kvtool organize: the file organizer run over the program's library from
// the command line.
#pragma once

#include <QStringList>

extern const char kOrganizeCommandHelp[];

// Returns the exit status: 0 every track in place, 1 a track could not be
// organized or the library could not be read or saved, 2 bad arguments or
// the program runs.
int RunOrganizeCommand(const QStringList& args);
