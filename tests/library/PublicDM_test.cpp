/*
 * Checks the public data module obtained from PublicData(): its named track lists, adding and
 * playing files, work on a view's selection, M3U export, play history, saving, and the genre and
 * rating tables. A test fills lists through AddTrack or with files made by MakeFiles, shows them
 * to the module through a TestView, and then looks at list contents, files on disk or the messages
 * a TkvRecorder kept. The module is a shared singleton, so its state lasts until FreeSingletons();
 * the fixture calls that after each test, and loops that need a fresh module call it per case.
 * Posted messages arrive only while events are processed, so tests wait with WaitFor or
 * ProcessEventsFor before they count them.
 */
#include "library/PublicDM.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <thread>

#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "support/TestEnv.h"

namespace {

// Records the broadcasts the module sends and posts.
class TkvRecorder : public TKivoObject {
  Q_OBJECT

 public:
  // Both message kinds go into one vector in order of arrival. Each is copied, because the handler
  // only gets a reference.
  TkvRecorder() {
    for (quint32 msg : {quint32(PM_LISTCHANGED), quint32(PM_STATUSTEXT)})
      SetHandler(msg, [this](TkvMessage& m) { messages.push_back(m); });
  }
  // Returns copies in order of arrival, so a result already taken does not change when more
  // messages come in or the vector is cleared.
  std::vector<TkvMessage> Of(quint32 msg) const {
    std::vector<TkvMessage> found;
    for (const TkvMessage& m : messages)
      if (m.Msg == msg) found.push_back(m);
    return found;
  }
  std::vector<TkvMessage> messages;
};

// A view over a list as a grid would be: track rows and group rows (no track,
// standing for the tracks of their group), a selection in the order it was
// made, and a focused row.
class TestView : public IkvDataView {
 public:
  // Group is read only when Track is null, so a track row is written {t1, {}} and a group row
  // {nullptr, {t1, t2}}.
  struct Row {
    TkvTrack* Track;
    std::vector<TkvTrack*> Group;
  };

  // Takes one row per track present now; tracks added to the list later get no row. The list is
  // kept by reference and must outlive the view. Tests that need group rows replace Rows
  // afterwards.
  explicit TestView(TkvTrackList& list) : m_list(list) {
    for (int i = 0; i < list.Count(); ++i) Rows.push_back({list.Get(i), {}});
  }

  int RowCount() const override { return int(Rows.size()); }
  TkvTrack* RowTrack(int row) const override { return Rows[size_t(row)].Track; }
  TkvTrackList* List() const override { return &m_list; }
  QString ListName() const override { return m_list.Name; }
  QString ListDescription() const override { return m_list.Caption; }
  int SelectedRowCount() const override { return int(Selected.size()); }
  // The index i counts selected rows, not rows of the view: with Selected = {4, 0, 1, 3}, i = 0
  // reads row 4. Tracks are appended, so what out already holds stays.
  void AppendSelectedRowTracks(int i, std::vector<TkvTrack*>& out) const override {
    const Row& row = Rows[size_t(Selected[size_t(i)])];
    if (row.Track)
      out.push_back(row.Track);
    else
      out.insert(out.end(), row.Group.begin(), row.Group.end());
  }
  // Counts tracks rather than rows, repeats included: selecting a group of t1 and t2 together with
  // t1's own row gives 3.
  int SelectedCount() const override {
    std::vector<TkvTrack*> tracks;
    for (int i = 0; i < SelectedRowCount(); ++i) AppendSelectedRowTracks(i, tracks);
    return int(tracks.size());
  }
  // Null has two causes: nothing is focused (Focused is -1), or the focused row is a group row.
  TkvTrack* FocusedTrack() const override { return Focused >= 0 ? Rows[size_t(Focused)].Track : nullptr; }
  // A track without a row leaves the focus where it was. Group rows hold a null Track, so a real
  // track is matched by its own row and not by its group's.
  void FocusTrack(TkvTrack* track) override {
    for (size_t r = 0; r < Rows.size(); ++r)
      if (Rows[r].Track == track) Focused = int(r);
  }
  // The track is fetched first, since FocusedTrack() depends on the row and index that are about
  // to go. Erasing shifts the later rows down, so the old selection indices would point at the
  // wrong rows and are cleared.
  void DeleteFocusedRow() override {
    TkvTrack* track = FocusedTrack();
    if (!track) return;
    Rows.erase(Rows.begin() + Focused);
    Selected.clear();
    Focused = -1;
    m_list.Remove(track);
  }
  void SelectAll() {
    Selected.clear();
    for (int r = 0; r < RowCount(); ++r) Selected.push_back(r);
  }

  std::vector<Row> Rows;
  std::vector<int> Selected;
  int Focused = -1;

