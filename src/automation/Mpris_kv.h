// The standard media-player interfaces (MPRIS2) beside the program's own
// automation interface, so that desktop media keys, panels and playerctl
// drive the player: org.mpris.MediaPlayer2 and org.mpris.MediaPlayer2.Player
// at /org/mpris/MediaPlayer2, under the name org.mpris.MediaPlayer2.KivoV2.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "automation/COMApplication_kv.h"

// MPRIS clients find players by the prefix "org.mpris.MediaPlayer2.", so only the last part of
// this name is free to choose.
inline constexpr char kMprisService[] = "org.mpris.MediaPlayer2.KivoV2";
inline constexpr char kMprisPath[] = "/org/mpris/MediaPlayer2";
// Both interface names are repeated as literals in the Q_CLASSINFO lines of the adaptors below.
// They must be changed together, because Qt exports an adaptor under its Q_CLASSINFO name.
inline constexpr char kMprisRootInterface[] = "org.mpris.MediaPlayer2";
inline constexpr char kMprisPlayerInterface[] = "org.mpris.MediaPlayer2.Player";

class TkvMpris;

// Hears the bus messages after which a property may have changed.
class TkvMprisHelper : public TKivoObject {
  Q_OBJECT

 public:
  TkvMprisHelper();
  // This member hides TKivoObject::Changed inside the helper: calling Changed() on a helper runs
  // the stored function, while the base class still reaches its own method when it calls Changed()
  // itself. Calling it while no function is assigned throws std::bad_function_call.
  std::function<void()> Changed;
};

// Holds the behaviour behind both adaptors, which forward to it and keep no player state of their
// own. It is a plain QObject and no TKivoObject, so it needs the helper to hear the program's
// messages.
class TkvMpris : public QObject {
  Q_OBJECT

 public:
  // The application is kept as a reference, so it must outlive this object.
  explicit TkvMpris(TkvApplication& application);
  ~TkvMpris() override;

  bool Publish(QDBusConnection connection);
  // Only stores the pointer; null turns CanQuit and CanRaise off. Clients hear of that change
  // through Refresh, not from here. The raw pointer does not notice when the window goes, so it
  // has to be cleared before then.
  void SetWindow(IkvAutomationWindow* window) { m_window = window; }

  // org.mpris.MediaPlayer2
  bool CanQuit() const { return m_window != nullptr; }
  bool CanRaise() const { return m_window != nullptr; }
  void Raise();
  void Quit();

  // org.mpris.MediaPlayer2.Player
  QString PlaybackStatus() const;
  QString LoopStatus() const;
  void SetLoopStatus(const QString& status);
  bool Shuffle() const;
  void SetShuffle(bool value);
  double Volume() const;
  void SetVolume(double volume);
  double Rate() const;
  void SetRate(double rate);
  // In microseconds, like the other MPRIS times. MPRIS does not announce this value as it
  // advances: clients work it out from the rate and rely on Seeked to learn of jumps.
  qint64 Position() const;
  bool CanSeek() const;
  QVariantMap Metadata();
  void Play();
  void Pause();
  void PlayPause();
  void Stop();
  void Next();
  void Previous();
  void Seek(qint64 offsetUs);
  // The position is absolute, whereas Seek takes an offset that may be negative. MPRIS sends the
  // track id along so that a request made for a track that has since ended can be recognised.
  void SetPosition(const QDBusObjectPath& trackId, qint64 positionUs);
  // Plays a local file (file:// address) of a supported type.
  void OpenUri(const QString& uri);

  // Compares every property with what clients were last told and announces
  // the ones that changed.
  void Refresh();

 signals:
  void Seeked(qint64 positionUs);

 private:
  bool Running() const;
  // Runs a player command after the call has returned.
  template <class F>
  void Later(F work);
  void SeekTo(qint64 positionUs);
  QVariantMap PlayerProperties();
  void Withdraw();

  TkvApplication& m_application;
  TkvObjectPtr<TkvMprisHelper> m_helper;
  IkvAutomationWindow* m_window = nullptr;
  QDBusConnection m_connection{QString()};
  bool m_published = false;
  bool m_refreshPending = false;
  // The values clients were last told, against which Refresh compares the present ones.
  QVariantMap m_told;
  // The track the metadata describes and its picture file.
  QString m_trackFile;
  int m_trackNumber = 0;
  QString m_artFile;
};

class TkvMprisRootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ CanQuit)
  Q_PROPERTY(bool CanRaise READ CanRaise)
  Q_PROPERTY(bool HasTrackList READ HasTrackList)
  Q_PROPERTY(QString Identity READ Identity)
  Q_PROPERTY(QString DesktopEntry READ DesktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ SupportedUriSchemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ SupportedMimeTypes)

 public:
  // Passing mpris as the parent is essential: Qt looks for adaptors among the children of the
  // registered object, and the parent also deletes them. The pointer is dereferenced at once, so
  // it must not be null.
  explicit TkvMprisRootAdaptor(TkvMpris* mpris) : QDBusAbstractAdaptor(mpris), m_mpris(*mpris) {}
  bool CanQuit() const { return m_mpris.CanQuit(); }
  bool CanRaise() const { return m_mpris.CanRaise(); }
  bool HasTrackList() const { return false; }
  QString Identity() const { return QStringLiteral("KivoV2"); }
  QString DesktopEntry() const { return QStringLiteral("KivoV2"); }
  QStringList SupportedUriSchemes() const { return {QStringLiteral("file")}; }
  QStringList SupportedMimeTypes() const;

 public Q_SLOTS:
  void Raise() { m_mpris.Raise(); }
  void Quit() { m_mpris.Quit(); }

 private:
  TkvMpris& m_mpris;
};

class TkvMprisPlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ PlaybackStatus)
  Q_PROPERTY(QString LoopStatus READ LoopStatus WRITE SetLoopStatus)
  Q_PROPERTY(double Rate READ Rate WRITE SetRate)
  Q_PROPERTY(bool Shuffle READ Shuffle WRITE SetShuffle)
  Q_PROPERTY(QVariantMap Metadata READ Metadata)
  Q_PROPERTY(double Volume READ Volume WRITE SetVolume)
  Q_PROPERTY(qlonglong Position READ Position)
  Q_PROPERTY(double MinimumRate READ MinimumRate)
  Q_PROPERTY(double MaximumRate READ MaximumRate)
  Q_PROPERTY(bool CanGoNext READ CanControl)
  Q_PROPERTY(bool CanGoPrevious READ CanControl)
  Q_PROPERTY(bool CanPlay READ CanControl)
  Q_PROPERTY(bool CanPause READ CanControl)
  Q_PROPERTY(bool CanSeek READ CanSeek)
  Q_PROPERTY(bool CanControl READ CanControl)

 public:
  explicit TkvMprisPlayerAdaptor(TkvMpris* mpris);
  QString PlaybackStatus() const { return m_mpris.PlaybackStatus(); }
  QString LoopStatus() const { return m_mpris.LoopStatus(); }
  void SetLoopStatus(const QString& status) { m_mpris.SetLoopStatus(status); }
  double Rate() const { return m_mpris.Rate(); }
  void SetRate(double rate) { m_mpris.SetRate(rate); }
  bool Shuffle() const { return m_mpris.Shuffle(); }
  void SetShuffle(bool value) { m_mpris.SetShuffle(value); }
  // Can be const although TkvMpris::Metadata is not, because constness of the adaptor does not
  // extend to the object its reference names. Reading this property may therefore change state in
  // TkvMpris.
  QVariantMap Metadata() const { return m_mpris.Metadata(); }
  double Volume() const { return m_mpris.Volume(); }
  void SetVolume(double volume) { m_mpris.SetVolume(volume); }
  qlonglong Position() const { return m_mpris.Position(); }
  double MinimumRate() const;
  double MaximumRate() const;
  bool CanSeek() const { return m_mpris.CanSeek(); }
  // Also answers CanGoNext, CanGoPrevious, CanPlay and CanPause, so clients see those as true even
  // when no track is loaded. CanSeek alone is asked of the player.
  bool CanControl() const { return true; }

 public Q_SLOTS:
  void Next() { m_mpris.Next(); }
  void Previous() { m_mpris.Previous(); }
  void Pause() { m_mpris.Pause(); }
  void PlayPause() { m_mpris.PlayPause(); }
  void Stop() { m_mpris.Stop(); }
  void Play() { m_mpris.Play(); }
  void Seek(qlonglong offset) { m_mpris.Seek(offset); }
  void SetPosition(const QDBusObjectPath& trackId, qlonglong position) { m_mpris.SetPosition(trackId, position); }
  void OpenUri(const QString& uri) { m_mpris.OpenUri(uri); }

 signals:
  void Seeked(qlonglong Position);

 private:
  TkvMpris& m_mpris;
};
