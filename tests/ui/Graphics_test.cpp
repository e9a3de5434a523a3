/*
 * Checks the gradient fills and the conversion of colour values to QColor by their exact results.
 * The gradient tests paint into a small off-screen image, read it back line by line and compare
 * chosen lines with tables worked out by hand, mostly in both directions. Where a margin surrounds
 * the filled rectangle, it must keep the background colour, which catches a fill that runs over
 * its edge. The last test replaces the application's palette, which is shared by the whole
 * process, and puts it back at its end.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <functional>
#include <set>

#include "ui/Graphics_kv.h"

namespace {

// A pixel that still has this colour counts as unpainted, so a gradient tested here must not pass
// through it.
const QColor kBackground(1, 2, 3);

// Paints with a fresh painter on an image filled with kBackground.
QImage Paint(QSize size, const std::function<void(QPainter&)>& paint) {
  // Opaque 8-bit channels give back painted colours unchanged, which lets the tests compare for
  // equality without a tolerance.
  QImage image(size, QImage::Format_RGB32);
  image.fill(kBackground);
  QPainter painter(&image);
  paint(painter);
  // Ends painting before the image is handed back, so no painter is still active on it.
  painter.end();
  return image;
}

QColor At(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// The colour of every line across the extent, checking that each line is one
// colour over its whole breadth.
std::vector<QColor> LineColors(const QImage& image, const QRect& rect, bool horizontal) {
  // A horizontal gradient changes from left to right, so its lines are pixel columns; a vertical
  // one has rows as lines. Index 0 is the rectangle's own first line, not the image's.
  std::vector<QColor> colors;
  const int extent = horizontal ? rect.width() : rect.height();
  const int breadth = horizontal ? rect.height() : rect.width();
  for (int k = 0; k < extent; ++k) {
    const QPoint first =
        horizontal ? QPoint(rect.left() + k, rect.top()) : QPoint(rect.left(), rect.top() + k);
    const QColor c = image.pixelColor(first);
    for (int b = 1; b < breadth; ++b) {
      const QPoint p = horizontal ? first + QPoint(0, b) : first + QPoint(b, 0);
      EXPECT_EQ(image.pixelColor(p), c) << "line " << k << " is not one colour";
    }
    colors.push_back(c);
  }
  return colors;
}

// The ASSERT stops this helper at the first stray pixel, but the calling test goes on. An empty
// rectangle contains no point, so passing one checks the whole image.
void ExpectOutsideUntouched(const QImage& image, const QRect& rect) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (!rect.contains(x, y)) {
        ASSERT_EQ(image.pixelColor(x, y), kBackground) << x << "," << y;
      }
}

}  // namespace

TEST(FillGradientTest, BandsAndColours) {
  struct Case {
    const char* name;
    QSize extentAndBreadth;  // width = extent, height = breadth
    TColor from, to;
    // Expected colour per line, as (line, r, g, b).
    std::vector<std::array<int, 4>> lines;
  };
  const Case cases[] = {
      // 10 lines, 10 bands: band i has from + (to-from)*i/9.
      {"ten bands",
       {10, 3},
       RGBColor(0, 0, 0),
       RGBColor(90, 180, 255),
       {{0, 0, 0, 0}, {1, 10, 20, 28}, {4, 40, 80, 113}, {8, 80, 160, 227}, {9, 90, 180, 255}}},
      // Falling channels round half away from zero too.
      {"falling",
       {3, 2},
       RGBColor(255, 0, 100),
       RGBColor(0, 255, 99),
       {{0, 255, 0, 100}, {1, 127, 128, 99}, {2, 0, 255, 99}}},
      // 512 lines, 256 bands of two lines each.
      {"two lines per band",
       {512, 1},
       RGBColor(0, 0, 0),
       RGBColor(255, 0, 0),
       {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 1, 0, 0}, {3, 1, 0, 0}, {300, 150, 0, 0}, {511, 255, 0, 0}}},
      {"one line", {1, 4}, RGBColor(10, 20, 30), RGBColor(200, 200, 200), {{0, 10, 20, 30}}},
      {"two lines",
       {2, 4},
       RGBColor(10, 20, 30),
       RGBColor(200, 200, 200),
       {{0, 10, 20, 30}, {1, 200, 200, 200}}},
  };
  for (const Case& c : cases) {
    for (bool horizontal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (horizontal ? " horizontal" : " vertical"));
      // Swapping the sides keeps the extent along the gradient, so one table of lines serves both
      // directions.
      const QSize size = horizontal ? c.extentAndBreadth : c.extentAndBreadth.transposed();
      const QRect rect(QPoint(2, 3), size);
      // With the offset (2, 3), the extra 5 by 6 pixels leave a margin of at least two on every
      // side.
      const QImage image =
          Paint(size + QSize(5, 6), [&](QPainter& p) { FillGradient(p, rect, c.from, horizontal, c.to); });
      ExpectOutsideUntouched(image, rect);
      const std::vector<QColor> colors = LineColors(image, rect, horizontal);
      for (const auto& [line, r, g, b] : c.lines)
        EXPECT_EQ(colors.at(line), QColor(r, g, b)) << "line " << line;
    }
  }
}

TEST(FillGradientTest, MoreLinesThanBandsKeepsEnds) {
  // 256 lines give each band exactly one, 257 is the first extent with a line to spare, and 300
  // and 777 do not divide evenly among 256 bands.
  for (int extent : {256, 257, 300, 777}) {
    SCOPED_TRACE(extent);
    const QRect rect(0, 0, extent, 2);
    const QImage image = Paint(rect.size(), [&](QPainter& p) {
      FillGradient(p, rect, RGBColor(0, 255, 0), true, RGBColor(255, 0, 0));
    });
    const std::vector<QColor> colors = LineColors(image, rect, true);
    EXPECT_EQ(colors.front(), QColor(0, 255, 0));
    EXPECT_EQ(colors.back(), QColor(255, 0, 0));
    // Red rises by one per band from 0 to 255, so 256 bands must show 256 different colours. They
    // are kept as QRgb because a set needs an ordering, which QColor lacks.
    std::set<QRgb> distinct;
    for (size_t k = 0; k < colors.size(); ++k) {
      distinct.insert(colors[k].rgb());
      if (k > 0) {
        EXPECT_GE(colors[k].red(), colors[k - 1].red()) << k;
      }
    }
    EXPECT_EQ(distinct.size(), 256u) << "one colour per band";
  }
}

TEST(FillGradientTest, EqualColoursAndEmptyRects) {
  const QRect rect(1, 1, 7, 5);
  const QImage same =
      Paint({9, 7}, [&](QPainter& p) { FillGradient(p, rect, RGBColor(9, 8, 7), false, RGBColor(9, 8, 7)); });
  ExpectOutsideUntouched(same, rect);
  for (const QColor& c : LineColors(same, rect, false)) EXPECT_EQ(c, QColor(9, 8, 7));

  // Zero width, zero height and a negative width must each paint nothing, with either fill.
  for (const QRect& empty : {QRect(2, 2, 0, 5), QRect(2, 2, 5, 0), QRect(2, 2, -3, 4)}) {
    const QImage image = Paint({9, 9}, [&](QPainter& p) {
      FillGradient(p, empty, RGBColor(0, 0, 0), true, RGBColor(255, 255, 255));
      FillGradientKnee(p, empty, RGBColor(0, 0, 0), 50, false, RGBColor(255, 255, 255));
    });
    ExpectOutsideUntouched(image, QRect());
  }
}

TEST(FillGradientKneeTest, KneeShapesTheCurve) {
  struct Case {
    int knee;
    int lines;
    // Expected red channel per line, as (line, red).
    std::vector<std::pair<int, int>> reds;
  };
  // Red runs 0 -> 200 over the lines; the middle of 201 lines is line 100.
  const Case cases[] = {
      {100, 201, {{0, 0}, {1, 1}, {50, 50}, {100, 100}, {150, 150}, {200, 200}}},  // straight
      {0, 201, {{0, 0}, {60, 0}, {100, 0}, {101, 2}, {150, 100}, {200, 200}}},     // flat first half
      {50, 201, {{0, 0}, {50, 25}, {100, 50}, {150, 125}, {200, 200}}},
      {100, 4, {{0, 0}, {1, 67}, {2, 133}, {3, 200}}},  // even count: still straight
      {0, 4, {{0, 0}, {1, 0}, {2, 67}, {3, 200}}},
      {50, 1, {{0, 0}}},  // a single line is "from"
      {50, 2, {{0, 0}, {1, 200}}},
  };
  for (const Case& c : cases) {
    for (bool horizontal : {true, false}) {
      SCOPED_TRACE("knee " + std::to_string(c.knee) + ", " + std::to_string(c.lines) + " lines" +
                   (horizontal ? " horizontal" : " vertical"));
      const QSize size = horizontal ? QSize(c.lines, 2) : QSize(2, c.lines);
      const QRect rect(QPoint(1, 1), size);
      // Green and blue are the same at both ends, so they must stay 40 and 90 on the checked lines
      // while red alone follows the curve.
      const QImage image = Paint(size + QSize(2, 2), [&](QPainter& p) {
        FillGradientKnee(p, rect, RGBColor(0, 40, 90), c.knee, horizontal, RGBColor(200, 40, 90));
      });
      ExpectOutsideUntouched(image, rect);
      const std::vector<QColor> colors = LineColors(image, rect, horizontal);
      for (const auto& [line, red] : c.reds)
        EXPECT_EQ(colors.at(line), QColor(red, 40, 90)) << "line " << line;
    }
  }
}

TEST(ToQColorTest, PlainAndSystemColours) {
  // A palette whose every role differs, so a wrong role cannot pass.
  const QPalette saved = QGuiApplication::palette();
  QPalette palette;
  // Goes up for each role and group, which makes every red value unique; green tells the groups
  // apart as well.
  int shade = 10;
  for (int role = 0; role < QPalette::NColorRoles; ++role) {
    // NoRole lies inside the range of the enum but is no colour that can be set.
    if (role == QPalette::NoRole) continue;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
      palette.setColor(group, QPalette::ColorRole(role), QColor(shade++, 100 + group, 7));
  }
  QGuiApplication::setPalette(palette);

  EXPECT_EQ(ToQColor(RGBColor(1, 2, 3)), QColor(1, 2, 3));
  EXPECT_EQ(ToQColor(RGBColor(255, 255, 255)), QColor(255, 255, 255));

  const std::pair<int, QPalette::ColorRole> cases[] = {
      {5, QPalette::Base},
      {8, QPalette::Text},
      {15, QPalette::Button},
      {13, QPalette::Highlight},
      {14, QPalette::HighlightedText},
      {18, QPalette::ButtonText},
      {16, QPalette::Dark},
      {20, QPalette::Light},
      {21, QPalette::Shadow},
      {23, QPalette::ToolTipText},
      {24, QPalette::ToolTipBase},
      {1, QPalette::Window},
      {99, QPalette::Window},  // unknown index
  };
  for (const auto& [index, role] : cases) {
    // A top byte of 0xFF marks a system colour, and the low bits carry its index.
    const TColor system = TColor(0xFF000000u) | index;
    EXPECT_EQ(ToQColor(system), palette.color(QPalette::Active, role)) << "index " << index;
  }
  // Kept out of the table because index 17 is expected from the Disabled group, while the table
  // compares with Active.
  EXPECT_EQ(ToQColor(TColor(0xFF000000u) | 17), palette.color(QPalette::Disabled, QPalette::Text));

  // Gradients resolve system colours before mixing them.
  const TColor face = TColor(0xFF000000u) | 15;
  // Both ends are the same system colour, so any one pixel shows whether it was resolved.
  const QImage image =
      Paint({4, 1}, [&](QPainter& p) { FillGradient(p, QRect(0, 0, 4, 1), face, true, face); });
  EXPECT_EQ(At(image, 3, 0), palette.color(QPalette::Button));

  // The checks above are all EXPECTs, so a failed one still gets here and later tests see the old
  // palette.
  QGuiApplication::setPalette(saved);
}
