/*
 * Runs an Icecast server fed by ffmpeg and a plain Python file server, both on loopback ports from
 * FreeTcpPort(), and talks to them with a small HTTP client. Readiness is found by asking with
 * HttpGet() until an answer comes or the time is up. For Icecast the order is Start(), Feed() for
 * a mount, then SetTitle() on that mount. One feed runs at a time, since Feed() ends the previous
 * one.
 */
#include "Icecast.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "TestEnv.h"

namespace kvtest {

namespace {

constexpr const char* kSourcePassword = "kivo-source";
constexpr const char* kAdminUser = "admin";
constexpr const char* kAdminPassword = "kivo-admin";

// Port 0 leaves the choice to the kernel at bind(), which is what FreeTcpPort() relies on.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(quint16(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Leaves p null, so Stop() can follow StopFeed(), and the destructor can follow Stop(), without
// harm.
void StopProcess(std::unique_ptr<QProcess>& p) {
  if (!p) return;
  if (p->state() != QProcess::NotRunning) {
    p->kill();  // SIGKILL to this process id only
    p->waitForFinished(5000);
  }
  p.reset();
}

}  // namespace

// Binds to port 0, reads back the number the kernel chose and lets it go again. The number is not
// reserved, so start the server on it soon. Returns 0 when no socket could be had.
int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  int port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Returns the HTTP status, or 0 when there was no usable answer. The request is HTTP/1.0 without
// keep-alive: the server closes the connection after its answer, and that close ends the read
// loop. timeoutMs limits each socket call, not the whole exchange.
int HttpGet(int port, const QByteArray& pathAndQuery, const QByteArray& userPassword, QByteArray* body,
            int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  QByteArray request = "GET " + pathAndQuery + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: kivo-test\r\n";
  if (!userPassword.isEmpty()) request += "Authorization: Basic " + userPassword.toBase64() + "\r\n";
  request += "\r\n";
  // With MSG_NOSIGNAL a closed connection gives an error here instead of a SIGPIPE, which would
  // end the test program.
  if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
    close(fd);
    return 0;
  }
  QByteArray answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Ends on close, error or timeout alike; what has arrived by then is still parsed.
    if (n <= 0) break;
    answer.append(buf, int(n));
  }
  close(fd);
  // "HTTP/1.0 200 OK"
  const int space = answer.indexOf(' ');
  if (space < 0) return 0;
  // In "HTTP/1.0 200 OK" the space is at 8, so the three characters from 9 are "200".
  const int code = answer.mid(space + 1, 3).toInt();
  if (body) {
    // The body starts after the blank line, four characters on; an answer without one gives an
    // empty body.
    const int start = answer.indexOf("\r\n\r\n");
    *body = start < 0 ? QByteArray() : answer.mid(start + 4);
  }
  return code;
}

IcecastServer::IcecastServer() = default;

IcecastServer::~IcecastServer() { Stop(); }

bool IcecastServer::Start(const QString& folder) {
  // icecast2 runs as its own user: it must reach its folder and write its log.
  QFile::setPermissions(TempRoot(), QFile::permissions(TempRoot()) | QFile::ExeOther | QFile::ExeGroup);
  QDir().mkpath(folder + QStringLiteral("/log"));
  QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ExeOther | QFile::ReadOther);
  // One hex digit each for owner, user, group and other, and 7 is read, write and execute. The
  // test creates the folder, but the server writes into it as another user.
  QFile::setPermissions(folder + QStringLiteral("/log"), QFile::Permissions(0x7777));
  port_ = FreeTcpPort();
  // All five values go in by a single arg() call, so a "%1" inside the folder name is not replaced
  // in its turn.
  const QString config = QStringLiteral(
                             "<icecast>\n"
                             " <location>test</location><admin>test@localhost</admin>\n"
                             " <limits><clients>20</clients><sources>4</sources><queue-size>524288</queue-size>\n"
                             "  <client-timeout>30</client-timeout><header-timeout>15</header-timeout>\n"
                             "  <source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>\n"
                             "  <burst-size>65535</burst-size></limits>\n"
                             " <authentication><source-password>%1</source-password><relay-password>%1</relay-password>\n"
                             "  <admin-user>%2</admin-user><admin-password>%3</admin-password></authentication>\n"
                             " <hostname>127.0.0.1</hostname>\n"
                             " <listen-socket><port>%4</port><bind-address>127.0.0.1</bind-address></listen-socket>\n"
                             " <fileserve>1</fileserve>\n"
                             " <paths><basedir>/usr/share/icecast2</basedir><logdir>%5/log</logdir>\n"
                             "  <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>\n"
                             " <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>\n"
                             "  <loglevel>3</loglevel><logsize>10000</logsize></logging>\n"
                             " <security><chroot>0</chroot></security>\n"
                             "</icecast>\n")
                             .arg(QLatin1String(kSourcePassword), QLatin1String(kAdminUser),
                                  QLatin1String(kAdminPassword), QString::number(port_), folder);
  const QString configPath = folder + QStringLiteral("/icecast.xml");
  WriteTextFile(configPath, config);
  // The server opens this file after the switch to its own user.
  QFile::setPermissions(configPath, QFile::permissions(configPath) | QFile::ReadOther);

  server_ = std::make_unique<QProcess>();
  server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // setpriv execs icecast2, so the process id is the server's own.
  server_->start(QStringLiteral("setpriv"), {"--reuid=icecast2", "--regid=icecast", "--init-groups", "icecast2", "-c",
                                             configPath});
  if (!server_->waitForStarted(5000)) return false;
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    // A server that gave up, for example because its port was taken, is noticed at once rather
    // than after 10 s.
    if (server_->state() == QProcess::NotRunning) return false;
    if (HttpGet(port_, "/status-json.xsl", QByteArray(), nullptr, 1000) == 200) return true;
    QThread::msleep(50);
  }
  return false;
}

