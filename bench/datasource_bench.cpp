// The grid data source over a generated library of 100,000 tracks, beside
// floors measured in the same run on the same texts:
//   sort by artist then title  vs std::sort of the same text pairs;
//   filter by a typed text     vs a bare substring scan of the same texts;
//   memory the model and its sort and filter proxy add per track.
// Every time is the median of several runs; the ratios are what to compare
// between machines and builds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "library/DataSource_kv.h"
#include "library/Tracklist_kv.h"

// Counts the blocks malloc hands out while counting is on; everything else
// goes straight to the C library's allocator.
extern "C" void* __libc_malloc(size_t size);
namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gMallocs{0};
}  // namespace
extern "C" void* malloc(size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

constexpr int kTracks = 100000;
constexpr int kRuns = 7;
constexpr double kRatioGoal = 2.0;
constexpr double kKeystrokeGoalMs = 50.0;
constexpr double kBytesPerTrackGoal = 16.0;

// The fields the library's text filter looks in.
const std::vector<int> kFilterKeys = {fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName};

using Clock = std::chrono::steady_clock;

// One piece of work to time; prepare runs untimed before each run.
struct Work {
  std::function<void()> Run;
  std::function<void()> Prepare = nullptr;
};

// Median milliseconds of each work, taken in turns within every round, so
// that a busy machine slows the floor and the measured code alike.
std::vector<double> MediansMs(int rounds, const std::vector<Work>& works) {
  std::vector<std::vector<double>> times(works.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t w = 0; w < works.size(); ++w) {
      if (works[w].Prepare) works[w].Prepare();
      const auto start = Clock::now();
      works[w].Run();
      times[w].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  return medians;
}

QString Words(std::mt19937& rng, int length) {
  static const char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
  QString text;
  while (text.size() < length) {
    if (!text.isEmpty()) text += QLatin1Char(' ');
    const int word = 2 + int(rng() % 8);
    for (int i = 0; i < word; ++i) {
      const char c = kLetters[rng() % 12 + (rng() % 3 == 0 ? rng() % 14 : 0)];
      text += QLatin1Char(i == 0 ? char(c - 'a' + 'A') : c);
    }
  }
  return text;
}

void Generate(TkvTrackList& list) {
  std::mt19937 rng(20240601);
  std::vector<QString> artists, albums;
  for (int i = 0; i < 2000; ++i) artists.push_back(Words(rng, 10 + int(rng() % 5)));
  for (int i = 0; i < 8000; ++i) albums.push_back(Words(rng, 15 + int(rng() % 7)));
  TkvListUpdate update(list);
  for (int i = 0; i < kTracks; ++i) {
    const QString& artist = artists[rng() % artists.size()];
    const QString& album = albums[rng() % albums.size()];
    const QString title = Words(rng, 17 + int(rng() % 7));
    TkvTrack* t = list.AddNew();
    t->SetFileName(QStringLiteral("/home/user/Music/%1/%2/%3.mp3").arg(artist, album, title));
    t->SetArtist(artist);
    t->SetAlbum(album);
    if (rng() % 10 == 0) t->SetAlbumArtist(QStringLiteral("Various Artists"));
    t->SetTitle(title);
    t->SetDuration(120 + int(rng() % 300));
  }
}

// The same texts as plain strings, for the floors.
struct PlainTrack {
  std::string Fields[5];  // as kFilterKeys
};

int CompareFolded(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i] >= 'A' && b[i] <= 'Z' ? b[i] + 32 : b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

void Print(const char* what, double value, const char* unit) { std::printf("  %-52s %9.2f %s\n", what, value, unit); }

void Goal(const char* what, double value, const char* unit, double goal) {
  std::printf("  %-52s %9.2f %-3s goal <= %.0f%s  %s\n", what, value, unit, goal, unit,
              value <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  TkvTrackList list;
  Generate(list);

  std::vector<PlainTrack> plain(static_cast<size_t>(kTracks));
  for (int i = 0; i < kTracks; ++i) {
    const TkvTrack* t = list.Get(i);
    for (size_t f = 0; f < kFilterKeys.size(); ++f)
      plain[size_t(i)].Fields[f] = t->Value(kFilterKeys[f]).toString().toStdString();
  }

  // Memory: the model and a proxy sorted by two keys and filtered.
  malloc_trim(0);
  const size_t heap0 = HeapInUse();
  auto model = std::make_unique<TkvDataSource>(&list);
  model->SetColumnKeys({fkTrackNo, fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkGenre, fkYear, fkRating,
                        fkDuration, fkBitRate, fkFormat, fkState, fkFileName});
  auto proxy = std::make_unique<TkvSortFilterProxy>();
  proxy->setSourceModel(model.get());
  proxy->SetSortKeys({{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}});
  TkvRowFilter everything;
  everything.Text = QStringLiteral("/");  // in every file name: the largest filtered mapping
  everything.TextKeys = kFilterKeys;
  proxy->SetFilter(everything);
  malloc_trim(0);
  const double bytesPerTrack = double(long(HeapInUse()) - long(heap0)) / kTracks;
  proxy->SetFilter({});

  // Sorting by artist then title.
  const std::vector<TkvSortKey> artistTitle = {{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}};
  bool flip = false;
  const std::vector<double> sorts = MediansMs(
      kRuns,
      {{[&] {
         std::vector<int> order(static_cast<size_t>(kTracks));
         std::iota(order.begin(), order.end(), 0);
         std::sort(order.begin(), order.end(), [&plain](int a, int b) {
           const PlainTrack& x = plain[size_t(a)];
           const PlainTrack& y = plain[size_t(b)];
           return x.Fields[0] != y.Fields[0] ? x.Fields[0] < y.Fields[0] : x.Fields[1] < y.Fields[1];
         });
         benchmark::DoNotOptimize(order.data());
       }},
       {[&] {
         std::vector<int> order(static_cast<size_t>(kTracks));
         std::iota(order.begin(), order.end(), 0);
         std::sort(order.begin(), order.end(), [&plain](int a, int b) {
           const PlainTrack& x = plain[size_t(a)];
           const PlainTrack& y = plain[size_t(b)];
           const int c = CompareFolded(x.Fields[0], y.Fields[0]);
           return c != 0 ? c < 0 : CompareFolded(x.Fields[1], y.Fields[1]) < 0;
         });
         benchmark::DoNotOptimize(order.data());
       }},
       {[&] {
         std::vector<int> order = model->SortedOrder(artistTitle);
         benchmark::DoNotOptimize(order.data());
       }},
       {[&] {
         flip = !flip;
         proxy->SetSortKeys(
             {{fkArtist, flip ? Qt::DescendingOrder : Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}});
       }}});
  const double floorSortMs = sorts[0], floorFoldedSortMs = sorts[1], sortMs = sorts[2], proxySortMs = sorts[3];

  // Filtering as a person types: each keystroke a longer text, then back.
  // None of them is in the common "/home/user/Music/" of the file names.
  const QStringList keystrokes = {"t", "ta", "tan", "ta", "t", "n", "ne", "nei", "d", "dr"};
  auto floorScan = [&plain](const std::string& needle) {
    int hits = 0;
    for (const PlainTrack& t : plain)
      for (const std::string& field : t.Fields)
        if (field.find(needle) != std::string::npos) {
          ++hits;
          break;
        }
    return hits;
  };
  double floorFilterMs = 0, filterMs = 0, proxyFilterMs = 0, worstKeystrokeMs = 0;
  proxy->SetSortKeys(artistTitle);
  TkvRowFilter previous;
  for (const QString& typed : keystrokes) {
    const std::string needle = typed.toStdString();
    TkvRowFilter filter;
    filter.Text = typed;
    filter.TextKeys = kFilterKeys;
    const std::vector<double> times = MediansMs(
        kRuns, {{[&] { benchmark::DoNotOptimize(floorScan(needle)); }},
                {[&] {
                   std::vector<int> rows = model->MatchingRows(filter);
                   benchmark::DoNotOptimize(rows.data());
                 }},
                // The previous keystroke's filter is in place, as when typing.
                {[&] { proxy->SetFilter(filter); }, [&] { proxy->SetFilter(previous); }}});
    floorFilterMs += times[0];
    filterMs += times[1];
    proxyFilterMs += times[2];
    worstKeystrokeMs = std::max(worstKeystrokeMs, times[2]);
    previous = filter;
  }
  const double n = double(keystrokes.size());
  proxy->SetFilter({});

  // Drawing: every cell of pages of rows asked for its text, as a view
  // paints it. Each non-empty answer is a new QString (one block), but for
  // the state texts, which are shared; anything beyond that is the model's.
  constexpr int kPageRows = 40;
  long cells = 0, valueBlocks = 0;
  gMallocs = 0;
  for (int page = 0; page < 50; ++page) {
    for (int r = page * 997 % (kTracks - kPageRows), last = r + kPageRows; r < last; ++r) {
      for (int c = 0; c < proxy->columnCount(); ++c) {
        gCounting = true;
        const QVariant shown = proxy->index(r, c).data(Qt::DisplayRole);
        gCounting = false;
        ++cells;
        if (model->KeyOf(c) != fkState && !shown.toString().isEmpty()) ++valueBlocks;
      }
    }
  }
  const double blocksPerCell = double(gMallocs.load()) / double(cells);

  std::printf("Grid data source over %d tracks (median of %d runs)\n", kTracks, kRuns);
  Print("floor: std::sort of artist, title (bytes)", floorSortMs, "ms");
  Print("floor: std::sort of artist, title (ASCII case folded)", floorFoldedSortMs, "ms");
  Print("SortedOrder artist, title", sortMs, "ms");
  Print("proxy sort artist, title (with layout change)", proxySortMs, "ms");
  Goal("sort / floor (bytes)", sortMs / floorSortMs, "x", kRatioGoal);
  Goal("sort / floor (folded)", sortMs / floorFoldedSortMs, "x", kRatioGoal);
  Print("floor: substring scan of 5 fields, per keystroke", floorFilterMs / n, "ms");
  Print("MatchingRows, per keystroke", filterMs / n, "ms");
  Print("proxy filter over the sorted rows, per keystroke", proxyFilterMs / n, "ms");
  Goal("filter / floor", filterMs / floorFilterMs, "x", kRatioGoal);
  Goal("proxy filter / floor", proxyFilterMs / floorFilterMs, "x", kRatioGoal);
  Goal("slowest proxy keystroke", worstKeystrokeMs, "ms", kKeystrokeGoalMs);
  Goal("heap added per track (model + proxy, sorted, filtered)", bytesPerTrack, "B", kBytesPerTrackGoal);
  Print("malloc blocks per cell drawn", blocksPerCell, "");
  // At most one block per text the cell returns: nothing of the model's own.
  Goal("malloc blocks per non-empty text returned", double(gMallocs.load()) / double(valueBlocks), "", 1.0);
  return 0;
}
