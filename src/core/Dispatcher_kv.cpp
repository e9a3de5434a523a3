#include "core/Dispatcher_kv.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <condition_variable>

// One send from another thread: the receivers in registration order, served
// by the main thread one after the other.
struct TkvDispatcher::SendRequest {
  std::vector<QPointer<QObject>> targets;
  TkvMessage message;
  std::mutex mutex;
  std::condition_variable progress;
  size_t delivered = 0;

  void Delivered() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++delivered;
    }
    progress.notify_all();
  }
};

TkvDispatcher& Dispatcher() {
  static TkvDispatcher dispatcher;
  return dispatcher;
}

namespace {
bool OnMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}
}  // namespace

int TkvDispatcher::IndexOf(QObject* handle) const {
  QReadLocker locker(&m_lock);
  return m_handles.indexOf(handle);
}

void TkvDispatcher::LockForWrite() {
  if (!OnMainThread()) {
    m_lock.lockForWrite();
    return;
  }
  // A sender on another thread may hold the read lock while it waits for one
  // of our receivers: serve it instead of blocking.
  while (!m_lock.tryLockForWrite(2)) ProcessPendingSends();
}

void TkvDispatcher::Register(QObject* handle, const QString& name) {
  if (!handle) return;
  LockForWrite();
  if (!m_handles.contains(handle)) {
    m_handles.append(handle);
    m_names.append(name);
  }
  m_lock.unlock();
}

void TkvDispatcher::Rename(QObject* handle, const QString& name) {
  LockForWrite();
  const int i = m_handles.indexOf(handle);
  if (i >= 0) m_names[i] = name;
  m_lock.unlock();
}

void TkvDispatcher::Unregister(QObject* handle) {
  LockForWrite();
  const int i = m_handles.indexOf(handle);
  if (i >= 0) {
    m_handles.remove(i);
    m_names.removeAt(i);
  }
  m_lock.unlock();
}

int TkvDispatcher::Count() const {
  QReadLocker locker(&m_lock);
  return m_handles.size();
}

QStringList TkvDispatcher::Names() const {
  QReadLocker locker(&m_lock);
  return m_names;
}

void TkvDispatcher::PostToAll(const TkvMessage& message) {
  QReadLocker locker(&m_lock);
  for (QObject* handle : m_handles)
    QCoreApplication::postEvent(handle, new TkvMessageEvent(message));
}

void TkvDispatcher::SendToAll(const TkvMessage& message) {
  if (OnMainThread()) {
    // Handlers may register or free receivers: deliver to a snapshot, skipping
    // those that are gone by their turn.
    QVector<QPointer<QObject>> receivers;
    {
      QReadLocker locker(&m_lock);
      receivers.reserve(m_handles.size());
      for (QObject* handle : m_handles) receivers.append(handle);
    }
    for (const QPointer<QObject>& receiver : receivers) {
      if (!receiver || IndexOf(receiver) < 0) continue;
      TkvMessageEvent event(message);
      QCoreApplication::sendEvent(receiver, &event);
    }
    return;
  }
  QReadLocker locker(&m_lock);
  if (m_handles.isEmpty()) return;
  auto request = std::make_shared<SendRequest>();
  // The receivers cannot go away meanwhile: leaving the bus needs the write
  // lock, which this read lock holds off.
  request->targets.assign(m_handles.cbegin(), m_handles.cend());
  request->message = message;
  {
    std::lock_guard<std::mutex> guard(m_pendingMutex);
    m_pending.push_back(request);
  }
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [this] { ProcessPendingSends(); }, Qt::QueuedConnection);
  // Each receiver gets its own time-out; one that hangs costs at most that.
  std::unique_lock<std::mutex> lock(request->mutex);
  for (size_t i = 0; i < request->targets.size(); ++i)
    request->progress.wait_for(lock, std::chrono::milliseconds(SendTimeoutMs),
                               [&request, i] { return request->delivered > i; });
}

void TkvDispatcher::ProcessPendingSends() {
  for (;;) {
    std::shared_ptr<SendRequest> request;
    {
      std::lock_guard<std::mutex> guard(m_pendingMutex);
      if (m_pending.empty()) return;
      request = m_pending.front();
      m_pending.pop_front();
    }
    for (const QPointer<QObject>& target : request->targets) {
      if (target) {
        TkvMessageEvent event(request->message);
        QCoreApplication::sendEvent(target, &event);
      }
      request->Delivered();
    }
  }
}

void RegisterWindow(QObject* handle, const QString& name) { Dispatcher().Register(handle, name); }
void UnregisterWindow(QObject* handle) { Dispatcher().Unregister(handle); }

void PostToAll(quint32 message, qintptr wParam, qintptr lParam) {
  Dispatcher().PostToAll({message, wParam, lParam, QString(), 0});
}
void PostToAll(quint32 message, qintptr wParam, const QString& text) {
  Dispatcher().PostToAll({message, wParam, 0, text, 0});
}
void SendToAll(quint32 message, qintptr wParam, qintptr lParam) {
  Dispatcher().SendToAll({message, wParam, lParam, QString(), 0});
}
void SendToAll(quint32 message, qintptr wParam, const QString& text) {
  Dispatcher().SendToAll({message, wParam, 0, text, 0});
}
