/*
 * Looks up a disc on a CDDB server over HTTP in two steps: a query for matching entries, then a
 * read of the chosen one, whose fields become artist, album and track titles. SetDiscInfo must
 * supply the query before Lookup. Request keeps one pending reply and one continuation in members;
 * ExchangeDone turns the reply into a status code and lines and calls that continuation. QueryDone
 * and Read decide what follows, and Finish announces the outcome through LookupFinished.
 */
#include "encoder/CDDBConnect.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <map>
#include <utility>

#include "core/Classes_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"

namespace {

// xmcd values escape line breaks, tabs and backslashes; a list cell shows
// breaks and tabs as blanks.
QString Unescape(const QString& value) {
  if (!value.contains(QLatin1Char('\\'))) return value;
  QString out;
  out.reserve(value.size());
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != QLatin1Char('\\') || i + 1 == value.size()) {
      out += c;
      continue;
    }
    // Takes the escaped character along with its backslash, so a doubled backslash followed by n
    // yields one backslash and the letter n, not a blank.
    const QChar next = value[++i];
    if (next == QLatin1Char('n') || next == QLatin1Char('t')) out += QLatin1Char(' ');
    else out += next;
  }
  return out;
}

QString FirstToken(const QString& line, int index) {
  const QStringList tokens = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  return index < tokens.size() ? tokens[index] : QString();
}

}  // namespace

TCDDBConnect::TCDDBConnect(QObject* parent) : QObject(parent), m_network(std::make_unique<QNetworkAccessManager>()) {
  m_timeout.setSingleShot(true);
  connect(&m_timeout, &QTimer::timeout, this, [this] {
    // Set before the abort, which makes the reply emit finished; ExchangeDone then reads the flag
    // to word the error.
    m_timedOut = true;
    if (m_reply) m_reply->abort();
  });
}

TCDDBConnect::~TCDDBConnect() {
  m_done = nullptr;
  if (m_reply) {
    // Disconnected before the abort, whose finished signal would otherwise call ExchangeDone
    // during destruction.
    m_reply->disconnect(this);
    m_reply->abort();
    m_reply->deleteLater();
  }
}

void TCDDBConnect::LoadSettings() {
  try {
    LoadProperties(this, QLatin1String(SettingsSection));
  } catch (const EKivoError& e) {
    ShowError(e.Message(), false);
  }
}

void TCDDBConnect::SetDiscInfo(const QString& query) {
  m_queryString = query.trimmed();
  // Taken before blanks become plus signs, because FirstToken splits on blanks: "a1b2c3d4 2 150
  // 9000 120" gives the id "a1b2c3d4" and the query "a1b2c3d4+2+150+9000+120".
  m_discId = FirstToken(m_queryString, 0);
  m_queryString.replace(QLatin1Char(' '), QLatin1Char('+'));
}

// Starts one exchange and returns at once; done later learns whether the transfer succeeded, with
// m_response filled by then. Expects no exchange in flight, since m_reply and m_done hold just
// one.
void TCDDBConnect::Request(const QString& command, std::function<void(bool)> done) {
  m_response.clear();
  m_statusCode = 0;
  QString server = m_server;
  while (server.endsWith(QLatin1Char('/'))) server.chop(1);
  // The command already carries "+" for blanks: the URL is taken as written.
  const QString url = server + QLatin1String("/~cddb/cddb.cgi?cmd=") + command + QLatin1String("&hello=") +
                      UserName() + QLatin1Char('+') + HostName() + QLatin1Char('+') + ClientName() +
                      QLatin1Char('+') + ClientVersion() + QLatin1String("&proto=4");
  QNetworkRequest request(QUrl::fromEncoded(url.toUtf8(), QUrl::TolerantMode));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setHeader(QNetworkRequest::UserAgentHeader, ClientName() + QLatin1Char('/') + ClientVersion());
  // NoProxy is set explicitly, so an application-wide proxy is not picked up when none is
  // configured here.
  m_network->setProxy(m_proxyServer.isEmpty()
                          ? QNetworkProxy(QNetworkProxy::NoProxy)
                          : QNetworkProxy(QNetworkProxy::HttpProxy, m_proxyServer, quint16(m_proxyPort)));
  m_done = std::move(done);
  m_timedOut = false;
  m_reply = m_network->get(request);
  connect(m_reply, &QNetworkReply::finished, this, &TCDDBConnect::ExchangeDone);
  m_timeout.start(m_timeoutMs);
}

