/*
 * Prints one list file as JSON lines on standard output. RunListCommand loads the file into a
 * TkvTrackList, then AppendTrackJson adds each track to one shared byte buffer, which Flush writes
 * out and empties whenever it has grown past a set size. Dates take a quick path built on the C
 * library or a slow one built on Qt, and both have to give the same text. Damage met while reading
 * is remembered until the tracks before it are printed, and only then turns the exit status to 1.
 */
#include "tools/ListCommand.h"

#include <QDateTime>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/Classes_kv.h"
#include "core/Helpers_kv.h"
#include "core/Streams_kv.h"
#include "library/Tracklist_kv.h"
#include "tools/CommandLine.h"
#include "tools/Json.h"

// The extern declaration in the header gives this const array external linkage; without that
// include it would be private to this file.
const char kListCommandHelp[] =
    "Usage: kvtool list [--verbose] FILE.kvd\n"
    "\n"
    "Prints the tracks of a list file of any version, one compact JSON object\n"
    "(UTF-8) per line and per track, with the keys in the order of the record:\n"
    "\n"
    "  artist, album, albumArtist, genre, title, fileName   text\n"
    "  duration                   number\n"
    "  year, trackNo, bitRate     text\n"
    "  playCount                  number\n"
    "  format                     text: the format name of the file name's\n"
    "                             extension, as the player sees the track after\n"
    "                             loading (the format stored in the file is\n"
    "                             replaced when the list is read)\n"
    "  rating                     number, 0 to 7\n"
    "  flags                      array of the texts of the set state flags,\n"
    "                             in bit order\n"
    "  flagBits                   number: the whole flag word (bit 0x0001 and\n"
    "                             any unnamed bit show only here)\n"
    "  comment, picturePath       text\n"
    "  fileDate                   number: the stored date, days since\n"
    "                             30-12-1899 in local time, 0 for none\n"
    "  fileDateIso                the same date in ISO 8601 local time with its\n"
    "                             UTC offset, or null when there is none\n"
    "\n"
    "  -v, --verbose   also write the file version and track count to\n"
    "                  standard error\n"
    "\n"
    "An empty (0-byte) file is an empty list and prints nothing. A file that\n"
    "cannot be read gives exit status 1, and so does anything that is not a\n"
    "list file (not a regular file, larger than 512 MiB, an unknown version,\n"
    "a negative count); a damaged one too, after the tracks before the damage\n"
    "have been printed.\n";

namespace {

// A threshold, not a limit: it is tested after a whole track is appended, so the buffer can pass
// it by the length of one track.
constexpr qsizetype kFlushSize = 256 * 1024;

// Shortest text that reads back as the same double; JSON has no NaN or
// infinity, so those (only from a damaged file) become null.
void AppendDouble(QByteArray& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room and its error code is not looked at. to_chars ignores
  // the locale, so the decimal separator is a point everywhere.
  char digits[32];
  const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr - digits);
}

// The ISO text the toolkit gives; exact, but slow enough (microseconds per
// call when TZ is unset) to matter for a large list.
void AppendFileDateIsoSlow(QByteArray& out, double stored) {
  const QDateTime local = StoredToDateTime(stored);
  // A plain local time has no offset in its ISO text; a fixed offset makes it
  // unambiguous for scripts, also around clock changes.
  const QDateTime fixed = local.isValid() ? local.toOffsetFromUtc(local.offsetFromUtc()) : QDateTime();
  const QString text = fixed.isValid()
                           ? fixed.toString(fixed.time().msec() != 0 ? Qt::ISODateWithMs : Qt::ISODate)
                           : QString();
  if (text.isEmpty()) {  // no date, or a year ISO dates cannot hold
    out.append("null");
    return;
  }
  out.append('"');
  out.append(text.toLatin1());
  out.append('"');
}

// The offset is in seconds east of UTC, so one hour ahead gives 3600. False means the C library
// could not split the instant, and offset is then left as it was.
bool UtcOffsetAt(time_t instant, long& offset) {
  struct tm fields;
  if (!localtime_r(&instant, &fields)) return false;
  offset = fields.tm_gmtoff;
  return true;
}

// Fills the field from its last digit to its first, padding with zeros, and moves p past it: 7
// with width 2 gives "07". The value must not be negative, and digits beyond the width are
// dropped.
void AppendDigits(char*& p, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = char('0' + value % 10);
  p += width;
}

