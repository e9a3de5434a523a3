// The command set: every command as the table gives it, the enabling rules
// against a list view stand-in announced through the bus, and operations run
// through their commands on the real engine (on the silent device, which
// keeps real time) and through real key events on the main window.
#include "ui/CommandsDM.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Version_kv.h"
#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Core_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Singletons_kv.h"
#include "library/DataView_kv.h"
#include "library/FileLookout_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/PlaybackFiles.h"
#include "support/PlaybackServices.h"
#include "support/TestEnv.h"
#include "ui/MainFrm.h"
#include "ui/pictures/Pictures_kv.h"

namespace {

// What the commands see of a list view: a list name, a focused track and the
// selected tracks.
class StandInView : public IkvDataView {
 public:
  // The list is optional and borrowed. Without one the view has no rows, which is enough for the
  // enabling rules, as the tests then set only the name, the focus and the selection.
  // ListCommandsActOnTheActiveView passes the real library list.
  explicit StandInView(QString name, TkvTrackList* list = nullptr) : Name(std::move(name)), m_list(list) {}

  int RowCount() const override { return m_list ? m_list->Count() : 0; }
  TkvTrack* RowTrack(int row) const override { return m_list ? m_list->Get(row) : nullptr; }
  TkvTrackList* List() const override { return m_list; }
  QString ListName() const override { return Name; }
  QString ListDescription() const override { return Name; }
  int SelectedRowCount() const override { return int(Selected.size()); }
  // Each selected row stands for a single track, so the row count and the track count of the
  // selection agree. The index is not checked: it must lie between 0 and SelectedRowCount() - 1.
  void AppendSelectedRowTracks(int i, std::vector<TkvTrack*>& out) const override {
    out.push_back(Selected[size_t(i)]);
  }
  int SelectedCount() const override { return int(Selected.size()); }
  TkvTrack* FocusedTrack() const override { return Focused; }
  // Storing the pointer is all that happens here, which lets a test read back where a command
  // moved the focus.
  void FocusTrack(TkvTrack* track) override { Focused = track; }
  void DeleteFocusedRow() override {}

  // The tests write these fields directly. The tracks are not owned, so they must outlive the time
  // the view is announced as active, and a change after the announcement needs another update
  // before the commands reflect it.
  QString Name;
  TkvTrack* Focused = nullptr;
  std::vector<TkvTrack*> Selected;

 private:
  TkvTrackList* m_list;
};

// A view that is also a window object, as the grids are.
class WidgetView : public QObject, public StandInView {
 public:
  WidgetView() : StandInView(QStringLiteral("Database")) {}
};

// Runs the posted messages, then the update they asked for.
void Settle() {
  // Delivering comes first: until the posted messages are handled no update may have been asked
  // for, and the wait below would end at once on a false UpdatePending().
  QCoreApplication::sendPostedEvents();
  // A failed ASSERT in a helper marks the test as failed but returns from the helper only, so the
  // calling test still runs on.
  ASSERT_TRUE(kvtest::WaitFor([] { return !Commands().UpdatePending(); }, 2000));
}

// Null announces that no view is active. The parameter type matters for WidgetView: with QObject
// as its first base, its IkvDataView part sits at another address than the object itself, and the
// conversion happens here, before ToParam gets the pointer.
void Announce(IkvDataView* view) {
  PostToAll(PM_ACTIVEVIEW, ToParam(view));
  Settle();
}

TkvCommandsDataModule& C() { return Commands(); }

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address names a socket that does not exist, so no sound server is reached. It has to be
    // set before playback starts, and CommandsPlaybackTest therefore starts its services after
    // this SetUp.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    // The result is dropped: the call is there so that the command module is reached before a test
    // posts messages meant for it.
    C();
  }
  void TearDown() override {
    // The singletons go before the log closes, the reverse of SetUp, so whatever they write while
    // going still finds the log open. Freeing them per test is also what lets a later test expect
    // an empty library at its start.
    FreeSingletons();
    CloseLog();
  }
};

// With the services of playback running.
class CommandsPlaybackTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base comes first because it sets the sound environment and opens the log that the
    // services start with.
    CommandsTest::SetUp();
    kvtest::StartPlaybackServices();
  }

  static QString Tone(const QString& name, double seconds) { return kvtest::MediaTone(name, 440, seconds); }
  // With set true this waits until at least one of the given bits is on, with set false until all
  // of them are off. Starting a track takes time, so tests wait here instead of reading the state
  // right after the command.
  static bool WaitState(quint16 bits, bool set) {
    return kvtest::WaitFor([=] { return bool(Engine().State() & bits) == set; }, 8000);
  }
};

// The expected values of one action. An empty string is itself an expectation: no category, no
// status tip or no shortcut. The shortcut is written in Qt's portable form, such as "Ctrl+Alt+S".
struct CommandRow {
  const char* Name;
  const char* Category;
  const char* Caption;
  const char* Hint;
  const char* Shortcut;
  int Picture;
  bool Checkable;
};

