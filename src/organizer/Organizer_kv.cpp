/*
 * Moves music files into folders and names built from their tags, on a timer or on request.
 * TkvOrganizer decides when a run may start and hands a copy of the settings to a low-priority
 * thread, whose Walk visits the list one track at a time. For each track the target path is
 * computed from the tags, missing folders are made, the file is moved without replacing anything,
 * and folders left empty are removed. The list lock is held per track, so a track's stored name
 * and its file change together. Errors and pending list changes collect in the run object, and
 * OrganizerDone takes them over once the thread has ended.
 */
#include "organizer/Organizer_kv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "fileio/AtomicFile.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"

namespace {

const QString kSource = QStringLiteral("DBMaintainer");
const QString kRule = QString(103, QLatin1Char('-'));

// A folder or file name made from a tag: one name, never a path, never
// hidden, never "." or "..", and no control character (a NUL would cut the
// name short where the system reads it).
QString SafeName(const QString& text) {
  QString name = SafeFileName(text);
  for (QChar& c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = QLatin1Char('_');
  if (name == QLatin1String("_.")) name = QStringLiteral("__");
  return name;
}

QString Joined(const QString& first, const QString& second) {
  // The separator appears only between two non-empty texts, so parts can be chained: "01", "" and
  // "Title" give "01 - Title", with no stray dash for the gap.
  if (first.isEmpty()) return second;
  if (second.isEmpty()) return first;
  return first + QLatin1String(" - ") + second;
}

// The root as an absolute path without a trailing "/" ("" for "/").
QString RootPath(const QString& root) {
  // For "/" the loop leaves "", so that adding "/" and a level gives "/Artist" rather than
  // "//Artist". A relative root is resolved against the current directory.
  QString path = QDir::cleanPath(QDir(root).absolutePath());
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  return path;
}

// FolderArtist is what most folder patterns use and may hold the album artist. Artist is the
// track's own and is what file names use.
struct TagValues {
  QString Artist, FolderArtist, Album, Genre, Title, TrackNo;
};

// The folder levels below the root, before they are made safe.
QStringList FolderLevels(const TagValues& v, TkvOrganizeDirPart pattern, bool smart) {
  // In smart mode a missing value drops its level or its half of a joined level; otherwise a
  // placeholder stands in. With an album "X" and no artist, odpArtist_Album gives "X" in smart
  // mode and "Unknown Artist - X" without it.
  const QString unknownArtist = QStringLiteral("Unknown Artist");
  const QString unknownAlbum = QStringLiteral("Unknown Album");
  const QString unknownGenre = QStringLiteral("Unknown Genre");
  auto orElse = [](const QString& value, const QString& placeholder) {
    return value.isEmpty() ? placeholder : value;
  };
  QStringList levels;
  // An empty level is dropped here, because TargetFor would turn it into an extra path component.
  auto add = [&levels](const QString& level) {
    if (!level.isEmpty()) levels << level;
  };
  const QString& a = v.FolderArtist;
  switch (pattern) {
    case odpNone:
      break;
    case odpArtist:
      add(smart ? a : orElse(a, unknownArtist));
      break;
    case odpAlbum:
      add(smart ? v.Album : orElse(v.Album, unknownAlbum));
      break;
    case odpArtist_Album:
      if (smart)
        add(Joined(a, v.Album));
      else
        add(orElse(a, unknownArtist) + QLatin1String(" - ") + orElse(v.Album, unknownAlbum));
      break;
    case odpAlbum_Artist:
      if (smart)
        add(Joined(v.Album, a));
      else
        add(orElse(v.Album, unknownAlbum) + QLatin1String(" - ") + orElse(a, unknownArtist));
      break;
    case odpArtistSubAlbum:
      add(smart ? a : orElse(a, unknownArtist));
      add(smart ? v.Album : orElse(v.Album, unknownAlbum));
      break;
    case odpGenreSubArtist_Album:
      // The artist here, never the album artist; a missing album adds nothing.
      add(smart ? v.Genre : orElse(v.Genre, unknownGenre));
      add(smart ? Joined(v.Artist, v.Album) : Joined(orElse(v.Artist, unknownArtist), v.Album));
      break;
    case odpGenreSubArtistSubAlbum:
      add(smart ? v.Genre : orElse(v.Genre, unknownGenre));
      add(smart ? a : orElse(a, unknownArtist));
      add(smart ? v.Album : orElse(v.Album, unknownAlbum));
      break;
  }
  return levels;
}

// One file-name part; empty text for a part that adds nothing. missing is set
// when the part needs a value that is not there.
QString FilePart(const TagValues& v, TkvOrganizeFilePart part, bool smart, bool& missing) {
  switch (part) {
    case ofpNone:
      return QString();
    case ofpTrackNumber: {
      bool ok = false;
      // The whole text must be a number: "7/12" fails to convert and adds nothing, as does "0".
      // The number only decides whether the part is used; the text is returned as written, so "01"
      // keeps its zero.
      const int number = v.TrackNo.toInt(&ok);
      if (!ok || number == 0) return QString();
      // Smart mode leaves the number out when the track has no album.
      if (smart && v.Album.isEmpty()) return QString();
      return v.TrackNo;
    }
    case ofpArtist:
      // Artist and title get no placeholder as album and genre do. The flag makes TargetFor refuse
      // the file.
      if (v.Artist.isEmpty()) missing = true;
      return v.Artist;
    case ofpTitle:
      if (v.Title.isEmpty()) missing = true;
      return v.Title;
    case ofpAlbumName:
      return v.Album.isEmpty() ? QStringLiteral("Unknown Album") : v.Album;
    case ofpGenre:
      return v.Genre.isEmpty() ? QStringLiteral("Unknown Genre") : v.Genre;
  }
  return QString();
}

// The extension of the file name, with its dot, as written; "" without one.
QString Extension(const QString& fileName) {
  // Comparing the positions keeps a dot in a folder name from counting: "/a.b/song" has its last
  // dot before its last slash and gives "". With neither character both are -1, which gives ""
  // too.
  const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  return dot > slash ? fileName.mid(dot) : QString();
}

// With root "/music", odpArtistSubAlbum and the parts track number, title and none, a file "x.mp3"
// with artist "A", album "B", track "01" and title "T" becomes "/music/A/B/01 - T.mp3". Throws
// EOrganizer when no usable name results.
TkvOrganizeTarget TargetFor(const TagValues& v, const QString& currentName, const TkvOrganizeSettings& s) {
  TkvOrganizeTarget target;
  target.Folder = RootPath(s.RootDir);
  // Each level is made safe on its own, before the slashes are added, so a slash inside a tag
  // cannot create another level.
  for (const QString& level : FolderLevels(v, s.DirPart, s.SmartMode))
    target.Folder += QLatin1Char('/') + SafeName(level);
  target.Folder += QLatin1Char('/');

  bool missing = false;
  QString name;
  // FilePart only ever sets missing to true, so one absent artist or title counts whatever the
  // later parts hold.
  for (TkvOrganizeFilePart part : {s.FilePart1, s.FilePart2, s.FilePart3})
    name = Joined(name, FilePart(v, part, s.SmartMode, missing));
  name = SafeName(name);
  // A name of the extension alone would be a hidden file.
  if (missing || name.isEmpty()) throw EOrganizer(OrganizerIncompleteTagsText(currentName));
  target.Path = target.Folder + name + Extension(currentName);
  return target;
}

// Guards g_moveStepHook, which is set by one caller and read by whichever thread is moving a file.
std::mutex g_hookMutex;
std::function<void(kvorg::TkvMoveStep)> g_moveStepHook;

void MoveStep(kvorg::TkvMoveStep step) {
  std::function<void(kvorg::TkvMoveStep)> hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook may call
    // SetMoveStepHook without deadlocking.
    std::lock_guard<std::mutex> guard(g_hookMutex);
    hook = g_moveStepHook;
  }
  if (hook) hook(step);
}

QString ErrnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Owns one file descriptor and closes it on every way out of a scope. A negative value stands for
// a failed open and is never closed.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }
  // Closes now; false when the close reports a write error.
  bool Close() {
    // The member is cleared before closing so that the destructor does not close the same number
    // again; by then it could belong to a file opened by another thread.
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};

// Renames without replacing: where the file system cannot say "no replace",
// a hard link does the same; where it has no hard links either, the target is
// checked first.
int RenameNoReplace(const QByteArray& from, const QByteArray& to) {
  // Returns 0 or an errno value. EINVAL and ENOSYS mean that the flag or the call is not supported
  // and lead to the fallbacks; other errors, such as EEXIST or EXDEV, go straight back, and
  // MoveFileNoReplace depends on seeing EXDEV.
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails with EEXIST when the target name is taken, which gives the same no-replace
  // guarantee without a separate check.
  if (::link(from.constData(), to.constData()) == 0) {
    ::unlink(from.constData());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  struct stat st;
  // lstat, not stat, so that a dangling symbolic link at the target also counts as taken.
  if (::lstat(to.constData(), &st) == 0) return EEXIST;
  return ::rename(from.constData(), to.constData()) == 0 ? 0 : errno;
}

// Flushing the folder makes the new name itself durable, which flushing the file's data does not
// promise. A folder that cannot be opened is passed over.
void SyncFolder(const QString& folder) {
  Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) ::fsync(dir.Get());
}

// write may take less than it was given: if 4096 of 10000 bytes go out, the loop continues with
// the remaining 5904. On failure errno is left as write set it, for the caller to report.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

// The move across file systems: copy beside the target, flush, rename into
// place, then delete the original.
bool MoveAcross(const QString& from, const QString& to, QString* error, const std::function<void()>& afterPlaced) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  Fd in(::open(source.constData(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return fail(ErrnoText(errno));
  struct stat st;
  if (::fstat(in.Get(), &st) != 0) return fail(ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail(QStringLiteral("not a regular file"));
  struct stat existing;
  // An early check that spares copying a large file for nothing. The deciding one is
  // RenameNoReplace below, since the name may be taken during the copy.
  if (::lstat(target.constData(), &existing) == 0) return fail(ErrnoText(EEXIST));
  // An original that cannot be deleted afterwards (a read-only disk) would
  // leave two copies: such a file is not moved at all.
  if (::access(QFile::encodeName(QFileInfo(from).absolutePath()).constData(), W_OK) != 0)
    return fail(ErrnoText(errno));

  // A short hidden name, so it fits wherever the target's name fits and a
  // folder search passes over it.
  const QString folder = QFileInfo(to).absolutePath();
  // The temporary file sits in the target's folder so that the final rename stays within one file
  // system. mkostemp writes the chosen name into this array, which is why later steps can use temp
  // as the path.
  QByteArray temp = QFile::encodeName(folder) + "/.kvmove-XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.Get() < 0) return fail(ErrnoText(errno));
  // Takes the error code by value and hands it back, because unlink may overwrite errno before the
  // text is made.
  auto dropTemp = [&temp](int why) {
    ::unlink(temp.constData());
    return why;
  };

  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoText(dropTemp(errno)));
    }
    if (n == 0) break;
    if (!WriteAll(out.Get(), buffer.data(), size_t(n))) return fail(ErrnoText(dropTemp(errno)));
  }
  ::fchmod(out.Get(), st.st_mode & 07777);
  // Applied after the last write, which would otherwise set a new modification time.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.Get(), times);
  // The data must be on disk and the close must succeed before the file gets its final name;
  // otherwise a crash could leave a damaged file there with the original already deleted.
  if (::fsync(out.Get()) != 0 || !out.Close()) return fail(ErrnoText(dropTemp(errno)));
  MoveStep(kvorg::TkvMoveStep::Copied);

  if (const int why = RenameNoReplace(temp, target)) return fail(ErrnoText(dropTemp(why)));
  SyncFolder(folder);
  MoveStep(kvorg::TkvMoveStep::Placed);
  // Runs while both copies exist, so the name stored by the caller moves from one existing file to
  // another and at no point refers to a deleted one.
  if (afterPlaced) afterPlaced();
  // A failure here is only logged and the move still counts as done: the new file is complete and
  // the caller has already switched to it.
  if (::unlink(source.constData()) != 0)
    Log(QStringLiteral("Warning! %1 was copied to %2 but could not be deleted: %3")
            .arg(from, to, ErrnoText(errno)),
        QStringLiteral("Organizer"));
  return true;
}

// Folders are compared by device and inode rather than by path, so a symbolic link or another
// spelling of the home or music folder is recognised too. Locations that are empty or do not exist
// are left out.
QList<QPair<dev_t, ino_t>> KeptFolderIds(const QString& root) {
  QStringList folders{QDir::homePath()};
  for (QStandardPaths::StandardLocation location :
       {QStandardPaths::MusicLocation, QStandardPaths::DownloadLocation, QStandardPaths::DesktopLocation,
        QStandardPaths::DocumentsLocation, QStandardPaths::PicturesLocation, QStandardPaths::MoviesLocation})
    folders << QStandardPaths::writableLocation(location);
  if (!root.isEmpty()) folders << root;
  QList<QPair<dev_t, ino_t>> ids;
  for (const QString& folder : folders) {
    struct stat st;
    if (!folder.isEmpty() && ::stat(QFile::encodeName(folder).constData(), &st) == 0)
      ids.append({st.st_dev, st.st_ino});
  }
  return ids;
}

// The mount points of this process's view, with the escapes of mountinfo
// undone.
QStringList MountPoints() {
  QStringList points;
  QFile file(QStringLiteral("/proc/self/mountinfo"));
  if (!file.open(QIODevice::ReadOnly)) return points;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() < 5) continue;
    // The fifth field of a mountinfo line is the mount point.
    const QByteArray& raw = fields.at(4);
    QByteArray point;
    for (qsizetype i = 0; i < raw.size(); ++i) {
      // A backslash is followed by three octal digits: "\040" is 32, a space. The test makes sure
      // the last digit lies within the field, and together with the loop's own step all four
      // characters are consumed.
      if (raw.at(i) == '\\' && i + 3 < raw.size()) {
        point.append(char(raw.mid(i + 1, 3).toInt(nullptr, 8)));
        i += 3;
      } else {
        point.append(raw.at(i));
      }
    }
    points << QFile::decodeName(point);
  }
  return points;
}

}  // namespace

