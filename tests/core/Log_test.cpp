/*
 * Checks how a log line is laid out and how the log file is opened, rotated, written and closed.
 * The layout tests pass a fixed time to FormatLogLine and compare whole lines. The file tests open
 * the log in a folder, write through Log and read the result back from disk. The open log is state
 * shared by the whole process, so the fixture closes it after each test.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <thread>
#include <vector>

#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "support/TestEnv.h"

namespace {

const QDateTime kNow(QDate(2026, 12, 16), QTime(7, 42, 7));

// One final line end is removed, since splitting would otherwise add an empty last entry. An empty
// file gives an empty list, where a plain split would give one empty line.
QStringList Lines(const QString& path) {
  QString text = kvtest::ReadTextFile(path);
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Every test leaves the log closed, whatever it did.
class LogTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, and also when the test has already closed the log itself.
  void TearDown() override { CloseLog(); }
};

}  // namespace

TEST(LogFormatTest, ColumnsOfALine) {
  struct Case {
    const char* source;
    bool withTime;
    const char* line;
  };
  // The time takes 19 characters plus two blanks; without it, 21 blanks keep the columns aligned.
  // "[Core]" is 6 characters long and gets 14 blanks, while 18 letters plus brackets fill the 20
  // exactly. A longer source is not cut but pushes the text to the right, and an empty one is
  // shown as "Unknown Module".
  const Case cases[] = {
      // The bracketed source is padded to 20 characters, the text follows at once.
      {"AppMaintainer", true, "16-12-2026 07:42:07  [AppMaintainer]     Checking for a program update"},
      {"", true, "16-12-2026 07:42:07  [Unknown Module]    Checking for a program update"},
      {"Core", true, "16-12-2026 07:42:07  [Core]              Checking for a program update"},
      {"ABCDEFGHIJKLMNOPQR", true, "16-12-2026 07:42:07  [ABCDEFGHIJKLMNOPQR]Checking for a program update"},
      {"ABCDEFGHIJKLMNOPQRSTUVW", true,
       "16-12-2026 07:42:07  [ABCDEFGHIJKLMNOPQRSTUVW]Checking for a program update"},
      {"Core", false, "                     [Core]              Checking for a program update"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatLogLine(QStringLiteral("Checking for a program update"), QString::fromUtf8(c.source),
                            c.withTime, kNow),
              QString::fromUtf8(c.line))
        << c.source;
}

TEST(LogFormatTest, TimeIsTwentyFourHour) {
  const QDateTime evening(QDate(2025, 1, 2), QTime(23, 5, 9));
  EXPECT_TRUE(FormatLogLine(QStringLiteral("x"), QStringLiteral("S"), true, evening)
                  .startsWith(QLatin1String("02-01-2025 23:05:09  [S]")));
}

TEST(LogFormatTest, EqualsSignIsARuleAlone) {
  // A text of just "=" replaces the whole line, including time and source; "==" is ordinary text.
  const QString rule(80, QLatin1Char('='));
  for (bool withTime : {true, false}) {
    EXPECT_EQ(FormatLogLine(QStringLiteral("="), QStringLiteral("Core"), withTime, kNow), rule);
    EXPECT_EQ(FormatLogLine(QStringLiteral("="), QString(), withTime, kNow), rule);
  }
  EXPECT_TRUE(FormatLogLine(QStringLiteral("=="), QStringLiteral("Core"), true, kNow)
                  .endsWith(QLatin1String("[Core]              ==")));
}

TEST_F(LogTest, LinesGoToStandardErrorWhileClosed) {
  ASSERT_FALSE(LogIsOpen());
  ::testing::internal::CaptureStderr();
  // Written without the time, so the expected line does not depend on the clock.
  Log(QStringLiteral("before the log"), QStringLiteral("Early"), false);
  const std::string captured = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(QString::fromStdString(captured),
            FormatLogLine(QStringLiteral("before the log"), QStringLiteral("Early"), false, QDateTime()) +
                QLatin1Char('\n'));
}

TEST_F(LogTest, RotatesOverRuns) {
  const QString folder = kvtest::MakeFolder(QStringLiteral("logrotate")) + QLatin1Char('/');
  const QString application = folder + QStringLiteral("logs/Application.log");
  const QString errors = folder + QStringLiteral("logs/Errors.log");
  const QString stray = folder + QStringLiteral("log.txt");

  // The first run finds no earlier log. After that, Errors.log holds the line of the run before:
  // "run 1" during run 2 and "run 2" during run 3.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    OpenLog(folder);
    ASSERT_TRUE(LogIsOpen());
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("data")).isDir());
    EXPECT_TRUE(QFileInfo(application).isFile());
    EXPECT_EQ(QFileInfo(application).size(), 0) << "a fresh log each run";
    if (run == 1) {
      EXPECT_FALSE(QFileInfo::exists(errors));
    } else {
      // Only the run before survives: the older one was deleted.
      EXPECT_EQ(Lines(errors), QStringList{FormatLogLine(QStringLiteral("run %1").arg(run - 1),
                                                         QStringLiteral("Test"), false, QDateTime())});
    }
    Log(QStringLiteral("run %1").arg(run), QStringLiteral("Test"), false);
    // Read while the log is still open, so the line must have reached the file already.
    EXPECT_EQ(Lines(application).size(), 1) << "flushed at once";

    // Put there while the log is open, because closing is what has to delete it.
    kvtest::WriteTextFile(stray, QStringLiteral("stray"));
    CloseLog();
    EXPECT_FALSE(LogIsOpen());
    EXPECT_FALSE(QFileInfo::exists(stray));
    // Closing adds no line of its own and leaves the log in place for the next run to rotate.
    EXPECT_EQ(Lines(application), QStringList{FormatLogLine(QStringLiteral("run %1").arg(run),
                                                            QStringLiteral("Test"), false, QDateTime())});
  }
}

TEST_F(LogTest, DefaultFolderIsProgramFolder) {
  OpenLog();
  Log(QStringLiteral("in the home"), QStringLiteral("Test"));
  CloseLog();
  const QStringList lines = Lines(ProgramFolder() + QStringLiteral("logs/Application.log"));
  ASSERT_EQ(lines.size(), 1);
  // Only the end is compared, because the line starts with the current time.
  EXPECT_TRUE(lines.first().endsWith(QLatin1String("[Test]              in the home")));
  EXPECT_TRUE(QFileInfo(ProgramFolder() + QStringLiteral("data")).isDir());
}

TEST_F(LogTest, FileIsUtf8) {
  const QString folder = kvtest::MakeFolder(QStringLiteral("logutf8"));  // no trailing "/"
  OpenLog(folder);
  Log(QStringLiteral("Motörhead ♫ 日本"), QStringLiteral("Tags"), false);
  CloseLog();
  QFile file(folder + QStringLiteral("/logs/Application.log"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Compares raw bytes, since reading the file back as text could hide a wrong encoding.
  const QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.endsWith("  Mot\xC3\xB6rhead \xE2\x99\xAB \xE6\x97\xA5\xE6\x9C\xAC\n"))
      << bytes.toHex(' ').constData();
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  const QString folder = kvtest::MakeFolder(QStringLiteral("logthreads")) + QLatin1Char('/');
  const QString padding(200, QLatin1Char('p'));  // long lines make a torn write likely
  OpenLog(folder);
  {
    // A jthread joins when destroyed, so the end of this block waits for all writers before the
    // log is closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, &padding] {
        for (int i = 0; i < kLines; ++i)
          Log(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(padding),
              QStringLiteral("Worker%1").arg(t));
      });
  }
  CloseLog();

  const QStringList lines = Lines(folder + QStringLiteral("logs/Application.log"));
  // 8 * 500 = 4000 lines; lost or split writes would change the number.
  ASSERT_EQ(lines.size(), kThreads * kLines);
  // "[Worker0]" is 9 characters long, hence the 11 blanks up to column 20. The anchors and the
  // exact padding length reject a line that is cut short or mixed with another.
  const QRegularExpression pattern(QStringLiteral(
      "^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d  \\[Worker(\\d)\\] {11}thread (\\d) line (\\d+) p{200}$"));
  // Holds, for each thread, the line number expected next.
  std::vector<int> next(kThreads, 0);
  for (const QString& line : lines) {
    const QRegularExpressionMatch m = pattern.match(line);
    ASSERT_TRUE(m.hasMatch()) << line.toStdString();
    const int t = m.captured(2).toInt();
    // Source and text name the same thread, so parts of two calls cannot have been combined.
    ASSERT_EQ(m.captured(1).toInt(), t);
    // Each thread's lines arrive complete and in its own order.
    ASSERT_EQ(m.captured(3).toInt(), next[t]++) << line.toStdString();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}
