// The real KivoV2 on a private session bus, driven from other processes:
// dbus-send for every member, kvtool remote, playerctl, and this test process
// as a client of the generated proxy.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <sys/prctl.h>

#include "automation/AutomationNames_kv.h"
#include "kivo_application_proxy.h"
#include "support/MediaFiles.h"
#include "support/SessionBus.h"
#include "support/TestEnv.h"

namespace {

// KIVO_BINARY_DIR comes from the build, so the tests run the programs of the same build tree and
// not installed ones.
const QString kProgram = QStringLiteral(KIVO_BINARY_DIR "/src/KivoV2");
const QString kTool = QStringLiteral(KIVO_BINARY_DIR "/src/kvtool");
const QString kMpris = QStringLiteral("org.mpris.MediaPlayer2.KivoV2");
// Bits of the EngineState value as it travels over the bus. They are written out here as numbers
// and must stay equal to the engine's own flags.
constexpr int kEsReady = 0x001;
constexpr int kEsPlaying = 0x020;
constexpr int kEsPaused = 0x040;

std::unique_ptr<QProcess> Child(const QString& program, const QStringList& args = {}) {
  auto process = std::make_unique<QProcess>();
  // Runs in the child between fork and exec. The kernel then kills the child when its parent dies,
  // so a test process that crashes leaves no player behind to keep running.
  process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  process->setProgram(program);
  process->setArguments(args);
  return process;
}

void Stop(QProcess& process) {
  // Needed for more than speed: processId() is 0 for a process that has ended, and kill(0,
  // SIGKILL) would hit the whole process group, this test included.
  if (process.state() == QProcess::NotRunning) return;
  ::kill(pid_t(process.processId()), SIGKILL);
  // Collects the ended child. SIGKILL can't be handled, so no shutdown code runs in it; tests that
  // want a proper end send SIGTERM or call Exit.
  process.waitForFinished(5000);
}

// A tagged MP3 made by lame, with a picture when asked.
QString TaggedTone(const QString& name, double hz, const QString& title, bool picture = false) {
  const QString folder = kvtest::MakeFolder("media");
  const QString path = folder + "/" + name;
  // The media folder may already hold the file from an earlier call. It is then returned as it is,
  // whatever title or picture is asked for, so a name must always be used with the same tags.
  if (QFile::exists(path)) return path;
  const QString wav = folder + "/" + name + ".wav";
  // Eight seconds long, which the duration checks below rely on: 8 for kvtool and 8000000
  // microseconds for playerctl.
  kvtest::MakeTone(wav, hz, 8);
  // The album artist goes in as the raw ID3 frame TPE2. Every tone has artist Tester, album Album
  // and track number 3; only the title differs.
  QStringList args = {"--quiet", "--tt", title, "--ta", "Tester", "--tl", "Album", "--tn", "3",
                      "--tv", "TPE2=Various"};
  if (picture) {
    // ffmpeg draws a single red frame of 16 by 16 pixels, enough for a cover that the player can
    // extract.
    const QString cover = folder + "/cover.jpg";
    EXPECT_EQ(kvtest::RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=red:s=16x16",
                                            "-frames:v", "1", cover}),
              0);
    args << "--ti" << cover;
  }
  EXPECT_EQ(kvtest::RunProgram("lame", args << wav << path), 0);
  QFile::remove(wav);
  return path;
}

// Records what the player announces in PropertiesChanged.
class PropertiesListener : public QObject {
  Q_OBJECT

 public:
  QStringList statuses;
  QStringList titles;
  QList<qlonglong> seeks;

 public Q_SLOTS:
  // MPRIS gives the position in microseconds, so a seek to second 5 is recorded as 5000000.
  void Seeked(qlonglong position) { seeks << position; }
  void Changed(const QString& interface, const QVariantMap& changed, const QStringList&) {
    // PropertiesChanged is one signal for all interfaces of the object, and its first argument
    // tells which one changed. Only the player's properties are recorded.
    if (interface != "org.mpris.MediaPlayer2.Player") return;
    if (changed.contains("PlaybackStatus")) statuses << changed.value("PlaybackStatus").toString();
    if (changed.contains("Metadata")) {
      // A map nested in a variant arrives as a QDBusArgument that has not been unpacked. toMap()
      // would give an empty map here, so qdbus_cast does the conversion.
      const QVariantMap metadata = qdbus_cast<QVariantMap>(changed.value("Metadata"));
      titles << metadata.value("xesam:title").toString();
    }
  }
};