QString DefaultOrganizeRoot() { return QStandardPaths::writableLocation(QStandardPaths::MusicLocation); }

QString OrganizerIncompleteTagsText(const QString& fileName) {
  return QStringLiteral(
             "Unable to organize a file with incomplete tags.\nfile: %1\n>> Check that a tag is present and both "
             "artist & title are set.\n")
             .arg(fileName) +
         kRule;
}

QString OrganizerDirectoryText(const QString& folder) {
  return QStringLiteral("Unable to creating directory.\ndir:  %1\n").arg(folder) + kRule;
}

QString OrganizerRenameText(const QString& from, const QString& to) {
  return QStringLiteral(
             "Unable to rename file.\nfrom: %1\nto:   %2\n>> Please make sure that the destination doens't "
             "already exists.\n")
             .arg(from, to) +
         kRule;
}

TkvOrganizeTarget OrganizeTarget(const TkvTrack& track, const TkvOrganizeSettings& settings) {
  TagValues v;
  v.Artist = track.Artist();
  v.Album = track.Album();
  v.Genre = track.Genre();
  v.Title = track.Title();
  v.TrackNo = track.TrackNo();
  const QString albumArtist = track.AlbumArtist();
  // The album artist keeps the tracks of a compilation in one folder, but only in smart mode and
  // only when it is set. File names still use the track's own artist.
  v.FolderArtist = settings.SmartMode && !albumArtist.isEmpty() ? albumArtist : v.Artist;
  return TargetFor(v, track.FileName(), settings);
}

