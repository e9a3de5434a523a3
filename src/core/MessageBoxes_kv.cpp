/*
 * Sends each message of the program to one of three places: the file named in the environment, the
 * installed presenter, or standard error, in that order of preference. The public functions differ
 * just in the kind they pass and in whether they return the answer. An answer that cannot be
 * obtained counts as no, so a question asked from a worker thread or without a presenter must be
 * worded so that no is harmless.
 */
#include "core/MessageBoxes_kv.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QRegularExpression>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
// Atomic because worker threads read it while another thread may install or remove the presenter.
// The presenter has to outlive its use here.
std::atomic<IkvMessagePresenter*> g_presenter{nullptr};

bool Present(TkvMessageKind kind, const QString& rawText, const QString& title = QString::fromLatin1(MessageBoxTitle)) {
  const QString text = MessageBoxText(rawText);
  const QByteArray logFile = qgetenv("KIVO_MESSAGE_LOG");
  if (!logFile.isEmpty()) {
    // Shared by all calls, so boxes from different threads are appended one after the other.
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    QFile f(QFile::decodeName(logFile));
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) {
      QString line = MessageKindName(kind) + QLatin1Char('\t') + text;
      // Keeps one box on one line, so the file can be read line by line.
      line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
      f.write(line.toUtf8() + '\n');
    }
    const QByteArray answer = qgetenv("KIVO_MESSAGE_ANSWER").trimmed().toLower();
    // The answer is trimmed and lower-cased, so " YES " counts as well. "ok" is accepted for
    // Confirm but not for Question, and the other kinds give false.
    return (kind == TkvMessageKind::Question && answer == "yes") ||
           (kind == TkvMessageKind::Confirm && (answer == "yes" || answer == "ok"));
  }
  if (IkvMessagePresenter* presenter = g_presenter.load()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
      // Windows live on the main thread: a worker's box is shown from there,
      // later, and the worker does not wait for it (a question counts as no).
      QMetaObject::invokeMethod(
          app,
          [kind, text, title] {
            // Read again, because the presenter may have been replaced or removed while the call
            // waited in the queue. The texts are captured by value for the same reason: the caller
            // has long returned.
            if (IkvMessagePresenter* shown = g_presenter.load()) shown->Present(kind, title, text);
          },
          Qt::QueuedConnection);
      return false;
    }
    return presenter->Present(kind, title, text);
  }
  std::fprintf(stderr, "%s: %s\n", qPrintable(MessageKindName(kind)), qPrintable(text));
  return false;
}
}  // namespace

void SetMessagePresenter(IkvMessagePresenter* presenter) { g_presenter.store(presenter); }

QString MessageBoxText(const QString& text) {
  // Matches a space, a backslash and EL. The space belongs to the marker and disappears with it,
  // so "Saved. \ELNext" leaves no blank after the full stop.
  static const QRegularExpression blankLine(QStringLiteral(" \\\\EL"),
                                            QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression lineBreak(QStringLiteral(" \\\\LF"),
                                            QRegularExpression::CaseInsensitiveOption);
  QString result = text;
  result.replace(blankLine, QStringLiteral("\n\n"));
  result.replace(lineBreak, QStringLiteral("\n"));
  return result;
}

QString MessageKindName(TkvMessageKind kind) {
  switch (kind) {
    case TkvMessageKind::Error: return QStringLiteral("Error");
    case TkvMessageKind::Warning: return QStringLiteral("Warning");
    case TkvMessageKind::Info: return QStringLiteral("Info");
    case TkvMessageKind::Question: return QStringLiteral("Question");
    case TkvMessageKind::Confirm: return QStringLiteral("Confirm");
  }
  // Reached just for a number cast to the enum that names none of its members.
  return QString();
}

void ShowError(const QString& text, bool show) {
  if (show) Present(TkvMessageKind::Error, text);
}
void ShowWarning(const QString& text, bool show) {
  if (show) Present(TkvMessageKind::Warning, text);
}
void ShowInfo(const QString& text, bool show) {
  if (show) Present(TkvMessageKind::Info, text);
}
bool AskYesNo(const QString& text) { return Present(TkvMessageKind::Question, text); }
bool AskOkCancel(const QString& title, const QString& text) { return Present(TkvMessageKind::Confirm, text, title); }