// The command table, in its order; the pictures are our choice per command.
const CommandRow kCommandTable[] = {
    {"actExitKivo", "File", "E&xit", "", "Alt+F4", piExit, false},
    {"actSearchMusic", "File", "&Search music...", "Open the search music dialog", "", piSearch, false},
    {"actAddFiles", "File", "&Add files...", "", "", piAddFiles, false},
    {"actBack", "Player", "&Back", "Play previous track", "Ctrl+B", piBack, false},
    {"actPlay", "Player", "&Play", "Start or restart playback", "Ctrl+P", piPlay, true},
    {"actPause", "Player", "P&ause", "Pause playback", "", piPause, true},
    {"actStop", "Player", "&Stop", "Stop playback", "Ctrl+S", piStop, false},
    {"actStopAfterCurrent", "Player", "Stop after &current", "", "Ctrl+Alt+S", piNone, true},
    {"actNext", "Player", "&Next", "Play next track", "Ctrl+N", piNext, false},
    {"actReset", "Player", "&Reset player", "", "Ctrl+R", piNone, false},
    {"actMute", "Player", "&Mute", "Toggle mute on or off", "Ctrl+M", piMuteOff, true},
    {"actSmartVolume", "Player", "Smart &volume", "Toggle SmartVolume on or off", "Ctrl+O", piSmartVol, true},
    {"actRepeatSong", "Player", "Repeat song", "Repeat current track", "", piRepeatOne, true},
    {"actRepeatAll", "Player", "Repeat All", "Repeat all songs", "", piRepeatAll, true},
    {"actSendMail", "Help", "Send &mail...", "", "", piBugMail, false},
    {"actVersion", "Help", KIVO_VERSION_TEXT, "", "", piNone, false},
    {"actCheckForUpdate", "Help", "Check for &update", "", "", piOnline, false},
    {"actKivoSupport", "Help", "Kivo &support...", "Get Online Support", "", piAbout, false},
    {"actKivoWebsite", "Help", "Kivo &website...", "Go to the Kivo homepage", "", piOnline, false},
    {"actPlayFocusedTrack", "List", "&Play selection", "", "", piPlay, false},
    {"actSelectionToQueue", "List", "&Enqueue selection", "", "", piDocumentAdd, false},
    {"actLocatePlayingTrack", "List", "&Locate playing track", "", "", piFind, false},
    {"actOpenInExplorer", "List", "&Open file in Explorer...", "", "", piFolder, false},
    {"actOnlineInfo", "List", "&Get online info for selection...", "", "", piAlbumInfo, false},
    {"actSelectionToEncoder", "List", "Copy selection to Encode&r...", "", "", piRec, false},
    {"actSelectionToM3U", "List", "Export selection to M&3U", "", "", piSave, false},
    {"actCheckFiles", "Tools", "&Check for missing files", "", "", piGearRun, false},
    {"actSaveTags", "Tools", "Save &tags", "", "", piSaveAll, false},
    {"actRefreshTags", "Tools", "&Refresh tag info", "", "", piRefresh, false},
    {"actOrganize", "Tools", "&Organize music files...", "", "", piMagicWand, false},
    {"actRemoveMissingFiles", "Tools", "Remove &missing files", "", "", piGarbage, false},
    {"actHideKivo", "", "Hide", "Hide Kivo", "", piNone, false},
    {"actShowKivo", "", "Show", "Show Kivo", "", piNone, false},
    {"actAddPlayingTrackToLog", "", "Add playing track to &log", "", "", piHistory, false},
};

