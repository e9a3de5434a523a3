/*
 * Opens a track as an audio-layer stream and carries it through play, fade, stop and release, for
 * files, CD tracks and radio. A subclass's Load puts a handle in m_channel, then LoadTail
 * pre-buffers it, reads its facts, publishes them to the shared playing track and sets the end
 * sync. Load polls the cancel flag between steps, because another thread may set it. Radio falls
 * back to reading the address as an ASX or PLS playlist when it does not open directly. Sync and
 * status callbacks arrive on layer threads and are passed to the main thread or posted as
 * messages.
 */
#include "audio/StreamEngine_kv.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <map>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "audiolib/Fetch.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "library/Tracklist_kv.h"

namespace {

constexpr int kFadeMs = 150;
constexpr int kFetchTimeOutMs = 4000;

// Fills "%s" placeholders in order.
QString Format(QString text, std::initializer_list<QString> args) {
  for (const QString& arg : args) {
    const qsizetype at = text.indexOf(QLatin1String("%s"));
    // Surplus arguments are ignored, and placeholders left without an argument stay in the text.
    if (at < 0) break;
    text.replace(at, 2, arg);
  }
  return text;
}

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Runs work on the main thread: now when called there, else queued to its
// event loop (dropped when there is no application object).
void OnMainThread(std::function<void()> work) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    work();
    return;
  }
  if (app) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// The audio layer's threads never touch the program's objects: a first use
