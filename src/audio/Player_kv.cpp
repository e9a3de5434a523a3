/*
 * Keeps the shared copy of the playing track and carries out playback commands. Writers change the
 * copy under its lock and then call Changed; ApplyChanges answers on the main thread, fills in
 * unread tags and tells the displays. Commands that need a track get one from NewFileProvider and
 * hand it to the engine. The engine's channel messages come back to TkvPlayer, which updates the
 * history when a channel is new and picks the following track when the current one ends.
 */
#include "audio/Player_kv.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include "audio/DSP_kv.h"
#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "library/PublicDM.h"
#include "core/Singletons_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"

// ---------------------------------------------------------------------------
// TkvPlayingTrack

TkvPlayingTrack::TkvPlayingTrack() : TKivoObject(true), m_track(std::make_unique<TkvTrack>()) {
  m_info.Kind = skFile;
  // Its first user may be a loader thread; its messages belong to the main thread.
  if (QCoreApplication::instance() && thread() != QCoreApplication::instance()->thread())
    moveToThread(QCoreApplication::instance()->thread());
  SetHandler(PM_CHANGED, [this](TkvMessage&) { ApplyChanges(); });
}

TkvPlayingTrack::~TkvPlayingTrack() = default;

// The lock ends with the return and does not cover later use of the reference. A caller can hold
// Lock() around the call, as OnChannelNew does, because the mutex is recursive.
TkvTrack& TkvPlayingTrack::Track() {
  QMutexLocker lock(&m_lock);
  return *m_track;
}

// This and the following getters return copies, which stay valid when another thread changes the
// track. Two getters in a row may still describe two different tracks.
QString TkvPlayingTrack::FileName() const {
  QMutexLocker lock(&m_lock);
  return m_track->FileName();
}

QString TkvPlayingTrack::Artist() const {
  QMutexLocker lock(&m_lock);
  return m_track->Artist();
}

QString TkvPlayingTrack::Title() const {
  QMutexLocker lock(&m_lock);
  return m_track->Title();
}

TkvStreamKind TkvPlayingTrack::Kind() const {
  QMutexLocker lock(&m_lock);
  return m_info.Kind;
}

qint32 TkvPlayingTrack::SampleRate() const {
  QMutexLocker lock(&m_lock);
  return m_info.SampleRate;
}

qint32 TkvPlayingTrack::BitRate() const {
  QMutexLocker lock(&m_lock);
  return m_info.BitRate;
}

qint64 TkvPlayingTrack::Duration() const {
  QMutexLocker lock(&m_lock);
  return m_info.Duration;
}

bool TkvPlayingTrack::CrossFadeAllowed() const {
  QMutexLocker lock(&m_lock);
  return m_info.CrossFadeAllowed;
}

// Hands out all stream facts under one lock, so sample rate, bit rate and duration belong
// together.
TkvStreamInfo TkvPlayingTrack::StreamInfo() const {
  QMutexLocker lock(&m_lock);
  return m_info;
}

QString TkvPlayingTrack::StatusText() const {
  QMutexLocker lock(&m_lock);
  return m_statusText;
}

// The inner block frees the lock before Changed, unless an enclosing TkvPlayingTrackUpdate still
// holds it. The other setters follow the same pattern.
void TkvPlayingTrack::Clear() {
  {
    QMutexLocker lock(&m_lock);
    m_info = TkvStreamInfo{};
    m_info.Kind = skFile;
    m_track->Reset();
    m_statusText.clear();
  }
  Changed();
}

void TkvPlayingTrack::SetTrack(const TkvTrack* track) {
  {
    QMutexLocker lock(&m_lock);
    // Null leaves the old track in place, yet the change notice still goes out.
    if (track) m_track->CopyFrom(track);
  }
  Changed();
}

void TkvPlayingTrack::SetStreamInfo(const TkvStreamInfo& info) {
  {
    QMutexLocker lock(&m_lock);
    m_info = info;
  }
  Changed();
}

void TkvPlayingTrack::SetKind(TkvStreamKind kind) {
  {
    QMutexLocker lock(&m_lock);
    m_info.Kind = kind;
  }
  Changed();
}

void TkvPlayingTrack::SetArtist(const QString& text) {
  {
    QMutexLocker lock(&m_lock);
    if (text != m_track->Artist()) m_track->SetArtist(text);
  }
  Changed();
}

