// A list view on a real (offscreen) window over 100,000 tracks, beside
// floors measured in the same run on the same texts:
//   showing the view with its model filled;
//   sorting by artist then title (header click, Shift+click)  vs std::sort;
//   filtering per typed keystroke (a text filter and a column filter)
//                                                    vs a bare substring scan;
//   grouping by artist, and scrolling a page (Page Down, painted).
// Every time is the median of several runs taken in turns with the floors.
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "BenchLists.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "ui/BaseDataFrm.h"

namespace {

constexpr int kTracks = 100000;
constexpr int kRuns = 5;
using Clock = std::chrono::steady_clock;

// A library-like view over a list of its own, with a text filter over the
// five texts the library filters by.
class BenchView : public TkvBaseDataForm {
 public:
  explicit BenchView(TkvTrackList* list) : m_list(list) { Initialize(); }
  ~BenchView() override = default;
  void SetupColumns() override {
    BindList(m_list);
    AddColumn({fkTrackNo, "#", 50, false, false, TkvGridDelegate::edSpin});
    for (const auto& [key, caption] : std::vector<std::pair<int, const char*>>{
             {fkArtist, "Artist"}, {fkTitle, "Title"}, {fkAlbum, "Album"}, {fkAlbumArtist, "Album Artist"},
             {fkGenre, "Genre"}, {fkYear, "Year"}, {fkRating, "Rating"}, {fkDuration, "Duration"},
             {fkBitRate, "BitRate"}, {fkFormat, "Format"}, {fkState, "State"}, {fkFileName, "FileName"}})
      AddColumn({key, caption, 110});
  }
  QString ViewCaption() const override { return "Music library"; }
  QString SettingsKey() const override { return "BenchForm"; }
  QString EmptyText() const override { return "<No music files available>"; }
  void SetText(const QString& text) {
    m_text = text;
    RefreshFilter();
  }

 protected:
  void ContributeFilter(TkvRowFilter& filter) const override {
    filter.Text = m_text;
    filter.TextKeys = {fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName};
  }

