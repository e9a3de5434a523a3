/*
 * Answers small questions about paths, file names, stored dates, versions, text likeness and
 * colours for the rest of the program. The functions keep no state between calls; what they depend
 * on besides their arguments is the environment, the file system and the application object. Bad
 * input leads to a neutral result such as an empty text, 0 or a null date instead of an exception.
 * Several functions form pairs or chains: the two date conversions must mirror each other, a
 * dropped folder goes through the recursive scan, and the version text compares its file with the
 * running program.
 */
#include "core/Helpers_kv.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryFile>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Version_kv.h"

namespace {

// Tabs, line ends and other control characters count as blank too, but a no-break space (code 160)
// does not.
bool IsBlank(QChar c) { return c.unicode() <= 32; }

QString WithTrailingSlash(QString path) {
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  return path;
}

// Day 0 of the stored date-times.
const QDate kStoredEpoch(1899, 12, 30);
constexpr double kMsecsPerDay = 86400000.0;

// A text of blanks alone moves first up to last, so the second loop has nothing to do and the
// result is empty.
QString TrimBlanks(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  while (first < last && IsBlank(text.at(first))) ++first;
  while (last > first && IsBlank(text.at(last - 1))) --last;
  return text.mid(first, last - first);
}

// Four numbers of a dotted version text; missing or non-numeric parts are 0.
std::array<int, 4> VersionNumbers(const QString& text) {
  // Parts that the loop does not reach keep this 0, so "2.x.7" becomes 2, 0, 7, 0, and a fifth
  // part is ignored.
  std::array<int, 4> numbers{0, 0, 0, 0};
  const QStringList parts = text.split(QLatin1Char('.'));
  for (qsizetype i = 0; i < parts.size() && i < 4; ++i) {
    bool ok = false;
    const int value = parts.at(i).trimmed().toInt(&ok);
    numbers[static_cast<size_t>(i)] = ok ? value : 0;
  }
  return numbers;
}

// Needed before RGBColor, which keeps just the low 8 bits of a channel: 300 would wrap to 44
// instead of stopping at 255.
int ClampChannel(int value) { return std::clamp(value, 0, 255); }

}  // namespace

QString ProgramFolder() {
  const QString home = qEnvironmentVariable("KIVO_HOME");
  // A variable that is set but empty counts as not set, here and for XDG_DATA_HOME below.
  if (!home.isEmpty()) return WithTrailingSlash(home);
  const QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (!data.isEmpty()) return WithTrailingSlash(data) + QLatin1String("KivoV2/");
  return QDir::homePath() + QLatin1String("/.local/share/KivoV2/");
}

QString ProgramFileName() { return QCoreApplication::applicationFilePath(); }

QString NewTempFileName(const QString& folder) {
  const QString base = folder.isEmpty() ? QDir::tempPath() : folder;
  QTemporaryFile file(WithTrailingSlash(base) + QLatin1String("kvXXXXXX"));
  // Otherwise the file would be deleted when this object goes out of scope, and the returned name
  // would no longer be reserved. The caller has to remove the file.
  file.setAutoRemove(false);
  if (!file.open()) return QString();
  return QFileInfo(file.fileName()).absoluteFilePath();
}

double DateTimeToStored(const QDateTime& dt) {
  if (!dt.isValid()) return 0;
  const QDateTime local = dt.toLocalTime();
  // Whole calendar days, counted in local time. Noon on 31-12-1899 gives 1 day plus 43200000 /
  // 86400000, stored as 1.5.
  const double days = static_cast<double>(kStoredEpoch.daysTo(local.date()));
  const double fraction = local.time().msecsSinceStartOfDay() / kMsecsPerDay;
  // Before day 0 the time of day still counts away from zero: -1.25 is
  // 29-12-1899 06:00, not 18:00.
  return days < 0 ? days - fraction : days + fraction;
}

QDateTime StoredToDateTime(double value) {
  if (value == 0 || !std::isfinite(value)) return QDateTime();
  // Cuts towards zero, not downwards, to match DateTimeToStored: -1.25 splits into day -1 and
  // 0.25, which is 21600000 ms or 06:00 on 29-12-1899.
  const double whole = std::trunc(value);
  if (std::fabs(whole) > 3.0e6) return QDateTime();  // far outside any calendar in use
  QDate date = kStoredEpoch.addDays(static_cast<qint64>(whole));
  qint64 msecs = std::llround(std::fabs(value - whole) * kMsecsPerDay);
  // A fraction of 0.999999999 rounds to 86400000 ms, which is one past the last value a QTime can
  // hold.
  if (msecs >= static_cast<qint64>(kMsecsPerDay)) {
    // Rounded up to midnight: that is the next calendar day.
    msecs = 0;
    date = date.addDays(1);
  }
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs)), Qt::LocalTime);
}

