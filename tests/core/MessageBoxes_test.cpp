/*
 * Checks how the message functions turn a call into a box and an answer. Text passes through a
 * marker replacement, then goes either to the installed presenter or, when KIVO_MESSAGE_LOG names
 * a file, into that file. The log wins over the presenter, so tests that look at the recorder
 * clear the variable first. The presenter is process-wide state pointing at a local object, which
 * is why it is set back to null before that object goes.
 */
#include "core/MessageBoxes_kv.h"

#include <QThread>

#include <thread>

#include <gtest/gtest.h>

#include "support/TestEnv.h"

namespace {

// Keeps what a box would have shown as "kind|title|text" and answers questions with whatever the
// test put in answer.
class Recorder : public IkvMessagePresenter {
 public:
  bool Present(TkvMessageKind kind, const QString& title, const QString& text) override {
    shown.append(MessageKindName(kind) + "|" + title + "|" + text);
    return answer;
  }
  QStringList shown;
  bool answer = true;
};

// The blank before a marker is swallowed with it, the one after it stays, and case does not
// matter: "a \el b \Lf c" becomes "a", two breaks, " b", one break, " c".
TEST(MessageBoxes, MarkersBecomeLineBreaks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"First \\ELSecond", "First\n\nSecond"},
      {"First \\LFSecond", "First\nSecond"},
      {"a \\el b \\Lf c", "a\n\n b\n c"},
      {"no marker\\EL here", "no marker\\EL here"},  // needs the blank before it
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageBoxText(c.in), QString(c.out)) << c.in;
}

TEST(MessageBoxes, PresenterSeesTitleKindAndTextAndQuietCallsShowNothing) {
  qunsetenv("KIVO_MESSAGE_LOG");
  Recorder recorder;
  SetMessagePresenter(&recorder);
  ShowError("Disk full \\LFTry again");
  // The false argument keeps this box from the presenter, so "quiet" is missing from the list
  // below.
  ShowWarning("quiet", false);
  ShowInfo("Done");
  ShowWarning("Careful");
  EXPECT_TRUE(AskYesNo("Really?"));
  recorder.answer = false;
  EXPECT_FALSE(AskYesNo("Really?"));
  SetMessagePresenter(nullptr);
  EXPECT_EQ(recorder.shown,
            QStringList({"Error|KivoV2|Disk full\nTry again", "Info|KivoV2|Done",
                         "Warning|KivoV2|Careful", "Question|KivoV2|Really?",
                         "Question|KivoV2|Really?"}));
}

TEST(MessageBoxes, AWorkersBoxIsShownOnTheMainThreadWithoutWaitingForIt) {
  qunsetenv("KIVO_MESSAGE_LOG");
  class ThreadRecorder : public Recorder {
   public:
    bool Present(TkvMessageKind kind, const QString& title, const QString& text) override {
      threads.append(QThread::currentThread());
      return Recorder::Present(kind, title, text);
    }
    QList<QThread*> threads;
  } recorder;
  SetMessagePresenter(&recorder);
  bool answer = true;
  // The worker writes answer and the main thread reads it only after join(), so the two never
  // touch it at once.
  std::thread worker([&answer] {
    ShowError("From a worker");
    answer = AskYesNo("Go on?");
  });
  worker.join();
  EXPECT_TRUE(recorder.shown.isEmpty()) << "nothing shown on the worker";
  EXPECT_FALSE(answer) << "a worker's question is not waited for";
  // The boxes wait in the main thread's event queue until events are processed here; the recorder
  // must still be installed at that point.
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(recorder.shown, QStringList({"Error|KivoV2|From a worker", "Question|KivoV2|Go on?"}));
  EXPECT_EQ(recorder.threads, QList<QThread*>({QThread::currentThread(), QThread::currentThread()}));
  SetMessagePresenter(nullptr);
}

TEST(MessageBoxes, TheMessageLogRecordsBoxesInsteadOfShowingThem) {
  const QString log = kvtest::TempRoot() + "/boxes.log";
  qputenv("KIVO_MESSAGE_LOG", log.toUtf8());
  Recorder recorder;
  SetMessagePresenter(&recorder);
  ShowInfo("one \\ELtwo");
  // With no KIVO_MESSAGE_ANSWER given, a logged question counts as refused.
  EXPECT_FALSE(AskYesNo("Delete?"));
  qputenv("KIVO_MESSAGE_ANSWER", "yes");
  EXPECT_TRUE(AskYesNo("Delete?"));
  SetMessagePresenter(nullptr);
  EXPECT_TRUE(recorder.shown.isEmpty());
  // A line holds kind, tab and text without the title; breaks are written as backslash and n, so
  // one box stays one line.
  EXPECT_EQ(kvtest::ReadTextFile(log), "Info\tone\\n\\ntwo\nQuestion\tDelete?\nQuestion\tDelete?\n");
}

}  // namespace

namespace {

// OK and Cancel under the caller's title: the presenter answers, or the
// message log with KIVO_MESSAGE_ANSWER "ok" or "yes".
TEST(MessageBoxes, AnOkCancelBoxHasItsOwnTitleAndTheAnswersOfThePresenterOrTheLog) {
  qunsetenv("KIVO_MESSAGE_LOG");
  Recorder recorder;
  SetMessagePresenter(&recorder);
  EXPECT_TRUE(AskOkCancel("Confirm", "Delete all?"));
  recorder.answer = false;
  EXPECT_FALSE(AskOkCancel("Confirm", "Delete all?"));
  EXPECT_EQ(recorder.shown, QStringList({"Confirm|Confirm|Delete all?", "Confirm|Confirm|Delete all?"}));

  const QString log = kvtest::TempRoot() + "/confirm.log";
  qputenv("KIVO_MESSAGE_LOG", log.toUtf8());
  struct Case {
    const char* answer;
    bool ok;
  };
  // The four logged questions add four lines to the file and nothing to the recorder, whose count
  // stays at the two from the first half.
  for (const Case& c : {Case{"ok", true}, Case{"yes", true}, Case{"no", false}, Case{"", false}}) {
    qputenv("KIVO_MESSAGE_ANSWER", c.answer);
    EXPECT_EQ(AskOkCancel("Confirm", "Delete?"), c.ok) << c.answer;
  }
  qunsetenv("KIVO_MESSAGE_ANSWER");
  qunsetenv("KIVO_MESSAGE_LOG");
  SetMessagePresenter(nullptr);
  EXPECT_EQ(recorder.shown.size(), 2);
  EXPECT_EQ(kvtest::ReadTextFile(log), QString("Confirm\tDelete?\n").repeated(4));
}

}  // namespace
