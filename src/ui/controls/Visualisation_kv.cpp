/*
 * Draws two small widgets, a two-row level meter and a spectrum analyzer, over a shared base that
 * cross-fades them with a plain background. The repaint timer drives the path: a tick asks the
 * host for data and then schedules a paint, and the paint advances the fade, renders into an image
 * and blends by alpha. While the widget is hidden, the tick advances the fade itself. Levels rise
 * at once and fall back step by step, paced by timestamps from one clock. The analyzer's raster
 * and bars are built in code and looked up by name.
 */
#include "ui/controls/Visualisation_kv.h"

#include <QEvent>
#include <QHash>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ui/controls/Canvas_kv.h"

namespace {

// Counts on a steady clock, so a change of the system time cannot make a fade or a fall-off run
// backwards. Its zero point is arbitrary; only differences between two readings mean anything.
qint64 MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int Clamp255(int value) { return std::clamp(value, 0, 255); }

// --- Pictures ---------------------------------------------------------------

constexpr int RasterWidth = 94;
constexpr int RasterHeight = 20;
constexpr int BarPictureWidth = 5;
constexpr int BarPictureHeight = 13;

// The rows of the default bar, loud (red) at the top, quiet (green) below.
constexpr std::array<QRgb, BarPictureHeight> DefaultRows = {
    qRgb(192, 32, 0),  qRgb(224, 96, 0),   qRgb(224, 96, 0),   qRgb(224, 128, 0), qRgb(192, 128, 0),
    qRgb(224, 160, 0), qRgb(224, 192, 64), qRgb(192, 224, 64), qRgb(160, 224, 64), qRgb(32, 192, 0),
    qRgb(64, 192, 0),  qRgb(64, 192, 0),   qRgb(64, 160, 0)};

using RowList = std::array<QRgb, BarPictureHeight>;

// The tinted variants keep the default's light and shade and move its hue.
RowList Tinted(int tint) {
  // The channels are recombined row by row. The top row (192, 32, 0) becomes (0, 64, 192) for tint
  // 1, (192, 10, 0) for tint 2 and (64, 192, 0) for tint 3. No formula can exceed 255.
  RowList rows{};
  for (int i = 0; i < BarPictureHeight; ++i) {
    const int r = qRed(DefaultRows[i]);
    const int g = qGreen(DefaultRows[i]);
    const int b = qBlue(DefaultRows[i]);
    switch (tint) {
      case 1:  // blueish: deep blue at the top to light blue below
        rows[i] = qRgb(b, g / 2 + r / 4, std::max(r, g));
        break;
      case 2:  // reddish: red to orange
        rows[i] = qRgb(std::max(r, g), g / 3, b / 2);
        break;
      case 3:  // greenish: yellow green to deep green
        rows[i] = qRgb(r / 3, std::max(r, g), b / 2);
        break;
      default:
        rows[i] = DefaultRows[i];
        break;
    }
  }
  return rows;
}

RowList Reversed(RowList rows) {
  // Works on its own copy, since the parameter is passed by value. The loud end lands at the
  // bottom, which is the tip of a bar that hangs down.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// Loud at both ends, quiet in the middle.
RowList Mirrored(const RowList& rows) {
  RowList out{};
  // Takes every second row so that 13 rows fit into half the height: i = 0 reads row 0, i = 6
  // reads row 12, i = 12 reads row 0 again. The index therefore never passes 12.
  for (int i = 0; i < BarPictureHeight; ++i) out[i] = rows[std::min(i, BarPictureHeight - 1 - i) * 2];
  return out;
}

// A full-colour row on every other row, black between.
RowList Striped(QRgb colour) {
  RowList rows{};
  for (int i = 0; i < BarPictureHeight; ++i) rows[i] = i % 2 == 0 ? colour : qRgb(0, 0, 0);
  return rows;
}

// All columns are alike, so a bar can be cut from the left edge at any width up to 5; the analyzer
// draws at most 3.
QImage BarPicture(const RowList& rows) {
  QImage image(BarPictureWidth, BarPictureHeight, QImage::Format_RGB32);
  for (int y = 0; y < BarPictureHeight; ++y)
    for (int x = 0; x < BarPictureWidth; ++x) image.setPixel(x, y, rows[y]);
  return image;
}

QImage SpectrumRaster() {
  const QRgb grey = qRgb(128, 128, 128);
  const QRgb blue = qRgb(0, 0, 255);
  const QRgb dots = qRgb(32, 64, 128);
  QImage image(RasterWidth, RasterHeight, QImage::Format_RGB32);
  image.fill(qRgb(0, 0, 0));
  for (int y = 2; y <= 16; y += 2)
    for (int x = 2; x <= 90; x += 2) image.setPixel(x, y, dots);
  for (int y = 1; y <= 18; ++y) {
    const QRgb scale = y % 2 == 0 ? grey : blue;
    image.setPixel(1, y, scale);
    image.setPixel(91, y, scale);
    image.setPixel(92, y, scale);
  }
  // Drawn last, so the base line wins where it crosses the scales: (1, 18) was set grey by the
  // loop above and ends up blue.
  for (int x = 1; x <= 92; ++x) image.setPixel(x, 18, x % 2 == 0 ? grey : blue);
  return image;
}

}  // namespace

QImage VisualisationPicture(const QString& name) {
  // Built once, on the first call, but each lookup draws a new image. LoadPictures refers to these
  // entries by name, so a renamed key must be changed there too or the analyzer gets a null
  // picture.
  static const QHash<QString, std::function<QImage()>> makers = {
      {QStringLiteral("SPECTRUMRASTER"), [] { return SpectrumRaster(); }},
      // Upside down: the base line on row 1, the scales at x = 1, 2 and 92.
      {QStringLiteral("CEILING_RASTER"), [] { return SpectrumRaster().mirrored(true, true); }},
      {QStringLiteral("BAR_DEFAULT"), [] { return BarPicture(Tinted(0)); }},
      {QStringLiteral("BAR_BLUEISH"), [] { return BarPicture(Tinted(1)); }},
      {QStringLiteral("BAR_REDDISH"), [] { return BarPicture(Tinted(2)); }},
      {QStringLiteral("BAR_GREENNISH"), [] { return BarPicture(Tinted(3)); }},
      {QStringLiteral("BAR_BLUE"), [] { return BarPicture(Striped(qRgb(0, 0, 255))); }},
      {QStringLiteral("BAR_RED"), [] { return BarPicture(Striped(qRgb(255, 0, 0))); }},
      {QStringLiteral("BAR_GREEN"), [] { return BarPicture(Striped(qRgb(0, 255, 0))); }},
      {QStringLiteral("BAR_CEILING_DEFAULT"), [] { return BarPicture(Reversed(Tinted(0))); }},
      {QStringLiteral("BAR_CEILING_BLUE"), [] { return BarPicture(Reversed(Tinted(1))); }},
      {QStringLiteral("BAR_CEILING_RED"), [] { return BarPicture(Reversed(Tinted(2))); }},
      {QStringLiteral("BAR_CEILING_GREEN"), [] { return BarPicture(Reversed(Tinted(3))); }},
      {QStringLiteral("BAR_KITT_DEFAULT"), [] { return BarPicture(Mirrored(Tinted(0))); }},
      {QStringLiteral("BAR_KITT_BLUE"), [] { return BarPicture(Mirrored(Tinted(1))); }},
      {QStringLiteral("BAR_KITT_RED"), [] { return BarPicture(Mirrored(Tinted(2))); }},
      {QStringLiteral("BAR_KITT_GREEN"), [] { return BarPicture(Mirrored(Tinted(3))); }},
  };
  const auto it = makers.constFind(name);
  return it == makers.constEnd() ? QImage() : it.value()();
}

// --- TkvBaseVisualisation ---------------------------------------------------

TkvBaseVisualisation::TkvBaseVisualisation(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // the face covers every pixel
  resize(94, 20);
  // The timer is only set up here; UpdateTimer starts it once the widget is shown or a fade
  // begins.
  m_timer.setTimerType(Qt::PreciseTimer);
  m_timer.setInterval(TickInterval);
  connect(&m_timer, &QTimer::timeout, this, &TkvBaseVisualisation::Tick);
}

TkvBaseVisualisation::~TkvBaseVisualisation() = default;

void TkvBaseVisualisation::SetFadeSpeed(int ms) { m_fadeSpeed = std::abs(ms); }

void TkvBaseVisualisation::SetAlphaValue(double value) {
  // A fade under way is not cancelled: it goes on from the new value in its old direction. The
  // fade hooks are not called from here.
  m_alpha = std::clamp(value, 0.0, 255.0);
  UpdateTimer();
  update();
}

void TkvBaseVisualisation::SetClock(Clock clock) { m_clock = std::move(clock); }

qint64 TkvBaseVisualisation::Now() const { return m_clock ? m_clock() : MonotonicMs(); }

void TkvBaseVisualisation::FadeTo(int target) {
  target = Clamp255(target);
  if (m_alpha == target) return;
  if (m_fadeSpeed < 1) {
    // Nothing to animate: arrive at once, with the same notices.
    m_fadeTarget = target;
    // The hook runs while the alpha still has its old value, as it does for an animated fade.
    DoBeforeFade();
    m_alpha = target;
    UpdateTimer();
    update();
    DoAfterFade();
    return;
  }
  StartFade(target);
}

void TkvBaseVisualisation::StartFade(int target) {
  m_fadeTarget = target;
  m_fadeDirection = target > m_alpha ? 1 : -1;
  m_fading = true;
  // The first step is measured from this moment; with an older stamp the fade would jump ahead by
  // the time since the last one.
  m_lastFadeStep = Now();
  DoBeforeFade();
  UpdateTimer();
}

void TkvBaseVisualisation::EndFade() {
  // Cleared before UpdateTimer, so that a fade down to 0 lets the timer stop. The hook comes last,
  // when alpha and timer are settled, so it may start another fade.
  m_fading = false;
  m_alpha = m_fadeTarget;
  UpdateTimer();
  DoAfterFade();
}

void TkvBaseVisualisation::AdvanceFade() {
  if (!m_fading) return;
  const qint64 now = Now();
  const qint64 elapsed = now - m_lastFadeStep;
  m_lastFadeStep = now;
  // The step follows the time passed, not the number of paints, so late or extra paints do not
  // change the duration. At a fade speed of 1000, 15 ms move the alpha by 255 / 1000 * 15 = 3.825.
  // EndFade sets the exact target when a step overshoots.
  m_alpha += m_fadeDirection * 255.0 / m_fadeSpeed * double(elapsed);
  if ((m_fadeDirection > 0 && m_alpha >= m_fadeTarget) || (m_fadeDirection < 0 && m_alpha <= m_fadeTarget))
    EndFade();
}

void TkvBaseVisualisation::UpdateTimer() {
  // A fade keeps the timer running even on a hidden or disabled widget. Otherwise it runs only
  // while there is something to refresh: a fully faded-out display stops asking for data.
  const bool wanted = m_fading || (isVisible() && isEnabled() && m_alpha > 0);
  if (wanted && !m_timer.isActive())
    m_timer.start();
  else if (!wanted && m_timer.isActive())
    m_timer.stop();
}

void TkvBaseVisualisation::Tick() {
  DoNeedData();
  // A hidden control gets no paint, yet its fade must still arrive.
  if (!isVisible()) AdvanceFade();
  // Comes after the data request, so the paint shows the fresh values. On a visible widget this
  // paint is also what moves the fade on.
  update();
}

void TkvBaseVisualisation::DoAfterFade() {
  if (m_onAfterFade) m_onAfterFade(this);
}

void TkvBaseVisualisation::DoBeforeFade() {
  if (m_onBeforeFade) m_onBeforeFade(this);
}

void TkvBaseVisualisation::DoDrawBackground(QPainter& painter, TkvBackgroundKind kind) {
  if (m_onDrawBackground) m_onDrawBackground(this, painter, kind);
}

void TkvBaseVisualisation::DoNeedData() {
  if (m_onNeedData) m_onNeedData(this);
}

void TkvBaseVisualisation::Compose(QImage& image) {
  AdvanceFade();
  const QColor colour = palette().color(backgroundRole());
  // Renders one complete face: the palette colour, the host's background over it, then the display
  // if asked for. Draw is thus skipped entirely at alpha 0.
  const auto layer = [&](bool visualisation) {
    QImage picture(image.size(), QImage::Format_RGB32);
    picture.fill(colour);
    QPainter painter(&picture);
    DoDrawBackground(painter, visualisation ? bkVisualisationBackground : bkControlBackground);
    if (visualisation) Draw(painter, picture);
    return picture;
  };
  if (m_alpha <= 0) {
    image = layer(false);
    return;
  }
  if (m_alpha >= 255) {
    image = layer(true);
    return;
  }
  const QImage bg = layer(false);
  const QImage fg = layer(true);
  // Between the two ends both faces are rendered and mixed pixel by pixel. The fraction is cut
  // off, so an alpha of 3.825 blends as 3.
  const int a = int(m_alpha);
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* b = reinterpret_cast<const QRgb*>(bg.constScanLine(y));
    const QRgb* f = reinterpret_cast<const QRgb*>(fg.constScanLine(y));
    QRgb* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // The weights add up to 256. With a = 128, a background of 0 and a display value of 200 give
      // 200 * 128 / 256 = 100.
      const auto mix = [a](int bc, int fc) { return (bc * (256 - a) + fc * a) / 256; };
      out[x] = qRgb(mix(qRed(b[x]), qRed(f[x])), mix(qGreen(b[x]), qGreen(f[x])), mix(qBlue(b[x]), qBlue(f[x])));
    }
  }
}

