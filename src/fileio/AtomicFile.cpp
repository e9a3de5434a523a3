#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kvio {

bool WriteFileAtomically(const QString& path, const std::function<bool(QIODevice&)>& fill,
                         QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QFileInfo target(path);
  QTemporaryFile temp(target.absolutePath() + QLatin1String("/.") + target.fileName() +
                      QLatin1String(".XXXXXX"));
  if (!temp.open()) return fail(temp.errorString());
  if (!fill(temp)) return fail(QStringLiteral("Writing was abandoned"));
  if (!temp.flush()) return fail(temp.errorString());
  if (::fsync(temp.handle()) != 0) return fail(QString::fromLocal8Bit(std::strerror(errno)));
  // Keep the permissions of the file being replaced.
  if (target.exists()) temp.setPermissions(QFile(path).permissions());
  else temp.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  const QByteArray from = QFile::encodeName(temp.fileName());
  const QByteArray to = QFile::encodeName(target.absoluteFilePath());
  if (std::rename(from.constData(), to.constData()) != 0)
    return fail(QString::fromLocal8Bit(std::strerror(errno)));
  temp.setAutoRemove(false);
  // Make the rename itself durable, so a power cut cannot bring the old file back.
  const QByteArray folder = QFile::encodeName(target.absolutePath());
  const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* error) {
  return WriteFileAtomically(
      path, [&data](QIODevice& out) { return out.write(data) == data.size(); }, error);
}

}  // namespace kvio
