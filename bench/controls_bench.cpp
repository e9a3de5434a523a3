// The cost of painting the program's own slider and text button, beside a
// plain QSlider and QPushButton of the same size painted the same way in the
// same run: each widget renders itself into an image 1,000 times, the best of
// nine rounds counts. Goal: within 2 times the toolkit's own control.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QSlider>

#include <algorithm>
#include <cstdio>

#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvButtons.h"

namespace {

constexpr int kPaints = 1000;
constexpr int kRounds = 9;

// Milliseconds for kPaints renderings of widget.
double PaintTime(QWidget& widget, QImage& image) {
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kPaints; ++i) widget.render(&image);
  return timer.nsecsElapsed() / 1e6;
}

QImage Surface(const QWidget& widget) {
  QImage image(widget.size() * widget.devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(widget.devicePixelRatio());
  return image;
}

// Rounds alternate between the two, so that a busy moment of the machine
// weighs on both alike; the best round of each counts.
void Compare(const char* what, QWidget& ours, QWidget& reference) {
  QImage a = Surface(ours);
  QImage b = Surface(reference);
  double bestOurs = 1e300, bestReference = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    bestOurs = std::min(bestOurs, PaintTime(ours, a));
    bestReference = std::min(bestReference, PaintTime(reference, b));
  }
  std::printf("  %-12s %8.2f ms, reference %8.2f ms, ratio %.2f (goal: at most 2)\n", what, bestOurs,
              bestReference, bestOurs / bestReference);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QWidget window;
  window.resize(300, 100);

  TkvSlider slider(&window);
  slider.setGeometry(10, 10, 100, 10);
  slider.SetPosition(20);
  QSlider qslider(Qt::Horizontal, &window);
  qslider.setGeometry(10, 30, 100, 10);
  qslider.setRange(0, 50);
  qslider.setValue(20);

  TkvTextSpeedButton button(&window);
  button.setGeometry(150, 10, 60, 24);
  button.SetCaption(QStringLiteral("&Play"));
  button.SetRoundBorder(true);
  QPushButton qbutton(QStringLiteral("&Play"), &window);
  qbutton.setGeometry(150, 40, 60, 24);

  window.show();
  QCoreApplication::processEvents();
  std::printf("Painting %d times into an image (best of %d rounds):\n", kPaints, kRounds);
  Compare("slider", slider, qslider);
  Compare("text button", button, qbutton);
  return 0;
}