void TCDDBConnect::ExchangeDone() {
  m_timeout.stop();
  QNetworkReply* reply = m_reply;
  // Cleared before the continuation runs, because that may start the next request and store its
  // reply here.
  m_reply = nullptr;
  if (!reply) return;
  reply->deleteLater();
  bool ok = reply->error() == QNetworkReply::NoError;
  if (!ok) {
    // On failure the lines carry the error text, which QueryDone shows. Milliseconds are rounded
    // up: 1500 is reported as 2 seconds.
    m_response = {m_timedOut ? QStringLiteral("The server did not answer within %1 seconds")
                                   .arg((m_timeoutMs + 999) / 1000)
                             : reply->errorString()};
  } else {
    const QString text =
        DecodeAnswer(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toByteArray());
    bool numeric = false;
    // "200 rock a1b2c3d4 Title" gives code 200 and the line "rock a1b2c3d4 Title"; an answer
    // without a leading number gives 0, which QueryDone treats as unexpected.
    m_statusCode = text.left(3).toInt(&numeric);
    if (!numeric) m_statusCode = 0;
    m_response = text.mid(4).split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    // The last line break ends the answer; it starts no line of its own.
    if (m_response.size() > 1 && m_response.last().isEmpty()) m_response.removeLast();
  }
  // Moved out of the member first, since the continuation may call Request, which stores a new
  // one.
  if (auto done = std::exchange(m_done, nullptr)) done(ok);
}

