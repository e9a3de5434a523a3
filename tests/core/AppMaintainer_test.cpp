/*
 * Exercises the application maintainer through its visible results: log lines, registry values and
 * the application title. Settings go into the registry before the first AppMaintainer() call,
 * because the singleton loads them when it is created. The tests then run the event loop for real
 * time so that timers can fire, and they count log lines to see what ticked. TearDown frees the
 * singletons, so the next test gets a new instance.
 */
#include "core/AppMaintainer_kv.h"

#include <gtest/gtest.h>

#include "core/Core_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "registry/Registry.h"
#include "support/TestEnv.h"

namespace {

class AppMaintainerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeSingletons();
    CloseLog();
  }
  // Writes the text forms "True" and "False", which the settings use for booleans. A failed ASSERT
  // here only leaves this helper, so the calling test runs on.
  static void StoreBool(const char* name, bool value) {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Application", true));
    reg->WriteString(name, value ? "True" : "False");
  }
  static void StoreInt(const char* name, int value) {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Application", true));
    reg->WriteInteger(name, value);
  }
  static QString LogText() {
    return kvtest::ReadTextFile(kvtest::HomeFolder() + "/logs/Application.log");
  }
};

TEST_F(AppMaintainerTest, DefaultsStartTheStartupAndPeriodicTimers) {
  TkvAppMaintainer& m = AppMaintainer();
  EXPECT_EQ(m.SettingsName(), "Application");
  EXPECT_TRUE(m.StartupUpdateCheck());
  EXPECT_TRUE(m.StartupReclaim());
  EXPECT_TRUE(m.AutoReclaim());
  // In milliseconds: 900000 is 15 minutes.
  EXPECT_EQ(m.AutoReclaimInterval(), 900000);
  EXPECT_FALSE(m.ScrollAppTitle());
  EXPECT_EQ(m.ScrollSpeed(), 1);
  // Finalize saves the settings, so the defaults reach the registry although no setter was called.
  m.Finalize();
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\Application", false));
  EXPECT_EQ(reg->ReadString("AutoReclaim"), "True");
  EXPECT_EQ(reg->ReadInteger("ScrollSpeed"), 1);
}

TEST_F(AppMaintainerTest, StoredSettingsDecideWhichTimersRun) {
  StoreBool("StartupUpdateCheck", false);
  StoreBool("StartupReclaim", false);
  StoreBool("AutoReclaim", false);
  TkvAppMaintainer& m = AppMaintainer();
  EXPECT_FALSE(m.AutoReclaim());
  // Observed through the ticks: nothing is logged by a maintainer with every
  // timer off, even with a short reclaim interval set afterwards while off.
  m.SetAutoReclaimInterval(10);
  OpenLog(kvtest::HomeFolder() + "/");
  kvtest::ProcessEventsFor(100);
  EXPECT_FALSE(LogText().contains("Reclaiming"));
  m.SetAutoReclaim(true);
  // Two entries are awaited because a single one would not show that the timer repeats.
  ASSERT_TRUE(kvtest::WaitFor([] { return LogText().count("Reclaiming file associations") >= 2; }));
  m.SetAutoReclaim(false);
  // Lets a tick that is already under way finish before the count is taken as the reference.
  kvtest::ProcessEventsFor(30);
  const int count = LogText().count("Reclaiming");
  kvtest::ProcessEventsFor(100);
  EXPECT_EQ(LogText().count("Reclaiming"), count);
}

TEST_F(AppMaintainerTest, TheUpdateCheckRunsOnceThreeSecondsAfterStart) {
  OpenLog(kvtest::HomeFolder() + "/");
  StoreBool("StartupReclaim", false);
  StoreBool("AutoReclaim", false);
  AppMaintainer();
  kvtest::ProcessEventsFor(1000);
  EXPECT_FALSE(LogText().contains("Checking for a program update"));
  ASSERT_TRUE(kvtest::WaitFor([] { return LogText().contains("Checking for a program update"); },
                              TkvAppMaintainer::UpdateCheckDelayMs + 3000));
  // Longer than the delay itself, so a repeating timer would have logged a second line by now.
  kvtest::ProcessEventsFor(3500);
  EXPECT_EQ(LogText().count("Checking for a program update"), 1);
  EXPECT_TRUE(LogText().contains("[AppMaintainer]     Checking for a program update"));
}

TEST_F(AppMaintainerTest, ScrollSpeedIsClampedAndStored) {
  TkvAppMaintainer& m = AppMaintainer();
  m.SetScrollSpeed(5);
  EXPECT_EQ(m.ScrollSpeed(), 2);
  m.SetScrollSpeed(-3);
  EXPECT_EQ(m.ScrollSpeed(), 0);
  // Out of range on purpose: 7 is clamped to 2, and the registry must hold the clamped value, not
  // the 7.
  m.SetScrollSpeed(7);
  m.Finalize();
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\Application", false));
  EXPECT_EQ(reg->ReadInteger("ScrollSpeed"), 2);
  EXPECT_EQ(TkvAppMaintainer::ScrollIntervalMs(0), 200);
  EXPECT_EQ(TkvAppMaintainer::ScrollIntervalMs(2), 600);
}

TEST_F(AppMaintainerTest, WithoutAPlayingTrackTheTitleIsFixedWhateverScrollingSays) {
  StoreBool("ScrollAppTitle", true);
  Core().SetAppTitle("KivoV2");
  TkvAppMaintainer& m = AppMaintainer();
  EXPECT_TRUE(m.ScrollAppTitle());
  EXPECT_EQ(Core().AppTitle(), "Kivo-V2");
  PostToAll(PM_TRACKCHANGED);
  // 700 ms is more than the slowest scroll interval of 600 ms, so a running scroll timer would
  // have ticked at any speed.
  kvtest::ProcessEventsFor(700);
  EXPECT_EQ(Core().AppTitle(), "Kivo-V2") << "no scrolling without a track";
}

}  // namespace
