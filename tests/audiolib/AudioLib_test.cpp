// The audio layer against a real sound server: a private PulseAudio daemon
// with a null sink whose monitor is recorded, so that each test checks what
// was really heard.
#include "audiolib/AudioLib.h"
#include "audiolib/Effects.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "support/MediaFiles.h"
#include "support/PulseServer.h"
#include "support/TestEnv.h"

namespace {

using namespace std::chrono_literals;

// Blocks the calling thread and runs no Qt events. The layer plays and fires its syncs on its own
// threads, so these tests need no event loop.
void Sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// Mono mix of interleaved stereo.
std::vector<float> Left(const std::vector<float>& stereo) {
  // Keeps the even samples, which are the left channel, and drops the right one: {0.1, 0.2, 0.3,
  // 0.4} gives {0.1, 0.3}. Positions in the result are therefore frames, 44100 to the second.
  std::vector<float> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i];
  return out;
}

// The range is half open and is cut at the end of the recording. A range that lies wholly behind
// the end gives 0.
double Peak(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double peak = 0;
  for (std::size_t i = from; i < std::min(to, x.size()); ++i) peak = std::max(peak, double(std::fabs(x[i])));
  return peak;
}

// Frequency from the upward zero crossings of a stretch.
double Frequency(const std::vector<float>& x, std::size_t from, std::size_t to, int rate = 44100) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t i = from + 1; i < std::min(to, x.size()); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  // The distance between the first and the last crossing spans count - 1 periods. Crossings at
  // samples 100, 200 and 300 give 2 * 44100 / 200 = 441 Hz. With fewer than two there is no period
  // to measure, and the result is 0.
  return count < 2 ? 0.0 : double(count - 1) * rate / double(last - first);
}

// Power of one frequency in a stretch (Goertzel), normalised to amplitude.
double Tone(const std::vector<float>& x, std::size_t from, std::size_t to, double hz, int rate = 44100) {
  // The range must not be empty after this cut, because its length is the divisor of the result.
  to = std::min(to, x.size());
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // A sine of amplitude A over N samples has the magnitude A * N / 2, so twice the root divided by
  // N gives A back: 0.5 over 17640 samples is 4410, and 2 * 4410 / 17640 = 0.5. Rounding can push
  // the power just below zero, where the root would be NaN, hence the max.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(to - from);
}

// First sample louder than `threshold`, or npos.
std::size_t Onset(const std::vector<float>& x, double threshold, std::size_t from = 0) {
  // Callers compare the result with npos before they add offsets to it, since npos plus an offset
  // would wrap around to a small index.
  for (std::size_t i = from; i < x.size(); ++i)
    if (std::fabs(x[i]) > threshold) return i;
  return std::string::npos;
}

// Made once and then found by name alone, so tones of another length or level have names of their
// own, such as a440_3s.wav and a440_quiet.wav.
QString Fixture(const QString& name, double hz, double seconds, double amplitude = 0.5) {
  const QString path = kvtest::MakeFolder("media") + "/" + name;
  if (!QFile::exists(path)) kvtest::MakeTone(path, hz, seconds, amplitude);
  return path;
}

class AudioLibTest : public ::testing::Test {
 protected:
  // The server has to run before Init(), which also succeeds without one by falling back to the
  // silent device. The check on IsEmulated() rules that out, as the recordings would then hold
  // nothing.
  void SetUp() override {
    kva::SetBufferLength(200);
    ASSERT_TRUE(m_pulse.Start()) << "pulseaudio did not start";
    ASSERT_TRUE(kva::Init());
    ASSERT_FALSE(kva::IsEmulated());
    Sleep(1500ms);
  }
  // The layer lets go of its connection before the server behind it stops.
  void TearDown() override {
    kva::Free();
    m_pulse.Stop();
  }

  // Plays while recording; `during` acts between start and the end.
  std::vector<float> Record(const std::function<void()>& during) {
    const QString wav = kvtest::FreshFolder() + "/rec.wav";
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns one. Likewise, an ASSERT inside the passed function leaves just that
    // function, and the recording is still ended.
    EXPECT_TRUE(m_pulse.BeginRecording(wav));
    during();
    m_pulse.EndRecording();
    return kvtest::ReadWavFloat(wav);
  }

  kvtest::PulseServer m_pulse;
};

