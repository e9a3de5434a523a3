/*
 * Runs a table model over a track list, and the sort and filter proxy on top of it, against the
 * list they show. A change to the list raises a notice, the notice calls Refresh on the list's
 * View, and the model catches up when its thread next handles events. That is why the tests call
 * processEvents between changing the list and comparing rows. Changes made through the model are
 * announced at once instead. Tables of cases often run on one shared list, so a case can depend on
 * the rows the cases before it left behind.
 */
#include "library/DataSource_kv.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/TestEnv.h"

namespace {

const std::vector<int> kLibraryKeys = {fkTrackNo, fkArtist,   fkTitle,  fkAlbum,  fkAlbumArtist,
                                       fkGenre,   fkYear,     fkRating, fkDuration, fkBitRate,
                                       fkFormat,  fkState,    fkFileName};

// An aggregate, so a test can write Add({"A", "1"}) and leave the album and track number as null
// strings.
struct TrackSpec {
  QString Artist;
  QString Title;
  QString Album = QString();
  QString TrackNo = QString();
};

// Each test gets its own fixture and so starts with an empty list. Models and proxies are locals
// of the test bodies, so they are gone before TearDown runs and before the list is destroyed.
class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.Name = QStringLiteral("Database");
    // What the public data module does with a list's notice.
    list.OnChange = [](TkvTrackList* changed) {
      // View is null while no model exists, and many tests fill the list before they create one;
      // those notices must end here.
      if (changed->View) changed->View->Refresh();
    };
  }
  // The callback goes first, so nothing calls it while the fixture is being taken down.
  void TearDown() override { list.OnChange = nullptr; }

  // Fills a track through its setters, so with a model attached one call can raise several
  // notices. The file name is built from artist and title with a fixed .mp3 ending, which the file
  // name and format cases count on. Passing both values to one arg() call keeps a percent sign in
  // the artist from being taken as a place marker.
  TkvTrack* Add(const TrackSpec& spec) {
    TkvTrack* t = list.AddNew();
    t->SetArtist(spec.Artist);
    t->SetTitle(spec.Title);
    t->SetAlbum(spec.Album);
    t->SetTrackNo(spec.TrackNo);
    t->SetFileName(QStringLiteral("/music/%1 - %2.mp3").arg(spec.Artist, spec.Title));
    return t;
  }

  // Titles count down while rows count up: AddMany(3) gives "Title 3", "Title 2", "Title 1". List
  // order and title order therefore differ, and a missing sort shows. From ten tracks on, titles
  // sort as text, with "Title 10" before "Title 2".
  void AddMany(int count) {
    // Groups the additions into one update that ends with this scope.
    TkvListUpdate update(list);
    for (int i = 0; i < count; ++i)
      Add({QStringLiteral("Artist %1").arg(i % 7), QStringLiteral("Title %1").arg(count - i)});
  }

  // The model shows the list as it is: no missing, extra or stale row.
  static void ExpectFollows(const QAbstractItemModel& model, const TkvTrackList& list, int titleColumn) {
    // Held over the count and the titles, so both are read from one state of the list.
    TkvListLocker lock;
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // line.
    ASSERT_EQ(model.rowCount(), list.Count());
    for (int r = 0; r < list.Count(); ++r)
      EXPECT_EQ(model.index(r, titleColumn).data().toString(), list.Get(r)->Title()) << "row " << r;
  }

  // Titles in the order a model shows them.
  static QStringList Column(const QAbstractItemModel& model, int column) {
    // Takes the base class, so the same helper reads the model in list order and the proxy in
    // sorted and filtered order.
    QStringList texts;
    for (int r = 0; r < model.rowCount(); ++r) texts << model.index(r, column).data().toString();
    return texts;
  }

  TkvTrackList list;
};

TEST_F(DataSourceTest, CreatingSetsTheListsViewAndDestroyingClearsIt) {
  {
    TkvDataSource model(&list);
    // View points at the model's IkvListRows part, whose address can differ from that of the model
    // object, so the cast comes before the comparison.
    EXPECT_EQ(list.View, static_cast<IkvListRows*>(&model));
  }
  EXPECT_EQ(list.View, nullptr);
}

// The public data module hands each list notice to the list's data source.
TEST(DataSourcePublicData, TheNamedListsNoticesRefreshTheirDataSource) {
  {
    // This test does without the fixture and sets no callback itself: the module's own handling of
    // the queue's notices has to bring the rows in.
    TkvTrackList& queue = PublicData().Queue();
    TkvDataSource model(&queue);
    model.SetColumnKeys({fkTitle});
    // In Fatal mode the tester ends the whole test process at the first broken model rule instead
    // of recording a failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    queue.AddNew()->SetTitle("First");
    queue.AddNew()->SetTitle("Second");
    QCoreApplication::processEvents();
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index(1, 0).data().toString(), "Second");
  }
  // The block above has already destroyed the tester and the model, so neither outlives the queue
  // it was attached to.
  FreeSingletons();
}

