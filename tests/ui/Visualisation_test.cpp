// The level meter and the spectrum analyzer: their timing rules driven by a
// clock of the test's own, their faces read pixel by pixel from the image
// they draw, and the pictures they draw with.
#include "ui/controls/Visualisation_kv.h"

#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "support/TestEnv.h"

namespace {

using TkvBV = TkvBaseVisualisation;

// The meter and the analyzer are checked without waiting for real time: Clocked gives a control a
// clock that the test sets, and the control looks at it when SetLevel(), SetSpectrum() or Render()
// is called. A test therefore moves the time first, then makes the call, then compares segments,
// peaks, bars or single pixels with worked values. Pictures are checked first, since later tests
// take their expected colours from them. A window colour of (200, 100, 0) marks background
// wherever nothing was drawn. Just a few tests let the real timer run.
QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b); }

// A display that draws one flat colour, for the fade rules.
class TkvFlatVisualisation : public TkvBaseVisualisation {
 public:
  using TkvBaseVisualisation::TkvBaseVisualisation;
  // Blue shares no channel with the window colour (200, 100, 0), so in a mixed pixel red and green
  // come from the background and blue from the drawing.
  QColor colour = QColor(0, 0, 255);

 protected:
  // Fills the whole image, so a pixel taken anywhere stands for the layer.
  void Draw(QPainter& painter, QImage& image) override { painter.fillRect(image.rect(), colour); }
};

// A display with a clock the test moves.
template <class T>
struct Clocked {
  // The clock captures this object's address, so an instance must stay where it was built; pass it
  // by reference and do not move it.
  Clocked() {
    control = std::make_unique<T>();
    control->SetClock([this] { return now; });
    QPalette palette = control->palette();
    // An unusual colour, so that background is not mistaken for black, a raster or a bar.
    palette.setColor(QPalette::Window, QColor(200, 100, 0));
    control->setPalette(palette);
  }
  std::unique_ptr<T> control;
  // Milliseconds. Already 0 when the constructor body hands out the clock.
  qint64 now = 0;
};

// --- Pictures ---------------------------------------------------------------

TEST(VisualisationPictures, EveryNameHasItsSize) {
  // Both rasters have the default size of the analyzer, which lays them under its bars.
  for (const char* name : {"SPECTRUMRASTER", "CEILING_RASTER"}) {
    const QImage image = VisualisationPicture(QLatin1String(name));
    EXPECT_EQ(image.size(), QSize(94, 20)) << name;
  }
  for (const char* name : {"BAR_DEFAULT", "BAR_BLUEISH", "BAR_REDDISH", "BAR_GREENNISH", "BAR_BLUE", "BAR_RED",
                           "BAR_GREEN", "BAR_CEILING_DEFAULT", "BAR_CEILING_BLUE", "BAR_CEILING_RED",
                           "BAR_CEILING_GREEN", "BAR_KITT_DEFAULT", "BAR_KITT_BLUE", "BAR_KITT_RED", "BAR_KITT_GREEN"}) {
    // Thirteen rows, one for each step of a full bar.
    const QImage image = VisualisationPicture(QLatin1String(name));
    EXPECT_EQ(image.size(), QSize(5, 13)) << name;
  }
  // An unknown name gives a null image, which a caller can test for.
  EXPECT_TRUE(VisualisationPicture(QStringLiteral("NO_SUCH_PICTURE")).isNull());
}

// From the top row, red, down to the bottom row, green. The index is the picture row, so a
// reversed bar reads it as 12 - y.
const std::array<QRgb, 13> DefaultRows = {Rgb(192, 32, 0),  Rgb(224, 96, 0),   Rgb(224, 96, 0),   Rgb(224, 128, 0),
                                          Rgb(192, 128, 0), Rgb(224, 160, 0),  Rgb(224, 192, 64), Rgb(192, 224, 64),
                                          Rgb(160, 224, 64), Rgb(32, 192, 0),  Rgb(64, 192, 0),   Rgb(64, 192, 0),
                                          Rgb(64, 160, 0)};