// Walks the table and the module's action list in step, so position counts as well as content: a
// command inserted in the middle shifts every later row and fails them too.
TEST_F(CommandsTest, EveryCommandHasTheNameCategoryCaptionHintShortcutPictureAndCheckOfTheTable) {
  Settle();
  const QList<QAction*>& actions = C().Actions();
  // Fatal on purpose, since the loop below indexes the action list by table row.
  ASSERT_EQ(actions.size(), qsizetype(std::size(kCommandTable)));
  for (size_t i = 0; i < std::size(kCommandTable); ++i) {
    const CommandRow& row = kCommandTable[i];
    SCOPED_TRACE(row.Name);
    QAction* action = actions[qsizetype(i)];
    EXPECT_EQ(action->objectName(), QLatin1String(row.Name));
    EXPECT_EQ(C().Action(QLatin1String(row.Name)), action);
    // findChild searches the object tree, so this also requires each action to be a child of the
    // module under its object name, not merely an entry of the list.
    EXPECT_EQ(C().findChild<QAction*>(QLatin1String(row.Name)), action);
    EXPECT_EQ(action->property(TkvCommandsDataModule::CategoryProperty).toString(), QLatin1String(row.Category));
    EXPECT_EQ(action->text(), QLatin1String(row.Caption));
    EXPECT_EQ(action->statusTip(), QLatin1String(row.Hint));
    // Without a tool tip of its own a QAction derives one from its text, so an empty hint would
    // not give an empty tool tip and is not compared.
    if (*row.Hint) {
      EXPECT_EQ(action->toolTip(), QLatin1String(row.Hint));
    }
    EXPECT_EQ(action->shortcut(), QKeySequence(QLatin1String(row.Shortcut)));
    // Comparing the text as well catches a shortcut in the table that Qt cannot parse or spells
    // differently, which the comparison of two key sequences alone could let through.
    EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText), QLatin1String(row.Shortcut));
    EXPECT_EQ(action->property(TkvCommandsDataModule::PictureProperty).toInt(), row.Picture);
    // This holds in both directions: piNone must leave the icon null, and any other picture must
    // give a real one.
    EXPECT_EQ(action->icon().isNull(), row.Picture == piNone);
    EXPECT_EQ(action->isCheckable(), row.Checkable);
  }
  // The members are the commands of the list.
  EXPECT_EQ(actions.front(), &C().actExitKivo);
  EXPECT_EQ(actions.back(), &C().actAddPlayingTrackToLog);
  // Both numbers follow from the table: eleven rows from actBack to actRepeatAll carry "Player",
  // and the three last rows have no category.
  EXPECT_EQ(C().ActionsOf(QStringLiteral("Player")).size(), 11);
  EXPECT_EQ(C().ActionsOf(QString()).size(), 3);
  // The end of the desktop session is never refused here.
  TkvMessage query;
  query.Msg = WM_QUERYENDSESSION;
  // The message is handed over directly, not posted, so the answer can be read from Result as soon
  // as the call returns.
  C().WndProc(query);
  EXPECT_EQ(query.Result, 1);
  // The version shows the four numbers and can never be chosen.
  EXPECT_EQ(C().actVersion.text().split(QLatin1Char('.')).size(), 4);
  EXPECT_FALSE(C().actVersion.isEnabled());
}

TEST_F(CommandsTest, CommandsOfPartsStillMissingStayDisabled) {
  TkvTrack track;
  StandInView view(QStringLiteral("Database"));
  // With a focused and a selected track the view offers what the other List commands need, so a
  // disabled actOnlineInfo cannot be put down to an empty view.
  view.Focused = &track;
  view.Selected = {&track};
  Announce(&view);
  for (QAction* action : {&C().actOnlineInfo, &C().actCheckForUpdate, &C().actVersion}) {
    SCOPED_TRACE(action->objectName().toStdString());
    EXPECT_FALSE(action->isEnabled());
    EXPECT_FALSE(action->text().isEmpty());
  }
  // The view lives in this function and, unlike WidgetView, is no QObject whose end could be
  // noticed. It has to be withdrawn before it goes out of scope.
  Announce(nullptr);
}

TEST_F(CommandsTest, ListCommandsFollowTheActiveViewItsFocusAndItsSelection) {
  const QString playingFile = kvtest::MediaTone("playing.mp3", 440, 0.3);
  TkvTrack a, b, c, playing;
  playing.SetFileName(playingFile);

  // The first four fields set the scene: list name, focused track or not, number of selected
  // tracks, and whether a track is playing. The rest is what the commands must show for it.
  struct Case {
    const char* List;
    bool Focus;
    int Selected;
    bool Playing;
    // Play follows the focus, Locate the playing track, M3U the selection. Enqueue is hidden in
    // the queue itself and otherwise needs a selection. Explorer is hidden for radio and otherwise
    // needs a focused track.
    bool Play, QueueVisible, QueueEnabled, Locate, ExplorerVisible, ExplorerEnabled, M3U;
  };
  // Row three shows the inputs are independent: three tracks selected without a focus enable
  // Enqueue and M3U, while Play and Explorer stay disabled. In the Radio row, focus and selection
  // are both there, yet Explorer is neither visible nor enabled.
  const Case cases[] = {
      {"Database", true, 2, false, true, true, true, false, true, true, true},
      {"Database", false, 0, false, false, true, false, false, true, false, false},
      {"Database", false, 3, true, false, true, true, true, true, false, true},
      {"Queue", true, 1, false, true, false, false, false, true, true, true},
      {"Radio", true, 1, true, true, true, true, true, false, false, true},
      {"History", true, 0, false, true, true, false, false, true, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.List << " focus " << k.Focus << " selected " << k.Selected);
    // The playing track is set by hand, as this fixture starts no playback services; the rule for
    // Locate needs nothing more.
    if (k.Playing) PlayingTrack().SetTrack(&playing);
    else PlayingTrack().Clear();
    StandInView view(QLatin1String(k.List));
    view.Focused = k.Focus ? &a : nullptr;
    std::vector<TkvTrack*> pool = {&a, &b, &c};
    // Takes the first tracks of the pool, so 2 selects a and b. A case can ask for at most the
    // three tracks the pool holds.
    view.Selected.assign(pool.begin(), pool.begin() + k.Selected);
    // Announced last, once focus, selection and playing track are in place, because the commands
    // are worked out in the update this triggers.
    Announce(&view);
    EXPECT_EQ(C().ActiveDataView(), &view);
    EXPECT_EQ(C().actPlayFocusedTrack.isEnabled(), k.Play);
    EXPECT_EQ(C().actSelectionToQueue.isVisible(), k.QueueVisible);
    EXPECT_EQ(C().actSelectionToQueue.isEnabled(), k.QueueEnabled);
    EXPECT_EQ(C().actLocatePlayingTrack.isEnabled(), k.Locate);
    EXPECT_EQ(C().actOpenInExplorer.isVisible(), k.ExplorerVisible);
    EXPECT_EQ(C().actOpenInExplorer.isEnabled(), k.ExplorerEnabled);
    EXPECT_EQ(C().actSelectionToM3U.isEnabled(), k.M3U);
    // Copy to the encoder follows the same rule: a view with a selection.
    EXPECT_EQ(C().actSelectionToEncoder.isEnabled(), k.M3U);

    // The view deactivated: no list command can be chosen.
    Announce(nullptr);
    EXPECT_EQ(C().ActiveDataView(), nullptr);
    // Each command of the category is checked, including those enabled a moment ago, so no state
    // of the previous view may linger. The two commands with a visibility rule must also
    // disappear.
    for (QAction* action : C().ActionsOf(QStringLiteral("List"))) {
      SCOPED_TRACE(action->objectName().toStdString());
      EXPECT_FALSE(action->isEnabled());
    }
    EXPECT_FALSE(C().actSelectionToQueue.isVisible());
    EXPECT_FALSE(C().actOpenInExplorer.isVisible());
  }
}

