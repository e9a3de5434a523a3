// The sound panels on the real thing: a private sound server's null sink is
// recorded while a person moves an equalizer band or switches the
// cross-fader on, and the recording shows what they did.
#include <QCheckBox>

#include <algorithm>
#include <cmath>
#include <vector>

#include "SoundPanelsTest.h"
#include "audio/CrossFader_kv.h"
#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/FX_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Log_kv.h"
#include "library/Tracklist_kv.h"
#include "support/MediaFiles.h"
#include "support/PlaybackFiles.h"
#include "support/PulseServer.h"
#include "ui/CrossFaderFrm.h"
#include "ui/EqualizerFrm.h"
#include "ui/controls/kvBarControls.h"

using kvtest::TkvPanelHost;

namespace {

constexpr double kWindow = 0.02;  // a whole number of periods of every tone used

std::vector<double> ToneLevel(const std::vector<float>& stereo, double hz) {
  return kvtest::ToneLevel(stereo, hz, kWindow);
}

// Seconds from which the level stays above `above` for 60 ms; -1 when never.
double Onset(const std::vector<double>& level, double above, double from = 0) {
  std::size_t run = 0;
  for (std::size_t i = std::size_t(from / kWindow); i < level.size(); ++i) {
    run = level[i] > above ? run + 1 : 0;
    if (run == 3) return double(i - 2) * kWindow;
  }
  return -1;
}

// The median level between two times, so that a dropout of a busy sound
// server does not count.
double Median(const std::vector<double>& level, double from, double to) {
  std::vector<double> part;
  for (std::size_t i = std::size_t(std::max(0.0, from / kWindow)); i < level.size() && double(i) * kWindow < to; ++i)
    part.push_back(level[i]);
  if (part.empty()) return 0;
  std::nth_element(part.begin(), part.begin() + std::ptrdiff_t(part.size() / 2), part.end());
  return part[part.size() / 2];
}

class SoundPanelsOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pulse.Start());
    OpenLog(kvtest::HomeFolder());
    DSPItems().StageOf<TkvSmartVolume>()->SetActive(false);
    NewFileProvider().SetRandomPlay(false);
    NewFileProvider().SetDBPlay(true);
  }
  void TearDown() override {
    host.reset();
    FreeSingletons();
    CloseLog();
    m_pulse.Stop();
  }
  // Starts the engine on the server and lets the server settle once.
  void StartEngine() {
    Engine().SetBufferLength(200);
    ASSERT_FALSE(kva::IsEmulated());
    kvtest::ProcessEventsFor(1500);
  }

  kvtest::PulseServer m_pulse;
  std::unique_ptr<TkvPanelHost> host = std::make_unique<TkvPanelHost>();
};

TEST_F(SoundPanelsOutputTest, MovingAnEqualizerBandChangesTheLevelAtThatBand) {
  TkvEqualizer& eq = *FXItems().EffectOf<TkvEqualizer>();
  eq.ApplyPreset(TkvEqualizer::ResetPreset);  // on, every band at 0 dB
  StartEngine();
  auto* panel = host->Open<TkvEqualizerForm>();
  TkvSlider* band = panel->slBands[5];  // "1Khz"
  ASSERT_TRUE(band->isEnabled());
  ASSERT_EQ(band->Position(), 0);

  const QString tone = kvtest::MakeTone(kvtest::MakeFolder("media") + "/tone1k.wav", 1000, 3.0, 0.1);
  TkvTrack track;
  track.SetFileName(tone);
  track.UpdateTypeKey();
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(track);
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().State() & esPlaying; }, 5000));
  kvtest::ProcessEventsFor(1000);
  // Dragged to the top with the mouse: +12 dB.
  TkvThumbButton* thumb = band->Thumb();
  QTest::mousePress(thumb, Qt::LeftButton, {}, QPoint(thumb->width() / 2, thumb->height() / 2));
  QTest::mouseMove(thumb, thumb->mapFrom(band, QPoint(5, -40)));
  QTest::mouseRelease(thumb, Qt::LeftButton, {}, thumb->mapFrom(band, QPoint(5, -40)));
  EXPECT_EQ(eq.Band(5).Gain(), 12);
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & esPlaying); }, 6000));
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();

  const std::vector<double> level = ToneLevel(kvtest::ReadWavFloat(wav), 1000);
  const double start = Onset(level, 0.02);
  ASSERT_GE(start, 0) << "the tone was heard";
  double end = double(level.size()) * kWindow;
  while (end > start && Median(level, end - 0.1, end) < 0.02) end -= kWindow;
  ASSERT_GT(end - start, 2.5);
  const double before = Median(level, start + 0.3, start + 0.8);
  const double after = Median(level, end - 0.6, end - 0.2);
  EXPECT_NEAR(before, 0.1, 0.02) << "flat at first";
  EXPECT_NEAR(20 * std::log10(after / before), 12.0, 2.0);
}

TEST_F(SoundPanelsOutputTest, SwitchingTheCrossFaderOnMakesTheNextTrackOverlap) {
  // First, as at start-up, so that it hears of every channel.
  TkvCrossFader& fader = CrossFader();
  fader.BeginUpdate();
  fader.SetActive(false);
  fader.SetSmartMode(false);
  fader.SetFadeInTime(0);
  fader.SetFadeOutTime(1);
  fader.SetOverlapTime(1);
  fader.EndUpdate();
  StartEngine();
  auto* panel = host->Open<TkvCrossFaderForm>();
  ASSERT_FALSE(panel->cbOnOff->isChecked());
  QTest::mouseClick(panel->cbOnOff, Qt::LeftButton, {}, QPoint(8, panel->cbOnOff->height() / 2));
  ASSERT_TRUE(fader.Active());
  kvtest::ProcessEventsFor(50);

  const double d = 3.0, overlap = 1.0;
  const auto tracks = kvtest::AddToLibrary({kvtest::MediaTone("a500.wav", 500, d), kvtest::MediaTone("b1k.wav", 1000, 1.0)});
  const QString wav = kvtest::FreshFolder() + "/rec.wav";
  ASSERT_TRUE(m_pulse.BeginRecording(wav));
  Player().PlayTrack(*tracks[0]);
  ASSERT_TRUE(kvtest::WaitFor([] { return Engine().State() & esPlaying; }, 5000));
  // Until the second track has ended too.
  ASSERT_TRUE(kvtest::WaitFor([&] { return PlayingTrack().FileName() == tracks[1]->FileName(); }, 8000));
  ASSERT_TRUE(kvtest::WaitFor([] { return !(Engine().State() & (esPlaying | esLoading)); }, 8000));
  kvtest::ProcessEventsFor(300);
  m_pulse.EndRecording();

  const std::vector<float> rec = kvtest::ReadWavFloat(wav);
  const std::vector<double> a = ToneLevel(rec, 500), b = ToneLevel(rec, 1000);
  const double full = 0.5;
  const double t0 = Onset(a, 0.5 * full);
  const double tb = Onset(b, 0.5 * full, t0);
  ASSERT_GE(t0, 0);
  ASSERT_GE(tb, 0);
  EXPECT_NEAR(tb - t0, d - overlap, 0.15) << "the second track starts before the first ends";
  EXPECT_GT(Median(a, tb, tb + 0.2), 0.05) << "both sound at once";
}

}  // namespace
