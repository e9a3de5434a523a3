// Intro scan and the player controls' model (speed, reverse), on the silent
// device (which keeps real time) by positions, and on a real sound server
// whose output is recorded.
#include "audio/IntroScan_kv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/MediaFiles.h"
#include "support/PlaybackFiles.h"
#include "support/PulseServer.h"
#include "support/TestEnv.h"

namespace {

// The intro end fires when the mixer passes the position; what is audible
// then lags by up to the output's latency.
void ExpectIntroEndNear(double at, double expected) {
  EXPECT_GE(at, expected - 0.3);
  EXPECT_LE(at, expected + 0.1);
}

double Seconds(kva::Handle channel) {
  const std::int64_t bytes = kva::ChannelGetPosition(channel);
  return bytes < 0 ? -1.0 : kva::ChannelBytesToSeconds(channel, bytes);
}

// What happened to each channel: the file, where it stood just after it
// started, where it stood when its piece ended, and whether it ran to its end.
struct TkvChannelLog {
  kva::Handle Channel = 0;
  QString File;
  double StartedAt = -1;
  double IntroEndAt = -1;
  bool Ended = false;
};

class TkvScanRecorder : public TKivoObject {
  Q_OBJECT

 public:
  TkvScanRecorder() {
    SetHandler(PM_CHANNELNEW, [this](TkvMessage& m) {
      channels.push_back({kva::Handle(m.WParam), PlayingTrack().FileName()});
    });
    SetHandler(PM_CHANNELEND, [this](TkvMessage& m) {
      if (TkvChannelLog* log = Find(kva::Handle(m.WParam))) log->Ended = true;
    });
    connect(&IntroScan(), &TkvIntroScan::IntroEnded, this, [this](quint32 channel) {
      if (TkvChannelLog* log = Find(channel)) log->IntroEndAt = Seconds(channel);
    });
  }
  TkvChannelLog* Find(kva::Handle channel) {
    for (TkvChannelLog& log : channels)
      if (log.Channel == channel) return &log;
    return nullptr;
  }
  std::vector<QString> Files() const {
    std::vector<QString> files;
    for (const TkvChannelLog& log : channels) files.push_back(log.File);
    return files;
  }
  std::vector<TkvChannelLog> channels;
};

QString Tone(const QString& name, double hz, double seconds) { return kvtest::MediaTone(name, hz, seconds); }

// A lead-in of one tone followed by another, so that what sounds tells where
// the track was started.
QString TwoTones(const QString& name, double leadHz, double leadSeconds, double hz, double seconds) {
  const QString path = kvtest::MakeFolder("media") + "/" + name;
  if (QFile::exists(path)) return path;
  const QString lead = Tone("lead-" + name, leadHz, leadSeconds);
  const QString body = Tone("body-" + name, hz, seconds);
  EXPECT_EQ(kvtest::RunProgram("sox", {lead, body, path}), 0);
  return path;
}

class IntroScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_realOutput) qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    {
      auto reg = OpenSettingsRegistry();
      reg->DeleteKey(QStringLiteral("\\IntroScan"));
      reg->DeleteKey(QStringLiteral("\\Engine"));
    }
    // Created first, as at start-up, so that it hears every channel.
    IntroScan();
    recorder = TKivoObject::Create<TkvScanRecorder>();
    Engine().SetBufferLength(200);
    NewFileProvider().SetRandomPlay(false);
    NewFileProvider().SetDBPlay(true);
  }
  void TearDown() override {
    recorder.reset();
    // Later tests of this process start from the defaults.
    IntroScan().DisableSaving();
    Engine().DisableSaving();
    FreeSingletons();
    CloseLog();
  }

  void Scan(int startPos, int duration) {
    TkvIntroScan& scan = IntroScan();
    scan.SetStartPos(startPos);
    scan.SetDuration(duration);
    scan.SetActive(true);
    kvtest::ProcessEventsFor(20);  // the change applies from the event loop
  }

  static std::vector<TkvTrack*> Library(const std::vector<QString>& files) { return kvtest::AddToLibrary(files); }

  bool WaitStarted(std::size_t n, int ms = 10000) {
    return kvtest::WaitFor([&] { return recorder->channels.size() >= n; }, ms);
  }

  // Where the newest channel stands once its start (and the scan's seek) is done.
  void NoteStart(std::size_t index) {
    kvtest::ProcessEventsFor(120);
    TkvChannelLog& log = recorder->channels.at(index);
    log.StartedAt = Seconds(log.Channel);
  }

  bool m_realOutput = false;
  TkvObjectPtr<TkvScanRecorder> recorder;
};