// One long chain: each step works on the rows the step before left, so moving or dropping a step
// changes the row numbers after it.
TEST_F(DataSourceTest, PassesTheModelTesterThroughEveryKindOfChange) {
  TkvDataSource model(&list);
  model.SetColumnKeys(kLibraryKeys);
  TkvSortFilterProxy proxy;
  proxy.setSourceModel(&model);
  // Both testers are attached before the first change, so they check the signals of the load as
  // well as those of the later edits.
  QAbstractItemModelTester sourceTester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester proxyTester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const int title = model.ColumnOf(fkTitle);

  // Loading: the list is read whole from a list file's bytes.
  TkvTrackList source;
  // Artists repeat every five tracks and titles run from 99 down to 60, so "Artist 0" owns titles
  // 99, 94, 89 and so on.
  for (int i = 0; i < 40; ++i) {
    TkvTrack* t = source.AddNew();
    t->SetArtist(QStringLiteral("Artist %1").arg(i % 5));
    t->SetTitle(QStringLiteral("Title %1").arg(99 - i));
    t->SetFileName(QStringLiteral("/music/%1.mp3").arg(i));
  }
  QByteArray bytes;
  source.WriteTo(bytes);
  list.ReadFromBytes(bytes);
  // The notice names no changed track, so Refresh has to take in the whole list.
  list.Notify(0);
  QCoreApplication::processEvents();
  ExpectFollows(model, list, title);
  ASSERT_EQ(proxy.rowCount(), 40);

  // Sorting by artist then title through the proxy.
  proxy.SetSortKeys({{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::DescendingOrder}});
  // Artist 0 comes first, and within it the descending title key puts 99 before 94, the titles of
  // source rows 0 and 5.
  EXPECT_EQ(proxy.index(0, model.ColumnOf(fkArtist)).data().toString(), "Artist 0");
  EXPECT_EQ(proxy.index(0, title).data().toString(), "Title 99");
  EXPECT_EQ(proxy.index(1, title).data().toString(), "Title 94");
  // The title now leads the order, so the lowest one, 99 - 39 = 60, comes first whatever its
  // artist.
  proxy.sort(title, Qt::AscendingOrder);
  EXPECT_EQ(proxy.index(0, title).data().toString(), "Title 60");

  // Filtering.
  TkvRowFilter filter;
  // No keys are given, so the text is looked for in the shown columns, ignoring case. Ten titles,
  // 70 to 79, contain it.
  filter.Text = QStringLiteral("title 7");
  proxy.SetFilter(filter);
  EXPECT_EQ(Column(proxy, title), QStringList({"Title 70", "Title 71", "Title 72", "Title 73", "Title 74",
                                               "Title 75", "Title 76", "Title 77", "Title 78", "Title 79"}));

  // Editing through the proxy: the track changes and the sort follows.
  ASSERT_TRUE(proxy.setData(proxy.index(0, title), QStringLiteral("Title 7z")));
  QCoreApplication::processEvents();
  // The edited row was "Title 70". As "Title 7z" it still passes the filter but sorts after "Title
  // 79", so it goes from the first of the ten places to the last.
  EXPECT_EQ(proxy.index(9, title).data().toString(), "Title 7z");
  proxy.SetFilter({});

  // Inserting, removing and moving rows through the model.
  TkvTrack* added = model.AppendRecord();
  ASSERT_NE(added, nullptr);
  // Forty tracks were loaded, so the appended one takes row 40.
  EXPECT_EQ(model.RowOf(added), 40);
  EXPECT_TRUE(model.setData(model.index(40, title), QStringLiteral("New one")));
  EXPECT_TRUE(model.removeRows(3, 2));
  // The target row is counted before the move, as Qt defines it: rows 0 and 1 go in front of old
  // row 10 and end up as rows 8 and 9.
  EXPECT_TRUE(model.moveRows(QModelIndex(), 0, 2, QModelIndex(), 10));
  EXPECT_TRUE(model.moveRows(QModelIndex(), 20, 1, QModelIndex(), 1));
  // The tracks are picked by pointer, out of row order and not side by side, which a single
  // moveRows call could not express.
  model.MoveTracks({list.Get(30), list.Get(2), list.Get(31)}, 1);
  QCoreApplication::processEvents();
  ExpectFollows(model, list, title);
  // By now the track is no longer in row 40, since two rows above it were removed; deleting by
  // pointer does not depend on the row.
  EXPECT_TRUE(model.DeleteRecord(added));

  // The list changed through its own operations, on this thread.
  Add({"Zed", "Zulu"});
  list.Delete(0);
  // The target lies far past the end. The test fixes no landing row, only that the model shows
  // whatever order the list ends with.
  list.Move(0, 1000);
  QCoreApplication::processEvents();
  ExpectFollows(model, list, title);
  EXPECT_EQ(proxy.rowCount(), list.Count());

  // ... and on a worker that holds the lock for a while.
  std::thread worker([this] {
    // Keeps the whole batch under one lock. Rows shift after each deletion, so deleting 0, 2, 4, 6
    // and 8 in turn removes what were rows 0, 3, 6, 9 and 12.
    TkvListLocker lock;
    for (int i = 0; i < 5; ++i) list.Delete(i * 2);
    for (int i = 0; i < 3; ++i) Add({"Worker", QStringLiteral("W%1").arg(i)});
    list.Get(0)->SetTitle("Changed by the worker");
    list.Move(1, 7);
  });
  // The worker is finished before events are handled, so the comparison meets a list that no
  // longer changes.
  worker.join();
  QCoreApplication::processEvents();
  ExpectFollows(model, list, title);
  EXPECT_EQ(proxy.rowCount(), list.Count());

  // The empty list is the last case: both the model and the proxy must come down to no rows.
  list.Clear();
  QCoreApplication::processEvents();
  ExpectFollows(model, list, title);
  EXPECT_EQ(proxy.rowCount(), 0);
}

TEST_F(DataSourceTest, ARowTheListMovedAwayAnswersNothingUntilTheRefresh) {
  AddMany(5);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle});
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  TkvTrack* first = list.Get(0);
  list.Delete(0);
  // The refresh is on its way: no row shows or edits a shifted track.
  EXPECT_EQ(model.rowCount(), 5);
  EXPECT_EQ(model.index(0, 0).data().toString(), QString());
  EXPECT_EQ(model.TrackAt(0), nullptr);
  // Without this refusal the edit would land on the track that moved up into row 0.
  EXPECT_FALSE(model.setData(model.index(0, 0), "edited"));
  QCoreApplication::processEvents();
  EXPECT_EQ(model.rowCount(), 4);
  // The pointer serves only as a value to look up; the test does not read the deleted track
  // through it.
  EXPECT_EQ(model.RowOf(first), -1);
  // Reads the list itself, not the model, to show that the refused edit reached no track.
  for (int r = 0; r < 4; ++r) EXPECT_NE(list.Get(r)->Title(), "edited");
}

