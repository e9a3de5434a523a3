// The cross-fader: what it does to the channels on the real output (a
// private sound server whose monitor is recorded), and what it leaves alone
// (radio, CD, reversed play) on the silent device, which keeps real time.
#include "audio/CrossFader_kv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "audiolib/CdAudio.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Services_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "registry/Registry.h"
#include "support/Icecast.h"
#include "support/MediaFiles.h"
#include "support/PlaybackFiles.h"
#include "support/PulseServer.h"
#include "support/TestEnv.h"

namespace {

constexpr double kRate = 44100.0;
// Two tones that a whole number of periods fills a 20 ms window with, so
// that each is measured without the other.
constexpr double kFirstHz = 500.0;
constexpr double kSecondHz = 1000.0;
constexpr double kWindow = 0.02;

// Records the channel notices in the order they arrive.
class TkvChannelLog : public TKivoObject {
  Q_OBJECT

 public:
  TkvChannelLog() {
    for (quint32 msg : {quint32(PM_CHANNELNEW), quint32(PM_CHANNELEND), quint32(PM_CHANNELPLAY)})
      SetHandler(msg, [this](TkvMessage& m) {
        messages.push_back(m);
        if (m.Msg == PM_CHANNELNEW) started.push_back(PlayingTrack().FileName());
      });
  }
  // Position of the first notice of that number and channel (any channel
  // when 0), or -1.
  int IndexOf(quint32 msg, kva::Handle channel = 0) const {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].Msg == msg && (channel == 0 || kva::Handle(messages[i].WParam) == channel)) return int(i);
    return -1;
  }
  std::vector<TkvMessage> messages;
  std::vector<QString> started;
};

// A tone of `seconds` with `before` and `after` seconds of silence around it.
QString Tone(const QString& name, double hz, double seconds, double before = 0, double after = 0) {
  const QString path = kvtest::MakeFolder("media") + "/" + name;
  if (QFile::exists(path)) return path;
  QByteArray err;
  const int code = kvtest::RunProgram(
      "sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth", QString::number(seconds), "sine",
              QString::number(hz), "vol", "0.5", "pad", QString::number(before), QString::number(after)},
      nullptr, &err);
  EXPECT_EQ(code, 0) << err.toStdString();
  return path;
}

// The amplitude of one tone in consecutive 20 ms windows of the left channel.
std::vector<double> Envelope(const std::vector<float>& stereo, double hz) {
  return kvtest::ToneLevel(stereo, hz, kWindow);
}

double TimeOf(std::size_t window) { return (double(window) + 0.5) * kWindow; }

// The first window from `from` seconds on where the amplitude is above (or,
// with below, under) the level and stays so for 60 ms, so that a dropout of
// a loaded machine's sound server is not taken for a fade; -1 when none.
double FirstTime(const std::vector<double>& env, double level, double from = 0, bool below = false) {
  constexpr std::size_t kHold = 3;
  std::size_t run = 0;
  for (std::size_t i = std::size_t(std::max(0.0, from / kWindow)); i < env.size(); ++i) {
    run = (below ? env[i] < level : env[i] > level) ? run + 1 : 0;
    if (run == kHold || (run > 0 && i + 1 == env.size())) return TimeOf(i + 1 - run);
  }
  return -1;
}

double At(const std::vector<double>& env, double t) {
  const std::size_t i = std::size_t(std::max(0.0, t / kWindow));
  return i < env.size() ? env[i] : 0.0;
}

double Peak(const std::vector<float>& stereo) {
  double p = 0;
  for (float x : stereo) p = std::max(p, double(std::fabs(x)));
  return p;
}

class CrossFaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_realOutput) qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
    PrepareSettings();
    // First, as at start-up, so that it hears of every channel.
    CrossFader();
    log = TKivoObject::Create<TkvChannelLog>();
    Engine().SetBufferLength(200);
    NewFileProvider().SetRandomPlay(false);
    NewFileProvider().SetDBPlay(true);
  }
  void TearDown() override {
    log.reset();
    FreeSingletons();
    CloseLog();
  }
  // Stored settings a test wants the cross-fader to load.
  virtual void PrepareSettings() {}

  // Plain mode with these times; nothing fades in slowly unless asked.
  static void Plain(int fadeOut, int overlap, int fadeIn = 0) {
    TkvCrossFader& fader = CrossFader();
    fader.BeginUpdate();
    fader.SetActive(true);
    fader.SetSmartMode(false);
    fader.SetFadeInTime(fadeIn);
    fader.SetFadeOutTime(fadeOut);
    fader.SetOverlapTime(overlap);
    fader.EndUpdate();
  }
  static void Smart(int fadeOut = 1) {
    TkvCrossFader& fader = CrossFader();
    fader.BeginUpdate();
    fader.SetActive(true);
    fader.SetSmartMode(true);
    fader.SetFadeInTime(0);
    fader.SetFadeOutTime(fadeOut);
    fader.SetTreshHold(8);
    fader.SetPeriod(6);
    fader.EndUpdate();
  }

  static std::vector<TkvTrack*> Library(const std::vector<QString>& files) { return kvtest::AddToLibrary(files); }

  bool WaitStarted(std::size_t n, int ms = 10000) {
    return kvtest::WaitFor([&] { return log->started.size() >= n; }, ms);
  }
  static bool WaitStopped(int ms = 10000) {
    return kvtest::WaitFor([] { return !(Engine().State() & (esPlaying | esLoading)); }, ms);
  }
  static int Volume(kva::Handle channel) {
    int volume = -1;
    kva::ChannelGetAttributes(channel, nullptr, &volume, nullptr);
    return volume;
  }

  bool m_realOutput = false;
  TkvObjectPtr<TkvChannelLog> log;
};

// --- Settings --------------------------------------------------------------------

TEST_F(CrossFaderTest, DefaultsAndTheSettingsSection) {
  TkvCrossFader& fader = CrossFader();
  EXPECT_EQ(fader.SettingsName(), "CrossFader");
  EXPECT_TRUE(fader.Persistent());
  EXPECT_EQ(fader.FadeInTime(), 5);
  EXPECT_EQ(fader.FadeOutTime(), 5);
  EXPECT_EQ(fader.OverlapTime(), 2);
  EXPECT_TRUE(fader.SmartMode());
  EXPECT_EQ(fader.TreshHold(), 8);
  EXPECT_EQ(fader.Period(), 6);
  EXPECT_TRUE(fader.Active());
  // Saved in this order, Booleans by name.
  fader.SetOverlapTime(3);
  fader.SaveSettings();
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\CrossFader", false));
  EXPECT_EQ(reg->ReadInteger("OverlapTime"), 3);
  EXPECT_EQ(reg->ReadString("SmartMode"), "True");
  EXPECT_EQ(reg->ReadString("Active"), "True");
  QStringList names;
  for (int i = fader.metaObject()->propertyOffset(); i < fader.metaObject()->propertyCount(); ++i)
    names << fader.metaObject()->property(i).name();
  EXPECT_EQ(names, QStringList({"FadeInTime", "FadeOutTime", "OverlapTime", "SmartMode", "TreshHold", "Period",
                                "Active"}));
}

// Every change re-arms and tells the panel, once per burst.
class TkvPanelStandIn : public TKivoObject {
  Q_OBJECT
 public:
  TkvPanelStandIn() {
    SetHandler(PM_CROSSFADERCHANGED, [this](TkvMessage&) { ++reloads; });
  }
  int reloads = 0;
};

TEST_F(CrossFaderTest, ChangesReachThePanel) {
  kvtest::ProcessEventsFor(50);
  auto panel = TKivoObject::Create<TkvPanelStandIn>();
  CrossFader().SetPeriod(9);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(panel->reloads, 1);
  CrossFader().SetPeriod(9);  // unchanged: nothing
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(panel->reloads, 1);
}

class CrossFaderStoredTest : public CrossFaderTest {
 protected:
  void PrepareSettings() override {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\CrossFader", true));
    reg->WriteInteger("FadeInTime", -3);
    reg->WriteInteger("FadeOutTime", -5);
    reg->WriteInteger("OverlapTime", 99);
    reg->WriteString("SmartMode", "False");
    reg->WriteInteger("TreshHold", 1000);
    reg->WriteInteger("Period", -2);
  }
};

TEST_F(CrossFaderStoredTest, OutOfRangeValuesAreClamped) {
  TkvCrossFader& fader = CrossFader();
  EXPECT_EQ(fader.FadeInTime(), 0);
  EXPECT_EQ(fader.FadeOutTime(), 0);
  EXPECT_EQ(fader.OverlapTime(), TkvCrossFader::MaxTime);
  EXPECT_FALSE(fader.SmartMode());
  EXPECT_EQ(fader.TreshHold(), TkvCrossFader::MaxTreshHold);
  EXPECT_EQ(fader.Period(), TkvCrossFader::MinPeriod);
  EXPECT_TRUE(fader.Active());
}