 private:
  TkvTrackList& m_list;
};

// Adds straight to the list instead of through the module's AddFileToList, so tests can use paths
// that do not exist on disk and can set up contents before the module's own checks run.
TkvTrack* AddTrack(TkvTrackList& list, const QString& fileName) {
  TkvTrack* track = list.AddNew();
  track->SetFileName(fileName);
  return track;
}

// Keeps list order, so comparisons against it check positions as well as contents.
QStringList FileNames(const TkvTrackList& list) {
  QStringList names;
  for (int i = 0; i < list.Count(); ++i) names << list.Get(i)->FileName();
  return names;
}

// Real (empty) music files in a folder of the test.
QString MakeFiles(const QString& folder, const QStringList& names) {
  // The folder is made without a trailing slash, but the returned path has one, so callers can
  // append a file name directly.
  const QString dir = kvtest::MakeFolder(folder);
  for (const QString& name : names) kvtest::WriteTextFile(dir + QLatin1Char('/') + name, QString());
  return dir + QLatin1Char('/');
}

class PublicDataTest : public ::testing::Test {
 protected:
  // Destroys the module and its lists, so the next test's first PublicData() call builds new ones.
  void TearDown() override { FreeSingletons(); }
};

TEST_F(PublicDataTest, OwnsTheSixNamedListsInOrder) {
  struct Expected {
    const char* name;
    const char* caption;
    const char* file;
    bool unique;
    bool removeOnPlay;
  };
  // The position in this table is the index passed to ListAt(), so the order matters. An empty
  // file name marks a list that has no file of its own.
  const Expected expected[] = {
      {"Database", "Music files", "data/Default.kvd", true, false},
      {"Queue", "Queued records", "data/Queue.kvd", false, true},
      {"Radio", "Radio stations", "data/Radio.kvd", true, false},
      {"CD", "CD tracks", "", true, false},
      {"History", "History records", "", false, false},
      {"Encoder", "Tracks to encode", "", true, false},
  };
  TkvPublicDataModule& data = PublicData();
  for (int i = 0; i < TkvPublicDataModule::ListCount; ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.name);
    TkvTrackList* list = data.ListAt(i);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Name, QLatin1String(e.name));
    EXPECT_EQ(list->Caption, QLatin1String(e.caption));
    // The first character decides: a zero there means an empty name, and then ListFile() must be
    // empty too rather than just the program folder.
    EXPECT_EQ(list->ListFile(), *e.file ? ProgramFolder() + QLatin1String(e.file) : QString());
    EXPECT_EQ(list->Unique, e.unique);
    EXPECT_EQ(list->RemoveOnPlay, e.removeOnPlay);
    EXPECT_TRUE(bool(list->OnChange));
    EXPECT_EQ(data.GetList(QLatin1String(e.name)), list);
  }
  // Valid indices end at ListCount - 1; one past that must give null, and so must an unknown or
  // empty name below. Lookup by name ignores case.
  EXPECT_EQ(data.ListAt(TkvPublicDataModule::ListCount), nullptr);
  EXPECT_EQ(data.GetList(QStringLiteral("queue")), &data.Queue());
  EXPECT_EQ(data.GetList(QStringLiteral("DATABASE")), &data.Database());
  EXPECT_EQ(data.GetList(QStringLiteral("Playlist")), nullptr);
  EXPECT_EQ(data.GetList(QString()), nullptr);
  EXPECT_TRUE(Dispatcher().Names().contains(QStringLiteral("TkvPublicDataModule")));
  EXPECT_TRUE(QFileInfo(ProgramFolder() + QLatin1String("data")).isDir());
  EXPECT_TRUE(QFileInfo(ProgramFolder() + QLatin1String("logs")).isDir());
}

TEST_F(PublicDataTest, LogRotatesAtConstructionAndClosesAtDestruction) {
  const QString home = ProgramFolder();
  // The module does not exist yet, so the folder is made here. The old log must be in place before
  // PublicData() runs, because rotation happens during construction.
  QDir().mkpath(home + QLatin1String("logs"));
  kvtest::WriteTextFile(home + QLatin1String("logs/Application.log"), QStringLiteral("previous run\n"));
  PublicData();
  // The previous run's text has to move to Errors.log while Application.log is started anew.
  EXPECT_EQ(kvtest::ReadTextFile(home + QLatin1String("logs/Errors.log")), QStringLiteral("previous run\n"));
  EXPECT_TRUE(QFile::exists(home + QLatin1String("logs/Application.log")));
  EXPECT_TRUE(LogIsOpen());
  // Written while the module is alive, so that its removal can be put down to the destruction
  // below.
  kvtest::WriteTextFile(home + QLatin1String("log.txt"), QStringLiteral("stray"));

  FreeSingletons();
  EXPECT_FALSE(LogIsOpen());
  EXPECT_FALSE(QFile::exists(home + QLatin1String("log.txt")));
}

