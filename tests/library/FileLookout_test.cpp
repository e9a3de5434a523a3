/*
 * Runs the folder search against real files in fresh temporary folders and checks the tracks
 * added, the signals, the list notices and the log. Two layers are driven: a scan called directly
 * on the test's own thread with event callbacks and an atomic stop flag, and the lookout, which
 * walks on a second thread and emits signals. The searches fill either a local list or the shared
 * database, whose notices the fixture's listener records. The listener exists before a test
 * touches the singletons and is released before they are freed.
 */
#include "library/FileLookout_kv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/AppSettings_kv.h"
#include "core/Core_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/TestEnv.h"
#include "tags/Tags_kv.h"

namespace {

// Hears PM_LISTCHANGED as any window would.
class Listener : public TKivoObject {
 public:
  Listener() {
    SetHandler(PM_LISTCHANGED, [this](TkvMessage& m) { Heard.push_back({m.WParam, m.LParam}); });
  }
  // WParam carries the address of the changed list, so counting by address keeps notices about
  // other lists out of the result.
  int For(const TkvTrackList& list) const {
    int n = 0;
    for (const auto& h : Heard)
      if (h.first == qintptr(&list)) ++n;
    return n;
  }
  std::vector<std::pair<qintptr, qintptr>> Heard;
};

QString LogText() { return kvtest::ReadTextFile(ProgramFolder() + "logs/Application.log"); }

// Copies the master to folder/name (folders made as needed); with size, cut
// to that many bytes.
QString PutMp3(const QString& folder, const QString& name, qint64 size = -1) {
  const QString path = folder + "/" + name;
  QDir().mkpath(QFileInfo(path).absolutePath());
  // QFile::copy refuses to overwrite an existing target, so a leftover of the same name has to go
  // first.
  QFile::remove(path);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns a QString.
  EXPECT_TRUE(QFile::copy(kvtest::TaggedMasterMp3(), path)) << path.toStdString();
  if (size >= 0) {
    // Cutting the tail leaves the head of the master in place. The tests use this to stand on both
    // sides of the size limit: 5120 bytes is skipped, 5121 is added.
    EXPECT_TRUE(QFile::resize(path, size));
  }
  return path;
}

// The names are sorted because the order of the tracks follows the walk through the folders, which
// no test should depend on.
QStringList FileNames(const TkvTrackList& list) {
  QStringList names;
  for (int i = 0; i < list.Count(); ++i) names << list.Get(i)->FileName();
  names.sort();
  return names;
}

class FileLookoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qputenv("KIVO_MESSAGE_LOG", QFile::encodeName(kvtest::TempRoot() + "/messages.log"));
    InstallTagHooks();
    listener = TKivoObject::Create<Listener>();
  }
  void TearDown() override {
    listener.reset();
    FreeSingletons();
  }
  TkvObjectPtr<Listener> listener;
};

