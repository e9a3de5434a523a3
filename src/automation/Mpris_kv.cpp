/*
 * Offers the player to desktop media controls through MPRIS, beside the program's own automation
 * object. Player and window commands go through Later, which queues the work, drops it once
 * shutdown was seen and refreshes afterwards; property setters and seeks act inside the call.
 * Messages heard by TkvMprisHelper lead to the same Refresh, which compares the current properties
 * with m_told and sends the differences. Metadata also maintains the track number and the picture
 * file, so reading it changes state.
 */
#include "automation/Mpris_kv.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QImage>
#include <QMetaObject>
#include <QMutexLocker>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "audio/Engine_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "library/Tracklist_kv.h"

namespace {

// MPRIS counts time in microseconds, the player in whole seconds.
constexpr qint64 kMicroseconds = 1000000;

// The leading number of "3" or "3/12".
int LeadingNumber(const QString& text) {
  // "3/12" gives 3. Text without a leading digit gives 0, which Metadata leaves out.
  qsizetype digits = 0;
  while (digits < text.size() && text.at(digits).isDigit()) ++digits;
  return text.left(digits).toInt();
}

}  // namespace

// ---------------------------------------------------------------------------

TkvMprisHelper::TkvMprisHelper() {
  auto changed = [this](TkvMessage&) {
    if (Changed) Changed();
  };
  for (quint32 message : {PM_TRACKCHANGED, PM_ENGINESTATE, PM_VOLUME, PM_PROVIDERCHANGED, PM_SETTINGSSAVED})
    SetHandler(message, changed);
}

QStringList TkvMprisRootAdaptor::SupportedMimeTypes() const {
  return {QStringLiteral("audio/mpeg"), QStringLiteral("audio/flac"), QStringLiteral("audio/ogg"),
          QStringLiteral("audio/x-wav")};
}

TkvMprisPlayerAdaptor::TkvMprisPlayerAdaptor(TkvMpris* mpris) : QDBusAbstractAdaptor(mpris), m_mpris(*mpris) {
  setAutoRelaySignals(true);
}

// The engine's limits are percentages; MPRIS takes 1.0 as normal speed.
double TkvMprisPlayerAdaptor::MinimumRate() const { return TkvEngine::MinSpeed / 100.0; }
double TkvMprisPlayerAdaptor::MaximumRate() const { return TkvEngine::MaxSpeed / 100.0; }

// ---------------------------------------------------------------------------

TkvMpris::TkvMpris(TkvApplication& application)
    : m_application(application), m_helper(TKivoObject::Create<TkvMprisHelper>()) {
  new TkvMprisRootAdaptor(this);
  new TkvMprisPlayerAdaptor(this);
  m_helper->Changed = [this] {
    // A burst of messages becomes one look at the properties.
    if (m_refreshPending) return;
    // Stays set until Refresh runs, so further messages in between queue nothing.
    m_refreshPending = true;
    QMetaObject::invokeMethod(this, [this] { Refresh(); }, Qt::QueuedConnection);
  };
  // The name goes with the program's own, after its last event.
  connect(&m_application, &TkvApplication::BeforeShutdown, this, [this] { Withdraw(); });
}

TkvMpris::~TkvMpris() {
  Withdraw();
  if (!m_artFile.isEmpty()) QFile::remove(m_artFile);
}

bool TkvMpris::Publish(QDBusConnection connection) {
  if (m_published) return true;
  if (!connection.isConnected() || !connection.registerObject(QLatin1String(kMprisPath), this)) return false;
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      connection.interface()->registerService(QLatin1String(kMprisService), QDBusConnectionInterface::DontQueueService,
                                              QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    connection.unregisterObject(QLatin1String(kMprisPath));
    Log(QStringLiteral("Warning! %1 is owned by another program").arg(QLatin1String(kMprisService)),
        QStringLiteral("Automation"));
    return false;
  }
  m_connection = connection;
  m_published = true;
  // The starting point for comparison: Refresh later reports what differs from these values.
  m_told = PlayerProperties();
  return true;
}

void TkvMpris::Withdraw() {
  if (!m_published) return;
  m_published = false;
  m_connection.unregisterObject(QLatin1String(kMprisPath));
  m_connection.interface()->unregisterService(QLatin1String(kMprisService));
}

bool TkvMpris::Running() const { return !m_application.Helper().ShutdownSeen(); }

template <class F>
void TkvMpris::Later(F work) {
  // Tested here and again when the work runs, since shutdown may arrive while it waits in the
  // queue.
  if (!Running()) return;
  QMetaObject::invokeMethod(
      this,
      [this, work] {
        if (!Running()) return;
        work();
        Refresh();
      },
      Qt::QueuedConnection);
}

void TkvMpris::Raise() {
  Later([this] {
    if (m_window) m_window->Restore();
  });
}

