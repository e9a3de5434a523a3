// Program messages: the numbers broadcast between the services and windows.
// Their parameters and receivers are documented where each is handled.
#pragma once

#include <QEvent>
#include <QString>
#include <QtGlobal>

// One program message as its handler sees it. WParam and LParam are integers
// or pointers to objects; a text travels in Text, owned by the message, so a
// posted text can never dangle.
struct TkvMessage {
  quint32 Msg = 0;
  qintptr WParam = 0;
  qintptr LParam = 0;
  QString Text;
  qintptr Result = 0;
};

template <class T>
inline qintptr ToParam(T* pointer) {
  return reinterpret_cast<qintptr>(pointer);
}
template <class T>
inline T* FromParam(qintptr param) {
  return reinterpret_cast<T*>(param);
}

enum : quint32 {
  WM_QUERYENDSESSION = 0x11,
  WM_TIMER = 0x113,
  WM_DROPFILES = 0x233,
  WM_APPCOMMAND = 0x319,

  PM_FIRST = 0x410,
  PM_CHANGED = 0x410,
  PM_AFTERSHOW = 0x420,
  PM_SHUTDOWN = 0x431,
  PM_WINDOWSTATE = 0x433,
  PM_FADEOUT = 0x501,
  PM_FADENEXT = 0x502,
  PM_INTROEND = 0x507,
  PM_TRACKCHANGED = 0x601,
  PM_LISTCHANGED = 0x602,
  PM_PROVIDERCHANGED = 0x603,
  PM_CROSSFADERCHANGED = 0x604,
  PM_COMPRESSORCHANGED = 0x605,
  PM_EQUALIZERCHANGED = 0x606,
  PM_GRIDGROUPED = 0x610,
  PM_GRIDFILTERED = 0x611,
  PM_GRIDSELECTION = 0x612,
  PM_VISLISTREADY = 0x614,
  PM_ACTIVEVIEW = 0x615,
  PM_TAGSREFRESHED = 0x616,
  PM_SETTINGSCHANGED = 0x620,
  PM_SETTINGSSAVED = 0x621,
  PM_TAGSETTINGSCHANGED = 0x622,
  PM_STATUSTEXT = 0x650,
  PM_TASKTEXT = 0x651,
  PM_TAGSTATE = 0x652,
  PM_PROGRESS = 0x653,
  PM_ENGINESTATE = 0x701,
  PM_VOLUME = 0x702,
  PM_POSITION = 0x703,
  PM_ENCODESTART = 0x725,
  PM_ENCODEPROGRESS = 0x726,
  PM_ENCODEDONE = 0x727,
  PM_ENCODEFAILED = 0x728,
  PM_CHANNELNEW = 0x750,
  PM_CHANNELFREE = 0x751,
  PM_CHANNELPLAY = 0x752,
  PM_CHANNELEND = 0x753,
  PM_AUTOMATION = 0x852,
  PM_LAST = 0x852,
};

// The event that carries a program message; its event type is the message
// number.
class TkvMessageEvent : public QEvent {
 public:
  explicit TkvMessageEvent(const TkvMessage& message)
      : QEvent(static_cast<QEvent::Type>(message.Msg)), Message(message) {}
  TkvMessage Message;

  static bool IsProgramMessage(const QEvent* event) {
    const int type = event->type();
    return type >= int(PM_FIRST) && type <= int(PM_LAST) &&
           dynamic_cast<const TkvMessageEvent*>(event) != nullptr;
  }
};
