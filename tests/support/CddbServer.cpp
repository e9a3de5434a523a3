/*
 * Drives a Python CDDB server through two files in one folder: cddb.json, rewritten at every
 * change of mode or discs, and requests.log, read back to see what was asked. The constructor
 * writes the configuration before it starts the process, then takes the port from the first line
 * of output. If that fails, port_ stays 0 and Running() is false.
 */
#include "support/CddbServer.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>

#include "support/TestEnv.h"

#ifndef KIVO_TEST_SUPPORT_DIR
#error "KIVO_TEST_SUPPORT_DIR names the folder of cddb_server.py"
#endif

namespace kvtest {

CddbServer::CddbServer(const QString& folder) : folder_(folder), process_(std::make_unique<QProcess>()) {
  Write();
  // Error messages show up in the test's output, while standard output stays readable for the port
  // line.
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_->start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(KIVO_TEST_SUPPORT_DIR "/cddb_server.py"), folder_ + QStringLiteral("/cddb.json"),
                   folder_ + QStringLiteral("/requests.log")});
  if (!process_->waitForStarted(5000)) return;
  // The first line is the port it took.
  while (!process_->canReadLine() && process_->waitForReadyRead(10000)) {
  }
  port_ = process_->readLine().trimmed().toInt();
}

CddbServer::~CddbServer() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

QString CddbServer::Url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

void CddbServer::SetMode(const QString& mode) {
  mode_ = mode;
  Write();
}

// Discs only accumulate, and a disc added twice is listed twice.
void CddbServer::AddDisc(const QString& category, const QString& discId, const QString& dtitle,
                         const QStringList& record, const QString& encoding, bool inexact) {
  discs_.append(QJsonObject{{"category", category},
                            {"discid", discId},
                            {"dtitle", dtitle},
                            {"record", QJsonArray::fromStringList(record)},
                            {"encoding", encoding},
                            {"inexact", inexact}});
  Write();
}

QStringList CddbServer::Requests() const {
  return ReadTextFile(folder_ + QStringLiteral("/requests.log")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void CddbServer::Write() {
  // Whole or not at all: the server reads it on every request.
  QSaveFile file(folder_ + QStringLiteral("/cddb.json"));
  // On failure the previous configuration stays in force.
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(QJsonObject{{"mode", mode_}, {"discs", discs_}}).toJson());
  // Puts the finished file in place of the old one; without it the new content would be dropped.
  file.commit();
}

}  // namespace kvtest
