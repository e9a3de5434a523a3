/*
 * Runs the library's background maintainer for real: list files and tagged audio go in, and the
 * results are read back from the disk, the track flags, the application log and the messages the
 * maintainer broadcasts. The fixture makes its listener before the maintainer, so the notices of
 * the first load are heard too. Start switches the periodic jobs off before loading, which leaves
 * a test with the job it asks for. Jobs end in their own time, so results are mostly awaited with
 * WaitFor, and a last wait for an idle maintainer or a green state comes before data that a job
 * could still change.
 */
#include "library/DBMaintainer_kv.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <unistd.h>

#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/DataSource_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/Mutagen.h"
#include "support/TestEnv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"

namespace {

// Hears the maintainer's broadcasts as any window would.
class Listener : public TKivoObject {
 public:
  // A copy of one message, kept because the message itself is only lent to the handler. What the
  // two numbers mean depends on Msg: with PM_TAGSTATE WParam is the save state, with
  // PM_LISTCHANGED it is the list.
  struct Notice {
    quint32 Msg;
    qintptr WParam;
    qintptr LParam;
    QString Text;
  };
  Listener() {
    // One handler serves all four messages, so Heard keeps them in the order they came, across
    // kinds.
    for (quint32 msg : {PM_LISTCHANGED, PM_TAGSTATE, PM_TASKTEXT, PM_PROGRESS})
      SetHandler(msg, [this](TkvMessage& m) {
        Heard.push_back({m.Msg, m.WParam, m.LParam, m.Text});
        // The callback gets a reference into Heard, so it must not clear or extend that vector
        // while it still reads the notice.
        if (OnNotice) OnNotice(Heard.back());
      });
  }
  // Runs inside the message handler, so a test can look at the maintainer's state at the very
  // moment of a notice, which polling afterwards would miss.
  std::function<void(const Notice&)> OnNotice;
  // Returns copies, so a result stays as it was while further notices arrive.
  std::vector<Notice> Of(quint32 msg) const {
    std::vector<Notice> found;
    for (const Notice& n : Heard)
      if (n.Msg == msg) found.push_back(n);
    return found;
  }
  // Repeats are kept: two edits before a save may give unsaved, unsaved, saving, saved.
  std::vector<int> TagStates() const {
    std::vector<int> states;
    for (const Notice& n : Of(PM_TAGSTATE)) states.push_back(int(n.WParam));
    return states;
  }
  // Tests clear this once set up, so that the notices of loading do not count towards what they
  // check.
  std::vector<Notice> Heard;
};

// Reads the file anew at each call, so it can be polled while jobs are still logging.
QString LogText() { return kvtest::ReadTextFile(ProgramFolder() + "logs/Application.log"); }

// A short MP3 made by lame, tagged by eyeD3.
QString TaggedMp3(const QString& folder, const QString& name, const QString& title) {
  const QString path = folder + "/" + name;
  kvtest::MakeTone(path, 440, 0.3);
  // EXPECT, as an ASSERT returns without a value and so does not compile in a function that
  // returns a string.
  EXPECT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "--to-v2.3", "-a", "Artist", "-t", title, path}), 0);
  return path;
}

class DBMaintainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTagHooks();
    // Must exist before the maintainer starts loading, or the first PM_LISTCHANGED notices go
    // unheard.
    listener = TKivoObject::Create<Listener>();
  }
  void TearDown() override {
    // The listener goes first, so it is no longer there to hear anything sent while the singletons
    // are freed.
    listener.reset();
    FreeSingletons();
  }

  // Starts the maintainer as the program does, with every periodic job off
  // unless a test turns it on, and waits for the lists to load.
  TkvDBMaintainer& Start(bool waitLoaded = true) {
    // Asked for before the maintainer, so the lists are there by the time it works on them.
    PublicData();
    TkvDBMaintainer& m = DBMaintainer();
    // The three jobs are on by default, so they are switched off before the load starts rather
    // than after it.
    m.SetAutoSave(false);
    m.SetFileCheck(false);
    m.SetTagRefresh(false);
    m.LoadLists();
    if (waitLoaded) {
      // Loaded alone is not enough, as the load job may still be winding up; a job started then
      // would be postponed.
      EXPECT_TRUE(kvtest::WaitFor([&m] { return m.Loaded() && !m.Busy(); }));
    }
    return m;
  }

  // The name has to be set before the tags are read from the file it points to. Afterwards the
  // title is the file's own, so a later SetTitle is a real change.
  TkvTrack* AddTrack(TkvTrackList& list, const QString& file) {
    TkvTrack* track = list.AddNew();
    track->SetFileName(file);
    ReadTrackTags(&list, *track);
    return track;
  }

  TkvObjectPtr<Listener> listener;
};