// The expected list is built from the table itself: eight of the eleven rows are marked as added,
// so the search must return 8. A new row needs no other change in the test.
TEST_F(FileLookoutTest, SearchAddsTheMusicBelowTheFolderWithOneNotice) {
  const QString dir = kvtest::FreshFolder();
  struct Case {
    const char* name;
    qint64 size;  // -1: the whole file
    bool added;
  } cases[] = {
      {"top.mp3", -1, true},
      {"Album/one.mp3", -1, true},
      {"Album/Deeper/two.mp3", -1, true},
      {".hidden.mp3", -1, true},
      {".Hidden Folder/three.mp3", -1, true},
      {"Case/Song.mp3", -1, true},
      {"Case/song.mp3", -1, true},  // another file on Linux
      {"edge/at-limit.mp3", 5120, false},
      {"edge/above-limit.mp3", 5121, true},
      {"edge/tiny.mp3", 100, false},
      {"notes.txt", -1, false},
  };
  QStringList expected;
  for (const Case& c : cases) {
    // The text file gets the same MP3 bytes as the others, so it is turned down for its name and
    // not for its content.
    const QString path = PutMp3(dir, c.name, c.size);
    if (c.added) expected << path;
  }
  // Sorted the same way as FileNames sorts, since the two lists are compared element by element.
  expected.sort();

  TkvPublicDataModule& data = PublicData();
  TkvFileLookout& lookout = FileLookout();
  std::vector<int> counts;
  QStringList texts;
  QObject::connect(&lookout, &TkvFileLookout::CountChanged, [&](int count, const QString& text) {
    counts.push_back(count);
    texts << text;
  });
  bool started = false, finished = false;
  QObject::connect(&lookout, &TkvFileLookout::SearchStarted, [&] { started = true; });
  QObject::connect(&lookout, &TkvFileLookout::SearchFinished, [&](int, bool cancelled) {
    finished = true;
    EXPECT_FALSE(cancelled);
  });
  EXPECT_EQ(lookout.CountText(), "0");

  // Search returns when the walk is over, so the flags, counts and texts filled by the signal
  // handlers can be checked right after it.
  EXPECT_EQ(lookout.Search(data.Database(), dir), expected.size());
  EXPECT_TRUE(started);
  EXPECT_TRUE(finished);
  EXPECT_EQ(FileNames(data.Database()), expected);
  // Fatal, because back() on an empty vector in the next lines would be undefined.
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), expected.size());
  // The text starts with the count, two spaces and "in", then the time: for this folder "8  in ",
  // ending in " seconds".
  EXPECT_TRUE(texts.back().startsWith(QString::number(expected.size()) + "  in ")) << texts.back().toStdString();
  EXPECT_TRUE(texts.back().endsWith(" seconds"));
  const TkvTrack* track = data.Database().FindByFile(dir + "/Album/one.mp3");
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->Artist(), "Artist");
  EXPECT_EQ(track->Title(), "Title");
  // The tags are read during the search itself: artist and title are there as soon as it returns,
  // and the flag for unread tags is gone.
  EXPECT_FALSE(track->HasFlag(tfTagNotRead));

  // The wait goes on for its full time instead of ending at the first notice, so a second one
  // would also arrive and be counted.
  kvtest::ProcessEventsFor(200);
  EXPECT_EQ(listener->For(data.Database()), 1);
  const QString log = LogText();
  // The pattern allows any number of spaces between the bracketed name and the text. The folder is
  // escaped because a path may hold characters, such as a dot, that mean something in a pattern.
  EXPECT_TRUE(log.contains(QRegularExpression("\\[FileLookout\\] +Started searching for new files in path: " +
                                               QRegularExpression::escape(dir))))
      << log.toStdString();
  EXPECT_TRUE(log.contains(QString("Finished searching for new files, found: %1").arg(expected.size())));

  // A second search finds nothing new and sends no notice.
  listener->Heard.clear();
  EXPECT_EQ(lookout.Search(data.Database(), dir), 0);
  EXPECT_EQ(data.Database().Count(), expected.size());
  kvtest::ProcessEventsFor(100);
  EXPECT_EQ(listener->For(data.Database()), 0);
  EXPECT_TRUE(LogText().contains("Finished searching for new files, found: 0"));
}

TEST_F(FileLookoutTest, AFolderOnlyOfSmallFilesAddsNothing) {
  const QString dir = kvtest::FreshFolder();
  // 5120 bytes is exactly the limit, and a file has to be larger than that to be added.
  for (int i = 0; i < 3; ++i) PutMp3(dir, QString("small%1.mp3").arg(i), 5120);
  TkvTrackList list;
  list.Unique = true;
  EXPECT_EQ(FileLookout().Search(list, dir), 0);
  EXPECT_EQ(list.Count(), 0);
}

// Two real files sit behind five links. A walk that did not remember the folders it had visited
// would go round Album/Inner/up/Inner/up and so on, and would meet each file many times.
TEST_F(FileLookoutTest, FoldersReachedTwiceThroughLinksAreScannedOnceAndTheWalkEnds) {
  const QString dir = kvtest::FreshFolder();
  PutMp3(dir, "Album/one.mp3");
  PutMp3(dir, "Album/Inner/two.mp3");
  // A relative target is resolved from the folder that holds the link, so ".." in Inner leads to
  // Album.
  ASSERT_EQ(::symlink("..", QFile::encodeName(dir + "/Album/Inner/up").constData()), 0);  // a link to a parent
  ASSERT_EQ(::symlink(QFile::encodeName(dir).constData(), QFile::encodeName(dir + "/Album/root").constData()), 0);
  ASSERT_EQ(::symlink("Album", QFile::encodeName(dir + "/link1").constData()), 0);  // two links to one folder
  ASSERT_EQ(::symlink("Album", QFile::encodeName(dir + "/link2").constData()), 0);
  // A link to a link: link3 leads over link2 to Album, so the folder has to be recognised by where
  // the chain ends and not by the first target.
  ASSERT_EQ(::symlink("link2", QFile::encodeName(dir + "/link3").constData()), 0);

  TkvTrackList list;
  list.Unique = true;
  EXPECT_EQ(FileLookout().Search(list, dir), 2);
  ASSERT_EQ(list.Count(), 2);
  // Each file once, under whichever path reached its folder first.
  const QStringList names = FileNames(list);
  // The pattern ties down just the last part of the path, so Album/one.mp3 and link1/one.mp3 both
  // pass, but not both together.
  EXPECT_EQ(names.filter(QRegularExpression("/one\\.mp3$")).size(), 1) << names.join(' ').toStdString();
  EXPECT_EQ(names.filter(QRegularExpression("/two\\.mp3$")).size(), 1) << names.join(' ').toStdString();
}