// Each test gets a bus of its own, the programs it started and a proxy that is made on first use.
// Names and subscriptions of one test therefore can't reach the next.
class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus.Start()); }
  void TearDown() override {
    // The programs are ended first, then the proxy goes, which uses the connection "test", then
    // the connection, and the bus last. Dropping the connection matters because its name is used
    // again by the next test on another bus.
    for (auto& p : programs) Stop(*p);
    proxy.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("test"));
    bus.Stop();
  }

  // Starts KivoV2; extra environment variables override this process's.
  QProcess& StartProgram(const QProcessEnvironment& extra = {}) {
    auto process = Child(kProgram);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt then needs no display, yet the program still has a window object that can be minimized
    // and restored.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    // Applied last, so a caller's value wins over the inherited one and over the two set above.
    for (const QString& name : extra.keys()) env.insert(name, extra.value(name));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start();
    EXPECT_TRUE(process->waitForStarted(10000));
    programs.push_back(std::move(process));
    // The reference stays valid when more programs are started: the vector may move its pointers,
    // but not the QProcess objects they own.
    return *programs.back();
  }

  // A connection of this test's own: each test has a bus of its own.
  static QDBusConnection Bus() { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("test")); }
  static bool Owned(const QString& name) { return Bus().interface()->isServiceRegistered(name).value(); }
  static uint OwnerPid(const QString& name) { return Bus().interface()->servicePid(name).value(); }

  QProcess& StartAndWait() {
    QProcess& program = StartProgram();
    // The program owns two names on the bus, and one can appear before the other. Waiting for both
    // lets tests use either interface at once.
    EXPECT_TRUE(kvtest::WaitFor([] { return Owned(kAutomationService) && Owned(kMpris); }, 30000));
    return program;
  }

  static bool Ended(QProcess& program) {
    // Polling through WaitFor keeps events going in this process, so bus signals sent during the
    // program's end are still received.
    return kvtest::WaitFor([&] { return program.state() == QProcess::NotRunning; }, 30000);
  }

  // dbus-send to our object; the output (or error) in out.
  static int Send(const QStringList& args, QByteArray* out = nullptr, bool reply = true) {
    QStringList all = {"--session", "--dest=" + QLatin1String(kAutomationService), QLatin1String(kAutomationPath)};
    // Without --print-reply dbus-send does not wait for an answer, and its default message is a
    // signal. The type must then be given for the message to be a call at all.
    all.prepend(reply ? "--print-reply" : "--type=method_call");
    QByteArray err;
    const int code = kvtest::RunProgram("dbus-send", all + args, out, &err, 30000);
    // Error replies come on standard error. Appending them lets callers look for a result or an
    // error name in the same text.
    if (out) out->append(err);
    return code;
  }
  static QString Member(const char* name) { return QLatin1String(kAutomationInterface) + "." + name; }

  static int Tool(const QStringList& args, QByteArray* out = nullptr, const QString& folder = QString()) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!folder.isEmpty()) process.setWorkingDirectory(folder);
    process.start(kTool, QStringList{"remote"} + args);
    // Blocking is fine here, because the program that answers kvtool is another process and not
    // this one. A tool that hangs gives -1 after 30 seconds.
    if (!process.waitForFinished(30000)) return -1;
    if (out) *out = process.readAll();
    return process.exitCode();
  }

  static int Playerctl(const QStringList& args, QByteArray* out = nullptr) {
    QByteArray text;
    // playerctl picks a player by the last part of its MPRIS name, so KivoV2 stands for
    // org.mpris.MediaPlayer2.KivoV2.
    const int code = kvtest::RunProgram("playerctl", QStringList{"-p", "KivoV2"} + args, &text, nullptr, 30000);
    if (out) *out = text.trimmed();
    return code;
  }

  TkvApplicationProxy& Proxy() {
    // Made only when first asked for, so that a test can start its program before the proxy
    // exists.
    if (!proxy)
      proxy = std::make_unique<TkvApplicationProxy>(kAutomationService, kAutomationPath, Bus());
    return *proxy;
  }

  int EngineState() { return Proxy().engineState(); }

  kvtest::SessionBus bus;
  std::vector<std::unique_ptr<QProcess>> programs;
  std::unique_ptr<TkvApplicationProxy> proxy;
};

