// The automation object inside a test process: its members called directly
// (a failure is thrown), its events as Qt signals, and its signals over a
// private session bus to a second connection.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "automation/COMApplication_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Singletons_kv.h"
#include "kivo_application_proxy.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/PlaybackFiles.h"
#include "support/SessionBus.h"
#include "support/TestEnv.h"

namespace {

// Plays the part of the main window. The counters count calls, not changes, so minimizing a window
// that is already minimized still adds one. Tests read the flag and also overwrite it to stage a
// state of their own.
class FakeWindow : public IkvAutomationWindow {
 public:
  void Minimize() override {
    ++minimizes;
    Set(true);
  }
  void Restore() override {
    ++restores;
    Set(false);
  }
  bool IsMinimized() const override { return minimized; }
  void Exit() override { ++exits; }
  // As the main window does, the change is broadcast.
  void Set(bool value) {
    // The flag changes before the message is posted, so a handler that later asks IsMinimized()
    // gets the value in force by then and not the one from before the call.
    minimized = value;
    PostToAll(PM_WINDOWSTATE);
  }

  bool minimized = false;
  int minimizes = 0;
  int restores = 0;
  int exits = 0;
};

// The D-Bus error name a direct call threw, or "" when it did not throw.
template <class F>
QString ErrorOf(F call) {
  try {
    // Only the automation error is turned into a name. Any other exception passes through and
    // fails the test, so a crash of another kind can't be mistaken for a refusal.
    call();
  } catch (const EkvAutomationError& e) {
    return QLatin1String(e.Name());
  }
  return {};
}

class ApplicationServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the services start, so a PulseAudio client created by them finds no server and
    // the tests run without a sound device.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    StartServices({TkvServiceLevel::slPlayback, false});
    // Random and database play are off in every test, so the tests that queue files can tell in
    // advance which one plays.
    NewFileProvider().SetRandomPlay(false);
    NewFileProvider().SetDBPlay(false);
    server = std::make_unique<TkvApplication>();
    server->SetWindow(&window);
  }
  void TearDown() override {
    // The automation object goes first, while the player and the services it calls still exist.
    // The log closes last, so the steps before it can still write to it.
    server.reset();
    Player().Stop();
    FreeSingletons();
    CloseLog();
  }

  static QString Tone(const QString& name) { return kvtest::MediaTone(name, 440, 3); }
  static int QueueCount() { return PublicData().Queue().Count(); }
  static int DatabaseCount() { return PublicData().Database().Count(); }
  static bool Playing(const QString& fileName) {
    // Both conditions are needed: the name alone may be set before playback begins, and the
    // playing bit alone may belong to the file before. The wait gives up after 15 seconds and
    // returns false.
    return kvtest::WaitFor(
        [&] { return PlayingTrack().FileName() == fileName && (Engine().State() & esPlaying); }, 15000);
  }

  // Declared before server, because members are destroyed in reverse order and server holds a
  // pointer to this window.
  FakeWindow window;
  std::unique_ptr<TkvApplication> server;
};

TEST_F(ApplicationServerTest, OneNameWithBlanksOrALineFeedPlaysAtOnceAndLeavesTheQueueAlone) {
  const QString file = Tone("one.mp3");
  // A line feed alone does not separate names, only CR LF does. Each of these texts is therefore a
  // single name once its surrounding blanks, tabs and line feed are dropped, and a single name
  // skips the queue.
  for (const QString& text : {"  " + file + "  ", file + "\n", "\t" + file + " \t\n", file}) {
    SCOPED_TRACE(text.toStdString());
    // Each round plays the same file. Without the reset the file of the round before would still
    // be playing, and Playing(file) would pass without the new call doing anything.
    Player().Reset();
    kvtest::ProcessEventsFor(50);
    server->PlayFileList(text);
    EXPECT_TRUE(Playing(file));
    EXPECT_EQ(QueueCount(), 0);
  }
}

TEST_F(ApplicationServerTest, TwoNamesQueueBothAndPlayTheFirst) {
  const QString first = Tone("first.mp3");
  const QString second = Tone("second.mp3");
  server->PlayFileList(first + "\r\n" + second);
  EXPECT_TRUE(Playing(first));
  // The queue gives up a track as it is played.
  EXPECT_NE(PublicData().Queue().FindByFile(second), nullptr);
  EXPECT_EQ(PublicData().Queue().FindByFile(first), nullptr);

  // The first file left the queue when it was played, so finding it again shows that this call
  // added it. The CR LF at the end is allowed.
  server->EnqueueFileList(first + "\r\n" + second + "\r\n");
  EXPECT_NE(PublicData().Queue().FindByFile(first), nullptr);
  server->DatabaseAddFileList(second);
  // A count of one also shows that the play and enqueue calls above put nothing into the database.
  ASSERT_EQ(DatabaseCount(), 1);
  EXPECT_EQ(PublicData().Database().Get(0)->FileName(), second);
}