TEST_F(CommandsTest, SelectionToEncoderCopiesTheSelectionAndShowsTheEncoder) {
  TkvTrack a, b;
  a.SetFileName("/music/a.mp3");
  a.SetArtist("A");
  b.SetFileName("/music/b.mp3");
  StandInView view(QStringLiteral("Database"));
  view.Focused = &a;
  view.Selected = {&a, &b};
  Announce(&view);
  int shown = 0;
  // The hook takes the place of opening the encoder and counts the calls. It refers to a local
  // variable, so it is removed again before the test ends.
  C().ShowEncoder = [&shown] { ++shown; };
  // QAction ignores trigger() while it is disabled. Checking this first makes a wrong enabling
  // rule show up here and not as a missing copy further down.
  ASSERT_TRUE(C().actSelectionToEncoder.isEnabled());
  C().actSelectionToEncoder.trigger();
  EXPECT_EQ(shown, 1);
  ASSERT_EQ(PublicData().Encoder().Count(), 2);
  // The encoder list is compared by content, file name and artist, and its order must be that of
  // the selection.
  EXPECT_EQ(PublicData().Encoder().Get(0)->FileName(), "/music/a.mp3");
  EXPECT_EQ(PublicData().Encoder().Get(0)->Artist(), "A");
  EXPECT_EQ(PublicData().Encoder().Get(1)->FileName(), "/music/b.mp3");
  C().ShowEncoder = nullptr;
  Announce(nullptr);
}

TEST_F(CommandsTest, AViewThatIsGoneIsNoLongerTheTarget) {
  TkvTrack track;
  // Held by pointer so that the test can destroy the view while it is still the active one. No
  // Announce(nullptr) follows: losing the view without notice is the case tested.
  auto view = std::make_unique<WidgetView>();
  view->Focused = &track;
  Announce(view.get());
  EXPECT_TRUE(C().actPlayFocusedTrack.isEnabled());
  view.reset();
  // Called directly, so the update runs here without a posted message to prompt it.
  C().UpdateCommands();
  EXPECT_EQ(C().ActiveDataView(), nullptr);
  EXPECT_FALSE(C().actPlayFocusedTrack.isEnabled());
  // Triggered anyway (a stale menu): nothing happens.
  C().actPlayFocusedTrack.setEnabled(true);
  // The action was enabled by hand, otherwise QAction would swallow the trigger. There is no
  // expectation after it: the handler has to return without reaching for the destroyed view.
  C().actPlayFocusedTrack.trigger();
}