void TkvMpris::Quit() {
  Later([this] {
    if (m_window) m_window->Exit();
  });
}

QString TkvMpris::PlaybackStatus() const {
  const quint16 state = Player().State();
  // Paused needs both bits; esPaused without esPlaying reads as Stopped.
  if (!(state & esPlaying)) return QStringLiteral("Stopped");
  return state & esPaused ? QStringLiteral("Paused") : QStringLiteral("Playing");
}

QString TkvMpris::LoopStatus() const {
  if (Player().RepeatSong()) return QStringLiteral("Track");
  if (Player().RepeatAll()) return QStringLiteral("Playlist");
  return QStringLiteral("None");
}

void TkvMpris::SetLoopStatus(const QString& status) {
  if (!Running()) return;
  if (status == QLatin1String("Track")) {
    Player().SetRepeatSong(true);
  } else if (status == QLatin1String("Playlist")) {
    // Has to be cleared, as LoopStatus tests the song first and would go on answering Track.
    Player().SetRepeatSong(false);
    Player().SetRepeatAll(true);
  } else if (status == QLatin1String("None")) {
    Player().SetRepeatSong(false);
    Player().SetRepeatAll(false);
  }
  Refresh();
}

bool TkvMpris::Shuffle() const { return NewFileProvider().RandomPlay(); }

void TkvMpris::SetShuffle(bool value) {
  if (!Running()) return;
  NewFileProvider().SetRandomPlay(value);
  Refresh();
}

double TkvMpris::Volume() const { return Player().Volume() / 100.0; }

void TkvMpris::SetVolume(double volume) {
  // NaN would pass through std::clamp unchanged and has no integer value, so it is refused first.
  if (!Running() || !std::isfinite(volume)) return;
  // Values outside the range are pulled to its ends, then rounded to percent: 0.375 gives 38, 1.7
  // gives 100.
  Player().SetVolume(int(std::lround(std::clamp(volume, 0.0, 1.0) * 100)));
  Refresh();
}

double TkvMpris::Rate() const { return Player().Speed() / 100.0; }

void TkvMpris::SetRate(double rate) {
  if (!Running() || !std::isfinite(rate) || rate <= 0) return;
  // The upper limit of 10 keeps the product small enough for int: 1.25 gives 125, 50 gives 1000.
  Player().SetSpeed(int(std::lround(std::clamp(rate, 0.0, 10.0) * 100)));
  Refresh();
}

// Widened before multiplying, as a 32-bit int would overflow past 2147 seconds.
qint64 TkvMpris::Position() const { return qint64(Player().Position()) * kMicroseconds; }

bool TkvMpris::CanSeek() const { return (Player().State() & (esReady | esLoaded)) == (esReady | esLoaded); }

QVariantMap TkvMpris::Metadata() {
  TkvPlayingTrack& playing = PlayingTrack();
  // Held to the end, so that name, tags and duration in the map belong to one track.
  QMutexLocker lock(&playing.Lock());
  TkvTrack& track = playing.Track();
  const QString fileName = track.FileName();
  // m_trackFile is kept when there is no track, so the same file coming back keeps its id.
  if (fileName.isEmpty()) return {};
  if (fileName != m_trackFile) {
    // A new track gets a new id, and its picture a file of its own so that
    // clients do not show the one they cached.
    m_trackFile = fileName;
    // The first track gets 1; 0 means that no track was seen yet, which SetPosition tests.
    ++m_trackNumber;
    if (!m_artFile.isEmpty()) QFile::remove(m_artFile);
    m_artFile.clear();
  }
  // The tags, and with them the picture, may be read after the track came.
  if (m_artFile.isEmpty() && track.HasFlag(tfTagHasImage)) {
    // A null picture or a failed save leaves m_artFile empty, so the next call tries again; after
    // a success the picture is not read again for this track.
    const QImage picture = track.GetPicture();
    const QString art = ProgramFolder() + QStringLiteral("tmp/mpris-art-%1.png").arg(m_trackNumber);
    if (!picture.isNull() && picture.save(art, "PNG")) m_artFile = art;
  }
  QVariantMap map;
  // The id is an object path below the automation path, ending in "track/3" for the third track.
  map.insert(QStringLiteral("mpris:trackid"),
             QVariant::fromValue(QDBusObjectPath(QStringLiteral("%1/track/%2")
                                                     .arg(QLatin1String(kAutomationPath))
                                                     .arg(m_trackNumber))));
  map.insert(QStringLiteral("xesam:url"), QUrl::fromLocalFile(fileName).toString());
  map.insert(QStringLiteral("mpris:length"), qint64(track.Duration()) * kMicroseconds);
  if (!track.Title().isEmpty()) map.insert(QStringLiteral("xesam:title"), track.Title());
  if (!track.Artist().isEmpty()) map.insert(QStringLiteral("xesam:artist"), QStringList{track.Artist()});
  if (!track.Album().isEmpty()) map.insert(QStringLiteral("xesam:album"), track.Album());
  if (!track.AlbumArtist().isEmpty())
    map.insert(QStringLiteral("xesam:albumArtist"), QStringList{track.AlbumArtist()});
  if (const int number = LeadingNumber(track.TrackNo()); number > 0)
    map.insert(QStringLiteral("xesam:trackNumber"), number);
  if (!m_artFile.isEmpty()) map.insert(QStringLiteral("mpris:artUrl"), QUrl::fromLocalFile(m_artFile).toString());
  return map;
}