TEST(VisualisationPictures, BarsRunAsTheirRowsSay) {
  const QImage bar = VisualisationPicture(QStringLiteral("BAR_DEFAULT"));
  const QImage ceiling = VisualisationPicture(QStringLiteral("BAR_CEILING_DEFAULT"));
  const QImage kitt = VisualisationPicture(QStringLiteral("BAR_KITT_DEFAULT"));
  // The ceiling bar is the default one upside down: its row 0 equals default row 12. In the Kitt
  // bar, row 6 is its own mirror row.
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(bar.pixel(x, y), DefaultRows[y]) << x << "," << y;
      EXPECT_EQ(ceiling.pixel(x, y), DefaultRows[12 - y]) << x << "," << y;
      EXPECT_EQ(kitt.pixel(x, y), kitt.pixel(x, 12 - y)) << "symmetric at " << y;
    }
  // Kitt: red at both ends, green in the middle.
  EXPECT_EQ(kitt.pixel(0, 0), DefaultRows[0]);
  // With 13 rows the two halves meet in row 6, which carries the lowest default colour.
  EXPECT_EQ(kitt.pixel(0, 6), DefaultRows[12]);
  // Full colours on every other row, black between.
  struct Full {
    const char* name;
    QRgb colour;
  };
  for (const Full& full : {Full{"BAR_BLUE", Rgb(0, 0, 255)}, Full{"BAR_RED", Rgb(255, 0, 0)},
                           Full{"BAR_GREEN", Rgb(0, 255, 0)}}) {
    const QImage image = VisualisationPicture(QLatin1String(full.name));
    // The even rows 0 to 12 are coloured, so both ends of the bar are.
    for (int y = 0; y < 13; ++y) EXPECT_EQ(image.pixel(2, y), y % 2 == 0 ? full.colour : Rgb(0, 0, 0)) << full.name;
  }
  // The tinted bars differ from the default and from each other.
  const QImage blueish = VisualisationPicture(QStringLiteral("BAR_BLUEISH"));
  const QImage reddish = VisualisationPicture(QStringLiteral("BAR_REDDISH"));
  const QImage greenish = VisualisationPicture(QStringLiteral("BAR_GREENNISH"));
  // QImage compares contents here, so different pictures are required and not merely different
  // objects.
  EXPECT_NE(blueish, bar);
  EXPECT_NE(reddish, bar);
  EXPECT_NE(greenish, bar);
  // The tints are tested by which channel leads, not by exact values, and in rows where the
  // default bar says otherwise: row 0 is red there, row 12 green.
  EXPECT_GT(qBlue(blueish.pixel(0, 0)), qRed(blueish.pixel(0, 0)));
  EXPECT_GT(qRed(reddish.pixel(0, 12)), qGreen(reddish.pixel(0, 12)));
  EXPECT_GT(qGreen(greenish.pixel(0, 0)), qRed(greenish.pixel(0, 0)));
}

TEST(VisualisationPictures, RastersHaveTheirDotsScalesAndBaseLines) {
  const QRgb grey = Rgb(128, 128, 128), blue = Rgb(0, 0, 255), dot = Rgb(32, 64, 128), black = Rgb(0, 0, 0);
  const QImage raster = VisualisationPicture(QStringLiteral("SPECTRUMRASTER"));
  // Dots sit on even columns of even rows. The neighbour to the right and the row below must stay
  // black, which shows the spacing.
  for (int y = 2; y <= 16; y += 2) {
    EXPECT_EQ(raster.pixel(10, y), dot) << y;
    EXPECT_EQ(raster.pixel(11, y), black) << y;
    EXPECT_EQ(raster.pixel(10, y + 1), black) << y;
  }
  // The scales are solid columns whose colour changes from row to row, one on the left and two
  // side by side on the right.
  for (int y = 2; y <= 17; ++y)
    for (int x : {1, 91, 92}) EXPECT_EQ(raster.pixel(x, y), y % 2 == 0 ? grey : blue) << x << "," << y;
  // The base line changes colour by column in the same way: 40 is even and grey, 41 odd and blue.
  EXPECT_EQ(raster.pixel(40, 18), grey);
  EXPECT_EQ(raster.pixel(41, 18), blue);
  EXPECT_EQ(raster.pixel(40, 19), black);
  EXPECT_EQ(raster.pixel(0, 10), black);

  const QImage ceiling = VisualisationPicture(QStringLiteral("CEILING_RASTER"));
  // Mirrored both ways, pixel (x, y) comes from (93 - x, 19 - y): row 18 moves to row 1, and
  // columns 91 and 92 move to 2 and 1.
  EXPECT_EQ(ceiling, raster.mirrored(true, true));
  // The base line on row 1, the scales at x = 1 and 2 and at x = 92.
  EXPECT_NE(ceiling.pixel(40, 1), black);
  EXPECT_NE(ceiling.pixel(41, 1), black);
  for (int x : {1, 2, 92}) EXPECT_NE(ceiling.pixel(x, 10), black) << x;
  for (int x : {3, 91}) EXPECT_NE(ceiling.pixel(x, 10), grey) << x;
}

// --- Fade -------------------------------------------------------------------

TEST(BaseVisualisation, LayersAreMixedPerPixelByAlpha) {
  Clocked<TkvFlatVisualisation> c;
  std::vector<TkvBV::TkvBackgroundKind> kinds;
  // Notes which backgrounds are asked for, to show that a layer which would not be seen is not
  // drawn at all.
  c.control->SetOnDrawBackground([&](TkvBV*, QPainter&, TkvBV::TkvBackgroundKind kind) { kinds.push_back(kind); });
  struct Case {
    double alpha;
    QRgb expected;  // control colour (200, 100, 0) mixed with the drawing (0, 0, 255)
  };
  // The ends are not mixed: at 255 the formula would give 255 * 255 / 256 = 254, yet the full 255
  // is expected. Between them the division drops the fraction.
  for (const Case& row : {Case{0, Rgb(200, 100, 0)}, Case{255, Rgb(0, 0, 255)},
                          Case{128, Rgb(100, 50, 127)},   // (200*128 + 0*128)/256, ..., (255*128)/256
                          Case{64, Rgb(150, 75, 63)},     // (200*192)/256, (100*192)/256, (255*64)/256
                          Case{200, Rgb(43, 21, 199)}}) {  // (200*56)/256, (100*56)/256, (255*200)/256
    // Emptied for each row, since the list is compared as a whole below.
    kinds.clear();
    c.control->SetAlphaValue(row.alpha);
    const QImage image = c.control->Render();
    EXPECT_EQ(image.pixel(5, 5), row.expected) << row.alpha;
    // The last pixel of a 94 x 20 image, so the mixing has to reach the far corner.
    EXPECT_EQ(image.pixel(93, 19), row.expected) << row.alpha;
    if (row.alpha == 0)
      EXPECT_EQ(kinds, std::vector<TkvBV::TkvBackgroundKind>{TkvBV::bkControlBackground});
    else if (row.alpha == 255)
      EXPECT_EQ(kinds, std::vector<TkvBV::TkvBackgroundKind>{TkvBV::bkVisualisationBackground});
    else
      EXPECT_EQ(kinds.size(), 2u);
  }
}

