// Waiting for windows that free themselves when they close.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "support/TestEnv.h"

namespace kvtest {

// Whether the window is gone within the time. Outside a running event loop
// (as in a test) its deferred deletion is run here.
template <class T>
bool Gone(const QPointer<T>& window, int timeoutMs = 5000) {
  return WaitFor(
      [&window] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return window.isNull();
      },
      timeoutMs);
}

}  // namespace kvtest
