/*
 * A panel whose painting goes to a hook when one is set and to a plain fill otherwise, and a label
 * that either sizes itself to its text or shortens the text while painting. The label's auto-size
 * flag picks the path: text and font changes resize the label when it is on, and painting elides
 * when it is off.
 */
#include "ui/controls/kvControls.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

#include "ui/controls/kvAccessible.h"

TkvPanel::TkvPanel(QWidget* parent) : QWidget(parent) {
  // Qt skips erasing for this attribute, so each paint has to cover the whole exposed area or
  // stale pixels remain.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setBackgroundRole(QPalette::Button);
}

void TkvPanel::SetOnPaint(PaintHook hook) {
  m_onPaint = std::move(hook);
  update();
}

void TkvPanel::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (m_onPaint) {
    m_onPaint(this, painter);
    return;
  }
  painter.fillRect(event->rect(), palette().color(backgroundRole()));
}

void TkvPanel::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  emit MouseEnter(this);
}

void TkvPanel::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  emit MouseLeave(this);
}

TkvLabel::TkvLabel(QWidget* parent) : QLabel(parent) { EnsureControlsAccessibility(); }

TkvLabel::TkvLabel(const QString& text, QWidget* parent) : TkvLabel(parent) { setText(text); }

void TkvLabel::SetAutoSize(bool on) {
  if (on == m_autoSize) return;
  m_autoSize = on;
  if (on) adjustSize();
  update();
}

void TkvLabel::setText(const QString& text) {
  QLabel::setText(text);
  if (m_autoSize) adjustSize();
}

void TkvLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (m_autoSize && event->type() == QEvent::FontChange) adjustSize();
}

void TkvLabel::paintEvent(QPaintEvent* event) {
  // Elision works on one line of plain characters; markup and wrapped text would be cut wrongly,
  // so QLabel draws those.
  if (m_autoSize || textFormat() == Qt::RichText || wordWrap()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  style()->drawItemText(&painter, area, int(QStyle::visualAlignment(layoutDirection(), alignment())),
                        palette(), isEnabled(), shown, foregroundRole());
}