TEST_F(AudioLibTest, ToneArrivesAtItsFrequencyAndLevel) {
  const QString file = Fixture("a440.wav", 440, 1.0, 0.5);
  const kva::Handle h = kva::StreamCreateFile(file.toStdString(), 0);
  ASSERT_NE(h, 0u) << kva::ErrorText(kva::LastError());
  kva::ChannelInfo info;
  ASSERT_TRUE(kva::ChannelGetInfo(h, info));
  EXPECT_EQ(info.SampleRate, 44100);
  // One second is 44100 frames of two 4-byte samples, 352800 bytes.
  EXPECT_EQ(kva::ChannelGetLength(h), 44100 * 8);
  std::atomic<bool> ended{false};
  kva::ChannelSetSync(h, kva::SyncType::End, 0, [&](kva::Handle, kva::Handle, std::uint32_t, const std::string&) { ended = true; });
  const auto rec = Left(Record([&] {
    ASSERT_TRUE(kva::ChannelPlay(h, true));
    for (int i = 0; i < 300 && !ended; ++i) Sleep(10ms);
    // Recording goes on past the end sync, so that the last buffered sound and the silence after
    // it are captured too.
    Sleep(400ms);
  }));
  ASSERT_TRUE(ended.load());
  const std::size_t start = Onset(rec, 0.05);
  ASSERT_NE(start, std::string::npos) << "nothing was heard";
  // Measuring starts 2000 samples, about 45 ms, after the onset, so the edge of the sound does not
  // disturb the count or the peak.
  EXPECT_NEAR(Frequency(rec, start + 2000, start + 30000), 440.0, 2.0);
  EXPECT_NEAR(Peak(rec, start + 2000, start + 30000), 0.5, 0.02);
  // About one second of sound, then silence.
  const std::size_t quiet = start + 44100 + 4410;
  EXPECT_LT(Peak(rec, quiet, rec.size()), 0.01);
  // Together with the check for quiet this pins the length: the tone still sounds about 0.93 s
  // after the onset and is gone after 1.1 s.
  EXPECT_GT(Peak(rec, start + 40000, start + 43000), 0.4);
}

TEST_F(AudioLibTest, VolumeSlideHasTheAskedShapeAndLength) {
  const QString file = Fixture("a1000.wav", 1000, 2.0, 0.8);
  const kva::Handle h = kva::StreamCreateFile(file.toStdString(), 0);
  ASSERT_NE(h, 0u);
  // Values outside an attribute's range leave it as it is: -1 for rate and volume, -101 for the
  // balance, whose leftmost value is -100. Here just the volume is set, to 0.
  ASSERT_TRUE(kva::ChannelSetAttributes(h, -1, 0, -101));
  const auto rec = Left(Record([&] {
    ASSERT_TRUE(kva::ChannelPlay(h, true));
    Sleep(100ms);
    ASSERT_TRUE(kva::ChannelSlideAttributes(h, -1, 100, -101, 1000));
    Sleep(1600ms);
  }));
  // Envelope in 20 ms steps; the rise from 10 % to 90 % takes 80 % of the slide.
  std::vector<double> env;
  // 882 samples are 20 ms at 44100 Hz. Dividing by the tone's amplitude of 0.8 makes full volume
  // read as 1.
  for (std::size_t i = 0; i + 882 <= rec.size(); i += 882) env.push_back(Peak(rec, i, i + 882) / 0.8);
  int at10 = -1, at50 = -1, at90 = -1;
  for (int i = 0; i < int(env.size()); ++i) {
    // Notes the first step above each mark; -1 means the mark was not reached.
    if (at10 < 0 && env[i] > 0.1) at10 = i;
    if (at50 < 0 && env[i] > 0.5) at50 = i;
    if (at90 < 0 && env[i] > 0.9) at90 = i;
  }
  ASSERT_GE(at10, 0);
  ASSERT_GE(at90, 0);
  // From 10 % to 90 % of a 1000 ms slide is 800 ms, or 40 steps. The tolerance of 80 ms is four
  // steps.
  EXPECT_NEAR((at90 - at10) * 20, 800, 80);
  // Linear: the middle is reached half-way.
  EXPECT_NEAR((at50 - at10) * 20, 400, 60);
}

