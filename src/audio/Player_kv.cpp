#include "audio/Player_kv.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include "core/Dispatcher_kv.h"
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

TkvTrack& TkvPlayingTrack::Track() {
  QMutexLocker lock(&m_lock);
  return *m_track;
}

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

TkvStreamInfo TkvPlayingTrack::StreamInfo() const {
  QMutexLocker lock(&m_lock);
  return m_info;
}

QString TkvPlayingTrack::StatusText() const {
  QMutexLocker lock(&m_lock);
  return m_statusText;
}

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
    for (const auto& [from, to] : kReplacements)
      title.replace(QLatin1String(from), QLatin1String(to), Qt::CaseInsensitive);
    m_track->SetTitle(title);
    m_statusText.clear();
  }
  Changed();
}

void TkvPlayingTrack::SetStatusText(const QString& text) {
  {
    QMutexLocker lock(&m_lock);
    if (text == m_statusText) return;
    m_statusText = text;
  }
  Changed();
}

QString TkvPlayingTrack::ComposedTitle() const {
  QMutexLocker lock(&m_lock);
  QString result;
  for (const QString& part : {m_track->TrackNo(), m_track->Artist(), m_track->Title()}) {
    if (part.isEmpty()) continue;
    result += result.isEmpty() ? part : QStringLiteral(" - ") + part;
  }
  return result.isEmpty() ? result : QLatin1Char(' ') + result + QLatin1Char(' ');
}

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
    QMutexLocker lock(&m_lock);
    // A newer track may have come meanwhile; Assign keeps the owner.
    if (m_track->FileName() == copy.FileName()) {
      m_track->Assign(copy);
      m_track->SetBitRate(copy.BitRate());
    }
  }
  PostToAll(PM_TRACKCHANGED);
}

TkvPlayingTrackUpdate::TkvPlayingTrackUpdate(TkvPlayingTrack& track) : m_track(track) {
  m_track.Lock().lock();
  m_track.BeginUpdate();
}

TkvPlayingTrackUpdate::~TkvPlayingTrackUpdate() {
  m_track.EndUpdate();
  m_track.Lock().unlock();
}

TkvPlayingTrack& PlayingTrack() {
  return SingletonOf<TkvPlayingTrack>();
}