TEST_F(AutomationTest, DbusSendCallsEveryMember) {
  const QString tone = TaggedTone("every.mp3", 440, "Every");
  QProcess& program = StartAndWait();
  const QString get = "org.freedesktop.DBus.Properties.Get";
  const QString set = "org.freedesktop.DBus.Properties.Set";
  const QString iface = "string:" + QLatin1String(kAutomationInterface);

  struct Case {
    QStringList args;
    const char* expect;  // in the reply
  };
  // The cases run in order against one program, and some build on earlier ones: Speed is set to
  // 110 before it is read back. Playback commands are only checked for a reply here, not for their
  // effect.
  std::vector<Case> cases = {
      {{Member("EnqueueFileList"), "string:" + tone + "\r\n"}, "method return"},
      {{Member("DatabaseAddFileList"), "string:" + tone}, "method return"},
      {{Member("PlayFile"), "string:" + tone}, "method return"},
      {{Member("PlayFileList"), "string:" + tone}, "method return"},
      {{Member("Play")}, "method return"},
      {{Member("Pause")}, "method return"},
      {{Member("PlayPause")}, "method return"},
      {{Member("Stop")}, "method return"},
      {{Member("Previous")}, "method return"},
      {{Member("Next")}, "method return"},
      {{Member("RepeatSong"), "boolean:true"}, "method return"},
      {{Member("SmartVolume"), "boolean:false"}, "method return"},
      {{Member("Reset")}, "method return"},
      {{Member("Minimize")}, "method return"},
      {{Member("Restore")}, "method return"},
      {{Member("RestoreMinimize")}, "method return"},
      {{Member("FFTData")}, "array ["},
      {{set, iface, "string:Speed", "variant:int32:110"}, "method return"},
      {{get, iface, "string:Speed"}, "int32 110"},
      {{set, iface, "string:Position", "variant:int32:0"}, "method return"},
  };
  // Only the type is checked, since Reset has run before and the texts may be empty.
  for (const char* property : {"FileName", "Artist", "Title", "TrackNo", "Album", "AlbumArtist", "Year", "Genre",
                               "Comment", "Format", "ComposedTitle"})
    cases.push_back({{get, iface, QStringLiteral("string:%1").arg(property)}, "string"});
  for (const char* property : {"Duration", "Position", "EngineState", "WindowState", "Levels"})
    cases.push_back({{get, iface, QStringLiteral("string:%1").arg(property)}, "int32"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').left(120).toStdString());
    QByteArray out;
    EXPECT_EQ(Send(c.args, &out), 0) << out.constData();
    EXPECT_TRUE(out.contains(c.expect)) << out.constData();
  }

  QByteArray out;
  ASSERT_EQ(Send({Member("FFTData")}, &out), 0);
  // dbus-send prints each element of the array with its type in front, so counting the type counts
  // the values.
  EXPECT_EQ(out.count("double "), 255);

  // The window members run the program's hide and show commands on its window.
  const auto windowStateIs = [&](const char* state) {
    // A window command may be answered before the window has changed, so the property is polled
    // instead of read once.
    return kvtest::WaitFor(
        [&] { return Send({get, iface, "string:WindowState"}, &out) == 0 && out.contains(state); }, 10000);
  };
  // The cases above leave the window in a state that is not known here. Restore sets a fixed
  // start, from which Minimize gives 1 and the two toggles give 0 and then 1.
  ASSERT_EQ(Send({Member("Restore")}, &out), 0) << out.constData();
  ASSERT_TRUE(windowStateIs("int32 0")) << out.constData();
  ASSERT_EQ(Send({Member("Minimize")}, &out), 0) << out.constData();
  EXPECT_TRUE(windowStateIs("int32 1")) << out.constData();
  ASSERT_EQ(Send({Member("RestoreMinimize")}, &out), 0) << out.constData();
  EXPECT_TRUE(windowStateIs("int32 0")) << out.constData();
  ASSERT_EQ(Send({Member("RestoreMinimize")}, &out), 0) << out.constData();
  EXPECT_TRUE(windowStateIs("int32 1")) << out.constData();
  ASSERT_EQ(Send({Member("PlayFile"), "string:" + tone}, &out), 0);
  ASSERT_TRUE(kvtest::WaitFor(
      [&] { return Send({get, iface, "string:Title"}, &out) == 0 && out.contains("Every"); }, 20000))
      << out.constData();
  ASSERT_EQ(Send({get, iface, "string:ComposedTitle"}, &out), 0);
  // Track number 3, artist Tester and title Every from the file's tags, joined and with one blank
  // at each end.
  EXPECT_TRUE(out.contains(" 3 - Tester - Every ")) << out.constData();

  // The program ends as when its window is closed.
  ASSERT_EQ(Send({Member("Exit")}, &out), 0) << out.constData();
  ASSERT_TRUE(Ended(program));
  EXPECT_EQ(program.exitCode(), 0);
  EXPECT_FALSE(Owned(kAutomationService));
  EXPECT_FALSE(Owned(kMpris));
}

TEST_F(AutomationTest, EventsReachSubscribersAndADeadClientDisturbsNobody) {
  const QString tone = TaggedTone("events.mp3", 440, "Events");
  StartAndWait();
  auto watcher = Child(kTool, {"remote", "watch"});
  // The channels are kept apart because they serve two purposes: the word that it is ready comes
  // on standard error, the events on standard output.
  watcher->setProcessChannelMode(QProcess::SeparateChannels);
  watcher->start();
  ASSERT_TRUE(watcher->waitForStarted(10000));
  // The watcher must have subscribed before the first event is caused, or it would miss it and the
  // check of its lines would fail.
  ASSERT_TRUE(kvtest::WaitFor([&] { return watcher->readAllStandardError().contains("watching"); }, 20000));
  // A second subscriber that dies without a word.
  auto doomed = Child(kTool, {"remote", "watch"});
  doomed->start();
  ASSERT_TRUE(doomed->waitForStarted(10000));

  // The spies are set up before the first command for the same reason: a signal without a
  // subscriber is not kept.
  QSignalSpy windowState(&Proxy(), &TkvApplicationProxy::WindowStateChanged);
  QSignalSpy track(&Proxy(), &TkvApplicationProxy::PlayingTrackChanged);
  QSignalSpy engine(&Proxy(), &TkvApplicationProxy::EngineStateChanged);
  ASSERT_EQ(Send({Member("Minimize")}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return windowState.count() >= 1; }, 20000));
  EXPECT_EQ(windowState.at(0).at(0).toInt(), 1);
  EXPECT_EQ(Proxy().windowState(), 1);

  // Killed with its subscription still in place, so the events that follow are sent while a
  // subscriber has just vanished.
  Stop(*doomed);
  // A caller that leaves before its reply comes.
  ASSERT_EQ(Send({Member("PlayFileList"), "string:" + tone + "\r\n" + tone}, nullptr, false), 0);
  // Waiting for events instead of a reply: the caller above did not ask for one and was gone at
  // once.
  ASSERT_TRUE(kvtest::WaitFor([&] { return track.count() >= 1 && !engine.isEmpty(); }, 20000));
  // Engine events are held back until the engine is ready, so every one that arrives must carry
  // that bit.
  for (const QList<QVariant>& args : engine) EXPECT_TRUE(args.at(0).toInt() & kEsReady);
  ASSERT_TRUE(kvtest::WaitFor([&] { return EngineState() & kEsPlaying; }, 20000));
  // The window is minimized at this point, so the toggle restores it and the last event must say
  // 0.
  ASSERT_EQ(Send({Member("RestoreMinimize")}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return windowState.count() >= 2; }, 20000));
  EXPECT_EQ(windowState.last().at(0).toInt(), 0);

  QByteArray lines;
  ASSERT_TRUE(kvtest::WaitFor(
      [&] {
        // Each read returns only what is new, so the output is collected over the polls. A line
        // may also arrive in two pieces.
        lines += watcher->readAllStandardOutput();
        return lines.contains("WindowStateChanged 0");
      },
      20000));
  // The restore was the last command, so once its line is there the lines of the earlier events
  // have been written too.
  EXPECT_TRUE(lines.contains("WindowStateChanged 1")) << lines.constData();
  EXPECT_TRUE(lines.contains("PlayingTrackChanged")) << lines.constData();
  EXPECT_TRUE(lines.contains("EngineStateChanged")) << lines.constData();
  EXPECT_EQ(Proxy().title(), "Events");
  Stop(*watcher);
}