TEST_F(AudioLibTest, TwoChannelsMix) {
  const kva::Handle a = kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0, 0.5).toStdString(), 0);
  const kva::Handle b = kva::StreamCreateFile(Fixture("a1000q.wav", 1000, 1.0, 0.3).toStdString(), 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  const auto rec = Left(Record([&] {
    kva::ChannelPlay(a, true);
    kva::ChannelPlay(b, true);
    Sleep(900ms);
  }));
  const std::size_t start = Onset(rec, 0.05);
  ASSERT_NE(start, std::string::npos);
  // The window of 17640 samples lasts 0.4 s and holds whole cycles of both tones, 176 and 400, so
  // neither leaks into the other's measurement. The amplitudes add up to 0.8 at most, so the mix
  // does not clip.
  EXPECT_NEAR(Tone(rec, start + 4410, start + 22050, 440), 0.5, 0.05);
  EXPECT_NEAR(Tone(rec, start + 4410, start + 22050, 1000), 0.3, 0.05);
}

TEST_F(AudioLibTest, PauseLeavesSilenceAndResumeGoesOn) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440_3s.wav", 440, 3.0, 0.5).toStdString(), 0);
  ASSERT_NE(h, 0u);
  std::int64_t pausedAt = 0;
  const auto rec = Left(Record([&] {
    kva::ChannelPlay(h, true);
    Sleep(600ms);
    ASSERT_TRUE(kva::ChannelPause(h));
    EXPECT_EQ(kva::ChannelIsActive(h), kva::Activity::Paused);
    Sleep(800ms);
    // Read well after the pause and compared again 100 ms later, so a position that still creeps
    // on would be noticed.
    pausedAt = kva::ChannelGetPosition(h);
    Sleep(100ms);
    EXPECT_EQ(kva::ChannelGetPosition(h), pausedAt) << "the position moved while paused";
    // The false continues from the current position; true would start the file again.
    ASSERT_TRUE(kva::ChannelPlay(h, false));
    Sleep(500ms);
  }));
  EXPECT_GT(pausedAt, 0);
  const std::size_t start = Onset(rec, 0.05);
  ASSERT_NE(start, std::string::npos);
  // A stretch of silence between two stretches of sound.
  std::size_t silenceFrom = std::string::npos, soundAgain = std::string::npos;
  // Goes through the recording in blocks of 441 samples, 10 ms each. The first quiet block marks
  // the pause, and the first loud block after it marks the resume.
  for (std::size_t i = start; i + 441 < rec.size(); i += 441) {
    const double p = Peak(rec, i, i + 441);
    if (silenceFrom == std::string::npos && p < 0.01) silenceFrom = i;
    if (silenceFrom != std::string::npos && p > 0.4) {
      soundAgain = i;
      break;
    }
  }
  ASSERT_NE(silenceFrom, std::string::npos);
  ASSERT_NE(soundAgain, std::string::npos);
  // The pause lasts at least 900 ms (800 and 100). Asking for 600 ms leaves room for sound that
  // was already buffered.
  EXPECT_GT(soundAgain - silenceFrom, 44100u * 6 / 10);
  // Resumed where it stopped: about as much sound before the pause as the position says.
  EXPECT_NEAR(double(silenceFrom - start) / 44100.0, double(pausedAt) / 8 / 44100.0, 0.08);
}

TEST_F(AudioLibTest, ReversedFilePlaysBackwards) {
  const QString path = kvtest::MakeFolder("media") + "/sweep.wav";
  kvtest::MakeSweep(path, 300, 3000, 1.5);
  const kva::Handle h = kva::StreamCreateFile(path.toStdString(), kva::FlagReverse);
  ASSERT_NE(h, 0u) << kva::ErrorText(kva::LastError());
  const std::int64_t length = kva::ChannelGetLength(h);
  EXPECT_EQ(kva::ChannelGetPosition(h), length) << "a reversed stream starts at its end";
  const auto rec = Left(Record([&] {
    // Continues from the current position, which for a reversed stream is the end of the file.
    // After 1300 of 1500 ms the position has to be in the first half, since it counts down.
    kva::ChannelPlay(h, false);
    Sleep(1300ms);
    EXPECT_LT(kva::ChannelGetPosition(h), length / 2);
    Sleep(500ms);
  }));
  const std::size_t start = Onset(rec, 0.05);
  ASSERT_NE(start, std::string::npos);
  // Played forwards, the sweep from 300 to 3000 Hz would be low here and high in the late stretch,
  // which begins about 1.25 s after the onset. Backwards it is the other way round.
  const double early = Frequency(rec, start + 2000, start + 8000);
  const double late = Frequency(rec, start + 55000, start + 61000);
  EXPECT_GT(early, 2400);
  EXPECT_LT(late, 900);
}

