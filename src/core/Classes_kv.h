// The base of every long-lived service object, and the program's base
// exception.
//
// A TKivoObject lives on the main thread. It registers itself with the
// dispatcher (unless it is unlisted) so that program messages broadcast by any
// thread reach its handlers, which always run on the main thread. It loads its
// settings right after construction, saves them once when finalized, and folds
// bursts of changes into one ApplyChanges run from the event loop.
//
// Objects are made with TKivoObject::Create<T>(...), which runs the step after
// construction (loading the settings, posting the first PM_CHANGED), and are
// freed through the returned TkvObjectPtr, which finalizes them before their
// destructors run.
#pragma once

#include <QEvent>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

#include "core/Messages_kv.h"

// The program's base exception; the message is fit to show to the user.
class EKivoError : public std::runtime_error {
 public:
  explicit EKivoError(const QString& message);
  QString Message() const { return QString::fromUtf8(what()); }
};

// What the core passes in lParam of PM_SHUTDOWN: each object whose settings
// cannot be saved logs it and adds its text here instead of showing a box, so
// that the user hears of it once and the shutdown goes on.
struct TkvSaveFailures {
  QStringList Texts;
};

class TKivoObject;

struct TkvObjectDeleter {
  void operator()(TKivoObject* object) const;
};
template <class T>
using TkvObjectPtr = std::unique_ptr<T, TkvObjectDeleter>;

class TKivoObject : public QObject {
  Q_OBJECT

 public:
  ~TKivoObject() override;

  template <class T, class... Args>
  static TkvObjectPtr<T> Create(Args&&... args) {
    TkvObjectPtr<T> object(new T(std::forward<Args>(args)...));
    object->AfterConstruction();
    return object;
  }

  // The object itself stands for its hidden window: broadcasts are addressed
  // to it.
  QObject* Handle() { return this; }

  QString SettingsName() const { return m_settingsName; }
  bool Persistent() const { return m_persistent; }
  bool Constructing() const { return m_constructing; }
  bool Finalized() const { return m_finalized; }
  bool Unlisted() const { return m_unlisted; }
  int UpdateCount() const { return m_updateCount; }

  // Saves the settings once; later calls do nothing.
  virtual void Finalize();
  // Settings are still read but never written (tools that borrow a service).
  void DisableSaving() { m_persistent = false; }
  // Applies changed properties; run from the event loop on PM_CHANGED.
  virtual void ApplyChanges() {}
  // Reads the settings from the section SettingsName(); false when the section
  // does not exist.
  virtual bool LoadSettings();
  // Writes the settings to the section SettingsName() when persistent, then
  // posts PM_SETTINGSSAVED.
  virtual void SaveSettings();

  void BeginUpdate();
  void EndUpdate();
  // Posts PM_CHANGED to this object unless constructing or inside
  // BeginUpdate/EndUpdate. Every call posts one message.
  void Changed();

  // Handles one program message (or WM_TIMER with the timer identifier in
  // WParam): runs the handler set for its number, or answers 0.
  virtual void WndProc(TkvMessage& message);

  // Called by Create after the most derived constructor; the object stays
  // "constructing" until it ends.
  virtual void AfterConstruction();
  // Called by the deleter before any destructor runs: finalizes unless
  // finalized, then leaves the dispatcher.
  virtual void BeforeDestruction();

 protected:
  // unlisted: never registered with the dispatcher, receives no broadcasts.
  explicit TKivoObject(bool unlisted = false);

  void SetSettingsName(const QString& name) { m_settingsName = name; }
  void SetPersistent(bool persistent) { m_persistent = persistent; }

  using Handler = std::function<void(TkvMessage&)>;
  // Sets the handler of a message number, replacing one that a base class set;
  // a subclass that wants the base behaviour too calls it itself.
  void SetHandler(quint32 message, Handler handler);
  template <class C>
  void SetHandler(quint32 message, void (C::*method)(TkvMessage&)) {
    C* self = static_cast<C*>(this);
    SetHandler(message, [self, method](TkvMessage& m) { (self->*method)(m); });
  }
  Handler HandlerFor(quint32 message) const { return m_handlers.value(message); }

  // Timers keyed by the object's own identifiers; each tick arrives as WM_TIMER
  // with the identifier in WParam. Setting a running timer restarts it.
  void SetTimer(int id, int intervalMs);
  void KillTimer(int id);
  bool TimerActive(int id) const { return m_timers.contains(id); }

  bool event(QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void Dispatch(TkvMessage& message);

  QString m_settingsName;
  bool m_persistent = false;
  bool m_constructing = true;
  bool m_finalized = false;
  bool m_unlisted = false;
  bool m_registered = false;
  int m_updateCount = 0;
  QHash<quint32, Handler> m_handlers;
  QHash<int, int> m_timers;  // own identifier -> toolkit timer id
};
