/*
 * Puts the player on the session bus: calls land on TkvApplication, whose members do their work
 * inside Run, which turns exceptions into error replies. Transport commands and the exit travel as
 * codes through TkvApplicationHelper::Post and act when the event loop delivers them; seeks,
 * speed, switches, file lists and reads act inside the call. Program messages are posted the same
 * way and come out as signals. Once the helper has seen the shutdown message, CheckRunning refuses
 * further calls, and the posted shutdown code raises BeforeShutdown once and then takes the object
 * and the name off the bus.
 */
#include "automation/COMApplication_kv.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMutexLocker>
#include <QStringTokenizer>

#include <array>

#include "audio/Engine_kv.h"
#include "audio/Player_kv.h"
#include "core/Log_kv.h"
#include "kivo_application_adaptor.h"
#include "library/PublicDM.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"

namespace {

const QString kLogSource = QStringLiteral("Automation");

// suffix() gives the part after the last dot without the dot, so "live.set.mp3" is tested as
// ".mp3"; a name without a suffix is refused before the lookup.
bool SupportedName(const QString& name) {
  const QString suffix = QFileInfo(name).suffix();
  return !suffix.isEmpty() && IsSupported(QLatin1Char('.') + suffix);
}

// The limit counts UTF-8 bytes, not characters: 2048 letters of two bytes each just pass, one more
// fails.
void CheckNameLength(const QString& name) {
  if (name.toUtf8().size() > kMaxNameBytes)
    throw EkvAutomationError(kAutomationInvalidArgs,
                             QStringLiteral("A file name is longer than %1 bytes").arg(kMaxNameBytes));
}

// Blanks and control characters around a single name go.
QString TrimName(const QString& text) {
  // Text of blanks alone leaves begin equal to end and gives an empty name, which
  // CheckPlayableName refuses.
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text.at(begin).unicode() <= 0x20) ++begin;
  while (end > begin && text.at(end - 1).unicode() <= 0x20) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

// Judges the name alone; whether the file exists is not tested here. Bus members call it inside
// Run, while TkvMpris::OpenUri catches the error itself.
void CheckPlayableName(const QString& name) {
  if (name.isEmpty()) throw EkvAutomationError(kAutomationInvalidArgs, QStringLiteral("No file name given"));
  CheckNameLength(name);
  if (!SupportedName(name))
    throw EkvAutomationError(kAutomationInvalidArgs, QStringLiteral("Not a supported audio file: %1").arg(name));
}

// ---------------------------------------------------------------------------
// TkvApplicationHelper

TkvApplicationHelper::TkvApplicationHelper() {
  SetHandler(PM_AUTOMATION, &TkvApplicationHelper::OnAutomation);
  SetHandler(PM_TRACKCHANGED, [this](TkvMessage&) { Post(acTrackChanged); });
  SetHandler(PM_ENGINESTATE, [this](TkvMessage&) { Post(acEngineState); });
  SetHandler(PM_WINDOWSTATE, [this](TkvMessage&) { Post(acWindowState); });
  SetHandler(PM_SETTINGSSAVED, [this](TkvMessage&) { Post(acSettingsSaved); });
  // The base saves the settings on PM_SHUTDOWN; that still happens.
  SetHandler(PM_SHUTDOWN, [this, base = HandlerFor(PM_SHUTDOWN)](TkvMessage& message) {
    // Set at once, ahead of the posted code, so calls that arrive before the event loop reaches
    // acShutdown are already refused.
    m_shutdownSeen = true;
    Post(acShutdown);
    // This base handler was fetched before SetHandler put the new one in its place; fetched later,
    // it would be lost.
    if (base) base(message);
  });
}

// The event queue takes ownership of the event, and the call returns before the code is handled in
// OnAutomation.
void TkvApplicationHelper::Post(int code) {
  QCoreApplication::postEvent(this, new TkvMessageEvent(TkvMessage{PM_AUTOMATION, code, 0, {}, 0}));
}

void TkvApplicationHelper::OnAutomation(TkvMessage& message) {
  // A callback that was not set is skipped, since calling an empty std::function throws.
  auto call = [](const std::function<void()>& callback) {
    if (callback) callback();
  };
  // Codes 1 to 7 go straight to the player; acExit and the event codes go to the callbacks that
  // TkvApplication installs.
  switch (int(message.WParam)) {
    case acPlay: Player().Play(); break;
    case acPause: Player().Pause(); break;
    case acPlayPause: Player().PlayPause(); break;
    case acPrevious: Player().Previous(); break;
    case acNext: Player().Next(); break;
    case acStop: Player().Stop(); break;
    case acReset: Player().Reset(); break;
    case acExit: call(ExitRequested); break;
    case acTrackChanged: call(TrackChanged); break;
    case acEngineState: call(EngineState); break;
    case acShutdown: call(Shutdown); break;
    case acWindowState: call(WindowState); break;
    case acSettingsSaved: call(SettingsSaved); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TkvApplication

TkvApplication::TkvApplication()
    : m_helper(TKivoObject::Create<TkvApplicationHelper>()),
      m_engineState([] { return Player().State(); }) {
  // Relays this object's signals to the bus once it is published.
  new TkvApplicationAdaptor(this);
  TkvApplicationHelper& helper = *m_helper;
  helper.TrackChanged = [this] { emit PlayingTrackChanged(); };
  helper.EngineState = [this] {
    const quint16 state = m_engineState();
    // No event goes out while the ready bit is missing. The mask keeps bits 0 to 10: a state of
    // 0x0C03 would be sent as 0x0403.
    if (state & esReady) emit EngineStateChanged(int(state & 0x7FF));
  };
  // Without a window the state sent is 0, the same as for a window that is not minimized.
  helper.WindowState = [this] { emit WindowStateChanged(m_window && m_window->IsMinimized() ? 1 : 0); };
  helper.SettingsSaved = [this] { emit SettingsChanged(); };
  helper.Shutdown = [this] { RaiseBeforeShutdown(); };
  helper.ExitRequested = [this] {
    if (m_window) m_window->Exit();
  };
}

TkvApplication::~TkvApplication() {
  // Ended without the event loop handling the shutdown (an end before the
  // window): clients still hear of it before the name goes.
  if (m_helper->ShutdownSeen()) RaiseBeforeShutdown();
  // Does nothing if RaiseBeforeShutdown has withdrawn already; otherwise the name is given up
  // without a BeforeShutdown event.
  Withdraw();
}

// The object is registered before the name is requested, so a client that sees the name appear
// finds the object behind it. If the name is refused, the object is taken off again.
bool TkvApplication::Publish(QDBusConnection connection) {
  if (m_published) return true;
  if (!connection.isConnected()) {
    Log(QStringLiteral("Warning! No session bus, automation is off: %1").arg(connection.lastError().message()),
        kLogSource);
    return false;
  }
  if (!connection.registerObject(QLatin1String(kAutomationPath), this)) {
    Log(QStringLiteral("Warning! Automation object not registered"), kLogSource);
    return false;
  }
  // Never replaces an owner and never waits in line for the name.
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = connection.interface()->registerService(
      QLatin1String(kAutomationService), QDBusConnectionInterface::DontQueueService,
      QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    connection.unregisterObject(QLatin1String(kAutomationPath));
    Log(QStringLiteral("Warning! %1 is owned by another program; automation is off")
            .arg(QLatin1String(kAutomationService)),
        kLogSource);
    return false;
  }
  // Kept because Withdraw must undo both registrations on the same connection.
  m_connection = connection;
  m_published = true;
  return true;
}

void TkvApplication::RaiseBeforeShutdown() {
  // Reached from the posted shutdown code and from the destructor, but clients must hear the event
  // once.
  if (m_shutdownRaised) return;
  m_shutdownRaised = true;
  emit BeforeShutdown();
  Withdraw();
}

void TkvApplication::Withdraw() {
  if (!m_published) return;
  // Cleared before the bus calls, so a later Withdraw, such as the destructor's after the shutdown
  // event, returns at once.
  m_published = false;
  // Signals are relayed through the connection's own thread. A call to the
  // bus queues behind them, so when it returns they have gone out; only then
  // does the object leave the bus and the name go.
  m_connection.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                   QStringLiteral("/org/freedesktop/DBus"),
                                                   QStringLiteral("org.freedesktop.DBus.Peer"),
                                                   QStringLiteral("Ping")));
  m_connection.unregisterObject(QLatin1String(kAutomationPath));
  m_connection.interface()->unregisterService(QLatin1String(kAutomationService));
}

// Runs the body of a member and translates its exceptions. The result type follows from the work,
// so one template serves commands and getters. Checks such as CheckRunning belong inside the work,
// because an exception thrown outside it would not be translated.
template <class F>
auto TkvApplication::Run(F work) const -> decltype(work()) {
  using Result = decltype(work());
  auto fail = [this](const char* name, const QString& text) -> Result {
    // A direct caller gets EkvAutomationError even when the work threw some other type.
    if (!calledFromDBus()) throw EkvAutomationError(name, text);
    sendErrorReply(QLatin1String(name), text);
    // Qt D-Bus ignores the returned value once an error reply was sent; the default value only
    // satisfies the return type.
    if constexpr (!std::is_void_v<Result>) return Result{};
  };
  try {
    return work();
  } catch (const EkvAutomationError& e) {
    // Caught ahead of std::exception, its base, or the specific error name would be replaced by
    // kAutomationFailed.
    return fail(e.Name(), QString::fromUtf8(e.what()));
  } catch (const std::exception& e) {
    return fail(kAutomationFailed, QString::fromUtf8(e.what()));
  } catch (...) {
    return fail(kAutomationFailed, QStringLiteral("Unknown error"));
  }
}

void TkvApplication::CheckRunning() const {
  if (m_helper->ShutdownSeen())
    throw EkvAutomationError(kAutomationShuttingDown, QStringLiteral("KivoV2 is shutting down"));
}

// Shutdown is tested first, so a caller at that time is told of the shutdown even if there is no
// window.
IkvAutomationWindow& TkvApplication::Window() const {
  CheckRunning();
  if (!m_window) throw EkvAutomationError(kAutomationNoWindow, QStringLiteral("KivoV2 has no main window"));
  return *m_window;
}

// A reply without error means that the command was queued, not that the player has carried it out.
void TkvApplication::Defer(int code) {
  Run([&] {
    CheckRunning();
    m_helper->Post(code);
  });
}

void TkvApplication::Play() { Defer(acPlay); }
void TkvApplication::Pause() { Defer(acPause); }
void TkvApplication::PlayPause() { Defer(acPlayPause); }
void TkvApplication::Stop() { Defer(acStop); }
void TkvApplication::Previous() { Defer(acPrevious); }
void TkvApplication::Next() { Defer(acNext); }
void TkvApplication::Reset() { Defer(acReset); }

void TkvApplication::Exit() {
  Run([&] {
    // Called for its checks alone: a missing window or a shutdown is reported now, as the posted
    // step has no caller to answer.
    Window();
    m_helper->Post(acExit);
  });
}

void TkvApplication::RepeatSong(bool enabled) {
  Run([&] {
    CheckRunning();
    // The setter is called on a real change only.
    if (enabled != Player().RepeatSong()) Player().SetRepeatSong(enabled);
  });
}

void TkvApplication::SmartVolume(bool enabled) {
  Run([&] {
    CheckRunning();
    if (enabled != Player().SmartVolume()) Player().SetSmartVolume(enabled);
  });
}

// ---------------------------------------------------------------------------
// File lists

namespace {

// Holds the file-list members' turn for one call.
class TkvFileListTurn {
 public:
  // Throws before it takes the flag. The destructor of an object whose constructor threw does not
  // run, so a refused call leaves the running one's flag set.
  explicit TkvFileListTurn(bool& busy) : m_busy(busy) {
    if (m_busy)
      throw EkvAutomationError(kAutomationFailed, QStringLiteral("Another file list is being added; try again"));
    m_busy = true;
  }
  // Runs when an exception passes too, so a list that fails its checks does not block the next
  // call.
  ~TkvFileListTurn() { m_busy = false; }
  TkvFileListTurn(const TkvFileListTurn&) = delete;
  TkvFileListTurn& operator=(const TkvFileListTurn&) = delete;

