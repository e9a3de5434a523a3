// The engine, the player and the history, mostly on the silent device (which
// keeps real time), and once on a real sound server whose output is recorded.
#include "audio/Engine_kv.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/PlaybackFiles.h"
#include "support/PulseServer.h"
#include "support/TestEnv.h"

namespace {

// Records the engine's broadcasts in the order they arrive.
class TkvRecorder : public TKivoObject {
  Q_OBJECT

 public:
  TkvRecorder() {
    // One handler serves all six messages, so the vector keeps their order relative to one
    // another, which the order test compares.
    for (quint32 msg : {quint32(PM_ENGINESTATE), quint32(PM_TRACKCHANGED), quint32(PM_POSITION),
                        quint32(PM_CHANNELNEW), quint32(PM_CHANNELEND), quint32(PM_CHANNELFREE)})
      SetHandler(msg, [this](TkvMessage& m) {
        // The two vectors have no lock, so a message handled on another thread would race with the
        // test body that reads them.
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        messages.push_back(m);
        // The file name is taken while the message is handled, because PlayingTrack() names
        // another track as soon as the player moves on.
        if (m.Msg == PM_CHANNELNEW) started.push_back(PlayingTrack().FileName());
      });
  }
  int Count(quint32 msg) const {
    return int(std::count_if(messages.begin(), messages.end(), [msg](const TkvMessage& m) { return m.Msg == msg; }));
  }
  std::vector<TkvMessage> messages;
  std::vector<QString> started;  // the playing track at each new channel
};

QString Tone(const QString& name, double hz, double seconds) { return kvtest::MediaTone(name, hz, seconds); }

// Fixture for the engine tests. SetUp readies the engine and a recorder, TearDown frees the
// singletons again, so no player state or history passes from one test to the next.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A socket path that does not exist keeps a running sound server out of the test. It is set
    // before the first Engine() call; the real-output fixture skips it and brings its own server.
    if (!m_realOutput) qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    // The recorder is created before the engine is called for the first time here, so that it is
    // already listening when the broadcasts begin.
    recorder = TKivoObject::Create<TkvRecorder>();
    // In milliseconds. The gap test on the real output allows no more silence than this between
    // two tracks.
    Engine().SetBufferLength(200);
    // With random play off and the library as the source, the track that follows is the next one
    // in the order Library() added them. The tests that name the second or third track depend on
    // it.
    NewFileProvider().SetRandomPlay(false);
    NewFileProvider().SetDBPlay(true);
  }
  void TearDown() override {
    // The recorder goes first: its handler asks for PlayingTrack(), which it must not do while the
    // singletons are being freed.
    recorder.reset();
    FreeSingletons();
    CloseLog();
  }

  // Adds files to the library list in order.
  static std::vector<TkvTrack*> Library(const std::vector<QString>& files) { return kvtest::AddToLibrary(files); }

  // Counts all starts since SetUp, so a caller passes the total and not the number of new ones:
  // after three tracks, one more start is WaitStarted(4). Returns false if the time runs out. More
  // than n starts also satisfy it, so tests that forbid extra ones compare the size afterwards.
  bool WaitStarted(int n, int ms = 8000) {
    return kvtest::WaitFor([&] { return int(recorder->started.size()) >= n; }, ms);
  }

  // A derived fixture must set this before it calls EngineTest::SetUp, which reads it once.
  bool m_realOutput = false;
  TkvObjectPtr<TkvRecorder> recorder;
};