QString OrganizeExample(const TkvOrganizeSettings& settings) {
  TagValues v;
  v.Artist = v.FolderArtist = QStringLiteral("Artist");
  v.Album = QStringLiteral("Album");
  v.Genre = QStringLiteral("Rock");
  v.Title = QStringLiteral("Title");
  v.TrackNo = QStringLiteral("01");
  try {
    // The name "x" has no dot, so the example shows a path without an extension. Settings that
    // give no usable name yield an empty text instead of an exception.
    return TargetFor(v, QStringLiteral("x"), settings).Path;
  } catch (const EOrganizer&) {
    return QString();
  }
}

// Returns true only when the file was moved and false when it is already in place. Throws
// EOrganizer when the tags are incomplete, a folder cannot be made or the move fails. It changes
// the track, and Walk calls it with the list lock held.
bool OrganizeTrack(TkvTrack& track, const TkvOrganizeSettings& settings) {
  const QString oldName = track.FileName();
  const TkvOrganizeTarget target = OrganizeTarget(track, settings);
  if (target.Path == oldName) return false;
  // The same file under another spelling (a linked root, a file system that
  // ignores letter case) is in place too.
  struct stat at, from;
  if (::stat(QFile::encodeName(target.Path).constData(), &at) == 0 &&
      ::stat(QFile::encodeName(oldName).constData(), &from) == 0 && at.st_dev == from.st_dev &&
      at.st_ino == from.st_ino)
    return false;

  const QString root = RootPath(settings.RootDir);
  // Only the folders this move makes are taken away again when it fails.
  QString firstMade;
  // Has to run before mkpath, while the missing folders can still be told apart. For "/m/A/B/"
  // with only "/m" present it steps through "/m/A/B" and "/m/A", and firstMade ends as "/m/A", the
  // topmost folder to be created.
  for (QString folder = target.Folder; folder.size() > 1 && !QFileInfo::exists(folder);
       folder = QFileInfo(QDir::cleanPath(folder)).path())
    firstMade = QDir::cleanPath(folder);
  auto dropMadeFolders = [&] {
    if (firstMade.isEmpty()) return;
    // mkpath may have stopped half-way: start at the deepest folder it made.
    QString deepest = QDir::cleanPath(target.Folder);
    while (deepest.size() > firstMade.size() && !QFileInfo::exists(deepest)) deepest = QFileInfo(deepest).path();
    // The parent of firstMade is passed as the root, so the clean-up stops at the folder that
    // existed before even if that one is empty.
    kvorg::RemoveEmptyFolders(deepest, QFileInfo(firstMade).path());
  };
  if (!QDir().mkpath(target.Folder)) {
    Log(QStringLiteral("Error! Cannot create %1").arg(target.Folder), QStringLiteral("Organizer"));
    dropMadeFolders();
    throw EOrganizer(OrganizerDirectoryText(target.Folder));
  }
  QString why;
  // The track takes its new name inside the callback, which for a move across file systems comes
  // before the original is deleted.
  if (!kvorg::MoveFileNoReplace(oldName, target.Path, &why, [&] { track.SetFileName(target.Path); })) {
    Log(QStringLiteral("Error! Cannot move %1 to %2: %3").arg(oldName, target.Path, why),
        QStringLiteral("Organizer"));
    dropMadeFolders();
    throw EOrganizer(OrganizerRenameText(oldName, target.Path));
  }
  // The root is only one of the folders that are kept, not a boundary: for a file that came from
  // elsewhere the climb ends at the first folder that is kept or not empty.
  kvorg::RemoveEmptyFolders(QFileInfo(oldName).path(), root);
  return true;
}