TEST_F(PublicDataTest, ListNoticesArePostedAsListChanged) {
  TkvPublicDataModule& data = PublicData();
  auto recorder = TKivoObject::Create<TkvRecorder>();
  // The expected value is the LParam of the message: 1 for a track change, 2 for a list change,
  // and 3 when both are pending.
  struct Case {
    const char* list;
    quint8 pending;
    bool onWorker;
    qintptr expected;
  };
  const Case cases[] = {
      {"Database", TkvTrackList::pcTrackChanged, false, 1},
      {"Queue", TkvTrackList::pcListChanged, false, 2},
      {"Radio", TkvTrackList::pcTrackChanged | TkvTrackList::pcListChanged, false, 3},
      {"History", TkvTrackList::pcListChanged, true, 2},
      {"Encoder", TkvTrackList::pcTrackChanged | TkvTrackList::pcListChanged, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    recorder->messages.clear();
    TkvTrackList* list = data.GetList(QLatin1String(c.list));
    // Captures c by reference, which is sound because the worker thread is joined before the loop
    // moves on to the next case.
    auto deliver = [list, &c] {
      list->SetPendingChanges(c.pending);
      list->Notify(0);
    };
    if (c.onWorker)
      std::thread(deliver).join();
    else
      deliver();
    ASSERT_TRUE(kvtest::WaitFor([&] { return !recorder->Of(PM_LISTCHANGED).empty(); }));
    // WaitFor returns at the first message. The extra time lets a second one turn up, without
    // which the check for exactly one would prove little.
    kvtest::ProcessEventsFor(20);
    const auto got = recorder->Of(PM_LISTCHANGED);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].WParam, ToParam(list));
    EXPECT_EQ(got[0].LParam, c.expected);
  }

  // A real change under an update: one notice carrying both kinds.
  recorder->messages.clear();
  data.CD().BeginUpdate();
  // Adding the track changes the list and setting its title changes the track. The update holds
  // both back until EndUpdate(), so they arrive merged as 3 and not as separate notices.
  AddTrack(data.CD(), QStringLiteral("/cd/Track01.cda"))->SetTitle(QStringLiteral("Intro"));
  data.CD().EndUpdate();
  kvtest::ProcessEventsFor(50);
  const auto got = recorder->Of(PM_LISTCHANGED);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].WParam, ToParam(&data.CD()));
  EXPECT_EQ(got[0].LParam, 3);
}

TEST_F(PublicDataTest, SettingsChangedReappliesTheLookAndFeel) {
  TkvPublicDataModule& data = PublicData();
  EXPECT_TRUE(data.NativeStyle());
  AppSettings().SetNativeStyle(false);
  AppSettings().setProperty("NonNativeStyle", QVariant::fromValue(lfOffice11));
  EXPECT_TRUE(data.NativeStyle());  // only applied when told
  // The effect is checked on the next line without processing events, so the module has to handle
  // this message before SendToAll() returns.
  SendToAll(PM_SETTINGSCHANGED);
  EXPECT_FALSE(data.NativeStyle());
  EXPECT_EQ(data.LookAndFeel(), lfOffice11);
}

TEST_F(PublicDataTest, AddFilesTakesSupportedFilesAndReportsStatus) {
  TkvPublicDataModule& data = PublicData();
  auto recorder = TKivoObject::Create<TkvRecorder>();
  const QString dir = MakeFiles(QStringLiteral("drop"), {"One.mp3", "notes.txt", "Two.ogg"});
  // The text mixes CRLF and LF endings and has a blank line in the middle. The blank line and
  // notes.txt must be passed over without ending the run.
  data.AddFiles(dir + "One.mp3\r\n\r\n" + dir + "notes.txt\n" + dir + "Two.ogg\r\n", &data.Queue(), false);

  // Sent while adding, the clearing text only posted.
  auto status = recorder->Of(PM_STATUSTEXT);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Text, QStringLiteral("Adding files from the Explorer..."));
  EXPECT_EQ(FileNames(data.Queue()), QStringList({dir + "One.mp3", dir + "Two.ogg"}));
  EXPECT_EQ(data.Queue().Get(0)->Owner(), &data.Queue());

  // Waiting processes events, which is what lets the posted second text arrive.
  ASSERT_TRUE(kvtest::WaitFor([&] { return recorder->Of(PM_STATUSTEXT).size() == 2; }));
  status = recorder->Of(PM_STATUSTEXT);
  EXPECT_TRUE(status[1].Text.isEmpty());
}