// Writes a list file through a list of its own, without the maintainer, so it must run before
// Start to be loaded. The named files need not exist; the title is taken from the name, so
// "/m/a.mp3" gets the title "a".
void SaveList(const QString& file, const QStringList& names) {
  TkvTrackList list;
  list.SetListFile(file);
  for (const QString& name : names) {
    TkvTrack* t = list.AddNew();
    t->SetFileName(name);
    t->SetTitle(QFileInfo(name).baseName());
  }
  list.SaveToFile();
}

TEST_F(DBMaintainerTest, ListsLoadInTheOrderQueueRadioDatabaseWithOneNoticeEach) {
  const QString data = ProgramFolder() + "data/";
  // The lists hold one, two and three tracks, so a file loaded into the wrong list shows in the
  // counts.
  SaveList(data + "Queue.kvd", {"/m/q.mp3"});
  SaveList(data + "Radio.kvd", {"http://radio.example/a", "http://radio.example/b"});
  SaveList(data + "Default.kvd", {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"});
  kvtest::WriteTextFile(data + "UpperCaseWords.txt", "ABBA\r\n");

  TkvDBMaintainer& m = Start();
  TkvPublicDataModule& lists = PublicData();
  EXPECT_EQ(lists.Queue().Count(), 1);
  EXPECT_EQ(lists.Radio().Count(), 2);
  EXPECT_EQ(lists.Database().Count(), 3);
  EXPECT_TRUE(m.WordListsLoaded());
  EXPECT_TRUE(WordLists().UpperCaseWords.contains("ABBA"));

  // WParam carries the list as a pointer, which FromParam turns back. Comparing the whole vector
  // checks the order, and that no list is announced twice.
  std::vector<std::pair<QString, qintptr>> notices;
  for (const auto& n : listener->Of(PM_LISTCHANGED))
    notices.emplace_back(FromParam<TkvTrackList>(n.WParam)->Name, n.LParam);
  const std::vector<std::pair<QString, qintptr>> expected = {{"Queue", 2}, {"Radio", 2}, {"Database", 2}};
  EXPECT_EQ(notices, expected);
  EXPECT_TRUE(listener->Of(PM_TASKTEXT).empty()) << "the loader shows no status";
  // Unchanged lists of the current version are not written again.
  EXPECT_FALSE(lists.Database().Modified());
}

// The change a second before the save: red at once, yellow while the save
// runs, green when all is written, and the file holds the new title.
TEST_F(DBMaintainerTest, AChangedTitleReachesTheFileAboutASecondLater) {
  const QString folder = kvtest::FreshFolder();
  const QString file = TaggedMp3(folder, "song.mp3", "Old");
  QDir().mkpath(ProgramFolder() + "tmp");
  // Both files are laid down before Start, so they are there whenever the clean-up runs; of the
  // two, just the .tmp file may go.
  kvtest::WriteTextFile(ProgramFolder() + "tmp/left.tmp", "x");
  kvtest::WriteTextFile(ProgramFolder() + "tmp/keep.txt", "x");
  Start();
  TkvTrack* track = AddTrack(PublicData().Database(), file);
  ASSERT_EQ(track->Title(), "Old");
  // Forgets the notices of loading and adding, so the first tag state heard is the one this edit
  // causes.
  listener->Heard.clear();

  QElapsedTimer clock;
  clock.start();
  track->SetTitle("New");
  ASSERT_TRUE(kvtest::WaitFor([&] { return !listener->TagStates().empty(); }));
  EXPECT_EQ(listener->TagStates().front(), TkvDBMaintainer::tsUnsaved);
  // Red is broadcast while the file is still untouched, as the save waits for its pause to end.
  EXPECT_EQ(kvtest::Id3Title(file), "Old");
  ASSERT_TRUE(kvtest::WaitFor([&] { return listener->TagStates().back() == TkvDBMaintainer::tsSaved; }, 10000));
  // The bound lies 100 ms under the full second, which leaves room for a timer that fires slightly
  // early.
  EXPECT_GE(clock.elapsed(), 900) << "saved after the second's pause, not at once";
  // Every notice of the change repeats red; the colours follow each other so.
  std::vector<int> colours = listener->TagStates();
  // std::unique drops only neighbouring repeats: red, red, yellow, green becomes red, yellow,
  // green, while red, yellow, red, green stays four long and fails.
  colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
  EXPECT_EQ(colours, (std::vector<int>{TkvDBMaintainer::tsUnsaved, TkvDBMaintainer::tsSaving, TkvDBMaintainer::tsSaved}));
  EXPECT_EQ(kvtest::Id3Title(file), "New");
  EXPECT_FALSE(track->HasFlag(tfTagNotSaved));

  const auto texts = listener->Of(PM_TASKTEXT);
  // An ASSERT, since the two lines below index into the vector. The second, empty text is what
  // clears the status.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text, "Saving tags...");
  EXPECT_EQ(texts[1].Text, "");
  const QString log = LogText();
  EXPECT_TRUE(log.contains(QRegularExpression(R"(\[DBMaintainer\] +Saving tags in the background)"))) << log.toStdString();
  // The spelling is that of the logged text; changed here alone, it would no longer match.
  EXPECT_TRUE(log.contains("Succes! Saved the tags"));
  EXPECT_TRUE(log.contains("Clean-up the temp directory"));
  EXPECT_FALSE(QFile::exists(ProgramFolder() + "tmp/left.tmp"));
  EXPECT_TRUE(QFile::exists(ProgramFolder() + "tmp/keep.txt"));
}

// FLAC, Ogg, Opus and M4A files: the job writes them once the user allows
// it, and leaves them alone before.
TEST_F(DBMaintainerTest, TheTagSaveWritesOtherFormatsOnlyWhenAllowed) {
  const QString folder = kvtest::FreshFolder();
  struct Format {
    const char* name;
    QStringList encoder;
    const char* titleKey;
  } formats[] = {{"song.flac", {"-c:a", "flac"}, "TITLE"},
                 {"song.opus", {"-c:a", "libopus"}, "TITLE"},
                 {"song.m4a", {"-c:a", "aac"}, "\u00a9nam"}};
  auto titleOf = [](const QString& path, const char* key) {
    QByteArray out;
    kvtest::RunProgram("/usr/bin/python3", {kvtest::OtherTagsScript(), "dump", path}, &out);
    const QJsonArray values =
        QJsonDocument::fromJson(out).object().value("tags").toObject().value(QString::fromUtf8(key)).toArray();
    return values.isEmpty() ? QStringLiteral("<none>") : values.first().toString();
  };
  Start();
  std::vector<TkvTrack*> tracks;
  for (const Format& f : formats) {
    const QString path = folder + "/" + f.name;
    ASSERT_EQ(kvtest::RunProgram("ffmpeg", QStringList{"-v", "error", "-f", "lavfi", "-i", "sine=d=0.5"} + f.encoder +
                                               QStringList{path}),
              0);
    tracks.push_back(AddTrack(PublicData().Database(), path));
    tracks.back()->SetTitle("Edited");
  }
  // A fixed wait, as there is no event to wait for when nothing should happen. 2500 ms is well
  // past the second after which a save would have begun.
  kvtest::ProcessEventsFor(2500);
  for (size_t i = 0; i < tracks.size(); ++i) {
    // Read-only does not discard the edit: the track stays marked as unsaved, and the second half
    // of the test builds on that.
    EXPECT_TRUE(tracks[i]->HasFlag(tfTagReadOnly));
    EXPECT_TRUE(tracks[i]->HasFlag(tfTagNotSaved));
    EXPECT_EQ(titleOf(folder + "/" + formats[i].name, formats[i].titleKey), "<none>");
  }

  TagSettings().SetWriteOtherFormats(true);
  // The broadcast makes the maintainer take up the new setting. No title is set again, so what
  // gets written is the edit that was pending all along.
  PostToAll(PM_TAGSETTINGSCHANGED, 0, 0);
  for (size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(formats[i].name);
    EXPECT_TRUE(kvtest::WaitFor([&] { return !tracks[i]->HasFlag(tfTagNotSaved); }, 10000));
    EXPECT_FALSE(tracks[i]->HasFlag(tfTagReadOnly));
    EXPECT_EQ(titleOf(folder + "/" + formats[i].name, formats[i].titleKey), "Edited");
  }
}

TEST_F(DBMaintainerTest, ThePlayingFileIsWrittenOnlyWhenItNoLongerPlays) {
  const QString folder = kvtest::FreshFolder();
  const QString playing = TaggedMp3(folder, "playing.mp3", "Old");
  const QString other = TaggedMp3(folder, "other.mp3", "Old");
  TkvDBMaintainer& m = Start();
  // Short delays bring the retries into the test: at 300 ms, the 1000 ms wait further down spans
  // several of them.
  m.SetRetryDelays(300, 300);
  TkvTrackList& db = PublicData().Database();
  TkvTrack* a = AddTrack(db, playing);
  TkvTrack* b = AddTrack(db, other);
  PlayingTrack().SetTrack(a);
  ASSERT_EQ(PlayingTrack().FileName(), playing);

  a->SetTitle("Played Title");
  b->SetTitle("Other Title");
  // The other file is written although the playing one comes before it in the list, so a file in
  // use does not hold up the rest.
  ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::Id3Title(other) == "Other Title"; }, 10000));
  ASSERT_TRUE(kvtest::WaitFor([&] { return LogText().contains("Warning! Unable to save all tags, will try again later"); }));
  EXPECT_EQ(kvtest::Id3Title(playing), "Old");
  EXPECT_TRUE(a->HasFlag(tfTagNotSaved));
  // The state falls back to red after the partly successful save, because one track is still
  // pending.
  EXPECT_EQ(listener->TagStates().back(), TkvDBMaintainer::tsUnsaved);
  // Still playing at the retries.
  kvtest::ProcessEventsFor(1000);
  EXPECT_EQ(kvtest::Id3Title(playing), "Old");

  // Nothing is edited after this. The pending flag alone makes a later retry write the title.
  PlayingTrack().Clear();
  ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::Id3Title(playing) == "Played Title"; }, 10000)) << LogText().toStdString();
  ASSERT_TRUE(kvtest::WaitFor([&] { return listener->TagStates().back() == TkvDBMaintainer::tsSaved; }));
  EXPECT_FALSE(a->HasFlag(tfTagNotSaved));
}