QImage TkvBaseVisualisation::Render() {
  QImage image(size(), QImage::Format_RGB32);
  Compose(image);
  return image;
}

void TkvBaseVisualisation::paintEvent(QPaintEvent*) {
  const QImage image = Render();
  QPainter painter(this);
  painter.drawImage(0, 0, image);
}

void TkvBaseVisualisation::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) UpdateTimer();
}

void TkvBaseVisualisation::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  UpdateTimer();
}

void TkvBaseVisualisation::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  UpdateTimer();
}

// --- TkvBasePeakLevelVisualisation ------------------------------------------

TkvBasePeakLevelVisualisation::TkvBasePeakLevelVisualisation(QWidget* parent) : TkvBaseVisualisation(parent) {}

void TkvBasePeakLevelVisualisation::SetPeakHold(bool on) {
  m_peakHold = on;
  if (!on) ClearPeaks();
}

void TkvBasePeakLevelVisualisation::changeEvent(QEvent* event) {
  TkvBaseVisualisation::changeEvent(event);
  // The base class has already re-evaluated the timer, which stops for a disabled widget unless a
  // fade is running. The explicit update() is what shows the emptied display.
  if (event->type() == QEvent::EnabledChange && !isEnabled()) {
    ClearPeaks();
    ClearLevels();
    update();
  }
}