TEST_F(PublicDataTest, AddFilesWithPlayPlaysTheFirstSupportedFile) {
  const QString dir = MakeFiles(QStringLiteral("play"), {"read-me.txt", "First.flac", "Second.mp3"});
  const QString text = dir + "read-me.txt\n" + dir + "First.flac\n" + dir + "Second.mp3";
  struct Case {
    const char* target;  // "" for none
    QStringList inTarget;
  };
  // The text file comes first in the input, so "first" has to mean the first supported file:
  // First.flac is played in each case. Only the queue loses it, since that list removes a track on
  // play.
  const Case cases[] = {
      {"", {}},
      {"Queue", {dir + "Second.mp3"}},  // the played one leaves the queue
      {"Database", {dir + "First.flac", dir + "Second.mp3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Fetched anew for each case, because FreeSingletons() at the end of the loop body destroyed
    // the previous module.
    TkvPublicDataModule& data = PublicData();
    QStringList played;
    // Takes the place of real playback. The callback writes to a local, which stays alive until
    // the module is freed at the end of the loop body.
    data.PlayRequested = [&played](TkvTrack& t) { played << t.FileName(); };
    TkvTrackList* target = *c.target ? data.GetList(QLatin1String(c.target)) : nullptr;
    data.AddFiles(text, target, true);
    EXPECT_EQ(played, QStringList{dir + "First.flac"});
    // Looks at the other lists as well, so a track played without a target must not be left behind
    // in one of them.
    for (int i = 0; i < TkvPublicDataModule::ListCount; ++i) {
      TkvTrackList* list = data.ListAt(i);
      EXPECT_EQ(FileNames(*list), list == target ? c.inTarget : QStringList()) << list->Name.toStdString();
    }
    FreeSingletons();
  }
}

TEST_F(PublicDataTest, UniqueTargetSkipsFilesItHolds) {
  TkvPublicDataModule& data = PublicData();
  const QString dir = MakeFiles(QStringLiteral("unique"), {"One.mp3", "one.MP3", "Two.mp3"});
  AddTrack(data.Database(), dir + "One.mp3");
  // One.mp3 comes last in the input although the list already holds it, so it must be skipped and
  // keep its first position.
  data.AddFiles(dir + "one.MP3\n" + dir + "Two.mp3\n" + dir + "One.mp3", &data.Database(), false);
  // "one.MP3" is another file than "One.mp3" on Linux.
  EXPECT_EQ(FileNames(data.Database()), QStringList({dir + "One.mp3", dir + "one.MP3", dir + "Two.mp3"}));
}

TEST_F(PublicDataTest, AddFileToListRefusesUnsupportedAndHeldFiles) {
  TkvPublicDataModule& data = PublicData();
  const QString dir = MakeFiles(QStringLiteral("single"), {"Held.mp3", "New.flac", "notes.txt", "noext"});
  AddTrack(data.Database(), dir + "Held.mp3");
  AddTrack(data.Queue(), dir + "Held.mp3");
  struct Case {
    const char* list;
    QString file;
    bool added;
  };
  const Case cases[] = {
      {"Database", dir + "notes.txt", false},
      {"Database", dir + "noext", false},
      {"Database", dir + "Held.mp3", false},
      {"Queue", dir + "Held.mp3", true},  // the queue may hold a file twice
      {"Database", dir + "New.flac", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    TkvTrackList& list = *data.GetList(QLatin1String(c.list));
    // A new track goes to the end, so the old count is also its index. The ASSERT on the count
    // below keeps Get(before) within range.
    const int before = list.Count();
    EXPECT_EQ(data.AddFileToList(c.file, list), c.added);
    ASSERT_EQ(list.Count(), before + (c.added ? 1 : 0));
    if (c.added) {
      EXPECT_EQ(list.Get(before)->FileName(), c.file);
    }
  }
}

TEST_F(PublicDataTest, AddFileToListFromWorkersAddsEachFileOnce) {
  TkvPublicDataModule& data = PublicData();
  constexpr int kFiles = 200;
  // Both threads offer the same 200 paths at once. Looking for a file and adding it must therefore
  // be one step: if both threads could find a path absent, the count would rise above 200, and
  // lost additions would lower it.
  auto work = [&data] {
    for (int i = 0; i < kFiles; ++i)
      data.AddFileToList(QStringLiteral("/music/%1.mp3").arg(i), data.Database());
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(data.Database().Count(), kFiles);
}

TEST_F(PublicDataTest, SelectedTracksTakeGroupsAndKeepEachTrackOnce) {
  TkvPublicDataModule& data = PublicData();
  TkvTrackList& list = data.Database();
  TkvTrack* t1 = AddTrack(list, QStringLiteral("/m/1.mp3"));
  TkvTrack* t2 = AddTrack(list, QStringLiteral("/m/2.mp3"));
  TkvTrack* t3 = AddTrack(list, QStringLiteral("/m/3.mp3"));
  TkvTrack* t4 = AddTrack(list, QStringLiteral("/m/4.mp3"));
  TestView view(list);
  view.Rows = {{nullptr, {t1, t2}}, {t1, {}}, {t2, {}}, {nullptr, {t3, t4}}, {t3, {}}, {t4, {}}};
  // Row 4 gives t3, row 0 gives t1 and t2, row 1 repeats t1, and row 3 repeats t3 and adds t4.
  // Keeping first occurrences yields t3, t1, t2, t4, while ViewTracks goes by row order whatever
  // is selected.
  view.Selected = {4, 0, 1, 3};

  const std::vector<TkvTrack*>& selected = data.SelectedTracks(view);
  EXPECT_EQ(selected, (std::vector<TkvTrack*>{t3, t1, t2, t4}));
  EXPECT_EQ(data.ViewTracks(view), (std::vector<TkvTrack*>{t1, t2, t3, t4}));

  // The returned reference is to a list the module reuses, so the earlier result changes with the
  // next call. A caller that needs to keep a selection must copy it.
  view.Selected = {2};
  EXPECT_EQ(&data.SelectedTracks(view), &selected);  // one list, refilled
  EXPECT_EQ(selected, (std::vector<TkvTrack*>{t2}));
  view.Selected.clear();
  EXPECT_TRUE(data.SelectedTracks(view).empty());
}

TEST_F(PublicDataTest, NextInViewWrapsAroundAndFocuses) {
  TkvPublicDataModule& data = PublicData();
  TkvTrackList& list = data.Database();
  TkvTrack* t1 = AddTrack(list, QStringLiteral("/m/1.mp3"));
  TkvTrack* t2 = AddTrack(list, QStringLiteral("/m/2.mp3"));
  TkvTrack* t3 = AddTrack(list, QStringLiteral("/m/3.mp3"));
  TestView view(list);
  // Row 0 is a group row. Going on from t3 in row 3 wraps to row 0, which has no track of its own,
  // and so ends at t1 in row 1.
  view.Rows = {{nullptr, {t1, t2, t3}}, {t1, {}}, {t2, {}}, {t3, {}}};

  EXPECT_EQ(data.NextInView(t1), nullptr);  // no view attached
  data.AttachView(&view);
  EXPECT_EQ(list.View, &view);
  EXPECT_EQ(data.NextInView(t1), t2);
  EXPECT_EQ(view.FocusedTrack(), t2);
  EXPECT_EQ(data.NextInView(t3), t1);  // past the end and the group row
  EXPECT_EQ(view.FocusedTrack(), t1);

  // The view is a local while the list lives until TearDown, so it is detached before it goes out
  // of scope; otherwise list.View would dangle.
  data.DetachView(&view);
  EXPECT_EQ(list.View, nullptr);
  EXPECT_EQ(data.NextInView(t1), nullptr);
}

TEST_F(PublicDataTest, PlaySelectionPlaysAndQueues) {
  struct Case {
    const char* viewList;
    int mode;
    QStringList played;
    QStringList queue;
  };
  // From another list, mode 0 plays the focused track and queues the rest, while mode 1 queues the
  // whole selection and plays nothing. From the queue itself both modes play the focused track,
  // which then leaves the queue.
  const Case cases[] = {
      {"Database", 0, {"/m/b.mp3"}, {"/m/a.mp3", "/m/c.mp3"}},
      {"Database", 1, {}, {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}},
      {"Queue", 0, {"/m/b.mp3"}, {"/m/a.mp3", "/m/c.mp3"}},
      {"Queue", 1, {"/m/b.mp3"}, {"/m/a.mp3", "/m/c.mp3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.viewList << " mode " << c.mode);
    TkvPublicDataModule& data = PublicData();
    TkvTrackList& list = *data.GetList(QLatin1String(c.viewList));
    for (const char* name : {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}) AddTrack(list, QLatin1String(name));
    QStringList played;
    data.PlayRequested = [&played](TkvTrack& t) { played << t.FileName(); };
    TestView view(list);
    view.SelectAll();
    // Row 1 is b.mp3, in the middle of the selection, so a mix-up of the focused and the first
    // selected track would show.
    view.Focused = 1;

    data.PlaySelection(view, c.mode);
    EXPECT_EQ(played, c.played);
    EXPECT_EQ(FileNames(data.Queue()), c.queue);
    // Queuing from another list must leave that list whole. The queue gets tracks of its own, as
    // the owner check below confirms.
    if (&list != &data.Queue()) {
      EXPECT_EQ(list.Count(), 3);
    }
    for (int i = 0; i < data.Queue().Count(); ++i) EXPECT_EQ(data.Queue().Get(i)->Owner(), &data.Queue());
    FreeSingletons();
  }
}

TEST_F(PublicDataTest, SelectionToEncoderSkipsFilesItHolds) {
  TkvPublicDataModule& data = PublicData();
  AddTrack(data.Database(), QStringLiteral("/m/a.mp3"))->SetArtist(QStringLiteral("Artist"));
  AddTrack(data.Database(), QStringLiteral("/m/b.mp3"));
  AddTrack(data.Encoder(), QStringLiteral("/m/b.mp3"));
  TestView view(data.Database());
  view.SelectAll();
  data.SelectionToEncoder(view);
  // The repeat must change nothing: b.mp3 was there from the start, and a.mp3 came in with the
  // first call.
  data.SelectionToEncoder(view);
  EXPECT_EQ(FileNames(data.Encoder()), QStringList({"/m/b.mp3", "/m/a.mp3"}));
  EXPECT_EQ(data.Encoder().Get(1)->Artist(), QStringLiteral("Artist"));
  // The encoder holds a separate track that carries over the artist, not the library's own object.
  EXPECT_NE(data.Encoder().Get(1), data.Database().Get(0));
}

TEST_F(PublicDataTest, LocatePlayingTrackFocusesItsRow) {
  TkvPublicDataModule& data = PublicData();
  AddTrack(data.Database(), QStringLiteral("/m/a.mp3"));
  TkvTrack* b = AddTrack(data.Database(), QStringLiteral("/m/b.mp3"));
  TestView view(data.Database());
  data.LocatePlayingTrack(view, QStringLiteral("/m/missing.mp3"));
  EXPECT_EQ(view.FocusedTrack(), nullptr);
  data.LocatePlayingTrack(view, QStringLiteral("/m/B.mp3"));
  EXPECT_EQ(view.FocusedTrack(), nullptr) << "another file on Linux";
  data.LocatePlayingTrack(view, QStringLiteral("/m/b.mp3"));
  EXPECT_EQ(view.FocusedTrack(), b);
}

// A file manager on the session bus that records what it was asked to show.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  // These hold the arguments of the latest call, while calls also reveals repeated requests.
  QStringList uris;
  QString startupId;
  int calls = 0;

 public Q_SLOTS:
  // The slot is exported as a D-Bus method, so its name and argument types form the signature
  // callers must match: a string list followed by a string.
  void ShowItems(const QStringList& items, const QString& startup) {
    uris = items;
    startupId = startup;
    ++calls;
  }
};

// A session bus of the test's own, stopped when it goes out of scope.
class PrivateBus {
 public:
  // Without forking, the daemon stays the child process that the destructor can stop. The result
  // is false if it cannot be started or prints nothing within 30 seconds.
  bool Start(const QString& daemon, const QString& address) {
    m_process.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                             QStringLiteral("--nopidfile"), QStringLiteral("--print-address"),
                             QStringLiteral("--address=") + address});
    // It prints its address once it listens.
    return m_process.waitForStarted() && m_process.waitForReadyRead(30000);
  }
  // Asks the daemon to end and kills it only if it is still running after 10 seconds. Nothing is
  // done if it never started or has already ended.
  ~PrivateBus() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) m_process.kill();
  }

 private:
  QProcess m_process;
};

TEST_F(PublicDataTest, OpenInExplorerAsksTheFileManagerToShowTheFile) {
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
  const QString address = QStringLiteral("unix:path=") + kvtest::MakeFolder(QStringLiteral("bus")) +
                          QStringLiteral("/bus.sock");
  PrivateBus bus;
  ASSERT_TRUE(bus.Start(daemon, address));
  // Set before the module is created, so that a session bus connection opened from here on reaches
  // the private daemon and not the user's desktop.
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

  const QString dir = MakeFiles(QStringLiteral("My Music"), {"Two Words.mp3"});
  FakeFileManager fake;
  {
    // The inner block ends this handle's life before disconnectFromBus() below, as Qt keeps a
    // named connection open while handles to it remain.
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("file-manager"));
    ASSERT_TRUE(service.isConnected());
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fake,
                                       QDBusConnection::ExportAllSlots));
    // The object is registered before the name, so whoever sees the service can already call it.
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    TkvPublicDataModule& data = PublicData();
    AddTrack(data.Database(), dir + "Two Words.mp3");
    TestView view(data.Database());
    data.OpenInExplorer(view);  // no focus: nothing
    view.Focused = 0;
    data.OpenInExplorer(view);
    EXPECT_TRUE(kvtest::WaitFor([&] { return fake.calls > 0; }));
    // Leaves time for a second request to show up. The call made without a focused row must not
    // have produced one.
    kvtest::ProcessEventsFor(50);
    EXPECT_EQ(fake.calls, 1);
    // The path must arrive as a file URI with its spaces encoded as %20, both in the folder and in
    // the file name.
    EXPECT_EQ(fake.uris, QStringList{QStringLiteral("file://") + kvtest::TempRoot() +
                                     QStringLiteral("/My%20Music/Two%20Words.mp3")});
    EXPECT_EQ(fake.startupId, QString());
    service.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
}

