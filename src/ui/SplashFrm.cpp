/*
 * Draws the splash picture once, before the window takes its size from it, and then only copies it
 * to the screen. A one-second timer counts ticks and closes the window at CloseAtTick; a click
 * merely hides it, so the ticks go on until that close. Closing deletes the object, so it must be
 * created with new.
 */
#include "ui/SplashFrm.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QTimerEvent>

#include "Version_kv.h"

TkvSplashForm::TkvSplashForm()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_picture(MakePicture()) {
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedSize(m_picture.size());
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // On an area of 1920 x 1040 at the origin this gives (959, 519) - (199, 109) = (760, 410).
    move(area.center() - rect().center());
  }
  m_timer.start(1000, this);
}

QPixmap TkvSplashForm::MakePicture() {
  QPixmap picture(400, 220);
  QPainter p(&picture);
  QLinearGradient background(0, 0, 0, picture.height());
  background.setColorAt(0, QColor(0, 83, 166));
  background.setColorAt(1, QColor(10, 20, 40));
  p.fillRect(picture.rect(), background);
  p.setPen(Qt::white);
  QFont title = p.font();
  title.setPointSize(32);
  title.setBold(true);
  p.setFont(title);
  p.drawText(picture.rect().adjusted(0, 0, 0, -40), Qt::AlignCenter, QStringLiteral("KivoV2"));
  QFont small = p.font();
  small.setPointSize(9);
  small.setBold(false);
  p.setFont(small);
  p.drawText(picture.rect().adjusted(12, 0, -12, -12), Qt::AlignRight | Qt::AlignBottom,
             QStringLiteral("Version %1").arg(QLatin1String(KIVO_VERSION_TEXT)));
  return picture;
}

void TkvSplashForm::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, m_picture);
}

void TkvSplashForm::mousePressEvent(QMouseEvent*) { hide(); }

void TkvSplashForm::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timer.timerId()) return QWidget::timerEvent(event);
  // After CloseSoon the counter stands at 29, so the next tick makes it 30.
  if (++m_ticks >= CloseAtTick) {
    m_timer.stop();
    close();
  }
}
