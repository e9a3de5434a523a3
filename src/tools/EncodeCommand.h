// kvtool encode: files or the tracks of an audio CD (or a CUE/BIN image)
// encoded to MP3 with lame, tagged and named as the program's encoder does.
#pragma once

#include <QStringList>

extern const char kEncodeCommandHelp[];

// Returns the exit status: 0 every track encoded, 1 a track failed, 2 bad
// arguments.
int RunEncodeCommand(const QStringList& args);