TEST(BaseVisualisation, FadesAdvanceByElapsedTimeAndNotifyOnce) {
  Clocked<TkvFlatVisualisation> c;
  int before = 0, after = 0;
  c.control->SetOnBeforeFade([&](TkvBV*) { ++before; });
  c.control->SetOnAfterFade([&](TkvBV*) { ++after; });
  c.control->SetAlphaValue(0);
  // The notice before a fade comes within this call, not with the first step.
  c.control->FadeIn();
  EXPECT_TRUE(c.control->Fading());
  EXPECT_EQ(before, 1);
  // At the default speed the full range takes 1000 ms, so half the time gives 127.5. Render() is
  // what moves the value on.
  c.now = 500;
  c.control->Render();
  EXPECT_NEAR(c.control->AlphaValue(), 127.5, 1e-9);
  c.now = 900;
  c.control->Render();
  EXPECT_NEAR(c.control->AlphaValue(), 229.5, 1e-9);
  EXPECT_EQ(after, 0);
  c.now = 1000;
  c.control->Render();
  EXPECT_EQ(c.control->AlphaValue(), 255);
  EXPECT_FALSE(c.control->Fading());
  EXPECT_EQ(after, 1);
  // At the target already: nothing starts.
  c.control->FadeIn();
  EXPECT_FALSE(c.control->Fading());
  EXPECT_EQ(before, 1);
  // Part way: a fade to 50 at speed 500 takes (255-50)/255*500 ms.
  c.control->SetFadeSpeed(-500);
  EXPECT_EQ(c.control->FadeSpeed(), 500);
  c.control->FadeTo(50);
  // 200 ms after the start at 1000, 200 / 500 * 255 = 102 has been taken off.
  c.now = 1200;
  c.control->Render();
  EXPECT_NEAR(c.control->AlphaValue(), 255 - 102, 1e-9);
  // The fade is due after about 402 ms. At 500 ms the value must stop at exactly 50 and not run
  // past it.
  c.now = 1500;
  c.control->Render();
  EXPECT_EQ(c.control->AlphaValue(), 50);
  EXPECT_EQ(after, 2);
  // Speed 0 arrives at once, with both notices.
  c.control->SetFadeSpeed(0);
  c.control->FadeOut();
  EXPECT_EQ(c.control->AlphaValue(), 0);
  // Three fades have begun and ended by now: up to 255, down to 50 and this one to 0.
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 3);
}

TEST(BaseVisualisation, TheTimerRunsWhileFadingOrShownEnabledAndVisible) {
  Clocked<TkvFlatVisualisation> c;
  int asked = 0;
  c.control->SetOnNeedData([&](TkvBV*) { ++asked; });
  EXPECT_FALSE(c.control->TimerActive()) << "hidden";
  c.control->show();
  EXPECT_TRUE(c.control->TimerActive());
  // Shown but disabled is not enough to keep the timer running.
  c.control->setEnabled(false);
  EXPECT_FALSE(c.control->TimerActive());
  c.control->setEnabled(true);
  EXPECT_TRUE(c.control->TimerActive());
  // A fade out ends at 0 and the timer stops with it.
  c.control->FadeOut();
  c.now = 2000;
  c.control->Render();
  EXPECT_EQ(c.control->AlphaValue(), 0);
  // The control is still shown and enabled; the alpha of 0 alone stops the timer.
  EXPECT_FALSE(c.control->TimerActive());
  // A fade runs the timer even while hidden, and ends there too.
  c.control->hide();
  // The start is taken from the clock, now 2000, and the jump to 4000 makes the fade overdue.
  c.control->FadeIn();
  EXPECT_TRUE(c.control->TimerActive());
  c.now = 4000;
  // Nothing calls Render() here, so the control's own timer has to end the fade, and that needs
  // the event loop.
  ASSERT_TRUE(kvtest::WaitFor([&] { return !c.control->Fading(); }, 2000));
  EXPECT_EQ(c.control->AlphaValue(), 255);
  EXPECT_FALSE(c.control->TimerActive());
  // Each tick asks for data.
  c.control->show();
  // Earlier ticks have been counted too; three new ones are wanted.
  asked = 0;
  ASSERT_TRUE(kvtest::WaitFor([&] { return asked >= 3; }, 2000));
}

// --- Level meter ------------------------------------------------------------

struct MeterStep {
  qint64 time;
  // Two channels in one number: the low 16 bits are the left one, the high 16 bits the right one.
  quint32 level;
  // The values expected after the level has been given at this time.
  int lit;
  int peak;
};

void RunMeter(Clocked<TkvVUMeter>& c, const std::vector<MeterStep>& steps, int channel) {
  // Steps must run forward in time, because each result depends on the falls and holds before it.
  for (const MeterStep& step : steps) {
    c.now = step.time;
    c.control->SetLevel(step.level);
    EXPECT_EQ(c.control->Lit(channel), step.lit) << "at " << step.time;
    EXPECT_EQ(c.control->Peak(channel), step.peak) << "at " << step.time;
  }
}