TEST_F(EngineTest, ALibraryPlaysThroughInOrderAndTheHistoryFills) {
  const auto tracks = Library({Tone("a.wav", 440, 0.6), Tone("b.wav", 660, 0.6), Tone("c.wav", 880, 0.6)});
  ASSERT_TRUE(Engine().State() & esReady);
  Player().PlayTrack(*tracks[0]);
  // No event has been processed since PlayTrack, so this sees the load under way: the call returns
  // before the channel exists.
  EXPECT_TRUE(Engine().State() & esLoading);
  ASSERT_TRUE(WaitStarted(3));
  EXPECT_EQ(recorder->started, (std::vector<QString>{tracks[0]->FileName(), tracks[1]->FileName(), tracks[2]->FileName()}));
  // The last one ends and nothing follows without repeat.
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 4000));
  // Leaves time for an unwanted fourth start to show up before the size is compared.
  kvtest::ProcessEventsFor(300);
  EXPECT_EQ(recorder->started.size(), 3u);
  TkvTrackList& history = PublicData().History();
  ASSERT_EQ(history.Count(), 3);
  // The history is newest first: the track played last stands at 0 and the first one at 2.
  EXPECT_EQ(history.Get(0)->FileName(), tracks[2]->FileName());
  EXPECT_EQ(history.Get(2)->FileName(), tracks[0]->FileName());
  EXPECT_EQ(history.Get(0)->Owner(), &history);
  // Previous restarts the top entry and drops it.
  Player().Previous();
  ASSERT_TRUE(WaitStarted(4));
  EXPECT_EQ(recorder->started.back(), tracks[2]->FileName());
  // Three entries less the dropped one. The replayed track has only just started and is not
  // entered again at this point.
  EXPECT_EQ(history.Count(), 2);
  // Each channel was announced, and state notices came with it.
  EXPECT_EQ(recorder->Count(PM_CHANNELNEW), 4);
  // The word changes at the first play, at the end of the list and at the
  // replay; a track following another leaves it as it is.
  EXPECT_EQ(recorder->Count(PM_ENGINESTATE), 3);
  // A lower bound of one notice for each of the four starts; further notices about a track are
  // allowed.
  EXPECT_GE(recorder->Count(PM_TRACKCHANGED), 4);
  EXPECT_EQ(Engine().LoaderCount(), 0);
}