TEST_F(AudioLibTest, SyncsRunOnALayerThreadAndCanBeRemoved) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0).toStdString(), 0);
  ASSERT_NE(h, 0u);
  const auto main = std::this_thread::get_id();
  std::mutex m;
  std::vector<std::string> fired;
  std::atomic<bool> onMain{false};
  auto record = [&](const char* name) {
    // The name is captured by value, since it is a parameter that is gone by the time the callback
    // runs. The other captures are locals of the test.
    return [&, name](kva::Handle, kva::Handle channel, std::uint32_t, const std::string&) {
      if (std::this_thread::get_id() == main) onMain = true;
      std::lock_guard lock(m);
      // A callback for the wrong channel adds a question mark to its name, which makes the
      // comparison of the list fail.
      fired.push_back(name + std::string(channel == h ? "" : "?"));
    };
  };
  const std::int64_t half = kva::ChannelSecondsToBytes(h, 0.5);
  kva::ChannelSetSync(h, kva::SyncType::Position, half, record("half"));
  // Set at the same position as the sync that stays, so playback passes its trigger point and a
  // failed removal would show up in the list.
  const kva::Handle removed = kva::ChannelSetSync(h, kva::SyncType::Position, half, record("removed"));
  kva::ChannelSetSync(h, kva::SyncType::End, 0, record("end"));
  ASSERT_TRUE(kva::ChannelRemoveSync(h, removed));
  EXPECT_FALSE(kva::ChannelRemoveSync(h, removed));
  // Sample callbacks run in priority order on the samples before the mix.
  std::vector<int> order;
  std::atomic<std::int64_t> seen{0};
  // Added before the callback of priority 5 although it has to run after it, so the order seen
  // cannot just be the order of adding. Recording stops at four entries, while the frame count
  // goes on to the end.
  kva::ChannelSetDsp(h, [&](kva::Handle, kva::Handle, float*, int frames) { if (order.size() < 4) order.push_back(1); seen += frames; }, 1);
  kva::ChannelSetDsp(h, [&](kva::Handle, kva::Handle, float*, int) { if (order.size() < 4) order.push_back(5); }, 5);
  kva::ChannelPlay(h, true);
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(m);
      if (fired.size() >= 2) break;
    }
    Sleep(10ms);
  }
  std::lock_guard lock(m);
  EXPECT_EQ(fired, (std::vector<std::string>{"half", "end"}));
  EXPECT_FALSE(onMain.load());
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], 5);
  EXPECT_EQ(order[1], 1);
  // One second is 44100 frames, so each frame went through the callback once, with none dropped or
  // repeated.
  EXPECT_EQ(seen.load(), 44100);
  EXPECT_EQ(kva::ChannelIsActive(h), kva::Activity::Stopped);
}

TEST_F(AudioLibTest, SampleCallbackChangesWhatIsHeard) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0, 0.5).toStdString(), 0);
  ASSERT_NE(h, 0u);
  kva::ChannelSetDsp(h, [](kva::Handle, kva::Handle, float* s, int frames) {
    // The count is in frames, and a frame holds two interleaved samples, hence the factor 2.
    // Halving takes the tone from 0.5 to 0.25.
    for (int i = 0; i < frames * 2; ++i) s[i] *= 0.5f;
  }, 0);
  kva::ChannelSetAttributes(h, -1, -1, -100);  // left only
  // Record() could not be followed by Left() here, as the right channel is needed too. The
  // function is called on the spot, and its file is read after the recording has ended.
  const auto rec = kvtest::ReadWavFloat([&] {
    const QString wav = kvtest::FreshFolder() + "/rec.wav";
    m_pulse.BeginRecording(wav);
    kva::ChannelPlay(h, true);
    Sleep(700ms);
    m_pulse.EndRecording();
    return wav;
  }());
  const auto left = Left(rec);
  const std::size_t start = Onset(left, 0.05);
  ASSERT_NE(start, std::string::npos);
  EXPECT_NEAR(Peak(left, start + 2000, start + 20000), 0.25, 0.02);
  double right = 0;
  // Odd positions are the right channel, which has to stay silent with the balance fully to the
  // left.
  for (std::size_t i = 1; i < rec.size(); i += 2) right = std::max(right, double(std::fabs(rec[i])));
  EXPECT_LT(right, 0.005);
}