// An edit made in a grid goes through the track's setters, so the tag save
// writes it like any other change.
TEST_F(DBMaintainerTest, TitleAndRatingEditedInAGridAreSavedToTheFile) {
  const QString file = TaggedMp3(kvtest::FreshFolder(), "song.mp3", "Old Title");
  Start();
  TkvTrackList& db = PublicData().Database();
  TkvTrack* track = AddTrack(db, file);
  ASSERT_EQ(track->Title(), "Old Title");

  TkvDataSource model(&db);
  // The order of the keys sets the column numbers used below: 0 is the title, 1 the rating.
  model.SetColumnKeys({fkTitle, fkRating});
  TkvSortFilterProxy view;  // something follows the model, as a view would
  view.setSourceModel(&model);
  const int row = model.RowOf(track);
  ASSERT_GE(row, 0);
  ASSERT_TRUE(model.setData(model.index(row, 0), "Edited Grid Title"));
  ASSERT_TRUE(model.setData(model.index(row, 1), 5));

  ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::Id3Title(file) == "Edited Grid Title"; }, 10000))
      << LogText().toStdString();
  // The default of -1 keeps a missing frame from reading as a rating of 0.
  EXPECT_EQ(kvtest::Id3Frame(file, "POPM", TkvTags::KivoUser).value("rating").toInt(-1), 5);
  // The title can be in the file before the job has broadcast its end, so the green state and the
  // cleared flag need a wait of their own.
  ASSERT_TRUE(kvtest::WaitFor([&] {
    return !listener->TagStates().empty() && listener->TagStates().back() == TkvDBMaintainer::tsSaved;
  }));
  EXPECT_FALSE(track->HasFlag(tfTagNotSaved));
  EXPECT_EQ(model.index(row, 0).data().toString(), "Edited Grid Title");
}