TEST_F(EngineTest, NoticesArriveInOrderOnTheMainThread) {
  // Three seconds outlast the waits below, so the track is still playing when the state word is
  // compared.
  const auto tracks = Library({Tone("long.wav", 440, 3.0)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  kvtest::ProcessEventsFor(1300);
  // Track change, then the channel, then the state; positions once a second.
  auto first = [&](quint32 msg) {
    for (std::size_t i = 0; i < recorder->messages.size(); ++i)
      if (recorder->messages[i].Msg == msg) return int(i);
    // -1 stands for a message that never came.
    return -1;
  };
  // Without this check a missing track notice would pass as the earliest, since -1 is below any
  // index. The later ones need no check of their own: a -1 on the right-hand side fails the
  // comparison.
  ASSERT_GE(first(PM_TRACKCHANGED), 0);
  EXPECT_LT(first(PM_TRACKCHANGED), first(PM_CHANNELNEW));
  EXPECT_LT(first(PM_CHANNELNEW), first(PM_ENGINESTATE));
  EXPECT_GE(recorder->Count(PM_POSITION), 1);
  // Compares the whole word, so a leftover bit such as esLoading or esPaused fails the test too.
  EXPECT_EQ(Engine().State(), quint16(esReady | esLoaded | esPlaying));
}

TEST_F(EngineTest, TwoQuickPlaysOnlyTheSecondSounds) {
  const auto tracks = Library({Tone("a.wav", 440, 0.6), Tone("long.wav", 440, 3.0)});
  // No events are processed between the two calls, so the first load cannot deliver its channel
  // before the second request replaces it.
  Player().PlayTrack(*tracks[0]);
  Player().PlayTrack(*tracks[1]);
  ASSERT_TRUE(WaitStarted(1));
  // Time for the abandoned load to finish and start its track by mistake, which would appear as a
  // second entry in started.
  kvtest::ProcessEventsFor(300);
  EXPECT_EQ(recorder->started, std::vector<QString>{tracks[1]->FileName()});
  EXPECT_FALSE(Engine().State() & esLoading);
  EXPECT_EQ(Engine().LoaderCount(), 0);
}

TEST_F(EngineTest, PauseSeekSpeedAndStopAfterCurrent) {
  // The second file gives stop-after-current something to hold back. With a single track in the
  // library, nothing would follow anyway.
  const auto tracks = Library({Tone("long4.wav", 440, 4.0), Tone("a.wav", 440, 0.6)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  kvtest::ProcessEventsFor(300);
  Player().Pause();
  EXPECT_TRUE(Engine().State() & esPaused);
  kvtest::ProcessEventsFor(300);  // what was already mixed plays out
  const int paused = Player().Position();
  // Position() counts whole seconds, so the wait is longer than one second: a channel still
  // running would have to show a new value.
  kvtest::ProcessEventsFor(1200);
  EXPECT_EQ(Player().Position(), paused);
  Player().PlayPause();
  EXPECT_FALSE(Engine().State() & esPaused);
  Player().Seek(2);
  kvtest::ProcessEventsFor(200);
  // The seek went to 2 and 200 ms have passed, so 2 is expected; 3 leaves room for a slow machine.
  EXPECT_GE(Player().Position(), 2);
  EXPECT_LE(Player().Position(), 3);
  Player().SetSpeed(150);
  int rate = 0;
  kva::ChannelGetAttributes(Player().CurrentChannel(), &rate, nullptr, nullptr);
  // The speed is a percentage of the file's own rate: 44100 * 150 / 100 = 66150.
  EXPECT_EQ(rate, 66150);
  Player().StopAfterCurrent();
  EXPECT_TRUE(Engine().State() & esStopAfterCurrent);
  // About 1.8 seconds of the track are left, which take some 1.2 seconds at this speed, well
  // within the limit.
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 5000));
  kvtest::ProcessEventsFor(300);
  EXPECT_EQ(recorder->started.size(), 1u) << "stop-after-current plays nothing further";
  // The request holds for one track end and is cleared once it has been carried out.
  EXPECT_FALSE(Engine().State() & esStopAfterCurrent);
  // Play after Stop starts the loaded channel again rather than a new track.
  Player().Play();
  EXPECT_TRUE(Engine().State() & esPlaying);
  kvtest::ProcessEventsFor(200);
  EXPECT_EQ(recorder->started.size(), 1u);
}

TEST_F(EngineTest, MutedChannelsStartSilent) {
  const auto tracks = Library({Tone("long.wav", 440, 3.0)});
  // Muted before there is a channel: the state belongs to the engine, and the channel loaded
  // afterwards has to take it over.
  Player().Mute();
  EXPECT_TRUE(Engine().State() & esMuted);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  kvtest::ProcessEventsFor(400);
  // Starts at a value no channel has, so that a call that fills in nothing is not taken for
  // silence.
  int volume = -1;
  kva::ChannelGetAttributes(Player().CurrentChannel(), nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 0);
  Player().Seek(1);
  kvtest::ProcessEventsFor(300);
  kva::ChannelGetAttributes(Player().CurrentChannel(), nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 0) << "a seek keeps it silent";
  // Mute is a toggle. This second call brings back full volume, and the wait after it lets a fade
  // finish before the volume is read.
  Player().Mute();
  kvtest::ProcessEventsFor(300);
  kva::ChannelGetAttributes(Player().CurrentChannel(), nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 100);
}

TEST_F(EngineTest, BackwardsContinuesFromThePosition) {
  const auto tracks = Library({Tone("long4.wav", 440, 4.0)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  Player().Seek(2);
  kvtest::ProcessEventsFor(100);
  Player().SetBackWards(true);
  // Changing direction opens a new channel for the same track, so a second start is announced
  // although the track stays the same.
  ASSERT_TRUE(WaitStarted(2));
  kva::ChannelInfo info;
  ASSERT_TRUE(kva::ChannelGetInfo(Player().CurrentChannel(), info));
  EXPECT_TRUE(info.Reverse);
  const int at = Player().Position();
  // The new channel has to take over the old position, about 2. Starting from either end of the
  // four seconds would fall outside this range.
  EXPECT_GE(at, 1);
  EXPECT_LE(at, 3);
  // More than a second, because the position is in whole seconds and has to drop by at least one.
  kvtest::ProcessEventsFor(1100);
  EXPECT_LT(Player().Position(), at) << "it runs backwards";
}

TEST_F(EngineTest, BadInputIsLoggedAndResets) {
  const QString gone = kvtest::FreshFolder() + "/gone.mp3";
  const QString text = kvtest::FreshFolder() + "/text.mp3";
  // The name has a supported extension but the content is no audio, so the load gets as far as
  // opening the file and fails on the format. The missing file fails one step earlier, which gives
  // the two different error texts.
  kvtest::WriteBytes(text, QByteArray(5000, 'x'));
  TkvTrack missing;
  missing.SetFileName(gone);
  missing.UpdateTypeKey();
  Player().PlayTrack(missing);
  // The failure is reported by the loader later on, so the test waits for the loading flag to drop
  // before it reads the log.
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esLoading); }));
  const QString log = kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log");
  EXPECT_TRUE(log.contains("[Engine]            Error! Loading stream failed for file: " + gone)) << log.toStdString();
  EXPECT_TRUE(log.contains("       Reported error: Library error: Can't open the file"));
  EXPECT_FALSE(Engine().State() & esLoaded);

  TkvTrack notAudio;
  notAudio.SetFileName(text);
  notAudio.UpdateTypeKey();
  Player().PlayTrack(notAudio);
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esLoading); }));
  EXPECT_EQ(PlayingTrack().StatusText(), "");  // cleared by the reset
  EXPECT_TRUE(kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log")
                  .contains("Reported error: Library error: Unsupported file format"));

  TkvTrack unknown;
  unknown.SetFileName(kvtest::FreshFolder() + "/song.xyz");
  unknown.UpdateTypeKey();
  Player().PlayTrack(unknown);
  // Checked without waiting: an unknown extension is turned down within PlayTrack. The user gets a
  // message box, which is why the text is looked up in the message log and not in the application
  // log.
  EXPECT_FALSE(Engine().State() & esLoading);
  EXPECT_TRUE(kvtest::ReadTextFile(kvtest::TempRoot() + "/messages.log")
                  .contains("The extension is not (yet) supported (.xyz)"));
}