TEST_F(AudioLibTest, EffectsComeAndGoWithoutAClick) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440_quiet.wav", 440, 3.0, 0.2).toStdString(), 0);
  ASSERT_NE(h, 0u);
  const auto rec = Left(Record([&] {
    kva::ChannelPlay(h, true);
    Sleep(500ms);
    const kva::Handle eq = kva::ChannelSetFx(h, kva::FxType::PeakEq, 10);
    // The last value is the gain. +6 dB is a factor of about 2, so the tone of 0.2 rises to about
    // 0.4, which the check against 0.35 relies on.
    kva::PeakEqParams boost{440.0f, 6.0f, 6.0f};
    ASSERT_TRUE(kva::FxSetParameters(eq, &boost));
    Sleep(500ms);
    ASSERT_TRUE(kva::ChannelRemoveFx(h, eq));
    Sleep(500ms);
  }));
  const std::size_t start = Onset(rec, 0.05);
  ASSERT_NE(start, std::string::npos);
  // The boost was heard, and no step between two samples exceeds what the
  // loudest 440 Hz sine there can make (2 pi f / rate of its amplitude).
  const double loudest = Peak(rec, start, start + 44100 * 3 / 2);
  EXPECT_GT(loudest, 0.35);
  double step = 0;
  for (std::size_t i = start + 1; i < std::min(rec.size(), start + 44100 * 3 / 2); ++i)
    step = std::max(step, double(std::fabs(rec[i] - rec[i - 1])));
  // With a peak of 0.4 the sine moves at most 0.4 * 2 * pi * 440 / 44100 = 0.025 between samples,
  // and the limit adds 15 %. Switching the gain at once near a crest would jump by about 0.2.
  EXPECT_LT(step, loudest * 2 * M_PI * 440 / 44100 * 1.15);
}

TEST_F(AudioLibTest, LevelAndSpectrumFollowWhatPlays) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a1000_3s.wav", 1000, 3.0, 0.5).toStdString(), 0);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(kva::ChannelGetLevel(h), 0xFFFFFFFFu) << "no level before it plays";
  kva::ChannelPlay(h, true);
  Sleep(600ms);
  const std::uint32_t level = kva::ChannelGetLevel(h);
  // The two 16-bit halves hold one channel's level each, with full scale at 32768, so an amplitude
  // of 0.5 reads as 16384 in both.
  EXPECT_NEAR(double(level & 0xFFFF), 16384, 600);
  EXPECT_NEAR(double(level >> 16), 16384, 600);
  float fft[256];
  ASSERT_TRUE(kva::ChannelGetFft(h, fft));
  int best = 0;
  for (int i = 1; i < 256; ++i)
    if (fft[i] > fft[best]) best = i;
  // The 256 values come from a transform over 512 samples, so one step is 44100 / 512 = 86 Hz.
  // 1000 Hz falls at 11.6, and position 11 or 12 passes.
  EXPECT_NEAR(best, 1000.0 * 512 / 44100, 1.0);
}

TEST_F(AudioLibTest, SpeedChangesTheRateOfPlay) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0, 0.5).toStdString(), 0);
  ASSERT_NE(h, 0u);
  // 44100 * 3 / 2 = 66150, one and a half times the file's own rate. Pitch and length change
  // together: 440 Hz becomes 660 Hz, and one second shrinks to 0.667 s.
  ASSERT_TRUE(kva::ChannelSetAttributes(h, 44100 * 3 / 2, -1, -101));
  int rate = 0;
  kva::ChannelGetAttributes(h, &rate, nullptr, nullptr);
  EXPECT_EQ(rate, 66150);
  std::atomic<bool> ended{false};
  kva::ChannelSetSync(h, kva::SyncType::End, 0, [&](kva::Handle, kva::Handle, std::uint32_t, const std::string&) { ended = true; });
  const auto rec = Left(Record([&] {
    kva::ChannelPlay(h, true);
    for (int i = 0; i < 300 && !ended; ++i) Sleep(10ms);
    Sleep(300ms);
  }));
  const std::size_t start = Onset(rec, 0.05);
  ASSERT_NE(start, std::string::npos);
  EXPECT_NEAR(Frequency(rec, start + 2000, start + 20000), 660.0, 3.0);
  // One second of sound lasts two thirds of a second.
  std::size_t end = start;
  // Keeps the last loud sample, so the zero crossings inside the tone do not end the measurement
  // early.
  for (std::size_t i = start; i < rec.size(); ++i)
    if (std::fabs(rec[i]) > 0.05) end = i;
  EXPECT_NEAR(double(end - start) / 44100.0, 0.667, 0.03);
}

