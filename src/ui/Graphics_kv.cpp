#include "ui/Graphics_kv.h"

#include <QGuiApplication>
#include <QPalette>
#include <algorithm>

namespace {

// a*b/c with a 64-bit product, rounded half away from zero, -1 for c == 0: the
// arithmetic the band edges and colours were designed with.
int MulDiv(qint64 a, qint64 b, qint64 c) {
  if (c == 0) return -1;
  const qint64 product = a * b;
  const bool negative = (product < 0) != (c < 0);
  const qint64 p = product < 0 ? -product : product;
  const qint64 d = c < 0 ? -c : c;
  const qint64 q = (p + d / 2) / d;
  return static_cast<int>(negative ? -q : q);
}

struct Rgb {
  int r, g, b;
};

Rgb ToRgb(TColor color) {
  const QColor c = ToQColor(color);
  return {c.red(), c.green(), c.blue()};
}

QColor Channels(int r, int g, int b) {
  return QColor(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
}

// The band covering lines [begin, end) of the gradient's extent.
QRect Band(const QRect& rect, bool horizontal, int begin, int end) {
  return horizontal ? QRect(rect.left() + begin, rect.top(), end - begin, rect.height())
                    : QRect(rect.left(), rect.top() + begin, rect.width(), end - begin);
}

}  // namespace

void FillGradient(QPainter& painter, const QRect& rect, TColor from, bool horizontal, TColor to) {
  const int extent = horizontal ? rect.width() : rect.height();
  if (extent <= 0 || (horizontal ? rect.height() : rect.width()) <= 0) return;
  const QColor first = ToQColor(from);
  if (first.rgb() == ToQColor(to).rgb()) {
    painter.fillRect(rect, first);
    return;
  }
  const Rgb a = ToRgb(from);
  const Rgb b = ToRgb(to);
  const int bands = std::min(extent, 256);
  int begin = 0;
  for (int i = 0; i < bands; ++i) {
    const int end = MulDiv(i + 1, extent, bands);
    if (end <= begin) continue;
    // A single band has no second colour to run to: it keeps "from".
    const auto step = [&](int x, int y) { return bands > 1 ? x + MulDiv(i, y - x, bands - 1) : x; };
    painter.fillRect(Band(rect, horizontal, begin, end),
                     Channels(step(a.r, b.r), step(a.g, b.g), step(a.b, b.b)));
    begin = end;
  }
}

void FillGradientKnee(QPainter& painter, const QRect& rect, TColor from, int knee, bool horizontal,
                      TColor to) {
  const int extent = horizontal ? rect.width() : rect.height();
  if (extent <= 0 || (horizontal ? rect.height() : rect.width()) <= 0) return;
  const QColor first = ToQColor(from);
  if (first.rgb() == ToQColor(to).rgb()) {
    painter.fillRect(rect, first);
    return;
  }
  const Rgb a = ToRgb(from);
  const Rgb b = ToRgb(to);
  const qint64 last = extent - 1;
  for (int k = 0; k < extent; ++k) {
    // Both halves as one rounded fraction of (to - from); the middle sits at
    // last/2, so knee 100 is exactly the straight line.
    const auto step = [&](int x, int y) {
      if (last == 0) return x;
      const qint64 weight =
          2 * k <= last ? qint64(knee) * 2 * k : qint64(knee) * last + qint64(200 - knee) * (2 * k - last);
      return x + MulDiv(y - x, weight, 200 * last);
    };
    painter.fillRect(Band(rect, horizontal, k, k + 1),
                     Channels(step(a.r, b.r), step(a.g, b.g), step(a.b, b.b)));
  }
}

QColor ToQColor(TColor color) {
  if (((quint32(color) >> 24) & 0xFF) != 0xFF)
    return QColor(ColorRed(color), ColorGreen(color), ColorBlue(color));

  const QPalette palette = QGuiApplication::palette();
  QPalette::ColorGroup group = QPalette::Active;
  QPalette::ColorRole role = QPalette::Window;
  // Low byte: the system colour index of the stored value.
  switch (color & 0xFF) {
    case 0:   // scroll bar
    case 15:  // button face
      role = QPalette::Button;
      break;
    case 2:   // active caption
    case 13:  // highlight
    case 27:  // active caption gradient
    case 29:  // menu highlight
      role = QPalette::Highlight;
      break;
    case 3:   // inactive caption
    case 28:  // inactive caption gradient
      group = QPalette::Inactive;
      role = QPalette::Highlight;
      break;
    case 5:  // window (the background of text areas)
      role = QPalette::Base;
      break;
    case 6:   // window frame
    case 21:  // 3D dark shadow
      role = QPalette::Shadow;
      break;
    case 7:  // menu text
      role = QPalette::WindowText;
      break;
    case 8:  // window text
      role = QPalette::Text;
      break;
    case 9:   // caption text
    case 14:  // highlight text
      role = QPalette::HighlightedText;
      break;
    case 12:  // application workspace
    case 16:  // button shadow
      role = QPalette::Dark;
      break;
    case 17:  // grey text
      group = QPalette::Disabled;
      role = QPalette::Text;
      break;
    case 18:  // button text
      role = QPalette::ButtonText;
      break;
    case 19:  // inactive caption text
      group = QPalette::Inactive;
      role = QPalette::HighlightedText;
      break;
    case 20:  // button highlight
      role = QPalette::Light;
      break;
    case 22:  // 3D light
      role = QPalette::Midlight;
      break;
    case 23:  // tooltip text
      role = QPalette::ToolTipText;
      break;
    case 24:  // tooltip background
      role = QPalette::ToolTipBase;
      break;
    case 26:  // hot-tracked item
      role = QPalette::Link;
      break;
    default:  // desktop, menu, borders, menu bar and unknown indexes
      role = QPalette::Window;
      break;
  }
  return palette.color(group, role);
}
