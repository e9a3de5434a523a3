// The smart-volume stage, sample by sample against the rule it follows, on
// decode-only channels through the chain's callback, and once on a real sound
// server whose output is recorded.
#include "audio/DSP_kv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/PulseServer.h"
#include "support/TestEnv.h"

namespace {

// The rule written out once more, plainly, in single precision.
struct Reference {
  float gain = 1.0f;
  // Counted in single interleaved values, not frames, so one stereo second at 8000 Hz is 16000.
  // The caller sets it before the first Step; left at 0, a rise would be due after every value
  // below the ceiling.
  std::int64_t window = 0;
  // Largest scaled output since the last reset, the divisor for the next rise: the louder the
  // passage already comes out, the smaller the step.
  float peak = 0.0f;
  std::int64_t count = 0;
  // Length of the current run of inputs under 0.02, measured before the gain is applied. Gain
  // changes leave it alone; only a louder input resets it.
  std::int64_t quiet = 0;

  // Scales one value with the gain left by the previous call and only then updates the gain, so a
  // change is first heard in the next value and an overshoot is let through once.
  float Step(float x) {
    const float y = x * gain;
    const float a = std::fabs(y);
    if (std::fabs(x) < 0.02f) ++quiet;
    else quiet = 0;
    if (a >= 0.95f) {
      // The cut grows with the overshoot: an output of 1.0 costs about 0.0474, one of 1.9 costs
      // 0.09. It also restarts the window, so a rise needs a full window free of cuts.
      gain = gain - 0.045f * a / 0.95f;
      peak = 0.0f;
      count = 0;
    } else {
      if (a > peak) peak = a;
      ++count;
      if (count > window) {
        // The limit is tested before the step, so the gain can end slightly above 3.5 and then
        // stays there until a cut. With a nonzero gain, a peak of 0 means every input of the
        // window was 0, so quiet has passed window too and this branch is taken, which keeps the
        // division below from seeing a zero.
        if (quiet > window && gain < 3.5f) gain = gain + 3.5f * 0.045f * (1.0f - gain);
        else if (gain < 3.5f) gain = gain + 0.045f * 0.95f / peak;
        peak = 0.0f;
        count = 0;
      }
    }
    return y;
  }
};

QString Tone(const QString& name, double hz, double seconds, double amplitude, int rate = 44100) {
  const QString path = kvtest::MakeFolder("media") + "/" + name;
  // An existing file is reused by name alone, so each name has to stand for one fixed set of
  // parameters.
  if (!QFile::exists(path)) kvtest::MakeTone(path, hz, seconds, amplitude, rate);
  return path;
}

// Interleaved stereo with the same sample on both sides, starting at phase zero.
std::vector<float> Sine(double hz, double seconds, double amplitude, int rate) {
  std::vector<float> v(std::size_t(seconds * rate) * 2);
  for (std::size_t i = 0; i < v.size() / 2; ++i)
    v[2 * i] = v[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
  return v;
}

class SmartVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kva::InitOptions options;
    options.ForceNoSound = true;
    ASSERT_TRUE(kva::Init(options));
    stage = DSPItems().StageOf<TkvSmartVolume>();
    ASSERT_NE(stage, nullptr);
    ASSERT_TRUE(stage->Active()) << "on by default";
  }
  // Streams go first, then the singletons, and the audio library last, since both of the others
  // depend on it.
  void TearDown() override {
    for (kva::Handle h : channels) kva::StreamFree(h);
    FreeSingletons();
    kva::Free();
  }

  // A decode-only channel announced on a slot, as the engine does.
  kva::Handle Announce(const QString& file, int slot) {
    const kva::Handle h = kva::StreamCreateFile(file.toStdString(), kva::FlagDecode);
    EXPECT_NE(h, 0u);
    channels.push_back(h);
    // This message is what binds the channel to a slot; a stream that is created but not announced
    // stays unprocessed.
    SendToAll(PM_CHANNELNEW, qintptr(h), slot);
    return h;
  }

  // Pulls processed samples through the channel (and so through the chain).
  static std::vector<float> Pull(kva::Handle h, double seconds, int rate) {
    std::vector<float> out(std::size_t(seconds * rate) * 2);
    const std::int64_t got = kva::ChannelGetData(h, out.data(), std::int64_t(out.size() * 4));
    // The call returns bytes, four per float. A negative result counts as nothing read, so a
    // failure gives an empty vector instead of a huge size.
    out.resize(std::size_t(std::max<std::int64_t>(got, 0) / 4));
    return out;
  }

