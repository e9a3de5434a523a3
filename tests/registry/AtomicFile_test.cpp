/*
 * Tests kvio::WriteFileAtomically and kvio::FileIdentity against real files in scratch folders.
 * The usual path through a test is to write an old file, call the writer with bytes or a fill
 * callback, then read back the content, the metadata and the full folder listing. The listing
 * matters as much as the content, because it shows that no temporary file stays behind on success
 * or failure. Two tests need root and are skipped otherwise; one of them forks, so that a child
 * can drop its rights while the parent stays root and checks the result.
 */
#include "fileio/AtomicFile.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kvtest::FreshFolder;
using kvtest::ReadBytes;

// ASSERT_TRUE needs a function returning void. A failed write marks the test as failed but returns
// only from this helper, so the calling test runs on.
void WriteBytes(const QString& path, const QByteArray& data) {
  ASSERT_TRUE(kvtest::WriteBytes(path, data));
}

// Owner, group and others; QFile adds the bits of the current user.
QFile::Permissions ModeOf(const QString& path) {
  // The mask drops the 0x0700 digit, which holds the current user's bits. A file with mode 0640
  // that belongs to the caller reads as 0x6640 and becomes 0x6040, which is ReadOwner, WriteOwner
  // and ReadGroup.
  return QFile::permissions(path) & QFile::Permissions(0x7077);
}

// Everything in the folder, temporary files included.
QStringList Entries(const QString& folder) {
  // Sorting by name lets tests compare with a list in fixed order.
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Name);
}

TEST(AtomicFile, ReplacesWholeAndKeepsPermissions) {
  const QString folder = FreshFolder();
  const QString path = folder + "/settings.reg";
  WriteBytes(path, "old content");
  const auto perms = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
  ASSERT_TRUE(QFile::setPermissions(path, perms));
  // A reader that opened the old file keeps reading the old file whole.
  QFile reader(path);
  ASSERT_TRUE(reader.open(QIODevice::ReadOnly));

  QString error;
  ASSERT_TRUE(kvio::WriteFileAtomically(path, QByteArray("new content, longer than before"), &error))
      << error.toStdString();
  EXPECT_EQ(ReadBytes(path), "new content, longer than before");
  EXPECT_EQ(ModeOf(path), perms);
  // The open handle still refers to the old file, so this holds only if the path was switched to a
  // new file. Overwriting in place would show the new bytes here.
  EXPECT_EQ(reader.readAll(), "old content");
  EXPECT_EQ(Entries(folder), QStringList({"settings.reg"}));

  // A new file is readable and writable by its owner.
  const QString fresh = folder + "/fresh.reg";
  // The callback reports success by its result: 9 and 4 are the byte counts of the two pieces, so
  // a short write would count as failure.
  ASSERT_TRUE(kvio::WriteFileAtomically(
      fresh, [](QIODevice& out) { return out.write("streamed ") == 9 && out.write("data") == 4; }, &error))
      << error.toStdString();
  EXPECT_EQ(ReadBytes(fresh), "streamed data");
  EXPECT_TRUE(QFile::permissions(fresh).testFlags(QFile::ReadOwner | QFile::WriteOwner));
  EXPECT_EQ(Entries(folder), QStringList({"fresh.reg", "settings.reg"}));
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporaryFile) {
  const QString folder = FreshFolder();
  const QString existing = folder + "/existing.reg";
  const QString asFolder = folder + "/folder.reg";
  struct Row {
    const char* what;
    QString path;
    std::function<bool(QIODevice&)> fill;
  };
  // Some bytes are written before giving up, so there is partial output to throw away.
  const auto fillHalfThenGiveUp = [](QIODevice& out) {
    out.write("half of the new");
    return false;
  };
  const auto fillAll = [](QIODevice& out) { return out.write("new") == 3; };
  const Row rows[] = {
      {"fill gives up", existing, fillHalfThenGiveUp},
      {"folder missing", folder + "/missing/file.reg", fillAll},
      {"target is a folder", asFolder, fillAll},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBytes(existing, "old content");
    ASSERT_TRUE(QDir().mkpath(asFolder));
    QString error;
    EXPECT_FALSE(kvio::WriteFileAtomically(row.path, row.fill, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(ReadBytes(existing), "old content");
    EXPECT_TRUE(QFileInfo(asFolder).isDir());
    EXPECT_EQ(Entries(folder), QStringList({"existing.reg", "folder.reg"}));
    // The target folder itself must stay empty too, with nothing moved or created inside it.
    EXPECT_EQ(Entries(asFolder), QStringList());
  }
}

// EXPECT is used because ASSERT cannot return from a function with a result. If stat fails, the
// caller gets the zeroed struct.
struct stat StatOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  return st;
}

// Owner, group and mode (set-id bits included) go to the new file.
TEST(AtomicFile, KeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  const QString folder = FreshFolder();
  const QString path = folder + "/owned.kvd";
  WriteBytes(path, "old");
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 1234, 5678), 0);
  // The mode is set after the owner, since chown may clear set-id bits.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 02640), 0);
  QString error;
  ASSERT_TRUE(kvio::WriteFileAtomically(path, QByteArray("new"), &error)) << error.toStdString();
  const struct stat st = StatOf(path);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The mask removes the file type: 0102640 for a regular file becomes 02640.
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_EQ(ReadBytes(path), "new");
}