TEST_F(IntroScanTest, DefaultsAndSettingsSection) {
  TkvIntroScan& scan = IntroScan();
  EXPECT_EQ(scan.SettingsName(), "IntroScan");
  EXPECT_TRUE(scan.Persistent());
  EXPECT_FALSE(scan.Active());
  EXPECT_EQ(scan.StartPos(), 60);
  EXPECT_EQ(scan.Duration(), 10);
  Scan(75, 12);
  scan.SaveSettings();
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\IntroScan"), false));
  EXPECT_EQ(reg->ReadString("Active"), "True");
  EXPECT_EQ(reg->ReadInteger("StartPos"), 75);
  EXPECT_EQ(reg->ReadInteger("Duration"), 12);
}

TEST_F(IntroScanTest, EachTrackSoundsFromStartPosForDurationThenTheNext) {
  const auto tracks = Library({Tone("a4.wav", 440, 4.0), Tone("b4.wav", 660, 4.0), Tone("c4.wav", 880, 4.0)});
  Scan(1, 1);
  Player().PlayTrack(*tracks[0]);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(WaitStarted(i + 1)) << i;
    NoteStart(i);
  }
  Player().Stop();
  const auto& log = recorder->channels;
  // The user's next wraps round the list whatever RepeatAll says.
  EXPECT_EQ(recorder->Files(), (std::vector<QString>{tracks[0]->FileName(), tracks[1]->FileName(),
                                                     tracks[2]->FileName(), tracks[0]->FileName()}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(log[i].StartedAt, 1.0, 0.3) << i << ": starts at StartPos";
    SCOPED_TRACE(i);
    ExpectIntroEndNear(log[i].IntroEndAt, 2.0);  // moves on after Duration
    EXPECT_FALSE(log[i].Ended) << i;
  }
  EXPECT_NEAR(log[3].StartedAt, 1.0, 0.3) << "the next round starts at StartPos too";
}

// With the stored defaults: from 1:00 to 1:10, then the next from its own 1:00.
TEST_F(IntroScanTest, TheDefaultsPlayTenSecondsFromTheFirstMinute) {
  auto longTone = [](const QString& name, double hz) {
    const QString path = kvtest::MakeFolder("media") + "/" + name;
    if (!QFile::exists(path)) kvtest::MakeTone(path, hz, 75.0, 0.5, 8000);
    return path;
  };
  const auto tracks = Library({longTone("long-a.wav", 440), longTone("long-b.wav", 660)});
  IntroScan().SetActive(true);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  NoteStart(0);
  ASSERT_TRUE(WaitStarted(2, 15000));
  NoteStart(1);
  Player().Stop();
  const auto& log = recorder->channels;
  EXPECT_NEAR(log[0].StartedAt, 60.0, 0.3);
  ExpectIntroEndNear(log[0].IntroEndAt, 70.0);
  EXPECT_EQ(log[1].File, tracks[1]->FileName());
  EXPECT_NEAR(log[1].StartedAt, 60.0, 0.3);
}