  // Borrowed from the DSPItems singleton, so it dangles once the singletons are freed.
  TkvSmartVolume* stage = nullptr;
  std::vector<kva::Handle> channels;
};

// Feeds the stage in blocks of several sizes and checks every output value and
// the gain after every block against the rule; returns the outputs and the
// reference's gain after each value.
struct StageRun {
  std::vector<float> out;
  std::vector<float> gain;
};
// The reference runs over the whole input first, then the stage works in place on a copy. The
// caller must set ref.window and start both from the same state, because outputs and gains are
// compared for exact equality.
StageRun FeedAndCompare(TkvSmartVolume& stage, int slot, const std::vector<float>& in, Reference& ref) {
  StageRun run;
  run.out = in;
  run.gain.reserve(in.size());
  std::vector<float> expected(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    expected[i] = ref.Step(in[i]);
    run.gain.push_back(ref.gain);
  }
  // Blocks of the mixer's 10 ms and of odd sizes, down to a single value.
  const std::size_t sizes[] = {441 * 2, 6, 1, 130, 4096 * 2, 3};
  std::size_t turn = 0;
  for (std::size_t at = 0, n = 0; at < in.size(); at += n) {
    // The cut to the remaining length keeps the last block inside the buffer. The single-value
    // block makes later blocks begin in the middle of a frame, which shows that the stage carries
    // its state per value.
    n = std::min(sizes[turn++ % std::size(sizes)], in.size() - at);
    stage.Process(slot, run.out.data() + at, int(n * 4));
    EXPECT_EQ(stage.Gain(slot), run.gain[at + n - 1]) << "gain after the block at value " << at;
    // The display value is the gain in tenths, truncated: 1.4275 shows as 14.
    EXPECT_EQ(stage.GainDisplay(), int(run.gain[at + n - 1] * 10.0f));
  }
  // Counts all differences but prints only the first five, so one early deviation does not flood
  // the log.
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (run.out[i] != expected[i] && mismatches++ < 5)
      ADD_FAILURE() << "value " << i << ": " << run.out[i] << " != " << expected[i];
  EXPECT_EQ(mismatches, 0u);
  return run;
}

// The points where the gain moved, as (index, before, after).
struct Move {
  // Index of the value whose processing changed the gain; the new gain applies from at + 1 on.
  std::size_t at;
  float before, after;
};
std::vector<Move> Moves(const StageRun& run, float start) {
  std::vector<Move> moves;
  float last = start;
  for (std::size_t i = 0; i < run.gain.size(); ++i) {
    if (run.gain[i] != last) moves.push_back({i, last, run.gain[i]});
    last = run.gain[i];
  }
  return moves;
}

struct EdgeCase {
  const char* name;
  std::function<std::vector<float>(int rate)> signal;
  std::function<void(const StageRun&, const std::vector<float>& in, std::int64_t window)> check;
};

// Found by GoogleTest through argument lookup, so a failing case is reported by name and not as
// raw bytes.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class SmartVolumeEdgeTest : public SmartVolumeTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SmartVolumeEdgeTest, FollowsTheRuleSampleBySample) {
  constexpr int kRate = 8000;  // short seconds keep the runs small
  // The file only gives the slot its sample rate and window. The test signal goes straight into
  // Process and is never read from this channel.
  Announce(Tone("edge8k.wav", 440, 1.0, 0.5, kRate), 0);
  const std::int64_t window = stage->Window(0);
  ASSERT_EQ(window, 2 * kRate) << "the byte count of one second over four";
  EXPECT_EQ(stage->Gain(0), 1.0f);
  Reference ref;
  ref.window = window;
  const std::vector<float> in = GetParam().signal(kRate);
  const StageRun run = FeedAndCompare(*stage, 0, in, ref);
  GetParam().check(run, in, window);
}