TEST(VUMeter, LevelsRiseAtOnceFallStepwiseAndPeaksHold) {
  Clocked<TkvVUMeter> c;
  // The count is 30, yet a full level reaches 31, as the steps below show.
  ASSERT_EQ(c.control->SegmentCount(), 30);  // (94 - 2) / 3
  // Normal settings: a fall every 30 ms, a peak hold of 460 ms, then a peak
  // fall every 30 ms.
  std::vector<MeterStep> steps = {{0, 32768, 31, 31}, {15, 0, 31, 31}, {30, 0, 30, 31}, {45, 0, 30, 31},
                                  {60, 0, 29, 31}};
  // At 75 ms, 75 / 30 = 2 gives 29; at 450 ms it is 16. The peak stays at 31 all along.
  for (qint64 t = 75; t <= 450; t += 15) steps.push_back({t, 0, int(31 - t / 30), 31});
  // The hold of 460 ms ends between two steps, so the peak first falls at 465 and next at 495, 30
  // ms later.
  steps.insert(steps.end(), {{465, 0, 16, 30},
                             {480, 0, 15, 30},
                             {495, 0, 15, 29},
                             {510, 0, 14, 29},
                             // Higher again: taken at once, the peak's hold restarts.
                             {525, 32768, 31, 31},
                             {540, 0, 30, 31}});
  // The rise at 525 does not restart the fall interval: the last fall was at 510, so the next
  // comes at 540 and the count goes on from there.
  for (qint64 t = 555; t <= 975; t += 15) steps.push_back({t, 0, int(30 - (t - 540) / 30), 31});
  // The new hold runs from 525 to 985, and 990 is the first step after it.
  steps.push_back({990, 0, 15, 30});
  RunMeter(c, steps, 0);
  EXPECT_EQ(c.control->Lit(1), 0) << "nothing in the right channel";
  EXPECT_EQ(c.control->Peak(1), 0);
}

TEST(VUMeter, EachChannelIsLimitedAndRoundedHalfToEven) {
  Clocked<TkvVUMeter> c;
  struct Case {
    quint32 level;
    int left, right;
  };
  // One segment is 32768 / 31 = 1057.03; 16384 is 15.5 segments.
  for (const Case& row : {Case{0x0000FFFFu, 31, 0}, Case{0x80000000u | 16384u, 16, 31}, Case{1057u << 16, 0, 1},
                          Case{528u, 0, 0}, Case{529u, 1, 0}}) {
    // A new meter for each row: with the clock standing still, a lower level after a higher one
    // would not fall.
    auto meter = std::make_unique<TkvVUMeter>();
    meter->SetClock([] { return qint64(0); });
    meter->SetLevel(row.level);
    EXPECT_EQ(meter->Lit(0), row.left) << std::hex << row.level;
    EXPECT_EQ(meter->Lit(1), row.right) << std::hex << row.level;
  }
}

TEST(VUMeter, FallOffAndHoldFollowTheirSettings) {
  struct Case {
    TkvBasePeakLevelVisualisation::TkvLevelFallOff fall;
    TkvBasePeakLevelVisualisation::TkvPeakHoldTime hold;
    qint64 fallMs, holdMs;
  };
  // The two rows take opposite settings, so that a mix-up of fall and hold would show.
  for (const Case& row : {Case{TkvBasePeakLevelVisualisation::lfoFast, TkvBasePeakLevelVisualisation::phShort, 0, 150},
                          Case{TkvBasePeakLevelVisualisation::lfoSlow, TkvBasePeakLevelVisualisation::phLong, 60, 770}}) {
    Clocked<TkvVUMeter> c;
    c.control->SetLevelFallOff(row.fall);
    c.control->SetPeakHoldTime(row.hold);
    c.control->SetPeakFallOff(TkvBasePeakLevelVisualisation::pfoSlow);  // 60 ms
    c.control->SetLevel(32768);
    int falls = 0;
    qint64 firstPeakFall = -1;
    // The clock itself is the loop variable, so each round is one level 15 ms later, 60 rounds in
    // all.
    for (c.now = 15; c.now <= 900; c.now += 15) {
      // Taken before the new level, since a fall can only be seen by comparison.
      const int before = c.control->Lit(0);
      const int peak = c.control->Peak(0);
      c.control->SetLevel(0);
      if (c.control->Lit(0) < before) ++falls;
      if (firstPeakFall < 0 && c.control->Peak(0) < peak) firstPeakFall = c.now;
    }
    // An interval of 0 has no quotient to count by: 31 segments are gone after 31 of the 60
    // levels. With 60 ms there are 900 / 60 = 15 falls.
    if (row.fallMs == 0)
      EXPECT_EQ(c.control->Lit(0), 0) << "a fall on every level";
    else
      EXPECT_EQ(falls, 900 / row.fallMs);
    // Rounds the hold up to the next 15 ms step: 150 stays 150, 770 becomes 780.
    EXPECT_EQ(firstPeakFall, (row.holdMs + 14) / 15 * 15) << "the first tick after the hold";
  }
}

