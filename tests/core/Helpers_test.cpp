/*
 * Checks the helper functions for paths, dates, texts, versions and colours, largely through
 * tables of inputs and expected results that one loop walks. Tests that need real files build them
 * in folders from kvtest::MakeFolder. The order of a folder scan depends on the file system, so
 * the expected list comes from a separate readdir walk of the same tree. Environment variables and
 * the current folder belong to the whole process, so tests that change them put them back.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "Version_kv.h"
#include "core/Helpers_kv.h"
#include "support/TestEnv.h"

namespace {

// Sets or clears an environment variable for one scope.
class EnvGuard {
 public:
  // A value of nullopt unsets the variable, while an empty array sets it to an empty text; the
  // tests rely on that difference. Only the pointer to the name is kept, so the name must outlive
  // the guard.
  EnvGuard(const char* name, std::optional<QByteArray> value) : m_name(name) {
    // Checked first because qgetenv alone cannot tell an unset variable from an empty one, and the
    // destructor has to restore the right state.
    if (qEnvironmentVariableIsSet(name)) m_old = qgetenv(name);
    if (value)
      qputenv(name, *value);
    else
      qunsetenv(name);
  }
  ~EnvGuard() {
    if (m_old)
      qputenv(m_name, *m_old);
    else
      qunsetenv(m_name);
  }
  // A copy would restore the variable a second time, possibly after a later change.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* m_name;
  std::optional<QByteArray> m_old;
};

// Creates the parent folders as needed, so "sub/deeper/e.mp3" works on an empty root.
void Touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  kvtest::WriteTextFile(path, QStringLiteral("x"));
}

// The names of a folder in the order readdir gives them, hidden ones skipped.
QStringList ReaddirOrder(const QString& folder) {
  QStringList names;
  DIR* dir = opendir(QFile::encodeName(folder).constData());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const QString name = QFile::decodeName(entry->d_name);
    // The dot test also drops "." and "..", without which the recursive walk would never end.
    if (!name.startsWith(QLatin1Char('.'))) names.append(name);
  }
  closedir(dir);
  return names;
}

// Independent walk used as the reference for ScanFolder's order.
void ReferenceScan(const QString& folder, QStringList& out) {
  for (const QString& name : ReaddirOrder(folder)) {
    const QString path = folder + QLatin1Char('/') + name;
    const QFileInfo info(path);
    if (info.isDir()) {
      // isDir follows links, so a linked folder arrives here and is neither entered nor listed. A
      // link back to the root would otherwise recurse without end.
      if (!info.isSymLink()) ReferenceScan(path, out);
    } else {
      // A link to a file lands here too and is listed under the name of the link.
      out.append(path);
    }
  }
}

}  // namespace

// --- Program folder and files --------------------------------------------------

TEST(ProgramFolderTest, FollowsEnvironmentInOrder) {
  struct Case {
    std::optional<QByteArray> kivoHome, dataHome;
    QString expected;
  };
  const QString homeDefault = QDir::homePath() + QStringLiteral("/.local/share/KivoV2/");
  // KIVO_HOME wins and is used as it stands, XDG_DATA_HOME gets "KivoV2/" added, and the home
  // default comes last. An empty variable counts as unset, and the result ends in exactly one
  // slash whether or not the input had one.
  const Case cases[] = {
      {QByteArray("/x/kivo"), QByteArray("/x/data"), QStringLiteral("/x/kivo/")},
      {QByteArray("/x/kivo/"), std::nullopt, QStringLiteral("/x/kivo/")},
      {QByteArray(""), QByteArray("/x/data"), QStringLiteral("/x/data/KivoV2/")},
      {std::nullopt, QByteArray("/x/data/"), QStringLiteral("/x/data/KivoV2/")},
      {std::nullopt, std::nullopt, homeDefault},
      {std::nullopt, QByteArray(""), homeDefault},
  };
  for (const Case& c : cases) {
    // Both guards end with each round, so no case sees the values of the one before.
    EnvGuard home("KIVO_HOME", c.kivoHome);
    EnvGuard data("XDG_DATA_HOME", c.dataHome);
    EXPECT_EQ(ProgramFolder(), c.expected) << "KIVO_HOME=" << c.kivoHome.value_or("<unset>").constData()
                                           << " XDG_DATA_HOME=" << c.dataHome.value_or("<unset>").constData();
  }
}

TEST(ProgramFolderTest, DoesNotCreateTheFolder) {
  const QString missing = kvtest::TempRoot() + QStringLiteral("/not-made-home");
  EnvGuard home("KIVO_HOME", QFile::encodeName(missing));
  EXPECT_EQ(ProgramFolder(), missing + QLatin1Char('/'));
  // Asking for the folder's name must not create it.
  EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST(NewTempFileNameTest, MakesDistinctEmptyFilesInTheFolder) {
  const QString folder = kvtest::MakeFolder(QStringLiteral("tempnames"));
  // The folder is given with and without a trailing slash, and neither form may produce a double
  // slash.
  for (const QString& given : {folder, folder + QLatin1Char('/')}) {
    const QString a = NewTempFileName(given);
    // The first file already exists at this point, so the second call has to pick another name.
    const QString b = NewTempFileName(given);
    ASSERT_FALSE(a.isEmpty());
    ASSERT_FALSE(b.isEmpty());
    EXPECT_NE(a, b);
    for (const QString& name : {a, b}) {
      const QFileInfo info(name);
      EXPECT_TRUE(info.isFile()) << name.toStdString();
      EXPECT_EQ(info.size(), 0);
      EXPECT_TRUE(info.fileName().startsWith(QLatin1String("kv"))) << name.toStdString();
      EXPECT_EQ(info.absolutePath(), QFileInfo(folder).absoluteFilePath());
      EXPECT_FALSE(name.contains(QLatin1String("//")));
    }
  }
}

TEST(NewTempFileNameTest, EmptyFolderMeansSystemTemp) {
  const QString name = NewTempFileName();
  ASSERT_FALSE(name.isEmpty());
  EXPECT_TRUE(QFileInfo(name).isFile());
  EXPECT_EQ(QFileInfo(name).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
  // This file lies in the system's temporary folder, outside the test folders, so the test removes
  // it itself.
  QFile::remove(name);
}

TEST(NewTempFileNameTest, MissingFolderGivesEmpty) {
  EXPECT_TRUE(NewTempFileName(kvtest::TempRoot() + QStringLiteral("/no/such/folder")).isEmpty());
}

// --- Stored date-times ---------------------------------------------------------

TEST(StoredDateTimeTest, ConvertsBothWays) {
  struct Case {
    QDate date;
    QTime time;
    double stored;
  };
  // The whole part counts days from 30 December 1899 and the fraction is the time of day. 07:42:07
  // is 25200 + 2520 + 7 = 27727 seconds, so the fraction is 27727 / 86400. Before day 0 the
  // fraction is still the time of day, only subtracted: 29 December 06:00 is -1 - 0.25 = -1.25.
  const Case cases[] = {
      {QDate(1899, 12, 30), QTime(12, 0), 0.5},
      {QDate(1899, 12, 31), QTime(0, 0), 1.0},
      {QDate(1900, 1, 1), QTime(18, 0), 2.75},
      {QDate(1899, 12, 29), QTime(6, 0), -1.25},  // fraction counts away from zero
      {QDate(1899, 12, 29), QTime(0, 0), -1.0},
      {QDate(1800, 1, 1), QTime(12, 0), -36522.5},
      {QDate(2000, 1, 1), QTime(0, 0), 36526.0},
      {QDate(2026, 12, 16), QTime(7, 42, 7), 46372.0 + (7 * 3600 + 42 * 60 + 7) / 86400.0},
      {QDate(2026, 6, 30), QTime(23, 59, 59, 999), 46203.0 + 86399999 / 86400000.0},
  };
  for (const Case& c : cases) {
    const QDateTime dt(c.date, c.time, Qt::LocalTime);
    SCOPED_TRACE(dt.toString(Qt::ISODateWithMs).toStdString());
    // The tolerance of 1e-9 days is about 0.09 ms, less than the one millisecond that QDateTime
    // resolves.
    EXPECT_NEAR(DateTimeToStored(dt), c.stored, 1e-9);
    // The way back must be exact, so the conversion has to round to whole milliseconds and not cut
    // them off.
    EXPECT_EQ(StoredToDateTime(c.stored), dt);
  }
}

// Zero is reserved for "no date", so midnight of 30 December 1899 cannot be read back from its
// stored value.
TEST(StoredDateTimeTest, ZeroMeansNone) {
  EXPECT_TRUE(StoredToDateTime(0).isNull());
  EXPECT_EQ(DateTimeToStored(QDateTime()), 0.0);
}

TEST(StoredDateTimeTest, UtcInputIsStoredAsLocalTime) {
  const QDateTime local(QDate(2024, 3, 1), QTime(10, 30), Qt::LocalTime);
  EXPECT_DOUBLE_EQ(DateTimeToStored(local.toUTC()), DateTimeToStored(local));
}

TEST(StoredDateTimeTest, FractionRoundingToMidnightMovesToNextDay) {
  // 1e-12 days is far less than a millisecond, so the time rounds to 24:00 and has to carry into
  // day 2, which is 1 January 1900.
  EXPECT_EQ(StoredToDateTime(2.0 - 1e-12), QDateTime(QDate(1900, 1, 1), QTime(0, 0), Qt::LocalTime));
  // The day is -1 and the fraction rounds to a full day, which carries forward to day 0. Rounding
  // the number itself to -2 would give 28 December instead.
  EXPECT_EQ(StoredToDateTime(-1.0 - (1.0 - 1e-12)),
            QDateTime(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime));
}

TEST(FileDateOrZeroTest, GivesModificationTimeOrZero) {
  const QString folder = kvtest::MakeFolder(QStringLiteral("filedates"));
  const QString file = folder + QStringLiteral("/song.mp3");
  Touch(file);
  const QDateTime when(QDate(2021, 7, 14), QTime(15, 16, 17), Qt::LocalTime);
  {
    // The file is closed at the end of this block, before its date is read back by name.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
  }
  // Allows a difference of one millisecond, expressed in days.
  EXPECT_NEAR(FileDateOrZero(file), DateTimeToStored(when), 1.0 / 86400000);
  EXPECT_EQ(FileDateOrZero(folder + QStringLiteral("/missing.mp3")), 0.0);
  EXPECT_EQ(FileDateOrZero(QString()), 0.0);
  EXPECT_EQ(FileDateOrZero(folder), 0.0) << "a folder is not a file";
}

// --- File and path names -------------------------------------------------------

TEST(NameWithoutExtensionTest, CutsBeforeFirstOccurrenceOfExtension) {
  // The extension runs from the last dot of the file name, and the name is cut where that text
  // first occurs. For "a.mp3.x.mp3" the extension is ".mp3", first found after "a", so only "a" is
  // left. The search is case-sensitive, which keeps "Song.MP3" whole. A name without a dot gives
  // an empty result, and dots in folder names do not count.
  const std::pair<const char*, const char*> cases[] = {
      {"/m/song.mp3", "song"},
      {"song.mp3", "song"},
      {"/m/a.mp3.x.mp3", "a"},
      {"/m/a.b.c", "a.b"},
      {"/m/Song.MP3.mp3", "Song.MP3"},
      {"/m/noext", ""},
      {"/m.dir/noext", ""},
      {"/m/x.", "x"},
      {"/m/.hidden", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(NameWithoutExtension(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(SafeFileNameTest, ReplacesForbiddenCharacters) {
  // Blanks at both ends go first and then a leading dot becomes "_", which is why "  .x" gives
  // "_x". Only the first dot is replaced, so ".." gives "_." and the dot at the end of "a.b."
  // stays. Letters outside ASCII pass unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"AC/DC", "AC_DC"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"  \t name \n", "name"},
      {".hidden", "_hidden"},
      {"..", "_."},
      {"  .x", "_x"},
      {"a.b.", "a.b."},
      {"Björk – Jóga", "Björk – Jóga"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(SafeFileName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(SafePathTest, CannotClimbOrHide) {
  // Each part between slashes is treated alone: forbidden characters become "_", and so do a dot
  // at its start and a dot at its end. Thus ".." turns into "__" and "..." into "_._", and no part
  // can refer to a parent folder. Empty parts vanish, a leading slash stays, and a result that is
  // not empty ends in a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/Music/AC\\DC", "/home/u/Music/AC_DC/"},
      {"/m/a/../b", "/m/a/__/b/"},
      {"/m/Live...", "/m/Live.._/"},
      {"/m//x", "/m/x/"},
      {"/m/.hidden", "/m/_hidden/"},
      {"/m/./x/", "/m/_/x/"},
      {"/m/...", "/m/_._/"},
      {"../../etc", "__/__/etc/"},
      {"a/b", "a/b/"},
      {"/m/a:b*c?d\"e<f>g|h", "/m/a_b_c_d_e_f_g_h/"},
      {" \t/m/x \n", "/m/x/"},
      {"///", "/"},
      {"/", "/"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(SafePath(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

// --- Folder scans --------------------------------------------------------------

class ScanFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static because every test gets a new fixture object; it gives each test a
    // folder name of its own.
    m_root = kvtest::MakeFolder(QStringLiteral("scan-%1").arg(++s_count));
    for (const char* name : {"a.mp3", "b.mp3", "c.ogg", "sub/d.mp3", "sub/deeper/e.mp3", "sub/f.mp3",
                             "z/g.mp3", ".hidden.mp3", ".hiddendir/h.mp3", "sub/.i.mp3"})
      Touch(m_root + QLatin1Char('/') + QLatin1String(name));
    // Git-like placeholder files are absent on purpose here: the folder has to yield no names at
    // all.
    QDir().mkpath(m_root + QStringLiteral("/empty"));
    // A link back up the tree and a link to a file.
    ASSERT_TRUE(QFile::link(m_root, m_root + QStringLiteral("/sub/loop")));
    // Unlike the linked folder, this link is expected in the scan results.
    ASSERT_TRUE(QFile::link(m_root + QStringLiteral("/a.mp3"), m_root + QStringLiteral("/link.mp3")));
  }
  QString m_root;
  static inline int s_count = 0;
};

TEST_F(ScanFolderTest, ListsInFileSystemOrderDepthFirst) {
  for (bool recurse : {false, true}) {
    SCOPED_TRACE(recurse);
    QStringList expected;
    if (recurse) {
      // Both walks read the same unchanged tree, so they must agree name by name, in order.
      ReferenceScan(m_root, expected);
    } else {
      for (const QString& name : ReaddirOrder(m_root))
        if (!QFileInfo(m_root + QLatin1Char('/') + name).isDir())
          expected.append(m_root + QLatin1Char('/') + name);
    }
    QStringList list;
    ScanFolder(m_root, recurse, list);
    EXPECT_EQ(list, expected);
  }
}

TEST_F(ScanFolderTest, SkipsHiddenAndDoesNotFollowLinkedFolders) {
  QStringList list;
  ScanFolder(m_root, true, list);
  QStringList relative;
  for (const QString& name : list) relative.append(name.mid(m_root.size() + 1));
  // Sorted because readdir promises no order; this test is about which names are found.
  relative.sort();
  // Three of the ten files made in SetUp are hidden or lie in a hidden folder, which leaves seven,
  // and the link to a file makes eight.
  EXPECT_EQ(relative, (QStringList{"a.mp3", "b.mp3", "c.ogg", "link.mp3", "sub/d.mp3", "sub/deeper/e.mp3",
                                   "sub/f.mp3", "z/g.mp3"}));
}

TEST_F(ScanFolderTest, SubFolderEntriesStayTogether) {
  QStringList list;
  ScanFolder(m_root, true, list);
  // Depth-first: the files below sub/ form one unbroken run.
  const QString sub = m_root + QStringLiteral("/sub/");
  qsizetype first = -1, last = -1;
  for (qsizetype i = 0; i < list.size(); ++i)
    if (list.at(i).startsWith(sub)) {
      if (first < 0) first = i;
      last = i;
    }
  ASSERT_GE(first, 0);
  // sub/ holds three visible files, counting the one in deeper/. A foreign name between them would
  // make the span longer than 3.
  EXPECT_EQ(last - first + 1, 3);
}

TEST_F(ScanFolderTest, TrailingSlashAndRelativeFolderGiveSameFullNames) {
  QStringList plain, slashed, relative;
  ScanFolder(m_root, true, plain);
  ScanFolder(m_root + QLatin1Char('/'), true, slashed);
  const QString cwd = QDir::currentPath();
  // From the parent folder, the bare name of the root is a valid relative path.
  ASSERT_TRUE(QDir::setCurrent(m_root + QStringLiteral("/..")));
  ScanFolder(QFileInfo(m_root).fileName(), true, relative);
  // Restored before the checks, since later tests share the current folder.
  QDir::setCurrent(cwd);
  EXPECT_EQ(slashed, plain);
  EXPECT_EQ(relative, plain);
  for (const QString& name : plain) {
    EXPECT_FALSE(name.contains(QLatin1String("//"))) << name.toStdString();
    EXPECT_TRUE(QFileInfo(name).isAbsolute()) << name.toStdString();
  }
}

TEST_F(ScanFolderTest, AppendsToListAndIgnoresMissingFolder) {
  QStringList list{QStringLiteral("keep")};
  ScanFolder(m_root + QStringLiteral("/missing"), true, list);
  EXPECT_EQ(list, QStringList{QStringLiteral("keep")});
  // Added behind the entry already in the list, which a scan must not clear.
  ScanFolder(m_root + QStringLiteral("/z"), false, list);
  EXPECT_EQ(list, (QStringList{QStringLiteral("keep"), m_root + QStringLiteral("/z/g.mp3")}));
}

TEST_F(ScanFolderTest, DroppedFilesExpandFoldersOneNamePerLine) {
  const QString single = m_root + QStringLiteral("/c.ogg");
  QStringList sub;
  ScanFolder(m_root + QStringLiteral("/sub"), true, sub);
  const QString text = ListDroppedFiles({single, m_root + QStringLiteral("/sub")});
  // Each dropped item keeps its place, and a folder is replaced by the files found below it at any
  // depth.
  EXPECT_EQ(text, single + QLatin1Char('\n') + sub.join(QLatin1Char('\n')));
  EXPECT_FALSE(text.endsWith(QLatin1Char('\n')));
  EXPECT_EQ(ListDroppedFiles({single}), single);
  EXPECT_EQ(ListDroppedFiles({}), QString());
  // A folder without files adds nothing, not even an empty line.
  EXPECT_EQ(ListDroppedFiles({m_root + QStringLiteral("/empty")}), QString());
}

// --- Texts ---------------------------------------------------------------------

TEST(FormatMinutesTest, MinutesAndTwoDigitSeconds) {
  // Minutes are not turned into hours: 3725 = 62 * 60 + 5 gives "62:05". Negative values give
  // "0:00", and so does 2147483648, the first value beyond a signed 32-bit number, while
  // 2147483647 = 35791394 * 60 + 7 is still formatted.
  const std::pair<qint64, const char*> cases[] = {
      {0, "0:00"},
      {5, "0:05"},
      {59, "0:59"},
      {60, "1:00"},
      {61, "1:01"},
      {600, "10:00"},
      {3599, "59:59"},
      {3600, "60:00"},
      {3725, "62:05"},
      {-1, "0:00"},
      {-3725, "0:00"},
      {2147483647, "35791394:07"},
      {2147483648LL, "0:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatMinutes(seconds), QLatin1String(text)) << seconds;
}

TEST(UpperAsciiTest, OnlyLettersAToZ) {
  // The characters "`", "{", "@" and "[" are the direct neighbours of a, z, A and Z, so they catch
  // a range check that is off by one.
  const std::pair<const char*, const char*> cases[] = {
      {"abcxyz", "ABCXYZ"},       {"MiXeD 123_{}", "MIXED 123_{}"},
      {"é à ß ÿ ü", "é à ß ÿ ü"}, {"café", "CAFé"},
      {"`{@[", "`{@["},           {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(UpperAscii(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(SplitTextTest, ItemsBlanksAndTrailingDelimiter) {
  struct Case {
    const char* text;
    char delimiter;
    QStringList items;
  };
  // Blanks before an item are skipped and blanks after it are kept, so "  a ; b" starts with "a ".
  // A delimiter at the very end adds an empty last item, but one followed only by blanks does not.
  // A text that is empty or blank has no items.
  const Case cases[] = {
      {"  a ; b;c;", ';', {"a ", "b", "c", ""}},
      {"a;b", ';', {"a", "b"}},
      {"a;;b", ';', {"a", "", "b"}},
      {";a", ';', {"", "a"}},
      {";", ';', {"", ""}},
      {"a;  ", ';', {"a"}},  // blanks after the last delimiter are skipped
      {"a ;\t b ", ';', {"a ", "b "}},
      {"one", ';', {"one"}},
      {"x,y;z", ',', {"x", "y;z"}},
      {"", ';', {}},
      {"   ", ';', {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SplitText(QString::fromUtf8(c.text), QLatin1Char(c.delimiter)), c.items) << c.text;
}

// --- Versions ------------------------------------------------------------------

TEST(FileVersionTextTest, RunningProgramHasBuildVersion) {
  const QString full = QStringLiteral(KIVO_VERSION_TEXT);
  // The checks below need four numeric fields, so a malformed build version stops the test here.
  ASSERT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$")).match(full).hasMatch());
  EXPECT_EQ(FileVersionText(ProgramFileName(), true), full);
  EXPECT_EQ(FileVersionText(ProgramFileName(), false), full.section(QLatin1Char('.'), 0, 1));

  // The same program reached through a link is still the program.
  const QString link = kvtest::MakeFolder(QStringLiteral("versionlink")) + QStringLiteral("/prog");
  ASSERT_TRUE(QFile::link(ProgramFileName(), link));
  EXPECT_EQ(FileVersionText(link, true), full);
}

TEST(FileVersionTextTest, OtherFilesHaveNone) {
  const QString other = kvtest::MakeFolder(QStringLiteral("version")) + QStringLiteral("/other.bin");
  Touch(other);
  // An existing file that is not the program, a missing file and an empty name all get the same
  // zero version.
  for (const QString& file : {other, other + QStringLiteral(".missing"), QString()}) {
    EXPECT_EQ(FileVersionText(file, true), QLatin1String("0.0.0.0"));
    EXPECT_EQ(FileVersionText(file, false), QLatin1String("0.0"));
  }
}

TEST(IsOlderVersionTest, ComparesAsStored) {
  struct Case {
    const char* stored;
    const char* threshold;
    bool older;
  };
  const Case cases[] = {
      {"1.9.9.999", "2.0.0.208", false}, {"2.0.0.300", "2.0.0.330", true},
      {"2.0.0.330", "2.0.0.330", false}, {"", "2.0.0.1", false},
      {"2.0.0", "2.0.0.1", true},        {"2.0.1.1", "2.0.0.330", false},
      {"1.0.0.1", "2.0.0.330", true},    {"2.0.0.x", "2.0.0.1", true},  // non-numeric counts as 0
      {"2.0.0.5", "2.0.0", false},       {"2.0.0.1.99", "2.0.0.2", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsOlderVersion(QLatin1String(c.stored), QLatin1String(c.threshold)), c.older)
        << c.stored << " vs " << c.threshold;
}

// --- Similarity ----------------------------------------------------------------

TEST(SimilarityTest, KnownValues) {
  struct Case {
    QString a, b;
    int expected;
  };
  // The expected values equal matched characters * 100 / longer length, rounded down: "The
  // Beatles" against "Beatles" matches 7 of 11, 63.6, which gives 63. An empty text scores 0, even
  // against another empty one.
  const Case cases[] = {
      {"", "", 0},
      {"abc", "", 0},
      {"", "abc", 0},
      {"abc", "abc", 100},
      {"abc", "ABC", 0},  // case counts
      {"abcd", "abce", 75},
      {"abcdef", "abc", 50},
      {"abc", "abcdef", 50},
      {"abc", "xyz", 0},
      {"abcdefghi", "ghiabcdef", 66},  // g, h, i lie outside the window
      {"The Beatles", "Beatles", 63},
      {"aaaa", "aa", 50},
      {"ab", "ba", 0},           // equal lengths leave no window for a swap
      {"bcccbc", "abbcbc", 50},  // after running off the end, the scan resumes at the last match
      {QString(255, 'x') + "abc", QString(255, 'x') + "zzz", 100},  // only 255 characters count
      {QString(300, 'q'), QString(300, 'q'), 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Similarity(c.a, c.b), c.expected) << c.a.toStdString() << " | " << c.b.toStdString();
}

TEST(SimilarityTest, RandomTextsTerminateWithinRange) {
  // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  // Few distinct characters, with "a" twice as likely, make repeated and ambiguous matches
  // frequent.
  const QString alphabet = QStringLiteral("aab c.");
  auto randomText = [&](int maxLength) {
    QString text;
    const int length = std::uniform_int_distribution<int>(0, maxLength)(random);
    for (int i = 0; i < length; ++i)
      text += alphabet.at(std::uniform_int_distribution<int>(0, int(alphabet.size()) - 1)(random));
    return text;
  };
  for (int round = 0; round < 3000; ++round) {
    // Some rounds allow up to 300 characters, past the 255 that count.
    const QString a = randomText(round % 10 == 0 ? 300 : 20);
    const QString b = randomText(round % 7 == 0 ? 300 : 20);
    const int value = Similarity(a, b);
    ASSERT_GE(value, 0) << a.toStdString() << " | " << b.toStdString();
    ASSERT_LE(value, 100) << a.toStdString() << " | " << b.toStdString();
    // Two empty texts score 0, so the rule that a text fully matches itself holds only for text
    // with content.
    if (!a.isEmpty()) {
      ASSERT_EQ(Similarity(a, a), 100) << a.toStdString();
    }
  }
}

// --- Colours -------------------------------------------------------------------

TEST(ColorTest, DarkenAndLighten) {
  struct Case {
    bool lighten;
    TColor in;
    int percent;
    TColor out;
  };
  const TColor sample = RGBColor(200, 100, 51);
  // Darkening scales each channel by the percentage, rounds and clamps: at 150 percent 200 becomes
  // 300 and then 255, and 51 becomes 76.5 and then 77. Lightening scales the same way and adds the
  // missing share of 255: at 80 percent 51 becomes 40.8 + 51 = 91.8, which gives 92. So 100
  // percent changes nothing in either direction, and the top byte is dropped.
  const Case cases[] = {
      {false, sample, 100, sample},
      {false, sample, 50, RGBColor(100, 50, 26)},  // 25.5 rounds up
      {false, sample, 0, RGBColor(0, 0, 0)},
      {false, sample, 150, RGBColor(255, 150, 77)},
      {false, TColor(0xFF000000u) | sample, 100, sample},  // no flag byte left over
      {true, sample, 100, sample},
      {true, sample, 0, RGBColor(255, 255, 255)},
      {true, RGBColor(0, 0, 0), 50, RGBColor(128, 128, 128)},
      {true, RGBColor(255, 255, 255), 50, RGBColor(255, 255, 255)},  // 128 + 128 clamps
      {true, sample, 80, RGBColor(211, 131, 92)},                    // c*0.8 + 51
      {true, TColor(0x12000000) | RGBColor(0, 0, 0), 100, RGBColor(0, 0, 0)},
  };
  for (const Case& c : cases) {
    const TColor got = c.lighten ? LightenColor(c.in, c.percent) : DarkenColor(c.in, c.percent);
    EXPECT_EQ(got, c.out) << (c.lighten ? "lighten " : "darken ") << std::hex << c.in << " by " << std::dec
                          << c.percent << " gave " << std::hex << got;
  }
}