const EdgeCase kEdgeCases[] = {
    {"FullScaleSettlesJustBelowTheCeiling",
     [](int rate) { return std::vector<float>(std::size_t(3 * rate) * 2, 1.0f); },
     [](const StageRun& run, const std::vector<float>&, std::int64_t) {
       // Each value at or above 0.95 takes 0.045 × |y| / 0.95 off the gain.
       EXPECT_EQ(run.out[0], 1.0f);
       // Written with the same operand order as the rule, since the comparison is exact to the
       // last bit. The numbers run 1.0, about 0.9526 (still over the ceiling), then about 0.9075.
       const float g1 = 1.0f - 0.045f * 1.0f / 0.95f;
       EXPECT_EQ(run.gain[0], g1);
       EXPECT_EQ(run.out[1], g1);
       const float g2 = g1 - 0.045f * g1 / 0.95f;
       EXPECT_EQ(run.gain[1], g2);
       EXPECT_EQ(run.out[2], g2);
       EXPECT_LT(run.out[2], 0.95f);
       // From then on just below: a once-a-second rise is taken back at once.
       for (std::size_t i = 2; i < run.out.size(); ++i) {
         // A rise from 0.9075 adds about 0.0471 and gives one output near 0.9546, which the next
         // cut brings back to about 0.909.
         ASSERT_LT(run.out[i], 0.96f) << i;
         ASSERT_GT(run.out[i], 0.89f) << i;
       }
     }},
    {"SteadyQuietSignalRisesOnceASecondUntilPastMaxGain",
     [](int rate) { return Sine(200, 20, 0.1, rate); },
     [](const StageRun& run, const std::vector<float>&, std::int64_t window) {
       // With a peak of 0.1 the first step is 0.04275 / 0.1, so the gain goes 1.0, 1.4275, about
       // 1.727, and so on in shrinking steps. It passes 3.5 at the thirteenth, well within the 20
       // seconds.
       const auto moves = Moves(run, 1.0f);
       ASSERT_GE(moves.size(), 5u);
       float peakOut = 0.0f;
       std::size_t from = 0;
       for (const Move& m : moves) {
         // One second (window + 1 values) after the last move, up by
         // 0.045 × 0.95 over the largest output of that second.
         EXPECT_EQ(m.at - from + 1, std::size_t(window + 1)) << m.at;
         peakOut = 0.0f;
         // The value at m.at belongs to the window, because the rule updates its peak before it
         // checks the count.
         for (std::size_t i = from; i <= m.at; ++i) peakOut = std::max(peakOut, std::fabs(run.out[i]));
         EXPECT_EQ(m.after, m.before + 0.045f * 0.95f / peakOut) << m.at;
         from = m.at + 1;
       }
       EXPECT_LT(moves[moves.size() - 2].after, 3.5f);
       EXPECT_GE(moves.back().after, 3.5f) << "the last step passes 3.5, and then it stays";
       EXPECT_EQ(run.gain.back(), moves.back().after);
     }},
    {"SilenceAfterABoostDrawsTheGainBackTowardsOne",
     [](int rate) {
       std::vector<float> v = Sine(200, 6, 0.1, rate);
       v.resize(v.size() + std::size_t(4 * rate) * 2, 0.0f);
       return v;
     },
     [](const StageRun& run, const std::vector<float>&, std::int64_t) {
       // The check is not given the rate, so 8000 here has to match kRate in the test body.
       const std::size_t silenceFrom = std::size_t(6 * 8000) * 2;
       int pulls = 0;
       for (const Move& m : Moves(run, 1.0f)) {
         // The window that began in the tone ends six values into the silence and still raises the
         // gain, as the quiet run is far too short by then. That move must be skipped; the first
         // pull back comes one window later.
         if (m.at < silenceFrom + std::size_t(2 * 8000)) continue;  // a whole quiet second first
         // 3.5 × 0.045 = 15.75 % of the way back to 1.0.
         EXPECT_EQ(m.after, m.before + 3.5f * 0.045f * (1.0f - m.before));
         EXPECT_NEAR((m.before - m.after) / (m.before - 1.0f), 0.1575, 1e-5);
         ++pulls;
       }
       EXPECT_GE(pulls, 1);
       EXPECT_GT(run.gain.back(), 1.0f);
     }},
    {"LoudBurstInAQuietPassageIsCaughtAtOnce",
     [](int rate) {
       std::vector<float> v = Sine(200, 4, 0.1, rate);
       // A tenth of a second at amplitude 0.9, under the ceiling by itself. It goes over only
       // because two earlier rises have left the gain near 1.73.
       for (std::size_t i = 0; i < std::size_t(rate / 10) * 2; ++i) v[std::size_t(3 * rate) * 2 + i] *= 9.0f;
       return v;
     },
     [](const StageRun& run, const std::vector<float>&, std::int64_t) {
       // The first loud values pass with the old gain; within 2 ms of the
       // burst the output is held below the ceiling again.
       const std::size_t burst = std::size_t(3 * 8000) * 2, settled = burst + std::size_t(8000 / 500) * 2;
       float first = 0.0f, after = 0.0f;
       for (std::size_t i = burst; i < settled; ++i) first = std::max(first, std::fabs(run.out[i]));
       for (std::size_t i = settled; i < run.out.size(); ++i) after = std::max(after, std::fabs(run.out[i]));
       EXPECT_GT(first, 0.95f);
       EXPECT_LT(after, 0.95f);
       EXPECT_LT(run.gain[settled], run.gain[burst - 1]);
     }},
};

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SmartVolumeEdgeTest, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmartVolumeTest, OffGlidesBackAndLeavesTheSamplesAloneAndOnRestartsBothSlots) {
  constexpr int kRate = 8000;
  const QString file = Tone("quiet8k.wav", 200, 8.0, 0.05, kRate);
  const kva::Handle a = Announce(file, 0);
  const kva::Handle b = Announce(file, 1);
  // Never announced, so it delivers the untouched samples. It has to be pulled in step with
  // channel a for the two to line up.
  const kva::Handle dry = kva::StreamCreateFile(file.toStdString(), kva::FlagDecode);
  channels.push_back(dry);
  Pull(a, 3.5, kRate);
  Pull(b, 3.5, kRate);
  Pull(dry, 3.5, kRate);
  const float boosted = stage->Gain(0);
  // Three windows fit into 3.5 seconds, taking the gain through about 1.86 and 2.32 to 2.69.
  ASSERT_GT(boosted, 2.0f);
  EXPECT_EQ(stage->Gain(1), boosted) << "the same sound, levelled alike";

  stage->SetActive(false);
  EXPECT_FALSE(stage->Active());
  const std::vector<float> wet = Pull(a, 1.0, kRate);
  const std::vector<float> plain = Pull(dry, 1.0, kRate);
  ASSERT_EQ(wet.size(), plain.size());
  EXPECT_EQ(stage->Gain(0), 1.0f);
  // Within 10 ms the gain glides down, one step per frame; then untouched.
  const std::size_t glide = std::size_t(kRate / 100) * 2;
  float lastRatio = boosted;
  for (std::size_t i = 0; i < wet.size(); i += 2) {
    // Near a zero crossing the ratio is dominated by rounding, or divides by zero.
    if (std::fabs(plain[i]) < 0.01f) continue;
    const float ratio = wet[i] / plain[i];
    if (i >= glide + 2) {
      ASSERT_EQ(wet[i], plain[i]) << i;
      ASSERT_EQ(wet[i + 1], plain[i + 1]) << i;
    } else {
      EXPECT_LE(ratio, lastRatio + 1e-4f) << i;
      EXPECT_GE(ratio, 1.0f - 1e-4f) << i;
      lastRatio = ratio;
    }
  }
  // Frame 1 is used because 3.5 seconds are exactly 700 cycles of 200 Hz: this pull starts at the
  // phase the file starts at, where a sine is zero and would show no difference.
  EXPECT_NE(wet[2], plain[2]) << "the first frames still carry some of the boost";

  // On again: both slots start over at 1.0, whatever they held.
  stage->SetActive(true);
  EXPECT_EQ(stage->Gain(0), 1.0f);
  EXPECT_EQ(stage->Gain(1), 1.0f);
  // Half a second is 8000 values, less than the window of 16000, so no rise can occur and the
  // output must equal the dry channel exactly.
  const std::vector<float> again = Pull(a, 0.5, kRate);
  const std::vector<float> again0 = Pull(dry, 0.5, kRate);
  ASSERT_EQ(again.size(), again0.size());
  for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i], again0[i]) << i;
}