TEST_F(FileLookoutTest, WhatCannotBeReadIsLoggedAndTheSearchGoesOn) {
  const QString dir = kvtest::FreshFolder();
  PutMp3(dir, "a/good.mp3");
  PutMp3(dir, "b/also-good.mp3");
  ASSERT_EQ(::symlink("/nonexistent/gone.mp3", QFile::encodeName(dir + "/a/dangling.mp3").constData()), 0);
  ASSERT_EQ(::symlink("/nonexistent/folder", QFile::encodeName(dir + "/a/dangling-folder").constData()), 0);
  // Opening a pipe for reading blocks until someone writes to it, which would hang the search. It
  // is neither added nor counted: the two problems below are the two dangling links.
  ASSERT_EQ(::mkfifo(QFile::encodeName(dir + "/a/pipe.mp3").constData(), 0600), 0);  // never opened

  TkvFileLookout& lookout = FileLookout();
  std::vector<Qt::HANDLE> logThreads;
  QStringList lines;
  // The callback also runs on the walk's thread and takes no lock. The test reads both containers
  // after Search has returned, when the walk has ended.
  lookout.LogLine = [&](const QString& text) {
    lines << text;
    logThreads.push_back(QThread::currentThreadId());
  };
  TkvTrackList list;
  list.Unique = true;
  EXPECT_EQ(lookout.Search(list, dir), 2);
  EXPECT_EQ(lookout.Problems(), 2);
  const QString all = lines.join("\n");
  EXPECT_TRUE(all.contains("Warning! Cannot read \"" + dir + "/a/dangling.mp3\": No such file or directory"))
      << all.toStdString();
  EXPECT_TRUE(all.contains("Warning! Cannot read \"" + dir + "/a/dangling-folder\""));
  EXPECT_TRUE(all.contains("Finished searching for new files, found: 2"));
  // The walk ran on a thread of its own: the problems were logged there.
  ASSERT_GE(logThreads.size(), 2u);
  EXPECT_NE(logThreads[1], QThread::currentThreadId());

  // A folder that is not there: logged, nothing added, the search ends.
  lines.clear();
  EXPECT_EQ(lookout.Search(list, dir + "/missing"), 0);
  // The folder is logged with a slash at its end although it was passed without one.
  EXPECT_TRUE(lines.join("\n").contains("Error! Cannot read folder \"" + dir + "/missing/\": No such file or directory"))
      << lines.join("\n").toStdString();
}

// Uses the scan directly instead of the lookout, so the callback runs inside Scan and the file
// disappears at a fixed point, after the listing and before it is read.
TEST_F(FileLookoutTest, AFileThatVanishesDuringTheScanIsLoggedAndTheRestIsAdded) {
  const QString dir = kvtest::FreshFolder();
  PutMp3(dir, "first/one.mp3");
  const QString doomed = PutMp3(dir, "second/doomed.mp3");
  PutMp3(dir, "second/kept.mp3");
  QStringList lines;
  TkvTrackList list;
  list.Unique = true;
  TkvScanEvents events;
  // The folder is listed before it is announced: the file goes after that.
  events.FolderEntered = [&](const QString& folder) {
    // Folders are announced with a closing slash, so the comparison needs it too.
    if (folder.endsWith("/second/")) QFile::remove(doomed);
  };
  events.LogLine = [&](const QString& text) { lines << text; };
  TkvFolderScan scan(list, events);
  std::atomic<bool> stop{false};
  scan.Scan(dir, stop);
  EXPECT_EQ(scan.Count(), 2);
  EXPECT_EQ(scan.Problems(), 1);
  EXPECT_TRUE(lines.join("\n").contains("Warning! Cannot read \"" + doomed + "\"")) << lines.join("\n").toStdString();
  EXPECT_NE(list.FindByFile(dir + "/second/kept.mp3"), nullptr);
  EXPECT_EQ(list.FindByFile(doomed), nullptr);
}

