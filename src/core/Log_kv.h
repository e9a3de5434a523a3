// The application log: logs/Application.log below the program folder, one
// line per event, written and flushed whole from any thread. The log of the
// previous run is kept as logs/Errors.log.
#pragma once

#include <QString>

// Rotates the logs and starts a new, empty Application.log: creates logs/ and
// data/ below folder, deletes Errors.log, renames Application.log to
// Errors.log. folder defaults to ProgramFolder().
void OpenLog(const QString& folder = QString());
// Closes the log, then deletes a stray log.txt in the program folder.
void CloseLog();
bool LogIsOpen();

// Appends one line: "dd-mm-yyyy hh:nn:ss" (or 19 blanks without time), two
// blanks, "[source]" padded with blanks to 20 characters ("[Unknown Module]"
// when source is empty), then the text. The text "=" writes a rule
// of 80 "=" characters alone. Before the log is opened, lines go to standard error.
void Log(const QString& text, const QString& source, bool withTime = true);

// The line Log would write, without its line end (for tests and kvtool).
QString FormatLogLine(const QString& text, const QString& source, bool withTime,
                      const class QDateTime& now);