TEST_F(SmartVolumeTest, ANewChannelStartsAtGainOne) {
  constexpr int kRate = 8000;
  const QString file = Tone("quiet8k.wav", 200, 8.0, 0.05, kRate);
  const kva::Handle a = Announce(file, 0);
  Pull(a, 2.5, kRate);
  EXPECT_GT(stage->Gain(0), 1.5f);
  EXPECT_GT(stage->GainDisplay(), 15);
  SendToAll(PM_CHANNELFREE, qintptr(a), 0);
  EXPECT_EQ(DSPItems().DspHandle(0), 0u);
  Announce(Tone("next44k.wav", 440, 1.0, 0.3), 0);
  EXPECT_EQ(stage->Gain(0), 1.0f);
  EXPECT_EQ(stage->Window(0), 2 * 44100);
  EXPECT_NE(DSPItems().DspHandle(0), 0u);
}

TEST_F(SmartVolumeTest, ThePlayerSwitchesTheStageAndTheSwitchIsAnnounced) {
  std::vector<bool> seen;
  // The lambda holds a reference to a local, so seen has to outlive the connection, which ends
  // when the stage is destroyed further down.
  QObject::connect(stage, &TkvSmartVolume::ActiveChanged, [&seen](bool on) { seen.push_back(on); });
  EXPECT_TRUE(Player().SmartVolume());
  Player().SetSmartVolume(false);
  EXPECT_FALSE(stage->Active());
  EXPECT_FALSE(Player().SmartVolume());
  // Repeating the current state must not emit the signal; the expected list holds a single false.
  Player().SetSmartVolume(false);
  Player().SetSmartVolume(true);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  FreeSingleton<TkvDSPItems>();
  EXPECT_FALSE(Player().SmartVolume()) << "no stage counts as off";
  Player().SetSmartVolume(true);
  EXPECT_FALSE(SingletonExists<TkvDSPItems>()) << "asking does not make one";
}

