/*
 * Implements push buttons whose look follows two flags, hot and pressed, which the mouse handlers
 * and a hover timer keep up to date. A paint clears the button's own canvas, lets the virtual
 * DrawButton fill it from those flags and copies it to the screen. A release over the button or a
 * key leads to the virtual Click, which emits Clicked and then triggers the linked action; changes
 * of that action come back through ActionChanged. The derived classes add drag reports for a
 * slider thumb, and a caption with a toggled state.
 */
#include "ui/controls/kvButtons.h"

#include <QAccessible>
#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

#include "ui/controls/kvAccessible.h"

// --- TkvCustomButton -------------------------------------------------------

TkvCustomButton::TkvCustomButton(QWidget* parent)
    : QWidget(parent), m_color(palette().color(QPalette::Button)) {
  EnsureControlsAccessibility();
  resize(22, 22);
  setMouseTracking(true);
  // Reached by Tab; a click leaves the focus where it was (in the track list).
  setFocusPolicy(Qt::TabFocus);
  m_canvas.Link(this);
}

void TkvCustomButton::SetColour(QColor& field, const QColor& value) {
  if (field == value) return;
  field = value;
  update();
}

QColor TkvCustomButton::StateFill() const {
  if (m_hot && m_pressed) return m_colorDown;
  // Pressed without hot means the button is held but the cursor has moved off it; the hot colours
  // then show that a release will not click.
  if (m_hot || m_pressed) return m_colorHot;
  return m_color;
}

QColor TkvCustomButton::StateBorder() const {
  if (m_hot && m_pressed) return m_colorDownBorder;
  if (m_hot || m_pressed) return m_colorHotBorder;
  return m_colorBorder;
}

void TkvCustomButton::SetPaintSuppressed(bool on) {
  if (on == m_paintSuppressed) return;
  m_paintSuppressed = on;
  update();
}

void TkvCustomButton::SetAction(QAction* action) {
  if (action == m_action) return;
  // Without this the former action would go on changing the button. A null action ends the link
  // but leaves the enabled state, visibility and hint as they were.
  disconnect(m_actionChanged);
  m_action = action;
  if (action) {
    m_actionChanged = connect(action, &QAction::changed, this, &TkvCustomButton::ActionChanged);
    ActionChanged();
  }
}

void TkvCustomButton::ActionChanged() {
  if (!m_action) return;
  setEnabled(m_action->isEnabled());
  // Without a parent a visible widget would become a window of its own.
  if (parentWidget()) setVisible(m_action->isVisible());
  setToolTip(m_action->statusTip().isEmpty() ? m_action->toolTip() : m_action->statusTip());
}

void TkvCustomButton::Click() {
  // A handler of Clicked may delete the button or the action, or set another action. The local
  // pointer outlives the button, turns null with the action, and keeps the action that was set
  // when the click began.
  QPointer<QAction> action = m_action;
  emit Clicked();
  if (action) action->trigger();
}

bool TkvCustomButton::CursorOver() const { return rect().contains(mapFromGlobal(QCursor::pos())); }

void TkvCustomButton::DrawButton(TkvCanvas& canvas) {
  Q_UNUSED(canvas);
  // Derived classes call this before they read StateFill or StateBorder, or the face would show a
  // stale hot colour. No update is needed, as the face is just being drawn.
  if (!CursorOver()) m_hot = false;
}

void TkvCustomButton::paintEvent(QPaintEvent*) {
  m_canvas.SetSize(width(), height(), devicePixelRatioF());
  if (m_paintSuppressed || m_canvas.Image().isNull()) return;
  // Transparent parts keep what the parent painted below the button.
  m_canvas.Image().fill(Qt::transparent);
  DrawButton(m_canvas);
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), m_canvas.Image());
}

void TkvCustomButton::MouseEnter() {
  if (!m_hot && isEnabled()) {
    m_hot = true;
    update();
  }
  // Leaves can go unnoticed (a window above, a fast move); the timer checks.
  m_hoverTimer.start(HoverCheckMs, this);
}

void TkvCustomButton::MouseLeave() {
  if (m_hot && isEnabled()) {
    m_hot = false;
    update();
  }
}

void TkvCustomButton::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_hoverTimer.timerId()) {
    QWidget::timerEvent(event);
    return;
  }
  // The timer keeps running while the cursor stays over the button and stops itself at the first
  // check that finds it gone.
  if (!CursorOver()) {
    m_hoverTimer.stop();
    if (m_hot) MouseLeave();
  }
}

void TkvCustomButton::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  MouseEnter();
}

void TkvCustomButton::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  MouseLeave();
}

