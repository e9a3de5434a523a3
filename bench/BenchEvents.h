// Running the program's event loop for a while in a benchmark.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace kvbench {

// Delivers events for about ms milliseconds, with short sleeps between, so
// that timers and posted messages run as in the program.
inline void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
}

}  // namespace kvbench