TEST_F(CrossFaderTest, StartUpCreatesItFirst) {
  FreeSingletons();
  StartServices({TkvServiceLevel::slPlayback, true});
  ASSERT_TRUE(SingletonExists<TkvCrossFader>());
  EXPECT_FALSE(CrossFader().Persistent()) << "a tool beside the program never writes the settings";
  const QStringList names = Dispatcher().Names();
  EXPECT_LT(names.indexOf("TkvCrossFader"), names.indexOf("TkvEngine"));
  EXPECT_LT(names.indexOf("TkvCrossFader"), names.indexOf("TkvPlayer"));
}

// --- Syncs and the level check, on the silent device -------------------------------

TEST_F(CrossFaderTest, PlainModeSetsItsSyncsAndReArmsOnEveryChange) {
  const auto tracks = Library({Tone("long6.wav", kFirstHz, 6.0), Tone("b.wav", kSecondHz, 1.0)});
  Plain(2, 1);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  TkvCrossFader& fader = CrossFader();
  const int slot = fader.CurrentSlot();
  EXPECT_EQ(fader.SlotChannel(slot), Player().CurrentChannel());
  const kva::Handle fadeOut = fader.FadeOutSync(slot);
  const kva::Handle next = fader.NextSync(slot);
  EXPECT_NE(fadeOut, 0u);
  EXPECT_NE(next, 0u);
  // Any setting: both syncs are set anew.
  fader.SetTreshHold(3);
  kvtest::ProcessEventsFor(50);
  EXPECT_NE(fader.FadeOutSync(slot), 0u);
  EXPECT_NE(fader.FadeOutSync(slot), fadeOut);
  EXPECT_NE(fader.NextSync(slot), next);
  // Smart mode and off: none.
  fader.SetSmartMode(true);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(fader.FadeOutSync(slot), 0u);
  EXPECT_EQ(fader.NextSync(slot), 0u);
  fader.SetSmartMode(false);
  fader.SetActive(false);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(fader.FadeOutSync(slot), 0u);
  // An overlap as long as the track, or none, starts nothing early; the
  // fade-out is still set.
  fader.SetActive(true);
  fader.SetOverlapTime(6);
  kvtest::ProcessEventsFor(50);
  EXPECT_NE(fader.FadeOutSync(slot), 0u);
  EXPECT_EQ(fader.NextSync(slot), 0u);
  fader.SetOverlapTime(0);
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(fader.NextSync(slot), 0u);
  // Freeing the channel drops them.
  Player().Reset();
  EXPECT_EQ(fader.SlotChannel(slot), 0u);
  EXPECT_EQ(fader.FadeOutSync(slot), 0u);
}

TEST_F(CrossFaderTest, APauseNeverTriggersTheSmartEnd) {
  const auto tracks = Library({Tone("long6.wav", kFirstHz, 6.0), Tone("b.wav", kSecondHz, 1.0)});
  Smart();
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  ASSERT_TRUE(kvtest::WaitFor([] { return CrossFader().Armed(); }, 3000)) << "armed within the last 30 s";
  Player().Pause();
  kvtest::ProcessEventsFor(1200);
  EXPECT_EQ(CrossFader().LastLevel(), 0u);
  EXPECT_LE(CrossFader().QuietCount(), 1);
  EXPECT_EQ(log->started.size(), 1u);
  Player().Pause();
  kvtest::ProcessEventsFor(300);
  EXPECT_TRUE(Engine().State() & esPlaying);
  EXPECT_EQ(log->started.size(), 1u);
}

TEST_F(CrossFaderTest, StopAfterCurrentStartsNothingEarly) {
  const auto tracks = Library({Tone("a2.wav", kFirstHz, 2.0), Tone("b.wav", kSecondHz, 1.0)});
  Plain(1, 1);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(1));
  Player().StopAfterCurrent();
  ASSERT_TRUE(WaitStopped());
  kvtest::ProcessEventsFor(300);
  EXPECT_EQ(log->started.size(), 1u);
}

// Reversed files and CD tracks: no syncs, no level check, each ends before
// the next starts; and they still fade in.
struct NeverCase {
  const char* name;
  bool reverse;
};

