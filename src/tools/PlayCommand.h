// kvtool play: a terminal player on the program's own engine and player.
#pragma once

#include <QStringList>

extern const char kPlayCommandHelp[];

// Returns the exit status: 0 done, 1 nothing could be played, 2 bad arguments.
int RunPlayCommand(const QStringList& args);
