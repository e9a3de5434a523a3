// Small helpers for files, folders, time texts, versions, texts and colours.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

// The program's home folder with a trailing "/": $KIVO_HOME when set, otherwise
// $XDG_DATA_HOME/KivoV2 (default ~/.local/share/KivoV2). It holds data/, logs/,
// tmp/, export/ and vis/.
QString ProgramFolder();
// The program file itself (the running executable).
QString ProgramFileName();

// Creates a new, empty, uniquely named file whose name starts with "kv" in the
// folder (the system's temporary folder when empty) and returns its full name;
// empty when no file could be created.
QString NewTempFileName(const QString& folder = QString());

// Date-times as stored by the program: days since 30-12-1899 (local time), the
// fraction being the time of day; 0 stands for "none".
double DateTimeToStored(const QDateTime& dt);
QDateTime StoredToDateTime(double value);  // 0 gives a null QDateTime

// Last-write time of the file as a stored date-time, or 0 when it does not exist.
double FileDateOrZero(const QString& file);

// The file name without folder, cut before the first occurrence of its
// extension text; empty when the name has no extension.
QString NameWithoutExtension(const QString& file);

// Trims blanks (and control characters), then replaces the characters that no
// file name may hold (\ / : * ? " < > |) by "_"; a leading "." becomes "_" so
// the name never makes a hidden file, and "" stays "".
QString SafeFileName(const QString& text);

// Makes a folder path built from outside text safe: trims blanks, adds a
// trailing "/", replaces \ : * ? " < > | by "_", gives every folder name that
// ends or starts in a dot an "_" in its place (so "." and ".." cannot climb out
// and no hidden folder is named) and folds repeated "/" into one.
QString SafePath(const QString& text);

// Adds the full name of every file of the folder to list, in the order the file
// system lists them, descending depth-first into sub-folders where they are
// listed when recurse is set. Hidden files and folders are left out.
void ScanFolder(const QString& folder, bool recurse, QStringList& list);

// A drop of files and folders from the desktop: folders are expanded
// recursively with ScanFolder, files taken as they are; one full name per line.
QString ListDroppedFiles(const QStringList& dropped);

// "m:ss" from seconds: whole minutes (not limited to 59) and two-digit seconds;
// 3725 gives "62:05"; a negative or absurd value gives "0:00".
QString FormatMinutes(qint64 seconds);

// Upper-cases the letters a to z only.
QString UpperAscii(const QString& text);

inline QString IfThen(bool condition, const QString& a, const QString& b = QString()) {
  return condition ? a : b;
}
inline int IfThen(bool condition, int a, int b) { return condition ? a : b; }
inline QVariant IfThen(bool condition, const QVariant& a, const QVariant& b) {
  return condition ? a : b;
}

// Items of text separated by delimiter: leading characters up to the blank
// (code 32 and below) are skipped; an item runs to the next delimiter or the
// end and keeps blanks before the delimiter; blanks after a delimiter are
// skipped; a delimiter at the very end adds one empty item.
QStringList SplitText(const QString& text, QChar delimiter);

// Version of a program file: the four numbers joined by dots when full, else
// the first two. The running program reports its own build version; any other
// file has none and gives "0.0.0.0" (or "0.0").
QString FileVersionText(const QString& file, bool full);

// True when stored is not empty, each of its first three dot-separated numbers
// is at most threshold's and its fourth is smaller (missing or non-numeric
// parts count as 0).
bool IsOlderVersion(const QString& stored, const QString& threshold);

// How many characters of the shorter text are found, in order and near their
// own position, in the longer one, as a percentage 0 to 100.
int Similarity(const QString& a, const QString& b);

// Colours as the program stores them: red in the low byte, then green, then
// blue; a high byte of 0xFF marks a system colour.
using TColor = qint32;
constexpr TColor RGBColor(int r, int g, int b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }
constexpr int ColorRed(TColor c) { return c & 0xFF; }
constexpr int ColorGreen(TColor c) { return (c >> 8) & 0xFF; }
constexpr int ColorBlue(TColor c) { return (c >> 16) & 0xFF; }
// Each channel multiplied by percent/100, rounded.
TColor DarkenColor(TColor color, int percent);
// Each channel multiplied by percent/100, rounded, plus round(255 - 255*percent/100).
TColor LightenColor(TColor color, int percent);