// A file check finds the deleted file; with auto-remove its track leaves
// every checked list. A radio station is never missing; a folder that cannot
// be looked into is logged and its track kept.
TEST_F(DBMaintainerTest, AFileCheckFindsADeletedFileAndAutoRemoveTakesItOut) {
  const QString folder = kvtest::FreshFolder();
  const QString gone = TaggedMp3(folder, "gone.mp3", "Gone");
  const QString kept = TaggedMp3(folder, "kept.mp3", "Kept");
  // A folder that links to itself: the system cannot look into it.
  ASSERT_EQ(::symlink("loop", QFile::encodeName(folder + "/loop").constData()), 0);
  const QString unreachable = folder + "/loop/song.mp3";

  TkvDBMaintainer& m = Start();
  TkvPublicDataModule& data = PublicData();
  // The same two files go into three lists, to show that the removal reaches each of them and not
  // just the database.
  for (TkvTrackList* list : {&data.Database(), &data.Queue(), &data.History()}) {
    list->AddNew()->SetFileName(gone);
    list->AddNew()->SetFileName(kept);
  }
  data.Database().AddNew()->SetFileName(unreachable);
  TkvTrack* radio = data.Database().AddNew();
  radio->SetFileName("http://radio.invalid/stream");
  radio->SetFormat("RADIO");
  // Deleted only after the lists hold it, so it is the check that has to find out.
  ASSERT_TRUE(QFile::remove(gone));
  listener->Heard.clear();

  // Removal and interval are set before the check is switched on, so the first check already runs
  // with them.
  m.SetFileCheckAutoRemove(true);
  m.SetFileCheckInterval(200);
  m.SetFileCheck(true);
  ASSERT_TRUE(kvtest::WaitFor([&] { return LogText().contains("Succes! Removed missing files from the databases"); }, 10000));
  // Switched off first and then waited for, so no further check begins and no job alters the lists
  // while they are read below.
  m.SetFileCheck(false);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !m.Busy(); }));

  for (TkvTrackList* list : {&data.Queue(), &data.History()}) {
    ASSERT_EQ(list->Count(), 1) << list->Name.toStdString();
    EXPECT_EQ(list->Get(0)->FileName(), kept);
  }
  QStringList files;
  for (int i = 0; i < data.Database().Count(); ++i) files << data.Database().Get(i)->FileName();
  // The database held gone, kept, unreachable and the station; the three that stay keep their
  // order.
  EXPECT_EQ(files, QStringList({kept, unreachable, "http://radio.invalid/stream"}));
  // Not being able to look into a folder is not proof that a file is missing, so the unreachable
  // track must not carry the flag either.
  for (int i = 0; i < data.Database().Count(); ++i) EXPECT_FALSE(data.Database().Get(i)->HasFlag(tfFileNotFound));

  const QString log = LogText();
  EXPECT_TRUE(log.contains("Checking the databases for missing files"));
  EXPECT_TRUE(log.contains("Succes! Checked the databases for missing files"));
  EXPECT_TRUE(log.contains("Removing missing files from the databases"));
  EXPECT_TRUE(log.contains("Warning! Cannot look into " + folder + "/loop")) << log.toStdString();
  const auto texts = listener->Of(PM_TASKTEXT);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front().Text, "Checking files...");
  const auto progress = listener->Of(PM_PROGRESS);
  ASSERT_FALSE(progress.empty());
  // Progress has to finish at 100 in LParam, even though tracks were taken out on the way.
  EXPECT_EQ(progress.back().WParam, 0);
  EXPECT_EQ(progress.back().LParam, 100);
}