TEST(VUMeter, PeakHoldOffOrDisabledClears) {
  Clocked<TkvVUMeter> c;
  c.control->SetLevel(32768);
  ASSERT_EQ(c.control->Peak(0), 31);
  c.control->SetPeakHold(false);
  // The peak goes at once, without waiting for the next level.
  EXPECT_EQ(c.control->Peak(0), 0);
  c.now = 15;
  c.control->SetLevel(32768);
  EXPECT_EQ(c.control->Peak(0), 0) << "no peaks without peak hold";
  c.control->SetPeakHold(true);
  // Switching the hold on brings no old peak back; it takes a new level to set one.
  c.control->SetLevel(32768);
  EXPECT_EQ(c.control->Peak(0), 31);
  c.control->setEnabled(false);
  // Disabling clears the peaks and the lit segments together.
  EXPECT_EQ(c.control->Peak(0), 0);
  EXPECT_EQ(c.control->Lit(0), 0);
}

TEST(VUMeter, SegmentsAreDrawnInTheirColours) {
  Clocked<TkvVUMeter> c;
  // Gives 21140 after the division, 19.999 segments, which rounds to 20.
  c.control->SetLevel(32768u * 20 / 31);  // left: 20 segments
  const QImage image = c.control->Render();
  // n = 30: green below 20, yellow below 27, red from 27; each segment two
  // pixels wide, three apart from x = 1; left in the upper half.
  struct Pixel {
    int segment;
    int y;
    QRgb colour;
  };
  // Segment 20 is the last one lit and the first yellow one, 21 the first dark one. Rows 11 and 18
  // belong to the right channel, which got no level and is dark throughout.
  for (const Pixel& p : {Pixel{1, 1, Rgb(0, 255, 0)}, Pixel{19, 5, Rgb(0, 255, 0)}, Pixel{20, 1, Rgb(255, 255, 0)},
                         Pixel{21, 1, Rgb(128, 128, 0)}, Pixel{27, 8, Rgb(128, 0, 0)}, Pixel{31, 1, Rgb(128, 0, 0)},
                         Pixel{1, 11, Rgb(0, 128, 0)}, Pixel{27, 18, Rgb(128, 0, 0)}}) {
    // Segments count from 1: number 20 starts at x = 58, and number 31 at 91, so its gap is the
    // last column, 93.
    const int x = 1 + (p.segment - 1) * 3;
    EXPECT_EQ(image.pixel(x, p.y), p.colour) << "segment " << p.segment << " y " << p.y;
    EXPECT_EQ(image.pixel(x + 1, p.y), p.colour) << "segment " << p.segment << " y " << p.y;
    EXPECT_EQ(image.pixel(x + 2, p.y), Rgb(200, 100, 0)) << "gap after " << p.segment;
  }
  // The peak stays bright when the level falls away.
  c.now = 30;
  // The lit count falls to 19, so column 58 is bright only because the peak still stands at 20.
  c.control->SetLevel(0);
  EXPECT_EQ(c.control->Render().pixel(1 + 19 * 3, 1), Rgb(255, 255, 0));
}

// --- Analyzer ---------------------------------------------------------------

// A spectrum with the value d in the two bins of band i and nothing else.
std::array<float, 255> Band(int i, float d) {
  // Both bins of the band get the same value. The index must stay below 255; band 86, the highest
  // used here, ends at 185.
  std::array<float, 255> v{};
  v[12 + 2 * i] = d;
  v[13 + 2 * i] = d;
  return v;
}

TEST(Analyzer, BandHeightsFollowTheFormula) {
  struct Case {
    int band;
    float d;
    int height;  // round((d + i*0.05*d) * (170 - s*1000)), s = 2d / 180
  };
  // Higher bands are raised more: at band 86 the factor is 1 + 86 * 0.05 = 5.3, so a small value
  // still gives a tall bar.
  for (const Case& row : {Case{0, 0.05f, 8},    // 0.05 * 169.444 = 8.47
                          Case{10, 0.02f, 5},   // 0.03 * 169.778 = 5.09
                          Case{86, 0.01f, 9},   // 0.053 * 169.889 = 9.00
                          Case{40, 1.0f, 13},   // capped
                          Case{5, 0.0f, 0}}) {
    // A new control for each row, so that no bar or peak is left over from the row before.
    Clocked<TkvAnalyzer> c;
    const auto v = Band(row.band, row.d);
    c.control->SetSpectrum(v.data());
    EXPECT_EQ(c.control->Bar(row.band), row.height) << row.band;
    EXPECT_EQ(c.control->PeakOf(row.band), row.height) << row.band;
  }
  // A loud spectrum everywhere (s above 0.17) lifts nothing.
  Clocked<TkvAnalyzer> c;
  std::array<float, 255> loud;
  // The overall loudness s is taken off the gain: above 0.17, 170 - s * 1000 turns negative and
  // the bars stay at 0.
  loud.fill(0.2f);
  c.control->SetSpectrum(loud.data());
  for (int i = 0; i < TkvAnalyzer::BandCount; ++i) EXPECT_EQ(c.control->Bar(i), 0) << i;
}