void TkvCustomButton::mousePressEvent(QMouseEvent* event) {
  emit MouseDown(event);
  if (isEnabled() && event->button() == Qt::LeftButton) {
    m_pressed = true;
    update();
  }
}

void TkvCustomButton::mouseMoveEvent(QMouseEvent* event) {
  emit MouseMoved(event);
  // While a button is held, Qt sends moves from outside the widget too. Dragging off clears hot
  // and so cancels the click; dragging back before the release restores it.
  const bool inside = rect().contains(event->position().toPoint());
  if (inside && !m_hot)
    MouseEnter();
  else if (!inside && m_hot)
    MouseLeave();
}

void TkvCustomButton::mouseReleaseEvent(QMouseEvent* event) {
  Q_UNUSED(event);
  if (!m_pressed || !isEnabled()) return;
  // Cleared before Click, so that handlers find the button no longer pressed.
  m_pressed = false;
  // A click may close the window that holds the button.
  QPointer<TkvCustomButton> self(this);
  if (m_hot) Click();
  if (self) update();
}

void TkvCustomButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Holding the key down clicks once, as repeats are passed over. After Click the button may
      // be gone, so the code returns at once; the base call below would also hand the key on to
      // the parent.
      if (!event->isAutoRepeat() && isEnabled()) {
        Click();
        return;
      }
      break;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

void TkvCustomButton::contextMenuEvent(QContextMenuEvent* event) {
  if (!m_popupMenu) {
    event->ignore();
    return;
  }
  // The open menu takes the mouse, so the hot look is dropped now rather than left to a leave
  // event.
  MouseLeave();
  m_popupMenu->popup(mapToGlobal(QPoint(0, height())));
  event->accept();
}

bool TkvCustomButton::event(QEvent* event) {
  // Returning true marks the event as handled, so the base class shows no hint.
  if (event->type() == QEvent::ToolTip && !m_showHint) return true;
  return QWidget::event(event);
}

// --- TkvThumbButton --------------------------------------------------------

TkvThumbButton::TkvThumbButton(QWidget* parent) : TkvCustomButton(parent) {
  // The slider it belongs to takes the keyboard.
  setFocusPolicy(Qt::NoFocus);
  SetColor(QColor(0, 128, 255));
  SetColorBorder(Qt::black);
  // The hot fill equals the normal one, so hovering changes only the border to red; the fill turns
  // red when the thumb is both hot and pressed.
  SetColorHot(QColor(0, 128, 255));
  SetColorHotBorder(QColor(255, 0, 0));
  SetColorDown(QColor(255, 0, 0));
  SetColorDownBorder(QColor(255, 0, 0));
}

void TkvThumbButton::SetShowGrip(bool on) {
  if (on == m_showGrip) return;
  m_showGrip = on;
  update();
}

void TkvThumbButton::SetGripHorizontal(bool on) {
  if (on == m_gripHorizontal) return;
  m_gripHorizontal = on;
  update();
}

void TkvThumbButton::DrawButton(TkvCanvas& canvas) {
  TkvCustomButton::DrawButton(canvas);
  QPainter painter(&canvas.Image());
  const int w = canvas.Width();
  const int h = canvas.Height();
  DrawFrameRect(painter, QRect(0, 0, w, h), StateFill(), StateBorder());
  if (!m_showGrip) return;
  const QColor highlight = palette().color(QPalette::Light);
  const QColor shadow = palette().color(QPalette::Dark);
  const QColor colours[] = {highlight, shadow, highlight, shadow};
  // Two light and dark pairs with a one-pixel gap between them. For a width of 10, d is 5 - 2 = 3
  // and the lines stand at 3, 4, 6 and 7.
  const int steps[] = {0, 1, 3, 4};
  if (m_gripHorizontal) {
    const int d = RoundEven(h / 2.0) - 2;
    for (int i = 0; i < 4; ++i) painter.fillRect(QRect(3, d + steps[i], w - 6, 1), colours[i]);
  } else {
    const int d = RoundEven(w / 2.0) - 2;
    for (int i = 0; i < 4; ++i) painter.fillRect(QRect(d + steps[i], 3, 1, h - 6), colours[i]);
  }
}

void TkvThumbButton::mousePressEvent(QMouseEvent* event) {
  TkvCustomButton::mousePressEvent(event);
  m_pressPoint = event->position().toPoint();
}

