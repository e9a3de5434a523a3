/*
 * Turns a position in a range into the place of a thumb on a track and back, and paints both.
 * Drags and track clicks arrive as pixel offsets in MoveThumbTo, which works out the position;
 * code and keys go through SetPosition. Both then call PlaceThumb, which derives the offset from
 * the position, and Report, which emits Change. A change of range, size or orientation only places
 * the thumb again, without a report.
 */
#include "ui/controls/kvBarControls.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "ui/controls/kvAccessible.h"

TkvSlider::TkvSlider(QWidget* parent) : QWidget(parent) {
  EnsureControlsAccessibility();
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  resize(100, 10);
  m_thumb.setObjectName(QStringLiteral("Thumb"));
  m_thumb.SetPaintSuppressed(true);
  m_thumb.SetShowGrip(true);
  m_thumb.SetOnDrag([this](int dx, int dy) {
    // The distances are measured inside the thumb, which has already followed earlier moves, so
    // they are added to its current offset and not to the one at the press.
    if (!m_readOnly) MoveThumbTo(m_thumbOffset + (Horizontal() ? dx : dy));
  });
  // The thumb clears its pressed state before it calls this hook, so Report takes the drag as over
  // and sends the final position with isTracking false.
  m_thumb.SetOnRelease([this](TkvThumbButton*) { Report(); });
  m_canvas.Link(this);
  UpdateThumbBounds();
}

int TkvSlider::Travel() const { return (Horizontal() ? width() : height()) - m_thumbSize; }

void TkvSlider::UpdateThumbBounds() {
  if (Horizontal())
    m_thumb.setGeometry(0, 0, m_thumbSize, height());
  else
    m_thumb.setGeometry(0, 0, width(), m_thumbSize);
  PlaceThumb();
}

void TkvSlider::MoveThumbWidget() {
  if (Horizontal())
    m_thumb.move(m_thumbOffset, 0);
  else
    m_thumb.move(0, m_thumbOffset);
}

void TkvSlider::PlaceThumb() {
  if (m_max != m_min) {
    const int travel = Travel();
    // With 0 to 50, a width of 100 and a thumb of 10, travel is 90 and position 10 gives 90 / 50 *
    // 10 = 18; a vertical slider of that length uses 90 - 18 = 72. A reversed range works too,
    // because both differences change sign. The doubles keep Max minus Min from overflowing an
    // int.
    const int v = RoundEven(double(travel) / (double(m_max) - m_min) * (double(m_position) - m_min));
    m_thumbOffset = Horizontal() ? v : travel - v;
  } else {
    m_thumbOffset = 0;
  }
  MoveThumbWidget();
  update();
}

void TkvSlider::MoveThumbTo(int offset) {
  if (offset == m_thumbOffset) return;
  const int travel = Travel();
  if (travel <= 0) return;
  m_thumbOffset = std::max(std::min(offset, travel), 0);
  // The inverse of PlaceThumb: on a vertical 0 to 50 slider with travel 90, offset 18 gives v = 10
  // and position 40. PlaceThumb then derives the offset again, so the thumb snaps to the spot of a
  // whole position.
  const int v = RoundEven((double(m_max) - m_min) / travel * m_thumbOffset);
  m_position = Horizontal() ? m_min + v : m_max - v;
  PlaceThumb();
  Report();
}

void TkvSlider::Report() {
  const bool tracking = m_thumb.Pressed();
  if (!tracking || m_position != m_lastReported) {
    if (QAccessible::isActive()) {
      QAccessibleValueChangeEvent changed(this, m_position);
      QAccessible::updateAccessibility(&changed);
    }
    emit Change(this, m_position, tracking);
  }
  m_lastReported = m_position;
}

void TkvSlider::SetPosition(int value) {
  if (m_loading || value == m_position) return;
  // std::clamp needs the lower bound first, so a reversed range swaps the ends. The test above
  // sees the unclamped value: at 50 in 0 to 50, a call with 51 passes it and goes on to Report
  // with 50.
  m_position = m_min < m_max ? std::clamp(value, m_min, m_max) : std::clamp(value, m_max, m_min);
  PlaceThumb();
  Report();
}

