#include "audio/CrossFader_kv.h"

#include <QCoreApplication>

#include <algorithm>
#include <mutex>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Singletons_kv.h"

// The receiver of the position syncs. A sync may already be on its way on
// the layer's sync thread while the cross-fader goes, so the callbacks hold
// this box rather than the object, and find it empty then.
struct TkvCrossFader::Mailbox {
  std::mutex Lock;
  QObject* Receiver = nullptr;
};

namespace {

// What a position sync of the cross-fader does when playback passes it: post
// its code back, the channel in wParam and the sync data in lParam.
kva::SyncFn PostCode(std::shared_ptr<TkvCrossFader::Mailbox> box, quint32 code);

}  // namespace

TkvCrossFader::TkvCrossFader() : m_mailbox(std::make_shared<Mailbox>()) {
  SetSettingsName(QStringLiteral("CrossFader"));
  SetPersistent(true);
  m_mailbox->Receiver = this;
  SetHandler(PM_CHANNELNEW, &TkvCrossFader::OnChannelNew);
  SetHandler(PM_CHANNELPLAY, &TkvCrossFader::OnChannelPlay);
  SetHandler(PM_FADEOUT, &TkvCrossFader::OnFadeOut);
  SetHandler(PM_FADENEXT, &TkvCrossFader::OnFadeNext);
  SetHandler(PM_POSITION, &TkvCrossFader::OnPosition);
  SetHandler(WM_TIMER, &TkvCrossFader::OnTimer);
  SetHandler(PM_CHANNELFREE, &TkvCrossFader::OnChannelFree);
  SetHandler(PM_CHANNELEND, &TkvCrossFader::OnChannelEnd);
}

TkvCrossFader::~TkvCrossFader() {
  {
    std::lock_guard lock(m_mailbox->Lock);
    m_mailbox->Receiver = nullptr;
  }
  for (Slot& slot : m_slots) RemoveSyncs(slot);
}

// ---------------------------------------------------------------------------
// Settings

void TkvCrossFader::SetInt(int& field, int value, int low, int high) {
  value = std::clamp(value, low, high);
  if (value == field) return;
  field = value;
  Changed();
}

void TkvCrossFader::SetBool(bool& field, bool value) {
  if (value == field) return;
  field = value;
  Changed();
}

void TkvCrossFader::SetFadeInTime(int seconds) { SetInt(m_fadeInTime, seconds, 0, MaxTime); }
void TkvCrossFader::SetFadeOutTime(int seconds) { SetInt(m_fadeOutTime, seconds, 0, MaxTime); }
void TkvCrossFader::SetOverlapTime(int seconds) { SetInt(m_overlapTime, seconds, 0, MaxTime); }
void TkvCrossFader::SetSmartMode(bool value) { SetBool(m_smartMode, value); }
void TkvCrossFader::SetTreshHold(int value) { SetInt(m_treshHold, value, MinTreshHold, MaxTreshHold); }
void TkvCrossFader::SetPeriod(int value) { SetInt(m_period, value, MinPeriod, MaxPeriod); }
void TkvCrossFader::SetActive(bool value) { SetBool(m_active, value); }

void TkvCrossFader::ApplyChanges() {
  DisarmSyncs(m_current);
  ArmSyncs(m_current);
  PostToAll(PM_CROSSFADERCHANGED);
}

// ---------------------------------------------------------------------------
// Syncs

namespace {

kva::SyncFn PostCode(std::shared_ptr<TkvCrossFader::Mailbox> box, quint32 code) {
  return [box = std::move(box), code](kva::Handle, kva::Handle channel, std::uint32_t data, const std::string&) {
    std::lock_guard lock(box->Lock);
    if (box->Receiver)
      QCoreApplication::postEvent(box->Receiver,
                                  new TkvMessageEvent(TkvMessage{code, qintptr(channel), qintptr(data), {}, 0}));
  };
}

// Reversed channels run their positions down; live ones have no end to
// listen for (a station whose address ends in ".mp3" opens as a file).
bool ReversedOrLive(kva::Handle channel) {
  kva::ChannelInfo info;
  return kva::ChannelGetInfo(channel, info) && (info.Reverse || info.Live);
}

}  // namespace

// Only files of a known length played forwards are cross-faded: radio and
// CD streams say so in their facts.
bool TkvCrossFader::MayCrossFade(kva::Handle channel) const {
  if (!PlayingTrack().CrossFadeAllowed() || PlayingTrack().Duration() <= 0 || Player().BackWards()) return false;
  return channel != 0 && !ReversedOrLive(channel);
}