TEST_F(AutomationTest, BeforeShutdownArrivesBeforeTheNameIsReleased) {
  QProcess& program = StartAndWait();
  QStringList order;
  // A call that comes after the event gets an error reply, whatever state
  // the program is in by then.
  const QString owner = Bus().interface()->serviceOwner(kAutomationService).value();
  // Addressed by the connection's unique name. The well-known name may already be released when
  // the late call goes out, and the call would then miss the program it is meant for.
  TkvApplicationProxy late(owner, kAutomationPath, Bus());
  // Stays empty until the handler runs, which tells a call that was never made from one that got
  // an answer.
  std::optional<QDBusPendingReply<>> lateCall;
  QObject::connect(&Proxy(), &TkvApplicationProxy::BeforeShutdown, [&] {
    order << "BeforeShutdown";
    // The call is asynchronous, so the handler does not wait inside a signal for a program that is
    // closing down.
    lateCall = late.EnqueueFileList("/music/a.mp3\r\n/music/b.mp3");
  });
  QDBusServiceWatcher names(kAutomationService, Bus(), QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(&names, &QDBusServiceWatcher::serviceUnregistered, [&] { order << "released"; });
  // Ending the session runs the same shutdown as closing the window.
  ::kill(pid_t(program.processId()), SIGTERM);
  ASSERT_TRUE(Ended(program));
  // The program's end and its last bus messages reach this process by different ways, so the
  // second entry may come only after the process is seen to have ended.
  ASSERT_TRUE(kvtest::WaitFor([&] { return order.size() == 2; }, 10000)) << order.join(',').toStdString();
  EXPECT_EQ(order, (QStringList{"BeforeShutdown", "released"}));
  // Shows that SIGTERM was handled and the program left by its normal way, not that the signal
  // killed it.
  EXPECT_EQ(program.exitCode(), 0);
  ASSERT_TRUE(lateCall.has_value());
  lateCall->waitForFinished();
  // Either the program refuses the call itself or the bus answers for a receiver that has gone.
  // Both count as errors; only silence or success would be wrong.
  EXPECT_TRUE(lateCall->isError());
}

TEST_F(AutomationTest, ASecondCopyOnTheSameBusNeitherTakesTheNameNorDisturbsTheFirst) {
  QProcess& first = StartAndWait();
  const uint firstPid = uint(first.processId());
  ASSERT_EQ(OwnerPid(kAutomationService), firstPid);

  // The second copy gets its own home, configuration and runtime folders, so the bus is what the
  // two have in common. Its log can then also be read apart from the first one's.
  const QString other = kvtest::MakeFolder("second");
  QProcessEnvironment env;
  for (const char* sub : {"home", "config", "runtime"}) {
    QDir().mkpath(other + "/" + sub);
    // Owner access only, as the XDG rules demand for a runtime folder.
    QFile::setPermissions(other + "/" + sub, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  env.insert("KIVO_HOME", other + "/home");
  env.insert("XDG_CONFIG_HOME", other + "/config");
  env.insert("XDG_RUNTIME_DIR", other + "/runtime");
  QProcess& second = StartProgram(env);
  const QString log = other + "/home/logs/Application.log";
  // The second copy owns no name that could be waited for, so its log is the sign that it tried
  // and was turned down. Only then do the checks below mean anything.
  ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::ReadTextFile(log).contains("owned by another program"); }, 30000))
      << kvtest::ReadTextFile(log).toStdString();
  EXPECT_EQ(second.state(), QProcess::Running);
  EXPECT_EQ(OwnerPid(kAutomationService), firstPid);
  EXPECT_EQ(OwnerPid(kMpris), firstPid);

  ::kill(pid_t(second.processId()), SIGTERM);
  ASSERT_TRUE(Ended(second));
  EXPECT_EQ(OwnerPid(kAutomationService), firstPid);
  // The owner's process number only shows that the first copy holds the name; reading a property
  // shows that it still answers after the second has ended.
  EXPECT_TRUE(EngineState() & kEsReady);
  // A property getter of the proxy returns a plain value even when the call fails, so the error
  // has to be asked for separately.
  EXPECT_FALSE(Proxy().lastError().isValid()) << Proxy().lastError().message().toStdString();
}