TEST_F(DataSourceTest, SignalsReachTheModelsThreadOnlyWhenAWorkerChangesTheList) {
  AddMany(10);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle});
  // Atomic because a signal sent from the worker would raise it there.
  std::atomic<int> offThread{0};
  const QThread* home = model.thread();
  // A direct connection runs the slot in the thread that emits, so currentThread() names the
  // sender. A queued connection would run it at home and hide the very thing being counted.
  for (auto signal : {&QAbstractItemModel::modelReset, &QAbstractItemModel::modelAboutToBeReset}) {
    QObject::connect(&model, signal, &model, [&] {
      if (QThread::currentThread() != home) ++offThread;
    }, Qt::DirectConnection);
  }
  QObject::connect(&model, &QAbstractItemModel::dataChanged, &model, [&] {
    if (QThread::currentThread() != home) ++offThread;
  }, Qt::DirectConnection);
  // Besides counting, a listener on modelReset makes the model count as attached to a view,
  // without which Refresh would only write to the log.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  std::thread worker([this] {
    list.Delete(3);
    list.Get(2)->SetTitle("From the worker");
  });
  worker.join();
  // The worker is done but no events have been handled here, so the model must not have reset yet.
  EXPECT_EQ(resets.count(), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(offThread.load(), 0);
  // At least one, since how many resets the two changes are gathered into is left open.
  EXPECT_GE(resets.count(), 1);
  EXPECT_EQ(model.rowCount(), 9);
  // Row 2 lies above the deleted row 3, so its number is the same before and after the deletion.
  EXPECT_EQ(model.index(2, 0).data().toString(), "From the worker");
}

// A worker changes the list again and again while the view keeps asking:
// the view waits for the lock, never reads a track that is gone, and ends
// showing the list as it is.
TEST_F(DataSourceTest, AWorkerChangingTheListWhileTheViewReadsLeavesNoStaleRow) {
  AddMany(50);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkArtist, fkTitle, fkDuration, fkState});
  TkvSortFilterProxy proxy;
  proxy.setSourceModel(&model);
  proxy.SetSortKeys({{fkTitle, Qt::AscendingOrder}});
  QAbstractItemModelTester sourceTester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester proxyTester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::atomic<bool> done{false};
  // The worker waits for the view to read before it starts and again half
  // way, so reads fall among the changes however the threads are scheduled.
  std::atomic<int> passes{0};
  // Yields until the reader has completed n passes. It must be called without the list lock: a
  // reader waiting for that lock could not finish a pass, and both threads would hang.
  auto waitForPasses = [&passes](int n) {
    while (passes < n) std::this_thread::yield();
  };
  std::thread worker([&] {
    for (int round = 0; round < 300; ++round) {
      // The target is taken from the count at the time of the call, so the wait ends as soon as
      // the reader completes one more pass.
      if (round == 0 || round == 150) waitForPasses(passes + 1);
      // Taken anew in each round and released at its end, which gives the reader a chance to get
      // in between rounds.
      TkvListLocker lock;
      for (int i = 0; i < 3; ++i) Add({"Worker", QStringLiteral("W%1-%2").arg(round).arg(i)});
      // Each round adds three tracks and deletes two, so the list grows from 50 to 350 and is
      // never empty. The remainders therefore never divide by zero, and the count is read again
      // for each one because the deletions change it.
      list.Delete(round % list.Count());
      list.Delete((round * 7) % list.Count());
      list.Get(round % list.Count())->SetTitle(QStringLiteral("T%1").arg(round));
      if (round % 10 == 0) list.Move(0, list.Count() - 1);
    }
    done = true;
  });
  // Counts cells, not matches: a size is never negative, so each cell adds one, even a blank one.
  // Nothing is checked about the texts here, because the list may change between two reads.
  long cellsRead = 0;
  while (!done) {
    QCoreApplication::processEvents();
    for (int r = 0; r < proxy.rowCount(); ++r)
      for (int c = 0; c < proxy.columnCount(); ++c) cellsRead += proxy.index(r, c).data().toString().size() >= 0;
    ++passes;
  }
  // Joining first means the last change is already made when the events are handled, so that round
  // brings in the final state.
  worker.join();
  QCoreApplication::processEvents();
  ExpectFollows(model, list, 1);
  EXPECT_EQ(proxy.rowCount(), list.Count());
  // The worker waits for a pass before its first round, so at least one full pass over the rows
  // has been made.
  EXPECT_GT(cellsRead, 0);
}

// Refresh: a list change (bit 4), no changed-track bit or no changed track
// reloads everything; otherwise only the changed track's row.
TEST_F(DataSourceTest, RefreshReloadsAllOrOnlyTheChangedRow) {
  AddMany(6);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkArtist, fkTitle});
  // This spy also attaches the model: without a listener on modelReset, Refresh would reload
  // nothing and all the cases would fail.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);

  struct Case {
    const char* What;
    std::function<void(TkvTrackList&)> Change;
    int Resets;
    int FirstRow;  // of the one dataChanged, -1 none
    int LastRow;
  };
  // The cases run in order on one list. Six tracks become seven with the added one and six again
  // after the deletion, which is why a notice covering all rows spans 0 to 5. Notify takes the
  // position of a bit: 2 gives bit 4, 1 gives bit 2. The last case groups two changes, and the
  // reload for the move takes in the title, so no dataChanged comes with it.
  const Case cases[] = {
      {"a title", [](TkvTrackList& l) { l.Get(4)->SetTitle("Changed"); }, 0, 4, 4},
      {"an added track", [](TkvTrackList& l) { l.AddNew(); }, 1, -1, -1},
      {"a deleted track", [](TkvTrackList& l) { l.Delete(0); }, 1, -1, -1},
      {"a moved track", [](TkvTrackList& l) { l.Move(0, 3); }, 1, -1, -1},
      // Same tracks in the same places: every row is told its fields changed.
      {"bit 4 alone", [](TkvTrackList& l) { l.Notify(2); }, 0, 0, 5},
      {"bit 2 without a track", [](TkvTrackList& l) { l.Notify(1); }, 0, 0, 5},
      {"a title and a move", [](TkvTrackList& l) {
         TkvListUpdate update(l);
         l.Get(1)->SetTitle("Both");
         l.Move(1, 2);
       }, 1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    resets.clear();
    changes.clear();
    c.Change(list);
    QCoreApplication::processEvents();
    EXPECT_EQ(resets.count(), c.Resets);
    if (c.FirstRow < 0) {
      EXPECT_EQ(changes.count(), 0);
    } else {
      // Stops the test here if there is no signal, since the lines below read the first one.
      ASSERT_EQ(changes.count(), 1);
      EXPECT_EQ(changes[0][0].toModelIndex().row(), c.FirstRow);
      EXPECT_EQ(changes[0][1].toModelIndex().row(), c.LastRow);
      // Column 1 is the last of the two columns, so the notice spans the full width of the row.
      EXPECT_EQ(changes[0][1].toModelIndex().column(), 1);
    }
    ExpectFollows(model, list, 1);
  }
}