// --- TkvVUMeter -------------------------------------------------------------

TkvVUMeter::TkvVUMeter(QWidget* parent) : TkvBasePeakLevelVisualisation(parent) {
  setAccessibleName(QStringLiteral("Level meter"));
}

void TkvVUMeter::SetLevel(quint32 level) {
  const int n = std::max(SegmentCount(), 0);
  // Full scale maps to n + 1, the last index Draw paints. At a width of 94, n is 30 and the step
  // about 1057, so 32768 gives 31.
  const double step = 32768.0 / (n + 1);
  const qint64 now = Now();
  // A 16-bit half can hold up to 65535; the cap keeps the count from passing the last segment.
  const int values[2] = {int(std::min<quint32>(level & 0xFFFFu, 32768u)), int(std::min<quint32>(level >> 16, 32768u))};
  for (int channel = 0; channel < 2; ++channel) Update(m_rows[channel], RoundEven(values[channel] / step), now);
}

void TkvVUMeter::Update(Row& row, int count, qint64 now) {
  // A rise is taken over at once; a fall takes one segment per interval, however far the level
  // dropped. With the normal setting (2) that is 30 ms, with the fastest (0) every call that
  // brings no rise.
  if (count > row.lit) {
    row.lit = count;
  } else if (now - row.lastFall >= qint64(LevelFallOff()) * 15) {
    if (row.lit > 0) --row.lit;
    row.lastFall = now;
  }
  if (!PeakHold()) return;
  if (row.lit > row.peak) {
    // The hold time counts from the last rise of the peak, at normal setting 2 * 155 + 150 = 460
    // ms. Once it has run out, the peak drops one segment per fall interval until it meets the lit
    // count.
    row.peak = row.lit;
    row.peakSet = now;
  } else if (row.peak > row.lit && now - row.peakSet >= qint64(PeakHoldTime()) * 155 + 150 &&
             now - row.lastPeakFall >= qint64(PeakFallOff()) * 15) {
    --row.peak;
    row.lastPeakFall = now;
  }
}