TEST_F(PublicDataTest, ExportM3UWritesTheSelection) {
  TkvPublicDataModule& data = PublicData();
  TkvTrack* a = AddTrack(data.Database(), QStringLiteral("/music/Ärzte/a.mp3"));
  a->SetArtist(QStringLiteral("Die Ärzte"));
  a->SetTitle(QStringLiteral("Schrei nach Liebe"));
  a->SetDuration(215);
  AddTrack(data.Database(), QStringLiteral("/music/b.mp3"));
  AddTrack(data.Database(), QStringLiteral("/music/not-selected.mp3"));
  TestView view(data.Database());
  // Selected against row order, so the output must list b.mp3 before a.mp3 and leave out the third
  // track.
  view.Selected = {1, 0};
  const QString dir = kvtest::MakeFolder(QStringLiteral("export"));
  const QString m3u = dir + QStringLiteral("/list.m3u");
  // The old file is longer than the new text, so any bytes left over from not truncating it would
  // show in the exact comparison.
  kvtest::WriteTextFile(m3u, QStringLiteral("old content that is longer than the new one... ") +
                                 QString(500, QLatin1Char('x')));

  data.ExportM3U(view, m3u);
  // Lines end in CRLF and the text is UTF-8, where Ä is the two bytes C3 84. A track without
  // artist, title or duration still gets its line, reading "0, - ".
  EXPECT_EQ(kvtest::ReadBytes(m3u), QByteArray("#EXTM3U\r\n"
                                       "#EXTINF:0, - \r\n"
                                       "/music/b.mp3\r\n"
                                       "#EXTINF:215,Die \xC3\x84rzte - Schrei nach Liebe\r\n"
                                       "/music/\xC3\x84rzte/a.mp3\r\n"));
  EXPECT_EQ(AppSettings().LastExportPath(), dir + QLatin1Char('/'));

  const QString other = kvtest::MakeFolder(QStringLiteral("elsewhere")) + QStringLiteral("/none.m3u");
  view.Selected.clear();
  // An empty selection writes no file, yet the chosen folder is still remembered as the last
  // export path.
  data.ExportM3U(view, other);
  EXPECT_FALSE(QFile::exists(other));
  EXPECT_EQ(AppSettings().LastExportPath(), QFileInfo(other).absolutePath() + QLatin1Char('/'));

  // Something has to be selected again, because an empty selection writes nothing and would never
  // reach the failing write.
  view.Selected = {0};
  const QString unwritable = dir + QStringLiteral("/missing-folder/list.m3u");
  // Caught by hand so that the message can be checked for the file's path as well.
  try {
    data.ExportM3U(view, unwritable);
    ADD_FAILURE() << "no error for an unwritable file";
  } catch (const EKivoError& e) {
    EXPECT_TRUE(e.Message().contains(unwritable)) << e.what();
  }
}