namespace kvorg {

bool MoveFileNoReplace(const QString& from, const QString& to, QString* error,
                       const std::function<void()>& afterPlaced) {
  const int why = RenameNoReplace(QFile::encodeName(from), QFile::encodeName(to));
  if (why == 0) {
    if (afterPlaced) afterPlaced();
    return true;
  }
  // A rename cannot cross file systems, so only this error leads to the slower copy. In every
  // other failure the original stays untouched and error gets the system's text.
  if (why == EXDEV) return MoveAcross(from, to, error, afterPlaced);
  if (error) *error = ErrnoText(why);
  return false;
}

// An empty function switches the hook off.
void SetMoveStepHook(std::function<void(TkvMoveStep)> hook) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_moveStepHook = std::move(hook);
}

// Answers true in every doubtful case, since the caller deletes what is not kept.
bool IsKeptFolder(const QString& folder, const QString& root) {
  const QString path = QDir::cleanPath(QDir(folder).absolutePath());
  if (path == QLatin1String("/")) return true;
  struct stat st, parent;
  // What cannot be looked at is not touched.
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return true;
  if (::stat(QFile::encodeName(path + QLatin1String("/..")).constData(), &parent) != 0) return true;
  // A device other than the parent's marks a mount point; the same inode as the parent's marks the
  // top of a file system, where ".." leads back to itself.
  if (st.st_dev != parent.st_dev || st.st_ino == parent.st_ino) return true;
  for (const auto& id : KeptFolderIds(root))
    if (id.first == st.st_dev && id.second == st.st_ino) return true;
  // A bind mount of a folder of the same file system shows only here.
  return MountPoints().contains(path);
}

