/*
 * Covers the life of the application core: the upgrade of old settings, startup, shutdown and the
 * final saving of the lists. The upgrade tests build a registry tree by hand, call UpgradeSettings
 * with a fixed target version and compare the tree and the messages shown. The CoreTest cases
 * follow the order the core needs: Startup creates the services, Shutdown finalizes them and
 * stores their settings, and Finish saves the lists and word lists, closes the log and frees the
 * data module.
 */
#include "core/Core_kv.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/AppMaintainer_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "registry/Registry.h"
#include "support/TestEnv.h"

namespace {

using kvreg::Registry;

std::unique_ptr<Registry> Store() { return OpenSettingsRegistry(); }

// Keys are given without the leading backslash; an empty key means the root, where Version is
// kept.
void Write(const QString& key, const QString& name, const QString& value) {
  auto reg = Store();
  ASSERT_TRUE(reg->OpenKey("\\" + key, true));
  reg->WriteString(name, value);
}

void WriteKey(const QString& key) {
  auto reg = Store();
  ASSERT_TRUE(reg->CreateKey("\\" + key));
}

// False for a missing key as well as for a missing value. Opened read-only and without creating,
// so that the check cannot add the key it looks for.
bool HasValue(const QString& key, const QString& name) {
  auto reg = OpenSettingsRegistry(true);
  return reg->OpenKey("\\" + key, false) && reg->ValueExists(name);
}

// The markers keep a missing key, a missing value and a stored empty string apart in a failed
// comparison.
QString Read(const QString& key, const QString& name) {
  auto reg = OpenSettingsRegistry(true);
  if (!reg->OpenKey("\\" + key, false)) return "<no key>";
  if (!reg->ValueExists(name)) return "<no value>";
  return reg->ReadString(name);
}

bool HasKey(const QString& key) { return OpenSettingsRegistry(true)->KeyExists("\\" + key); }

// An empty version writes no Version value at all, which is how a first start looks to
// UpgradeSettings.
void Upgrade(const QString& from) {
  if (!from.isEmpty()) Write("", "Version", from);
  auto reg = Store();
  TkvCore::UpgradeSettings(*reg, "2.0.0.440");
}

// The message boxes shown so far, one line each: the kind, a tab and the text. Empty if there were
// none.
QString Messages() { return kvtest::ReadTextFile(kvtest::TempRoot() + "/messages.log"); }

// A settings tree as the oldest versions left it, with something for every
// step.
void PrepareOldTree() {
  for (const char* v : {"FileChecker", "FileCheckerInterval", "FileCheckerAutoRemove",
                        "SubFormType", "SettingsFormType"})
    Write("Application", v, "x");
  Write("Application", "ShowTrayIcon", "True");
  Write("Application", "ShowBalloonHints", "False");
  Write("Application", "StartupLoadKeyDLL", "False");
  for (const char* v : {"ActivePage", "Bottom", "Left", "MainPanelForm", "Maximized",
                        "PlayerSubForm", "Right", "RightPanelForm", "SettingForm", "Top"})
    Write("MainForm", v, "1");
  Write("MainForm", "Filter", "1");
  Write("MainForm", "AlbumInfo", "1");
  Write("MainForm", "RemoteTab", "1");
  // No step knows this value; it shows that the clean-up removes single values and not the whole
  // key.
  Write("MainForm", "Kept", "1");
  Write("MainForm\\MusicLibraryBar", "Visible", "True");
  Write("Player", "RefreshRate", "1");
  Write("Player", "OscilloscopeMode", "1");
  Write("Player", "GraphicDisplay", "gdOscilloscope");
  // The value sits in a subkey, so AmazonForm can only disappear if its whole tree is deleted.
  Write("AmazonForm\\Sub", "Value", "1");
  Write("DatabaseForm", "ColumnData", "1");
}

TEST(SettingsUpgrade, AFirstStartRunsNoStepAndWritesTheVersion) {
  Upgrade("");
  EXPECT_EQ(Read("", "Version"), "2.0.0.440");
  EXPECT_EQ(Messages(), "");
}

TEST(SettingsUpgrade, TheOldestSettingsGoThroughEveryStep) {
  PrepareOldTree();
  Upgrade("2.0.0.100");

  for (const char* v : {"FileChecker", "FileCheckerInterval", "FileCheckerAutoRemove",
                        "SubFormType", "SettingsFormType", "ShowTrayIcon", "ShowBalloonHints",
                        "StartupLoadKeyDLL"})
    EXPECT_FALSE(HasValue("Application", v)) << v;
  // These three were renamed, not just removed: ShowTrayIcon "True" became ivAlways, and the two
  // others carried their "False" over to the new names.
  EXPECT_EQ(Read("Application", "TrayVisible"), "ivAlways");
  EXPECT_EQ(Read("Application", "TrayBalloonHints"), "False");
  EXPECT_EQ(Read("Application", "KeyboardHook"), "False");
  for (const char* v : {"ActivePage", "Bottom", "Left", "MainPanelForm", "Maximized",
                        "PlayerSubForm", "Right", "RightPanelForm", "SettingForm", "Top",
                        "Filter", "AlbumInfo", "RemoteTab"})
    EXPECT_FALSE(HasValue("MainForm", v)) << v;
  EXPECT_TRUE(HasValue("MainForm", "Kept"));
  EXPECT_FALSE(HasKey("MainForm\\MusicLibraryBar"));
  // The old MusicLibraryBar key lives on as FilterBar with its value intact.
  EXPECT_EQ(Read("MainForm\\FilterBar", "Visible"), "True");
  EXPECT_FALSE(HasValue("Player", "RefreshRate"));
  EXPECT_FALSE(HasValue("Player", "OscilloscopeMode"));
  // The mode gdOscilloscope is replaced by gdSpectrum, along with the removal of its
  // OscilloscopeMode value.
  EXPECT_EQ(Read("Player", "GraphicDisplay"), "gdSpectrum");
  EXPECT_FALSE(HasKey("AmazonForm"));
  EXPECT_FALSE(HasValue("DatabaseForm", "ColumnData"));
  EXPECT_EQ(Read("", "Version"), "2.0.0.440");
  // Compares the whole text, so an additional box, a missing one or another order fails too.
  EXPECT_EQ(Messages(),
            "Info\tThe Kivo-Database needs to be upgraded, please be patient.\n"
            "Info\tBecause the picture-column is deleted from this version, your saved column "
            "preferences are deleted\n");
}

// A step runs if its version is higher than the stored one. With 300 stored, the values that
// earlier steps would delete survive, while the later steps do their work.
TEST(SettingsUpgrade, StepsRunOnlyAboveTheStoredVersion) {
  PrepareOldTree();
  Upgrade("2.0.0.300");
  // 2.0.0.280 and before did not run...
  EXPECT_TRUE(HasValue("Application", "FileChecker"));
  EXPECT_TRUE(HasValue("Application", "ShowTrayIcon"));
  EXPECT_TRUE(HasValue("MainForm", "Left"));
  // ...2.0.0.330 and after did.
  EXPECT_EQ(Read("Player", "GraphicDisplay"), "gdSpectrum");
  EXPECT_FALSE(HasKey("AmazonForm"));
  EXPECT_FALSE(HasValue("MainForm", "RemoteTab"));
}

TEST(SettingsUpgrade, TheCurrentVersionRunsNothing) {
  PrepareOldTree();
  Upgrade("2.0.0.440");
  EXPECT_TRUE(HasValue("Application", "FileChecker"));
  EXPECT_TRUE(HasValue("MainForm", "RemoteTab"));
  EXPECT_TRUE(HasKey("AmazonForm"));
  EXPECT_EQ(Messages(), "");
}

// Only the exact text "True" gives ivAlways; "true" and "1" do not count.
TEST(SettingsUpgrade, TrayIconOtherThanTrueBecomesNever) {
  for (const char* stored : {"False", "true", "1", ""}) {
    Write("Application", "ShowTrayIcon", stored);
    Upgrade("2.0.0.269");
    EXPECT_EQ(Read("Application", "TrayVisible"), "ivNever") << stored;
    EXPECT_FALSE(HasValue("Application", "ShowTrayIcon"));
  }
}

TEST(SettingsUpgrade, StepsWhoseKeysAreMissingDoNothingAndTheVersionIsWritten) {
  WriteKey("Unrelated");
  Upgrade("2.0.0.1");
  // The steps must open their keys without creating them, otherwise empty keys would be left here.
  EXPECT_FALSE(HasKey("Application"));
  EXPECT_FALSE(HasKey("MainForm"));
  EXPECT_FALSE(HasKey("DatabaseForm"));
  EXPECT_EQ(Messages(), "") << "no box for a library view that never saved its columns";
  EXPECT_EQ(Read("", "Version"), "2.0.0.440");
}

// Frees the singletons after each test, also when an ASSERT ends it before Finish.
class CoreTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeSingletons(); }
};