TEST_F(PublicDataTest, AppendPlayHistoryAddsStampedLines) {
  TkvPublicDataModule& data = PublicData();
  const QString history = ProgramFolder() + QStringLiteral("PlayHistory.txt");
  ASSERT_FALSE(QFile::exists(history));
  // The outer spaces are part of the titles and must reach the file unchanged.
  const QStringList titles = {QStringLiteral(" Die Ärzte - Westerland "), QStringLiteral(" Second - Song ")};

  const QDateTime before = QDateTime::currentDateTime();
  for (const QString& title : titles) data.AppendPlayHistory(title);
  const QDateTime after = QDateTime::currentDateTime();

  // Every stamp the lines may carry, second by second.
  const QLocale locale = QLocale::system();
  QSet<QString> stamps;
  // Starts at the whole second. From 5.7 s to 6.1 s the steps are then 5.0 and 6.0; starting at
  // 5.7 would go on to 6.7 and leave out second 6.
  for (QDateTime t = before.addMSecs(-before.time().msec()); t <= after; t = t.addSecs(1))
    stamps.insert(locale.toString(t.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                  locale.toString(t.time(), QLocale::LongFormat));

  const QStringList lines = kvtest::ReadTextFile(history).split(QLatin1Char('\n'));
  // Two lines, each ended by a newline, split into three parts, the last of them empty.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[2].isEmpty());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i].toStdString());
    ASSERT_TRUE(lines[i].endsWith(QLatin1String("  ") + titles[i]));
    // Removes the title and the two separating spaces: " Second - Song " has 15 characters, so 17
    // are cut and the stamp remains.
    EXPECT_TRUE(stamps.contains(lines[i].chopped(titles[i].size() + 2)));
  }
}

