// Replacing a file so that a crash or a full disk never leaves it half written:
// the data goes to a temporary file in the same folder, is flushed to disk and
// is then renamed over the target, so the old file or the new one is always
// there whole. The new file keeps the owner, group and mode of the one it
// replaces; a path that is a symbolic link is written through to the file the
// link leads to, and the link stays a link.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace kvio {

// What tells one state of a file from another: which file it is, and its size
// and modification time.
struct FileIdentity {
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = -1;
  timespec Modified{};

  static FileIdentity Of(const struct stat& st);
  bool Valid() const { return Size >= 0; }
  bool SameFile(const FileIdentity& other) const { return Device == other.Device && Inode == other.Inode; }
  bool operator==(const FileIdentity& other) const;
};

// The file a path finally names: links followed, as far as they lead. A path
// that names no file yet is returned as it is (absolute).
QString FinalTarget(const QString& path);

// An open file descriptor, closed when it goes (-1 for none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

// Opens path for reading and takes a flock (LOCK_SH or LOCK_EX) on it, waiting
// a while for another holder; the lock counts only once the path still names
// the file locked. -1 with errno set on failure; EWOULDBLOCK when another
// writer holds the file and mustLock is set. A file system without locks
// gives the file unlocked.
int OpenLocked(const QByteArray& path, int how, bool mustLock);

// Asked right before the rename, once the new content is on disk; returns false
// (with a reason) to abandon the replacement.
using BeforeReplace = std::function<bool(QString* why)>;

// Asked once the temporary file is filled, with its path, for writers that can
// only change a file in place (a tag library): edits the file there and checks
// the result; returns false (with a reason) to abandon the replacement.
using EditInPlace = std::function<bool(const QString& tempPath, QString* why)>;

// Writes data as the new content of path. On failure the target is untouched,
// the temporary file is removed and error (when given) says why.
bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr);

// As above for writers that stream their output: fill gets a device to write
// to and returns false to abandon the write (an error it left on the device is
// reported). beforeReplace, when given, may still stop the replacement. Where
// the owner or group of the old file cannot be given to the new one (only root
// may give a file away), nothing is replaced.
// editInPlace, when given, runs after fill and before the flush.
bool WriteFileAtomically(const QString& path, const std::function<bool(QIODevice&)>& fill,
                         QString* error = nullptr, const BeforeReplace& beforeReplace = {},
                         const EditInPlace& editInPlace = {});

}  // namespace kvio