void TkvSlider::SetMin(int value) {
  if (value == m_min) return;
  m_min = value;
  // A position beyond the new Min is pulled onto it silently: at 10 in 0 to 50, SetMin(20) gives
  // 20 and no Change. The next line does this for a reversed range.
  if (value < m_max && m_position < value) m_position = value;
  if (m_max < m_min && m_min < m_position) m_position = m_min;
  PlaceThumb();
}

void TkvSlider::SetMax(int value) {
  if (value == m_max) return;
  m_max = value;
  if (m_min < value && value < m_position) m_position = value;
  if (m_max < m_min && m_position < m_max) m_position = m_max;
  PlaceThumb();
}

void TkvSlider::SetOrientation(TkvSliderOrientation orientation) {
  if (orientation == m_orientation) return;
  m_orientation = orientation;
  if (!m_loading) resize(height(), width());
  m_thumb.SetGripHorizontal(orientation == slVertical);
  // A hidden widget gets its resize event only when shown; the thumb must fit now.
  UpdateThumbBounds();
}

void TkvSlider::SetThumbSize(int size) {
  if (size == m_thumbSize) return;
  m_thumbSize = size;
  UpdateThumbBounds();
}

void TkvSlider::SetColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  // A transparent track lets the parent show through, so Qt must paint it.
  setAttribute(Qt::WA_OpaquePaintEvent, !IsNoneColor(color));
  update();
}

void TkvSlider::SetColorBorder(const QColor& color) {
  if (color == m_colorBorder) return;
  m_colorBorder = color;
  update();
}

void TkvSlider::EndLoad() {
  m_loading = false;
  UpdateThumbBounds();
}

void TkvSlider::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  UpdateThumbBounds();
}

void TkvSlider::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) repaint();
}

void TkvSlider::paintEvent(QPaintEvent*) {
  // Follows a change of screen ratio too, not only of size.
  m_canvas.SetSize(width(), height(), devicePixelRatioF());
  QImage& image = m_canvas.Image();
  if (image.isNull()) return;
  image.fill(Qt::transparent);
  const bool enabled = isEnabled();
  {
    QPainter painter(&image);
    DrawFrameRect(painter, rect(), enabled ? m_color : DarkenQColor(m_color, 90), m_colorBorder);
    MoveThumbWidget();
    if (enabled) {
      TkvCanvas& face = m_thumb.Canvas();
      face.SetSize(m_thumb.width(), m_thumb.height(), devicePixelRatioF());
      if (!face.Image().isNull()) {
        face.Image().fill(Qt::transparent);
        m_thumb.DrawButton(face);
        painter.drawImage(m_thumb.geometry().topLeft(), face.Image());
      }
    }
  }
  QPainter screen(this);
  screen.drawImage(QPoint(0, 0), image);
}

void TkvSlider::mousePressEvent(QMouseEvent* event) {
  if (m_readOnly) return;
  emit MouseDown(event);
  if (isEnabled() && event->button() == Qt::LeftButton) {
    const QPoint p = event->position().toPoint();
    // Centres the thumb on the click: with a thumb of 10, a click at 50 asks for offset 45.
    MoveThumbTo((Horizontal() ? p.x() : p.y()) - m_thumbSize / 2);
    update();
  }
}

void TkvSlider::keyPressEvent(QKeyEvent* event) {
  if (m_readOnly || !isEnabled()) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Towards Max is "up" and "right" whichever way the range runs.
  const int toMax = m_max >= m_min ? 1 : -1;
  // A tenth of the range, but at least 1, so that a range such as 0 to 5 still moves.
  const int page = std::max(1, std::abs(m_max - m_min) / 10);
  switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Up:
      SetPosition(m_position + toMax);
      break;
    case Qt::Key_Left:
    case Qt::Key_Down:
      SetPosition(m_position - toMax);
      break;
    case Qt::Key_PageUp:
      SetPosition(m_position + toMax * page);
      break;
    case Qt::Key_PageDown:
      SetPosition(m_position - toMax * page);
      break;
    case Qt::Key_Home:
      SetPosition(m_min);
      break;
    case Qt::Key_End:
      SetPosition(m_max);
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}