TEST_F(PublicDataTest, SaveListsWritesModifiedListFilesOnly) {
  TkvPublicDataModule& data = PublicData();
  const QString folder = ProgramFolder() + QStringLiteral("data/");
  // The queue is left untouched, so no file may appear for it. CD, History and Encoder are changed
  // but have no file to go to.
  for (TkvTrackList* list : {&data.Database(), &data.Radio(), &data.CD(), &data.History(), &data.Encoder()})
    AddTrack(*list, QStringLiteral("/m/a.mp3"));
  data.SaveLists();
  // Hidden files are listed too, so a leftover dot file would make the comparison fail.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            QStringList({"Default.kvd", "Radio.kvd"}));

  // Saved lists are not written again until they change.
  QFile::remove(folder + QStringLiteral("Default.kvd"));
  // Now the queue is the changed list. Default.kvd must stay deleted, and Radio.kvd is still there
  // from the first save.
  AddTrack(data.Queue(), QStringLiteral("/m/a.mp3"));
  data.SaveLists();
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden),
            QStringList({"Queue.kvd", "Radio.kvd"}));
}

TEST_F(PublicDataTest, AListThatCannotBeWrittenDoesNotKeepTheOthersFromBeingSaved) {
  TkvPublicDataModule& data = PublicData();
  const QString folder = ProgramFolder() + QStringLiteral("data/");
  // A folder where the library's file belongs stops even root from writing it.
  ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("Default.kvd")));
  AddTrack(data.Database(), QStringLiteral("/m/a.mp3"));
  AddTrack(data.Queue(), QStringLiteral("/m/b.mp3"));
  data.SaveLists();
  EXPECT_GT(QFileInfo(folder + QStringLiteral("Queue.kvd")).size(), 0);
  // The flag must survive the failed write, or a later SaveLists() would take the list for saved
  // and pass over it.
  EXPECT_TRUE(data.Database().Modified()) << "still to be saved";
}