TEST_F(ApplicationServerTest, OnlySupportedNamesAreTakenAndNoneMeansNothing) {
  const QString file = Tone("kept.mp3");
  server->PlayFileList("/music/notes.txt\r\n/music/cover.jpg");
  // There is no event to wait for when nothing should happen, so a wrong start gets 200 ms to show
  // itself.
  kvtest::ProcessEventsFor(200);
  EXPECT_EQ(QueueCount(), 0);
  EXPECT_FALSE(Engine().State() & (esLoading | esLoaded));

  // The supported name stands between two that are skipped, one for its extension and one for
  // having none, so neither the first nor the last place is special.
  server->EnqueueFileList("/music/notes.txt\r\n" + file + "\r\n/music/noextension");
  ASSERT_EQ(QueueCount(), 1);
  EXPECT_EQ(PublicData().Queue().Get(0)->FileName(), file);
}

TEST_F(ApplicationServerTest, BadInputIsRefusedAndNothingIsTaken) {
  const QString file = Tone("valid.mp3");
  QStringList tooMany;
  // The loop includes the limit itself and so makes one name too many: with a limit of 100,000 it
  // runs from 0 to 100,000, which is 100,001 names. All have a supported extension, so only their
  // number can be the reason for the refusal.
  for (int i = 0; i <= kMaxListNames; ++i) tooMany << QStringLiteral("/music/%1.mp3").arg(i);
  // 7 + 5000 + 4 = 5011 characters. The extension is supported, so the length is what gets it
  // refused.
  const QString longName = "/music/" + QString(5000, 'a') + ".mp3";
  const QString invalid = QLatin1String(kAutomationInvalidArgs);

  struct Case {
    const char* what;
    std::function<void()> call;
    // An empty string means that the call must succeed, though it still may not take anything.
    QString error;
  };
  // The second case puts a valid name before the long one: a list is refused as a whole, so the
  // valid name must not reach the database. Line feeds alone form one blank name, which is an
  // error, while CR LF alone forms a list without names, which is accepted and does nothing.
  const Case cases[] = {
      {"a list of 100,001 names", [&] { server->EnqueueFileList(tooMany.join("\r\n")); }, invalid},
      {"a long name in a list", [&] { server->DatabaseAddFileList(file + "\r\n" + longName); }, invalid},
      {"a long name alone", [&] { server->PlayFile(longName); }, invalid},
      {"a long name in PlayFileList", [&] { server->PlayFileList(longName); }, invalid},
      {"an empty name", [&] { server->PlayFileList(QString()); }, invalid},
      {"line feeds only", [&] { server->PlayFileList("\n\n"); }, invalid},
      {"an unsupported file", [&] { server->PlayFile("/music/notes.txt"); }, invalid},
      {"an empty list", [&] { server->EnqueueFileList(QString()); }, QString()},
      {"CR LF only", [&] { server->PlayFileList("\r\n\r\n"); }, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrorOf(c.call), c.error);
    // The cases share one fixture with no reset between them, so these checks also cover what the
    // earlier calls may have left behind.
    EXPECT_EQ(QueueCount(), 0);
    EXPECT_EQ(DatabaseCount(), 0);
    EXPECT_FALSE(Engine().State() & (esLoading | esLoaded));
  }
}

TEST_F(ApplicationServerTest, ModeSwitchesChangeOnlyWhatDiffers) {
  TkvNewFileProvider& provider = NewFileProvider();
  provider.SetRepeatSong(true);
  server->RepeatSong(true);
  EXPECT_TRUE(provider.RepeatSong());
  server->RepeatSong(false);
  EXPECT_FALSE(provider.RepeatSong());
  // Repeating a song is off at this point and repeating all is on. A call with false must see that
  // the song mode already has that value and leave the other mode alone.
  provider.SetRepeatAll(true);
  server->RepeatSong(false);
  EXPECT_TRUE(provider.RepeatAll()) << "an equal value switched something";

  // The starting value is read and not assumed, so the first call is sure to pass an equal value
  // and the second a different one.
  const bool smart = Player().SmartVolume();
  server->SmartVolume(smart);
  EXPECT_EQ(Player().SmartVolume(), smart);
  server->SmartVolume(!smart);
  EXPECT_EQ(Player().SmartVolume(), !smart);
}

