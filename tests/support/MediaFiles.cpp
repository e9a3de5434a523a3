#include "MediaFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace kvtest {

int RunProgram(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err,
               int timeoutMs) {
  QProcess process;
  process.start(program, args);
  if (!process.waitForStarted(10000)) return -1;
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(2000);
    return -1;
  }
  if (out) *out = process.readAllStandardOutput();
  if (err) *err = process.readAllStandardError();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

bool Require(const QString& program, const QStringList& args) {
  QByteArray err;
  const int code = RunProgram(program, args, nullptr, &err);
  EXPECT_EQ(code, 0) << program.toStdString() << ' ' << args.join(' ').toStdString() << '\n'
                     << err.toStdString();
  return code == 0;
}

QString Num(double v) { return QString::number(v, 'g', 10); }

// sox writes what its extension says; MP3 goes through lame from a WAV.
QString MakeWithSox(const QString& path, const QStringList& synth, int rate, int channels) {
  const bool mp3 = path.endsWith(QLatin1String(".mp3"), Qt::CaseInsensitive);
  const QString target = mp3 ? path + QLatin1String(".tmp.wav") : path;
  QStringList args{"-n", "-r", QString::number(rate), "-c", QString::number(channels), "-b", "16", target};
  if (path.endsWith(QLatin1String(".ogg"), Qt::CaseInsensitive) ||
      path.endsWith(QLatin1String(".flac"), Qt::CaseInsensitive))
    args = QStringList{"-n", "-r", QString::number(rate), "-c", QString::number(channels), target};
  args += synth;
  if (!Require(QStringLiteral("sox"), args)) return path;
  if (mp3) {
    Require(QStringLiteral("lame"), {"--quiet", "-b", "128", target, path});
    QFile::remove(target);
  }
  return path;
}

}  // namespace

QString MakeTone(const QString& path, double hz, double seconds, double amplitude, int rate, int channels) {
  return MakeWithSox(path, {"synth", Num(seconds), "sine", Num(hz), "vol", Num(amplitude)}, rate, channels);
}

QString MakeSweep(const QString& path, double hz1, double hz2, double seconds, int rate) {
  return MakeWithSox(path, {"synth", Num(seconds), "sine", Num(hz1) + ":" + Num(hz2), "vol", "0.5"}, rate, 2);
}

}  // namespace kvtest
