/*
 * Gives the program's objects their shared life cycle: a place on the message bus, stored
 * settings, numbered timers and a handler table. The constructor registers the object, and
 * AfterConstruction, which must run once the most derived constructor is done, loads the settings
 * and opens the way for change messages. Posted messages and timer ticks both pass through
 * Dispatch to WndProc, which looks up the handler. BeforeDestruction saves and leaves the bus
 * while the object is still whole.
 */
#include "core/Classes_kv.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimerEvent>

#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"

EKivoError::EKivoError(const QString& message) : std::runtime_error(message.toStdString()) {}

void TkvObjectDeleter::operator()(TKivoObject* object) const {
  if (!object) return;
  // Must precede delete: inside the base destructor the derived part, with its properties and
  // fields, is already gone and could not be saved.
  object->BeforeDestruction();
  delete object;
}

TKivoObject::TKivoObject(bool unlisted) : m_unlisted(unlisted) {
  // Handlers run on the main thread whichever thread made the object.
  if (QCoreApplication* app = QCoreApplication::instance())
    if (thread() != app->thread()) moveToThread(app->thread());
  if (!m_unlisted) {
    RegisterWindow(this, QString::fromLatin1(metaObject()->className()));
    m_registered = true;
  }
  SetHandler(PM_SETTINGSCHANGED, [this](TkvMessage&) { SaveSettings(); });
  SetHandler(PM_SHUTDOWN, [this](TkvMessage& message) {
    if (m_finalized) return;
    try {
      Finalize();
    } catch (const std::exception& e) {
      const QString text = QString::fromUtf8(e.what());
      Log(QStringLiteral("Error! Settings of %1 not saved: %2").arg(m_settingsName, text),
          QStringLiteral("Helper"));
      // The sender may pass a list that collects failures from all objects. Without one the
      // exception travels on to the caller.
      auto* failures = FromParam<TkvSaveFailures>(message.LParam);
      if (!failures) throw;
      failures->Texts.append(text);
    }
  });
  SetHandler(PM_CHANGED, [this](TkvMessage&) { ApplyChanges(); });
}

TKivoObject::~TKivoObject() {
  // Normally BeforeDestruction has left the bus already; an object freed
  // without the deleter must not stay registered.
  if (m_registered) UnregisterWindow(this);
}

void TKivoObject::AfterConstruction() {
  // The class name is only complete now that every constructor has run.
  const QString className = QString::fromLatin1(metaObject()->className());
  if (m_registered) Dispatcher().Rename(this, className);
  // Drops the first letter: TkvMprisHelper gets the section name "kvMprisHelper".
  if (m_settingsName.isEmpty()) m_settingsName = className.mid(1);
  if (m_persistent) {
    try {
      LoadSettings();
    } catch (const std::exception& e) {
      // A damaged section keeps what loaded before the damage and the defaults
      // for the rest; the program still starts.
      ShowError(QString::fromUtf8(e.what()), false);
      Log(QStringLiteral("Error! Settings of %1 not loaded: %2")
              .arg(m_settingsName, QString::fromUtf8(e.what())),
          QStringLiteral("Helper"));
    }
  }
  // Until this point Changed() does nothing, so setters called during loading post no messages;
  // the single call below covers them all.
  m_constructing = false;
  Changed();
}

void TKivoObject::BeforeDestruction() {
  if (!m_finalized) {
    try {
      Finalize();
    } catch (const std::exception& e) {
      ShowError(QString::fromUtf8(e.what()), false);
      Log(QStringLiteral("Error! Settings of %1 not saved: %2")
              .arg(m_settingsName, QString::fromUtf8(e.what())),
          QStringLiteral("Helper"));
    }
  }
  if (m_registered) {
    UnregisterWindow(this);
    m_registered = false;
  }
  for (int qtId : std::as_const(m_timers)) killTimer(qtId);
  m_timers.clear();
}

void TKivoObject::Finalize() {
  if (m_finalized) return;
  // Set before saving, so a save that failed at shutdown is not tried again by BeforeDestruction.
  m_finalized = true;
  SaveSettings();
}

bool TKivoObject::LoadSettings() { return LoadProperties(this, m_settingsName); }

void TKivoObject::SaveSettings() {
  if (!m_persistent) return;
  SaveProperties(this, m_settingsName);
  PostToAll(PM_SETTINGSSAVED);
}

void TKivoObject::BeginUpdate() { ++m_updateCount; }

void TKivoObject::EndUpdate() {
  // With two nested BeginUpdate calls the count goes 2, 1, 0, and only the outermost EndUpdate
  // posts PM_CHANGED.
  if (m_updateCount > 0) --m_updateCount;
  Changed();
}

void TKivoObject::Changed() {
  if (m_constructing || m_updateCount != 0) return;
  // Posted, not called, so ApplyChanges runs later from the event loop. Qt takes ownership of the
  // event.
  QCoreApplication::postEvent(this, new TkvMessageEvent(TkvMessage{PM_CHANGED, 0, 0, {}, 0}));
}

void TKivoObject::SetHandler(quint32 message, Handler handler) {
  m_handlers.insert(message, std::move(handler));
}

void TKivoObject::WndProc(TkvMessage& message) {
  // Answered before the lookup, so a handler set for this message would never run.
  if (message.Msg == WM_QUERYENDSESSION) {
    message.Result = 1;
    return;
  }
  const auto it = m_handlers.constFind(message.Msg);
  if (it == m_handlers.cend()) {
    message.Result = 0;
    return;
  }
  // A copy: the handler may replace itself.
  const Handler handler = it.value();
  handler(message);
}

void TKivoObject::Dispatch(TkvMessage& message) {
  try {
    WndProc(message);
  } catch (const std::exception& e) {
    // No exception may cross the event loop; show it as the toolkit would.
    ShowError(QString::fromUtf8(e.what()), true);
  }
}

bool TKivoObject::event(QEvent* event) {
  if (TkvMessageEvent::IsProgramMessage(event)) {
    Dispatch(static_cast<TkvMessageEvent*>(event)->Message);
    return true;
  }
  return QObject::event(event);
}

void TKivoObject::SetTimer(int id, int intervalMs) {
  // Reusing an id replaces the old timer; otherwise its Qt timer would go on running with no entry
  // to stop it by.
  KillTimer(id);
  const int qtId = startTimer(intervalMs, Qt::PreciseTimer);
  if (qtId != 0) m_timers.insert(id, qtId);
}

void TKivoObject::KillTimer(int id) {
  const auto it = m_timers.find(id);
  if (it == m_timers.end()) return;
  killTimer(it.value());
  m_timers.erase(it);
}

void TKivoObject::timerEvent(QTimerEvent* event) {
  for (auto it = m_timers.cbegin(); it != m_timers.cend(); ++it) {
    if (it.value() == event->timerId()) {
      // The id is copied into the message and the loop is left right after Dispatch, because the
      // handler may call KillTimer and invalidate the iterator.
      TkvMessage message{WM_TIMER, it.key(), 0, {}, 0};
      Dispatch(message);
      return;
    }
  }
  QObject::timerEvent(event);
}