TEST_F(EngineTest, ASlowLoadTimesOut) {
  // A station that accepts the connection and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads it
  // back for the station's URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept. The kernel completes the connection from the backlog, so the client gets
  // through and then waits for an answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The network's own limit lies far beyond the waits in this test, so it is the load limit on the
  // next line that ends the attempt.
  Engine().SetNetTimeOut(20000);
  Engine().SetLoadTimeOut(1);
  TkvTrack station;
  station.SetFileName(QStringLiteral("http://127.0.0.1:%1/never").arg(ntohs(addr.sin_port)));
  station.UpdateTypeKey();
  Player().PlayTrack(station);
  EXPECT_TRUE(kvtest::WaitFor([] { return PlayingTrack().StatusText() == "Timeout while loading"; }, 4000))
      << PlayingTrack().StatusText().toStdString();
  EXPECT_FALSE(Engine().State() & esLoading);
  // The cancelled loader gives up promptly and is dropped.
  EXPECT_TRUE(kvtest::WaitFor([] { return Engine().LoaderCount() == 0; }, 4000));
  ::close(fd);
}

TEST_F(EngineTest, AChannelEndingAfterTheUserMovedOnIsIgnored) {
  const auto tracks = Library({Tone("long.wav", 440, 3.0), Tone("long4.wav", 440, 4.0)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  // Kept from before the change, as this handle is stale once the second track has started.
  const kva::Handle first = Player().CurrentChannel();
  Player().PlayTrack(*tracks[1]);
  ASSERT_TRUE(WaitStarted(2));
  // Posts by hand the notice of an old channel that reached its end just as the user chose another
  // track. Acting on it would start a third track or stop the second.
  PostToAll(PM_CHANNELEND, qintptr(first), 0);
  kvtest::ProcessEventsFor(400);
  EXPECT_EQ(recorder->started.size(), 2u);
  EXPECT_TRUE(Engine().State() & esPlaying);
}

TEST_F(EngineTest, AnOverlappingLoadKeepsThePreviousChannelUntilItsEnd) {
  const auto tracks = Library({Tone("a.wav", 440, 0.6), Tone("long.wav", 440, 3.0)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  const kva::Handle first = Player().CurrentChannel();
  // Unlike PlayTrack, which replaces the channel, this lets the old one play to its end. It has to
  // come while the 0.6 seconds of the first track are still running.
  Engine().LoadNext(*tracks[1]);
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_TRUE(Engine().State() & esKeepPrevious);
  ASSERT_TRUE(Engine().Channels().Previous());
  EXPECT_EQ(Engine().Channels().Previous()->Channel(), first);
  EXPECT_EQ(kva::ChannelIsActive(first), kva::Activity::Playing) << "both sound at once";
  // The old channel's own end frees it; the player does not move on for it.
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().Channels().Previous() == nullptr; }, 3000));
  EXPECT_FALSE(Engine().State() & esKeepPrevious);
  kvtest::ProcessEventsFor(200);
  // Had the old channel's end been taken for the current one's, the player would have started a
  // third track.
  EXPECT_EQ(recorder->started.size(), 2u);
}

// Memory stays flat and nothing is left behind over many track changes.
long ResidentKb() {
  const QString status = kvtest::ReadTextFile("/proc/self/status");
  // The line reads like "VmRSS:   51200 kB". Split at the blanks with empty parts skipped, field 1
  // onward is "51200 kB", and the first field of that is the number.
  for (const QString& line : status.split('\n'))
    if (line.startsWith("VmRSS:")) return line.section(' ', 1, -1, QString::SectionSkipEmpty).section(' ', 0, 0).toLong();
  return 0;
}

TEST_F(EngineTest, AThousandTrackChangesLeaveNothingBehind) {
  const auto tracks = Library({Tone("a.wav", 440, 0.6), Tone("b.wav", 660, 0.6)});
  auto change = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Taken before PlayTrack, so that the wait below is for the start this call causes and not
      // for an earlier one.
      const std::size_t before = recorder->started.size();
      Player().PlayTrack(*tracks[std::size_t(i % 2)]);
      ASSERT_TRUE(kvtest::WaitFor([&] { return recorder->started.size() > before; }, 5000)) << i;
      // The recording itself would otherwise grow with each change and count as memory the player
      // kept.
      recorder->messages.clear();
      // Quiet already, so that freeing it skips the 150 ms fade-out a user's skip gets.
      kva::ChannelStop(Player().CurrentChannel());
    }
  };
  // A warm-up: caches and the allocator reach their working size before the first reading is
  // taken.
  change(100);
  const long warm = ResidentKb();
  // Growth of up to 8 MB is allowed over these 1000 changes, about 8 kB for each, so losing even a
  // small audio buffer per change goes beyond it.
  change(1000);
  kvtest::ProcessEventsFor(200);
  const long after = ResidentKb();
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine, and finds leaks itself.
  EXPECT_LT(after - warm, 8 * 1024) << "resident memory grew from " << warm << " kB to " << after << " kB";