TEST_F(CoreTest, StartupCleansUpUpgradesAndCreatesTheServices) {
  const QString home = ProgramFolder();
  QDir().mkpath(home + "logs");
  // Left over from an earlier update; Startup has to delete it.
  kvtest::WriteTextFile(TkvCore::UpdateFileName(), "old installer");
  kvtest::WriteTextFile(home + "logs/Application.log", "previous run\n");
  Write("", "Version", "2.0.0.300");

  Core().Startup();
  EXPECT_FALSE(QFile::exists(TkvCore::UpdateFileName()));
  EXPECT_TRUE(QDir(home + "tmp").exists());
  EXPECT_EQ(Read("", "Version"), "2.0.0.440");
  EXPECT_TRUE(SingletonExists<TkvAppMaintainer>());
  // The log of the previous run is moved to Errors.log before the new log is opened.
  EXPECT_EQ(kvtest::ReadTextFile(home + "logs/Errors.log"), "previous run\n");
  EXPECT_TRUE(LogIsOpen());
  EXPECT_TRUE(Dispatcher().Names().contains("TkvAppMaintainer"));

  Core().Shutdown();
  // Finalized but not yet freed: the services can still be called between Shutdown and Finish.
  EXPECT_TRUE(AppMaintainer().Finalized());
  EXPECT_TRUE(DBMaintainer().Finalized());
  EXPECT_FALSE(DBMaintainer().Busy()) << "its jobs ended before the lists go";
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\Application", false));
  EXPECT_EQ(reg->ReadInteger("AutoReclaimInterval"), 900000);
  // Added after Shutdown on purpose. The entry can only reach the file if Finish does the saving
  // of the lists.
  PublicData().GetList("Database")->AddNew()->SetFileName("/music/a.mp3");
  Core().Finish();
  EXPECT_FALSE(LogIsOpen());
  EXPECT_FALSE(SingletonExists<TkvPublicDataModule>());
  EXPECT_GT(QFile(home + "data/Default.kvd").size(), 0) << "the modified library is saved";
  // Only modified lists are written, and nothing touched the queue.
  EXPECT_FALSE(QFile::exists(home + "data/Queue.kvd")) << "an unchanged list is not written";
  EXPECT_TRUE(QFile::exists(home + "data/ReplaceWords.txt")) << "the word lists are kept";
}