TEST_F(IntroScanTest, ShortTracksPlayToTheirEndAndThenAdvanceAsUsual) {
  struct Case {
    const char* name;
    double seconds;      // of the short track
    double startedNear;  // where it starts
  };
  // Shorter than StartPos: the seek is refused and it plays from the start.
  // Shorter than StartPos + Duration: it starts at StartPos and ends early.
  for (const Case& c : {Case{"shorter-than-start", 1.5, 0.0}, Case{"shorter-than-piece", 2.6, 2.0}}) {
    SCOPED_TRACE(c.name);
    recorder->channels.clear();
    PublicData().Database().Clear();
    const auto tracks = Library({Tone(QString(c.name) + ".wav", 440, c.seconds), Tone("next5.wav", 660, 5.0)});
    Scan(2, 1);
    Player().PlayTrack(*tracks[0]);
    ASSERT_TRUE(WaitStarted(1));
    NoteStart(0);
    ASSERT_TRUE(WaitStarted(2));
    NoteStart(1);
    Player().Stop();
    const auto& log = recorder->channels;
    EXPECT_NEAR(log[0].StartedAt, c.startedNear, 0.3);
    EXPECT_TRUE(log[0].Ended) << "it played to its end";
    EXPECT_LT(log[0].IntroEndAt, 0) << "no intro end fired";
    EXPECT_EQ(log[1].File, tracks[1]->FileName());
    EXPECT_NEAR(log[1].StartedAt, 2.0, 0.3);
    kvtest::ProcessEventsFor(200);
  }
}

TEST_F(IntroScanTest, StoppingTheScanLetsTheTrackPlayOnToItsEnd) {
  const auto tracks = Library({Tone("a3.wav", 440, 3.0), Tone("b4.wav", 660, 4.0)});
  Scan(1, 1);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  NoteStart(0);
  const kva::Handle first = recorder->channels[0].Channel;
  EXPECT_NE(IntroScan().SlotSync(IntroScan().CurrentSlot()), 0u);
  IntroScan().SetActive(false);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(IntroScan().SlotSync(IntroScan().CurrentSlot()), 0u) << "the sync is removed";
  EXPECT_EQ(IntroScan().StartPos(), 1) << "settings stay";
  // Past where the piece would have ended, the same channel still plays, at full volume.
  ASSERT_TRUE(kvtest::WaitFor([&] { return Seconds(first) > 2.3; }, 3000));
  EXPECT_EQ(Player().CurrentChannel(), first);
  int volume = -1;
  kva::ChannelGetAttributes(first, nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 100);
  EXPECT_TRUE(Engine().State() & esPlaying);
  // Its end moves on as usual, and the next track starts at its beginning.
  ASSERT_TRUE(WaitStarted(2));
  NoteStart(1);
  EXPECT_TRUE(recorder->channels[0].Ended);
  EXPECT_LT(recorder->channels[0].IntroEndAt, 0);
  EXPECT_LT(recorder->channels[1].StartedAt, 0.5);
}

TEST_F(IntroScanTest, ChangingTheSettingsWhilePlayingMovesTheSync) {
  const auto tracks = Library({Tone("a5.wav", 440, 5.0), Tone("b4.wav", 660, 4.0)});
  Scan(1, 1);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  NoteStart(0);
  IntroScan().SetDuration(2);
  ASSERT_TRUE(WaitStarted(2));
  Player().Stop();
  ExpectIntroEndNear(recorder->channels[0].IntroEndAt, 3.0);
}

TEST_F(IntroScanTest, BackwardsLeavesTheScanIdleWithoutChangingIt) {
  const auto tracks = Library({Tone("a3.wav", 440, 3.0)});
  Scan(1, 1);
  Player().SetBackWards(true);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  NoteStart(0);
  kva::ChannelInfo info;
  ASSERT_TRUE(kva::ChannelGetInfo(Player().CurrentChannel(), info));
  EXPECT_TRUE(info.Reverse);
  EXPECT_EQ(IntroScan().SlotSync(IntroScan().CurrentSlot()), 0u);
  EXPECT_GT(recorder->channels[0].StartedAt, 2.5) << "no seek: it starts at the end";
  EXPECT_TRUE(IntroScan().Active());
  EXPECT_EQ(IntroScan().StartPos(), 1);
  ASSERT_TRUE(kvtest::WaitFor([&] { return recorder->channels[0].Ended; }, 5000));
  EXPECT_LT(recorder->channels[0].IntroEndAt, 0);
}