TEST_F(SmartVolumeTest, TheSwitchIsSavedInItsOwnSection) {
  stage->SetActive(false);
  // Sent while the singletons are still alive to receive it.
  SendToAll(PM_SHUTDOWN);
  FreeSingletons();
  // The old stage pointer is no longer valid, so the stage is fetched from a newly made singleton.
  // As the default is on, false can only come from what was saved.
  EXPECT_FALSE(DSPItems().StageOf<TkvSmartVolume>()->Active()) << "read back from the settings";
}

// ---------------------------------------------------------------------------
// On the real output

class SmartVolumeOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pulse.Start());
    OpenLog(kvtest::HomeFolder());
    // Called only to create the singleton, so the stage exists before playback begins.
    DSPItems();
    Engine().SetBufferLength(200);
    ASSERT_FALSE(kva::IsEmulated());
    kvtest::ProcessEventsFor(1500);
  }
  // The singletons are freed while the log and the sound server are still up.
  void TearDown() override {
    FreeSingletons();
    CloseLog();
    m_pulse.Stop();
  }
  kvtest::PulseServer m_pulse;
};

TEST_F(SmartVolumeOutputTest, AQuietRecordingComesOutLouder) {
  const QString file = Tone("quiet.wav", 440, 8.0, 0.05);
  TkvTrack track;
  track.SetFileName(file);
  track.UpdateTypeKey();
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(track);
  // The start is awaited first; without it the wait for the end would succeed at once, before
  // playback had begun.
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().State() & esPlaying; }, 5000));
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 12000));
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();
  const auto stereo = kvtest::ReadWavFloat(wav);
  // Skips the silence recorded before the tone. Steps of two keep the index on the left channel,
  // and all later times count from here.
  std::size_t onset = 0;
  while (onset < stereo.size() && std::fabs(stereo[onset]) < 0.01f) onset += 2;
  ASSERT_LT(onset, stereo.size());
  auto rms = [&](double from, double to) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = onset + std::size_t(from * 44100) * 2; i < std::min(stereo.size(), onset + std::size_t(to * 44100) * 2);
         i += 2, ++n)
      sum += double(stereo[i]) * stereo[i];
    // An empty range gives 0 instead of dividing by zero.
    return n ? std::sqrt(sum / double(n)) : 0.0;
  };
  // The gain the rule reaches for this tone after six seconds.
  Reference ref;
  ref.window = 2 * 44100;
  // Six rises fit into 6.9 seconds and take the gain to about 3.55. That is past the limit, so the
  // seventh second brings no further change.
  const std::vector<float> in = Sine(440, 6.9, 0.05, 44100);
  for (float x : in) ref.Step(x);
  // Ends before the first rise at one second, so it measures the tone at gain 1.0; the late range
  // starts after the sixth rise. The expected difference is about 11 dB.
  const double early = rms(0.3, 0.9);
  const double late = rms(7.05, 7.75);
  ASSERT_GT(early, 0.02);
  EXPECT_NEAR(20 * std::log10(late / early), 20 * std::log10(double(ref.gain)), 1.0)
      << "early " << early << ", late " << late << ", gain " << ref.gain;
  EXPECT_GT(late / early, 3.0);
}

}  // namespace