TEST_F(FileLookoutTest, StoppingTheScanKeepsWhatWasFound) {
  const QString dir = kvtest::FreshFolder();
  for (int i = 0; i < 10; ++i) PutMp3(dir, QString("f%1.mp3").arg(i));
  TkvTrackList list;
  std::atomic<bool> stop{false};
  TkvScanEvents events;
  events.FileAdded = [&](int count) {
    // The flag is raised from inside the third addition and the scan looks at it before the next
    // file, so exactly 3 of the 10 files are in the list.
    if (count == 3) stop = true;
  };
  TkvFolderScan scan(list, events);
  scan.Scan(dir, stop);
  EXPECT_EQ(scan.Count(), 3);
  EXPECT_EQ(list.Count(), 3);
}

TEST_F(FileLookoutTest, CancelKeepsWhatWasFoundWritesNoFinishedLineAndSendsOneNotice) {
  const QString dir = kvtest::FreshFolder();
  // Two digits with a leading zero, such as f07.mp3.
  for (int i = 0; i < 60; ++i) PutMp3(dir, QString("f%1.mp3").arg(i, 2, 10, QChar('0')));
  TkvPublicDataModule& data = PublicData();
  TkvFileLookout& lookout = FileLookout();
  bool cancelledSeen = false;
  // Cancels at the first count that is reported. The walk is on another thread and may add more
  // files before it sees this, so the test asks for at least one track and compares the list with
  // the returned number.
  QObject::connect(&lookout, &TkvFileLookout::CountChanged, [&](int, const QString&) { lookout.Cancel(); });
  QObject::connect(&lookout, &TkvFileLookout::SearchFinished,
                   [&](int, bool cancelled) { cancelledSeen = cancelled; });
  const int found = lookout.Search(data.Database(), dir);
  EXPECT_TRUE(cancelledSeen);
  EXPECT_TRUE(lookout.Cancelled());
  EXPECT_GE(found, 1);
  EXPECT_EQ(data.Database().Count(), found);
  kvtest::ProcessEventsFor(200);
  EXPECT_EQ(listener->For(data.Database()), 1);
  const QString log = LogText();
  EXPECT_TRUE(log.contains("Started searching for new files in path: "));
  EXPECT_FALSE(log.contains("Finished searching")) << log.toStdString();
}

// The three hooks tie the lookout to the maintainer, so that a search holds the maintainer's place
// for a job. The test samples the maintainer from inside the search, at each reported count.
TEST_F(FileLookoutTest, MaintenanceJobsWaitWhileTheSearchRuns) {
  const QString dir = kvtest::FreshFolder();
  for (int i = 0; i < 20; ++i) PutMp3(dir, QString("f%1.mp3").arg(i));
  TkvPublicDataModule& data = PublicData();
  TkvDBMaintainer& m = DBMaintainer();
  // Saving and tag refresh are off so that the file check is the one job competing with the
  // search.
  m.SetAutoSave(false);
  m.SetTagRefresh(false);
  // Comes due all the time; while the search runs it is postponed.
  m.SetFileCheckInterval(20);
  m.SetFileCheck(true);
  m.LoadLists();  // the search waits for the lists to load
  TkvFileLookout& lookout = FileLookout();
  lookout.TryBeginJob = [&m] { return m.BeginOutsideJob(); };
  lookout.EndJob = [&m] { m.EndOutsideJob(); };
  lookout.StopJobs = [&m] { m.StopJobs(); };
  std::vector<bool> busy;
  QObject::connect(&lookout, &TkvFileLookout::CountChanged, [&](int, const QString&) {
    // Samples go in as pairs: even positions hold whether the maintainer is busy, odd ones whether
    // the file check runs. The loop below steps by two for that reason.
    busy.push_back(m.Busy());
    busy.push_back(m.JobRunning(TkvDBMaintainer::TkvJob::jbFileCheck));
    // 30 ms is longer than the 20 ms interval, so the check comes due at least once in here.
    kvtest::ProcessEventsFor(30);  // the file check's timer fires meanwhile
  });
  EXPECT_EQ(lookout.Search(data.Database(), dir), 20);
  // Switched off before the last check, since a file check started after the search would make the
  // maintainer busy again.
  m.SetFileCheck(false);
  EXPECT_TRUE(m.Loaded());
  ASSERT_FALSE(busy.empty());
  for (size_t i = 0; i < busy.size(); i += 2) {
    EXPECT_TRUE(busy[i]) << "the maintainer is busy with the search";
    EXPECT_FALSE(busy[i + 1]) << "no job runs during the search";
  }
  EXPECT_FALSE(m.Busy());
}

