// kvtool tags / settag: the tags of audio files as the program reads them,
// and edits written the way the program writes them (ID3v2.3, MP3 only).
#pragma once

#include <QStringList>

extern const char kTagsCommandHelp[];
extern const char kSetTagCommandHelp[];

// Both return the exit status: 0 done, 1 a file could not be read or
// written, 2 bad arguments.
int RunTagsCommand(const QStringList& args);
int RunSetTagCommand(const QStringList& args);