TEST_F(ApplicationServerTest, PositionIsZeroWithoutPlaybackAndASeekWithoutATrackIsIgnored) {
  EXPECT_EQ(server->Position(), 0);
  const quint16 state = Engine().State();
  server->SetPosition(5);
  EXPECT_EQ(server->Position(), 0);
  EXPECT_EQ(Engine().State(), state);
  EXPECT_EQ(server->FileName(), QString());
  EXPECT_EQ(server->Duration(), 0);
  EXPECT_EQ(server->Levels(), 0);
  const QList<double> fft = server->FFTData();
  // The list has its full 255 values even when nothing plays, so a client may index it without
  // asking for the state first.
  ASSERT_EQ(fft.size(), 255);
  EXPECT_TRUE(std::all_of(fft.begin(), fft.end(), [](double v) { return v == 0; }));

  server->SetSpeed(120);
  EXPECT_EQ(server->Speed(), 120);
  EXPECT_EQ(Engine().Speed(), 120);
}

TEST_F(ApplicationServerTest, ComposedTitleJoinsNumberArtistAndTitle) {
  struct Case {
    const char* trackNo;
    const char* artist;
    const char* title;
    const char* composed;
  };
  // The parts that are not empty are joined with " - " and the result gets one blank at each end.
  // With 3, no artist and Title this gives " 3 - Title ". When all parts are empty the blanks are
  // left out too.
  const Case cases[] = {
      {"", "Artist", "", " Artist "},
      {"3", "", "Title", " 3 - Title "},
      {"3", "Artist", "Title", " 3 - Artist - Title "},
      {"", "", "Title", " Title "},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.composed);
    TkvTrack track;
    track.SetFileName("/music/x.mp3");
    track.SetTrackNo(c.trackNo);
    track.SetArtist(c.artist);
    track.SetTitle(c.title);
    // The playing track is filled in directly, so the title can be checked without a file on disk
    // or any playback.
    PlayingTrack().SetTrack(&track);
    EXPECT_EQ(server->ComposedTitle(), QString::fromUtf8(c.composed));
    EXPECT_EQ(server->TrackNo(), QString::fromUtf8(c.trackNo));
  }
}

TEST_F(ApplicationServerTest, WindowMembersActOnTheWindowAndFailWithoutOne) {
  // RestoreMinimize picks its action by the window's present state: the first call minimizes, the
  // second restores. With the two plain calls below, this makes the two of each that are counted.
  server->RestoreMinimize();
  EXPECT_TRUE(window.minimized);
  EXPECT_EQ(server->WindowState(), 1);
  server->RestoreMinimize();
  EXPECT_FALSE(window.minimized);
  EXPECT_EQ(server->WindowState(), 0);
  server->Minimize();
  server->Restore();
  EXPECT_EQ(window.minimizes, 2);
  EXPECT_EQ(window.restores, 2);

  // Exit is deferred: nothing happens inside the call.
  server->Exit();
  EXPECT_EQ(window.exits, 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return window.exits == 1; }));

  server->SetWindow(nullptr);
  const QString noWindow = QLatin1String(kAutomationNoWindow);
  EXPECT_EQ(ErrorOf([&] { server->Minimize(); }), noWindow);
  EXPECT_EQ(ErrorOf([&] { server->Restore(); }), noWindow);
  EXPECT_EQ(ErrorOf([&] { server->RestoreMinimize(); }), noWindow);
  EXPECT_EQ(ErrorOf([&] { server->WindowState(); }), noWindow);
  // Exit acts later, but the missing window is noticed inside the call, so the caller still gets
  // the error.
  EXPECT_EQ(ErrorOf([&] { server->Exit(); }), noWindow);
}

TEST_F(ApplicationServerTest, TransportCommandsActAfterTheCall) {
  const QString file = Tone("later.mp3");
  PublicData().Queue();
  server->EnqueueFileList(file + "\r\n");
  server->Play();
  EXPECT_FALSE(Engine().State() & (esLoading | esLoaded)) << "played inside the call";
  EXPECT_TRUE(Playing(file));
  server->Pause();
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().State() & esPaused; }));
  // PlayPause depends on the state the engine is in. Commands act after the call returns, so the
  // pause must have arrived before this one is sent.
  server->PlayPause();
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPaused); }));
  server->Stop();
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }));
  server->Reset();
  ASSERT_TRUE(kvtest::WaitFor([] { return PlayingTrack().FileName().isEmpty(); }));
}