TEST_F(CommandsPlaybackTest, PlayPauseNextAndMuteRunThroughTheirCommandsAndTheMarksFollowTheEngine) {
  // Three seconds each, so the first track is still running while it is paused, resumed and
  // skipped. Their order in the library decides that actNext goes from tracks[0] to tracks[1].
  const auto tracks = kvtest::AddToLibrary({Tone("one.mp3", 3.0), Tone("two.mp3", 3.0)});
  Settle();
  EXPECT_FALSE(C().actPlay.isChecked());

  C().actPlay.trigger();
  ASSERT_TRUE(WaitState(esPlaying, true));
  EXPECT_EQ(PlayingTrack().FileName(), tracks[0]->FileName());
  // A checkable QAction flips its own mark when triggered. Settling first lets the update set the
  // mark, so the checks that follow see the engine's state and not just the click.
  Settle();
  EXPECT_TRUE(C().actPlay.isChecked());
  EXPECT_FALSE(C().actPause.isChecked());

  C().actPause.trigger();
  // Read without waiting: pausing and resuming must change the engine state within the trigger.
  // The marks come later, with the update, and exclude each other: while paused, Play is
  // unchecked.
  EXPECT_TRUE(Engine().State() & esPaused);
  Settle();
  EXPECT_TRUE(C().actPause.isChecked());
  EXPECT_FALSE(C().actPlay.isChecked());
  C().actPause.trigger();
  EXPECT_FALSE(Engine().State() & esPaused);
  Settle();
  EXPECT_FALSE(C().actPause.isChecked());
  EXPECT_TRUE(C().actPlay.isChecked());

  C().actNext.trigger();
  ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == tracks[1]->FileName(); }, 8000));
  // The file name is awaited before the state, because right after actNext the playing bit could
  // still belong to the first track.
  ASSERT_TRUE(WaitState(esPlaying, true));

  C().actMute.trigger();
  EXPECT_TRUE(Engine().State() & esMuted);
  Settle();
  EXPECT_TRUE(C().actMute.isChecked());
  // The picture changes together with the mark: piMuteOn while muted, piMuteOff again once the
  // sound is back.
  EXPECT_EQ(C().actMute.property(TkvCommandsDataModule::PictureProperty).toInt(), piMuteOn);
  // Muted elsewhere (the tray, automation): the mark follows the engine's notice.
  Player().Mute();
  // Mute() is a toggle. The engine was muted through the command above, so this call turns the
  // sound back on and the mark must go.
  Settle();
  EXPECT_FALSE(C().actMute.isChecked());
  EXPECT_EQ(C().actMute.property(TkvCommandsDataModule::PictureProperty).toInt(), piMuteOff);

  C().actStop.trigger();
  Settle();
  EXPECT_FALSE(C().actPlay.isChecked());
}

TEST_F(CommandsPlaybackTest, RepeatAndSmartVolumeCommandsToggleTheirSettingAndTheMarksFollow) {
  Settle();
  // Repeating one song and repeating all exclude each other. Switching on the second must switch
  // off the first in the provider, and a second trigger of actRepeatAll leaves both off.
  C().actRepeatSong.trigger();
  EXPECT_TRUE(NewFileProvider().RepeatSong());
  C().actRepeatAll.trigger();
  EXPECT_TRUE(NewFileProvider().RepeatAll());
  EXPECT_FALSE(NewFileProvider().RepeatSong());
  Settle();
  EXPECT_TRUE(C().actRepeatAll.isChecked());
  EXPECT_FALSE(C().actRepeatSong.isChecked());
  C().actRepeatAll.trigger();
  Settle();
  EXPECT_FALSE(NewFileProvider().RepeatAll());
  EXPECT_FALSE(C().actRepeatAll.isChecked());

  // The stage must exist before it can be switched; the services started in SetUp provide it.
  ASSERT_NE(SmartVolumeStage(), nullptr);
  // The test works from whatever the setting is now and expects its opposite, so it does not
  // depend on a default.
  const bool before = Player().SmartVolume();
  C().actSmartVolume.trigger();
  EXPECT_EQ(Player().SmartVolume(), !before);
  Settle();
  EXPECT_EQ(C().actSmartVolume.isChecked(), !before);
  // Switched elsewhere: the stage tells, and the mark follows.
  Player().SetSmartVolume(before);
  Settle();
  EXPECT_EQ(C().actSmartVolume.isChecked(), before);
}

TEST_F(CommandsPlaybackTest, AddFilesAddsTheChosenMusicToTheLibraryWithoutPlayingAndRemembersTheFolder) {
  const QString folder = kvtest::FreshFolder();
  const QString first = kvtest::MakeTone(folder + "/first.mp3", 440, 0.5);
  const QString second = kvtest::MakeTone(folder + "/second.mp3", 660, 0.5);
  kvtest::WriteTextFile(folder + "/notes.txt", "not music");
  // A known start folder, different from the one the files are in, shows both what the dialog is
  // offered and whether the choice replaced it.
  AppSettings().SetLastOpenPath(QDir::homePath());

  QString askedFolder, askedFilter;
  QStringList chosen;
  // Stands in for the file dialog. It returns the list by reference to the local variable: empty
  // at first, which means cancelled, and filled before the second trigger.
  C().ChooseFilesToAdd = [&](const QString& start, const QString& filter) {
    askedFolder = start;
    askedFilter = filter;
    return chosen;
  };
  // Cancelled: nothing changes.
  C().actAddFiles.trigger();
  EXPECT_EQ(askedFolder, QDir::homePath());
  EXPECT_TRUE(askedFilter.contains("*.mp3"));
  EXPECT_EQ(PublicData().Database().Count(), 0);
  EXPECT_EQ(AppSettings().LastOpenPath(), QDir::homePath());

  chosen = {first, second, folder + "/notes.txt"};
  C().actAddFiles.trigger();
  TkvTrackList& db = PublicData().Database();
  // Three files were chosen but two arrive: the text file is dropped by the command, even though
  // the dialog returned it.
  ASSERT_EQ(db.Count(), 2);
  EXPECT_EQ(db.Get(0)->FileName(), first);
  EXPECT_EQ(db.Get(1)->FileName(), second);
  EXPECT_EQ(AppSettings().LastOpenPath(), folder);
  // Gives the event loop time to run. Playback started by mistake would begin in the background,
  // and checking at once could miss it.
  kvtest::ProcessEventsFor(200);
  EXPECT_FALSE(Engine().State() & (esLoading | esPlaying));
  EXPECT_TRUE(PlayingTrack().FileName().isEmpty());
}