// What the model does to the list itself it announces as it does it; the
// list's notice that follows adds no reload.
TEST_F(DataSourceTest, ItsOwnRowChangesAreAnnouncedOnce) {
  AddMany(6);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle});
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
  QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
  struct Case {
    const char* What;
    // Run inside the loop, so list.Get(3) means the fourth track at that moment. The rows go from
    // 6 to 7 and then 5, which leaves enough for the later cases.
    std::function<void()> Change;
    QSignalSpy* Signal;
  };
  // Each change has its own Qt signal. Moving tracks is told as a layout change, because rowsMoved
  // describes one unbroken block and the tracks given may come from anywhere.
  const Case cases[] = {
      {"append", [&] { model.AppendRecord(); }, &inserted},
      {"remove rows", [&] { model.removeRows(1, 2); }, &removed},
      {"move rows", [&] { model.moveRows({}, 0, 1, {}, 3); }, &moved},
      {"move tracks", [&] { model.MoveTracks({list.Get(3)}, 0); }, &layouts},
      {"delete a record", [&] { model.DeleteRecord(list.Get(0)); }, &removed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (QSignalSpy* spy : {&resets, &changes, &inserted, &removed, &moved, &layouts}) spy->clear();
    c.Change();
    // Lets the list's own notice arrive before the counting, so a second announcement of the same
    // change would show up below.
    QCoreApplication::processEvents();
    EXPECT_EQ(c.Signal->count(), 1);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 0);
    ExpectFollows(model, list, 0);
  }
}

TEST_F(DataSourceTest, MovedTracksLandTogetherInTheGivenOrderBeforeTheTargetRow) {
  struct Case {
    QString Moving;  // titles, in the order given
    // Counted in the list as it is before the move; 6 means after the last row. With "AB" to 3 the
    // target is D: A and B leave from above it, so they land in rows 1 and 2 and give CABDEF.
    int ToRow;
    QString After;
  };
  const Case cases[] = {
      {"BDE", 1, "ABDECF"}, {"DBE", 1, "ADBECF"}, {"EF", 0, "EFABCD"},
      {"A", 6, "BCDEFA"},   {"AB", 3, "CABDEF"},  {"FC", 2, "ABFCDE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Moving.toStdString() + " to " + std::to_string(c.ToRow));
    // The model of the previous case was destroyed at the end of its round, so the list is
    // refilled with no view attached.
    list.Clear();
    for (const char* title : {"A", "B", "C", "D", "E", "F"}) Add({"x", title});
    TkvDataSource model(&list);
    model.SetColumnKeys({fkTitle});
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Qt keeps such an index right only if the model updates it during the move. In the case that
    // sends A to the end it has to go from row 0 to row 5.
    QPersistentModelIndex rowOfA = model.index(0, 0);
    std::vector<TkvTrack*> moving;
    // The outer loop follows the letters, not the rows, so "DBE" yields D before B. The pointers
    // are gathered before the move because rows shift during it.
    for (QChar title : c.Moving)
      for (int i = 0; i < list.Count(); ++i)
        if (list.Get(i)->Title() == title) moving.push_back(list.Get(i));
    model.MoveTracks(moving, c.ToRow);
    EXPECT_EQ(Column(model, 0).join(""), c.After);
    // A view's selection and focus stay with their track.
    EXPECT_EQ(rowOfA.data().toString(), "A");
  }
}

TEST_F(DataSourceTest, RefreshWithoutAnyViewOnlyLogsThatItHasNoProvider) {
  const QString folder = kvtest::FreshFolder();
  OpenLog(folder);
  list.Name = QStringLiteral("Queue");
  // The tracks go in before the model exists, so these notices find no View and add nothing to the
  // two log lines expected below.
  AddMany(3);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle});
  // Spying on the reset itself would count as a view.
  QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
  EXPECT_FALSE(model.Attached());
  list.Get(0)->SetTitle("x");
  list.Delete(1);
  QCoreApplication::processEvents();
  // Closed before the file is read, so the log is complete on disk.
  CloseLog();
  EXPECT_EQ(resets.count(), 0);
  const QString log = kvtest::ReadTextFile(folder + "/logs/Application.log");
  // One line for the title and one for the deletion: each notice is logged, and neither reloads
  // the model.
  EXPECT_EQ(log.count("[Unknown Module]    Queue  has no provider assigned"), 2) << log.toStdString();

  TkvSortFilterProxy proxy;
  // The proxy listens to the model's resets, so from here on the model has a view.
  proxy.setSourceModel(&model);
  EXPECT_TRUE(model.Attached());
}

