// Shared steps of the controls' tests: real windows on the offscreen
// platform, driven with real mouse and key events.
#pragma once

#include <QCursor>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace kvtest {

// A top-level window away from the screen's corner, so that the cursor can be
// parked outside it.
inline std::unique_ptr<QWidget> MakeWindow(QSize size = QSize(300, 200)) {
  auto window = std::make_unique<QWidget>();
  window->setGeometry(QRect(QPoint(100, 100), size));
  return window;
}

inline void ShowWindow(QWidget* window) {
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

// Moves the cursor (with no button held) to a point of widget, or outside
// every window; the platform sends the enter and leave events.
inline void CursorTo(QWidget* widget, QPoint pos) { QTest::mouseMove(widget, pos); }
inline void CursorAway() {
  QCursor::setPos(QPoint(5, 5));
  QCoreApplication::processEvents();
}

inline QColor Pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y).toRgb(); }

}  // namespace kvtest