void TkvVUMeter::ClearPeaks() {
  // Only the counts are reset; the timestamps stay and keep pacing the next falls.
  for (Row& row : m_rows) row.peak = 0;
}

void TkvVUMeter::ClearLevels() {
  for (Row& row : m_rows) row.lit = 0;
}

QColor TkvVUMeter::SegmentColor(int segment, bool bright) const {
  const int n = SegmentCount();
  const int level = bright ? 255 : 128;
  // With n = 30, segments 1 to 19 are green, 20 to 26 yellow and 27 to 31 red.
  if (segment < n - n / 3) return QColor(0, level, 0);
  if (segment < n - n / 10) return QColor(level, level, 0);
  return QColor(level, 0, 0);
}

void TkvVUMeter::Draw(QPainter& painter, QImage& image) {
  const int n = SegmentCount();
  const int half = image.height() / 2;
  // At a height of 20 the rows start at 1 and 11 and are 8 pixels high. The lower limit of 1 keeps
  // a very low widget from asking for a negative height.
  const int rowHeight = std::max(half - 2, 1);
  const int tops[2] = {1, half + 1};
  painter.setBrush(Qt::NoBrush);
  for (int channel = 0; channel < 2; ++channel) {
    const Row& row = m_rows[channel];
    for (int i = 1; i <= n + 1; ++i) {
      const bool bright = i <= row.lit || (PeakHold() && i == row.peak);
      painter.setPen(SegmentColor(i, bright));
      // An outline covers one pixel more than the width and height passed in, so this paints 2
      // pixels by rowHeight. The pitch of 3 leaves a one-pixel gap.
      painter.drawRect(1 + (i - 1) * 3, tops[channel], 1, rowHeight - 1);
    }
  }
}