// One scene runs through all the steps, so their order counts: Enqueue must come before anything
// plays, Locate needs the track that Play started, and the history entry needs it still playing.
TEST_F(CommandsPlaybackTest, ListCommandsActOnTheActiveView) {
  const auto tracks = kvtest::AddToLibrary({Tone("l1.mp3", 3.0), Tone("l2.mp3", 3.0), Tone("l3.mp3", 3.0)});
  StandInView view(QStringLiteral("Database"), &PublicData().Database());
  view.Focused = tracks[1];
  // tracks[0] is left out of the selection so that the exported file can be checked for its
  // absence.
  view.Selected = {tracks[1], tracks[2]};
  Announce(&view);

  // Enqueue: the selection joins the queue, nothing plays.
  C().actSelectionToQueue.trigger();
  ASSERT_EQ(PublicData().Queue().Count(), 2);
  EXPECT_FALSE(Engine().State() & esLoading);

  // Export: to the file chosen, in selection order.
  const QString m3u = kvtest::FreshFolder() + "/selection.m3u";
  C().ChooseExportFile = [&](const QString&) { return m3u; };
  C().actSelectionToM3U.trigger();
  const QString text = kvtest::ReadTextFile(m3u);
  EXPECT_TRUE(text.startsWith("#EXTM3U"));
  EXPECT_LT(text.indexOf(tracks[1]->FileName()), text.indexOf(tracks[2]->FileName()));
  EXPECT_FALSE(text.contains(tracks[0]->FileName()));

  // Play selection: the focused track plays.
  C().actPlayFocusedTrack.trigger();
  ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == tracks[1]->FileName(); }, 8000));

  // Locate: the view's focus moves to the playing track.
  view.Focused = tracks[0];
  // The focus was changed on the view directly, and the playing track changed in the meantime, so
  // pending updates are run before the enabling of Locate is read.
  Settle();
  ASSERT_TRUE(C().actLocatePlayingTrack.isEnabled());
  C().actLocatePlayingTrack.trigger();
  EXPECT_EQ(view.Focused, tracks[1]);
  // With the view withdrawn, the next command shows that logging the playing track depends on the
  // player and not on an active list.
  Announce(nullptr);

  // The playing track goes to the play history file.
  ASSERT_TRUE(C().actAddPlayingTrackToLog.isEnabled());
  C().actAddPlayingTrackToLog.trigger();
  const QString history = kvtest::ReadTextFile(kvtest::HomeFolder() + "/PlayHistory.txt");
  // One line break means exactly one entry was written.
  EXPECT_EQ(history.count('\n'), 1);
  EXPECT_TRUE(history.trimmed().endsWith(PlayingTrack().ComposedTitle().trimmed())) << history.toStdString();
  // Resetting the player leaves no playing track, and with it goes the reason for the command to
  // be enabled.
  C().actReset.trigger();
  Settle();
  EXPECT_FALSE(C().actAddPlayingTrackToLog.isEnabled());
}

TEST_F(CommandsPlaybackTest, SearchMusicSearchesTheChosenFolderInTheBackground) {
  const QString folder = kvtest::FreshFolder();
  // The file sits one level below the chosen folder, so finding it proves that the search goes
  // into subfolders.
  QDir().mkpath(folder + "/deep");
  const QString found = kvtest::MakeTone(folder + "/deep/found.mp3", 440, 1.0);
  QString askedFolder;
  C().ChooseSearchFolder = [&](const QString& start) {
    askedFolder = start;
    return folder;
  };
  AppSettings().SetLastSearchPath(QDir::homePath());
  Settle();
  ASSERT_TRUE(C().actSearchMusic.isEnabled());
  C().actSearchMusic.trigger();
  EXPECT_EQ(askedFolder, QDir::homePath());
  // The folder is remembered as soon as it is chosen, before the search has ended. The result in
  // the library is read only after Searching() turns false.
  EXPECT_EQ(AppSettings().LastSearchPath(), folder);
  ASSERT_TRUE(kvtest::WaitFor([] { return !FileLookout().Searching(); }, 20000));
  ASSERT_EQ(PublicData().Database().Count(), 1);
  EXPECT_EQ(PublicData().Database().Get(0)->FileName(), found);
  Settle();
  EXPECT_TRUE(C().actSearchMusic.isEnabled());

  // Cancelled in the folder dialog: nothing is searched.
  C().ChooseSearchFolder = [](const QString&) { return QString(); };
  // An empty path means cancelled. The remembered folder must stay the one from the successful
  // search.
  C().actSearchMusic.trigger();
  EXPECT_FALSE(FileLookout().Searching());
  EXPECT_EQ(AppSettings().LastSearchPath(), folder);
}