 private:
  TkvTrackList* m_list;
  QString m_text;
};

double Ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The view has laid out and painted what the change asked for.
void Settle(BenchView& view) {
  QApplication::processEvents();
  view.Grid()->viewport()->repaint();
}

void Line(const char* what, double ms, double floorMs, const char* floorName) {
  std::printf("  %-44s %9.2f ms   %-22s %8.2f ms   ratio %6.2f\n", what, ms, floorName, floorMs, ms / floorMs);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("KIVO_HOME", QFile::encodeName(home.path() + "/home"));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
  QApplication app(argc, argv);
  PublicData();

  TkvTrackList list;
  list.Name = "Bench";
  kvbench::FillLibrary(list, kTracks);
  std::vector<std::string> artists, titles;
  std::vector<std::array<std::string, 5>> fields;
  for (int i = 0; i < kTracks; ++i) {
    const TkvTrack* t = list.Get(i);
    artists.push_back(t->Artist().toStdString());
    titles.push_back(t->Title().toStdString());
    fields.push_back({t->Artist().toStdString(), t->Title().toStdString(), t->Album().toStdString(),
                      t->AlbumArtist().toStdString(), t->FileName().toStdString()});
  }
  auto sortFloor = [&] {
    std::vector<int> order(static_cast<size_t>(kTracks));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      const int c = artists[size_t(a)].compare(artists[size_t(b)]);
      return c != 0 ? c < 0 : titles[size_t(a)] < titles[size_t(b)];
    });
    return order[0];
  };
  // The five texts the filter looks in, searched as they are.
  auto scanFloor = [&](const std::string& needle) {
    int hits = 0;
    for (const auto& track : fields)
      for (const std::string& text : track)
        if (text.find(needle) != std::string::npos) {
          ++hits;
          break;
        }
    return hits;
  };

  std::printf("List view over %d tracks, offscreen (median of %d runs)\n", kTracks, kRuns);

  // Showing: the view made over the filled list, shown and painted once.
  std::vector<double> shows, sortFloors;
  for (int r = 0; r < kRuns; ++r) {
    sortFloors.push_back(Ms([&] { volatile int first = sortFloor(); (void)first; }));
    shows.push_back(Ms([&] {
      BenchView view(&list);
      view.resize(1200, 800);
      view.show();
      Settle(view);
    }));
  }
  const double sortFloorMs = Median(sortFloors);
  Line("create and show the view, first paint", Median(shows), sortFloorMs, "std::sort floor");

  BenchView view(&list);
  view.resize(1200, 800);
  view.show();
  Settle(view);
  QHeaderView* header = view.Grid()->header();
  auto click = [&](int section, Qt::KeyboardModifiers mods) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, mods,
                      QPoint(header->sectionViewportPosition(section) + 10, header->height() / 2));
  };

  // Sorting by artist, then title as the second key: with the rows in list
  // order, a click on Artist, then the timed Shift+click on Title.
  std::vector<double> sorts, floors, bare;
  const std::vector<TkvSortKey> artistTitle = {{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}};
  for (int r = 0; r < kRuns; ++r) {
    view.SortProxy()->SetSortKeys({});
    Settle(view);
    click(1, Qt::NoModifier);
    Settle(view);
    floors.push_back(Ms([&] { volatile int first = sortFloor(); (void)first; }));
    bare.push_back(Ms([&] { volatile size_t n = view.DataSource()->SortedOrder(artistTitle).size(); (void)n; }));
    sorts.push_back(Ms([&] {
      click(2, Qt::ShiftModifier);
      Settle(view);
    }));
  }
  const double sortMs = Median(sorts), floorMs = Median(floors);
  Line("sort by artist then title (Shift+click)", sortMs, floorMs, "std::sort floor");
  Line("  of which the model's SortedOrder alone", Median(bare), floorMs, "std::sort floor");
  std::printf("  %-44s %s\n", "goal sort <= 2x floor", sortMs <= 2 * floorMs ? "met" : "MISSED");

  // Typing a text filter, one keystroke at a time, and back.
  const QStringList keystrokes = {"t", "ta", "tan", "tane", "tan", "ta", "t", ""};
  auto typeWith = [&](const std::function<void(const QString&)>& set, const char* what) {
    double worst = 0, total = 0, floorTotal = 0, bareTotal = 0;
    for (const QString& typed : keystrokes) {
      std::vector<double> times, floorTimes, bareTimes;
      for (int r = 0; r < kRuns; ++r) {
        set(typed.chopped(typed.isEmpty() ? 0 : 1));
        Settle(view);
        const std::string needle = typed.toStdString();
        floorTimes.push_back(Ms([&] { volatile int hits = scanFloor(needle); (void)hits; }));
        times.push_back(Ms([&] {
          set(typed);
          Settle(view);
        }));
        TkvRowFilter filter;
        filter.Text = typed;
        filter.TextKeys = {fkArtist, fkTitle, fkAlbum, fkAlbumArtist, fkFileName};
        bareTimes.push_back(Ms([&] { volatile size_t n = view.DataSource()->MatchingRows(filter).size(); (void)n; }));
      }
      const double t = Median(times);
      worst = std::max(worst, t);
      total += t;
      floorTotal += Median(floorTimes);
      bareTotal += Median(bareTimes);
    }
    const double n = double(keystrokes.size());
    Line(what, total / n, floorTotal / n, "substring scan floor");
    Line("  the model's MatchingRows of the same text", bareTotal / n, floorTotal / n, "substring scan floor");
    std::printf("  %-44s %9.2f ms   goal < 50 ms and <= 2x floor: %s\n", "  slowest keystroke", worst,
                worst < 50 && total <= 2 * floorTotal ? "met" : "MISSED");
  };
  typeWith([&](const QString& text) { view.SetText(text); }, "text filter, per keystroke");
  QLineEdit* artistFilter = view.ColumnFilterEdit(fkArtist);
  typeWith([&](const QString& text) { artistFilter->setText(text); }, "artist column filter, per keystroke");
  view.SetText(QString());
  artistFilter->clear();

  // Grouping by artist and back.
  std::vector<double> groups;
  for (int r = 0; r < kRuns; ++r) {
    groups.push_back(Ms([&] {
      view.SetGroupKeys({fkArtist});
      Settle(view);
    }));
    view.SetGroupKeys({});
    Settle(view);
  }
  Line("group by artist", Median(groups), sortFloorMs, "std::sort floor");

  // Scrolling a page with Page Down, painted.
  view.Grid()->setFocus();
  view.Grid()->setCurrentIndex(view.Grid()->model()->index(kTracks / 2, 1));
  Settle(view);
  std::vector<double> pages;
  for (int r = 0; r < kRuns * 4; ++r)
    pages.push_back(Ms([&] {
      QTest::keyClick(view.Grid(), Qt::Key_PageDown);
      Settle(view);
    }));
  const std::string needle = "tan";
  const double scanMs = Median([&] {
    std::vector<double> t;
    for (int r = 0; r < kRuns; ++r) t.push_back(Ms([&] { volatile int hits = scanFloor(needle); (void)hits; }));
    return t;
  }());
  Line("scroll a page (Page Down, painted)", Median(pages), scanMs, "substring scan floor");
  return 0;
}