double FileDateOrZero(const QString& file) {
  const QFileInfo info(file);
  // A folder gives 0 as well, although it has a modification time.
  if (file.isEmpty() || !info.exists() || info.isDir()) return 0;
  return DateTimeToStored(info.lastModified());
}

QString NameWithoutExtension(const QString& file) {
  const QString name = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot < 0) return QString();
  // Searches for the extension from the left, so a doubled one goes completely: "a.mp3.mp3" gives
  // "a", while "song.live.mp3" gives "song.live". A name such as ".profile" is extension from its
  // first character on and gives an empty text.
  return name.left(name.indexOf(name.mid(dot)));
}

QString SafeFileName(const QString& text) {
  QString result = TrimBlanks(text);
  static const QString kForbidden = QStringLiteral("\\/:*?\"<>|");
  // One character replaces one character, so the length stays as trimmed: " a/b: c? " becomes
  // "a_b_ c_".
  for (QChar& c : result)
    if (kForbidden.contains(c)) c = QLatin1Char('_');
  if (result.startsWith(QLatin1Char('.'))) result[0] = QLatin1Char('_');
  return result;
}

QString SafePath(const QString& text) {
  QString path = TrimBlanks(text);
  if (path.isEmpty()) return path;
  // The "/" is missing from this set because here it separates the folder names.
  static const QString kForbidden = QStringLiteral("\\:*?\"<>|");
  for (QChar& c : path)
    if (kForbidden.contains(c)) c = QLatin1Char('_');
  const bool absolute = path.startsWith(QLatin1Char('/'));
  // Dropping the empty parts folds repeated slashes, but it also loses the leading one, which is
  // why absolute is noted first. "/Music//../.x" becomes "/Music/__/_x/".
  QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  for (QString& name : names) {
    // "." and ".." would climb, a leading dot would hide the folder.
    if (name.endsWith(QLatin1Char('.'))) name[name.size() - 1] = QLatin1Char('_');
    if (name.startsWith(QLatin1Char('.'))) name[0] = QLatin1Char('_');
  }
  QString result = absolute ? QStringLiteral("/") : QString();
  if (!names.isEmpty()) result += names.join(QLatin1Char('/')) + QLatin1Char('/');
  return result;
}

// Appends to list without clearing it, so one list can collect several folders. The iterator
// itself stays on one level; the function calls itself for a sub-folder, which puts that folder's
// files at the place where the folder was listed.
void ScanFolder(const QString& folder, bool recurse, QStringList& list) {
  if (folder.isEmpty()) return;
  QString base = QFileInfo(folder).absoluteFilePath();
  while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
  // Without QDir::Hidden, names starting with "." are left out.
  QDirIterator it(base, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
  while (it.hasNext()) {
    it.next();
    const QFileInfo info = it.fileInfo();
    // Also true for a link to a folder, so such a link is not listed as a file. A link to a file
    // is listed under the link's own name.
    if (info.isDir()) {
      // A linked folder may point back up the tree: never followed.
      if (recurse && !info.isSymLink()) ScanFolder(info.absoluteFilePath(), true, list);
    } else {
      list.append(info.absoluteFilePath());
    }
  }
}

// Keeps the order of the drop. An item that is not an existing folder passes through unchecked,
// even when nothing of that name exists.
QString ListDroppedFiles(const QStringList& dropped) {
  QStringList files;
  for (const QString& item : dropped) {
    if (item.isEmpty()) continue;
    if (QFileInfo(item).isDir())
      ScanFolder(item, true, files);
    else
      files.append(item);
  }
  return files.join(QLatin1Char('\n'));
}

QString FormatMinutes(qint64 seconds) {
  // Anything beyond a 32-bit count of seconds is a damaged value, not a length.
  if (seconds < 0 || seconds > std::numeric_limits<qint32>::max()) seconds = 0;
  // One allocation: the grids call it for every duration cell they draw.
  char text[24];
  // The longest result is "35791394:07" for 2147483647 seconds, 11 characters, so text is not cut
  // and length is the true length.
  const int length = std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                                   static_cast<long long>(seconds % 60));
  return QString::fromLatin1(text, length);
}

// Letters such as "é" stay as they are and the length does not change, whereas a full Unicode
// conversion can lengthen a text.
QString UpperAscii(const QString& text) {
  QString result = text;
  for (QChar& c : result)
    if (c.unicode() >= u'a' && c.unicode() <= u'z') c = QChar(c.unicode() - (u'a' - u'A'));
  return result;
}

