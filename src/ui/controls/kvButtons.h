// Flat, colour-coded buttons of the player and sound panels and of the slider.
//
// A button is normal, hot (the mouse is over it), pressed (the left button
// went down on it and is held), or hot and pressed; each state has its fill
// and border colour. A click happens when the left button is released while
// the mouse is still over the button, or on Space or Enter while it has the
// keyboard focus. Everything here runs on the main thread.
#pragma once

#include <QAction>
#include <QBasicTimer>
#include <QColor>
#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "ui/controls/Canvas_kv.h"


class TkvCustomButton : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor Color READ Color WRITE SetColor)
  Q_PROPERTY(QColor ColorBorder READ ColorBorder WRITE SetColorBorder)
  Q_PROPERTY(QColor ColorHot READ ColorHot WRITE SetColorHot)
  Q_PROPERTY(QColor ColorHotBorder READ ColorHotBorder WRITE SetColorHotBorder)
  Q_PROPERTY(QColor ColorDown READ ColorDown WRITE SetColorDown)
  Q_PROPERTY(QColor ColorDownBorder READ ColorDownBorder WRITE SetColorDownBorder)
  Q_PROPERTY(bool PaintSuppressed READ PaintSuppressed WRITE SetPaintSuppressed)
  Q_PROPERTY(bool ShowHint READ ShowHint WRITE SetShowHint)
  Q_PROPERTY(QAction* Action READ Action WRITE SetAction)

 public:
  // How often the hover is checked against the cursor.
  static constexpr int HoverCheckMs = 50;

  explicit TkvCustomButton(QWidget* parent = nullptr);

  bool Hot() const { return m_hot; }
  bool Pressed() const { return m_pressed; }

  QColor Color() const { return m_color; }
  void SetColor(const QColor& color) { SetColour(m_color, color); }
  QColor ColorBorder() const { return m_colorBorder; }
  void SetColorBorder(const QColor& color) { SetColour(m_colorBorder, color); }
  QColor ColorHot() const { return m_colorHot; }
  void SetColorHot(const QColor& color) { SetColour(m_colorHot, color); }
  QColor ColorHotBorder() const { return m_colorHotBorder; }
  void SetColorHotBorder(const QColor& color) { SetColour(m_colorHotBorder, color); }
  QColor ColorDown() const { return m_colorDown; }
  void SetColorDown(const QColor& color) { SetColour(m_colorDown, color); }
  QColor ColorDownBorder() const { return m_colorDownBorder; }
  void SetColorDownBorder(const QColor& color) { SetColour(m_colorDownBorder, color); }

  // The fill and border of the current state.
  QColor StateFill() const;
  QColor StateBorder() const;

  // When set, the button draws nothing itself (the slider draws its thumb).
  bool PaintSuppressed() const { return m_paintSuppressed; }
  void SetPaintSuppressed(bool on);

  bool ShowHint() const { return m_showHint; }
  void SetShowHint(bool on) { m_showHint = on; }

  // The command a click runs. The button follows its enabled state, its
  // visibility and its hint (status tip, else tool tip) from then on.
  QAction* Action() const { return m_action; }
  void SetAction(QAction* action);

  // Shown below the button when a context menu is asked for.
  QMenu* PopupMenu() const { return m_popupMenu; }
  void SetPopupMenu(QMenu* menu) { m_popupMenu = menu; }

  // Clicked, then the action, if any, is triggered.
  virtual void Click();

  // Draws the face into canvas. The base draws nothing; it clears Hot when the
  // cursor is not over the button, so a leave that went unnoticed is mended.
  virtual void DrawButton(TkvCanvas& canvas);
  TkvCanvas& Canvas() { return m_canvas; }

 signals:
  // OnMouseDown: before the button takes the press.
  void MouseDown(QMouseEvent* event);
  // OnMouseMove
  void MouseMoved(QMouseEvent* event);
  // OnClick
  void Clicked();

 protected:
  // Takes what the action says; called when it is set and when it changes.
  virtual void ActionChanged();

  void MouseEnter();
  void MouseLeave();

  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

  bool CursorOver() const;

 private:
  void SetColour(QColor& field, const QColor& value);

  bool m_hot = false;
  bool m_pressed = false;
  bool m_paintSuppressed = false;
  bool m_showHint = true;
  QColor m_color;
  QColor m_colorBorder{Qt::black};
  QColor m_colorHot{Qt::black};
  QColor m_colorHotBorder{Qt::black};
  QColor m_colorDown{Qt::black};
  QColor m_colorDownBorder{Qt::black};
  QPointer<QAction> m_action;
  QMetaObject::Connection m_actionChanged;
  QPointer<QMenu> m_popupMenu;
  QBasicTimer m_hoverTimer;
  TkvCanvas m_canvas;
};

