// A CDDB server on 127.0.0.1 for tests (cddb_server.py beside this file),
// answering the cddb.cgi interface from a configuration the test writes, and
// stopped by its process id.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace kvtest {

class CddbServer {
 public:
  // Starts the server over a configuration and a request log in folder.
  explicit CddbServer(const QString& folder);
  ~CddbServer();
  CddbServer(const CddbServer&) = delete;
  CddbServer& operator=(const CddbServer&) = delete;

  bool Running() const { return port_ > 0; }
  // The server's base address ("http://127.0.0.1:PORT").
  QString Url() const;

  // Modes: "normal", "cddb-error", "http-error", "hang", "garbage".
  void SetMode(const QString& mode);
  // A disc record the server knows; record lines are "KEY=value".
  void AddDisc(const QString& category, const QString& discId, const QString& dtitle, const QStringList& record,
               const QString& encoding = QStringLiteral("utf-8"), bool inexact = false);
  // The request paths in the order they came.
  QStringList Requests() const;

 private:
  void Write();

  QString folder_;
  QString mode_ = QStringLiteral("normal");
  QJsonArray discs_;
  int port_ = 0;
  std::unique_ptr<QProcess> process_;
};

}  // namespace kvtest
