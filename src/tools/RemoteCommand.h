// kvtool remote: drives the running KivoV2 through its automation interface.
#pragma once

#include <QStringList>

extern const char kRemoteCommandHelp[];

// Returns the exit status: 0 done, 1 KivoV2 is not running or refused the
// command, 2 bad arguments.
int RunRemoteCommand(const QStringList& args);
