/*
 * Drives the message bus with QObject receivers that append their name to one shared journal, so
 * the journal shows who was reached and in what order. The fixture creates and registers
 * receivers, and each one unregisters itself when destroyed. Posted messages need a running event
 * loop, so those tests pump it through kvtest::WaitFor, while sends on the main thread are checked
 * at once. Tests with worker threads store the handler count right after SendToAll returns and
 * compare it on the main thread.
 */
#include "core/Dispatcher_kv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

namespace {

// A bare receiver that records what reaches it, and on which thread.
class Receiver : public QObject {
 public:
  // The journal may be null, in which case messages are counted but not written down.
  explicit Receiver(std::vector<QString>* journal, QString name)
      : m_journal(journal), m_name(std::move(name)) {}
  ~Receiver() override { Dispatcher().Unregister(this); }

  std::atomic<int> received{0};
  QThread* lastThread = nullptr;
  TkvMessage last;
  std::function<void()> onMessage;

 protected:
  bool event(QEvent* e) override {
    if (!TkvMessageEvent::IsProgramMessage(e)) return QObject::event(e);
    last = static_cast<TkvMessageEvent*>(e)->Message;
    lastThread = QThread::currentThread();
    if (m_journal) m_journal->push_back(m_name);
    // The hook may free other receivers but not this one, because received is written after it
    // returns.
    if (onMessage) onMessage();
    // Counted last, so a thread that reads the new value also sees the fields set above.
    ++received;
    return true;
  }

 private:
  std::vector<QString>* m_journal;
  QString m_name;
};

class DispatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<Receiver> Make(const QString& name) {
    auto r = std::make_unique<Receiver>(&journal, name);
    RegisterWindow(r.get(), name);
    return r;
  }
  // Outlives the receivers, which are locals of the test body and hold a plain pointer to it.
  std::vector<QString> journal;
};

TEST_F(DispatcherTest, RegistrationKeepsOrderAndIgnoresRepeatsAndUnknowns) {
  auto a = Make("A");
  auto b = Make("B");
  auto c = Make("C");
  // A second registration of the same object changes neither its place nor its name.
  RegisterWindow(b.get(), "B again");
  EXPECT_EQ(Dispatcher().Names(), QStringList({"A", "B", "C"}));

  QObject stranger;
  UnregisterWindow(&stranger);
  UnregisterWindow(b.get());
  EXPECT_EQ(Dispatcher().Names(), QStringList({"A", "C"}));
  EXPECT_EQ(Dispatcher().IndexOf(a.get()), 0);
  EXPECT_EQ(Dispatcher().IndexOf(c.get()), 1);
  EXPECT_EQ(Dispatcher().IndexOf(b.get()), -1);

  SendToAll(PM_TRACKCHANGED);
  EXPECT_EQ(journal, (std::vector<QString>{"A", "C"}));
}

TEST_F(DispatcherTest, PostIsDeliveredLaterInRegistrationOrderWithItsParameters) {
  auto a = Make("A");
  auto b = Make("B");
  PostToAll(PM_LISTCHANGED, 7, 3);
  PostToAll(PM_STATUSTEXT, 0, QString());
  EXPECT_TRUE(journal.empty()) << "posting must not run handlers";

  // b is registered last, so once it has both messages a has them too.
  ASSERT_TRUE(kvtest::WaitFor([&] { return b->received == 2; }));
  EXPECT_EQ(journal, (std::vector<QString>{"A", "B", "A", "B"}));
  EXPECT_EQ(b->last.Msg, PM_STATUSTEXT);
  EXPECT_EQ(a->lastThread, QCoreApplication::instance()->thread());
}

TEST_F(DispatcherTest, SendOnTheMainThreadRunsEveryHandlerBeforeReturning) {
  auto a = Make("A");
  auto b = Make("B");
  SendToAll(PM_TASKTEXT, 0, QStringLiteral("Saving tags..."));
  EXPECT_EQ(journal, (std::vector<QString>{"A", "B"}));
  EXPECT_EQ(a->last.Text, "Saving tags...");
  EXPECT_EQ(a->last.Msg, PM_TASKTEXT);
}

TEST_F(DispatcherTest, HandlerThatFreesALaterReceiverDuringASendIsSafe) {
  auto a = Make("A");
  auto b = Make("B");
  // b comes after a, so it is destroyed, and unregisters, in the middle of the send that would
  // reach it next.
  a->onMessage = [&b] { b.reset(); };
  SendToAll(PM_SHUTDOWN);
  EXPECT_EQ(journal, (std::vector<QString>{"A"}));
}