// The same text as AppendFileDateIsoSlow. The date and time are split as
// StoredToDateTime does; the offset comes from the C library, and only when it
// is the same a day before and after, so no clock change is near. Otherwise
// the toolkit decides.
void AppendFileDateIso(QByteArray& out, double stored) {
  constexpr double kMsecsPerDay = 86400000.0;
  constexpr qint64 kUnixEpochJulianDay = 2440588;
  // This test has to come before the cast below, which is undefined for NaN and for huge values.
  // 2.9e6 days is about 7,900 years, enough for ordinary dates; zero stands for no date and
  // becomes null on the slow path.
  if (stored == 0 || !std::isfinite(stored) || std::fabs(stored) > 2.9e6) {
    AppendFileDateIsoSlow(out, stored);
    return;
  }
  // The fraction counts forward within the day even for negative values: -1.25 is day -1,
  // 1899-12-29, at 06:00, not six hours before it.
  const double whole = std::trunc(stored);
  QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(whole));
  qint64 msecs = std::llround(std::fabs(stored - whole) * kMsecsPerDay);
  // Rounding can reach a full day: a fraction of 0.999999999 gives 86399999.9 ms, which rounds to
  // 86400000. That is midnight of the next day, not 24:00:00.
  if (msecs >= static_cast<qint64>(kMsecsPerDay)) {
    msecs = 0;
    date = date.addDays(1);
  }
  // The local clock time counted as if it were UTC: 25570.5 is 1970-01-02 12:00 and gives 129600.
  // It misses the true instant by the UTC offset, which is less than a day, so probing one day to
  // each side encloses the true instant.
  const qint64 naive = (date.toJulianDay() - kUnixEpochJulianDay) * 86400 + msecs / 1000;
  long before = 0, after = 0;
  // Years outside 1 to 9999 do not fit four digits, and an offset with odd seconds cannot be
  // written as hours and minutes, so these go the slow way too.
  if (date.year() < 1 || date.year() > 9999 || !UtcOffsetAt(time_t(naive - 86400), before) ||
      !UtcOffsetAt(time_t(naive + 86400), after) || before != after || before % 60 != 0) {
    AppendFileDateIsoSlow(out, stored);
    return;
  }
  // The longest text, with milliseconds, an offset and both quotes, is 31 characters.
  char text[40];
  char* p = text;
  *p++ = '"';
  AppendDigits(p, date.year(), 4);
  *p++ = '-';
  AppendDigits(p, date.month(), 2);
  *p++ = '-';
  AppendDigits(p, date.day(), 2);
  *p++ = 'T';
  const int seconds = int(msecs / 1000);
  AppendDigits(p, seconds / 3600, 2);
  *p++ = ':';
  AppendDigits(p, seconds / 60 % 60, 2);
  *p++ = ':';
  AppendDigits(p, seconds % 60, 2);
  if (msecs % 1000 != 0) {
    *p++ = '.';
    AppendDigits(p, int(msecs % 1000), 3);
  }
  // A zero offset is written as Z because Qt turns a fixed offset of zero into UTC and prints that
  // as Z.
  if (before == 0) {
    *p++ = 'Z';
  } else {
    *p++ = before < 0 ? '-' : '+';
    // The sign is already written, so the rest works on the absolute value: -12600 seconds is 210
    // minutes and ends as -03:30.
    const int minutes = int(std::labs(before) / 60);
    AppendDigits(p, minutes / 60, 2);
    *p++ = ':';
    AppendDigits(p, minutes % 60, 2);
  }
  *p++ = '"';
  out.append(text, p - text);
}

// The key comes with its own punctuation, a leading brace or comma and the colon, and is appended
// unescaped; only the value goes through the JSON escaping.
void AppendText(QByteArray& out, const char* key, const TkvTrack& track, TkvTrack::TextField field) {
  out.append(key);
  AppendJsonString(out, track.Utf8(field));
}

// Writes the whole buffer to stdout and empties it (keeping its capacity).
bool Flush(QByteArray& out) {
  // On a short write the buffer is left as it is and errno still tells the caller why.
  if (!out.isEmpty() && std::fwrite(out.constData(), 1, size_t(out.size()), stdout) != size_t(out.size()))
    return false;
  out.resize(0);
  return true;
}