TEST_F(AudioLibTest, FileDeletedWhilePlayingPlaysOnToItsEnd) {
  const QString path = kvtest::FreshFolder() + "/gone.wav";
  kvtest::MakeTone(path, 440, 1.0);
  const kva::Handle h = kva::StreamCreateFile(path.toStdString(), 0);
  ASSERT_NE(h, 0u);
  std::atomic<bool> ended{false};
  kva::ChannelSetSync(h, kva::SyncType::End, 0, [&](kva::Handle, kva::Handle, std::uint32_t, const std::string&) { ended = true; });
  kva::ChannelPlay(h, true);
  Sleep(100ms);
  // On Unix this removes the name, while the data stays for whoever has the file open.
  ASSERT_TRUE(QFile::remove(path));
  for (int i = 0; i < 300 && !ended; ++i) Sleep(10ms);
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(kva::StreamFree(h));
  // The first call ended the handle's life, so a second one has to fail with ErrHandle and not
  // touch anything else.
  EXPECT_FALSE(kva::StreamFree(h));
  EXPECT_EQ(kva::LastError(), kva::ErrHandle);
}

// --- Without a sound server ---------------------------------------------------

TEST(AudioLibSilent, SilentDeviceKeepsTime) {
  // Points to a socket that does not exist, so no server can be found. Init() still succeeds and
  // reports the silent device through IsEmulated().
  qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-test-socket");
  kva::SetBufferLength(100);
  ASSERT_TRUE(kva::Init());
  EXPECT_TRUE(kva::IsEmulated());
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0).toStdString(), 0);
  ASSERT_NE(h, 0u);
  std::atomic<bool> ended{false};
  kva::ChannelSetSync(h, kva::SyncType::End, 0, [&](kva::Handle, kva::Handle, std::uint32_t, const std::string&) { ended = true; });
  const auto started = std::chrono::steady_clock::now();
  kva::ChannelPlay(h, true);
  Sleep(400ms);
  const std::int64_t position = kva::ChannelGetPosition(h);
  EXPECT_GT(position, 0);
  EXPECT_LT(position, kva::ChannelGetLength(h));
  for (int i = 0; i < 300 && !ended; ++i) Sleep(10ms);
  ASSERT_TRUE(ended.load());
  // It cannot have run faster than a sound card would have played it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 850ms);
  kva::Free();
}

TEST(AudioLibErrors, FailuresCarryTheirCodes) {
  const QString folder = kvtest::FreshFolder();
  // Played streams need the device.
  EXPECT_EQ(kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0).toStdString(), 0), 0u);
  EXPECT_EQ(kva::LastError(), kva::ErrInit);
  EXPECT_EQ(kva::StreamCreateFile((folder + "/missing.mp3").toStdString(), kva::FlagDecode), 0u);
  EXPECT_EQ(kva::LastError(), kva::ErrFileOpen);
  kvtest::WriteBytes(folder + "/text.mp3", "this is not audio at all, not even close\n");
  EXPECT_EQ(kva::StreamCreateFile((folder + "/text.mp3").toStdString(), kva::FlagDecode), 0u);
  EXPECT_EQ(kva::LastError(), kva::ErrFileFormat);
  EXPECT_FALSE(kva::ChannelPlay(12345, true));
  EXPECT_EQ(kva::LastError(), kva::ErrHandle);
  EXPECT_STREQ(kva::ErrorText(kva::ErrFileFormat), "Unsupported file format");
  // Two different fallbacks: -1 has a text of its own, and a number outside the known codes, such
  // as 77, gets the general one.
  EXPECT_STREQ(kva::ErrorText(-1), "Error not specified by StreamEngine");
  EXPECT_STREQ(kva::ErrorText(77), "Unknown Bass Error Code returned");
}