TEST_F(DispatcherTest, ReceiverFreedWithPostsPendingIsSkipped) {
  auto a = Make("A");
  auto b = Make("B");
  PostToAll(PM_TRACKCHANGED);
  // The post to b is already queued here; destroying b must drop that message.
  b.reset();
  ASSERT_TRUE(kvtest::WaitFor([&] { return a->received == 1; }));
  kvtest::ProcessEventsFor(20);
  EXPECT_EQ(journal, (std::vector<QString>{"A"}));
}

TEST_F(DispatcherTest, SendFromAWorkerRunsHandlersOnTheMainThreadAndWaitsForThem) {
  auto a = Make("A");
  auto b = Make("B");
  std::atomic<bool> returned{false};
  std::atomic<int> handledWhenReturned{-1};
  std::thread worker([&] {
    SendToAll(PM_TASKTEXT, 0, QStringLiteral("Checking files..."));
    // Read on the worker straight after the send; -1 would mean this line never ran.
    handledWhenReturned = a->received + b->received;
    returned = true;
  });
  // The event loop has to run before join, because the handlers need this thread and the worker
  // waits for them.
  ASSERT_TRUE(kvtest::WaitFor([&] { return returned.load(); }));
  worker.join();
  EXPECT_EQ(handledWhenReturned, 2) << "a send returns only after the handlers ran";
  EXPECT_EQ(a->lastThread, QCoreApplication::instance()->thread());
  EXPECT_EQ(b->last.Text, "Checking files...");
}

TEST_F(DispatcherTest, SendFromAWorkerGivesUpOnABusyMainThreadButStillDelivers) {
  auto a = Make("A");
  auto b = Make("B");
  std::atomic<bool> returned{false};
  std::atomic<int> handledWhenReturned{-1};
  QElapsedTimer sent;
  std::atomic<qint64> waitedMs{0};
  std::thread worker([&] {
    sent.start();
    SendToAll(PM_TASKTEXT, 0, QStringLiteral("text that must outlive the sender"));
    waitedMs = sent.elapsed();
    handledWhenReturned = a->received + b->received;
    returned = true;
  });
  // The main thread is hung for longer than the bound of both receivers.
  const int hangMs = 3 * 2 * TkvDispatcher::SendTimeoutMs;
  // Sleeping runs no events, so each wait of the send can end only by its time limit: two
  // receivers take about 2 * SendTimeoutMs, a third of this sleep.
  QThread::msleep(hangMs);
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(handledWhenReturned, 0);
  EXPECT_LT(waitedMs, hangMs);
  // Once the main thread runs again, the messages arrive, with their text.
  ASSERT_TRUE(kvtest::WaitFor([&] { return b->received == 1; }));
  EXPECT_EQ(a->received, 1);
  EXPECT_EQ(b->last.Text, "text that must outlive the sender");
}

TEST_F(DispatcherTest, RegisteringWhileAWorkerSendsNeitherDeadlocksNorTimesOut) {
  auto a = Make("A");
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::atomic<int> handledWhenReturned{-1};
  std::thread worker([&] {
    started = true;
    SendToAll(PM_TASKTEXT, 0, QStringLiteral("x"));
    handledWhenReturned = a->received.load();
    returned = true;
  });
  while (!started) QThread::yieldCurrentThread();
  // Let the worker take the bus and queue its message while this thread does
  // not run its event loop.
  QThread::msleep(100);
  auto b = Make("B");  // needs the write lock the worker's send holds off
  worker.join();
  EXPECT_EQ(handledWhenReturned, 1) << "the main thread served the send while it waited";
  EXPECT_EQ(Dispatcher().Names(), QStringList({"A", "B"}));
}

TEST_F(DispatcherTest, ManyThreadsBroadcastingWhileTheMainThreadRegistersLoseNothing) {
  auto a = Make("A");
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread sends for even i and posts for odd i, 25 of each.
        if (i % 2) PostToAll(PM_PROGRESS, i, t);
        else SendToAll(PM_PROGRESS, i, t);
      }
      ++finished;
    });
  std::vector<std::unique_ptr<Receiver>> extra;
  while (finished < kThreads) {
    extra.push_back(std::make_unique<Receiver>(nullptr, "X"));
    RegisterWindow(extra.back().get(), "X");
    // Keeps five extras at most, so unregistering happens during the broadcasts as well.
    if (extra.size() > 5) extra.erase(extra.begin());
    // Serves the sends that are waiting for this thread; without it they would run into their time
    // limit.
    QCoreApplication::processEvents();
  }
  for (auto& w : workers) w.join();
  // Posts may still be queued after the join; the total is 4 * 50 = 200.
  ASSERT_TRUE(kvtest::WaitFor([&] { return a->received == kThreads * kEach; }));
}

}  // namespace