// A file that vanishes before its tags are saved is logged; the others are
// written and the indicator goes green (a missing file has nothing to save).
TEST_F(DBMaintainerTest, AFileThatVanishesBeforeTheTagSaveIsLoggedAndTheSaveGoesOn) {
  const QString folder = kvtest::FreshFolder();
  const QString gone = TaggedMp3(folder, "gone.mp3", "Old");
  const QString kept = TaggedMp3(folder, "kept.mp3", "Old");
  Start();
  TkvTrackList& db = PublicData().Database();
  TkvTrack* a = AddTrack(db, gone);
  TkvTrack* b = AddTrack(db, kept);
  a->SetTitle("New");
  b->SetTitle("New");
  // The file goes within the pause between edit and save, so the job meets a track that has a
  // pending title but no file.
  ASSERT_TRUE(QFile::remove(gone));
  ASSERT_TRUE(kvtest::WaitFor([&] { return !listener->TagStates().empty() &&
                                           listener->TagStates().back() == TkvDBMaintainer::tsSaved; }, 10000));
  EXPECT_EQ(kvtest::Id3Title(kept), "New");
  // The missing file is flagged and does not keep the state red, unlike a playing file, which
  // stays pending and is tried again.
  EXPECT_TRUE(a->HasFlag(tfFileNotFound));
  EXPECT_TRUE(LogText().contains("Warning! File not found, its tags are not saved: " + gone));
}