#else
  (void)after;
#endif
  EXPECT_EQ(Engine().LoaderCount(), 0);
  EXPECT_TRUE(Engine().Channels().Current());
  EXPECT_FALSE(Engine().Channels().Previous()) << "each new channel freed the one before";
}

// --- On the real output ---------------------------------------------------------

class EngineOutputTest : public EngineTest {
 protected:
  void SetUp() override {
    // The order matters: the flag keeps the base SetUp from hiding the sound server, and the
    // server must be running before that SetUp touches the engine.
    m_realOutput = true;
    ASSERT_TRUE(m_pulse.Start());
    EngineTest::SetUp();
    // True would mean the engine had fallen back to the silent device, and there would be nothing
    // to record.
    ASSERT_FALSE(kva::IsEmulated());
    kvtest::ProcessEventsFor(1500);  // the server settles once
  }
  void TearDown() override {
    // The engine closes its output while the server is still there, and only then is the server
    // stopped.
    EngineTest::TearDown();
    m_pulse.Stop();
  }
  kvtest::PulseServer m_pulse;
};

TEST_F(EngineOutputTest, TracksFollowEachOtherWithoutAGap) {
  static constexpr double kTones[] = {440, 660, 990};
  const auto tracks = Library({Tone("t1.wav", kTones[0], 0.8), Tone("t2.wav", kTones[1], 0.8),
                               Tone("t3.wav", kTones[2], 0.8)});
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(3));
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 4000));
  // The state changes before the last buffered sound has reached the recorder, so the recording
  // runs on a little.
  kvtest::ProcessEventsFor(400);
  m_pulse.EndRecording();
  const auto stereo = kvtest::ReadWavFloat(wav);
  std::vector<float> x(stereo.size() / 2);
  // The samples are interleaved; only the left channel is kept.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = stereo[2 * i];
  // Frequency and loudness in 50 ms windows.
  struct Window {
    double peak;
    double hz;
  };
  std::vector<Window> w;
  // 2205 frames are 50 ms at 44100 Hz. An incomplete window at the end is left out.
  for (std::size_t at = 0; at + 2205 <= x.size(); at += 2205) {
    double peak = 0;
    int crossings = 0;
    std::size_t firstCrossing = 0, lastCrossing = 0;
    for (std::size_t i = at; i < at + 2205; ++i) {
      peak = std::max(peak, double(std::fabs(x[i])));
      // Counts upward crossings of zero. The least rise of 0.01 leaves out noise around silence,
      // while a 440 Hz tone at level 0.2 still rises by about 0.0125 per sample there.
      if (i > at && x[i - 1] < 0 && x[i] >= 0 && std::fabs(x[i] - x[i - 1]) > 0.01) {
        if (crossings++ == 0) firstCrossing = i;
        lastCrossing = i;
      }
    }
    // n crossings enclose n - 1 periods. At 440 Hz a window has about 22 crossings, 21 periods
    // over some 2105 samples: 21 * 44100 / 2105 is 440. Fewer than two crossings give 0, which
    // also avoids dividing by zero.
    const double hz = crossings > 1 ? (crossings - 1) * 44100.0 / double(lastCrossing - firstCrossing) : 0.0;
    w.push_back({peak, hz});
  }
  // The tones come in order, and the longest quiet stretch inside is short.
  std::vector<int> order;
  int quietRun = 0, longestQuiet = 0;
  bool begun = false;
  for (const Window& win : w) {
    if (win.peak > 0.2) {
      begun = true;
      // A quiet run counts only once sound returns, so the silence before the first tone and after
      // the last is not taken for a gap.
      longestQuiet = std::max(longestQuiet, quietRun);
      quietRun = 0;
      // A window across a change of tone (or a dropout of a loaded sound
      // server) gives a pitch between the tones: it names no tone.
      int tone = 0;
      // 8 % keeps the tones apart: 440 reaches up to 475, 660 goes from 607 to 713, and 990 begins
      // at 911.
      for (int t = 0; t < 3; ++t)
        if (std::fabs(win.hz - kTones[t]) < 0.08 * kTones[t]) tone = t + 1;
      if (tone != 0 && (order.empty() || order.back() != tone)) order.push_back(tone);
    } else if (begun) {
      ++quietRun;
    }
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_LE(longestQuiet * 50, 200) << "a gap longer than the buffer";
}

