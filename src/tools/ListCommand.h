// kvtool list: prints the tracks of a list file, one compact JSON object per
// line, for scripts (jq, Python, ...).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

class TkvTrack;

// The help text of the command, the JSON keys included.
extern const char kListCommandHelp[];

// Runs "kvtool list" with the arguments that follow "list"; returns the exit
// status (0 done, 1 unreadable or damaged file, 2 bad arguments).
int RunListCommand(const QStringList& args);

// Appends one track as a JSON object and a line end.
void AppendTrackJson(QByteArray& out, const TkvTrack& track);
