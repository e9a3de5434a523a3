// Flat panels and labels of the player and sound panels.
//
// Everything here runs on the main thread.
#pragma once

#include <QLabel>
#include <QWidget>

#include <functional>

class QPainter;

// A panel without bevels or caption. It does not erase its background: either
// its paint hook paints all of it, or the panel fills it in its palette's
// button colour. Children are always clipped out of its painting.
class TkvPanel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool DoubleBuffered READ DoubleBuffered WRITE SetDoubleBuffered)

 public:
  using PaintHook = std::function<void(TkvPanel* sender, QPainter& painter)>;

  explicit TkvPanel(QWidget* parent = nullptr);

  // Qt composes every widget in its backing store, so painting is always
  // double-buffered; the flag is kept for the forms that store it.
  bool DoubleBuffered() const { return m_doubleBuffered; }
  void SetDoubleBuffered(bool on) { m_doubleBuffered = on; }

  // When set, the hook alone paints the panel.
  void SetOnPaint(PaintHook hook);

 signals:
  void MouseEnter(TkvPanel* sender);
  void MouseLeave(TkvPanel* sender);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  PaintHook m_onPaint;
  bool m_doubleBuffered = false;
};

// A label whose text, when AutoSize is off and it does not fit, ends in an
// ellipsis; with AutoSize on the label takes the size of its whole text.
class TkvLabel : public QLabel {
  Q_OBJECT
  Q_PROPERTY(bool AutoSize READ AutoSize WRITE SetAutoSize)

 public:
  explicit TkvLabel(QWidget* parent = nullptr);
  explicit TkvLabel(const QString& text, QWidget* parent = nullptr);

  bool AutoSize() const { return m_autoSize; }
  void SetAutoSize(bool on);

  // Hides QLabel::setText so that an auto-sized label follows its text.
  void setText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool m_autoSize = true;
};