// Climbs from the folder towards "/" and stops at the first one that is kept or that rmdir
// refuses, usually because it still holds something. Hidden files count as content.
void RemoveEmptyFolders(const QString& folder, const QString& root) {
  QString path = QDir::cleanPath(QDir(folder).absolutePath());
  while (path.size() > 1 && !IsKeptFolder(path, root)) {
    // rmdir removes only a folder that holds nothing at all.
    if (::rmdir(QFile::encodeName(path).constData()) != 0) return;
    path = QFileInfo(path).path();
  }
}

}  // namespace kvorg

// Runs on the worker thread. The lock is released after each track so that others can use the list
// in between; for that reason the count is read afresh each time and a list that shrinks simply
// ends the loop.
void TkvOrganizeRun::Walk(TkvTrackList& list) {
  int lastPercent = 0;
  for (int i = 0;; ++i) {
    if (Terminated && Terminated->load()) break;
    // Asked before the list lock is taken: the player takes its own lock first.
    const QString playing = PlayingFileName ? PlayingFileName() : QString();
    int count = 0;
    {
      TkvListLocker lock;
      count = list.Count();
      if (i >= count) break;
      TkvTrack* track = list.Get(i);
      try {
        if (!track->HasFlag(tfNewlyAdded | tfFileNotFound) && track->FileName() != playing &&
            OrganizeTrack(*track, Settings))
          ++Moved;
      } catch (const EOrganizer& e) {
        Errors << e.Message();
      } catch (const std::exception& e) {
        if (OtherError) OtherError(QString::fromUtf8(e.what()));
      }
      // Changes are collected and cleared track by track; OrganizerDone gives them back to the
      // list in one go.
      Changes |= list.PendingChanges();
      list.SetPendingChanges(0);
    }
    // count cannot be zero here, because the loop would have ended above. Track index 5 of 200
    // gives 2 percent, and a value is reported only when it rises. The 64-bit product avoids
    // overflow in very long lists.
    const int percent = int(qint64(i) * 100 / count);
    if (percent > lastPercent) {
      lastPercent = percent;
      if (Progress) Progress(percent);
    }
  }
}