TEST(Analyzer, SilenceLetsBarsFallAndPeaksFollowAfterTheirHold) {
  Clocked<TkvAnalyzer> c;
  const auto loud = Band(3, 1.0f);
  c.control->SetSpectrum(loud.data());
  ASSERT_EQ(c.control->Bar(3), 13);
  const std::array<float, 255> silence{};
  // Normal settings: a bar falls every 45 ms; a peak holds 350 ms, then
  // falls every 45 ms while above its bar.
  for (c.now = 15; c.now <= 1000; c.now += 15) {
    // The same silence each time, so any change comes from the clock.
    c.control->SetSpectrum(silence.data());
    // Whole falls only: 13 until 44 ms, 12 from 45 and 0 from 585.
    const int bar = std::max(0, int(13 - c.now / 45));
    EXPECT_EQ(c.control->Bar(3), bar) << "at " << c.now;
    // 360 is the first step after the 350 ms hold and takes the peak to 12. The next fall is at
    // 405, and 0 is reached at 900, before the loop ends.
    const int peak = c.now < 360 ? 13 : std::max(0, int(12 - (c.now - 360) / 45));
    EXPECT_EQ(c.control->PeakOf(3), std::max(peak, bar)) << "at " << c.now;
  }
  EXPECT_EQ(c.control->Bar(3), 0);
  EXPECT_EQ(c.control->PeakOf(3), 0);
}

// One band lifted to height 8, drawn in a 94 x 20 analyzer.
struct DrawnAnalyzer : Clocked<TkvAnalyzer> {
  // The base constructor has already made the control and set its window colour when this body
  // runs.
  explicit DrawnAnalyzer(TkvAnalyzer::TkvSpectrumMode mode, int height = 8, int width = 94) {
    control->resize(width, 20);
    control->SetSpectrumMode(mode);
    // Band 0 at d = 0.05 gives 8; at 0.041 gives 7.
    const auto v = Band(0, height == 8 ? 0.05f : 0.041f);
    control->SetSpectrum(v.data());
    EXPECT_EQ(control->Bar(0), height);
    // A copy of this moment. After a setting is changed, a test has to call Render() again.
    image = control->Render();
  }
  QImage image;
};

TEST(Analyzer, EachModeDrawsItsRowsAtItsPlace) {
  // Expected colours are read from the pictures the analyzer draws with, so the cases test where
  // each row lands and not its shade.
  const QImage bar = VisualisationPicture(QStringLiteral("BAR_DEFAULT"));
  const QImage ceiling = VisualisationPicture(QStringLiteral("BAR_CEILING_DEFAULT"));
  const QImage kitt = VisualisationPicture(QStringLiteral("BAR_KITT_DEFAULT"));
  const QImage raster = VisualisationPicture(QStringLiteral("SPECTRUMRASTER"));
  const QImage ceilingRaster = VisualisationPicture(QStringLiteral("CEILING_RASTER"));
  const QRgb grey = Rgb(128, 128, 128);
  struct Expect {
    int x, y;
    QRgb colour;
  };
  struct Case {
    TkvAnalyzer::TkvSpectrumMode mode;
    int height;
    // The probes take the first and last row of a bar and points just outside it, so a shift by
    // one pixel is noticed.
    std::vector<Expect> pixels;
  };
  // Bar 0 at x = 3 (2 pixels wide); H = 20.
  const std::vector<Case> cases = {
      // rows 13-h .. 12 at y = H - h - 3 = 9 .. 16; the peak at H - 8 - 4 = 8
      {TkvAnalyzer::smDefault, 8,
       {{3, 9, bar.pixel(0, 5)}, {4, 16, bar.pixel(0, 12)}, {5, 9, raster.pixel(5, 9)}, {3, 8, grey},
        {3, 17, raster.pixel(3, 17)}}},
      // rows 0 .. h-1 at y = 9 .. 16
      {TkvAnalyzer::smFire, 8, {{3, 9, bar.pixel(0, 0)}, {4, 16, bar.pixel(0, 7)}, {3, 8, grey}}},
      // rows 0 .. h-1 at y = 3 .. 10, one pixel to the right; the peak at 8 + 3
      {TkvAnalyzer::smCeiling, 8,
       {{4, 3, ceiling.pixel(0, 0)}, {5, 10, ceiling.pixel(0, 7)}, {3, 3, ceilingRaster.pixel(3, 3)}, {4, 11, grey}}},
      // even h: rows from trunc(7 - 4) = 3 at y = trunc((20 - 8 + 1) / 2) = 6; no peak
      {TkvAnalyzer::smKitt, 8,
       {{3, 6, kitt.pixel(0, 3)}, {4, 13, kitt.pixel(0, 10)}, {3, 5, raster.pixel(3, 5)}, {3, 14, raster.pixel(3, 14)}}},
      // odd h: rows from trunc(7 - 3.5) = 3 at y = trunc((20 - 7) / 2) = 6
      {TkvAnalyzer::smKitt, 7, {{3, 6, kitt.pixel(0, 3)}, {3, 12, kitt.pixel(0, 9)}, {3, 13, raster.pixel(3, 13)}}},
      // a solid (4h + 50, 8h + 50, 16h + 50) bar where smDefault draws
      {TkvAnalyzer::smDynaColor, 8, {{3, 9, Rgb(82, 114, 178)}, {4, 16, Rgb(82, 114, 178)}, {3, 8, grey}}},
  };
  // Kitt is drawn with an even and an odd height because the centring rounds differently: 8 fills
  // rows 6 to 13, 7 fills rows 6 to 12.
  for (const Case& row : cases) {
    DrawnAnalyzer a(row.mode, row.height);
    for (const Expect& p : row.pixels)
      EXPECT_EQ(a.image.pixel(p.x, p.y), p.colour) << "mode " << row.mode << " h " << row.height << " at " << p.x
                                                   << "," << p.y;
  }
}