QString TCDDBConnect::DecodeAnswer(const QByteArray& body, const QByteArray& contentType) {
  // Latin-1 text with accents is almost never valid UTF-8, while servers
  // that send UTF-8 do not always say so (or say Latin-1): valid UTF-8 wins.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(body);
  if (!utf8.hasError()) return text;
  static const QRegularExpression charsetPattern(QStringLiteral("charset\\s*=\\s*\"?([A-Za-z0-9_.:-]+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = charsetPattern.match(QString::fromLatin1(contentType));
  if (match.hasMatch()) {
    QStringDecoder named(match.captured(1).toLatin1().constData());
    // A declared UTF-8 is passed over because the body has just failed to decode as that; unknown
    // names fall through to Latin-1, which accepts any byte.
    if (named.isValid() && named.name() != QLatin1String("UTF-8")) return named.decode(body);
  }
  return QString::fromLatin1(body);
}

void TCDDBConnect::Lookup() {
  m_artist.clear();
  m_album.clear();
  m_category.clear();
  m_trackTitles.clear();
  m_cancelled = false;
  Request(QLatin1String("cddb+query+") + m_queryString, [this](bool ok) { QueryDone(ok); });
}

void TCDDBConnect::Cancel() {
  if (!Busy()) return;
  m_cancelled = true;
  // With the flag off, a chooser that answers after the cancel is ignored.
  m_choosing = false;
  m_done = nullptr;
  if (m_reply) {
    m_timeout.stop();
    m_reply->disconnect(this);
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
  }
  Finish(false);
}

void TCDDBConnect::QueryDone(bool ok) {
  if (!ok) {
    ShowError(QStringLiteral("Unable to connect to the CDDB server\r\n\r\nReturned error: %1")
                  .arg(m_response.join(QLatin1String("\r\n"))));
    Finish(false);
    return;
  }
  switch (m_statusCode) {
    // A single match: its line starts with the category, and the read uses the id from
    // SetDiscInfo.
    case 200:
      m_category = FirstToken(m_response.value(0), 0);
      Read(m_discId);
      return;
    case 202:
      ShowWarning(QStringLiteral("This disc isn't listed in de FreeDB database... Sorry about that!"));
      Finish(false);
      return;
    case 210:
    case 211: {
      QStringList entries;
      for (int i = 1; i < m_response.size() && m_response[i] != QLatin1String("."); ++i) {
        // Without its category and disc id.
        const QString line = m_response[i].trimmed();
        // "rock a1b2c3d4 Artist / Album" is offered as "Artist / Album". A line with fewer than
        // two blanks becomes an empty entry instead of being dropped, which keeps choice indices
        // in step with the lines.
        const qsizetype first = line.indexOf(QLatin1Char(' '));
        const qsizetype second = first < 0 ? -1 : line.indexOf(QLatin1Char(' '), first + 1);
        entries << (second < 0 ? QString() : line.mid(second + 1).trimmed());
      }
      // The callback needs its own copy: it may run later, and Request clears m_response.
      const QStringList lines = m_response;
      auto choose = [self = QPointer<TCDDBConnect>(this), lines](int index) {
        // A call after this object is gone, or while no choice is pending, does nothing.
        if (!self || !self->m_choosing) return;
        self->m_choosing = false;
        if (index < 0 || index + 1 >= lines.size()) {
          self->Finish(false);
          return;
        }
        const QString chosen = lines[index + 1];
        self->m_category = FirstToken(chosen, 0);
        self->Read(FirstToken(chosen, 1));
      };
      // Set before anything can answer, since the chooser may call back at once. Without a chooser
      // the first entry is taken; an empty list ends as not found.
      m_choosing = true;
      if (entries.isEmpty()) choose(-1);
      else if (m_chooser) m_chooser(entries, choose);
      else choose(0);
      return;
    }
    default:
      ShowError(QStringLiteral("CDDB returned unexpected response - ") + m_response.join(QLatin1String("\r\n")));
      Finish(false);
      return;
  }
}

void TCDDBConnect::Read(const QString& discId) {
  Request(QLatin1String("cddb+read+") + m_category + QLatin1Char('+') + discId, [this](bool ok) {
    // A failed read after a successful query shows nothing.
    if (!ok || m_statusCode != 210) {
      Finish(false);
      return;
    }
    ParseRecord(m_response);
    Finish(true);
  });
}

void TCDDBConnect::ParseRecord(const QStringList& lines) {
  // A long value goes on over several lines of the same key.
  std::map<QString, QString> values;
  for (const QString& line : lines) {
    if (line == QLatin1String(".")) break;
    if (line.startsWith(QLatin1Char('#'))) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals <= 0) continue;
    // Parts are joined in order without a separator: "TTITLE0=Long ti" and "TTITLE0=tle" give
    // "Long title".
    values[line.left(equals).trimmed().toUpper()] += line.mid(equals + 1);
  }
  // Unescaped after joining, so an escape split across two lines is still recognised.
  const QString title = Unescape(values[QStringLiteral("DTITLE")]);
  // Only the first slash separates: "AB / CD / EF" gives artist "AB" and album "CD / EF". Without
  // one, both get the whole title.
  const qsizetype slash = title.indexOf(QLatin1Char('/'));
  if (slash >= 0) {
    m_artist = title.left(slash).trimmed();
    m_album = title.mid(slash + 1).trimmed();
  } else {
    m_artist = m_album = title;
  }
  m_trackTitles.clear();
  for (int i = 0;; ++i) {
    const auto it = values.find(QStringLiteral("TTITLE%1").arg(i));
    // Numbering must be unbroken from 0: with titles 0, 1 and 3, only the first two are kept.
    if (it == values.end() || it->second.isEmpty()) break;
    m_trackTitles << Unescape(it->second);
  }
}

void TCDDBConnect::Finish(bool found) {
  // The category may already be set when the read fails, so everything is cleared before listeners
  // are told.
  if (!found) {
    m_artist.clear();
    m_album.clear();
    m_trackTitles.clear();
    m_category.clear();
  }
  Q_EMIT LookupFinished(found);
}