TEST_F(ApplicationServerTest, EventsCarryTheStateWhenThePostedMessageIsHandled) {
  quint16 state = 0;
  // The test supplies the state bits itself, which allows combinations that a real engine would
  // not hold on request. The lambda reads the variable anew each time, so later assignments take
  // effect.
  server->SetEngineStateSource([&state] { return state; });
  QSignalSpy track(server.get(), &TkvApplication::PlayingTrackChanged);
  QSignalSpy engine(server.get(), &TkvApplication::EngineStateChanged);
  QSignalSpy windowState(server.get(), &TkvApplication::WindowStateChanged);
  QSignalSpy settings(server.get(), &TkvApplication::SettingsChanged);

  SendToAll(PM_TRACKCHANGED);
  EXPECT_EQ(track.count(), 0) << "raised inside the bus message";
  ASSERT_TRUE(kvtest::WaitFor([&] { return track.count() == 1; }));

  // Not ready: nothing is raised, but the state can be read.
  state = esLoaded;
  SendToAll(PM_ENGINESTATE);
  SendToAll(PM_SETTINGSSAVED);
  // The settings message was sent after the engine message. Once its event is here the engine
  // message has been handled as well, so a count of zero below is final and not just early.
  ASSERT_TRUE(kvtest::WaitFor([&] { return settings.count() == 1; }));
  EXPECT_EQ(engine.count(), 0);
  EXPECT_EQ(server->EngineState(), int(esLoaded));

  // A burst reports the latest state each time; bits above 10 never.
  state = esReady;
  for (int i = 0; i < 3; ++i) PostToAll(PM_ENGINESTATE);
  // The three messages are posted but not yet handled, so all of them must report this newer
  // value. Bits 0 to 10 are kept: 0xFFFF & 0x7FF = 0x7FF.
  state = 0xFFFF;
  ASSERT_TRUE(kvtest::WaitFor([&] { return engine.count() == 3; }));
  for (const QList<QVariant>& args : engine) EXPECT_EQ(args.at(0).toInt(), 0x7FF);

  // The window was shown again before the message was handled.
  window.Set(true);
  // Assigned directly and not through Set(), which would post a second message and raise a second
  // event.
  window.minimized = false;
  ASSERT_TRUE(kvtest::WaitFor([&] { return windowState.count() == 1; }));
  EXPECT_EQ(windowState.at(0).at(0).toInt(), 0);
}

TEST_F(ApplicationServerTest, AfterTheShutdownMessageCallsAreRefusedAndBeforeShutdownIsRaisedOnce) {
  QSignalSpy before(server.get(), &TkvApplication::BeforeShutdown);
  // SendToAll delivers within the call, so the refusals below must already hold without the event
  // loop having run.
  SendToAll(PM_SHUTDOWN);
  const QString down = QLatin1String(kAutomationShuttingDown);
  EXPECT_EQ(ErrorOf([&] { server->Play(); }), down);
  EXPECT_EQ(ErrorOf([&] { server->PlayFile(Tone("late.mp3")); }), down);
  EXPECT_EQ(ErrorOf([&] { server->EnqueueFileList("/music/a.mp3\r\n/music/b.mp3"); }), down);
  EXPECT_EQ(ErrorOf([&] { server->Minimize(); }), down);
  EXPECT_EQ(ErrorOf([&] { server->EngineState(); }), down);
  EXPECT_EQ(QueueCount(), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return before.count() == 1; }));
  // The destructor must not raise the event a second time. The spy keeps its count after its
  // sender is gone.
  server.reset();
  EXPECT_EQ(before.count(), 1);
}

// The same object published on a private bus, heard by a second connection.
class ApplicationOnTheBusTest : public ApplicationServerTest {
 protected:
  void SetUp() override {
    // The bus has to run before anything connects to the session bus.
    ASSERT_TRUE(bus.Start());
    ApplicationServerTest::SetUp();
  }
  void TearDown() override {
    // The automation object is destroyed while its connection is still open. The named connections
    // are then dropped, because connectToBus returns an existing connection of the same name and
    // the next test would get one to a bus that has stopped.
    ApplicationServerTest::TearDown();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("server"));
    bus.Stop();
  }
  static QDBusConnection Connect(const QString& name) { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name); }

  // Runs a client program while this process keeps serving the bus.
  static int RunClient(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
    // dbus-send writes error replies to standard error, so both channels are merged to let callers
    // search one text.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(10000)) return -1;
    // The object that answers lives in this thread. Blocking in waitForFinished would keep it from
    // replying, and the client would wait in vain, so the event loop runs instead.
    if (!kvtest::WaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000)) return -1;
    if (out) *out = process.readAll();
    return process.exitCode();
  }

  kvtest::SessionBus bus;
};