TEST(Analyzer, DynaColorsFollowTheHeight) {
  struct Case {
    TkvAnalyzer::TkvBarColor colour;
    QRgb expected;  // at h = 8
  };
  for (const Case& row : {Case{TkvAnalyzer::bcDefault, Rgb(82, 114, 178)}, Case{TkvAnalyzer::bcBlueish, Rgb(48, 98, 255)},
                          Case{TkvAnalyzer::bcReddish, Rgb(255, 80, 80)}, Case{TkvAnalyzer::bcGreenish, Rgb(0, 138, 0)}}) {
    Clocked<TkvAnalyzer> c;
    // The colour is set before the mode, and the mode has to keep it.
    c.control->SetBarColor(row.colour);
    c.control->SetSpectrumMode(TkvAnalyzer::smDynaColor);
    const auto v = Band(0, 0.05f);
    c.control->SetSpectrum(v.data());
    // Row 12 lies inside the bar, which covers rows 9 to 16 at height 8.
    EXPECT_EQ(c.control->Render().pixel(3, 12), row.expected) << row.colour;
  }
  // 16h + 50 passes 255 at the top and stays there.
  Clocked<TkvAnalyzer> c;
  c.control->SetSpectrumMode(TkvAnalyzer::smDynaColor);
  const auto v = Band(0, 1.0f);
  c.control->SetSpectrum(v.data());
  // At height 13 the channels are 4 * 13 + 50 = 102, 8 * 13 + 50 = 154 and 16 * 13 + 50 = 258, the
  // last held at 255.
  EXPECT_EQ(c.control->Render().pixel(3, 10), Rgb(102, 154, 255));
}

TEST(Analyzer, WidthSpaceAndCentring) {
  struct Case {
    TkvAnalyzer::TkvBarWidth width;
    TkvAnalyzer::TkvBarSpace space;
    // The step is bar width plus space, for example 2 + 1 = 3.
    int step, w;
  };
  for (const Case& row : {Case{TkvAnalyzer::bwOne, TkvAnalyzer::bspNone, 1, 1}, Case{TkvAnalyzer::bwTwo, TkvAnalyzer::bspOne, 3, 2},
                          Case{TkvAnalyzer::bwThree, TkvAnalyzer::bspOne, 4, 3}}) {
    Clocked<TkvAnalyzer> c;
    c.control->SetBarWidth(row.width);
    c.control->SetBarSpace(row.space);
    // Without the raster, any pixel that is not background belongs to a bar.
    c.control->SetShowRaster(false);
    std::array<float, 255> v{};
    // Lifts all bands at once, so that each bar on screen has something to draw.
    for (int i = 0; i < TkvAnalyzer::BandCount; ++i) v[12 + 2 * i] = v[13 + 2 * i] = 0.05f;
    c.control->SetSpectrum(v.data());
    const QImage image = c.control->Render();
    // Bars: 86 / step + 1, bar k at 3 + k * step, w pixels wide.
    const int count = 86 / row.step + 1;
    int lit = 0;
    // Row 16 is the bottom row of a bar in the default mode, filled at any height above 0.
    for (int x = 0; x < 94; ++x)
      if (image.pixel(x, 16) != Rgb(200, 100, 0)) ++lit;
    EXPECT_EQ(lit, count * row.w) << row.step;
    // The sum alone would not notice bars in wrong places, so the last one is looked up too.
    EXPECT_NE(image.pixel(3 + (count - 1) * row.step, 16), Rgb(200, 100, 0));
  }
  // A 200-pixel analyzer draws its 94-pixel content from x = 53.
  DrawnAnalyzer wide(TkvAnalyzer::smDefault, 8, 200);
  const QImage raster = VisualisationPicture(QStringLiteral("SPECTRUMRASTER"));
  // Row 2 lies above bar and peak, so it shows the raster alone.
  for (int x = 0; x < 94; ++x) EXPECT_EQ(wide.image.pixel(53 + x, 2), raster.pixel(x, 2)) << x;
  EXPECT_EQ(wide.image.pixel(56, 16), VisualisationPicture(QStringLiteral("BAR_DEFAULT")).pixel(0, 12));
  // The column just left of the content stays background.
  EXPECT_EQ(wide.image.pixel(52, 10), Rgb(200, 100, 0));
}