// Looks for the mount's text anywhere in the status page. "/live" is also found in "/live2", so
// mounts used together need names that do not contain one another.
bool IcecastServer::MountIsLive(const QString& mount) const {
  QByteArray body;
  if (HttpGet(port_, "/status-json.xsl", QByteArray(), &body, 1000) != 200) return false;
  return body.contains(mount.toUtf8());
}

// -re sends at playing speed and -stream_loop -1 repeats the file without end, so the mount stays
// up until StopFeed(). The audio is copied, not encoded, so audioFile must be an MP3 already. True
// means that the server lists the mount.
bool IcecastServer::Feed(const QString& mount, const QString& audioFile, const QString& stationName) {
  StopFeed();
  feeder_ = std::make_unique<QProcess>();
  feeder_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  feeder_->start(QStringLiteral("ffmpeg"),
                 {"-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", audioFile, "-c:a", "copy",
                  "-content_type", "audio/mpeg", "-ice_name", stationName, "-f", "mp3",
                  QStringLiteral("icecast://source:%1@127.0.0.1:%2%3")
                      .arg(QLatin1String(kSourcePassword), QString::number(port_), mount)});
  if (!feeder_->waitForStarted(5000)) return false;
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    if (feeder_->state() == QProcess::NotRunning) return false;
    if (MountIsLive(mount)) return true;
    QThread::msleep(50);
  }
  return false;
}

// Both values are percent-encoded: "A & B" becomes "A%20%26%20B", where a bare & would begin a new
// parameter. The server accepts this only with the admin login.
bool IcecastServer::SetTitle(const QString& mount, const QString& title) {
  const QByteArray query = "/admin/metadata?mount=" + QUrl::toPercentEncoding(mount) +
                           "&mode=updinfo&song=" + QUrl::toPercentEncoding(title);
  return HttpGet(port_, query, QByteArray(kAdminUser) + ':' + kAdminPassword) == 200;
}

void IcecastServer::StopFeed() { StopProcess(feeder_); }

// The feeder goes first, so that it does not lose its connection and print errors into the test's
// output.
void IcecastServer::Stop() {
  StopFeed();
  StopProcess(server_);
}

// The mount brings its own leading slash, as in "/live"; FileHttpServer::Url() adds the slash
// itself.
QString IcecastServer::Url(const QString& mount) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(mount);
}

// Any status counts as up, even an error, since 0 is HttpGet()'s sign for no answer. The
// constructor does not report a server that stays silent for 10 s; the test's first request then
// shows it.
FileHttpServer::FileHttpServer(const QString& folder) : port_(FreeTcpPort()), process_(std::make_unique<QProcess>()) {
  process_->start(QStringLiteral("/usr/bin/python3"),
                  {"-m", "http.server", QString::number(port_), "--bind", "127.0.0.1", "--directory", folder});
  process_->waitForStarted(5000);
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired() && HttpGet(port_, "/", QByteArray(), nullptr, 500) == 0) QThread::msleep(50);
}

FileHttpServer::~FileHttpServer() {
  process_->kill();
  process_->waitForFinished(5000);
}

QString FileHttpServer::Url(const QString& name) const {
  return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name);
}

}  // namespace kvtest