TEST_F(ApplicationOnTheBusTest, SubscribersHearEventsOnlyWhenTheyAreRaised) {
  quint16 state = 0;
  server->SetEngineStateSource([&state] { return state; });
  // The two named connections are separate peers on the bus, so signals really travel through it
  // although both ends are in one process.
  ASSERT_TRUE(server->Publish(Connect("server")));
  QDBusConnection client = Connect("client");
  TkvApplicationProxy proxy(kAutomationService, kAutomationPath, client);
  QSignalSpy engine(&proxy, &TkvApplicationProxy::EngineStateChanged);
  QSignalSpy settings(&proxy, &TkvApplicationProxy::SettingsChanged);
  QSignalSpy windowState(&proxy, &TkvApplicationProxy::WindowStateChanged);
  QSignalSpy before(&proxy, &TkvApplicationProxy::BeforeShutdown);

  // Signals of one sender arrive in order: had the first message raised an
  // event, it would be here before SettingsChanged.
  PostToAll(PM_ENGINESTATE);
  PostToAll(PM_SETTINGSSAVED);
  ASSERT_TRUE(kvtest::WaitFor([&] { return settings.count() == 1; }, 10000));
  EXPECT_EQ(engine.count(), 0);

  state = esReady | esLoaded;
  PostToAll(PM_ENGINESTATE);
  ASSERT_TRUE(kvtest::WaitFor([&] { return engine.count() == 1; }, 10000));
  EXPECT_EQ(engine.at(0).at(0).toInt(), int(esReady | esLoaded));

  window.Set(true);
  ASSERT_TRUE(kvtest::WaitFor([&] { return windowState.count() == 1; }, 10000));
  EXPECT_EQ(windowState.at(0).at(0).toInt(), 1);

  SendToAll(PM_SHUTDOWN);
  ASSERT_TRUE(kvtest::WaitFor([&] { return before.count() == 1; }, 10000));
  // The object still exists here, so the name is given up because of the shutdown message and not
  // by the destructor.
  ASSERT_TRUE(kvtest::WaitFor([&] {
    return !client.interface()->isServiceRegistered(QLatin1String(kAutomationService)).value();
  }, 10000));
}

TEST_F(ApplicationOnTheBusTest, ErrorsReachTheCallerAsErrorReplies) {
  ASSERT_TRUE(server->Publish(Connect("server")));
  const QStringList target = {"--session", "--print-reply", "--dest=" + QLatin1String(kAutomationService),
                              QLatin1String(kAutomationPath)};
  const QString member = QLatin1String(kAutomationInterface) + ".";
  QByteArray out;
  EXPECT_NE(RunClient("dbus-send", target + QStringList{member + "PlayFile", "string:/music/notes.txt"}, &out), 0);
  EXPECT_TRUE(out.contains(kAutomationInvalidArgs)) << out.constData();
  EXPECT_TRUE(out.contains("Not a supported audio file")) << out.constData();
  // The argument has the wrong type. D-Bus looks up a method together with its signature, so this
  // is reported as an unknown method and not as a bad argument.
  EXPECT_NE(RunClient("dbus-send", target + QStringList{member + "RepeatSong", "string:yes"}, &out), 0);
  EXPECT_TRUE(out.contains("UnknownMethod")) << out.constData();

  server->SetWindow(nullptr);
  EXPECT_NE(RunClient("dbus-send", target + QStringList{member + "Minimize"}, &out), 0);
  EXPECT_TRUE(out.contains(kAutomationNoWindow)) << out.constData();
  // Reading a property needs no window, so it must still succeed after the failed calls.
  EXPECT_EQ(RunClient("dbus-send", target + QStringList{"org.freedesktop.DBus.Properties.Get",
                                                        "string:" + QLatin1String(kAutomationInterface),
                                                        "string:EngineState"},
                      &out),
            0)
      << out.constData();

  // A second copy on the same bus gets no name and leaves the first alone.
  TkvApplication second;
  EXPECT_FALSE(second.Publish(Connect("second")));
  EXPECT_TRUE(server->Published());
  QDBusConnection::disconnectFromBus(QStringLiteral("second"));
}

}  // namespace