void TkvCrossFader::ArmSyncs(int slot) {
  Slot& s = m_slots[Index(slot)];
  RemoveSyncs(s);
  if (!m_active || m_smartMode || s.Channel == 0 || !MayCrossFade(s.Channel)) return;
  const qint64 duration = PlayingTrack().Duration();
  // A time that does not fall inside the track is left out: a fade-out
  // longer than the track would silence it from its start, and an overlap as
  // long as the track would start the next one at once, and so every track
  // after it. Without the overlap the track ends and the next follows as
  // usual; a zero overlap is the same.
  auto set = [&](int seconds, quint32 code) -> kva::Handle {
    if (seconds <= 0 || duration - seconds <= 0) return 0;
    const std::int64_t bytes = kva::ChannelSecondsToBytes(s.Channel, double(duration - seconds));
    if (bytes < 0) return 0;
    return kva::ChannelSetSync(s.Channel, kva::SyncType::Position, bytes, PostCode(m_mailbox, code));
  };
  s.FadeOutSync = set(m_fadeOutTime, PM_FADEOUT);
  s.NextSync = set(m_overlapTime, PM_FADENEXT);
}

void TkvCrossFader::RemoveSyncs(Slot& slot) {
  for (kva::Handle* sync : {&slot.FadeOutSync, &slot.NextSync}) {
    if (*sync != 0 && slot.Channel != 0) kva::ChannelRemoveSync(slot.Channel, *sync);
    *sync = 0;
  }
}

void TkvCrossFader::DisarmSyncs(int slot) {
  KillTimer(TimerSmartCheck);
  m_armed = false;
  RemoveSyncs(m_slots[Index(slot)]);
}

void TkvCrossFader::PostToSelf(quint32 message, qintptr wParam, qintptr lParam) {
  QCoreApplication::postEvent(this, new TkvMessageEvent(TkvMessage{message, wParam, lParam, {}, 0}));
}

// ---------------------------------------------------------------------------
// Messages

void TkvCrossFader::OnChannelNew(TkvMessage& message) {
  if (message.LParam < 0 || message.LParam > 1) return;
  m_current = int(message.LParam);
  Slot& s = m_slots[Index(m_current)];
  s.Channel = kva::Handle(message.WParam);
  // Silent until it plays: PM_CHANNELPLAY fades it in.
  kva::ChannelSetAttributes(s.Channel, -1, 0, -101);
  ArmSyncs(m_current);
}

void TkvCrossFader::OnChannelPlay(TkvMessage& message) {
  if (Player().State() & esMuted) return;
  kva::ChannelSlideAttributes(kva::Handle(message.WParam), -1, 100, -101,
                              m_active ? m_fadeInTime * 1000 : OffFadeInMs);
}

void TkvCrossFader::OnFadeOut(TkvMessage& message) {
  kva::ChannelSlideAttributes(kva::Handle(message.WParam), -1, 0, -101, m_fadeOutTime * 1000);
}

void TkvCrossFader::OnFadeNext(TkvMessage&) {
  // Playing, not paused, and not to stop after this track.
  if ((Player().State() & (esStopAfterCurrent | esPlaying | esPaused)) == esPlaying) Player().CrossFadeNext();
}

void TkvCrossFader::OnPosition(TkvMessage& message) {
  const qint64 position = message.WParam;
  // Position 0 also stands for "nothing audible yet": the level of a channel
  // that has not reached the output reads as silence.
  const bool nearTheEnd = m_active && m_smartMode && MayCrossFade(m_slots[Index(m_current)].Channel) &&
                          position > 0 && position > PlayingTrack().Duration() - SmartWindow;
  if (!nearTheEnd) {
    KillTimer(TimerSmartCheck);
    m_armed = false;
    return;
  }
  if (m_armed) return;
  m_quietCount = 0;
  SetTimer(TimerSmartCheck, SmartCheckMs);
  m_armed = true;
}

void TkvCrossFader::OnTimer(TkvMessage& message) {
  if (message.WParam == TimerSmartCheck) SmartCheck();
}

void TkvCrossFader::SmartCheck() {
  if (Player().State() & esPaused) m_quietCount = 0;
  m_lastLevel = Player().Level();
  if (m_lastLevel == 0xFFFFFFFFu) return;
  const double quiet = m_treshHold * 327.68;
  if ((m_lastLevel & 0xFFFFu) <= quiet && (m_lastLevel >> 16) <= quiet) {
    if (++m_quietCount < m_period) return;
    KillTimer(TimerSmartCheck);
    PostToSelf(PM_FADEOUT, qintptr(m_slots[Index(m_current)].Channel), 0);
    PostToSelf(PM_FADENEXT, 0, 0);
  } else {
    m_quietCount = 0;
  }
}

void TkvCrossFader::OnChannelFree(TkvMessage& message) {
  if (message.LParam < 0 || message.LParam > 1) return;
  DisarmSyncs(int(message.LParam));
  m_slots[Index(int(message.LParam))].Channel = 0;
}

void TkvCrossFader::OnChannelEnd(TkvMessage& message) {
  if (kva::Handle(message.WParam) == m_slots[Index(m_current)].Channel) KillTimer(TimerSmartCheck);
}

TkvCrossFader& CrossFader() { return SingletonOf<TkvCrossFader>(); }