TEST_F(CommandsTest, HelpCommandsOpenTheirAddressesAndTellWhenNothingCanOpenThem) {
  std::vector<QUrl> opened;
  bool canOpen = true;
  // Records each address instead of opening it. The answer is read from canOpen at the time of the
  // call, so setting it to false later makes the same hook report failure.
  C().OpenUrl = [&](const QUrl& url) {
    opened.push_back(url);
    return canOpen;
  };
  C().actSendMail.trigger();
  C().actKivoSupport.trigger();
  C().actKivoWebsite.trigger();
  ASSERT_EQ(opened.size(), 3u);
  const QUrl mail = opened[0];
  EXPECT_EQ(mail.scheme(), "mailto");
  EXPECT_EQ(mail.path(), QLatin1String(TkvCommandsDataModule::SupportMailAddress));
  const QUrlQuery query(mail);
  // The subject is decoded before comparing, as its spaces may be percent-encoded in the address.
  // The version is joined to the text at compile time.
  EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Kivo Version: " KIVO_VERSION_TEXT);
  EXPECT_TRUE(query.hasQueryItem("body"));
  // The body is present but empty and comes last, so the mail opens with nothing written in it.
  EXPECT_TRUE(mail.toString().endsWith("&body="));
  EXPECT_EQ(opened[1], QUrl(QLatin1String(TkvCommandsDataModule::SupportPageUrl)));
  EXPECT_EQ(opened[2], QUrl(QLatin1String(TkvCommandsDataModule::HomePageUrl)));

  canOpen = false;
  C().actKivoWebsite.trigger();
  // Message boxes of the test run end up in the file this variable names, as kind, tab and text,
  // so the error can be checked without a window.
  const QString boxes = kvtest::ReadTextFile(qEnvironmentVariable("KIVO_MESSAGE_LOG"));
  EXPECT_TRUE(boxes.contains("Error\tNo program could be started to open " + QString(TkvCommandsDataModule::HomePageUrl)))
      << boxes.toStdString();
}

// A window that only notes that it was asked to close.
class PlainWindow : public QWidget {
 public:
  int Closes = 0;

 protected:
  void closeEvent(QCloseEvent* event) override {
    ++Closes;
    // Accepting lets Qt close and hide the window, which the test later reads as isVisible() being
    // false.
    event->accept();
  }
};

TEST_F(CommandsTest, HideMinimizesOrHidesTheMainWindowAndShowBringsItBack) {
  struct Case {
    kv::TkvItemVisibility Tray;
    bool TrayAvailable;
    bool Hidden;  // else minimized
  };
  const Case cases[] = {
      {kv::ivNever, true, false},
      {kv::ivMinimized, true, true},
      {kv::ivAlways, true, true},
      // No tray to come back from: minimized, never lost.
      {kv::ivMinimized, false, false},
  };
  PlainWindow window;
  window.resize(200, 100);
  C().SetMainWindow(&window);
  Settle();
  // A window set but not yet shown counts as hidden, so Show is offered and Hide is not.
  EXPECT_FALSE(C().actHideKivo.isEnabled());
  EXPECT_TRUE(C().actShowKivo.isEnabled());
  window.show();
  Settle();
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "tray " << int(k.Tray) << " available " << k.TrayAvailable);
    AppSettings().setProperty("TrayVisible", QVariant::fromValue(k.Tray));
    C().TrayAvailable = [&] { return k.TrayAvailable; };
    // Each round relies on the one before having brought the window back; otherwise Hide would be
    // disabled and the round would test nothing.
    ASSERT_TRUE(C().MainWindowShown());
    EXPECT_TRUE(C().actHideKivo.isEnabled());
    EXPECT_FALSE(C().actShowKivo.isEnabled());

    C().actHideKivo.trigger();
    Settle();
    // Qt still reports a minimized window as visible. Minimized therefore means both are true, and
    // hidden in the tray means both are false, so the same expected value serves for both lines.
    EXPECT_EQ(window.isVisible(), !k.Hidden);
    EXPECT_EQ(window.isMinimized(), !k.Hidden);
    EXPECT_FALSE(C().actHideKivo.isEnabled());
    EXPECT_TRUE(C().actShowKivo.isEnabled());

    C().actShowKivo.trigger();
    Settle();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(C().actHideKivo.isEnabled());
    EXPECT_FALSE(C().actShowKivo.isEnabled());
  }
  // None of the rounds may have asked the window to close. Only actExitKivo does, and exactly
  // once.
  EXPECT_EQ(window.Closes, 0);
  C().actExitKivo.trigger();
  EXPECT_EQ(window.Closes, 1);
  EXPECT_FALSE(window.isVisible());
  // The window is a local object, so the module must let go of it before it is destroyed.
  C().SetMainWindow(nullptr);
}

