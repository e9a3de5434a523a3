#include "audio/IntroScan_kv.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Singletons_kv.h"

TkvIntroScan::TkvIntroScan() {
  SetSettingsName(QStringLiteral("IntroScan"));
  SetPersistent(true);
  SetHandler(PM_CHANNELNEW, &TkvIntroScan::OnChannelNew);
  SetHandler(PM_CHANNELPLAY, &TkvIntroScan::OnChannelPlay);
  SetHandler(PM_INTROEND, &TkvIntroScan::OnIntroEnd);
  SetHandler(PM_CHANNELFREE, &TkvIntroScan::OnChannelFree);
}

TkvIntroScan::~TkvIntroScan() {
  DisarmIntroSync(0);
  DisarmIntroSync(1);
}

void TkvIntroScan::SetActive(bool value) {
  if (value == m_active) return;
  m_active = value;
  Changed();
}

void TkvIntroScan::SetStartPos(int seconds) {
  seconds = std::clamp(seconds, 0, MaxStartPos);
  if (seconds == m_startPos) return;
  m_startPos = seconds;
  Changed();
}

void TkvIntroScan::SetDuration(int seconds) {
  seconds = std::clamp(seconds, 0, MaxDuration);
  if (seconds == m_duration) return;
  m_duration = seconds;
  Changed();
}

void TkvIntroScan::ArmIntroSync(int slot) {
  if (!ValidSlot(slot)) return;
  TkvSlot& s = m_slots[std::size_t(slot)];
  // The engine exists whenever a slot has a channel.
  if (!m_active || s.Channel == 0 || Engine().BackWards()) return;
  const std::int64_t at = kva::ChannelSecondsToBytes(s.Channel, double(m_startPos + m_duration));
  if (at < 0) return;
  // Runs on the layer's sync thread: the channel goes back to the main
  // thread, to this object if it still exists.
  QPointer<TkvIntroScan> self(this);
  s.IntroSync = kva::ChannelSetSync(
      s.Channel, kva::SyncType::Position, at,
      [self](kva::Handle, kva::Handle channel, std::uint32_t data, const std::string&) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, channel, data] {
              if (self)
                QCoreApplication::postEvent(self.data(), new TkvMessageEvent(TkvMessage{
                                                             PM_INTROEND, qintptr(channel), qintptr(data), {}, 0}));
            },
            Qt::QueuedConnection);
      });
}

void TkvIntroScan::DisarmIntroSync(int slot) {
  if (!ValidSlot(slot)) return;
  TkvSlot& s = m_slots[std::size_t(slot)];
  if (s.IntroSync != 0) kva::ChannelRemoveSync(s.Channel, s.IntroSync);
  s.IntroSync = 0;
}

void TkvIntroScan::ApplyChanges() {
  DisarmIntroSync(m_current);
  ArmIntroSync(m_current);
}

void TkvIntroScan::OnChannelNew(TkvMessage& message) {
  if (!ValidSlot(message.LParam)) return;
  m_current = int(message.LParam);
  DisarmIntroSync(m_current);
  m_slots[std::size_t(m_current)].Channel = kva::Handle(message.WParam);
  ArmIntroSync(m_current);
}

void TkvIntroScan::OnChannelPlay(TkvMessage&) {
  // The seek silences the channel and fades it in over 150 ms.
  if (m_active && !Engine().BackWards()) Player().Seek(m_startPos);
}

void TkvIntroScan::OnIntroEnd(TkvMessage& message) {
  const kva::Handle channel = kva::Handle(message.WParam);
  const TkvSlot& current = m_slots[std::size_t(m_current)];
  // A sync that fired for a channel the player has left, or while a track the
  // user chose is loading, must not skip that track; one that arrives after
  // the user stopped or paused must not start the next.
  if (channel == 0 || channel != current.Channel || current.IntroSync == 0) return;
  const quint16 state = Engine().State();
  if ((state & esLoading) || (state & (esPlaying | esPaused)) != esPlaying) return;
  kva::ChannelSlideAttributes(channel, -1, 0, -101, FadeOutMs);
  emit IntroEnded(channel);
  Player().Next();
}

void TkvIntroScan::OnChannelFree(TkvMessage& message) {
  if (!ValidSlot(message.LParam)) return;
  DisarmIntroSync(int(message.LParam));
  m_slots[std::size_t(message.LParam)].Channel = 0;
}

TkvIntroScan& IntroScan() { return SingletonOf<TkvIntroScan>(); }