void TkvPlayingTrack::SetStreamTitle(const QString& text) {
  {
    QMutexLocker lock(&m_lock);
    if (text == m_track->Title()) return;
    m_track->SetTitle(text);
    // Stations send their titles as HTML-ish text.
    QString title = m_track->Title();
    static const std::pair<const char*, const char*> kReplacements[] = {
        {"&apos;", "'"}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"<br />", ""},
        {"<br>", ""},    {"<i>", ""},    {"</i>", ""}, {"<b>", ""},   {"</b>", ""}};
    // Runs in table order over the whole title, so what one step produces a later one can match:
    // an escaped bold tag is first unescaped and then removed. Moving the entities behind the tags
    // would leave such tags in the title.
    for (const auto& [from, to] : kReplacements)
      title.replace(QLatin1String(from), QLatin1String(to), Qt::CaseInsensitive);
    m_track->SetTitle(title);
    // A new title replaces whatever status text was showing.
    m_statusText.clear();
  }
  Changed();
}

void TkvPlayingTrack::SetStatusText(const QString& text) {
  {
    QMutexLocker lock(&m_lock);
    // A repeated status text sends no notice, which keeps the displays from refreshing for
    // nothing.
    if (text == m_statusText) return;
    m_statusText = text;
  }
  Changed();
}

QString TkvPlayingTrack::ComposedTitle() const {
  QMutexLocker lock(&m_lock);
  QString result;
  // Empty parts are skipped together with their separator: track number 7, no artist and title
  // Intro give " 7 - Intro ". With all three empty the result is an empty string, without the
  // outer spaces.
  for (const QString& part : {m_track->TrackNo(), m_track->Artist(), m_track->Title()}) {
    if (part.isEmpty()) continue;
    result += result.isEmpty() ? part : QStringLiteral(" - ") + part;
  }
  return result.isEmpty() ? result : QLatin1Char(' ') + result + QLatin1Char(' ');
}

// Writes the tags straight into m_track, since going through SetTrack would call Changed and bring
// this method round again.
void TkvPlayingTrack::ApplyChanges() {
  bool unread = false;
  {
    QMutexLocker lock(&m_lock);
    unread = m_track->HasFlag(tfTagNotRead) && !m_track->FileName().isEmpty();
  }
  if (unread && TagHooks().ReadTrackTags) {
    // Read into a copy so that the lock is not held over file I/O.
    TkvTrack copy;
    {
      QMutexLocker lock(&m_lock);
      copy.Assign(*m_track);
    }
    TagHooks().ReadTrackTags(nullptr, copy);
    // Held to the end of this block, so it is free again before the message is posted.
    QMutexLocker lock(&m_lock);
    // A newer track may have come meanwhile; Assign keeps the owner.
    if (m_track->FileName() == copy.FileName()) {
      m_track->Assign(copy);
      m_track->SetBitRate(copy.BitRate());
    }
  }
  // Posted whether or not tags were read, because any change may concern a display.
  PostToAll(PM_TRACKCHANGED);
}

TkvPlayingTrackUpdate::TkvPlayingTrackUpdate(TkvPlayingTrack& track) : m_track(track) {
  // Held for the object's whole life, so keep its scope short: getters on other threads wait until
  // it ends. The setters can lock again because the mutex is recursive, and the object must be
  // destroyed on the thread that made it.
  m_track.Lock().lock();
  m_track.BeginUpdate();
}

TkvPlayingTrackUpdate::~TkvPlayingTrackUpdate() {
  // Ends the update while the lock is still held, so no other thread can slip in a change before
  // the notice is raised.
  m_track.EndUpdate();
  m_track.Lock().unlock();
}

TkvPlayingTrack& PlayingTrack() {
  return SingletonOf<TkvPlayingTrack>();
}

// ---------------------------------------------------------------------------
// TkvPlayer

TkvPlayer::TkvPlayer() {
  SetSettingsName(QStringLiteral("Player"));
  SetPersistent(true);
  SetHandler(PM_CHANNELNEW, &TkvPlayer::OnChannelNew);
  SetHandler(PM_CHANNELEND, &TkvPlayer::OnChannelEnd);
}

int TkvPlayer::Volume() const { return Engine().Volume(); }
void TkvPlayer::SetVolume(int volume) { Engine().SetVolume(volume); }
int TkvPlayer::Position() const { return Engine().Position(); }
void TkvPlayer::Seek(int seconds) { Engine().Seek(seconds); }
void TkvPlayer::CopySpectrum(float* buffer) const { Engine().CopySpectrum(buffer); }
quint32 TkvPlayer::Level() const { return Engine().Level(); }
quint16 TkvPlayer::State() const { return Engine().State(); }

bool TkvPlayer::SmartVolume() const {
  const TkvSmartVolume* stage = SmartVolumeStage();
  return stage && stage->Active();
}