 private:
  bool& m_busy;
};

}  // namespace

void TkvApplication::PlayName(const QString& name) {
  CheckPlayableName(name);
  Player().PlayFile(name);
}

void TkvApplication::AddList(const QString& fileList, bool toQueue, bool play) {
  // Everything is checked before anything is taken.
  QStringList names;
  // Splits only where CR and LF stand together; a lone CR or LF stays inside the name and is dealt
  // with below.
  for (QStringView line : QStringTokenizer(fileList, u"\r\n")) {
    if (line.isEmpty()) continue;
    // Counts accepted names, so skipped lines do not use up the limit. After 100000 of them, the
    // next non-empty line fails the whole list, whatever its type.
    if (names.size() == kMaxListNames)
      throw EkvAutomationError(kAutomationInvalidArgs,
                               QStringLiteral("The list has more than %1 names").arg(kMaxListNames));
    const QString name = line.toString();
    // An overlong name fails the whole list, even one whose type would only have been skipped.
    CheckNameLength(name);
    // A name with a line break of its own cannot travel as one line.
    if (name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r')) || name.contains(QChar(0))) continue;
    if (SupportedName(name)) names.append(name);
  }
  // A list with nothing usable ends without an error and leaves the queue and the database alone.
  if (names.isEmpty()) return;
  TkvPublicDataModule& data = PublicData();
  // The names are joined by LF, so a name with an LF inside would fall apart into two here.
  data.AddFiles(names.join(QLatin1Char('\n')), toQueue ? &data.Queue() : &data.Database(), play);
}

void TkvApplication::PlayFile(const QString& fileName) {
  Run([&] {
    CheckRunning();
    TkvFileListTurn turn(m_fileListBusy);
    PlayName(fileName);
  });
}

void TkvApplication::PlayFileList(const QString& fileList) {
  Run([&] {
    CheckRunning();
    TkvFileListTurn turn(m_fileListBusy);
    // One CR LF makes the text a list, even with a single name in it, and unsupported names are
    // skipped. Without it the text is one name, and an unsupported type is an error.
    if (fileList.contains(QLatin1String("\r\n"))) AddList(fileList, true, true);
    else PlayName(TrimName(fileList));
  });
}

void TkvApplication::EnqueueFileList(const QString& fileList) {
  Run([&] {
    CheckRunning();
    TkvFileListTurn turn(m_fileListBusy);
    // The text is treated as a list in any case, so a single name needs no line break, but blanks
    // around it are kept.
    AddList(fileList, true, false);
  });
}

void TkvApplication::DatabaseAddFileList(const QString& fileList) {
  Run([&] {
    CheckRunning();
    TkvFileListTurn turn(m_fileListBusy);
    AddList(fileList, false, false);
  });
}

// ---------------------------------------------------------------------------
// Window

void TkvApplication::Minimize() {
  Run([&] { Window().Minimize(); });
}

void TkvApplication::Restore() {
  Run([&] { Window().Restore(); });
}

void TkvApplication::RestoreMinimize() {
  Run([&] {
    IkvAutomationWindow& window = Window();
    if (window.IsMinimized()) window.Restore();
    else window.Minimize();
  });
}

int TkvApplication::WindowState() const {
  return Run([&] { return Window().IsMinimized() ? 1 : 0; });
}

// ---------------------------------------------------------------------------
// Playing track and engine

QString TkvApplication::TrackText(QString (TkvTrack::*field)() const) const {
  return Run([&] {
    CheckRunning();
    TkvPlayingTrack& playing = PlayingTrack();
    // Held until the returned string is made, so code that takes the same lock cannot change the
    // track during the read.
    QMutexLocker lock(&playing.Lock());
    return (playing.Track().*field)();
  });
}

QString TkvApplication::FileName() const { return TrackText(&TkvTrack::FileName); }
QString TkvApplication::Artist() const { return TrackText(&TkvTrack::Artist); }
QString TkvApplication::Title() const { return TrackText(&TkvTrack::Title); }
QString TkvApplication::TrackNo() const { return TrackText(&TkvTrack::TrackNo); }
QString TkvApplication::Album() const { return TrackText(&TkvTrack::Album); }
QString TkvApplication::AlbumArtist() const { return TrackText(&TkvTrack::AlbumArtist); }
QString TkvApplication::Year() const { return TrackText(&TkvTrack::Year); }
QString TkvApplication::Genre() const { return TrackText(&TkvTrack::Genre); }
QString TkvApplication::Comment() const { return TrackText(&TkvTrack::Comment); }
QString TkvApplication::Format() const { return TrackText(&TkvTrack::Format); }

int TkvApplication::Duration() const {
  return Run([&] {
    CheckRunning();
    TkvPlayingTrack& playing = PlayingTrack();
    QMutexLocker lock(&playing.Lock());
    return int(playing.Track().Duration());
  });
}

QString TkvApplication::ComposedTitle() const {
  return Run([&] {
    CheckRunning();
    return PlayingTrack().ComposedTitle();
  });
}

int TkvApplication::Position() const {
  return Run([&] {
    CheckRunning();
    return Player().Position();
  });
}

void TkvApplication::SetPosition(int seconds) {
  Run([&] {
    CheckRunning();
    Player().Seek(seconds);
  });
}

int TkvApplication::Speed() const {
  return Run([&] {
    CheckRunning();
    return Player().Speed();
  });
}

void TkvApplication::SetSpeed(int percent) {
  Run([&] {
    CheckRunning();
    Player().SetSpeed(percent);
  });
}

int TkvApplication::EngineState() const {
  return Run([&] {
    // Reads the same source as the EngineStateChanged event, but also answers while the engine is
    // not ready, when no event is sent.
    CheckRunning();
    // Bits above 10 are never reported.
    return int(m_engineState() & 0x7FF);
  });
}

int TkvApplication::Levels() const {
  return Run([&] {
    CheckRunning();
    return int(Player().Level());
  });
}

QList<double> TkvApplication::FFTData() {
  return Run([&] {
    CheckRunning();
    std::array<float, TkvEngine::SpectrumSize> spectrum{};
    Player().CopySpectrum(spectrum.data());
    // D-Bus has no single-precision type, so the floats are widened to double.
    return QList<double>(spectrum.begin(), spectrum.end());
  });
}
