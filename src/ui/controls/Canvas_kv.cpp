#include "ui/controls/Canvas_kv.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

#include "core/Helpers_kv.h"

TkvCanvas::~TkvCanvas() { Link(nullptr); }

void TkvCanvas::SetSize(int width, int height) {
  SetSize(width, height, m_linked ? m_linked->devicePixelRatioF() : 1.0);
}

void TkvCanvas::SetSize(int width, int height, qreal devicePixelRatio) {
  const QSize logical(std::max(width, 0), std::max(height, 0));
  const QSize device = (QSizeF(logical) * devicePixelRatio).toSize();
  // Same size and ratio: the surface is reused, its content is redrawn anyway.
  if (!m_image.isNull() && m_image.size() == device && m_image.devicePixelRatio() == devicePixelRatio)
    return;
  if (device.isEmpty()) {
    m_image = QImage();
    return;
  }
  m_image = QImage(device, QImage::Format_ARGB32_Premultiplied);
  m_image.setDevicePixelRatio(devicePixelRatio);
}

void TkvCanvas::Link(QWidget* control) {
  if (control == m_linked) return;
  if (m_linked) m_linked->removeEventFilter(this);
  m_linked = control;
  if (control) {
    control->installEventFilter(this);
    SetSize(control->width(), control->height());
  }
}

int TkvCanvas::Width() const {
  return m_image.isNull() ? 0 : qRound(m_image.width() / m_image.devicePixelRatio());
}

int TkvCanvas::Height() const {
  return m_image.isNull() ? 0 : qRound(m_image.height() / m_image.devicePixelRatio());
}

bool TkvCanvas::eventFilter(QObject* watched, QEvent* event) {
  // The control already has its new size when its resize event arrives, so
  // following it here, before its own handler, changes nothing for that
  // handler. A move to another screen may change the ratio.
  if (watched == m_linked &&
      (event->type() == QEvent::Resize || event->type() == QEvent::ScreenChangeInternal)) {
    SetSize(m_linked->width(), m_linked->height());
  }
  return QObject::eventFilter(watched, event);
}

QColor DarkenQColor(const QColor& color, int percent) {
  if (IsNoneColor(color)) return color;
  const TColor dark = DarkenColor(RGBColor(color.red(), color.green(), color.blue()), percent);
  return QColor(ColorRed(dark), ColorGreen(dark), ColorBlue(dark));
}

int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

void DrawFrameRect(QPainter& painter, const QRect& rect, const QColor& fill, const QColor& border) {
  if (rect.isEmpty()) return;
  if (IsNoneColor(border)) {
    if (!IsNoneColor(fill)) painter.fillRect(rect, fill);
    return;
  }
  // Whole logical pixels, so that the border stays one sharp line at any ratio.
  painter.fillRect(QRect(rect.left(), rect.top(), rect.width(), 1), border);
  painter.fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1), border);
  painter.fillRect(QRect(rect.left(), rect.top(), 1, rect.height()), border);
  painter.fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), border);
  if (!IsNoneColor(fill) && rect.width() > 2 && rect.height() > 2)
    painter.fillRect(rect.adjusted(1, 1, -1, -1), fill);
}
