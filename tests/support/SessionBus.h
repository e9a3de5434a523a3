// A private D-Bus session bus for tests: a dbus-daemon in a folder of its own,
// stopped by process id. Start() points this process (and every program it
// starts afterwards) at it; call it before anything in the process touches
// the session bus.
#pragma once

#include <QString>

#include <memory>

class QProcess;

namespace kvtest {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool Start();
  void Stop();
  QString Address() const { return m_address; }

 private:
  QString m_address;
  std::unique_ptr<QProcess> m_daemon;
};

}  // namespace kvtest
