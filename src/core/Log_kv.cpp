/*
 * Writes the application log through one shared state that a mutex guards, so lines from several
 * threads do not mix. Opening rotates the old log away and starts a fresh one; from then on lines
 * go to that file until it is closed. Before opening, after closing and when the file could not be
 * opened, lines go to standard error, so a caller need not check first.
 */
#include "core/Log_kv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/Helpers_kv.h"

namespace {

struct LogState {
  std::mutex mutex;
  // Null means that no log is open.
  std::unique_ptr<QFile> file;
  QString folder;  // with trailing "/"; empty until the first OpenLog
};

// Built on first use, so logging from other static objects is safe.
LogState& State() {
  static LogState state;
  return state;
}

constexpr int kRuleWidth = 80;
// A minimum, not a limit: a longer tag is kept whole and pushes the text to the right.
constexpr int kSourceWidth = 20;
// The length of "dd-MM-yyyy hh:mm:ss", so lines without a time stay aligned with the others.
constexpr int kTimeWidth = 19;

}  // namespace

void OpenLog(const QString& folder) {
  QString base = folder.isEmpty() ? ProgramFolder() : folder;
  if (!base.endsWith(QLatin1Char('/'))) base += QLatin1Char('/');
  const QString logs = base + QLatin1String("logs/");
  QDir().mkpath(logs);
  QDir().mkpath(base + QLatin1String("data"));

  LogState& state = State();
  std::lock_guard lock(state.mutex);
  // Closes a log that is still open, so that its file can be renamed below.
  state.file.reset();
  state.folder = base;
  const QString current = logs + QLatin1String("Application.log");
  const QString previous = logs + QLatin1String("Errors.log");
  // QFile::rename does not overwrite an existing file, so the older log has to go first.
  QFile::remove(previous);
  if (QFile::exists(current)) QFile::rename(current, previous);
  auto file = std::make_unique<QFile>(current);
  if (file->open(QIODevice::WriteOnly | QIODevice::Truncate)) state.file = std::move(file);
}

void CloseLog() {
  LogState& state = State();
  QString folder;
  {
    std::lock_guard lock(state.mutex);
    state.file.reset();
    // Copied under the lock, because the file check below runs after the lock is released.
    folder = state.folder.isEmpty() ? ProgramFolder() : state.folder;
  }
  const QString stray = folder + QLatin1String("log.txt");
  if (QFile::exists(stray)) QFile::remove(stray);
}

bool LogIsOpen() {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return state.file != nullptr;
}

QString FormatLogLine(const QString& text, const QString& source, bool withTime, const QDateTime& now) {
  if (text == QLatin1String("=")) return QString(kRuleWidth, QLatin1Char('='));
  const QString stamp =
      withTime ? now.toString(QStringLiteral("dd-MM-yyyy hh:mm:ss")) : QString(kTimeWidth, QLatin1Char(' '));
  const QString tag =
      QLatin1Char('[') + (source.isEmpty() ? QStringLiteral("Unknown Module") : source) + QLatin1Char(']');
  return stamp + QLatin1String("  ") + tag.leftJustified(kSourceWidth, QLatin1Char(' ')) + text;
}

void Log(const QString& text, const QString& source, bool withTime) {
  // The line is built before the lock is taken, so other threads wait just for the writing.
  const QByteArray line =
      (FormatLogLine(text, source, withTime, QDateTime::currentDateTime()) + QLatin1Char('\n')).toUtf8();
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.file) {
    state.file->write(line);
    // Flushed at once, so the line has left the program's own buffer if it crashes next.
    state.file->flush();
  } else {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
  }
}