// A user who is not root cannot give the new file to the old one's owner:
// then nothing is replaced, rather than the file changing hands.
TEST(AtomicFile, FileOfAnotherOwnerIsNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Where the other user can reach it.
  QTemporaryDir top(QDir::tempPath() + "/kivo-owner-XXXXXX");
  ASSERT_TRUE(top.isValid());
  const QString folder = top.path();
  // QTemporaryDir opens its folder to the owner only. With 0777 here and 0666 on the file, plain
  // permissions do not stop the other user, so a refusal has to come from the ownership rule.
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
  const QString path = folder + "/roots.reg";
  WriteBytes(path, "root's");
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 0 written, 1 refused with "owner" in the message, 2
  // failed otherwise, 3 could not change user. It leaves by _exit so that it does not run the
  // destructor of top, which would delete the folder the parent still checks.
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    QString error;
    const bool written = kvio::WriteFileAtomically(path, QByteArray("nobody's"), &error);
    ::_exit(written ? 0 : error.contains(QLatin1String("owner")) ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadBytes(path), "root's");
  EXPECT_EQ(StatOf(path).st_uid, 0u);
  EXPECT_EQ(Entries(folder), QStringList({"roots.reg"}));
}

// A link is written through: the file it leads to gets the new content, the
// link stays a link (also a link to a file still to be made).
TEST(AtomicFile, WritesThroughSymbolicLinks) {
  const QString folder = FreshFolder();
  ASSERT_TRUE(QDir().mkpath(folder + "/real"));
  const QString target = folder + "/real/registry.reg";
  WriteBytes(target, "old");
  const QString link = folder + "/link.reg";
  const QString linkToLink = folder + "/link2.reg";
  ASSERT_TRUE(QFile::link(target, link));
  // Two links in a row: link2.reg leads to link.reg, which leads to the real file. Stopping after
  // one step would replace link.reg.
  ASSERT_TRUE(QFile::link(link, linkToLink));
  QString error;
  ASSERT_TRUE(kvio::WriteFileAtomically(linkToLink, QByteArray("new"), &error)) << error.toStdString();
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo(linkToLink).isSymLink());
  EXPECT_EQ(ReadBytes(target), "new");
  EXPECT_EQ(Entries(folder + "/real"), QStringList({"registry.reg"}));

  const QString dangling = folder + "/dangling.reg";
  ASSERT_TRUE(QFile::link(folder + "/real/later.reg", dangling));
  ASSERT_TRUE(kvio::WriteFileAtomically(dangling, QByteArray("made"), &error)) << error.toStdString();
  EXPECT_TRUE(QFileInfo(dangling).isSymLink());
  EXPECT_EQ(ReadBytes(folder + "/real/later.reg"), "made");
}

// The last word before the rename: a writer that finds its source changed
// stops the replacement, and everything stays as it was.
TEST(AtomicFile, CheckBeforeTheRenameCanStopIt) {
  const QString folder = FreshFolder();
  const QString path = folder + "/song.mp3";
  WriteBytes(path, "old");
  bool asked = false;
  QString error;
  EXPECT_FALSE(kvio::WriteFileAtomically(
      path, [](QIODevice& out) { return out.write("new") == 3; }, &error,
      [&asked, &path](QString* why) {
        asked = true;
        EXPECT_EQ(ReadBytes(path), "old");  // nothing replaced yet
        *why = QStringLiteral("changed by another writer");
        return false;
      }));
  // Proves that the failure came after the check was called, not from an earlier step.
  EXPECT_TRUE(asked);
  // The text the check puts in why reaches the caller as the error.
  EXPECT_EQ(error, "changed by another writer");
  EXPECT_EQ(ReadBytes(path), "old");
  EXPECT_EQ(Entries(folder), QStringList({"song.mp3"}));

  EXPECT_TRUE(kvio::WriteFileAtomically(
      path, [](QIODevice& out) { return out.write("new") == 3; }, &error, [](QString*) { return true; }));
  EXPECT_EQ(ReadBytes(path), "new");
}

TEST(AtomicFile, IdentityTellsChangesApart) {
  const QString folder = FreshFolder();
  const QString path = folder + "/a";
  WriteBytes(path, "one");
  const kvio::FileIdentity first = kvio::FileIdentity::Of(StatOf(path));
  EXPECT_TRUE(first.Valid());
  EXPECT_FALSE(kvio::FileIdentity().Valid());
  EXPECT_TRUE(first == kvio::FileIdentity::Of(StatOf(path)));
  // chmod updates the inode's change time, so equality must not depend on that.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);  // not a change of content
  EXPECT_TRUE(first == kvio::FileIdentity::Of(StatOf(path)));
  // "two" is as long as "one", so size alone cannot tell the files apart. The error argument may
  // be left out.
  ASSERT_TRUE(kvio::WriteFileAtomically(path, QByteArray("two")));
  const kvio::FileIdentity second = kvio::FileIdentity::Of(StatOf(path));
  EXPECT_FALSE(first.SameFile(second));
  EXPECT_FALSE(first == second);
}

}  // namespace