// A settings store that cannot be written at shutdown costs only the
// settings: the shutdown finishes, the lists and word lists are saved, every
// failed save is logged and the user is told once.
TEST_F(CoreTest, AStoreThatCannotBeWrittenCostsOnlyTheSettings) {
  const QString home = ProgramFolder();
  Core().Startup();
  // The lists load in the background; a change before then would be read over.
  ASSERT_TRUE(kvtest::WaitFor([] { return DBMaintainer().Loaded(); }));
  PublicData().GetList("Database")->AddNew()->SetFileName("/music/a.mp3");
  // Root may write anywhere: a file where the store's folder was stops it too.
  const QString folder = SettingsFolder();
  ASSERT_TRUE(QDir(folder).removeRecursively());
  kvtest::WriteTextFile(folder, "in the way");

  EXPECT_NO_THROW(Core().Shutdown());
  EXPECT_TRUE(AppMaintainer().Finalized());
  EXPECT_NO_THROW(Core().Finish());
  EXPECT_GT(QFile(home + "data/Default.kvd").size(), 0) << "the modified library is saved";
  EXPECT_TRUE(QFile::exists(home + "data/ReplaceWords.txt")) << "the word lists are kept";

  // Keeps only the error boxes, so that other kinds of message do not disturb the count.
  const QStringList boxes = Messages().split('\n', Qt::SkipEmptyParts).filter(QRegularExpression("^Error\t"));
  // At least two services fail to save, as the log lines below show, but the user gets a single
  // box that names the folder.
  ASSERT_EQ(boxes.size(), 1) << Messages().toStdString();
  EXPECT_TRUE(boxes[0].startsWith("Error\tNot all settings could be saved:")) << boxes[0].toStdString();
  EXPECT_TRUE(boxes[0].contains(folder)) << boxes[0].toStdString();
  const QString log = kvtest::ReadTextFile(home + "logs/Application.log");
  EXPECT_TRUE(log.contains("Error! Settings of Engine not saved")) << log.toStdString();
  EXPECT_TRUE(log.contains("Error! Settings of Application not saved")) << log.toStdString();
}

TEST_F(CoreTest, TheInstanceLockIsHeldByOneOwnerAtATime) {
  TkvInstanceLock first;
  ASSERT_TRUE(first.TryAcquire());
  // Taken in the same process while the first lock is held, so the lock must also exclude a second
  // owner within one process.
  TkvInstanceLock second;
  EXPECT_FALSE(second.TryAcquire());
  EXPECT_TRUE(TkvInstanceLock::LockFileName().startsWith(kvtest::RuntimeFolder()));
}

}  // namespace

namespace {

// Word lists that were never read are not written over their files at the
// end: what the user keeps there stays.
TEST_F(CoreTest, WordListsNeverLoadedAreNotSavedOverTheirFiles) {
  const QString home = ProgramFolder();
  QDir().mkpath(home + "data");
  kvtest::WriteTextFile(home + "data/ReplaceWords.txt", "teh=the\r\n");
  // Creates the lists and the maintainer directly, without Core().Startup(), so the word lists in
  // memory are still empty when Finish runs. Saving them would wipe the user's file.
  PublicData();
  DBMaintainer();  // the loading never ran
  Core().Finish();
  EXPECT_EQ(kvtest::ReadTextFile(home + "data/ReplaceWords.txt"), "teh=the\r\n");
  // The guard works for a list without a file as well: no empty one is created.
  EXPECT_FALSE(QFile::exists(home + "data/UpperCaseWords.txt"));
}

}  // namespace