TEST_F(DBMaintainerTest, TagRefreshReadsTagsWhoseFileChanged) {
  const QString folder = kvtest::FreshFolder();
  const QString file = TaggedMp3(folder, "song.mp3", "Before");
  TkvDBMaintainer& m = Start();
  TkvTrack* track = AddTrack(PublicData().Database(), file);
  ASSERT_EQ(track->Title(), "Before");
  // Another tagger changes the file; its time moves on.
  ASSERT_EQ(kvtest::RunProgram("eyeD3", {"--quiet", "-t", "After", file}), 0);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  // Set a minute ahead, since the retag may follow the first write so closely that the two times
  // would hardly differ. Qt needs the file open to set its time.
  f.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
  f.close();

  m.SetTagRefreshInterval(200);
  m.SetTagRefresh(true);
  ASSERT_TRUE(kvtest::WaitFor([&] { return LogText().contains("Succes! Refreshed the tags"); }, 10000));
  m.SetTagRefresh(false);
  // The new title can only come from the file, as the test never sets it on the track.
  EXPECT_EQ(track->Title(), "After");
  EXPECT_FALSE(track->HasFlag(tfTagNotSaved)) << "read, not edited";
  EXPECT_TRUE(LogText().contains("Refreshing the tags"));
}

TEST_F(DBMaintainerTest, AutoSaveWritesTheModifiedLists) {
  TkvDBMaintainer& m = Start();
  PublicData().Database().AddNew()->SetFileName("/m/a.mp3");
  const QString file = ProgramFolder() + "data/Default.kvd";
  // Shows that the file found later was made by the auto-save and not by the load.
  ASSERT_FALSE(QFile::exists(file));
  m.SetAutoSaveInterval(200);
  m.SetAutoSave(true);
  ASSERT_TRUE(kvtest::WaitFor([&] { return LogText().contains("Succes! Auto-saved the databases"); }, 10000));
  m.SetAutoSave(false);
  // A separate list reads the file back, so the check does not lean on what is in memory.
  TkvTrackList back;
  back.SetListFile(file);
  back.LoadFromFile();
  ASSERT_EQ(back.Count(), 1);
  EXPECT_TRUE(LogText().contains("Auto-saving the databases"));
  const auto texts = listener->Of(PM_TASKTEXT);
  // A lower bound, as the 200 ms timer may come round again before the job is switched off.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text, "Saving Databases...");
}