TEST(Analyzer, ColoursModesAndPicturesGoTogether) {
  struct Case {
    TkvAnalyzer::TkvSpectrumMode mode;
    TkvAnalyzer::TkvBarColor colour;
    const char* raster;
    const char* bar;
    // What is left of the colour after the mode change: one that the mode has no picture for, such
    // as full red in fire mode, falls back to the default.
    TkvAnalyzer::TkvBarColor colourAfter;
  };
  for (const Case& row : {
           Case{TkvAnalyzer::smDefault, TkvAnalyzer::bcBlue, "SPECTRUMRASTER", "BAR_BLUE", TkvAnalyzer::bcBlue},
           Case{TkvAnalyzer::smDefault, TkvAnalyzer::bcGreenish, "SPECTRUMRASTER", "BAR_GREENNISH", TkvAnalyzer::bcGreenish},
           Case{TkvAnalyzer::smFire, TkvAnalyzer::bcReddish, "SPECTRUMRASTER", "BAR_REDDISH", TkvAnalyzer::bcReddish},
           Case{TkvAnalyzer::smFire, TkvAnalyzer::bcRed, "SPECTRUMRASTER", "BAR_DEFAULT", TkvAnalyzer::bcDefault},
           Case{TkvAnalyzer::smCeiling, TkvAnalyzer::bcBlueish, "CEILING_RASTER", "BAR_CEILING_BLUE", TkvAnalyzer::bcBlueish},
           Case{TkvAnalyzer::smCeiling, TkvAnalyzer::bcGreen, "CEILING_RASTER", "BAR_CEILING_DEFAULT", TkvAnalyzer::bcDefault},
           Case{TkvAnalyzer::smKitt, TkvAnalyzer::bcReddish, "SPECTRUMRASTER", "BAR_KITT_RED", TkvAnalyzer::bcReddish},
           Case{TkvAnalyzer::smKitt, TkvAnalyzer::bcDefault, "SPECTRUMRASTER", "BAR_KITT_DEFAULT", TkvAnalyzer::bcDefault},
       }) {
    TkvAnalyzer analyzer;
    // The colour comes first, so that the change of mode has to sort out the pair.
    analyzer.SetBarColor(row.colour);
    analyzer.SetSpectrumMode(row.mode);
    EXPECT_EQ(analyzer.BarColor(), row.colourAfter) << row.mode << " " << row.colour;
    EXPECT_EQ(analyzer.RasterName(), QLatin1String(row.raster)) << row.mode << " " << row.colour;
    EXPECT_EQ(analyzer.BarName(), QLatin1String(row.bar)) << row.mode << " " << row.colour;
  }
  // DynaColor keeps the pictures it had.
  TkvAnalyzer analyzer;
  // Ceiling mode first, because its names differ from the initial ones and so show that they were
  // kept.
  analyzer.SetSpectrumMode(TkvAnalyzer::smCeiling);
  analyzer.SetSpectrumMode(TkvAnalyzer::smDynaColor);
  EXPECT_EQ(analyzer.RasterName(), QStringLiteral("CEILING_RASTER"));
  EXPECT_EQ(analyzer.BarName(), QStringLiteral("BAR_CEILING_DEFAULT"));
}

TEST(Analyzer, HiddenBarsRasterAndPeaks) {
  const QRgb grey = Rgb(128, 128, 128);
  {
    DrawnAnalyzer a(TkvAnalyzer::smDefault);
    // Clears the bar but leaves its peak at height 8, so the peak is now drawn without a bar under
    // it.
    a.control->SetShowBars(false);
    EXPECT_EQ(a.control->Bar(0), 0) << "switching bars off clears them";
    const QImage image = a.control->Render();
    // Row 12 was inside the bar; now the raster has to show through.
    EXPECT_EQ(image.pixel(3, 12), VisualisationPicture(QStringLiteral("SPECTRUMRASTER")).pixel(3, 12));
    EXPECT_EQ(image.pixel(3, 8), grey) << "the peak stays";
  }
  {
    DrawnAnalyzer a(TkvAnalyzer::smDefault);
    a.control->SetShowRaster(false);
    a.control->SetPeakHold(false);
    const QImage image = a.control->Render();
    // With the raster on, column 1 would be part of the left scale.
    EXPECT_EQ(image.pixel(1, 10), Rgb(200, 100, 0)) << "no raster: the background";
    EXPECT_EQ(image.pixel(3, 8), Rgb(200, 100, 0)) << "no peak";
    // The bar does not depend on raster or peak: its top row is still picture row 13 - 8 = 5.
    EXPECT_EQ(image.pixel(3, 9), VisualisationPicture(QStringLiteral("BAR_DEFAULT")).pixel(0, 5));
  }
  {
    DrawnAnalyzer a(TkvAnalyzer::smDefault);
    // Disabling clears bars and peaks, unlike SetShowBars(false), which leaves the peaks.
    a.control->setEnabled(false);
    EXPECT_EQ(a.control->Bar(0), 0);
    EXPECT_EQ(a.control->PeakOf(0), 0);
  }
}

TEST(Analyzer, PropertiesAreReadableByName) {
  TkvAnalyzer analyzer;
  // Names are looked up at run time through Qt's meta-object, so a renamed property still compiles
  // and is noticed only here.
  EXPECT_EQ(analyzer.property("SpectrumMode").toInt(), int(TkvAnalyzer::smDefault));
  EXPECT_EQ(analyzer.property("BarWidth").toInt(), int(TkvAnalyzer::bwTwo));
  EXPECT_EQ(analyzer.property("BarSpace").toInt(), int(TkvAnalyzer::bspOne));
  EXPECT_EQ(analyzer.property("PeakHoldTime").toInt(), int(TkvAnalyzer::phNormal));
  EXPECT_EQ(analyzer.property("RefreshRate").toInt(), int(TkvAnalyzer::rrNormal));
  // The duration in milliseconds of a fade over the full range, which the fade tests count on.
  EXPECT_EQ(analyzer.property("FadeSpeed").toInt(), 1000);
  EXPECT_EQ(analyzer.property("AlphaValue").toDouble(), 255.0);
  EXPECT_TRUE(analyzer.property("ShowBars").toBool());
  EXPECT_TRUE(analyzer.property("ShowRaster").toBool());
  EXPECT_TRUE(analyzer.property("PeakHold").toBool());
  EXPECT_EQ(analyzer.size(), QSize(94, 20));
  EXPECT_FALSE(analyzer.accessibleName().isEmpty());
}

}  // namespace