// A stale intro end (of a channel the player has left, or arriving while the
// user's choice loads) must not skip the track the user chose, nor undo a
// pause or a stop.
TEST_F(IntroScanTest, AStaleIntroEndIsIgnored) {
  const auto tracks = Library({Tone("a5.wav", 440, 5.0), Tone("b4.wav", 660, 4.0), Tone("c4.wav", 880, 4.0)});
  Scan(1, 2);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  const kva::Handle first = recorder->channels[0].Channel;
  Player().PlayTrack(*tracks[2]);
  QCoreApplication::postEvent(&IntroScan(), new TkvMessageEvent(TkvMessage{PM_INTROEND, qintptr(first), 0, {}, 0}));
  ASSERT_TRUE(WaitStarted(2));
  QCoreApplication::postEvent(&IntroScan(), new TkvMessageEvent(TkvMessage{PM_INTROEND, qintptr(first), 0, {}, 0}));
  kvtest::ProcessEventsFor(400);
  EXPECT_EQ(recorder->Files(), (std::vector<QString>{tracks[0]->FileName(), tracks[2]->FileName()}));
  // Paused or stopped, the current channel's own intro end starts nothing.
  const kva::Handle second = recorder->channels[1].Channel;
  for (void (TkvPlayer::*press)() : {&TkvPlayer::Pause, &TkvPlayer::Stop}) {
    if (press == &TkvPlayer::Stop) Player().Pause();  // resume first
    (Player().*press)();
    QCoreApplication::postEvent(&IntroScan(),
                                new TkvMessageEvent(TkvMessage{PM_INTROEND, qintptr(second), 0, {}, 0}));
    kvtest::ProcessEventsFor(400);
    EXPECT_EQ(recorder->channels.size(), 2u);
  }
  EXPECT_FALSE(Engine().State() & esPlaying);
}