TEST_F(DataSourceTest, CellsAnswerByTheValueAndDisplayRules) {
  TkvTrack* t = Add({"Abba", "Waterloo", "Waterloo", "03"});
  // Shown as minutes and seconds: 125 = 2 * 60 + 5 gives "2:05", while ValueRole keeps the plain
  // number.
  t->SetDuration(125);
  t->SetPlayCount(12);
  t->SetRating(5);
  t->SetYear("1974");
  t->SetBitRate("192");
  t->SetProgress(40);
  // Three flags at once, to show that the state cell joins their texts with a comma and a space.
  t->SetFlags(tfNewlyAdded | tfFileNotFound | tfTagHasImage);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkAlbum, fkArtist, fkDuration, fkFileName, fkFormat, fkGenre, fkPlayCount, fkRating,
                       fkState, fkTitle, fkTrackNo, fkYear, fkAlbumArtist, fkBitRate, fkPicture, fkProgress});
  struct Case {
    int Key;
    QString Display;
    QVariant Value;
  };
  const Case cases[] = {
      {fkAlbum, "Waterloo", QString("Waterloo")},
      {fkArtist, "Abba", QString("Abba")},
      {fkDuration, "2:05", 125},
      {fkFileName, "/music/Abba - Waterloo.mp3", QString("/music/Abba - Waterloo.mp3")},
      {fkFormat, "MPEG Layer 3", QString("MPEG Layer 3")},
      {fkGenre, "", QString("")},
      {fkPlayCount, "12", 12},
      {fkRating, "5", 5},
      {fkState, "Newly added, File not Found, Tag has Image", QString("Newly added, File not Found, Tag has Image")},
      {fkTitle, "Waterloo", QString("Waterloo")},
      {fkTrackNo, "03", QString("03")},
      {fkYear, "1974", QString("1974")},
      {fkAlbumArtist, "", QString("")},
      {fkBitRate, "192", QString("192")},
      {fkPicture, "", QVariant()},
      {fkProgress, "40", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Key);
    const QModelIndex cell = model.index(0, model.ColumnOf(c.Key));
    if (c.Key == fkFormat) {
      // The format is measured against the track's own answer, not against a text fixed in the
      // table.
      EXPECT_EQ(cell.data().toString(), t->Format());
    } else {
      EXPECT_EQ(cell.data().toString(), c.Display);
      // Compares typed values: numbers stay numbers, an empty text is an empty string, and the
      // picture column has no value at all.
      EXPECT_EQ(cell.data(TkvDataSource::ValueRole), c.Value);
    }
    EXPECT_EQ(cell.data(TkvDataSource::KeyRole).toInt(), c.Key);
    EXPECT_EQ(model.headerData(cell.column(), Qt::Horizontal).toString(), TkvDataSource::DefaultCaption(c.Key));
  }
  EXPECT_EQ(model.headerData(model.ColumnOf(fkTrackNo), Qt::Horizontal).toString(), "#");
  // The flags belong to the row rather than to a column, so any cell can be asked; this one is the
  // album's.
  EXPECT_EQ(model.index(0, 0).data(TkvDataSource::FlagsRole).toInt(), int(t->Flags()));
}