TEST(PublicDataGenres, NamesByNumberAsPublished) {
  const QStringList& names = GenreNames();
  ASSERT_EQ(names.size(), GenreCount);
  // The names are compared letter for letter, so tidying a spelling such as "Psychadelic" or
  // "Bebob" in GenreNames() would fail here.
  const std::pair<int, const char*> expected[] = {
      {0, "Blues"},         {12, "Other"},           {40, "AlternRock"},  {67, "Psychadelic"},
      {79, "Hard Rock"},    {80, "Folk"},            {85, "Bebob"},       {92, "Progessive Rock"},
      {123, "A capella"},   {127, "Drum & Bass"},    {144, "Trash Metal"}, {147, "Synthpop"},
  };
  for (const auto& [number, name] : expected) EXPECT_EQ(names[number], QLatin1String(name)) << number;
  // A set drops repeats, so its size equals the count only if no name occurs twice.
  EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), GenreCount);
}

TEST(PublicDataGenres, LookupTables) {
  const std::vector<TkvLookupRow>& genres = GenreTable();
  ASSERT_EQ(genres.size(), size_t(GenreCount));
  QSet<int> ids;
  for (size_t i = 0; i < genres.size(); ++i) {
    ids.insert(genres[i].ID);
    // A row's ID is the genre number and not its position in the table, because the rows are
    // sorted by description.
    EXPECT_EQ(genres[i].Description, GenreNames()[genres[i].ID]);
    if (i > 0) {
      // Strictly less, so names that differ only in case count as duplicates and fail.
      EXPECT_LT(QString::compare(genres[i - 1].Description, genres[i].Description, Qt::CaseInsensitive), 0)
          << genres[i].Description.toStdString();
    }
  }
  EXPECT_EQ(ids.size(), GenreCount);
  EXPECT_EQ(genres.front().Description, QStringLiteral("A capella"));
  EXPECT_EQ(genres.back().Description, QStringLiteral("Vocal"));

  const std::vector<TkvLookupRow>& ratings = RatingTable();
  ASSERT_EQ(ratings.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    // Unlike the genres, ratings stay in numeric order, so position and ID agree.
    EXPECT_EQ(ratings[size_t(i)].ID, i);
    EXPECT_EQ(ratings[size_t(i)].Description, RatingName(TkvRatingType(i)));
  }
  // Compares addresses: the module must hand out the shared tables themselves, not copies.
  EXPECT_EQ(&PublicData().tblGenres(), &genres);
  EXPECT_EQ(&PublicData().tblRatings(), &ratings);
  // This test does not use the fixture, so it has to free the module it created itself.
  FreeSingletons();
}

}  // namespace

#include "PublicDM_test.moc"