TEST_F(AutomationTest, PlayerctlListsReadsAndDrivesThePlayer) {
  // Only the first file has a picture, so the change to the second must also take the picture's
  // address away.
  const QString one = TaggedTone("one.mp3", 440, "First", true);
  const QString two = TaggedTone("two.mp3", 660, "Second");
  StartAndWait();
  QByteArray out;
  ASSERT_EQ(kvtest::RunProgram("playerctl", {"-l"}, &out), 0);
  EXPECT_TRUE(out.contains("KivoV2")) << out.constData();
  ASSERT_EQ(Playerctl({"status"}, &out), 0);
  EXPECT_EQ(out, "Stopped");

  // Clients hear of changes without asking.
  PropertiesListener changes;
  // The slot's signature must match the D-Bus arguments: the interface, the map of changed values
  // and the list of names that are no longer valid. With another signature connect() returns
  // false.
  ASSERT_TRUE(Bus().connect(kMpris, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", &changes,
                            SLOT(Changed(QString, QVariantMap, QStringList))));
  ASSERT_TRUE(Bus().connect(kMpris, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Seeked", &changes,
                            SLOT(Seeked(qlonglong))));
  // The reply is awaited, so both files are queued before playerctl asks for playback over another
  // connection.
  Proxy().EnqueueFileList(one + "\r\n" + two).waitForFinished();

  ASSERT_EQ(Playerctl({"play"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"status"}, &out) == 0 && out == "Playing"; }, 20000));
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"metadata", "xesam:title"}, &out) == 0 && out == "First"; },
                              20000));
  ASSERT_EQ(Playerctl({"metadata", "xesam:artist"}, &out), 0);
  EXPECT_EQ(out, "Tester");
  ASSERT_EQ(Playerctl({"metadata", "xesam:album"}, &out), 0);
  EXPECT_EQ(out, "Album");
  ASSERT_EQ(Playerctl({"metadata", "xesam:albumArtist"}, &out), 0);
  EXPECT_EQ(out, "Various");
  ASSERT_EQ(Playerctl({"metadata", "xesam:trackNumber"}, &out), 0);
  EXPECT_EQ(out, "3");
  ASSERT_EQ(Playerctl({"metadata", "mpris:length"}, &out), 0);
  // MPRIS counts in microseconds: 8 s * 1000000 = 8000000.
  EXPECT_EQ(out, "8000000");
  ASSERT_EQ(Playerctl({"metadata", "xesam:url"}, &out), 0);
  EXPECT_EQ(out, QUrl::fromLocalFile(one).toString().toUtf8());
  ASSERT_EQ(Playerctl({"metadata", "mpris:artUrl"}, &out), 0);
  const QString art = QUrl(QString::fromUtf8(out)).toLocalFile();
  // MPRIS passes a picture as an address and not as data, so the player has to write the cover
  // from the tag to a file that clients can open.
  EXPECT_TRUE(art.startsWith(kvtest::HomeFolder() + "/tmp/")) << out.constData();
  EXPECT_TRUE(QFile::exists(art)) << out.constData();

  ASSERT_EQ(Playerctl({"pause"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"status"}, &out) == 0 && out == "Paused"; }, 20000));
  ASSERT_TRUE(kvtest::WaitFor([&] { return changes.statuses.contains("Paused"); }, 20000));
  EXPECT_TRUE(changes.statuses.contains("Playing"));
  EXPECT_TRUE(changes.titles.contains("First"));
  ASSERT_EQ(Playerctl({"play"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"status"}, &out) == 0 && out == "Playing"; }, 20000));

  ASSERT_EQ(Playerctl({"next"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"metadata", "xesam:title"}, &out) == 0 && out == "Second"; },
                              20000));
  // playerctl fails when a key is missing, so the failure itself is the proof that the old picture
  // was dropped.
  EXPECT_NE(Playerctl({"metadata", "mpris:artUrl"}, &out), 0) << "the second track has no picture: " << out.constData();
  // Previous first restarts the track playing now, as the player does.
  QSignalSpy restarted(&Proxy(), &TkvApplicationProxy::PlayingTrackChanged);
  // The title would stay Second after a restart and prove nothing. The event for the playing track
  // is what shows that the command worked.
  ASSERT_EQ(Playerctl({"previous"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !restarted.isEmpty(); }, 20000));

  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"status"}, &out) == 0 && out == "Playing"; }, 20000));
  // playerctl takes seconds, while the Seeked signal below carries microseconds: 5 becomes
  // 5000000.
  ASSERT_EQ(Playerctl({"position", "5"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Proxy().position() >= 5; }, 20000));
  ASSERT_EQ(Playerctl({"position"}, &out), 0);
  EXPECT_GE(out.toDouble(), 5.0) << out.constData();
  ASSERT_TRUE(kvtest::WaitFor([&] { return !changes.seeks.isEmpty(); }, 20000));
  // The last entry is compared, as earlier jumps may have been recorded too.
  EXPECT_EQ(changes.seeks.last(), 5000000);

  ASSERT_EQ(Playerctl({"volume", "0.3"}), 0);
  // The comparison is exact, so the volume must come back as 0.3 and not as the nearest step of a
  // coarser scale.
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"volume"}, &out) == 0 && out.toDouble() == 0.3; }, 20000))
      << out.constData();

  ASSERT_EQ(Playerctl({"loop", "Track"}), 0);
  ASSERT_EQ(Playerctl({"loop"}, &out), 0);
  EXPECT_EQ(out, "Track");
  ASSERT_EQ(Playerctl({"shuffle", "On"}), 0);
  ASSERT_EQ(Playerctl({"shuffle"}, &out), 0);
  EXPECT_EQ(out, "On");
  ASSERT_EQ(Playerctl({"stop"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Playerctl({"status"}, &out) == 0 && out == "Stopped"; }, 20000));
}