TkvOrganizeThread::TkvOrganizeThread(TkvTrackList& list, TkvOrganizeRun run)
    : m_list(list), m_run(std::move(run)) {
  // The flag belongs to this thread object, so the run can be pointed at it only here, once it has
  // been moved in.
  m_run.Terminated = &m_terminated;
}

TkvOrganizeThread::~TkvOrganizeThread() {
  // A QThread must not be destroyed while it runs. Walk looks at the flag between tracks, so the
  // wait lasts until the current track is finished.
  m_terminated = true;
  wait();
}

void TkvOrganizeThread::run() { m_run.Walk(m_list); }

// ---------------------------------------------------------------------------

TkvOrganizer::TkvOrganizer() {
  SetSettingsName(QStringLiteral("DBMaintainer"));
  SetPersistent(true);
  m_rootDir = DefaultOrganizeRoot();
  SetHandler(WM_TIMER, &TkvOrganizer::OnTimer);
}

TkvOrganizer::~TkvOrganizer() {
  if (m_thread) m_thread->Terminate();
}

void TkvOrganizer::SetOrganize(bool on) {
  m_organize = on;
  RearmTimer();
}

void TkvOrganizer::SetOrganizeInterval(int ms) {
  m_interval = ms;
  RearmTimer();
}

void TkvOrganizer::RearmTimer() {
  // Stopping the timer first means that each call starts the full interval anew, and that
  // switching off needs no separate step.
  KillTimer(TimerOrganize);
  // A zero or negative interval would fire without pause.
  if (m_organize && m_interval > 0) SetTimer(TimerOrganize, m_interval);
}

