// A real icecast2 server on 127.0.0.1 for radio stream tests: started on a
// free port as the icecast2 user, fed a mount point by ffmpeg, song titles
// set through the admin interface, everything stopped by process id.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QProcess;

namespace kvtest {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreeTcpPort();

// One HTTP/1.0 GET to 127.0.0.1:port with optional basic authentication
// ("user:password"). Returns the status code (0 when there was no answer);
// the body is kept when asked.
int HttpGet(int port, const QByteArray& pathAndQuery, const QByteArray& userPassword = QByteArray(),
            QByteArray* body = nullptr, int timeoutMs = 5000);

// Python's HTTP server over a folder (for playlists and garbage), stopped by
// its process id.
class FileHttpServer {
 public:
  explicit FileHttpServer(const QString& folder);
  ~FileHttpServer();
  FileHttpServer(const FileHttpServer&) = delete;
  FileHttpServer& operator=(const FileHttpServer&) = delete;
  QString Url(const QString& name) const;
  int Port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<QProcess> process_;
};

class IcecastServer {
 public:
  IcecastServer();
  ~IcecastServer();  // stops the feeder and the server
  IcecastServer(const IcecastServer&) = delete;
  IcecastServer& operator=(const IcecastServer&) = delete;

  // Writes a configuration into `folder` and starts the server; true once it answers.
  bool Start(const QString& folder);
  // Streams `audioFile` (an MP3) in a loop, in real time, to `mount` (e.g. "/radio.mp3")
  // with the given station name; true once the mount point is live.
  bool Feed(const QString& mount, const QString& audioFile, const QString& stationName = QStringLiteral("Kivo test radio"));
  // Sets the song title of a mount through /admin/metadata.
  bool SetTitle(const QString& mount, const QString& title);

  void StopFeed();
  void Stop();  // the server (and its feeder)

  int Port() const { return port_; }
  QString Url(const QString& mount) const;

 private:
  bool MountIsLive(const QString& mount) const;

  int port_ = 0;
  std::unique_ptr<QProcess> server_;
  std::unique_ptr<QProcess> feeder_;
};

}  // namespace kvtest