// Hand-edited stores: times out of range are clamped, a value of the wrong
// kind leaves the defaults; playback never goes silent.
TEST_F(IntroScanTest, OutOfRangeSettingsAreClampedAndPlaybackGoesOn) {
  struct Case {
    const char* name;
    QVariant startPos, duration;
    int expectStart, expectDuration;
  };
  const Case cases[] = {
      {"negative", -5, -3, 0, 0},
      {"huge", 2147483647, 100000, TkvIntroScan::MaxStartPos, TkvIntroScan::MaxDuration},
      {"start negative only", -60, 1, 0, 1},
      {"wrong kind", QStringLiteral("soon"), 2, 60, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.reset();
    FreeSingletons();
    {
      auto reg = OpenSettingsRegistry();
      reg->DeleteKey(QStringLiteral("\\IntroScan"));
      ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\IntroScan"), true));
      reg->WriteString("Active", "True");
      for (const auto& [name, value] : {std::pair{"StartPos", c.startPos}, std::pair{"Duration", c.duration}}) {
        if (value.typeId() == QMetaType::QString) reg->WriteString(name, value.toString());
        else reg->WriteInteger(name, value.toInt());
      }
    }
    TkvIntroScan& scan = IntroScan();
    recorder = TKivoObject::Create<TkvScanRecorder>();
    Engine().SetBufferLength(200);
    NewFileProvider().SetRandomPlay(false);
    EXPECT_TRUE(scan.Active());
    EXPECT_EQ(scan.StartPos(), c.expectStart);
    EXPECT_EQ(scan.Duration(), c.expectDuration);
    kvtest::ProcessEventsFor(20);
  }
  // The last store asked for an empty piece at the start: the track sounds
  // from there, to its end, and the next one follows.
  recorder.reset();
  FreeSingletons();
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\IntroScan"), true));
    reg->WriteString("Active", "True");
    reg->WriteInteger("StartPos", -5);
    reg->WriteInteger("Duration", -3);
  }
  IntroScan();
  recorder = TKivoObject::Create<TkvScanRecorder>();
  Engine().SetBufferLength(200);
  NewFileProvider().SetRandomPlay(false);
  const auto tracks = Library({Tone("a1.wav", 440, 1.0), Tone("b1.wav", 660, 1.0)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  const kva::Handle first = recorder->channels[0].Channel;
  EXPECT_TRUE(kvtest::WaitFor([&] { return Seconds(first) > 0.3; }, 2000)) << "it moves";
  int volume = -1;
  kva::ChannelGetAttributes(first, nullptr, &volume, nullptr);
  EXPECT_EQ(volume, 100) << "and sounds";
  ASSERT_TRUE(WaitStarted(2));
  EXPECT_TRUE(recorder->channels[0].Ended);
  Player().Stop();
}

TEST_F(IntroScanTest, SpeedIsSetWithinItsRange) {
  const auto tracks = Library({Tone("a4.wav", 440, 4.0)});
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  const kva::Handle channel = Player().CurrentChannel();
  auto rate = [&] {
    int r = 0;
    kva::ChannelGetAttributes(channel, &r, nullptr, nullptr);
    return r;
  };
  struct Case {
    int set, expectSpeed, expectRate;
  };
  for (const Case& c : {Case{200, 200, 88200}, Case{1000, 200, 88200}, Case{10, 50, 22050}, Case{-20, 50, 22050},
                        Case{TkvEngine::NormalSpeed, 100, 44100}}) {
    Player().SetSpeed(c.set);
    EXPECT_EQ(Player().Speed(), c.expectSpeed) << c.set;
    EXPECT_EQ(rate(), c.expectRate) << c.set;
  }
  // Set while stopped, heard when started again.
  Player().Stop();
  Player().SetSpeed(150);
  Player().Play();
  EXPECT_EQ(rate(), 66150);
  const double before = Seconds(channel);
  kvtest::ProcessEventsFor(600);
  EXPECT_GT(Seconds(channel) - before, 0.6) << "the position runs faster than real time";
  Player().Stop();
}

TEST_F(IntroScanTest, SpeedFromTheStoreIsClamped) {
  recorder.reset();
  FreeSingletons();
  {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Engine"), true));
    reg->WriteInteger("Speed", -40);
  }
  EXPECT_EQ(Engine().Speed(), TkvEngine::MinSpeed);
}

// --- On the real output ---------------------------------------------------------

struct TkvWindow {
  double peak;
  double hz;
};

// Loudness and frequency of the left channel in 50 ms windows.
std::vector<TkvWindow> Windows(const std::vector<float>& stereo) {
  std::vector<TkvWindow> w;
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t at = 0; at + 2205 <= frames; at += 2205) {
    double peak = 0;
    int crossings = 0;
    std::size_t firstCrossing = 0, lastCrossing = 0;
    for (std::size_t i = at; i < at + 2205; ++i) {
      const float x = stereo[2 * i];
      peak = std::max(peak, double(std::fabs(x)));
      if (i > at && stereo[2 * (i - 1)] < 0 && x >= 0) {
        if (crossings++ == 0) firstCrossing = i;
        lastCrossing = i;
      }
    }
    const double hz = crossings > 1 ? (crossings - 1) * 44100.0 / double(lastCrossing - firstCrossing) : 0.0;
    w.push_back({peak, hz});
  }
  return w;
}

class IntroScanOutputTest : public IntroScanTest {
 protected:
  void SetUp() override {
    m_realOutput = true;
    ASSERT_TRUE(m_pulse.Start());
    IntroScanTest::SetUp();
    ASSERT_FALSE(kva::IsEmulated());
    kvtest::ProcessEventsFor(1500);  // the server settles once
  }
  void TearDown() override {
    IntroScanTest::TearDown();
    m_pulse.Stop();
  }
  kvtest::PulseServer m_pulse;
};

TEST_F(IntroScanOutputTest, EachPieceIsHeardFromItsStartForItsDuration) {
  // Each track: a second of 220 Hz that the scan skips, then its own tone.
  const auto tracks = Library({TwoTones("t1.wav", 220, 1.0, 440, 2.0), TwoTones("t2.wav", 220, 1.0, 660, 2.0),
                               TwoTones("t3.wav", 220, 1.0, 990, 2.0)});
  Scan(1, 1);
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(3));
  // The third piece ends, then the round starts again; stop there.
  ASSERT_TRUE(WaitStarted(4, 4000));
  Player().Stop();
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();
  // Runs of the same tone among the loud windows.
  std::vector<std::pair<int, int>> runs;  // (tone, windows)
  int lead = 0;
  for (const TkvWindow& win : Windows(kvtest::ReadWavFloat(wav))) {
    if (win.peak < 0.2 || win.hz == 0) continue;
    const int tone = win.hz < 330 ? 0 : win.hz < 550 ? 1 : win.hz < 820 ? 2 : 3;
    if (tone == 0) {
      ++lead;
      continue;
    }
    if (runs.empty() || runs.back().first != tone) runs.emplace_back(tone, 0);
    ++runs.back().second;
  }
  EXPECT_LE(lead, 3) << "the lead-in before StartPos is not heard";
  ASSERT_GE(runs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[std::size_t(i)].first, i + 1);
    // A second each, its fades (150 ms in and out) half loud.
    EXPECT_NEAR(runs[std::size_t(i)].second * 0.05, 1.0, 0.2) << "tone " << i + 1;
  }
}

