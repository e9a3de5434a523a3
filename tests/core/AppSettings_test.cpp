/*
 * Checks the stored application settings: their defaults, the text and number forms they are saved
 * in, and how loading treats stored values. Values written with Store must be in the registry
 * before the first AppSettings() call, which creates the singleton and loads them. The native
 * style also depends on the system version, a global that the tests change through
 * SetSystemVersion.
 */
#include "core/AppSettings_kv.h"

#include <QDir>

#include <gtest/gtest.h>

#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "registry/Registry.h"
#include "support/TestEnv.h"

namespace {

class AppSettingsTest : public ::testing::Test {
 protected:
  // The system version is not part of a singleton and outlives FreeSingletons, so it is set back
  // to 5.1, a version with themes. Without this, a later test would see the version left by the
  // theme test.
  void TearDown() override {
    FreeSingletons();
    SetSystemVersion({5, 1});
  }
  static void Store(const char* name, const QString& value) {
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey("\\Application", true));
    reg->WriteString(name, value);
  }
};

TEST_F(AppSettingsTest, DefaultsOnAFirstStart) {
  TkvAppSettings& s = AppSettings();
  EXPECT_EQ(s.SettingsName(), "Application");
  EXPECT_TRUE(s.Persistent());
  EXPECT_TRUE(s.LastUpdateCheck().isNull());
  EXPECT_EQ(s.LastSearchPath(), QDir::homePath());
  EXPECT_EQ(s.LastOpenPath(), QDir::homePath());
  EXPECT_EQ(s.LastExportPath(), kvtest::HomeFolder() + "/export/");
  EXPECT_FALSE(s.StartupPlay());
  EXPECT_TRUE(s.ShowStatusbarHints());
  EXPECT_EQ(s.DefaultEnterAction(), dacPlay);
  EXPECT_EQ(s.DefaultDblClickAction(), dacPlay);
  EXPECT_EQ(s.TrayVisible(), ivMinimized);
  EXPECT_TRUE(s.TrayBalloonHints());
  EXPECT_EQ(s.DeskbandVisible(), ivMinimized);
  EXPECT_TRUE(s.DeskbandAnalyzer());
  EXPECT_TRUE(s.ShellDragDrop());
  EXPECT_TRUE(s.ShellFilesMenu());
  EXPECT_FALSE(s.ShellDirsMenu());
  EXPECT_TRUE(s.ShellFileTypes().IsEmpty());
  EXPECT_TRUE(s.NativeStyle());
  EXPECT_EQ(s.NonNativeStyle(), lfFlat);
  EXPECT_EQ(s.GridFontName(), "Tahoma");
  EXPECT_EQ(s.GridTextColor(), RGBColor(0, 83, 166));
  EXPECT_EQ(s.GridTextPlayingColor(), 0);
  EXPECT_EQ(s.GridTextNewColor(), RGBColor(0, 128, 0));
  EXPECT_EQ(s.GridTextMissingColor(), RGBColor(128, 128, 128));
  EXPECT_EQ(s.GridTextErrorColor(), RGBColor(255, 0, 0));
  // The top bit is set, so the value is negative as a signed 32-bit number. The cast makes it
  // comparable with the unsigned literal.
  EXPECT_EQ(quint32(s.GridOddRowBGColor()), 0xFF000005u);
  EXPECT_EQ(s.GridEvenRowBGColor(), RGBColor(242, 245, 249));
  EXPECT_EQ(s.GridGroupRowStyle(), grsOffice11);
  EXPECT_TRUE(s.KeyboardHook());
}

TEST_F(AppSettingsTest, SavedFormsAreThoseAPersonAndTheDeskBandRead) {
  AppSettings().Finalize();
  auto reg = OpenSettingsRegistry(true);
  ASSERT_TRUE(reg->OpenKey("\\Application", false));
  EXPECT_EQ(reg->ReadString("DeskbandVisible"), "ivMinimized");
  EXPECT_EQ(reg->ReadString("DeskbandAnalyzer"), "True");
  EXPECT_EQ(reg->ReadString("NonNativeStyle"), "lfFlat");
  EXPECT_EQ(reg->ReadString("GridGroupRowStyle"), "grsOffice11");
  EXPECT_EQ(quint32(reg->ReadInteger("GridOddRowBGColor")), 0xFF000005u);
  // A null date, meaning no check so far, is stored as 0.0.
  EXPECT_EQ(reg->ReadFloat("LastUpdateCheck"), 0.0);
  // No leading backslash: the name is relative to \Application, opened above. All 17 file types
  // get a value here even though the default set is empty.
  ASSERT_TRUE(reg->OpenKey("ShellFileTypes", false));
  EXPECT_EQ(reg->GetValueNames().size(), 17);
}

TEST_F(AppSettingsTest, StoredValuesWinOverDefaults) {
  Store("TrayVisible", "ivAlways");
  Store("GridFontName", "DejaVu Sans");
  Store("StartupPlay", "True");
  TkvAppSettings& s = AppSettings();
  EXPECT_EQ(s.TrayVisible(), ivAlways);
  EXPECT_EQ(s.GridFontName(), "DejaVu Sans");
  EXPECT_TRUE(s.StartupPlay());
}

// An unreadable name does not fall back to the default, which is ivMinimized, but to ivAlways.
TEST_F(AppSettingsTest, AnUnknownTrayNameLoadsAlways) {
  Store("TrayVisible", "ivSometimes");
  EXPECT_EQ(AppSettings().TrayVisible(), ivAlways);
}

TEST_F(AppSettingsTest, NativeStyleNeedsASystemWithThemes) {
  struct Case {
    int major, minor;
    bool themes;
  } cases[] = {{4, 10, false}, {5, 0, false}, {5, 1, true}, {6, 0, false}, {6, 1, true}};
  for (const Case& c : cases) EXPECT_EQ(SystemHasThemes(c.major, c.minor), c.themes);

  Store("NativeStyle", "True");
  // Must come before AppSettings(), since the version is consulted while the settings load.
  SetSystemVersion({6, 0});
  TkvAppSettings& s = AppSettings();
  EXPECT_FALSE(s.NativeStyle()) << "loads as false whatever is stored";

  s.setProperty("NonNativeStyle", int(lfOffice11));
  // Without themes the request is refused, and it also resets the other style from lfOffice11 to
  // lfFlat.
  s.SetNativeStyle(true);
  EXPECT_FALSE(s.NativeStyle());
  EXPECT_EQ(s.NonNativeStyle(), lfFlat);

  // The same two calls on a system with themes: the native style is accepted and lfOffice11 stays.
  SetSystemVersion({6, 1});
  s.setProperty("NonNativeStyle", int(lfOffice11));
  s.SetNativeStyle(true);
  EXPECT_TRUE(s.NativeStyle());
  EXPECT_EQ(s.NonNativeStyle(), lfOffice11);
}

TEST_F(AppSettingsTest, DateOfTheLastUpdateCheckRoundTrips) {
  AppSettings().SetLastUpdateCheck(QDate(2026, 12, 16));
  AppSettings().Finalize();
  // Drops the instance, so that the next AppSettings() has to read the date back from the
  // registry.
  FreeSingletons();
  EXPECT_EQ(AppSettings().LastUpdateCheck(), QDate(2026, 12, 16));
}

}  // namespace