// --- TkvAnalyzer ------------------------------------------------------------

TkvAnalyzer::TkvAnalyzer(QWidget* parent) : TkvBasePeakLevelVisualisation(parent) {
  setAccessibleName(QStringLiteral("Spectrum analyzer"));
  // Fills in the picture names for the default mode, which smDynaColor later relies on.
  LoadPictures();
}

// Reads v[12] to v[192], so the caller must pass at least 193 values. No repaint is requested;
// data passed from the NeedData hook is shown by the update() that follows in Tick.
void TkvAnalyzer::SetSpectrum(const float* v, int sampleRate) {
  m_sampleRate = sampleRate;
  double sum = 0;
  for (int i = 12; i <= 192; ++i) sum += v[i];
  const double s = sum / 180;
  const qint64 now = Now();
  const qint64 fall = qint64(LevelFallOff()) * 15 + 15;
  const qint64 hold = qint64(PeakHoldTime()) * 100 + 150;
  const qint64 peakFall = qint64(PeakFallOff()) * 15 + 15;
  for (int i = 0; i < BandCount; ++i) {
    Band& band = m_bands[i];
    const double d = (double(v[12 + 2 * i]) + double(v[13 + 2 * i])) / 2;
    // Higher bands get 5 per cent more weight per index, and a higher overall level s lowers the
    // gain. With s = 0.01 the gain is 160: a mean d of 0.05 gives 8 in band 0 and, at double
    // weight, 16 in band 20, which is capped to 13. A negative result leaves the old bar to fall.
    const int h = RoundEven((d + i * 0.05 * d) * (170 - s * 1000));
    band.bar = std::min(std::max(band.bar, h), int(MaxBar));
    if (now - band.lastFall >= fall) {
      // Falls one pixel per interval, 45 ms at the normal setting, even when the new height equals
      // the bar; the next call raises it again.
      band.bar = std::max(band.bar - 1, 0);
      band.lastFall = now;
    }
    if (!PeakHold()) continue;
    if (band.bar > band.peak) {
      band.peak = band.bar;
      band.peakSet = now;
    } else if (band.peak > band.bar && now - band.peakSet >= hold && now - band.lastPeakFall >= peakFall) {
      --band.peak;
      band.lastPeakFall = now;
    }
  }
}

