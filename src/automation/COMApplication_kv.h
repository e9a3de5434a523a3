// The program's automation server: one object on the session bus through
// which other programs drive the player, read the playing track and the
// engine, and hear five events. The running program owns the well-known name
// while it runs; a second copy on the same bus never takes it.
//
// Members run on the main thread. Transport commands are posted and act right
// after the call returns; the file-list members finish inside the call. Every
// failure comes back to the caller as a D-Bus error with its message.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <stdexcept>

#include "automation/AutomationNames_kv.h"
#include "core/Classes_kv.h"

class TkvTrack;

// Error names of the replies.
inline constexpr char kAutomationFailed[] = "com.zentarsoftware.KivoV2.Error.Failed";
inline constexpr char kAutomationShuttingDown[] = "com.zentarsoftware.KivoV2.Error.ShuttingDown";
inline constexpr char kAutomationNoWindow[] = "com.zentarsoftware.KivoV2.Error.NoWindow";
inline constexpr char kAutomationInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// Limits of what a caller may hand over in one file list.
inline constexpr int kMaxListNames = 100000;
inline constexpr int kMaxNameBytes = 4096;

// The codes of PM_AUTOMATION: the deferred commands, and the events raised
// when a bus message was heard.
enum TkvAutomationCode : int {
  acPlay = 1,
  acPause = 2,
  acPlayPause = 3,
  acPrevious = 4,
  acNext = 5,
  acStop = 6,
  acReset = 7,
  acExit = 8,
  acTrackChanged = 20,
  acEngineState = 21,
  acShutdown = 22,
  acWindowState = 23,
  acSettingsSaved = 24,
};

// What automation may do with the program's main window. The program entry
// fills it in; without it the window members fail.
class IkvAutomationWindow {
 public:
  virtual ~IkvAutomationWindow() = default;
  virtual void Minimize() = 0;
  // Shown normally, raised and activated.
  virtual void Restore() = 0;
  virtual bool IsMinimized() const = 0;
  // Ends the program as when the user closes the window.
  virtual void Exit() = 0;
};

// A failure with the D-Bus error name it is answered with.
class EkvAutomationError : public std::runtime_error {
 public:
  EkvAutomationError(const char* name, const QString& message)
      : std::runtime_error(message.toStdString()), m_name(name) {}
  const char* Name() const { return m_name; }

 private:
  const char* m_name;
};

// Throws unless the name may be played: not empty, at most kMaxNameBytes
// long, of a supported type.
void CheckPlayableName(const QString& name);

// Hears the bus messages behind the five events and runs the deferred
// commands. Each handler only posts PM_AUTOMATION to the helper itself; the
// event is raised when that message is handled, so the state it reports is
// the state at that moment.
class TkvApplicationHelper : public TKivoObject {
  Q_OBJECT

 public:
  TkvApplicationHelper();

  void Post(int code);
  // PM_SHUTDOWN arrived: from now on calls are refused.
  bool ShutdownSeen() const { return m_shutdownSeen; }

  std::function<void()> TrackChanged;
  std::function<void()> Shutdown;
  std::function<void()> EngineState;
  std::function<void()> WindowState;
  std::function<void()> SettingsSaved;
  // The deferred exit command.
  std::function<void()> ExitRequested;

 private:
  void OnAutomation(TkvMessage& message);

  bool m_shutdownSeen = false;
};

class TkvApplication : public QObject, public QDBusContext {
  Q_OBJECT
  Q_PROPERTY(QString FileName READ PropertyFileName)
  Q_PROPERTY(QString Artist READ PropertyArtist)
  Q_PROPERTY(QString Title READ PropertyTitle)
  Q_PROPERTY(QString TrackNo READ PropertyTrackNo)
  Q_PROPERTY(QString Album READ PropertyAlbum)
  Q_PROPERTY(QString AlbumArtist READ PropertyAlbumArtist)
  Q_PROPERTY(QString Year READ PropertyYear)
  Q_PROPERTY(QString Genre READ PropertyGenre)
  Q_PROPERTY(QString Comment READ PropertyComment)
  Q_PROPERTY(int Duration READ PropertyDuration)
  Q_PROPERTY(QString Format READ PropertyFormat)
  Q_PROPERTY(QString ComposedTitle READ PropertyComposedTitle)
  Q_PROPERTY(int Position READ PropertyPosition WRITE SetPropertyPosition)
  Q_PROPERTY(int Speed READ PropertySpeed WRITE SetPropertySpeed)
  Q_PROPERTY(int EngineState READ PropertyEngineState)
  Q_PROPERTY(int WindowState READ PropertyWindowState)
  Q_PROPERTY(int Levels READ PropertyLevels)

 public:
  TkvApplication();
  ~TkvApplication() override;

