// The off-screen surface through which the program's own controls draw, so
// that a face is composed whole and copied to the screen in one piece, and the
// colour rules those controls share.
//
// Everything here runs on the main thread.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

// A surface of a given size in logical pixels, held at a device pixel ratio so
// that it stays crisp on high-density screens. Linked to a control, it follows
// that control's size and ratio.
class TkvCanvas : public QObject {
  Q_OBJECT

 public:
  TkvCanvas() = default;
  ~TkvCanvas() override;

  // Makes the surface width x height logical pixels at the linked control's
  // ratio (1 when unlinked). The content is undefined afterwards.
  void SetSize(int width, int height);
  void SetSize(int width, int height, qreal devicePixelRatio);
  // Follows the control's size from now on; nullptr only lets go of the old
  // one. The control's own resize handling still runs first.
  void Link(QWidget* control);
  QWidget* Linked() const { return m_linked; }

  QImage& Image() { return m_image; }
  const QImage& Image() const { return m_image; }
  int Width() const;
  int Height() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QImage m_image;
  QPointer<QWidget> m_linked;
};

// clNone: a colour that is not drawn at all. An invalid or fully transparent
// QColor stands for it.
inline QColor NoneColor() { return QColor(Qt::transparent); }
inline bool IsNoneColor(const QColor& color) { return !color.isValid() || color.alpha() == 0; }

// Each channel at percent per cent of its value, as the core helper rounds it;
// clNone stays clNone.
QColor DarkenQColor(const QColor& color, int percent);

// Rounding of the controls' geometry: to the nearest integer, halves to even.
int RoundEven(double value);

class QPainter;
class QRect;

// A rectangle with a one-pixel border, as the controls draw their faces; either
// colour may be clNone, which leaves that part undrawn.
void DrawFrameRect(QPainter& painter, const QRect& rect, const QColor& fill, const QColor& border);