// A damaged library file loads in part; the next save keeps the damaged file
// beside the new one first, and says so.
TEST_F(DBMaintainerTest, ADamagedListIsNotSavedOverItsFileBeforeTheDamagedCopyIsKept) {
  const QString file = ProgramFolder() + "data/Default.kvd";
  SaveList(file, {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"});
  QByteArray bytes = kvtest::ReadBytes(file);
  // Five bytes off the end spoil the last of three tracks, so two are expected to load.
  bytes.chop(5);
  ASSERT_TRUE(kvtest::WriteBytes(file, bytes));

  TkvDBMaintainer& m = Start();
  TkvTrackList& db = PublicData().Database();
  EXPECT_EQ(db.Count(), 2);
  EXPECT_TRUE(db.Damaged());
  // Gives the list a change to save. Two loaded tracks and this one make the three read back at
  // the end.
  db.AddNew()->SetFileName("/m/d.mp3");
  // Works while the periodic auto-save is off, as Start left it.
  m.SaveListsNow();
  ASSERT_TRUE(kvtest::WaitFor([&] { return LogText().contains("Succes! Auto-saved the databases"); }, 10000));

  const QString kept = file + "." + QDate::currentDate().toString("yyyy-MM-dd") + ".damaged";
  // Compared with the shortened bytes, so the kept copy has to be the damaged file exactly as it
  // was found.
  EXPECT_TRUE(kvtest::ReadBytes(kept) == bytes);
  EXPECT_TRUE(LogText().contains("Warning! List Database did not load whole: its damaged file is kept as " + kept));
  TkvTrackList back;
  back.SetListFile(file);
  back.LoadFromFile();
  EXPECT_EQ(back.Count(), 3);
  EXPECT_FALSE(back.Damaged());
}

// A job due while another runs waits and then runs: the file check that
// comes due while a large library loads starts only after the load.
TEST_F(DBMaintainerTest, AJobDueWhileAnotherRunsIsPostponed) {
  QStringList names;
  // So many tracks keep the load busy long enough for a check with a 10 ms interval to come due in
  // the middle of it.
  for (int i = 0; i < 100000; ++i) names << QString("/m/%1.mp3").arg(i);
  SaveList(ProgramFolder() + "data/Default.kvd", names);
  // -1 means no check has begun yet, 0 that it began before the lists were loaded, 1 that it began
  // after.
  int loadedAtCheck = -1;
  // Set before Start, so the very first check cannot slip by. Only the first one is recorded;
  // later checks find the value already set.
  listener->OnNotice = [&loadedAtCheck](const Listener::Notice& n) {
    if (n.Msg == PM_TASKTEXT && n.Text == "Checking files..." && loadedAtCheck < 0)
      loadedAtCheck = DBMaintainer().Loaded() ? 1 : 0;
  };
  // Does not wait for the load, as the check has to come due while it runs.
  TkvDBMaintainer& m = Start(false);
  m.SetRetryDelays(50, 50);
  m.SetFileCheckInterval(10);
  m.SetFileCheck(true);
  ASSERT_TRUE(kvtest::WaitFor([&] { return loadedAtCheck >= 0; }, 20000));
  m.SetFileCheck(false);
  EXPECT_EQ(loadedAtCheck, 1);
  EXPECT_EQ(PublicData().Database().Count(), 100000);
  // The check goes through 100000 files that do not exist, hence the long limit; the test should
  // not end with a job still running.
  ASSERT_TRUE(kvtest::WaitFor([&] { return !m.Busy(); }, 60000));
}

// StopJobs ends a running check at its next track and returns once no job
// runs; the end handler still runs.
TEST_F(DBMaintainerTest, StopJobsEndsTheRunningJob) {
  QStringList names;
  for (int i = 0; i < 100000; ++i) names << QString("/m/%1.mp3").arg(i);
  SaveList(ProgramFolder() + "data/Default.kvd", names);
  TkvDBMaintainer& m = Start();
  // Starts a check at once although the periodic one is off, and the many tracks keep it running
  // until StopJobs is called.
  m.CheckFilesNow();
  EXPECT_TRUE(m.Busy());
  m.StopJobs();
  // Asserted without a wait, since StopJobs may return only when the job has ended.
  EXPECT_FALSE(m.Busy());
  EXPECT_FALSE(m.JobRunning(TkvDBMaintainer::TkvJob::jbFileCheck));
  // The closing line is logged for a check cut short as well, which shows that its end handler
  // ran.
  EXPECT_TRUE(LogText().contains("Succes! Checked the databases for missing files"));
}

TEST_F(DBMaintainerTest, SettingsAreKeptInTheirSection) {
  // Start is not used here, as it would switch off the very defaults this test checks.
  TkvDBMaintainer& m = DBMaintainer();
  EXPECT_EQ(m.SettingsName(), "DBMaintainer");
  EXPECT_TRUE(m.Persistent());
  EXPECT_TRUE(m.AutoSave());
  EXPECT_TRUE(m.FileCheck());
  EXPECT_TRUE(m.TagRefresh());
  EXPECT_FALSE(m.FileCheckAutoRemove());
  // In milliseconds, so 15 minutes; the two intervals checked at the end are 5 and 10 minutes.
  EXPECT_EQ(m.AutoSaveInterval(), 900000);
  m.SetAutoSaveInterval(123456);
  m.SetFileCheckAutoRemove(true);
  m.SaveSettings();
  // The next call to DBMaintainer has to build a new object, which can know the changed values
  // only from the saved settings. The reference m is dead from here on.
  FreeSingleton<TkvDBMaintainer>();
  TkvDBMaintainer& again = DBMaintainer();
  EXPECT_EQ(again.AutoSaveInterval(), 123456);
  EXPECT_TRUE(again.FileCheckAutoRemove());
  EXPECT_EQ(again.FileCheckInterval(), 300000);
  EXPECT_EQ(again.TagRefreshInterval(), 600000);
  EXPECT_TRUE(again.AutoSave());
}

}  // namespace

// Chosen tracks are written in the order given; the first file that cannot be
// written ends the save, and the ones after it keep their pending tags.
TEST_F(DBMaintainerTest, ASaveOfChosenTracksStopsAtTheFirstFileItCannotWrite) {
  const QString folder = kvtest::FreshFolder();
  QStringList files;
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"}) files << TaggedMp3(folder, name, "Old");
  TkvDBMaintainer& m = Start();
  // A minute's delay keeps retries out of the test, so what is seen comes from the one save asked
  // for.
  m.SetRetryDelays(60000, 60000);
  TkvTrackList& db = PublicData().Database();
  std::vector<TkvTrack*> tracks;
  for (const QString& file : files) tracks.push_back(AddTrack(db, file));
  // Written in the order asked, not the list's: d, c, b, a.
  std::reverse(tracks.begin(), tracks.end());
  for (TkvTrack* track : tracks) track->SetTitle("New");
  const QByteArray before = kvtest::ReadBytes(files[1]);
  // Held in an optional so that the lock can be lifted by reset before the test ends.
  std::optional<kvtest::ImmutableFile> locked(std::in_place, files[1]);
  if (!locked->On) GTEST_SKIP() << "chattr +i does not work here";
  std::optional<TkvTagSaveOutcome> outcome;
  // The outcome arrives through the callback after the call has returned, so the optional stays
  // empty until then.
  m.SaveTracksNow(db, tracks, [&outcome](const TkvTagSaveOutcome& o) { outcome = o; });
  ASSERT_TRUE(kvtest::WaitFor([&] { return outcome.has_value(); }, 20000));
  locked.reset();
  // d and c are written, b fails and a is never reached. Failed holds one name because the save
  // stops there.
  EXPECT_EQ(outcome->Written, (QStringList{files[3], files[2]}));
  EXPECT_EQ(outcome->Failed, files[1]);
  EXPECT_EQ(outcome->Pending, QStringList{files[0]});
  EXPECT_EQ(kvtest::Id3Title(files[3]), "New");
  EXPECT_EQ(kvtest::Id3Title(files[2]), "New");
  // The whole file is compared, not just its title, so a half-made write would show.
  EXPECT_EQ(kvtest::ReadBytes(files[1]), before);
  EXPECT_EQ(kvtest::Id3Title(files[0]), "Old");
  EXPECT_TRUE(tracks[2]->HasFlag(tfTagNotSaved));
  EXPECT_TRUE(tracks[3]->HasFlag(tfTagNotSaved));
  // The failed file is tried again only after the retry delay.
  kvtest::ProcessEventsFor(1500);
  EXPECT_EQ(kvtest::Id3Title(files[0]), "Old");
}