// With a comma, "a, b ,,c," gives "a", "b ", "", "c" and "". A text of blanks alone gives an empty
// list. When the delimiter is itself a blank, such as a line end, a run of them separates just
// once, because the skip after the first one swallows the rest.
QStringList SplitText(const QString& text, QChar delimiter) {
  QStringList items;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n && IsBlank(text.at(i))) ++i;
  while (i < n) {
    const qsizetype start = i;
    while (i < n && text.at(i) != delimiter) ++i;
    items.append(text.mid(start, i - start));
    if (i < n) {  // at a delimiter
      ++i;
      // The outer loop is about to end, so the empty item after a final delimiter must be added
      // here. In "a, " a blank follows the delimiter, so that text gives one item.
      if (i == n) items.append(QString());
      while (i < n && IsBlank(text.at(i))) ++i;
    }
  }
  return items;
}

QString FileVersionText(const QString& file, bool full) {
  QString version = QStringLiteral("0.0.0.0");
  const QString self = QFileInfo(ProgramFileName()).canonicalFilePath();
  // Canonical paths resolve links, so the program is recognised through a link as well. They are
  // empty for a missing file, and the test on self keeps two empty paths from counting as equal.
  if (!file.isEmpty() && !self.isEmpty() && QFileInfo(file).canonicalFilePath() == self)
    version = QStringLiteral(KIVO_VERSION_TEXT);
  if (full) return version;
  return version.section(QLatin1Char('.'), 0, 1);
}

bool IsOlderVersion(const QString& stored, const QString& threshold) {
  if (stored.isEmpty()) return false;
  const auto s = VersionNumbers(stored);
  const auto t = VersionNumbers(threshold);
  return s[0] <= t[0] && s[1] <= t[1] && s[2] <= t[2] && s[3] < t[3];
}

// Only the first 255 characters of each text take part: the match table of the
// algorithm holds 255 entries.
int Similarity(const QString& a, const QString& b) {
  constexpr qsizetype kMaxLength = 255;
  const QString first = a.left(kMaxLength);
  const QString second = b.left(kMaxLength);
  // Two empty texts give 0, not 100; this also keeps n from being 0 in the division at the end.
  if (first.isEmpty() || second.isEmpty()) return 0;
  const bool firstIsLonger = first.size() >= second.size();
  const QString& longer = firstIsLonger ? first : second;
  const QString& shorter = firstIsLonger ? second : first;
  const qsizetype n = longer.size();
  const qsizetype m = shorter.size();
  // How far apart two equal characters may stand: a third of the longer text plus the difference
  // in length. For lengths 9 and 6 that is 3 + 3 = 6 places.
  const qsizetype window = n / 3 + (n - m);

  // Terminates: while j stays the same, i only grows, and reaching the end of
  // the longer text advances j; the one step that moves i back (the wrap after
  // a match) advances j as well. So there are at most m * (n + 1) steps.
  std::vector<bool> matched(static_cast<size_t>(n), false);
  qsizetype i = 0;
  qsizetype j = 0;
  qsizetype lastMatch = 0;
  int count = 0;
  while (j < m) {
    if (matched[static_cast<size_t>(i)]) {
      if (++i >= n) {
        // The search for this character failed, so the next one starts again from the last match
        // rather than from the end.
        i = lastMatch;
        ++j;
      }
    } else if (longer.at(i) == shorter.at(j) && std::abs(i - j) <= window) {
      matched[static_cast<size_t>(i)] = true;
      lastMatch = i;
      ++count;
      ++j;
      if (++i >= n) i = 0;
    } else if (++i >= n) {
      i = lastMatch;
      ++j;
    }
  }
  // Measured against the longer text and rounded down. "abc" and "abd" match in two places, so 2 *
  // 100 / 3 gives 66. The order of the arguments matters little to the scale, since n is the
  // larger length either way.
  return static_cast<int>(count * 100 / n);
}

// 100 leaves the channels as they are and 50 turns a channel of 200 into 100. The high byte of
// color is not carried over.
TColor DarkenColor(TColor color, int percent) {
  auto channel = [percent](int c) { return ClampChannel(qRound(c * percent / 100.0)); };
  return RGBColor(channel(ColorRed(color)), channel(ColorGreen(color)), channel(ColorBlue(color)));
}

TColor LightenColor(TColor color, int percent) {
  // The lift makes up what scaling takes from white, so the colour moves towards white: at 80
  // percent it is 51, which turns 0 into 51, 100 into 131 and leaves 255 at 255.
  const int lift = qRound(255 - 255 * percent / 100.0);
  auto channel = [percent, lift](int c) { return ClampChannel(qRound(c * percent / 100.0) + lift); };
  return RGBColor(channel(ColorRed(color)), channel(ColorGreen(color)), channel(ColorBlue(color)));
}
