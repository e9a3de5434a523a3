// The message bus: the registered receivers (service objects and program
// windows, all living on the main thread) to which any thread can broadcast a
// program message.
//
// PostToAll queues the message for every receiver and returns at once.
// SendToAll delivers it to every receiver in registration order and returns
// after the last: directly when called on the main thread; from another
// thread it waits at most 500 ms per receiver, after which the message is
// still delivered but the sender goes on. While the main thread waits to
// register or unregister, it runs the messages sent to it meanwhile, so a
// sender holding the bus never deadlocks with it.
#pragma once

#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVector>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Messages_kv.h"

class TkvDispatcher {
 public:
  static constexpr int SendTimeoutMs = 500;

  TkvDispatcher() = default;
  TkvDispatcher(const TkvDispatcher&) = delete;
  TkvDispatcher& operator=(const TkvDispatcher&) = delete;

  // Position of the receiver in registration order, or -1.
  int IndexOf(QObject* handle) const;
  // Appends the receiver unless it is registered already.
  void Register(QObject* handle, const QString& name);
  // Changes the name a receiver is registered under, keeping its place.
  void Rename(QObject* handle, const QString& name);
  // Removes the receiver, keeping the others in order; unknown ones are ignored.
  void Unregister(QObject* handle);

  void PostToAll(const TkvMessage& message);
  void SendToAll(const TkvMessage& message);

  int Count() const;
  QStringList Names() const;

  // Runs the messages other threads sent to main-thread receivers. Called from
  // the event loop and while the main thread waits for the bus.
  void ProcessPendingSends();

 private:
  struct SendRequest;
  void LockForWrite();

  mutable QReadWriteLock m_lock;
  QVector<QObject*> m_handles;
  QStringList m_names;

  std::mutex m_pendingMutex;
  std::deque<std::shared_ptr<SendRequest>> m_pending;
};

// The one dispatcher, created on first use.
TkvDispatcher& Dispatcher();

void RegisterWindow(QObject* handle, const QString& name);
void UnregisterWindow(QObject* handle);

void PostToAll(quint32 message, qintptr wParam = 0, qintptr lParam = 0);
void PostToAll(quint32 message, qintptr wParam, const QString& text);
void SendToAll(quint32 message, qintptr wParam = 0, qintptr lParam = 0);
void SendToAll(quint32 message, qintptr wParam, const QString& text);