TkvOrganizeSettings TkvOrganizer::Settings() const {
  TkvOrganizeSettings s;
  s.RootDir = m_rootDir;
  s.DirPart = m_dirPart;
  s.FilePart1 = m_filePart1;
  s.FilePart2 = m_filePart2;
  s.FilePart3 = m_filePart3;
  s.SmartMode = m_smartMode;
  return s;
}

// Covers the naming settings only; the schedule, meaning the switch and the interval, stays as it
// is.
void TkvOrganizer::SetSettings(const TkvOrganizeSettings& s) {
  m_rootDir = s.RootDir;
  m_dirPart = s.DirPart;
  m_filePart1 = s.FilePart1;
  m_filePart2 = s.FilePart2;
  m_filePart3 = s.FilePart3;
  m_smartMode = s.SmartMode;
}

void TkvOrganizer::SetDefaults() {
  SetSettings(TkvOrganizeSettings{DefaultOrganizeRoot()});
  // 1800000 ms is 30 minutes. It is assigned directly because SetOrganize below deals with the
  // timer.
  m_interval = 1800000;
  SetOrganize(false);
}

QString TkvOrganizer::LogFileName() { return ProgramFolder() + QLatin1String("logs/Organizer.log"); }

TkvTrackList* TkvOrganizer::Database() const {
  return DatabaseList ? DatabaseList() : &PublicData().Database();
}

// Takes the list lock for the whole scan and stops at the first match. A match makes OrganizeNow
// warn and give up, while StartOrganizing tries again later.
bool TkvOrganizer::HasPendingTagWrites(const TkvTrackList& list) {
  TkvListLocker lock;
  for (int i = 0; i < list.Count(); ++i) {
    const TkvTrack* track = list.Get(i);
    if (track->HasFlag(tfTagNotSaved) && !track->HasFlag(tfFileNotFound | tfTagNotSupported | tfTagReadOnly))
      return true;
  }
  return false;
}

void TkvOrganizer::OrganizeNow() {
  if (Running()) return;
  if (HasPendingTagWrites(*Database())) {
    ShowWarning(QStringLiteral("You can't organize now because the database contains unsaved tags, try again later."));
    return;
  }
  // Set before the start and left set when the start is put off, so that a run begun later by the
  // retry timer still reports its errors to the user.
  m_interactiveRun = true;
  if (StopJobs) StopJobs();
  StartOrganizing();
}

