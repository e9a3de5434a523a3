// The cost of the message bus, beside the cost of the toolkit's own event
// posting measured in the same run: PostToAll to 50 receivers (posting and
// delivering), and one SendToAll from a worker thread to 50 receivers.
#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Dispatcher_kv.h"

namespace {

constexpr int kReceivers = 50;

class Sink : public QObject {
 public:
  std::atomic<long> received{0};

 protected:
  bool event(QEvent* e) override {
    if (e->type() >= QEvent::User) {
      ++received;
      return true;
    }
    return QObject::event(e);
  }
};

struct Receivers {
  Receivers() {
    for (int i = 0; i < kReceivers; ++i) {
      sinks.push_back(std::make_unique<Sink>());
      RegisterWindow(sinks.back().get(), QStringLiteral("Sink"));
    }
  }
  ~Receivers() {
    for (auto& s : sinks) UnregisterWindow(s.get());
  }
  std::vector<std::unique_ptr<Sink>> sinks;
};

// Reference: the toolkit posting one event to each of 50 objects and
// delivering them.
void BM_BarePostEvent50(benchmark::State& state) {
  std::vector<std::unique_ptr<Sink>> sinks;
  for (int i = 0; i < kReceivers; ++i) sinks.push_back(std::make_unique<Sink>());
  for (auto _ : state) {
    for (auto& s : sinks)
      QCoreApplication::postEvent(s.get(), new QEvent(static_cast<QEvent::Type>(PM_TRACKCHANGED)));
    QCoreApplication::sendPostedEvents();
  }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_BarePostEvent50);

void BM_PostToAll50(benchmark::State& state) {
  Receivers receivers;
  for (auto _ : state) {
    PostToAll(PM_TRACKCHANGED);
    QCoreApplication::sendPostedEvents();
  }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_PostToAll50);

// One SendToAll from a worker; the main thread serves it from its event loop.
void BM_SendToAllFromWorker50(benchmark::State& state) {
  Receivers receivers;
  std::mutex mutex;
  std::condition_variable wake;
  int requested = 0;
  int completed = 0;
  bool quit = false;
  std::thread worker([&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return quit || requested > completed; });
        if (quit) return;
      }
      SendToAll(PM_TASKTEXT, 0, QStringLiteral("Saving tags..."));
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++completed;
      }
    }
  });
  for (auto _ : state) {
    int target;
    {
      std::lock_guard<std::mutex> lock(mutex);
      target = ++requested;
    }
    wake.notify_all();
    for (;;) {
      QCoreApplication::sendPostedEvents();
      std::lock_guard<std::mutex> lock(mutex);
      if (completed == target) break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  wake.notify_all();
  worker.join();
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_SendToAllFromWorker50)->UseRealTime();

// Collects the results to print each as a ratio to the bare toolkit post.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ref = times.find("BM_BarePostEvent50");
    if (ref == times.end() || ref->second <= 0) return;
    std::printf("\nRatios to 50 bare QCoreApplication::postEvent calls (with delivery):\n");
    for (const auto& [name, t] : times)
      std::printf("  %-34s %8.2fx\n", name.c_str(), t / ref->second);
  }

 private:
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
