#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace kvtest {

template <class Pred>
bool WaitFor(Pred pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace kvtest