// The slider's thumb: a button with grip lines that reports how far it is
// dragged while pressed.
class TkvThumbButton : public TkvCustomButton {
  Q_OBJECT
  Q_PROPERTY(bool ShowGrip READ ShowGrip WRITE SetShowGrip)

 public:
  using DragHook = std::function<void(int dx, int dy)>;
  using ReleaseHook = std::function<void(TkvThumbButton* sender)>;

  explicit TkvThumbButton(QWidget* parent = nullptr);

  bool ShowGrip() const { return m_showGrip; }
  void SetShowGrip(bool on);
  // Grip lines run across the thumb's width (a vertical slider).
  bool GripHorizontal() const { return m_gripHorizontal; }
  void SetGripHorizontal(bool on);

  QPoint PressPoint() const { return m_pressPoint; }
  // While pressed, each move tells how far the cursor is from the press point.
  void SetOnDrag(DragHook hook) { m_onDrag = std::move(hook); }
  // After a press ends.
  void SetOnRelease(ReleaseHook hook) { m_onRelease = std::move(hook); }

  void DrawButton(TkvCanvas& canvas) override;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool m_showGrip = false;
  bool m_gripHorizontal = false;
  QPoint m_pressPoint;
  DragHook m_onDrag;
  ReleaseHook m_onRelease;
};

// A flat button that shows its caption as text, drawn twice for a soft
// relief. With CanToggle it can show a toggled state (the forms set it, or
// it follows a checkable action).
class TkvTextSpeedButton : public TkvCustomButton {
  Q_OBJECT
  Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
  Q_PROPERTY(bool CanToggle READ CanToggle WRITE SetCanToggle)
  Q_PROPERTY(bool IsToggled READ IsToggled WRITE SetIsToggled)
  Q_PROPERTY(QColor FontColorToggled READ FontColorToggled WRITE SetFontColorToggled)
  Q_PROPERTY(bool RoundBorder READ RoundBorder WRITE SetRoundBorder)
  Q_PROPERTY(int LeftMargin READ LeftMargin WRITE SetLeftMargin)
  Q_PROPERTY(int TopMargin READ TopMargin WRITE SetTopMargin)

 public:
  explicit TkvTextSpeedButton(QWidget* parent = nullptr);

  // The caption; "&" marks the accelerator. An empty caption takes the
  // action's. A caption in a symbol font ("Webdings") is drawn as the shape it
  // stands for, never as the letter.
  QString Caption() const { return m_caption; }
  void SetCaption(const QString& caption);

  bool CanToggle() const { return m_canToggle; }
  void SetCanToggle(bool on);
  // Stays false unless CanToggle.
  bool IsToggled() const { return m_isToggled; }
  void SetIsToggled(bool on);
  QColor FontColorToggled() const { return m_fontColorToggled; }
  void SetFontColorToggled(const QColor& color);
  bool RoundBorder() const { return m_roundBorder; }
  void SetRoundBorder(bool on);
  int LeftMargin() const { return m_leftMargin; }
  void SetLeftMargin(int margin);
  int TopMargin() const { return m_topMargin; }
  void SetTopMargin(int margin);

  // The caption's text colour in the current state.
  QColor TextColor() const;

  void Click() override;
  void DrawButton(TkvCanvas& canvas) override;

 signals:
  void Toggled(bool on);

 protected:
  void ActionChanged() override;

 private:
  void DrawCaption(QPainter& painter, const QRect& rect, const QColor& color) const;

  QString m_caption;
  bool m_captionFromAction = false;
  bool m_canToggle = false;
  bool m_isToggled = false;
  QColor m_fontColorToggled{Qt::black};
  bool m_roundBorder = false;
  int m_leftMargin = 0;
  int m_topMargin = 0;
};

// Whether a caption stands for a picture rather than a word: it is set in a
// symbol font, or it holds no letter or digit at all.
bool IsSymbolCaption(const QString& caption, const QFont& font);