void TkvOrganizer::StartOrganizing() {
  if (Running() || Finalized()) return;
  KillTimer(TimerOrganize);
  TkvTrackList* list = Database();
  // The order matters: the job is claimed only once no tag writes are pending, so a postponed
  // start holds no claim. Without a TryBeginJob callback m_ownBusy takes its place.
  const bool busy = HasPendingTagWrites(*list) || (TryBeginJob ? !TryBeginJob() : m_ownBusy);
  if (busy) {
    SetTimer(TimerOrganize, RetryMs);
    return;
  }
  if (m_rootDir.trimmed().isEmpty()) {
    // The job was claimed just above and has to be given back, since no thread will start and
    // OrganizerDone will not do it.
    if (EndJob) EndJob();
    SetOrganize(false);
    ShowError(QStringLiteral(
        "Unable to organize files (root directory missing)\n\nGoto menu 'Tools->Organize music files...' to supply "
        "a root directory for your music files\nThe scheduled organizer is now disabled"));
    return;
  }
  if (!TryBeginJob) m_ownBusy = true;
  Log(QStringLiteral("Organizing music files"), kSource);
  SendToAll(PM_TASKTEXT, 0, QStringLiteral("Organizing files..."));

  TkvOrganizeRun run;
  run.Settings = Settings();
  run.PlayingFileName = PlayingFileName;
  run.Progress = [](int percent) { PostToAll(PM_PROGRESS, percent, 100); };
  // Called on the worker thread; the queued call moves the message box to the thread this object
  // lives in.
  run.OtherError = [this](const QString& text) {
    QMetaObject::invokeMethod(this, [text] { ShowError(text); }, Qt::QueuedConnection);
  };
  m_thread = std::make_unique<TkvOrganizeThread>(*list, std::move(run));
  // Connected before the start so that even a very short run is noticed, and queued so that
  // OrganizerDone runs on this object's thread.
  connect(m_thread.get(), &QThread::finished, this, &TkvOrganizer::OrganizerDone, Qt::QueuedConnection);
  m_thread->start(QThread::LowestPriority);
}

void TkvOrganizer::OrganizerDone() {
  // Reached through the finished signal or directly from Stop. When Stop was first, the queued
  // signal may still arrive and finds no thread.
  if (!m_thread) return;
  m_thread->wait();
  const TkvOrganizeRun& run = m_thread->Run();
  // Errors are copied and changes handed over before the reset below, which destroys the run that
  // this reference points to.
  m_lastErrors = run.Errors;
  if (run.Changes) {
    TkvTrackList& list = m_thread->List();
    TkvListUpdate update(list);
    list.SetPendingChanges(run.Changes);
  }
  m_thread.reset();

  if (EndJob) EndJob();
  m_ownBusy = false;
  Log(QStringLiteral("Succes! Organized music files"), kSource);
  PostToAll(PM_PROGRESS, 0, 100);
  PostToAll(PM_TASKTEXT, 0, QString());
  // The timer was stopped at the start, so the next interval counts from the end of this run.
  // After Finalize it stays off.
  if (!Finalized()) RearmTimer();
  // A scheduled run ends quietly: its errors stay in m_lastErrors, and only a run the user asked
  // for writes the log and shows the warning.
  if (!m_interactiveRun) return;
  m_interactiveRun = false;
  if (m_lastErrors.isEmpty()) return;
  QByteArray text;
  for (const QString& error : m_lastErrors) text += error.toUtf8() + '\n';
  QDir().mkpath(ProgramFolder() + QLatin1String("logs"));
  QString why;
  if (!kvio::WriteFileAtomically(LogFileName(), text, &why))
    Log(QStringLiteral("Error! Cannot write %1: %2").arg(LogFileName(), why), kSource);
  ShowWarning(QStringLiteral("The organizer had errors, a log is saved to ") + LogFileName());
}

void TkvOrganizer::Stop() {
  if (!m_thread) return;
  m_thread->Terminate();
  // Events and pending sends are still handled during the wait, so a worker that is waiting for
  // this thread to answer can finish. The events may themselves deliver the finished signal and
  // clear m_thread, hence the test on every round.
  while (m_thread) {
    if (m_thread->isFinished()) {
      OrganizerDone();
      break;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    Dispatcher().ProcessPendingSends();
    QThread::msleep(5);
  }
}

void TkvOrganizer::Finalize() {
  if (Finalized()) return;
  // Comes before Stop because OrganizerDone and OnTimer, which can both run during Stop, check
  // Finalized() to avoid arming the timer or starting another run.
  TKivoObject::Finalize();
  KillTimer(TimerOrganize);
  Stop();
}

void TkvOrganizer::OnTimer(TkvMessage& message) {
  // Handles both the regular interval and the retry after a busy start, since the two share one
  // timer id.
  if (Finalized() || int(message.WParam) != TimerOrganize) return;
  StartOrganizing();
}

TkvOrganizer& Organizer() { return SingletonOf<TkvOrganizer>(); }