TEST_F(EngineOutputTest, PauseAndMuteAreHeard) {
  const auto tracks = Library({Tone("long4.wav", 440, 4.0), Tone("long.wav", 660, 3.0)});
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  const auto start = std::chrono::steady_clock::now();
  // Seconds since the recording began, by our own clock. Only differences between two readings are
  // used.
  auto at = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  kvtest::ProcessEventsFor(600);
  Player().Pause();
  const double paused = at();
  kvtest::ProcessEventsFor(800);
  // Pause is a toggle, so this call resumes.
  Player().Pause();
  const double resumed = at();
  kvtest::ProcessEventsFor(600);
  Player().Mute();
  Player().PlayTrack(*tracks[1]);  // a new channel while muted
  ASSERT_TRUE(WaitStarted(2));
  const double muted = at();
  kvtest::ProcessEventsFor(800);
  m_pulse.EndRecording();
  const auto stereo = kvtest::ReadWavFloat(wav);
  auto peak = [&](double from, double to) {
    double p = 0;
    // Seconds become frames first and are doubled afterwards, which keeps the start on a left
    // sample. The end is cut to the recording's length.
    for (std::size_t i = std::size_t(from * 44100) * 2; i < std::min(stereo.size(), std::size_t(to * 44100) * 2); ++i)
      p = std::max(p, double(std::fabs(stereo[i])));
    return p;
  };
  // The recorder's clock is not ours: read the shape. Sound, a silence as long
  // as the pause, sound again, then silence to the end although a new track plays.
  std::vector<bool> loud;
  for (double t = 0; t + 0.05 <= double(stereo.size()) / 2 / 44100; t += 0.05) loud.push_back(peak(t, t + 0.05) > 0.3);
  std::vector<std::pair<bool, int>> runs;  // (loud, 50 ms windows)
  // Joins equal neighbours into runs: loud, loud, quiet becomes (loud, 2), (quiet, 1). The
  // expected shape can then be checked run by run.
  for (bool l : loud) {
    if (runs.empty() || runs.back().first != l) runs.emplace_back(l, 0);
    ++runs.back().second;
  }
  while (!runs.empty() && !runs.front().first) runs.erase(runs.begin());
  // The silence before the first sound has been removed, so the four runs are the first track, the
  // pause, the track again and the muted one.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_TRUE(runs[0].first);
  // Pause returns after its 150 ms fade-out; resuming fades in over 150 ms.
  EXPECT_NEAR(runs[1].second * 0.05, resumed - paused + 0.15, 0.15) << "silence while paused";
  EXPECT_GE(runs[2].second * 0.05, 0.4) << "sound after resuming";
  EXPECT_FALSE(runs[3].first);
  EXPECT_EQ(runs.size(), 4u) << "the new channel stayed silent while muted";
  EXPECT_GT(muted, resumed);
}

