// The splash window: borderless, on top, centred, sized to its picture. It
// closes itself 30 s after start at the latest, within a second once told to,
// and hides at once when clicked.
#pragma once

#include <QBasicTimer>
#include <QPixmap>
#include <QWidget>

class TkvSplashForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr int CloseAtTick = 30;

  TkvSplashForm();

  // Closes on the next tick.
  void CloseSoon() { m_ticks = CloseAtTick - 1; }
  int Ticks() const { return m_ticks; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  static QPixmap MakePicture();

  QPixmap m_picture;
  QBasicTimer m_timer;
  int m_ticks = 0;
};