void TkvMpris::Play() {
  Later([] {
    const quint16 state = Player().State();
    if (state & esPaused) Player().Pause();  // the player's pause toggles
    else if (!(state & esPlaying)) Player().Play();
  });
}

void TkvMpris::Pause() {
  Later([] {
    const quint16 state = Player().State();
    // Guarded because the player's pause toggles: without the test, a second Pause would resume
    // playing.
    if ((state & esPlaying) && !(state & esPaused)) Player().Pause();
  });
}

void TkvMpris::PlayPause() {
  Later([] { Player().PlayPause(); });
}

void TkvMpris::Stop() {
  Later([] { Player().Stop(); });
}

void TkvMpris::Next() {
  Later([] { Player().Next(); });
}

void TkvMpris::Previous() {
  Later([] { Player().Previous(); });
}

void TkvMpris::SeekTo(qint64 positionUs) {
  if (!Running() || !CanSeek()) return;
  // Cuts to whole seconds: 2500000 becomes 2, and a negative position becomes 0.
  Player().Seek(int(std::max<qint64>(positionUs, 0) / kMicroseconds));
  // Carries the position read back from the player, not the one asked for.
  emit Seeked(Position());
}

void TkvMpris::Seek(qint64 offsetUs) {
  if (!Running() || !CanSeek()) return;
  // At 170 s of a 180 s track, an offset of 15 s gives 185 s and moves to the next track; an
  // offset of minus 200 s falls below zero, and SeekTo goes to 0. With a length of 0 the end is
  // not tested.
  const qint64 target = Position() + offsetUs;
  const qint64 length = qint64(PlayingTrack().Duration()) * kMicroseconds;
  // Past the end is the next track, as the interface asks.
  if (length > 0 && target > length) Next();
  else SeekTo(target);
}

void TkvMpris::SetPosition(const QDBusObjectPath& trackId, qint64 positionUs) {
  // Metadata is asked afresh because it notices a track change and raises the number before the
  // ids are compared.
  if (m_trackNumber == 0 || trackId.path() != Metadata().value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path())
    return;  // a stale track: ignored, as the interface asks
  const qint64 length = qint64(PlayingTrack().Duration()) * kMicroseconds;
  // A position outside the track is ignored here, where Seek would stop at the start or move on.
  if (positionUs < 0 || (length > 0 && positionUs > length)) return;
  SeekTo(positionUs);
}

void TkvMpris::OpenUri(const QString& uri) {
  const QUrl url(uri);
  if (!url.isLocalFile()) return;
  const QString name = url.toLocalFile();
  try {
    CheckPlayableName(name);
  } catch (const EkvAutomationError&) {
    return;
  }
  // The name is captured by value, as OpenUri has returned by the time this runs.
  Later([name] { Player().PlayFile(name); });
}

// Position is left out because it moves constantly during play; SeekTo announces jumps through
// Seeked instead.
QVariantMap TkvMpris::PlayerProperties() {
  return {
      {QStringLiteral("PlaybackStatus"), PlaybackStatus()},
      {QStringLiteral("LoopStatus"), LoopStatus()},
      {QStringLiteral("Shuffle"), Shuffle()},
      {QStringLiteral("Volume"), Volume()},
      {QStringLiteral("Rate"), Rate()},
      {QStringLiteral("CanSeek"), CanSeek()},
      {QStringLiteral("Metadata"), Metadata()},
  };
}

void TkvMpris::Refresh() {
  // Cleared first, so a message that arrives during this refresh can queue another.
  m_refreshPending = false;
  if (!m_published) return;
  const QVariantMap now = PlayerProperties();
  QVariantMap changed;
  // Values are compared whole, so one changed tag sends the complete Metadata map.
  for (auto it = now.cbegin(); it != now.cend(); ++it)
    if (m_told.value(it.key()) != it.value()) changed.insert(it.key(), it.value());
  m_told = now;
  if (changed.isEmpty()) return;
  QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(kMprisPath),
                                                   QStringLiteral("org.freedesktop.DBus.Properties"),
                                                   QStringLiteral("PropertiesChanged"));
  // The last list is for properties named without a value; it stays empty because the map carries
  // the new values.
  signal << QLatin1String(kMprisPlayerInterface) << changed << QStringList();
  m_connection.send(signal);
}
