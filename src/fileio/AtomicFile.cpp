#include "AtomicFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kvio {

namespace {

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The temporary file: removed unless it was renamed into place.
struct TempFile {
  std::string path;
  int fd = -1;
  bool placed = false;
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

// Writes straight to the descriptor, keeping the system's reason for a failure.
class DescriptorDevice : public QIODevice {
 public:
  explicit DescriptorDevice(int fd) : m_fd(fd) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
  const QString& Failure() const { return m_failure; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    qint64 done = 0;
    while (done < size) {
      const ssize_t written = ::write(m_fd, data + done, size_t(std::min<qint64>(size - done, 1 << 30)));
      if (written < 0) {
        if (errno == EINTR) continue;
        m_failure = SystemError(errno);
        setErrorString(m_failure);
        return -1;
      }
      done += written;
    }
    return done;
  }

 private:
  int m_fd;
  QString m_failure;
};

// How long a writer waits for another writer of the same file, and a reader
// for a writer (a reader then reads all the same).
constexpr int kWriterWaitMs = 10000;
constexpr int kReaderWaitMs = 2000;
constexpr int kLockPollMs = 10;

enum class LockResult { Locked, Unlocked, Busy };

// Takes a flock of the given kind, waiting a while for another holder. A file
// system without locks counts as unlocked.
LockResult TakeLock(int fd, int how) {
  const int wait = (how & LOCK_EX) ? kWriterWaitMs : kReaderWaitMs;
  for (int waited = 0;; waited += kLockPollMs) {
    if (::flock(fd, how | LOCK_NB) == 0) return LockResult::Locked;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LockResult::Unlocked;
    if (waited >= wait) return LockResult::Busy;
    ::usleep(kLockPollMs * 1000);
  }
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

// A writer may rename a new file over the path while we wait for the lock.
int OpenLocked(const QByteArray& path, int how, bool mustLock) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Without blocking: a FIFO would wait for a writer for good.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      errno = why;
      return -1;
    }
    const LockResult locked = TakeLock(fd, how);
    if (locked != LockResult::Locked) {
      if (locked == LockResult::Busy && mustLock) {
        ::close(fd);
        errno = EWOULDBLOCK;
        return -1;
      }
      return fd;
    }
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) == 0 && ::stat(path.constData(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
      return fd;
    ::close(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}

FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  id.Size = st.st_size;
  id.Modified = st.st_mtim;
  return id;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return SameFile(other) && Size == other.Size && Modified.tv_sec == other.Modified.tv_sec &&
         Modified.tv_nsec == other.Modified.tv_nsec;
}

QString FinalTarget(const QString& path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  if (!canonical.isEmpty()) return canonical;
  // A link to a file that does not exist yet: the file goes where it leads.
  QString at = info.absoluteFilePath();
  for (int hops = 0; hops < 40 && QFileInfo(at).isSymLink(); ++hops) at = QFileInfo(at).symLinkTarget();
  return at;
}

bool WriteFileAtomically(const QString& path, const std::function<bool(QIODevice&)>& fill, QString* error,
                         const BeforeReplace& beforeReplace, const EditInPlace& editInPlace) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QFileInfo target(FinalTarget(path));
  const QByteArray targetPath = QFile::encodeName(target.absoluteFilePath());
  const QByteArray folder = QFile::encodeName(target.absolutePath());
  struct stat old {};
  const bool replacing = ::stat(targetPath.constData(), &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) return fail(SystemError(S_ISDIR(old.st_mode) ? EISDIR : EINVAL));

  TempFile temp;
  // Short enough for any file system, however long the name is.
  temp.path = (folder + "/." + QFile::encodeName(target.fileName()).left(200) + ".XXXXXX").toStdString();
  temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    const int why = errno;
    temp.path.clear();
    return fail(SystemError(why));
  }
  // The owner first, before anything is written: a file that would change
  // hands is not replaced at all.
  if (replacing) {
    struct stat made {};
    if (::fstat(temp.fd, &made) != 0) return fail(SystemError(errno));
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        ::fchown(temp.fd, old.st_uid, old.st_gid) != 0)
      return fail(QStringLiteral("The owner and group of the file cannot be kept (%1)").arg(SystemError(errno)));
  }

  {
    DescriptorDevice out(temp.fd);
    const bool filled = fill(out);
    if (!out.Failure().isEmpty()) return fail(out.Failure());
    if (!filled) return fail(QStringLiteral("Writing was abandoned"));
  }
  if (editInPlace) {
    QString why;
    if (!editInPlace(QFile::decodeName(QByteArray::fromStdString(temp.path)), &why))
      return fail(why.isEmpty() ? QStringLiteral("Writing was abandoned") : why);
  }
  // Writing may have cleared set-id bits; the mode goes on last.
  const mode_t mode = replacing ? (old.st_mode & 07777) : mode_t(0644);
  if (::fchmod(temp.fd, mode) != 0) return fail(SystemError(errno));
  if (::fsync(temp.fd) != 0) return fail(SystemError(errno));
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) return fail(SystemError(errno));

  QString why;
  if (beforeReplace && !beforeReplace(&why))
    return fail(why.isEmpty() ? QStringLiteral("The file changed while it was written") : why);
  if (::rename(temp.path.c_str(), targetPath.constData()) != 0) return fail(SystemError(errno));
  temp.placed = true;
  // Make the rename itself durable, so a power cut cannot bring the old file back.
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