// The program's window with its menus: shortcuts are real key events.
class MainWindowCommandsTest : public CommandsPlaybackTest {
 protected:
  void SetUp() override {
    // Services come first, so that the form is built on a running player and library. A failed
    // ASSERT in SetUp keeps the test body from running.
    CommandsPlaybackTest::SetUp();
    form = std::make_unique<TkvMainForm>();
    C().SetMainWindow(form.get());
    form->show();
    QApplication::setActiveWindow(form.get());
    // Qt matches shortcuts only for an active window, so key events sent earlier would be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  void TearDown() override {
    // Closing would run the program's shutdown; the window only goes.
    form.reset();
    // Runs after the form is destroyed, so no window is left using the singletons when they are
    // freed.
    CommandsPlaybackTest::TearDown();
  }
  // Titles are compared with their ampersand, as in "&Player". An unknown title gives null, which
  // the tests check before using the menu.
  QMenu* Menu(const QString& title) {
    for (QAction* entry : form->menuBar()->actions())
      if (entry->text() == title) return entry->menu();
    return nullptr;
  }
  std::unique_ptr<TkvMainForm> form;
};

TEST_F(MainWindowCommandsTest, TheMenusListTheCommandsInTheirPlaces) {
  const QStringList titles = {"&File", "&View", "&Music library", "&Player", "&List", "&Tools", "&Help"};
  QStringList shown;
  for (QAction* entry : form->menuBar()->actions()) shown << entry->text();
  EXPECT_EQ(shown, titles);
  // Leaves out separators, submenus and entries without an object name, so the lists compared
  // below hold named commands in menu order.
  auto names = [](QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions())
      if (!action->isSeparator() && !action->menu() && !action->objectName().isEmpty()) out << action->objectName();
    return out;
  };
  ASSERT_NE(Menu("&File"), nullptr);
  EXPECT_EQ(names(Menu("&File")), QStringList{"actExitKivo"});
  ASSERT_NE(Menu("&Help"), nullptr);
  EXPECT_EQ(names(Menu("&Help")), (QStringList{"actCheckForUpdate", "actKivoWebsite", "actKivoSupport", "actSendMail",
                                               "actVersion"}));
  ASSERT_NE(Menu("&Tools"), nullptr);
  EXPECT_EQ(names(Menu("&Tools")),
            (QStringList{"actViewTagEdit", "actOrganize", "actCheckFiles", "actRemoveMissingFiles", "actSaveTags",
                         "actRefreshTags", "actViewSettings"}));
  // Every command of the command set with a menu category is in some menu.
  for (const char* category : {"File", "Player", "List", "Tools", "Help"})
    for (QAction* action : C().ActionsOf(QLatin1String(category))) {
      // The category does not name the menu: "File" also covers actSearchMusic and actAddFiles,
      // while the File menu lists actExitKivo alone. So every top menu is searched, though not the
      // submenus within it.
      bool found = false;
      for (QAction* entry : form->menuBar()->actions())
        if (entry->menu() && entry->menu()->actions().contains(action)) found = true;
      EXPECT_TRUE(found || action == &C().actSelectionToM3U || action == &C().actAddPlayingTrackToLog)
          << action->objectName().toStdString();
    }
}

TEST_F(MainWindowCommandsTest, CtrlAltSTogglesStopAfterCurrentAndItsMarkFollowsTheEngine) {
  const auto tracks = kvtest::AddToLibrary({Tone("long.mp3", 4.0)});
  // The window's library view plays in its order: it shows the track first.
  QCoreApplication::processEvents();
  C().actPlay.trigger();
  ASSERT_TRUE(WaitState(esPlaying, true));
  Settle();
  EXPECT_FALSE(C().actStopAfterCurrent.isChecked());

  // Sent to the window as a key event, so it passes through Qt's shortcut handling and fails if
  // another action claims the same keys.
  QTest::keyClick(form.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_TRUE(Engine().State() & esStopAfterCurrent);
  Settle();
  EXPECT_TRUE(C().actStopAfterCurrent.isChecked());
  QTest::keyClick(form.get(), Qt::Key_S, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_FALSE(Engine().State() & esStopAfterCurrent);
  Settle();
  EXPECT_FALSE(C().actStopAfterCurrent.isChecked());

  // Toggled by the player itself, which tells nobody: the mark is right the
  // next time the commands are updated, as when the menu opens.
  Player().StopAfterCurrent();
  ASSERT_TRUE(Engine().State() & esStopAfterCurrent);
  QMenu* player = Menu(QStringLiteral("&Player"));
  ASSERT_NE(player, nullptr);
  // popup() returns at once and announces the menu before showing it. The mark is read without
  // Settle(), so the update has to happen within that announcement.
  player->popup(form->mapToGlobal(QPoint(10, 10)));
  EXPECT_TRUE(C().actStopAfterCurrent.isChecked());
  // An open popup would stand in the way of the window's shortcuts, so it is closed before the
  // next key.
  player->hide();

  // Ctrl+M mutes from the window as well.
  QTest::keyClick(form.get(), Qt::Key_M, Qt::ControlModifier);
  EXPECT_TRUE(Engine().State() & esMuted);
  Settle();
  EXPECT_TRUE(C().actMute.isChecked());
}

}  // namespace