// of a singleton there would create it on that thread, and a message box
// would open on it. Their work runs on the main thread instead; a loader
// thread, which writes the playing track itself, runs it at once, in order
// with its own writes.
void OutsideTheLayer(std::function<void()> work) {
  if (!kva::OnLayerThread()) {
    work();
    return;
  }
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// The sync callback of every engine: the code travels in the closure.
kva::SyncFn SyncCallback(quint32 code) {
  return [code](kva::Handle, kva::Handle channel, std::uint32_t data, const std::string& text) {
    StreamSyncProc(channel, code, data, text);
  };
}

// The facts of an open stream: rate, sizes, whole seconds and the bit rate
// of the audio bytes over them (kept as it was when the length rounds to 0).
void FillStreamInfo(kva::Handle channel, TkvStreamInfo& info) {
  // Kind and CrossFadeAllowed get the values for a file here; the radio and CD engines overwrite
  // them afterwards.
  info.Kind = skFile;
  info.CrossFadeAllowed = true;
  kva::ChannelInfo facts;
  if (kva::ChannelGetInfo(channel, facts)) info.SampleRate = facts.SampleRate;
  // Negative results are stored as 0, so the size and length fields never hold an error value.
  info.FileSize = std::max<qint64>(0, kva::StreamFileSize(channel));
  // A live stream has no length.
  info.ByteLength = std::max<qint64>(0, kva::ChannelGetLength(channel));
  // Needs ByteLength from the step before. 200.5 seconds becomes 201, while 0.4 becomes 0 and
  // leaves BitRate alone.
  info.Duration = std::llround(std::max(0.0, kva::ChannelBytesToSeconds(channel, info.ByteLength)));
  if (info.Duration > 0)
    info.BitRate = kva::AverageBitRate(std::max<qint64>(0, kva::StreamAudioBytes(channel)), info.Duration);
  else
    info.Duration = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TkvCustomStreamEngine

TkvCustomStreamEngine::TkvCustomStreamEngine() {
  SetHandler(PM_CHANNELFREE, &TkvCustomStreamEngine::OnChannelFree);
}

// The engine owns its stream, so one that no earlier step released is freed here.
TkvCustomStreamEngine::~TkvCustomStreamEngine() { FreeStream(); }

// Zeroing the handle makes a second call harmless. The end sync is forgotten along with the
// channel it was set on; the radio engine's two further syncs are reset by its own Stop.
void TkvCustomStreamEngine::FreeStream() {
  if (m_channel != 0) kva::StreamFree(m_channel);
  m_channel = 0;
  m_endSync = 0;
}

// Decoding wins over reverse: with both set, only FlagDecode is returned.
std::uint32_t TkvCustomStreamEngine::OpenFlags(bool decode, bool reverse) {
  if (decode) return kva::FlagDecode;
  return reverse ? std::uint32_t(kva::FlagReverse) : 0u;
}

kva::Handle TkvCustomStreamEngine::SetSync(kva::SyncType type, quint32 code) {
  return kva::ChannelSetSync(m_channel, type, 0, SyncCallback(code));
}

void TkvCustomStreamEngine::ReadStreamInfo() { FillStreamInfo(m_channel, m_info); }

void TkvCustomStreamEngine::Load(TkvTrack&, bool, bool) {}

// The radio and CD engines inherit this, so LoadForInfo on them leaves m_info as it was.
void TkvCustomStreamEngine::LoadForInfo(const QString&) {}

// Called after the open attempt, on the same thread, because LibraryErrorText reads that thread's
// last error. A zero m_channel means the open failed.
void TkvCustomStreamEngine::LoadTail(TkvTrack& track, bool decode) {
  // Every format decodes in-process here: there are no plug-ins to load and
  // retry with, so the first attempt is the only one.
  m_track = std::make_unique<TkvTrack>();
  // The engine keeps its own copy, because the radio engine's Play loads from it again after a
  // stop has freed the stream.
  m_track->Assign(track);
  // A cancelled load also takes this branch, so that it skips the error report below. The channel
  // may therefore be 0 in here, which is why it is tested again before the end sync is set.
  if (Cancelled() || m_channel != 0) {
    if (!Cancelled()) kva::ChannelPreBuffer(m_channel, kva::BufferLength());
    if (!Cancelled()) ReadStreamInfo();
    // A decoding load leaves the playing track alone, since its stream is not the one being
    // listened to. The flag is tested again before each step, as a cancel can come during
    // pre-buffering.
    if (!Cancelled() && !decode) {
      TkvPlayingTrack& playing = PlayingTrack();
      TkvPlayingTrackUpdate update(playing);
      playing.Clear();
      playing.SetTrack(m_track.get());
      playing.SetStreamInfo(m_info);
    }
    if (m_channel != 0) m_endSync = SetSync(kva::SyncType::End, scChannelEnd);
    return;
  }
  // A radio load has already written its own status text, which is kept and goes into the log
  // line. The other engines show the library error instead.
  if (!qobject_cast<TkvRadioEngine*>(this)) PlayingTrack().SetStatusText(LibraryErrorText());
  Log(Format(QStringLiteral("Error! LoadTrack returned an error (%s), while loading file (%s)"),
             {PlayingTrack().StatusText(), track.DisplayFileName()}),
      QStringLiteral("StreamEngine"));
}

void TkvCustomStreamEngine::Play() {
  if (m_channel == 0) return;
  kva::ChannelPlay(m_channel, true);
  SendToAll(PM_CHANNELPLAY, qintptr(m_channel), 0);
}

void TkvCustomStreamEngine::Stop() {
  if (!IsPlaying()) return;
  // The sleep lasts as long as the slide, so the channel is stopped at the end of the fade and not
  // in the middle of it. The calling thread is blocked for those 150 ms.
  kva::ChannelSlideAttributes(m_channel, -1, 0, -101, kFadeMs);
  QThread::msleep(kFadeMs);
  kva::ChannelStop(m_channel);
}

// Fades and waits like Stop, but without testing first whether the channel plays, and the stream
// keeps its place for Resume.
void TkvCustomStreamEngine::Pause() {
  kva::ChannelSlideAttributes(m_channel, -1, 0, -101, kFadeMs);
  QThread::msleep(kFadeMs);
  kva::ChannelPause(m_channel);
}

void TkvCustomStreamEngine::Resume() {
  // Playback starts before the slide, so the sound rises from the level 0 that Pause left.
  kva::ChannelPlay(m_channel, false);
  kva::ChannelSlideAttributes(m_channel, -1, 100, -101, kFadeMs);
}

void TkvCustomStreamEngine::Silence() { kva::ChannelSetAttributes(m_channel, -1, 0, -101); }

// Unlike Stop and Pause, this does not wait for the slide and leaves the channel running.
void TkvCustomStreamEngine::FadeOut() { kva::ChannelSlideAttributes(m_channel, -1, 0, -101, kFadeMs); }

void TkvCustomStreamEngine::FadeIn() { kva::ChannelSlideAttributes(m_channel, -1, 100, -101, kFadeMs); }

bool TkvCustomStreamEngine::IsPlaying() const {
  return m_channel != 0 && kva::ChannelIsActive(m_channel) == kva::Activity::Playing;
}

// Gives 0 when there is no stream or the layer reports a negative position; otherwise rounds to
// the nearest second, so 59.5 gives 60.
int TkvCustomStreamEngine::Position() const {
  if (m_channel == 0) return 0;
  const std::int64_t bytes = kva::ChannelGetPosition(m_channel);
  return bytes < 0 ? 0 : int(std::lround(kva::ChannelBytesToSeconds(m_channel, bytes)));
}

void TkvCustomStreamEngine::SetPosition(int seconds) {
  if (m_channel != 0) kva::ChannelSetPosition(m_channel, kva::ChannelSecondsToBytes(m_channel, seconds));
}

// The end sync is removed but m_channel stays set; the destructor frees the stream.
void TkvCustomStreamEngine::Finalize() {
  if (m_channel != 0) {
    Stop();
    if (m_endSync != 0) kva::ChannelRemoveSync(m_channel, m_endSync);
    m_endSync = 0;
  }
  TKivoObject::Finalize();
}

void TkvCustomStreamEngine::OnChannelFree(TkvMessage& message) {
  // Each engine registers this handler, so the handle in the message is compared to find the one
  // engine it concerns.
  if (m_channel != 0 && kva::Handle(message.WParam) == m_channel) Finalize();
}

// ---------------------------------------------------------------------------
// TkvStreamEngine

void TkvStreamEngine::Load(TkvTrack& track, bool decode, bool reverse) {
  // A station whose address ends in ".mp3" gets the file type key; a file
  // stream cannot open an address, so it is opened as the stream it is.
  if (track.FileName().contains(QLatin1String("://")) && !decode)
    m_channel = kva::StreamCreateUrl(Utf8(track.FileName()), 0, &RadioStatusProc, &m_cancelled);
  else
    m_channel = kva::StreamCreateFile(Utf8(track.FileName()), OpenFlags(decode, reverse));
  // A load cancelled during the open ends here with m_track still null; a channel that did open is
  // freed by the destructor.
  if (!Cancelled()) LoadTail(track, decode);
}

// On failure m_info is left untouched and the reason is in the log.
void TkvStreamEngine::LoadForInfo(const QString& fileName) { ReadFileStreamInfo(fileName, m_info); }

// ---------------------------------------------------------------------------
// TkvRadioEngine

void TkvRadioEngine::ReadStreamInfo() {
  // The base call must come first, because it writes the file values that the next two lines
  // replace. LoadTail reaches this override through the virtual call.
  TkvCustomStreamEngine::ReadStreamInfo();
  m_info.Kind = skRadio;
  m_info.CrossFadeAllowed = false;
}

kva::Handle TkvRadioEngine::OpenUrl(const QString& url) {
  // The open gets the address of the cancel flag, so a SetCancelled from another thread is visible
  // to it while it runs.
  return kva::StreamCreateUrl(Utf8(url), 0, &RadioStatusProc, &m_cancelled);
}

void TkvRadioEngine::Load(TkvTrack& track, bool decode, bool) {
  // Thrown before the playing track is touched, so a refused rip does not disturb what is playing.
  if (decode)
    throw EStreamEngineError(Format(
        QStringLiteral("Unable to encode file (%s)\r\n\r\nRipping radio streams is not supported"), {track.FileName()}));
  TkvPlayingTrack& playing = PlayingTrack();
  {
    TkvPlayingTrackUpdate update(playing);
    playing.SetKind(skRadio);
    playing.SetArtist(track.Artist());
    playing.SetStatusText(QStringLiteral("Opening stream... please wait"));
  }
  m_channel = OpenUrl(track.FileName());
  if (!Cancelled() && m_channel == 0) {
    Log(QStringLiteral("Warning! ") + track.Artist() + QStringLiteral(" couldn't be loaded, retrying as playlist"),
        QStringLiteral("RadioEngine"));
    kva::SetLastError(kva::ErrOk);
    // ParseAsx may replace the track's file name with a redirect target. The address is saved here
    // and put back after the loop, so that the copy LoadTail makes leads back to the station
    // itself when it is played again.
    const QString url = track.FileName();
    playing.SetStatusText(QStringLiteral("Retrieving playlist... please wait"));
    QStringList urls;
    // When ParseAsx fails after following a redirect, ParsePls reads the new location, so an ASX
    // file that points to a PLS file still works.
    if (!ParseAsx(track, urls)) ParsePls(track, urls);
    // Entries are tried from last to first, and each is removed once tried, so the loop ends. With
    // three addresses the status shows entry 2, then 1, then 0.
    while (!Cancelled() && m_channel == 0 && !urls.isEmpty()) {
      playing.SetStatusText(QStringLiteral("Opening stream (entry ") + QString::number(urls.size() - 1) +
                            QStringLiteral(")... please wait"));
      Log(track.Artist() + QStringLiteral(" redirected to: ") + urls.last(), QStringLiteral("RadioEngine"));
      m_channel = OpenUrl(urls.last());
      urls.removeLast();
    }
    track.SetFileName(url);
  }
  if (!Cancelled() && m_channel != 0) {
    // Both syncs are set before LoadTail pre-buffers, so metadata and stalls in that phase are
    // already reported.
    m_metaSync = SetSync(kva::SyncType::Meta, scStreamMeta);
    m_stallSync = SetSync(kva::SyncType::Stall, scStreamStall);
    playing.SetStatusText(QStringLiteral("Buffering..."));
  }
  if (!Cancelled()) LoadTail(track, decode);
}

void TkvRadioEngine::Play() {
  if (m_channel == 0) {
    // A stopped station is opened again through the engine.
    if (!m_track) return;
    // Catches EKivoError and the classes derived from it, EStreamEngineError among them; other
    // exceptions pass on to the caller.
    try {
      Engine().LoadTrack(*m_track, 0, false);
    } catch (const EKivoError& e) {
      ShowError(e.Message());
    }
    return;
  }
  TkvCustomStreamEngine::Play();
}

// Releases the stream instead of keeping it, so the next Play connects again. The base call does
// nothing for a stream that is not playing, but such a stream is still freed below.
void TkvRadioEngine::Stop() {
  TkvCustomStreamEngine::Stop();
  if (m_channel == 0) return;
  // The syncs are removed while the channel still exists; FreeStream then clears the handle they
  // need.
  for (kva::Handle sync : {m_metaSync, m_stallSync, m_endSync})
    if (sync != 0) kva::ChannelRemoveSync(m_channel, sync);
  FreeStream();
  m_metaSync = 0;
  m_stallSync = 0;
}

void TkvRadioEngine::Finalize() {
  // Stop removes the syncs and frees the stream of a station that plays.
  if (m_channel != 0) Stop();
  for (kva::Handle sync : {m_metaSync, m_stallSync, m_endSync})
    if (sync != 0 && m_channel != 0) kva::ChannelRemoveSync(m_channel, sync);
  m_metaSync = m_stallSync = m_endSync = 0;
  // Skips the base class's Finalize, because Stop has already removed the end sync and freed the
  // stream.
  TKivoObject::Finalize();
}

// Blocks the loader for the length of the download, with a limit of 4000 ms passed to the fetch.
// data is written only on success.
bool TkvRadioEngine::FetchRemote(const QString& url, QByteArray& data) {
  std::string body;
  if (kva::FetchUrl(Utf8(url), kFetchTimeOutMs, body, &m_cancelled)) {
    data = QByteArray::fromStdString(body);
    return true;
  }
  // A cancelled load must not overwrite the status text, which may already belong to the newer
  // load.
  if (!Cancelled()) PlayingTrack().SetStatusText(QStringLiteral("Error retrieving remote playlist"));
  Log(QStringLiteral("Error! Could not retrieve remote playlist from URL: ") + url, QStringLiteral("RadioEngine"));
  return false;
}

namespace {

// 1,048,576 bytes; of a longer local file only this first part is read.
constexpr qint64 kMaxPlaylistBytes = 1 << 20;

// A local playlist file: only a regular file is read, so that a FIFO or a
// device never blocks the loader.
bool ReadLocalPlaylist(const QString& name, QByteArray& data) {
  // Closes the file on every return path. O_NONBLOCK lets the open of a FIFO without a writer
  // return at once, so that the type test below can reject it.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  // The type is checked on the open descriptor and not on the name, so it is the type of the very
  // file that is read.
  if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  data.resize(qsizetype(std::min<qint64>(st.st_size, kMaxPlaylistBytes)));
  qsizetype got = 0;
  // One read may deliver less than asked, so it is repeated until the buffer is full. A signal
  // only causes a retry; end of file or an error ends the loop, and what came so far is kept.
  while (got < data.size()) {
    const ssize_t n = ::read(file.fd, data.data() + got, std::size_t(data.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  data.truncate(got);
  return true;
}

// A playlist's own location may be a "file:" address or a path.
QString LocalPlaylistPath(const QString& name) {
  if (name.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) return QUrl(name).toLocalFile();
  return name.contains(QLatin1String("://")) ? QString() : name;
}

// The only addresses a playlist that came over the network may lead to.
bool IsNetworkAddress(const QString& url) {
  const qsizetype sep = url.indexOf(QLatin1String("://"));
  // Rejects both text without "://" and text that has nothing before it.
  if (sep <= 0) return false;
  static const QStringList kSchemes = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mms"),
                                       QStringLiteral("mmsh"), QStringLiteral("mmst")};
  return kSchemes.contains(url.left(sep).toLower());
}

bool IsStreamUrl(const QString& url, bool fromNetwork) {
  const bool named = url.startsWith(QLatin1String("http"), Qt::CaseInsensitive) ||
                     url.startsWith(QLatin1String("mms"), Qt::CaseInsensitive);
  return named && (!fromNetwork || IsNetworkAddress(url));
}

}  // namespace

bool TkvRadioEngine::PlaylistLines(TkvTrack& track, QStringList& lines, const QString& success, bool& fromNetwork) {
  const QString name = track.FileName();
  QByteArray data;
  const QString local = LocalPlaylistPath(name);
  if (!local.isEmpty()) {
    // A playlist from the network never leads to a file of this machine.
    if (fromNetwork) {
      Log(QStringLiteral("Warning! Remote playlist refers to a local file, ignored: ") + name,
          QStringLiteral("RadioEngine"));
      return false;
    }
    if (!ReadLocalPlaylist(local, data)) return false;
  } else {
    // The address is checked before anything is fetched. Setting fromNetwork afterwards binds the
    // caller to network addresses for every entry of this playlist.
    if ((fromNetwork && !IsNetworkAddress(name)) || !FetchRemote(name, data)) return false;
    fromNetwork = true;
    Log(success + track.Artist(), QStringLiteral("RadioEngine"));
  }
  // "\r\n" stands first in the pattern so that the pair counts as one break: "a\r\nb" gives two
  // lines, not three.
  lines = QString::fromUtf8(data).split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
  return true;
}

// Collects the entries first and judges them afterwards, because NumberOfEntries may stand below
// the File lines. Returns true only if at least one address was added, and changes the title only
// then.
bool TkvRadioEngine::ParsePls(TkvTrack& track, QStringList& urls) {
  QStringList lines;
  bool fromNetwork = false;
  if (!PlaylistLines(track, lines, QStringLiteral("Succes! Online playlist loaded for "), fromNetwork)) return false;
  // An INI text: section [playlist] with NumberOfEntries, File1.., Title1.
  QString section;
  QHash<QString, QString> values;
  std::map<qint64, QString> files;  // the File entries present, by number
  for (const QString& raw : lines) {
    if (Cancelled()) return false;
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      section = line.mid(1, line.size() - 2).trimmed().toLower();
      continue;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // Skips keys outside [playlist], lines without "=" and lines with nothing before it.
    if (section != QLatin1String("playlist") || eq <= 0) continue;
    const QString key = line.left(eq).trimmed().toLower();
    const QString value = line.mid(eq + 1).trimmed();
    if (key.startsWith(QLatin1String("file"))) {
      bool numeric = false;
      const qint64 number = key.mid(4).toLongLong(&numeric);
      // "File01" is not "File1", as an INI lookup by name would have it.
      if (numeric && number >= 1 && QString::number(number) == key.mid(4)) files.try_emplace(number, value);
      continue;
    }
    if (!values.contains(key)) values.insert(key, value);
  }
  // Only the entries the file holds are walked, whatever count it claims.
  bool added = false;
  // A missing or unreadable count becomes 0, and then no entry is accepted.
  const qint64 count = values.value(QStringLiteral("numberofentries")).toInt();
  for (const auto& [number, url] : files) {
    if (Cancelled()) return false;
    // The map is in ascending order, so all later entries are above the count too. With File1,
    // File2 and File5 and a count of 2, the first two are used.
    if (number > count) break;
    if (IsStreamUrl(url, fromNetwork)) {
      urls.append(url);
      added = true;
    }
  }
  // Title1 is used whichever entry opens in the end; without it the title becomes empty.
  if (added) track.SetTitle(values.value(QStringLiteral("title1")));
  return added;
}

bool TkvRadioEngine::ParseAsx(TkvTrack& track, QStringList& urls, int depth) {
  // The first playlist is the track's own, so it may be a local file; the restriction starts once
  // something has been fetched.
  bool fromNetwork = false;
  return ParseAsx(track, urls, depth, fromNetwork);
}

bool TkvRadioEngine::ParseAsx(TkvTrack& track, QStringList& urls, int depth, bool fromNetwork) {
  // Playlists are read at depths 0 to 7 and the call at depth 8 gives up, which also ends
  // redirects that run in a circle.
  if (depth >= MaxAsxDepth || Cancelled()) return false;
  QStringList lines;
  if (!PlaylistLines(track, lines, QStringLiteral("Online playlist loaded for "), fromNetwork)) return false;
  // Joined without a separator, so an address or title broken over two lines is read as one piece.
  const QString text = lines.join(QString());
  // The text between the next two double quotes after `from`.
  auto quoted = [&text](qsizetype from) -> QString {
    const qsizetype open = text.indexOf(QLatin1Char('"'), from);
    // A missing quote gives an empty string, which IsStreamUrl rejects and the redirect branch
    // ignores.
    if (open < 0) return {};
    const qsizetype close = text.indexOf(QLatin1Char('"'), open + 1);
    if (close < 0) return {};
    return text.mid(open + 1, close - open - 1).trimmed();
  };
  bool added = false;
  for (qsizetype at = text.indexOf(QLatin1String("<ref href"), 0, Qt::CaseInsensitive); at >= 0;
       at = text.indexOf(QLatin1String("<ref href"), at + 1, Qt::CaseInsensitive)) {
    if (Cancelled()) return false;
    const QString url = quoted(at);
    if (IsStreamUrl(url, fromNetwork)) {
      urls.append(url);
      added = true;
    }
  }
  // A redirect is followed only when the file has no usable address of its own, and not when it
  // names the file just read.
  if (!added) {
    const qsizetype at = text.indexOf(QLatin1String("<entryref href"), 0, Qt::CaseInsensitive);
    if (at >= 0) {
      const QString location = quoted(at);
      if (!location.isEmpty() && location != track.FileName()) {
        if (fromNetwork && !IsNetworkAddress(location)) {
          Log(QStringLiteral("Warning! Online .asx file redirected to a location that is not on the network, "
                             "ignored: ") +
                  location,
              QStringLiteral("RadioEngine"));
          return false;
        }
        // PlaylistLines takes its location from the track, so the target must be stored there
        // before the recursive call. Load puts the station's address back later.
        track.SetFileName(location);
        Log(QStringLiteral("Online .asx file redirected to: ") + location, QStringLiteral("RadioEngine"));
        // fromNetwork is handed on, so after one fetched playlist the whole rest of the chain
        // stays limited to network addresses.
        return ParseAsx(track, urls, depth + 1, fromNetwork);
      }
    }
    return false;
  }
  const qsizetype title = text.indexOf(QLatin1String("<title>"), 0, Qt::CaseInsensitive);
  if (title >= 0) {
    const qsizetype start = text.indexOf(QLatin1Char('>'), title) + 1;
    const qsizetype end = text.indexOf(QLatin1String("</"), start);
    // Without a closing tag, end is -1 and the title stays as it was. "<title> Jazz </title>"
    // gives "Jazz".
    if (end >= start) track.SetTitle(text.mid(start, end - start).trimmed());
  }
  return true;
}

// ---------------------------------------------------------------------------
// TkvCDEngine

void TkvCDEngine::ReadStreamInfo() {
  TkvCustomStreamEngine::ReadStreamInfo();
  m_info.Kind = skCD;
  m_info.CrossFadeAllowed = false;
}

void TkvCDEngine::Load(TkvTrack& track, bool decode, bool reverse) {
  const int drive = track.DriveIndex();
  bool numeric = false;
  int number = track.TrackNo().toInt(&numeric);
  if (!numeric) number = 0;
  // Track numbers start at 1 and the layer's index at 0, so track 3 opens index 2. With no drive
  // or no usable number the channel stays 0, and the error set here is the one LoadTail reports.
  if (drive != -1 && number != 0) m_channel = kva::StreamCreateCd(drive, number - 1, OpenFlags(decode, reverse));
  else kva::SetLastError(kva::ErrCDTrack);
  if (!Cancelled()) LoadTail(track, decode);
}

// ---------------------------------------------------------------------------
// Free functions

TkvObjectPtr<TkvCustomStreamEngine> CreateStreamEngine(TkvEngineKind kind) {
  switch (kind) {
    case TkvEngineKind::File: return TKivoObject::Create<TkvStreamEngine>();
    case TkvEngineKind::Radio: return TKivoObject::Create<TkvRadioEngine>();
    case TkvEngineKind::CD: return TKivoObject::Create<TkvCDEngine>();
    // Other kinds yield null, so callers must test the result.
    default: return nullptr;
  }
}


void ParseStreamMeta(const QString& text) {
  if (text.isEmpty()) return;
  try {
    const qsizetype caption = text.indexOf(QLatin1String("CAPTION :"));
    if (caption >= 0) {
      // When the text opens with the marker, this drops its 9 characters and the space after it:
      // "CAPTION : News" gives "News".
      PlayingTrack().SetStreamTitle(text.mid(10));
      return;
    }
    // Items "Name='value';" one after the other. A title may hold ';' (as in
    // "&amp;") and lone quotes, so its value runs to the next "';".
    qsizetype at = 0;
    while (at < text.size()) {
      while (at < text.size() && text[at] < QLatin1Char('!')) ++at;
      const qsizetype eq = text.indexOf(QLatin1Char('='), at);
      if (eq < 0) return;
      const QString name = text.mid(at, eq - at);
      qsizetype end = -1;
      QString value;
      if (eq + 1 < text.size() && text[eq + 1] == QLatin1Char('\'')) {
        // The search starts right after the opening quote, so an empty value '' ends at once. In
        // "StreamTitle='Tom; Jerry';" the inner ";" has no quote before it, and the value is "Tom;
        // Jerry".
        end = text.indexOf(QLatin1String("';"), eq + 2);
        value = text.mid(eq + 2, (end < 0 ? text.size() : end) - eq - 2);
        // The last item may lack its ";". The value is then the rest of the text, less the closing
        // quote.
        if (end < 0 && value.endsWith(QLatin1Char('\''))) value.chop(1);
        value.replace(QLatin1String("''"), QLatin1String("'"));
        // Moves from the quote to the ";" so that both branches leave end on the ";" and the next
        // item starts one further on.
        if (end >= 0) ++end;
      } else {
        end = text.indexOf(QLatin1Char(';'), eq + 1);
        value = text.mid(eq + 1, (end < 0 ? text.size() : end) - eq - 1);
      }
      if (name == QLatin1String("StreamTitle")) {
        // An empty title leaves the previous one in place.
        if (!value.isEmpty()) PlayingTrack().SetStreamTitle(value);
        return;
      }
      if (end < 0) return;
      at = end + 1;
    }
  } catch (...) {
    // A station's odd metadata must never stop the sound.
  }
}

void StreamSyncProc(kva::Handle channel, quint32 code, quint32 data, const std::string& text) {
  switch (code) {
    case scStreamMeta: {
      const QString meta = QString::fromUtf8(text);
      // The text is captured by value, because the closure may be queued and run after this
      // callback has returned.
      OutsideTheLayer([meta] { ParseStreamMeta(meta); });
      break;
    }
    case scStreamStall:
      OutsideTheLayer([data] {
        PlayingTrack().SetStatusText(data == 0 ? QStringLiteral("Internet stream stalled...")
                                               : QStringLiteral("Buffering..."));
      });
      break;
    case scChannelEnd:
      PostToAll(PM_CHANNELEND, qintptr(channel), 0);
      break;
    default:
      // Any other code is itself used as the message number, with the sync's data as its
      // parameter.
      PostToAll(code, qintptr(data), 0);
      break;
  }
}

void RadioStatusProc(const std::string& text) {
  if (text.empty()) return;
  const QString status = QString::fromUtf8(text.c_str());
  OutsideTheLayer([status] {
    // The try block sits inside the closure because the closure may run later from the event loop,
    // where a handler around the call to OutsideTheLayer could not catch anything.
    try {
      PlayingTrack().SetStatusText(status);
    } catch (const std::exception& e) {
      const QString message = QStringLiteral("Radio StatusProc raised error: ") + QString::fromUtf8(e.what());
      // On a loader thread the closure runs at once, so the message box still has to be passed to
      // the main thread.
      OnMainThread([message] { ShowError(message); });
    }
  });
}