void PrintError(const QString& text) {
  // Output already printed goes out first, so a message lands after the tracks it follows when
  // both streams share a terminal.
  std::fflush(stdout);
  std::fputs(text.toLocal8Bit().constData(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace

void AppendTrackJson(QByteArray& out, const TkvTrack& track) {
  AppendText(out, "{\"artist\":", track, TkvTrack::txArtist);
  AppendText(out, ",\"album\":", track, TkvTrack::txAlbum);
  AppendText(out, ",\"albumArtist\":", track, TkvTrack::txAlbumArtist);
  AppendText(out, ",\"genre\":", track, TkvTrack::txGenre);
  AppendText(out, ",\"title\":", track, TkvTrack::txTitle);
  AppendText(out, ",\"fileName\":", track, TkvTrack::txFileName);
  out.append(",\"duration\":");
  AppendJsonNumber(out, track.Duration());
  AppendText(out, ",\"year\":", track, TkvTrack::txYear);
  AppendText(out, ",\"trackNo\":", track, TkvTrack::txTrackNo);
  AppendText(out, ",\"bitRate\":", track, TkvTrack::txBitRate);
  out.append(",\"playCount\":");
  AppendJsonNumber(out, track.PlayCount());
  AppendText(out, ",\"format\":", track, TkvTrack::txFormat);
  out.append(",\"rating\":");
  AppendJsonNumber(out, track.Rating());
  out.append(",\"flags\":");
  AppendJsonFlags(out, track.Flags());
  out.append(",\"flagBits\":");
  // The raw word is needed beside the names, since AppendJsonFlags passes over bits that have no
  // text.
  AppendJsonNumber(out, track.Flags());
  AppendText(out, ",\"comment\":", track, TkvTrack::txComment);
  AppendText(out, ",\"picturePath\":", track, TkvTrack::txPicturePath);
  out.append(",\"fileDate\":");
  AppendDouble(out, track.FileDate());
  out.append(",\"fileDateIso\":");
  AppendFileDateIso(out, track.FileDate());
  out.append("}\n");
}

int RunListCommand(const QStringList& args) {
  TkvCommandLine line("list", kListCommandHelp);
  line.Add({QStringLiteral("v"), QStringLiteral("verbose")});
  if (const auto done = line.Parse(args)) return *done;
  const bool verbose = line.IsSet(QStringLiteral("verbose"));
  const QStringList files = line.Positional();
  if (files.size() != 1) return line.Usage(QStringLiteral("list needs exactly one file"));
  const QString& fileName = files.front();

  auto cannotRead = [&fileName](const QString& reason) {
    PrintError(QStringLiteral("kvtool: cannot read %1: %2").arg(fileName, reason));
    return 1;
  };
  // Said before opening: some systems open a folder and read it as empty.
  if (QFileInfo(fileName).isDir()) return cannotRead(QString::fromLocal8Bit(std::strerror(EISDIR)));
  // Only a regular file of a list file's size is read, as the program does.
  TkvListFileData data;
  QString error;
  if (!data.Open(fileName, &error)) return cannotRead(error);

  TkvTrackList list;
  bool damaged = false;
  QString damage;
  if (!data.Bytes().isEmpty()) {  // a 0-byte file is an empty list
    try {
      // Tracks read before an exception stay in the list, and the loop below prints them.
      list.ReadFromBytes(data.Bytes());
    } catch (const EKivoError& e) {
      damaged = true;
      damage = e.Message();
    }
  }
  if (verbose)
    PrintError(QStringLiteral("kvtool: %1: version %2, %3 tracks")
                   .arg(fileName, QString::number(list.FileVersion()), QString::number(list.Count())));

  QByteArray out;
  // The extra 64 KiB leaves room for the track that crosses the threshold, so the buffer seldom
  // has to grow.
  out.reserve(kFlushSize + 64 * 1024);
  bool written = true;
  for (int i = 0; i < list.Count() && written; ++i) {
    AppendTrackJson(out, *list.Get(i));
    if (out.size() >= kFlushSize) written = Flush(out);
  }
  // fwrite may only have filled the stdio buffer, so a full disk can show up as late as this
  // fflush. The chain stops at the first failure, which keeps its errno for the message.
  written = written && Flush(out) && std::fflush(stdout) == 0;
  if (!written) {
    // Taken before PrintError, whose own fflush could change errno.
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    PrintError(QStringLiteral("kvtool: cannot write the output: %1").arg(reason));
    return 1;
  }
  if (damaged) {
    PrintError(QStringLiteral("kvtool: %1 is damaged after %2 tracks: %3")
                   .arg(fileName, QString::number(list.Count()), damage));
    return 1;
  }
  return 0;
}