void TkvPlayer::SetSmartVolume(bool value) {
  // Without a stage the value is dropped, not remembered for later.
  if (TkvSmartVolume* stage = SmartVolumeStage()) stage->SetActive(value);
}

bool TkvPlayer::RepeatSong() const { return NewFileProvider().RepeatSong(); }
// The flag lives in NewFileProvider, so turning it on here also clears Repeat All.
void TkvPlayer::SetRepeatSong(bool value) { NewFileProvider().SetRepeatSong(value); }
bool TkvPlayer::RepeatAll() const { return NewFileProvider().RepeatAll(); }
void TkvPlayer::SetRepeatAll(bool value) { NewFileProvider().SetRepeatAll(value); }
int TkvPlayer::Speed() const { return Engine().Speed(); }
void TkvPlayer::SetSpeed(int percent) { Engine().SetSpeed(percent); }
bool TkvPlayer::BackWards() const { return Engine().BackWards(); }
void TkvPlayer::SetBackWards(bool value) { Engine().SetBackWards(value); }

void TkvPlayer::PlayFile(const QString& fileName) { PlayTrack(NewFileProvider().TrackFromFile(fileName)); }

void TkvPlayer::PlayTrack(const TkvTrack& track) {
  // The user's operation: an unsupported file is shown, not thrown further.
  try {
    // Next, Previous and OnChannelEnd come through here too, so an EKivoError from loading is
    // shown for them as well. Other exception types pass through.
    Engine().LoadTrack(track, 0, false);
  } catch (const EKivoError& e) {
    ShowError(e.Message());
  }
}

// Counts as an automatic pick, so Repeat Song gives the same track again.
void TkvPlayer::CrossFadeNext() { Engine().LoadNext(NewFileProvider().NextTrack(false)); }

void TkvPlayer::Play() {
  TkvEngine& engine = Engine();
  // A second call during loading must not start another load.
  if (engine.State() & esLoading) return;
  // A loaded channel is started as it stands; a new track is picked just when there is none.
  if (engine.State() & esLoaded) engine.Play();
  else PlayTrack(NewFileProvider().NextTrack(false));
}

void TkvPlayer::Pause() { Engine().TogglePause(); }

void TkvPlayer::PlayPause() {
  if (Engine().State() & esPlaying) Pause();
  else Play();
}

void TkvPlayer::Stop() { Engine().Stop(); }
void TkvPlayer::StopAfterCurrent() { Engine().ToggleStopAfterCurrent(); }

void TkvPlayer::Previous() {
  TkvTrackList* history = PublicData().GetList(QStringLiteral("History"));
  if (!history || history->Count() == 0) return;
  // Tells OnChannelNew to drop the first history entry instead of adding one. With A, B, C in the
  // history, the first call plays A, the new channel removes it, and the next call plays B.
  m_goingBack = true;
  TkvTrack first;
  {
    TkvListLocker lock;
    // A copy, because OnChannelNew deletes this entry while the track is in use.
    first.CopyFrom(history->Get(0));
  }
  PlayTrack(first);
}

// TkvIntroScan also calls this at the end of a piece, so the scan passes over Repeat Song and
// wraps round at the end of a list.
void TkvPlayer::Next() { PlayTrack(NewFileProvider().NextTrack(true)); }
void TkvPlayer::Mute() { Engine().ToggleMute(); }
void TkvPlayer::Reset() { Engine().Reset(); }

void TkvPlayer::OnChannelNew(TkvMessage& message) {
  m_channel = kva::Handle(message.WParam);
  if (TkvTrackList* history = PublicData().GetList(QStringLiteral("History"))) {
    if (m_goingBack) {
      if (history->Count() > 0) history->Delete(0);
    } else {
      auto entry = std::make_unique<TkvTrack>();
      {
        QMutexLocker lock(&PlayingTrack().Lock());
        entry->Assign(PlayingTrack().Track());
      }
      // Entries go in at the front, where Previous looks. The playing-track lock is already
      // released, so the two are not held together here.
      history->Insert(0, std::move(entry));
    }
  }
  // Cleared on every path, so one Previous affects one new channel.
  m_goingBack = false;
}

void TkvPlayer::OnChannelEnd(TkvMessage& message) {
  // The end of a channel that has since been replaced, as after a crossfade, must not start yet
  // another track.
  if (kva::Handle(message.WParam) != m_channel) return;
  if (Engine().State() & esStopAfterCurrent) Stop();
  else PlayTrack(NewFileProvider().NextTrack(false));
}

TkvPlayer& Player() { return SingletonOf<TkvPlayer>(); }