void TkvAnalyzer::SetShowBars(bool on) {
  m_showBars = on;
  // Empties the bars but not the peaks, which Draw still marks while the bars are off.
  if (!on) ClearLevels();
  update();
}

void TkvAnalyzer::SetShowRaster(bool on) {
  m_showRaster = on;
  update();
}

void TkvAnalyzer::SetBarColor(TkvBarColor color) {
  m_barColor = color;
  LoadPictures();
}

void TkvAnalyzer::SetBarWidth(TkvBarWidth width) {
  m_barWidth = width;
  update();
}

void TkvAnalyzer::SetBarSpace(TkvBarSpace space) {
  m_barSpace = space;
  update();
}

void TkvAnalyzer::SetSpectrumMode(TkvSpectrumMode mode) {
  // The full colours have striped pictures for upright bars only, so leaving the default mode
  // gives them up for bcDefault. Going back does not restore them.
  if (mode != smDefault && (m_barColor == bcBlue || m_barColor == bcRed || m_barColor == bcGreen))
    m_barColor = bcDefault;
  m_spectrumMode = mode;
  LoadPictures();
}

void TkvAnalyzer::LoadPictures() {
  // Indexed by TkvBarColor, so the order must match the enum; the two shorter lists hold just its
  // first four values.
  static const char* const plain[] = {"BAR_DEFAULT", "BAR_BLUEISH", "BAR_REDDISH", "BAR_GREENNISH",
                                      "BAR_BLUE",    "BAR_RED",     "BAR_GREEN"};
  static const char* const ceiling[] = {"BAR_CEILING_DEFAULT", "BAR_CEILING_BLUE", "BAR_CEILING_RED",
                                        "BAR_CEILING_GREEN"};
  static const char* const kitt[] = {"BAR_KITT_DEFAULT", "BAR_KITT_BLUE", "BAR_KITT_RED", "BAR_KITT_GREEN"};
  // The full colours have no hanging or centred set of their own; the tinted
  // set of the same hue stands in.
  const int colour = int(m_barColor);
  // Maps bcBlue, bcRed and bcGreen (4, 5, 6) to 1, 2 and 3, which keeps the index inside the
  // four-entry lists even when SetBarColor picks a full colour in those modes.
  const int tint = colour >= int(bcBlue) ? colour - 3 : colour;
  switch (m_spectrumMode) {
    case smDefault:
    case smFire:
      m_rasterName = QStringLiteral("SPECTRUMRASTER");
      m_barName = QLatin1String(plain[colour]);
      break;
    case smCeiling:
      m_rasterName = QStringLiteral("CEILING_RASTER");
      m_barName = QLatin1String(ceiling[tint]);
      break;
    case smKitt:
      m_rasterName = QStringLiteral("SPECTRUMRASTER");
      m_barName = QLatin1String(kitt[tint]);
      break;
    case smDynaColor:
      break;  // keeps the pictures it had
  }
  m_raster = VisualisationPicture(m_rasterName);
  m_bar = VisualisationPicture(m_barName);
  update();
}