TEST_F(DataSourceTest, EditsGoThroughTheSettersByTheKeyTable) {
  TkvTrack* t = Add({"Artist", "Title", "Album", "1"});
  t->SetPlayCount(4);
  t->SetRating(3);
  t->SetDuration(60);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkAlbum, fkArtist, fkDuration, fkFileName, fkFormat, fkGenre, fkPlayCount, fkRating,
                       fkState, fkTitle, fkTrackNo, fkYear, fkAlbumArtist, fkBitRate, fkPicture, fkProgress});
  QSignalSpy notices(&model, &QAbstractItemModel::dataChanged);
  struct Case {
    const char* What;
    int Key;
    QVariant Input;
    bool Editable;
    // A function, so the track is read after the edit and not while the table is being built.
    std::function<QVariant()> Stored;
    QVariant Expected;
  };
  // The cases run in order on one track. Its format is noted while the table is built and checked
  // before the file name changes its ending, so those two must keep their order. A rating of 0x106
  // is 262, whose low byte is 6. A rating of 9 is accepted by setData but stored as 0, and the
  // null play count follows 17, so its 0 proves a write.
  const Case cases[] = {
      {"album", fkAlbum, "  New Album ", true, [t] { return QVariant(t->Album()); }, "New Album"},
      {"artist", fkArtist, "New Artist", true, [t] { return QVariant(t->Artist()); }, "New Artist"},
      {"cleared title", fkTitle, "", true, [t] { return QVariant(t->Title()); }, ""},
      {"null album artist", fkAlbumArtist, QVariant(), true, [t] { return QVariant(t->AlbumArtist()); }, ""},
      {"genre", fkGenre, "Rock", true, [t] { return QVariant(t->Genre()); }, "Rock"},
      {"play count", fkPlayCount, 17, true, [t] { return QVariant(t->PlayCount()); }, 17},
      {"null play count", fkPlayCount, QVariant(), true, [t] { return QVariant(t->PlayCount()); }, 0},
      {"rating 9 stores 0", fkRating, 9, true, [t] { return QVariant(int(t->Rating())); }, 0},
      {"rating low byte", fkRating, 0x106, true, [t] { return QVariant(int(t->Rating())); }, 6},
      {"track number", fkTrackNo, "12", true, [t] { return QVariant(t->TrackNo()); }, "12"},
      {"year", fkYear, 1999, true, [t] { return QVariant(t->Year()); }, "1999"},
      {"format is read only", fkFormat, "x", false, [t] { return QVariant(t->Format()); }, t->Format()},
      {"file name", fkFileName, "/music/other.ogg", true, [t] { return QVariant(t->FileName()); },
       "/music/other.ogg"},
      {"progress", fkProgress, 55, true, [t] { return QVariant(t->Progress()); }, 55},
      {"duration is read only", fkDuration, 99, false, [t] { return QVariant(t->Duration()); }, 60},
      {"state is read only", fkState, "x", false, [t] { return QVariant(int(t->Flags() & tfNewlyAdded)); },
       int(tfNewlyAdded)},
      {"bit rate is read only", fkBitRate, "x", false, [t] { return QVariant(t->BitRate()); }, ""},
      {"picture is read only", fkPicture, "x", false, [t] { return QVariant(t->PicturePath()); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const QModelIndex cell = model.index(0, model.ColumnOf(c.Key));
    // The flag and the result of setData must agree, so the view offers an editor exactly where an
    // edit is accepted.
    EXPECT_EQ(model.flags(cell).testFlag(Qt::ItemIsEditable), c.Editable);
    EXPECT_EQ(model.setData(cell, c.Input), c.Editable);
    // For the read-only columns this is the value from before the attempt.
    EXPECT_EQ(c.Stored(), c.Expected);
  }
  // Tag fields set through the grid wait for the tag save.
  EXPECT_TRUE(t->HasFlag(tfTagNotSaved));
  // No events are handled in this test, so the signals counted here were emitted during the
  // setData calls themselves.
  EXPECT_GE(notices.count(), 1);
}

TEST_F(DataSourceTest, ComparesByTheComparisonTable) {
  auto track = [this](auto setup) {
    TkvTrack* t = list.AddNew();
    setup(*t);
    return t;
  };
  struct Case {
    const char* What;
    int Key;
    std::function<void(TkvTrack&)> A;
    std::function<void(TkvTrack&)> B;
    // Only the sign of the result is promised, not its size; the checks below reduce it to -1, 0
    // or 1.
    int Sign;
  };
  // Years and bit rates compare as text, so "999" comes after "1000" because 9 is greater than 1.
  // Track numbers compare by value, and a text that is not wholly a number counts as 0: "3/12"
  // comes before "1". A note in square brackets is left out of an album's comparison, one in round
  // brackets is not.
  const Case cases[] = {
      {"album note in brackets", fkAlbum, [](TkvTrack& t) { t.SetAlbum("Abbey Road [Remastered]"); },
       [](TkvTrack& t) { t.SetAlbum("abbey road"); }, 0},
      {"album before its live version", fkAlbum, [](TkvTrack& t) { t.SetAlbum("Abbey Road [2019]"); },
       [](TkvTrack& t) { t.SetAlbum("Abbey Road (Live)"); }, -1},
      {"artist ignores ASCII case", fkArtist, [](TkvTrack& t) { t.SetArtist("ABBA"); },
       [](TkvTrack& t) { t.SetArtist("abba"); }, 0},
      {"artist", fkArtist, [](TkvTrack& t) { t.SetArtist("Beatles"); }, [](TkvTrack& t) { t.SetArtist("abba"); }, 1},
      {"title", fkTitle, [](TkvTrack& t) { t.SetTitle("a"); }, [](TkvTrack& t) { t.SetTitle("B"); }, -1},
      {"year as text", fkYear, [](TkvTrack& t) { t.SetYear("999"); }, [](TkvTrack& t) { t.SetYear("1000"); }, 1},
      {"bit rate as text", fkBitRate, [](TkvTrack& t) { t.SetBitRate("96"); }, [](TkvTrack& t) { t.SetBitRate("128"); }, 1},
      {"duration", fkDuration, [](TkvTrack& t) { t.SetDuration(59); }, [](TkvTrack& t) { t.SetDuration(600); }, -1},
      {"play count", fkPlayCount, [](TkvTrack& t) { t.SetPlayCount(3); }, [](TkvTrack& t) { t.SetPlayCount(3); }, 0},
      {"rating", fkRating, [](TkvTrack& t) { t.SetRating(7); }, [](TkvTrack& t) { t.SetRating(1); }, 1},
      {"progress", fkProgress, [](TkvTrack& t) { t.SetProgress(-1); }, [](TkvTrack& t) { t.SetProgress(0); }, -1},
      {"track number 2 before 10", fkTrackNo, [](TkvTrack& t) { t.SetTrackNo("2"); },
       [](TkvTrack& t) { t.SetTrackNo("10"); }, -1},
      {"track number 02 equals 2", fkTrackNo, [](TkvTrack& t) { t.SetTrackNo("02"); },
       [](TkvTrack& t) { t.SetTrackNo("2"); }, 0},
      {"track number not a number is 0", fkTrackNo, [](TkvTrack& t) { t.SetTrackNo("A1"); },
       [](TkvTrack& t) { t.SetTrackNo("0"); }, 0},
      {"track number 3/12 is 0", fkTrackNo, [](TkvTrack& t) { t.SetTrackNo("3/12"); },
       [](TkvTrack& t) { t.SetTrackNo("1"); }, -1},
      {"state texts", fkState, [](TkvTrack& t) { t.SetFlags(tfTagNotRead); },
       [](TkvTrack& t) { t.SetFlags(tfFileNotFound); }, 1},
      {"image comes last", fkPicture, [](TkvTrack& t) { t.SetFlags(tfTagHasImage); },
       [](TkvTrack& t) { t.SetFlags(0); }, 1},
      {"both without image", fkPicture, [](TkvTrack& t) { t.SetFlags(tfNewlyAdded); },
       [](TkvTrack& t) { t.SetFlags(0); }, 0},
      {"unknown key", 99, [](TkvTrack& t) { t.SetTitle("a"); }, [](TkvTrack& t) { t.SetTitle("b"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TkvTrack* a = track(c.A);
    TkvTrack* b = track(c.B);
    const int result = TkvDataSource::Compare(*a, *b, c.Key);
    EXPECT_EQ((result > 0) - (result < 0), c.Sign);
    // Swapping the tracks must turn the sign round; a sort with a comparison that breaks this has
    // no defined order.
    const int reverse = TkvDataSource::Compare(*b, *a, c.Key);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.Sign);
  }
}

TEST_F(DataSourceTest, SortingPutsBracketedAlbumsBesideTheirTitleAndTrackNumbersByValue) {
  for (const char* album : {"Abbey Road (Live)", "Abba Gold", "Abbey Road [Remastered]", "Zoo", "Abbey Road"})
    Add({"A", album, album});
  TkvDataSource model(&list);
  model.SetColumnKeys({fkAlbum, fkTrackNo});
  TkvSortFilterProxy proxy;
  proxy.setSourceModel(&model);
  proxy.SetSortKeys({{fkAlbum, Qt::AscendingOrder}});
  // The remastered album compares equal to the plain one and stands first because it was added
  // first. The live album differs and follows both.
  EXPECT_EQ(Column(proxy, 0), QStringList({"Abba Gold", "Abbey Road [Remastered]", "Abbey Road",
                                           "Abbey Road (Live)", "Zoo"}));

  list.Clear();
  for (const char* number : {"10", "2", "x", "1", "02"}) Add({"A", number, "", number});
  // The proxy must take in the new rows before it is asked to sort them by another key.
  QCoreApplication::processEvents();
  proxy.SetSortKeys({{fkTrackNo, Qt::AscendingOrder}});
  EXPECT_EQ(Column(proxy, 1), QStringList({"x", "1", "2", "02", "10"}));
  // Turning the order round does not turn ties round: "2" and "02" are equal and stay in list
  // order both ways.
  proxy.SetSortKeys({{fkTrackNo, Qt::DescendingOrder}});
  EXPECT_EQ(Column(proxy, 1), QStringList({"10", "2", "02", "1", "x"}));
}

TEST_F(DataSourceTest, SortedOrderTakesSeveralKeysAndKeepsTiesInListOrder) {
  const TrackSpec specs[] = {{"b", "2"}, {"A", "1"}, {"a", "3"}, {"B", "2"}, {"a", "1"}};
  for (const TrackSpec& s : specs) Add(s);
  TkvDataSource model(&list);
  // Case is ignored, so rows 1, 2 and 4 share an artist. Their titles 1, 3 and 1 give 1, 4, 2, and
  // rows 0 and 3, equal in both keys, keep list order.
  EXPECT_EQ(model.SortedOrder({{fkArtist, Qt::AscendingOrder}, {fkTitle, Qt::AscendingOrder}}),
            (std::vector<int>{1, 4, 2, 0, 3}));
  EXPECT_EQ(model.SortedOrder({{fkArtist, Qt::DescendingOrder}, {fkTitle, Qt::DescendingOrder}}),
            (std::vector<int>{0, 3, 2, 1, 4}));
  // With rows given, only those are sorted, and ties keep the order given: 4 stays before 2
  // although it comes later in the list.
  EXPECT_EQ(model.SortedOrder({{fkArtist, Qt::AscendingOrder}}, {4, 3, 2}), (std::vector<int>{4, 2, 3}));
  // Without keys all rows tie, which leaves the list order.
  EXPECT_EQ(model.SortedOrder({}), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(DataSourceTest, FilterMatchesTextInTheShownColumnsAndTheQuickFilter) {
  Add({"Queen", "Bohemian Rhapsody", "A Night at the Opera"});
  Add({"Björk", "Jóga", "Homogenic"});
  Add({"queen", "Innuendo", "Innuendo"});
  Add({"Abba", "Queen of Hearts", "Voulez-Vous"});
  TkvDataSource model(&list);
  model.SetColumnKeys({fkArtist, fkTitle});
  struct Case {
    const char* What;
    // Filled by position: text, keys to look in, quick filter pairs, further test. Parts left
    // empty let each row through, and the parts given must all hold.
    TkvRowFilter Filter;
    std::vector<int> Rows;
  };
  const Case cases[] = {
      {"empty", {}, {0, 1, 2, 3}},
      {"text in any shown column", {"QUEEN", {}, {}, {}}, {0, 2, 3}},
      {"only the given keys", {"queen", {fkArtist}, {}, {}}, {0, 2}},
      {"not in hidden fields", {"opera", {}, {}, {}}, {}},
      {"the album when asked", {"opera", {fkAlbum}, {}, {}}, {0}},
      {"non-ASCII letters ignore case", {"JÓGA", {}, {}, {}}, {1}},
      {"quick filter equal", {"", {}, {{fkArtist, "QUEEN"}}, {}}, {0, 2}},
      {"quick filter and text", {"inn", {}, {{fkArtist, "Queen"}}, {}}, {2}},
      {"a further test", {"", {}, {}, [](const TkvTrack& t) { return t.Title().startsWith('J'); }}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Rows are numbers in the list, in list order, and no proxy is involved.
    EXPECT_EQ(model.MatchingRows(c.Filter), c.Rows);
  }
}

// An edit re-sorts and re-filters the proxy only when the row leaves its
// place; either way the proxy ends as a fresh sort and filter would show it.
TEST_F(DataSourceTest, EditsKeepTheProxySortedAndFiltered) {
  for (const char* title : {"b", "d", "f", "h", "j"}) Add({"A", title});
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle, fkArtist});
  TkvSortFilterProxy proxy;
  proxy.setSourceModel(&model);
  QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
  proxy.SetSortKeys({{fkTitle, Qt::AscendingOrder}});
  struct Case {
    const char* What;
    QString Filter;
    // A row of the model, not of the proxy, so it names the same track however the proxy reorders
    // itself.
    int SourceRow;
    int Column;
    QString Value;
    QStringList Shown;
    QStringList AllAfter;  // with the filter cleared
  };
  // The edits add up: the titles go from b d f h j to a e f g hh. In the case of the row that
  // leaves, h becomes g, so with the filter "h" only hh is still shown.
  const Case cases[] = {
      {"stays in place", "", 1, 0, "e", {"b", "e", "f", "h", "j"}, {"b", "e", "f", "h", "j"}},
      {"moves to the end", "", 0, 0, "z", {"e", "f", "h", "j", "z"}, {"e", "f", "h", "j", "z"}},
      {"a column not sorted by", "", 2, 1, "B", {"e", "f", "h", "j", "z"}, {"e", "f", "h", "j", "z"}},
      {"a hidden row moves", "h", 0, 0, "a", {"h"}, {"a", "e", "f", "h", "j"}},
      {"a hidden row comes in", "h", 4, 0, "hh", {"h", "hh"}, {"a", "e", "f", "h", "hh"}},
      {"a shown row leaves", "h", 3, 0, "g", {"hh"}, {"a", "e", "f", "g", "hh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TkvRowFilter filter;
    filter.Text = c.Filter;
    filter.TextKeys = {fkTitle};
    proxy.SetFilter(filter);
    ASSERT_TRUE(model.setData(model.index(c.SourceRow, c.Column), c.Value));
    QCoreApplication::processEvents();
    EXPECT_EQ(Column(proxy, 0), c.Shown);
    // Clearing the filter brings back the hidden rows, and with them the proof that a row edited
    // while hidden was also put in its sorted place.
    proxy.SetFilter({});
    EXPECT_EQ(Column(proxy, 0), c.AllAfter);
  }
}

// The text filter folds the case of letters only: a sign that differs from
// another by the case bit alone is not taken for it.
TEST_F(DataSourceTest, TheTextFilterIgnoresTheCaseOfLettersOnly) {
  {
    TkvListUpdate update(list);
    for (const char* title : {"AC/DC", "Zz Top", "abc", "xaBcAb", "[bracket]", "@home"}) Add({"A", title});
  }
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle});
  struct Case {
    const char* Typed;
    std::vector<int> Rows;
  };
  // The pairs [ and {, and @ and `, differ by the same single bit as a capital and its small
  // letter, so a search that simply ignores that bit would match them. The last needle is one
  // letter longer than the title it resembles, so it must not match past the end.
  for (const Case& c : {Case{"ab", {2, 3}}, Case{"CAB", {3}}, Case{"c/d", {0}}, Case{"dc", {0}}, Case{"{", {}},
                        Case{"[B", {4}}, Case{"@", {5}}, Case{"`", {}}, Case{"p", {1}}, Case{"abcab", {3}},
                        Case{"xabcabx", {}}}) {
    TkvRowFilter filter;
    filter.Text = QString::fromLatin1(c.Typed);
    filter.TextKeys = {fkTitle};
    EXPECT_EQ(model.MatchingRows(filter), c.Rows) << c.Typed;
  }
}

// The texts a filter looks in are searched together, yet a text counts only
// inside one of them: not across two, nor in a text between them that the
// filter does not look in. Long and short texts, needles of every length,
// letters in both cases: the same rows as Qt's own search of each text.
TEST_F(DataSourceTest, TheTextFilterFindsATextOnlyInsideOneOfTheTextsLookedIn) {
  // The fixed seed gives the same tracks and needles in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Six signs only, so random needles really do occur in the texts. The lengths asked for start at
  // 0, so some texts are empty.
  auto text = [&rng](int length) {
    static const QString kLetters = QStringLiteral("aAbB-\u00e9");
    QString out;
    for (int i = 0; i < length; ++i) out += kLetters[int(rng() % kLetters.size())];
    return out;
  };
  {
    TkvListUpdate update(list);
    // A needle made of the end of one text and the start of the next, or
    // sitting in the genre, between the album and the title.
    TkvTrack* seam = Add({"bbb", "ccc", "xxaa"});
    seam->SetGenre(QStringLiteral("Needle"));
    for (int i = 0; i < 300; ++i) {
      TkvTrack* t = Add({text(int(rng() % 40)), text(int(rng() % 90)), text(int(rng() % 20))});
      t->SetGenre(text(int(rng() % 12)));
    }
  }
  TkvDataSource model(&list);
  model.SetColumnKeys(kLibraryKeys);
  // Two texts, one text, and five texts with the file name among them. None of the sets includes
  // the genre, so "needle" must find nothing, even in the track that has it there.
  const std::vector<std::vector<int>> keySets = {
      {fkAlbum, fkTitle}, {fkArtist}, {fkAlbum, fkArtist, fkTitle, fkAlbumArtist, fkFileName}};
  std::vector<QString> needles = {"aabb", "needle", "ab", "Ab-"};
  for (int i = 0; i < 40; ++i) {
    QString needle = text(1 + int(rng() % 18));
    // Leaves the needles in ASCII while the texts keep the accented letter. A needle made of that
    // letter alone becomes empty and is dropped, since an empty text filters nothing.
    needle.remove(QChar(0xe9));
    if (!needle.isEmpty()) needles.push_back(needle);
  }
  std::vector<int> someRows;
  // Every third row from the last to the first: 301 tracks give rows 300, 297 and so on down to 0.
  // Running backwards shows that the result keeps the order of the rows passed in.
  for (int row = list.Count() - 1; row >= 0; row -= 3) someRows.push_back(row);
  for (const std::vector<int>& keys : keySets) {
    for (const QString& needle : needles) {
      std::vector<int> expected, expectedOfSome;
      TkvRowFilter filter;
      filter.Text = needle;
      filter.TextKeys = keys;
      // The yardstick: each text is searched by itself, so a match across two texts cannot occur
      // here.
      auto found = [&](int row) {
        const TkvTrack* t = list.Get(row);
        return std::any_of(keys.begin(), keys.end(), [&](int key) {
          return t->Value(key).toString().contains(needle, Qt::CaseInsensitive);
        });
      };
      for (int row = 0; row < list.Count(); ++row)
        if (found(row)) expected.push_back(row);
      for (int row : someRows)
        if (found(row)) expectedOfSome.push_back(row);
      EXPECT_EQ(model.MatchingRows(filter), expected) << needle.toStdString() << " in " << keys.size() << " texts";
      EXPECT_EQ(model.MatchingRows(filter, someRows), expectedOfSome) << needle.toStdString();
    }
  }
}

// The random pools take the rows the view shows, in its order.
TEST_F(DataSourceTest, TheListsRandomPoolsFollowTheShownRows) {
  AddMany(6);
  // AddMany(6) puts "Title 5" in row 1; a track whose file was not found must stay out of the pool
  // although the view shows it.
  list.Get(1)->SetFlags(tfFileNotFound);
  TkvDataSource model(&list);
  model.SetColumnKeys({fkTitle});
  TkvSortFilterProxy proxy;
  proxy.setSourceModel(&model);
  proxy.SetSortKeys({{fkTitle, Qt::AscendingOrder}});
  TkvRowFilter filter;
  // Hides "Title 3" from the view, so two titles are missing from the pool for two different
  // reasons.
  filter.Extra = [](const TkvTrack& t) { return t.Title() != "Title 3"; };
  proxy.SetFilter(filter);
  list.RebuildRandomPools({});
  std::vector<QString> pool;
  for (const TkvTrack* t : list.RandomPool()) pool.push_back(t->Title());
  // The list holds the titles from 6 down to 1, so the rising order can only have come from the
  // proxy.
  EXPECT_EQ(pool, (std::vector<QString>{"Title 1", "Title 2", "Title 4", "Title 6"}));
}

}  // namespace