TEST_F(AutomationTest, KvtoolRemoteDrivesTheProgram) {
  QByteArray out;
  // Must come before the program is started: kvtool then reports the missing player with exit code
  // 1.
  EXPECT_EQ(Tool({"status"}, &out), 1);
  EXPECT_TRUE(out.contains("KivoV2 is not running")) << out.constData();

  const QString one = TaggedTone("remote1.mp3", 440, "Remote One");
  TaggedTone("remote2.mp3", 660, "Remote Two");
  StartAndWait();
  // The folder the tones were made in. It serves as the tool's working directory, so bare file
  // names can be passed below.
  const QString media = kvtest::MakeFolder("media");
  ASSERT_EQ(Tool({"status"}, &out), 0);
  EXPECT_EQ(out.trimmed(), "Stopped");
  // Relative names are made absolute before they travel.
  ASSERT_EQ(Tool({"enqueue", "remote1.mp3", "remote2.mp3"}, &out, media), 0) << out.constData();
  ASSERT_EQ(Tool({"add", "remote1.mp3"}, &out, media), 0) << out.constData();
  ASSERT_EQ(Tool({"play"}, &out), 0) << out.constData();
  ASSERT_TRUE(kvtest::WaitFor([&] { return Tool({"status"}, &out) == 0 && out.trimmed() == "Playing"; }, 20000));
  ASSERT_EQ(Tool({"now-playing"}, &out), 0);
  // The name was given without a folder, so the full path here shows that the tool resolved it
  // against its own working directory and not the player's.
  EXPECT_TRUE(out.contains("file: " + one.toUtf8())) << out.constData();
  EXPECT_TRUE(out.contains("title: Remote One")) << out.constData();
  EXPECT_TRUE(out.contains("duration: 8")) << out.constData();
  ASSERT_EQ(Tool({"levels"}, &out), 0);
  EXPECT_EQ(out.trimmed().split(' ').size(), 2) << out.constData();
  ASSERT_EQ(Tool({"position", "4"}, &out), 0) << out.constData();
  ASSERT_TRUE(kvtest::WaitFor([&] { return Tool({"position"}, &out) == 0 && out.trimmed().toInt() >= 4; }, 20000));

  ASSERT_EQ(Tool({"pause"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Tool({"status"}, &out) == 0 && out.trimmed() == "Paused"; }, 20000));
  ASSERT_EQ(Tool({"play-pause"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Tool({"status"}, &out) == 0 && out.trimmed() == "Playing"; }, 20000));
  ASSERT_EQ(Tool({"next"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Proxy().title() == "Remote Two"; }, 20000));
  // Created after the change to the second file, so what it counts should come from the previous
  // command.
  QSignalSpy track(&Proxy(), &TkvApplicationProxy::PlayingTrackChanged);
  ASSERT_EQ(Tool({"previous"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return !track.isEmpty(); }, 20000));
  ASSERT_TRUE(kvtest::WaitFor([&] { return Tool({"status"}, &out) == 0 && out.trimmed() == "Playing"; }, 20000));
  ASSERT_EQ(Tool({"stop"}), 0);
  ASSERT_TRUE(kvtest::WaitFor([&] { return Tool({"status"}, &out) == 0 && out.trimmed() == "Stopped"; }, 20000));

  // Exit code 2 stands for a wrong command line: a position that is no number, a command without
  // its names and an unknown command. It differs from the 1 for a player that is not running.
  EXPECT_EQ(Tool({"position", "soon"}, &out), 2);
  EXPECT_EQ(Tool({"enqueue"}, &out), 2);
  EXPECT_EQ(Tool({"rewind"}, &out), 2);
  EXPECT_EQ(Tool({"enqueue", "notes.txt"}, &out, media), 0) << "unsupported names are skipped";
}