void TkvThumbButton::mouseMoveEvent(QMouseEvent* event) {
  TkvCustomButton::mouseMoveEvent(event);
  if (Pressed() && m_onDrag) {
    const QPoint p = event->position().toPoint();
    // Both points are relative to the thumb. Pressed at x 4 with the cursor now at 7, dx is 3;
    // once the hook has moved the thumb by 3, the same cursor spot reads 4 again and dx is 0. The
    // hook must therefore add to the present place.
    m_onDrag(p.x() - m_pressPoint.x(), p.y() - m_pressPoint.y());
  }
}

void TkvThumbButton::mouseReleaseEvent(QMouseEvent* event) {
  // Read first, because the base handler clears the flag.
  const bool wasPressed = Pressed();
  TkvCustomButton::mouseReleaseEvent(event);
  if (wasPressed && m_onRelease) m_onRelease(this);
}

// --- TkvTextSpeedButton ----------------------------------------------------

namespace {

bool IsSymbolFont(const QFont& font) {
  static const QStringList families = {QStringLiteral("webdings"), QStringLiteral("wingdings"),
                                       QStringLiteral("wingdings 2"), QStringLiteral("wingdings 3"),
                                       QStringLiteral("marlett"), QStringLiteral("symbol")};
  // Compares the family name the font asks for, in lower case, so the answer does not depend on
  // whether that font is installed.
  return families.contains(font.family().toLower());
}

// The shape a Webdings character stands for, drawn in a square centred in
// rect. Unknown characters draw nothing rather than a stray letter.
void DrawSymbol(QPainter& painter, const QRect& rect, QChar symbol, int size, const QColor& color) {
  // The side is the wanted size cut to fit rect, but never below 4. In a 22 by 22 rect with size
  // 12, s is 12 and the box starts at 5, 5.
  const int s = std::max(4, std::min({size, rect.width(), rect.height()}));
  const QRect box(rect.left() + (rect.width() - s) / 2, rect.top() + (rect.height() - s) / 2, s, s);
  auto triangle = [&](int left, int width, bool pointsRight) {
    QPainterPath path;
    const int tip = pointsRight ? left + width : left;
    const int back = pointsRight ? left : left + width;
    path.moveTo(back, box.top());
    path.lineTo(tip, box.top() + s / 2.0);
    path.lineTo(back, box.top() + s);
    path.closeSubpath();
    painter.fillPath(path, color);
  };
  const int bar = std::max(1, s / 4);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, true);
  switch (symbol.unicode()) {
    case '4':  // play
      triangle(box.left(), s, true);
      break;
    case '3':  // back
      triangle(box.left(), s, false);
      break;
    case ';':  // pause
      painter.fillRect(QRect(box.left() + bar / 2, box.top(), bar, s), color);
      // QRect::right() is the last pixel inside, hence the + 1. With the box at 5 and s = 12, bar
      // is 3: the left bar covers 6 to 8 and the right one 13 to 15, one pixel in from each side.
      painter.fillRect(QRect(box.right() - bar / 2 - bar + 1, box.top(), bar, s), color);
      break;
    case '<':  // stop
      painter.fillRect(box, color);
      break;
    case '9':  // previous
      painter.fillRect(QRect(box.left(), box.top(), bar, s), color);
      // The two triangles share what the bar leaves: with s = 12 and a bar of 3, each is (12 - 3)
      // / 2 = 4 wide.
      triangle(box.left() + bar, (s - bar) / 2, false);
      triangle(box.left() + bar + (s - bar) / 2, (s - bar) / 2, false);
      break;
    case ':':  // next
      triangle(box.left(), (s - bar) / 2, true);
      triangle(box.left() + (s - bar) / 2, (s - bar) / 2, true);
      painter.fillRect(QRect(box.right() - bar + 1, box.top(), bar, s), color);
      break;
    default:
      break;
  }
  painter.restore();
}

}  // namespace

bool IsSymbolCaption(const QString& caption, const QFont& font) {
  if (IsSymbolFont(font)) return true;
  // An empty caption passes the loop and counts as a symbol. In an ordinary font ">>" is a symbol
  // and "4" is not.
  for (const QChar c : caption)
    if (c.isLetterOrNumber()) return false;
  return true;
}

TkvTextSpeedButton::TkvTextSpeedButton(QWidget* parent) : TkvCustomButton(parent) {}

void TkvTextSpeedButton::SetCaption(const QString& caption) {
  // Cleared even when the text is the same, so a caption set by code stops following the action.
  // ActionChanged sets the flag again after its own call.
  m_captionFromAction = false;
  if (caption == m_caption) return;
  m_caption = caption;
  update();
  if (QAccessible::isActive()) {
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
  }
}