TEST_F(IntroScanOutputTest, SpeedAndReverseAreHeard) {
  const auto tracks = Library({Tone("s440.wav", 440, 3.0)});
  const QString sweep = kvtest::MakeFolder("media") + "/sweep.wav";
  if (!QFile::exists(sweep)) kvtest::MakeSweep(sweep, 300, 1200, 3.0);
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().SetSpeed(150);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  kvtest::ProcessEventsFor(800);
  Player().Stop();
  Player().SetSpeed(TkvEngine::NormalSpeed);
  kvtest::ProcessEventsFor(400);
  Player().SetBackWards(true);
  TkvTrack backwards;
  backwards.SetFileName(sweep);
  backwards.UpdateTypeKey();
  Player().PlayTrack(backwards);
  ASSERT_TRUE(WaitStarted(2));
  ASSERT_TRUE(kvtest::WaitFor([&] { return recorder->channels[1].Ended; }, 6000));
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();
  const auto w = Windows(kvtest::ReadWavFloat(wav));
  // The tone at 150 % sounds at 660 Hz; then the sweep runs downwards.
  std::vector<double> loud;
  for (const TkvWindow& win : w)
    if (win.peak > 0.2 && win.hz > 0) loud.push_back(win.hz);
  ASSERT_GE(loud.size(), 30u);
  int tone = 0;
  std::size_t i = 0;
  for (; i < loud.size() && std::fabs(loud[i] - 660) < 30; ++i) ++tone;
  EXPECT_GE(tone * 0.05, 0.5) << "the tone, raised by half";
  std::vector<double> sweepHz(loud.begin() + long(i), loud.end());
  ASSERT_GE(sweepHz.size(), 20u);
  const std::size_t n = sweepHz.size();
  const double head = (sweepHz[2] + sweepHz[3] + sweepHz[4]) / 3;
  const double tail = (sweepHz[n - 5] + sweepHz[n - 4] + sweepHz[n - 3]) / 3;
  EXPECT_GT(head, 1000) << "it starts at the sweep's end";
  EXPECT_LT(tail, 450) << "and falls to its start";
}

}  // namespace

#include "IntroScan_test.moc"