TEST(AudioLibDecode, DecodeChannelGivesEveryProcessedSample) {
  const kva::Handle h = kva::StreamCreateFile(Fixture("a440.wav", 440, 1.0, 0.5).toStdString(), kva::FlagDecode);
  ASSERT_NE(h, 0u) << kva::ErrorText(kva::LastError());
  // A decode channel is emptied by the caller through ChannelGetData(), so the layer refuses to
  // play it as well.
  EXPECT_FALSE(kva::ChannelPlay(h, true));
  EXPECT_EQ(kva::LastError(), kva::ErrDecode);
  kva::ChannelSetDsp(h, [](kva::Handle, kva::Handle, float* s, int frames) {
    // Turns the wave upside down. Peak() takes absolute values, so the level check below is not
    // affected.
    for (int i = 0; i < frames * 2; ++i) s[i] = -s[i];
  }, 0);
  const kva::Handle fx = kva::ChannelSetFx(h, kva::FxType::PeakEq, 1);
  ASSERT_NE(fx, 0u);
  kva::PeakEqParams eq{440.0f, 12.0f, 6.0f};
  ASSERT_TRUE(kva::FxSetParameters(fx, &eq));
  kva::PeakEqParams back{};
  ASSERT_TRUE(kva::FxGetParameters(fx, &back));
  EXPECT_EQ(back.Gain, 6.0f);
  eq.Gain = 99.0f;
  // The gain of 99 is refused, and the accepted 6 dB have to stay in force: the peak measured
  // below fits just those.
  EXPECT_FALSE(kva::FxSetParameters(fx, &eq));
  EXPECT_EQ(kva::LastError(), kva::ErrIllegalParam);
  std::atomic<int> ends{0};
  kva::ChannelSetSync(h, kva::SyncType::End, 0, [&](kva::Handle, kva::Handle, std::uint32_t, const std::string&) { ++ends; });
  std::vector<float> all;
  std::vector<float> buf(1000 * 2);
  for (;;) {
    // Sizes are in bytes: 2000 floats are 8000 bytes or 1000 frames. One second takes 44 full
    // reads and one of 100 frames, then 0 marks the end. A negative value would be an error.
    const std::int64_t got = kva::ChannelGetData(h, buf.data(), std::int64_t(buf.size() * 4));
    ASSERT_GE(got, 0);
    if (got == 0) break;
    all.insert(all.end(), buf.begin(), buf.begin() + got / 4);
  }
  EXPECT_EQ(all.size(), 44100u * 2);
  // +6 dB at the tone's own frequency: about twice the amplitude.
  EXPECT_NEAR(Peak(Left(all), 20000, 40000), 1.0, 0.06);
  EXPECT_EQ(kva::ChannelGetPosition(h), 44100 * 8);
  // Seek back and read again.
  ASSERT_TRUE(kva::ChannelSetPosition(h, kva::ChannelSecondsToBytes(h, 0.5)));
  std::int64_t rest = 0;
  for (std::int64_t got; (got = kva::ChannelGetData(h, buf.data(), std::int64_t(buf.size() * 4))) > 0;) rest += got;
  // From 0.5 s to the end there are 22050 frames, 176400 bytes, so the seek landed exactly and the
  // end reached before does not block further reading.
  EXPECT_EQ(rest, 22050 * 8);
  // The sync may arrive a little after the read that hit the end, so up to a second is allowed.
  // The stream ran to its end twice, so more than one call is fine.
  for (int i = 0; i < 100 && ends.load() < 1; ++i) Sleep(10ms);
  EXPECT_GE(ends.load(), 1);
  kva::StreamFree(h);
}

TEST(AudioLibDecode, InfoOnlyStreamKnowsTheFacts) {
  const QString file = Fixture("a440_3s.wav", 440, 3.0);
  // Opened without Init(), like a decode stream, so length and file size can be asked with no
  // sound device.
  const kva::Handle h = kva::StreamCreateFile(file.toStdString(), kva::FlagInfoOnly);
  ASSERT_NE(h, 0u) << kva::ErrorText(kva::LastError());
  EXPECT_EQ(kva::ChannelGetLength(h), 3 * 44100 * 8);
  EXPECT_EQ(kva::StreamFileSize(h), QFileInfo(file).size());
  // 1058400 bytes / 8 / 44100 is exactly 3, so the conversion is compared without a tolerance.
  EXPECT_DOUBLE_EQ(kva::ChannelBytesToSeconds(h, kva::ChannelGetLength(h)), 3.0);
  kva::StreamFree(h);
}

}  // namespace