  // Serves the object on the connection and takes the well-known name. False,
  // with the reason logged, when another program owns the name; the object
  // then stays off the bus.
  bool Publish(QDBusConnection connection);
  bool Published() const { return m_published; }

  void SetWindow(IkvAutomationWindow* window) { m_window = window; }
  // Where the engine state is read; the player's by default.
  void SetEngineStateSource(std::function<quint16()> source) { m_engineState = std::move(source); }
  TkvApplicationHelper& Helper() { return *m_helper; }

  // The interface's members. Called from the bus, a failure becomes the
  // error reply; called directly, it is thrown.
  void Play();
  void Pause();
  void PlayPause();
  void Stop();
  void Previous();
  void Next();
  void RepeatSong(bool enabled);
  void SmartVolume(bool enabled);
  void Reset();
  void Exit();
  void PlayFile(const QString& fileName);
  void PlayFileList(const QString& fileList);
  void EnqueueFileList(const QString& fileList);
  void DatabaseAddFileList(const QString& fileList);
  void Minimize();
  void Restore();
  void RestoreMinimize();
  QString FileName() const;
  QString Artist() const;
  QString Title() const;
  QString TrackNo() const;
  QString Album() const;
  QString AlbumArtist() const;
  QString Year() const;
  QString Genre() const;
  QString Comment() const;
  int Duration() const;
  QString Format() const;
  QString ComposedTitle() const;
  int Position() const;
  void SetPosition(int seconds);
  int Speed() const;
  void SetSpeed(int percent);
  int EngineState() const;
  int WindowState() const;
  int Levels() const;
  QList<double> FFTData();

 signals:
  void PlayingTrackChanged();
  void BeforeShutdown();
  void EngineStateChanged(int State);
  void WindowStateChanged(int State);
  void SettingsChanged();

 private:
  // What the bus's property access calls: a failure was answered already
  // when the access came from the bus, and never escapes into the toolkit.
  template <class T>
  T Quietly(T (TkvApplication::*getter)() const) const {
    try {
      return (this->*getter)();
    } catch (...) {
      return T{};
    }
  }
  void QuietlySet(void (TkvApplication::*setter)(int), int value) {
    try {
      (this->*setter)(value);
    } catch (...) {
    }
  }
  QString PropertyFileName() const { return Quietly(&TkvApplication::FileName); }
  QString PropertyArtist() const { return Quietly(&TkvApplication::Artist); }
  QString PropertyTitle() const { return Quietly(&TkvApplication::Title); }
  QString PropertyTrackNo() const { return Quietly(&TkvApplication::TrackNo); }
  QString PropertyAlbum() const { return Quietly(&TkvApplication::Album); }
  QString PropertyAlbumArtist() const { return Quietly(&TkvApplication::AlbumArtist); }
  QString PropertyYear() const { return Quietly(&TkvApplication::Year); }
  QString PropertyGenre() const { return Quietly(&TkvApplication::Genre); }
  QString PropertyComment() const { return Quietly(&TkvApplication::Comment); }
  int PropertyDuration() const { return Quietly(&TkvApplication::Duration); }
  QString PropertyFormat() const { return Quietly(&TkvApplication::Format); }
  QString PropertyComposedTitle() const { return Quietly(&TkvApplication::ComposedTitle); }
  int PropertyPosition() const { return Quietly(&TkvApplication::Position); }
  void SetPropertyPosition(int value) { QuietlySet(&TkvApplication::SetPosition, value); }
  int PropertySpeed() const { return Quietly(&TkvApplication::Speed); }
  void SetPropertySpeed(int value) { QuietlySet(&TkvApplication::SetSpeed, value); }
  int PropertyEngineState() const { return Quietly(&TkvApplication::EngineState); }
  int PropertyWindowState() const { return Quietly(&TkvApplication::WindowState); }
  int PropertyLevels() const { return Quietly(&TkvApplication::Levels); }

  template <class F>
  auto Run(F work) const -> decltype(work());
  void CheckRunning() const;
  IkvAutomationWindow& Window() const;
  void Defer(int code);
  void PlayName(const QString& name);
  void AddList(const QString& fileList, bool toQueue, bool play);
  QString TrackText(QString (TkvTrack::*field)() const) const;
  // The shutdown steps: the event, then off the bus.
  void RaiseBeforeShutdown();
  void Withdraw();

  TkvObjectPtr<TkvApplicationHelper> m_helper;
  IkvAutomationWindow* m_window = nullptr;
  std::function<quint16()> m_engineState;
  QDBusConnection m_connection{QString()};
  bool m_published = false;
  bool m_shutdownRaised = false;
  // The file-list members never overlap; one that arrives while another runs
  // (from a nested event loop) is refused rather than waited for.
  bool m_fileListBusy = false;
};
