// A client of a CDDB server over HTTP (the cddb.cgi interface, protocol
// level 4): it looks a disc up by its query string and reads the disc's
// artist, album, category and track titles.
//
// The exchanges run asynchronously on the event loop of the thread the object
// lives on (the main thread in the program): Lookup returns at once and
// LookupFinished tells the outcome. The messages the user sees on a failed
// lookup go through the program's message boxes; the choice among several
// matches is asked of the chooser the caller sets. No widgets here.
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>


class TCDDBConnect : public QObject {
  Q_OBJECT
  // Settings, in the section SettingsSection.
  Q_PROPERTY(QString Server READ Server WRITE SetServer)
  Q_PROPERTY(QString ProxyServer READ ProxyServer WRITE SetProxyServer)
  Q_PROPERTY(int ProxyPort READ ProxyPort WRITE SetProxyPort)
  Q_PROPERTY(int Timeout READ Timeout WRITE SetTimeout)

 public:
  static constexpr const char* SettingsSection = "CDDB";
  // gnudb.org carries on the freedb database and answers the cddb.cgi
  // interface over plain HTTP.
  static constexpr const char* DefaultServer = "http://gnudb.gnudb.org";
  static constexpr int DefaultTimeoutMs = 20000;

  // Called with the entries of a multiple-match answer; the callee calls
  // choose once, now or later, with the chosen entry's position (-1 cancels).
  using MatchChooser = std::function<void(const QStringList& entries, std::function<void(int)> choose)>;

  explicit TCDDBConnect(QObject* parent = nullptr);
  ~TCDDBConnect() override;

  // Reads the settings section when it exists; a damaged value keeps the default.
  void LoadSettings();

  QString Artist() const { return m_artist; }
  QString Album() const { return m_album; }
  QString Category() const { return m_category; }
  QStringList TrackTitles() const { return m_trackTitles; }

  QString Server() const { return m_server; }
  void SetServer(const QString& value) { m_server = value; }
  QString ProxyServer() const { return m_proxyServer; }
  void SetProxyServer(const QString& value) { m_proxyServer = value; }
  int ProxyPort() const { return m_proxyPort; }
  void SetProxyPort(int value) { m_proxyPort = value; }
  // Milliseconds one exchange may take before it is given up.
  int Timeout() const { return m_timeoutMs; }
  void SetTimeout(int value) { m_timeoutMs = value > 0 ? value : DefaultTimeoutMs; }

  QString ClientName() const { return QStringLiteral("Kivo"); }
  QString ClientVersion() const { return QStringLiteral("1.0"); }
  QString HostName() const { return QStringLiteral("Unknown"); }
  QString UserName() const { return QStringLiteral("KivoUser"); }

  int StatusCode() const { return m_statusCode; }
  QString DiscId() const { return m_discId; }
  QString QueryString() const { return m_queryString; }
  QStringList Response() const { return m_response; }
  bool Busy() const { return m_reply != nullptr || m_choosing; }

  // Without a chooser the first entry is taken.
  void SetMatchChooser(MatchChooser chooser) { m_chooser = std::move(chooser); }

  // The query string "discid ntracks offset... seconds".
  void SetDiscInfo(const QString& query);
  // Query, choose, read; LookupFinished follows from the event loop, true
  // when a disc record was read and parsed.
  void Lookup();
  // One exchange; done runs from the event loop with false when the request
  // failed, Response then holding the error text.
  void Request(const QString& command, std::function<void(bool)> done);
  // Gives up a running lookup without a message; LookupFinished(false) follows.
  void Cancel();

  // Parses a disc record (KEY=value lines) into artist, album and titles.
  void ParseRecord(const QStringList& lines);
  // The text of an answer: UTF-8 when the bytes are valid UTF-8, else the
  // charset the server names, else Latin-1 (what level 4 servers send).
  static QString DecodeAnswer(const QByteArray& body, const QByteArray& contentType);

 Q_SIGNALS:
  void LookupFinished(bool found);

 private:
  void QueryDone(bool ok);
  void Read(const QString& discId);
  void Finish(bool found);
  void ExchangeDone();

  std::unique_ptr<QNetworkAccessManager> m_network;
  QPointer<QNetworkReply> m_reply;
  std::function<void(bool)> m_done;
  QTimer m_timeout;
  bool m_timedOut = false;
  bool m_choosing = false;
  bool m_cancelled = false;
  MatchChooser m_chooser;

  QString m_artist, m_album, m_category;
  QStringList m_trackTitles;
  QString m_server = QLatin1String(DefaultServer);
  QString m_proxyServer;
  int m_proxyPort = 0;
  int m_timeoutMs = DefaultTimeoutMs;
  int m_statusCode = 0;
  QString m_discId, m_queryString;
  QStringList m_response;
};