void TkvTextSpeedButton::SetCanToggle(bool on) {
  m_canToggle = on;
  // Switching a toggled button off this way also emits Toggled(false).
  if (!on) SetIsToggled(false);
}

void TkvTextSpeedButton::SetIsToggled(bool on) {
  if (!m_canToggle) on = false;
  if (on == m_isToggled) return;
  m_isToggled = on;
  update();
  if (QAccessible::isActive()) {
    QAccessible::State state;
    // In a state change event the bits name what has changed, not the new value, so this is true
    // for switching off as well.
    state.checked = true;
    QAccessibleStateChangeEvent changed(this, state);
    QAccessible::updateAccessibility(&changed);
  }
  emit Toggled(on);
}

void TkvTextSpeedButton::SetFontColorToggled(const QColor& color) {
  if (color == m_fontColorToggled) return;
  m_fontColorToggled = color;
  update();
}

void TkvTextSpeedButton::SetRoundBorder(bool on) {
  if (on == m_roundBorder) return;
  m_roundBorder = on;
  update();
}

void TkvTextSpeedButton::SetLeftMargin(int margin) {
  if (margin == m_leftMargin) return;
  m_leftMargin = margin;
  update();
}

void TkvTextSpeedButton::SetTopMargin(int margin) {
  if (margin == m_topMargin) return;
  m_topMargin = margin;
  update();
}

void TkvTextSpeedButton::ActionChanged() {
  TkvCustomButton::ActionChanged();
  QAction* action = Action();
  if (!action) return;
  // A caption of the button's own (a symbol) stays; an empty one follows.
  if (m_caption.isEmpty() || m_captionFromAction) {
    SetCaption(action->text());
    m_captionFromAction = true;
  }
  // Click never flips the toggle itself. Triggering a checkable action changes its check mark, and
  // the action's signal brings the new state here; without CanToggle it stays false.
  if (action->isCheckable()) SetIsToggled(action->isChecked());
}

QColor TkvTextSpeedButton::TextColor() const {
  if (m_isToggled && !(Hot() && Pressed())) return m_fontColorToggled;
  return palette().color(QPalette::ButtonText);
}

void TkvTextSpeedButton::Click() {
  // Asked for before the base call, since a handler of the click may delete the button.
  update();
  TkvCustomButton::Click();
}

void TkvTextSpeedButton::DrawCaption(QPainter& painter, const QRect& rect, const QColor& color) const {
  if (IsSymbolFont(font()) && m_caption.size() == 1) {
    DrawSymbol(painter, rect, m_caption.at(0), QFontMetrics(font()).height() * 2 / 3, color);
    return;
  }
  painter.setPen(color);
  painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, m_caption);
}

void TkvTextSpeedButton::DrawButton(TkvCanvas& canvas) {
  TkvCustomButton::DrawButton(canvas);
  QPainter painter(&canvas.Image());
  const QRect client(0, 0, canvas.Width(), canvas.Height());
  const QColor fill = StateFill();
  const QColor border = StateBorder();
  if (m_roundBorder) {
    // Corner ellipse Height div 3 wide and high.
    const qreal radius = (client.height() / 3) / 2.0;
    // Not smoothed: a smoothed curve costs more than the rest of the face.
    painter.setPen(IsNoneColor(border) ? QPen(Qt::NoPen) : QPen(border, 1));
    painter.setBrush(IsNoneColor(fill) ? QBrush(Qt::NoBrush) : QBrush(fill));
    // The half-pixel inset puts the outline on pixel centres, so a pen of width 1 fills whole
    // pixels and stays inside the canvas. For a height of 22 the radius is 7 / 2.0 = 3.5.
    painter.drawRoundedRect(QRectF(client).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  } else {
    DrawFrameRect(painter, client, fill, border);
  }
  painter.setFont(font());
  QRect text = client.translated(m_leftMargin, m_topMargin);
  const bool enabled = isEnabled();
  const QColor color = TextColor();
  // The under copy must come first: the second, one pixel down and right, covers it and leaves
  // only an edge showing as relief.
  DrawCaption(painter, text, enabled ? DarkenQColor(color, 50) : palette().color(QPalette::Dark));
  text.translate(1, 1);
  DrawCaption(painter, text, enabled ? color : palette().color(QPalette::Light));
  if (hasFocus()) {
    // Shows where the keyboard is; the face outside this ring is unchanged.
    QPen ring(color, 1, Qt::DotLine);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    // drawRect paints one pixel beyond the rectangle's width and height, so -3 balances the 2: on
    // a 22-pixel face the ring runs from 2 to 19, two pixels from each edge.
    painter.drawRect(client.adjusted(2, 2, -3, -3));
  }
}