// Formats FFmpeg plays beyond the old table: heard at their pitch, seekable,
// with their duration reported.
struct HeardFormatCase {
  // With its leading dot, as it is appended to the file name; the test names at the end drop it.
  const char* ext;
  QStringList encoder;
  double hz;
};
void PrintTo(const HeardFormatCase& c, std::ostream* os) { *os << c.ext; }

class NewFormatOutputTest : public EngineOutputTest, public ::testing::WithParamInterface<HeardFormatCase> {};

TEST_P(NewFormatOutputTest, PlaysSeeksAndReportsItsDuration) {
  const HeardFormatCase& c = GetParam();
  const QString file = kvtest::FreshFolder() + "/tone" + c.ext;
  QByteArray err;
  // FFmpeg's sine source has an amplitude of 1/8, so volume=4 lifts it to about 0.5, clear of the
  // 0.2 below which a window counts as quiet.
  ASSERT_EQ(kvtest::RunProgram("ffmpeg", QStringList{"-v", "error", "-y", "-f", "lavfi", "-i",
                                                     QStringLiteral("sine=frequency=%1:duration=4").arg(c.hz), "-af",
                                                     "volume=4", "-ac", "2"} +
                                             c.encoder + QStringList{file},
                               nullptr, &err),
            0)
      << err.toStdString();
  const auto tracks = Library({file});
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  kvtest::ProcessEventsFor(800);
  EXPECT_EQ(PlayingTrack().Duration(), 4);
  Player().Seek(2);
  kvtest::ProcessEventsFor(300);
  EXPECT_GE(Player().Position(), 2);
  EXPECT_LE(Player().Position(), 3);
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();
  Player().Stop();

  const auto stereo = kvtest::ReadWavFloat(wav);
  int loud = 0, atPitch = 0;
  for (std::size_t at = 0; at + 2 * 2205 <= stereo.size(); at += 2 * 2205) {
    double peak = 0;
    int crossings = 0;
    std::size_t first = 0, last = 0;
    // Steps over the right channel; dividing by 2 turns the index back into a frame number for the
    // pitch.
    for (std::size_t i = at; i < at + 2 * 2205; i += 2) {
      peak = std::max(peak, double(std::fabs(stereo[i])));
      if (i > at && stereo[i - 2] < 0 && stereo[i] >= 0) {
        if (crossings++ == 0) first = i / 2;
        last = i / 2;
      }
    }
    // Quiet windows, as before the start or around the seek, count neither as heard nor as off
    // pitch.
    if (peak < 0.2) continue;
    ++loud;
    const double hz = crossings > 1 ? (crossings - 1) * 44100.0 / double(last - first) : 0.0;
    if (std::fabs(hz - c.hz) < c.hz * 0.03) ++atPitch;
  }
  EXPECT_GE(loud, 10) << "half a second heard at least";
  // Four windows in five are enough, since one cut by the start or the seek may show another
  // pitch. With 27 loud windows the whole-number division asks for 21.
  EXPECT_GE(atPitch, loud * 8 / 10) << "the tone at its pitch";
}

INSTANTIATE_TEST_SUITE_P(Formats, NewFormatOutputTest,
                         ::testing::Values(HeardFormatCase{".opus", {"-c:a", "libopus"}, 440},
                                           HeardFormatCase{".wv", {"-c:a", "wavpack"}, 660}),
                         [](const ::testing::TestParamInfo<HeardFormatCase>& info) {
                           // Skips the dot, which a GoogleTest name may not contain.
                           return std::string(info.param.ext + 1);
                         });

}  // namespace

#include "Engine_test.moc"