TEST_F(AutomationTest, BadInputGetsAnErrorReplyAndTakesNothing) {
  StartAndWait();
  const QString iface = "string:" + QLatin1String(kAutomationInterface);
  struct Case {
    QStringList args;
    const char* error;
  };
  // Two kinds of refusal. A wrong type or number of arguments matches no method and gives
  // UnknownMethod; the right types with a value the object rejects give InvalidArgs. The last two
  // write a text to a number and write to a property that can only be read, where just the word
  // Error is expected.
  const Case cases[] = {
      {{Member("RepeatSong"), "string:yes"}, "UnknownMethod"},
      {{Member("PlayFile"), "int32:3"}, "UnknownMethod"},
      {{Member("PlayFileList")}, "UnknownMethod"},
      {{Member("PlayFileList"), "string:"}, "InvalidArgs"},
      {{Member("PlayFileList"), "string:\n\n\n"}, "InvalidArgs"},
      {{Member("PlayFile"), "string:/music/" + QString(5000, 'a') + ".mp3"}, "InvalidArgs"},
      {{Member("EnqueueFileList"), "string:/music/a.mp3\r\n/music/" + QString(5000, 'b') + ".mp3"}, "InvalidArgs"},
      {{Member("PlayFile"), "string:/etc/passwd"}, "InvalidArgs"},
      {{"org.freedesktop.DBus.Properties.Set", iface, "string:Position", "variant:string:ten"}, "Error"},
      {{"org.freedesktop.DBus.Properties.Set", iface, "string:EngineState", "variant:int32:0"}, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').left(100).toStdString());
    QByteArray out;
    EXPECT_NE(Send(c.args, &out), 0) << out.constData();
    EXPECT_TRUE(out.contains(c.error)) << out.constData();
  }

  QStringList names;
  // From 0 to 100000 inclusive makes 100,001 names, one above the limit.
  for (int i = 0; i <= 100000; ++i) names << QStringLiteral("/music/%1.mp3").arg(i);
  // Sent through the proxy because the text is about 1.8 MB long, more than Linux accepts as one
  // argument of a program such as dbus-send.
  QDBusPendingReply<> reply = Proxy().EnqueueFileList(names.join("\r\n"));
  reply.waitForFinished();
  ASSERT_TRUE(reply.isError());
  EXPECT_EQ(reply.error().name(), "org.freedesktop.DBus.Error.InvalidArgs");

  QByteArray out;
  // A list of CR LF alone has no names, which is allowed. It must succeed and still leave the
  // queue empty for the Play that follows.
  ASSERT_EQ(Send({Member("EnqueueFileList"), "string:\r\n\r\n"}, &out), 0) << out.constData();
  ASSERT_EQ(Send({Member("Play")}, &out), 0);
  // Nothing was queued, so nothing plays; the program still answers.
  ASSERT_EQ(Send({Member("Stop")}, &out), 0);
  EXPECT_EQ(Proxy().fileName(), QString());
  EXPECT_FALSE(EngineState() & (kEsPlaying | kEsPaused));
  // An empty file name is also what a failed read would give. That no error is recorded shows the
  // program really answered.
  EXPECT_FALSE(Proxy().lastError().isValid());
}

}  // namespace

#include "Automation_test.moc"