QColor TkvAnalyzer::DynaColor(int h) const {
  switch (m_barColor) {
    case bcBlueish:
      // Fades towards a lighter shade as the bar grows: h = 1 gives (6, 56, 255) and h = 13 gives
      // (78, 128, 255). In the default case 16 * 13 + 50 = 258 is why the clamp is needed.
      return QColor(Clamp255(6 * h), Clamp255(6 * h + 50), 255);
    case bcReddish:
      return QColor(255, Clamp255(10 * h), Clamp255(10 * h));
    case bcGreenish:
      return QColor(0, Clamp255(16 * h + 10), 0);
    default:
      return QColor(Clamp255(4 * h + 50), Clamp255(8 * h + 50), Clamp255(16 * h + 50));
  }
}

void TkvAnalyzer::ClearPeaks() {
  for (Band& band : m_bands) band.peak = 0;
}

void TkvAnalyzer::ClearLevels() {
  for (Band& band : m_bands) band.bar = 0;
}

void TkvAnalyzer::Draw(QPainter& painter, QImage& image) {
  const int H = image.height();
  // Centres the 94-pixel raster; a narrower widget starts at 0 and cuts off the right side.
  const int x0 = std::max((image.width() - 94) / 2, 0);
  if (m_showRaster) painter.drawImage(x0, 0, m_raster);
  const int w = int(m_barWidth) + 1;
  const int step = w + int(m_barSpace);
  // Keeps the last band index k * step at 86 or below. Two-pixel bars with a gap give a step of 3,
  // 29 bars and a last band of 84. The bands in between are skipped, not averaged.
  const int count = 86 / step + 1;
  const QColor peakColour(128, 128, 128);
  for (int k = 0; k < count; ++k) {
    const Band& band = m_bands[k * step];
    const int h = band.bar;
    const int x = x0 + 3 + k * step;
    if (m_showBars && h > 0) {
      switch (m_spectrumMode) {
        case smDefault:
          // Cuts from the bottom of the picture, so a colour stays at a fixed height: a bar of 5
          // shows rows 8 to 12, the quiet ones.
          painter.drawImage(x, H - h - 3, m_bar, 0, MaxBar - h, w, h);
          break;
        case smFire:
          // Cuts from the top instead, so even a short bar has the loud colour at its tip.
          painter.drawImage(x, H - h - 3, m_bar, 0, 0, w, h);
          break;
        case smCeiling:
          // Moved right by one, because the turned raster has two scale columns on the left.
          painter.drawImage(x + 1, 3, m_bar, 0, 0, w, h);
          break;
        case smKitt: {
          // Takes the rows around the middle of the mirrored picture: h = 5 starts at row 4 and
          // ends at row 8, h = 13 starts at row 0.
          const int row = int(std::trunc(7 - h / 2.0));
          const int y = h % 2 == 1 ? int(std::trunc((H - h) / 2.0)) : int(std::trunc((H - h + 1) / 2.0));
          painter.drawImage(x, y, m_bar, 0, row, w, h);
          break;
        }
        case smDynaColor:
          painter.fillRect(x, H - h - 3, w, h, DynaColor(h));
          break;
      }
    }
    // A peak at 0 has nothing to mark.
    if (PeakHold() && m_spectrumMode != smKitt && band.peak > 0) {
      // The mark sits one row beyond a bar of the same height: with H = 20 and h = 5 the bar
      // covers rows 12 to 16 and the peak row 11. On the ceiling the bar covers rows 3 to 7 and
      // the peak row 8.
      if (m_spectrumMode == smCeiling)
        painter.fillRect(x + 1, band.peak + 3, w, 1, peakColour);
      else
        painter.fillRect(x, H - band.peak - 4, w, 1, peakColour);
    }
  }
}