class CrossFaderNeverTest : public CrossFaderTest, public ::testing::WithParamInterface<NeverCase> {};

TEST_P(CrossFaderNeverTest, EndsBeforeTheNextStarts) {
  const NeverCase c = GetParam();
  // Quiet at the end in the direction it plays.
  const QString quietEnd = c.reverse ? Tone("quietstart.wav", kFirstHz, 1.0, 2.0, 0.0)
                                     : Tone("quietend.wav", kFirstHz, 1.0, 0.0, 2.0);
  const auto tracks = Library({Tone("b.wav", kSecondHz, 1.0)});
  TkvTrack first;
  if (c.reverse) {
    first.SetFileName(quietEnd);
    first.UpdateTypeKey();
    Engine().SetBackWards(true);
  } else {
    // A one-track disc image stands for the drive.
    kva::SetCdDrives({kvtest::MakeCdImage(kvtest::FreshFolder(), quietEnd).toStdString()});
    first.SetFileName("Track01.cda");
    first.UpdateTypeKey();
    first.SetDriveIndex(0);
    first.SetTrackNo("1");
  }
  Plain(1, 1, 1);
  Player().PlayTrack(first);
  ASSERT_TRUE(WaitStarted(1));
  const kva::Handle channel = Player().CurrentChannel();
  TkvCrossFader& fader = CrossFader();
  EXPECT_EQ(fader.FadeOutSync(fader.CurrentSlot()), 0u);
  EXPECT_EQ(fader.NextSync(fader.CurrentSlot()), 0u);
  // It fades in over FadeInTime all the same.
  EXPECT_TRUE(kvtest::WaitFor([&] { return Volume(channel) == 100; }, 2500));
  // Smart mode never arms on it, although its end is quiet.
  Smart();
  bool armed = false;
  ASSERT_TRUE(kvtest::WaitFor(
      [&] {
        armed = armed || fader.Armed();
        return log->started.size() >= 2;
      },
      8000));
  EXPECT_FALSE(armed);
  const int end = log->IndexOf(PM_CHANNELEND, channel);
  ASSERT_GE(end, 0) << "the next track started before the end";
  int second = -1;
  for (std::size_t i = 0; i < log->messages.size(); ++i)
    if (log->messages[i].Msg == PM_CHANNELNEW && kva::Handle(log->messages[i].WParam) != channel) second = int(i);
  EXPECT_LT(end, second);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrossFaderNeverTest,
                         ::testing::Values(NeverCase{"Reversed", true}, NeverCase{"CdTrack", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A station never ends: neither its length nor its quiet start the next
// track, whichever engine opens it.
class CrossFaderRadioTest : public CrossFaderTest {
 protected:
  void SetUp() override {
    CrossFaderTest::SetUp();
    kva::SetNetOptions(kva::NetOptions{3000, 1000, 50});
    ASSERT_TRUE(icecast.Start(kvtest::MakeFolder("icecast")));
    silence = kvtest::MakeFolder("media") + "/silence.mp3";
    if (!QFile::exists(silence)) kvtest::MakeTone(silence, 440, 3.0, 0.0);
  }
  kvtest::IcecastServer icecast;
  QString silence;
};

TEST_F(CrossFaderRadioTest, AQuietStationIsNeverCrossFaded) {
  Library({Tone("b.wav", kSecondHz, 1.0)});
  for (const char* mount : {"/quiet", "/quiet.mp3"}) {
    SCOPED_TRACE(mount);
    ASSERT_TRUE(icecast.Feed(mount, silence));
    log->started.clear();
    Smart();
    TkvTrack station;
    station.SetFileName(icecast.Url(mount));
    station.UpdateTypeKey();
    station.SetArtist("Quiet FM");
    Player().PlayTrack(station);
    ASSERT_TRUE(WaitStarted(1));
    const kva::Handle channel = Player().CurrentChannel();
    bool armed = false;
    kvtest::WaitFor(
        [&] {
          armed = armed || CrossFader().Armed();
          return log->started.size() >= 2;
        },
        3000);
    EXPECT_FALSE(armed);
    EXPECT_EQ(log->started.size(), 1u) << "the station plays on";
    EXPECT_EQ(Player().CurrentChannel(), channel);
    EXPECT_EQ(Volume(channel), 100) << "it faded in";
    // Plain mode sets nothing on it either.
    Plain(1, 1);
    kvtest::ProcessEventsFor(50);
    EXPECT_EQ(CrossFader().FadeOutSync(CrossFader().CurrentSlot()), 0u);
    EXPECT_EQ(CrossFader().NextSync(CrossFader().CurrentSlot()), 0u);
    Player().Stop();
  }
}

// --- On the real output -------------------------------------------------------------

class CrossFaderOutputTest : public CrossFaderTest {
 protected:
  void SetUp() override {
    m_realOutput = true;
    ASSERT_TRUE(m_pulse.Start());
    CrossFaderTest::SetUp();
    ASSERT_FALSE(kva::IsEmulated());
    kvtest::ProcessEventsFor(1500);  // the server settles once
  }
  void TearDown() override {
    CrossFaderTest::TearDown();
    m_pulse.Stop();
  }

  // Plays the library from its first track to its end and returns the recording.
  std::vector<float> Record(TkvTrack& first, std::size_t tracks, const std::function<void()>& whilePlaying = {}) {
    const QString wav = kvtest::FreshFolder() + "/rec.wav";
    EXPECT_TRUE(m_pulse.BeginRecording(wav));
    Player().PlayTrack(first);
    EXPECT_TRUE(WaitStarted(1));
    if (whilePlaying) whilePlaying();
    EXPECT_TRUE(WaitStarted(tracks));
    EXPECT_TRUE(WaitStopped());
    kvtest::ProcessEventsFor(400);
    m_pulse.EndRecording();
    return kvtest::ReadWavFloat(wav);
  }

  kvtest::PulseServer m_pulse;
};

// A new channel reads as silence until its sound reaches the output, the
// buffer's length after the track before it; that is not the quiet end of a
// short track.
TEST_F(CrossFaderOutputTest, ATrackNotHeardYetIsNotAtItsQuietEnd) {
  Engine().SetBufferLength(1000);
  kvtest::ProcessEventsFor(300);  // the device takes the new length while silent
  const auto tracks = Library({Tone("a1.wav", kFirstHz, 1.5), Tone("a3.wav", kFirstHz, 3.0),
                               Tone("b.wav", kSecondHz, 1.0)});
  Smart();
  CrossFader().SetPeriod(TkvCrossFader::MinPeriod);
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(WaitStarted(2));
  // The engine's position notice, as it may come at any moment of its second.
  SendToAll(PM_POSITION, 0, 0);
  kvtest::ProcessEventsFor(1200);
  EXPECT_EQ(log->started.size(), 2u) << "the next track started at the beginning of this one";
  EXPECT_TRUE(Engine().State() & esPlaying);
}

struct PlainCase {
  const char* name;
  int fadeOut;
  int overlap;
};

class CrossFaderPlainTest : public CrossFaderOutputTest, public ::testing::WithParamInterface<PlainCase> {};

// The next track starts OverlapTime before the end; the old one fades out
// over the last FadeOutTime seconds, linearly.
TEST_P(CrossFaderPlainTest, TheNextTrackOverlapsTheFadeOut) {
  const PlainCase c = GetParam();
  const double d = 4.0;
  const auto tracks = Library({Tone("a4.wav", kFirstHz, d), Tone("b2.wav", kSecondHz, 2.0)});
  Plain(c.fadeOut, c.overlap);
  const auto rec = Record(*tracks[0], 2);
  const auto a = Envelope(rec, kFirstHz);
  const auto b = Envelope(rec, kSecondHz);
  const double full = 0.5;
  const double t0 = FirstTime(a, 0.5 * full);
  ASSERT_GE(t0, 0) << "the first track was heard";
  EXPECT_NEAR(At(a, t0 + 0.5), full, 0.05);
  const double f = c.fadeOut;
  // The fade-out, as the times at which it passes 90 %, 50 % and 10 %.
  const double t90 = FirstTime(a, 0.9 * full, t0 + 0.2, true) - t0;
  const double t50 = FirstTime(a, 0.5 * full, t0 + 0.2, true) - t0;
  const double t10 = FirstTime(a, 0.1 * full, t0 + 0.2, true) - t0;
  EXPECT_NEAR(t90, d - f + 0.1 * f, 0.1);
  EXPECT_NEAR(t50, d - f + 0.5 * f, 0.1);
  EXPECT_NEAR(t10, d - f + 0.9 * f, 0.1);
  // The second starts OverlapTime before the end of the first, at full volume.
  const double tb = FirstTime(b, 0.5 * full) - t0;
  EXPECT_NEAR(tb, d - c.overlap, 0.1);
  EXPECT_NEAR(At(b, t0 + tb + 0.3), full, 0.05);
  if (c.overlap > c.fadeOut) {
    EXPECT_NEAR(At(a, t0 + tb + 0.1), full, 0.05) << "it starts before the fade-out";
  }
}

INSTANTIATE_TEST_SUITE_P(Times, CrossFaderPlainTest,
                         ::testing::Values(PlainCase{"FadeOutLongerThanOverlap", 2, 1},
                                           PlainCase{"OverlapLongerThanFadeOut", 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SmartCase {
  const char* name;
  double silenceAfter;  // seconds of quiet at the end of the first track
  bool crossFaded;
};

class CrossFaderSmartTest : public CrossFaderOutputTest, public ::testing::WithParamInterface<SmartCase> {};

TEST_P(CrossFaderSmartTest, OnlyAQuietEndIsCrossFaded) {
  const SmartCase c = GetParam();
  const double tone = 2.5;
  const auto tracks = Library({Tone(QString("smart%1.wav").arg(c.silenceAfter), kFirstHz, tone, 0, c.silenceAfter),
                               Tone("b1.wav", kSecondHz, 1.5)});
  Smart();
  const auto rec = Record(*tracks[0], 2);
  const auto a = Envelope(rec, kFirstHz);
  const auto b = Envelope(rec, kSecondHz);
  const double full = 0.5;
  const double t0 = FirstTime(a, 0.5 * full);
  ASSERT_GE(t0, 0);
  const double aEnd = FirstTime(a, 0.5 * full, t0 + 0.2, true);
  const double tb = FirstTime(b, 0.5 * full);
  ASSERT_GE(tb, 0) << "the second track was heard";
  EXPECT_NEAR(aEnd - t0, tone, 0.1) << "the tone plays whole, at full volume";
  EXPECT_NEAR(At(a, aEnd - 0.1), full, 0.05);
  if (c.crossFaded) {
    // Six quiet checks after the tone, not the whole quiet stretch.
    EXPECT_GT(tb - aEnd, 0.2);
    EXPECT_LT(tb - aEnd, c.silenceAfter - 0.8) << "the quiet end was cut short";
  } else {
    EXPECT_GE(tb, aEnd - 0.03) << "no overlap";
    EXPECT_LT(tb - aEnd, 0.4) << "the next track follows at once";
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, CrossFaderSmartTest,
                         ::testing::Values(SmartCase{"QuietEnd", 2.5, true}, SmartCase{"NeverQuiet", 0.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrossFaderOutputTest, OffEachTrackFadesInOver150MsWithoutOverlap) {
  const auto tracks = Library({Tone("a1.wav", kFirstHz, 1.5), Tone("b1.wav", kSecondHz, 1.5)});
  CrossFader().SetActive(false);
  const auto rec = Record(*tracks[0], 2);
  const auto a = Envelope(rec, kFirstHz);
  const auto b = Envelope(rec, kSecondHz);
  const double full = 0.5;
  for (const auto* env : {&a, &b}) {
    const double t10 = FirstTime(*env, 0.1 * full);
    const double t90 = FirstTime(*env, 0.9 * full);
    ASSERT_GE(t10, 0);
    // 80 % of a 150 ms slide, measured in 20 ms windows.
    EXPECT_NEAR(t90 - t10, 0.12, 0.05);
  }
  const double aEnd = FirstTime(a, 0.5 * full, FirstTime(a, 0.5 * full) + 0.2, true);
  EXPECT_GE(FirstTime(b, 0.5 * full), aEnd - 0.03) << "no overlap";
}

TEST_F(CrossFaderOutputTest, MutedPlaybackStaysSilentAcrossTheCrossFade) {
  const auto tracks = Library({Tone("a2.wav", kFirstHz, 2.0), Tone("b1.wav", kSecondHz, 1.5)});
  Plain(1, 1);
  Player().Mute();
  const auto rec = Record(*tracks[0], 2, [&] {});
  ASSERT_EQ(log->started.size(), 2u);
  EXPECT_LT(Peak(rec), 0.01);
  // The new channel started during the old one, silent.
  EXPECT_EQ(Volume(Player().CurrentChannel()), 0);
  EXPECT_LT(log->IndexOf(PM_CHANNELNEW, Player().CurrentChannel()), log->IndexOf(PM_CHANNELEND));
}

// Settings changed while a track plays: no click, no jump, and the last
// values set are the ones the track ends by.
TEST_F(CrossFaderOutputTest, ChangingSettingsWhilePlayingNeitherClicksNorJumps) {
  const double d = 5.0;
  const auto tracks = Library({Tone("a5.wav", kFirstHz, d), Tone("b1.wav", kSecondHz, 1.5)});
  Plain(1, 1);
  TkvCrossFader& fader = CrossFader();
  const auto rec = Record(*tracks[0], 2, [&] {
    kvtest::ProcessEventsFor(400);
    fader.SetFadeInTime(3);
    kvtest::ProcessEventsFor(150);
    fader.SetSmartMode(true);
    kvtest::ProcessEventsFor(150);
    fader.SetTreshHold(3);
    fader.SetPeriod(9);
    kvtest::ProcessEventsFor(150);
    fader.SetActive(false);
    kvtest::ProcessEventsFor(150);
    fader.SetActive(true);
    kvtest::ProcessEventsFor(150);
    fader.SetSmartMode(false);
    fader.SetOverlapTime(2);
    fader.SetFadeOutTime(3);
    fader.SetFadeInTime(0);
  });
  const auto a = Envelope(rec, kFirstHz);
  const auto b = Envelope(rec, kSecondHz);
  const double full = 0.5;
  const double t0 = FirstTime(a, 0.5 * full);
  ASSERT_GE(t0, 0);
  // Steady until the fade-out.
  for (double t = t0 + 0.1; t < t0 + 1.9; t += kWindow) ASSERT_NEAR(At(a, t), full, 0.02) << "at " << t - t0;
  // No sample jumps further than the tone itself moves.
  const double maxStep = 2 * M_PI * kFirstHz / kRate * full * 1.1;
  const double tb = FirstTime(b, 0.1 * full);
  for (std::size_t i = std::size_t((t0 + 0.05) * kRate); i < std::size_t((tb - 0.05) * kRate); ++i)
    ASSERT_LE(std::fabs(rec[2 * i] - rec[2 * i - 2]), maxStep) << "at " << double(i) / kRate - t0;
  // Re-armed: fade-out over the last 3 s, the next track 2 s before the end.
  EXPECT_NEAR(FirstTime(a, 0.5 * full, t0 + 0.2, true) - t0, d - 1.5, 0.1);
  EXPECT_NEAR(FirstTime(b, 0.5 * full) - t0, d - 2.0, 0.1);
}

class CrossFaderStoredOutputTest : public CrossFaderOutputTest {
 protected:
  void PrepareSettings() override {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\CrossFader", true));
    reg->WriteInteger("FadeInTime", -4);
    reg->WriteInteger("FadeOutTime", -1);
    reg->WriteInteger("OverlapTime", 9);  // longer than the tracks
    reg->WriteString("SmartMode", "False");
    reg->WriteString("Active", "True");
  }
};

// Out of range in the registry: clamped or left out, and every track sounds whole.
TEST_F(CrossFaderStoredOutputTest, OutOfRangeSettingsNeverSilenceATrack) {
  const auto tracks = Library({Tone("a2.wav", kFirstHz, 2.0), Tone("b1.wav", kSecondHz, 1.5)});
  const auto rec = Record(*tracks[0], 2);
  const auto a = Envelope(rec, kFirstHz);
  const auto b = Envelope(rec, kSecondHz);
  const double full = 0.5;
  const double t0 = FirstTime(a, 0.5 * full);
  ASSERT_GE(t0, 0);
  const double aEnd = FirstTime(a, 0.5 * full, t0 + 0.2, true);
  EXPECT_NEAR(aEnd - t0, 2.0, 0.1);
  EXPECT_NEAR(At(a, t0 + 0.05), full, 0.05) << "no fade-in";
  EXPECT_NEAR(At(a, aEnd - 0.1), full, 0.05) << "no fade-out";
  const double tb = FirstTime(b, 0.5 * full);
  ASSERT_GE(tb, 0);
  EXPECT_GE(tb, aEnd - 0.03) << "no overlap";
  EXPECT_NEAR(At(b, tb + 0.5), full, 0.05);
}

}  // namespace

#include "CrossFader_test.moc"
