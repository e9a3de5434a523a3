#include "fileio/AtomicFile.h"

#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using kvtest::FreshFolder;
using kvtest::ReadBytes;

void WriteBytes(const QString& path, const QByteArray& data) {
  ASSERT_TRUE(kvtest::WriteBytes(path, data));
}

// Owner, group and others; QFile adds the bits of the current user.
QFile::Permissions ModeOf(const QString& path) {
  return QFile::permissions(path) & QFile::Permissions(0x7077);
}

// Everything in the folder, temporary files included.
QStringList Entries(const QString& folder) {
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
  EXPECT_EQ(reader.readAll(), "old content");
  EXPECT_EQ(Entries(folder), QStringList({"settings.reg"}));

  // A new file is readable and writable by its owner.
  const QString fresh = folder + "/fresh.reg";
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
    EXPECT_EQ(Entries(asFolder), QStringList());
  }
}

}  // namespace