// An empty answer from the browser means no choice: nothing is searched and the remembered path
// stays. A chosen folder is remembered and searched.
TEST_F(FileLookoutTest, SearchMusicAsksForAFolderAndRemembersIt) {
  const QString dir = kvtest::FreshFolder();
  PutMp3(dir, "one.mp3");
  TkvPublicDataModule& data = PublicData();
  TkvFileLookout& lookout = FileLookout();
  AppSettings().SetLastSearchPath("/start/here");
  QString askedFrom;
  lookout.BrowseFolder = [&](const QString& start) {
    askedFrom = start;
    return QString();  // the user closed the browser
  };
  lookout.SearchMusic();
  EXPECT_EQ(askedFrom, "/start/here");
  EXPECT_EQ(data.Database().Count(), 0);
  EXPECT_EQ(AppSettings().LastSearchPath(), "/start/here");

  lookout.BrowseFolder = [&](const QString&) { return dir; };
  lookout.SearchMusic();
  EXPECT_EQ(AppSettings().LastSearchPath(), dir);
  EXPECT_EQ(FileNames(data.Database()), QStringList{dir + "/one.mp3"});
}

TEST_F(FileLookoutTest, FinalizingDuringASearchStopsItAndKeepsWhatWasFound) {
  const QString dir = kvtest::FreshFolder();
  for (int i = 0; i < 40; ++i) PutMp3(dir, QString("f%1.mp3").arg(i, 2, 10, QChar('0')));
  TkvPublicDataModule& data = PublicData();
  TkvFileLookout& lookout = FileLookout();
  bool ended = false;
  QObject::connect(&lookout, &TkvFileLookout::SearchFinished, [&](int, bool) { ended = true; });
  ASSERT_TRUE(lookout.StartSearch(data.Database(), dir));
  EXPECT_TRUE(lookout.Searching());
  EXPECT_FALSE(lookout.StartSearch(data.Database(), dir)) << "one search at a time";
  lookout.Finalize();
  EXPECT_FALSE(lookout.Searching());
  EXPECT_TRUE(ended);
  // How far the walk got before it was stopped varies from run to run, so the list is compared
  // with the lookout's own count and not with a fixed number.
  EXPECT_EQ(data.Database().Count(), lookout.Count());
  EXPECT_EQ(lookout.Search(data.Database(), dir), 0) << "no search after the end";
}

TEST_F(FileLookoutTest, ShutdownStopsASearchBeforeTheMaintainerWaitsForItsJobs) {
  const QString dir = kvtest::FreshFolder();
  for (int i = 0; i < 200; ++i) PutMp3(dir, QString("f%1.mp3").arg(i, 3, 10, QChar('0')));
  Core().Startup();
  // The jobs begun by the startup must be over, otherwise the search would compete with them and
  // the later check for an idle maintainer would say less.
  ASSERT_TRUE(kvtest::WaitFor([] { return DBMaintainer().Loaded() && !DBMaintainer().Busy(); }));
  TkvFileLookout& lookout = FileLookout();
  ASSERT_TRUE(lookout.StartSearch(PublicData().Database(), dir));
  // Also ends when the search is already over, so a quick walk does not run into the timeout. The
  // check for cancellation below then tells the two apart.
  ASSERT_TRUE(kvtest::WaitFor([&] { return lookout.Count() > 0 || !lookout.Searching(); }));
  Core().Shutdown();
  EXPECT_FALSE(lookout.Searching());
  EXPECT_TRUE(lookout.Cancelled()) << "stopped, not waited for";
  EXPECT_FALSE(DBMaintainer().Busy());
  EXPECT_EQ(PublicData().Database().Count(), lookout.Count());
  Core().Finish();
}

}  // namespace
