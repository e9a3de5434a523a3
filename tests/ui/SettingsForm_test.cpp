// The program's settings dialog, shown as a person meets it and driven with
// real mouse and key events: what it shows, its range warnings, "Defaults",
// "OK", "Apply" and "Cancel", and what it stores and broadcasts.
#include "ui/SettingsFrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include "DialogTest.h"
#include "audio/Engine_kv.h"
#include "core/AppMaintainer_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Log_kv.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "library/DBMaintainer_kv.h"
#include "registry/Registry.h"

namespace {

using kvtest::Click;
using kvtest::ClickPage;
using kvtest::TypeInto;

// The values are the tab positions, counted from 0 in the order of the captions checked in
// CaptionPagesAndButtons. They are passed to the form as page numbers and compared with
// PageIndex().
enum Page { pgGeneral, pgAppearance, pgLibrary, pgShell, pgTray, pgAdvanced };

// One setting: how it is stored (in the registry's form), what the dialog
// shows for that, and what it shows as the default (both in the control's
// units: minutes for intervals, list positions for choices).
struct SettingCase {
  const char* Section;
  const char* Name;
  // Its type matters as well as its value: a string is written and read back as a string,
  // everything else as an integer. Booleans and enumeration names are therefore given as text,
  // such as "True" or "ivNever".
  QVariant Stored;
  QVariant Shown;
  QVariant Default;
};

const TColor kOddRowDefault = TkvAppSettings::SystemWindowColor;

// In each row with a written-out default, the shown value differs from it, so a control that
// merely kept its default cannot pass for one that loaded the stored value. Intervals are stored
// in milliseconds and shown in minutes: 1800000 / 60000 = 30, and 7200000 / 60000 = 120. The
// engine's numbers are shown as they are stored.
const SettingCase kSettings[] = {
    {"Application", "StartupPlay", "True", true, false},
    {"Application", "StartupUpdateCheck", "False", false, true},
    {"Application", "ShowStatusbarHints", "False", false, true},
    {"Application", "ScrollAppTitle", "True", true, false},
    {"Application", "ScrollSpeed", 2, 2, 1},
    {"Application", "DefaultEnterAction", "dacQueue", 1, 0},
    {"Application", "DefaultDblClickAction", "dacQueue", 1, 0},
    {"Application", "NativeStyle", "False", false, true},
    {"Application", "NonNativeStyle", "lfUltraFlat", 2, 0},
    {"Application", "GridFontName", "DejaVu Serif", "DejaVu Serif", "Tahoma"},
    {"Application", "GridTextColor", RGBColor(1, 2, 3), RGBColor(1, 2, 3), RGBColor(0, 83, 166)},
    {"Application", "GridTextPlayingColor", RGBColor(4, 5, 6), RGBColor(4, 5, 6), 0},
    {"Application", "GridTextNewColor", RGBColor(7, 8, 9), RGBColor(7, 8, 9), RGBColor(0, 128, 0)},
    {"Application", "GridTextMissingColor", RGBColor(10, 11, 12), RGBColor(10, 11, 12), RGBColor(128, 128, 128)},
    {"Application", "GridTextErrorColor", RGBColor(13, 14, 15), RGBColor(13, 14, 15), RGBColor(255, 0, 0)},
    {"Application", "GridOddRowBGColor", RGBColor(16, 17, 18), RGBColor(16, 17, 18), kOddRowDefault},
    {"Application", "GridEvenRowBGColor", RGBColor(19, 20, 21), RGBColor(19, 20, 21), RGBColor(242, 245, 249)},
    {"Application", "GridGroupRowStyle", "grsStandard", 0, 1},
    {"DBMaintainer", "AutoSaveInterval", 1800000, 30, 15},
    {"DBMaintainer", "AutoSave", "False", false, true},
    {"DBMaintainer", "FileCheckInterval", 60000, 1, 5},
    {"DBMaintainer", "FileCheck", "False", false, true},
    {"DBMaintainer", "FileCheckAutoRemove", "True", true, false},
    {"DBMaintainer", "TagRefreshInterval", 7200000, 120, 10},
    {"DBMaintainer", "TagRefresh", "False", false, true},
    {"Application", "ShellDragDrop", "False", false, true},
    {"Application", "ShellFilesMenu", "False", false, true},
    {"Application", "ShellDirsMenu", "True", true, false},
    {"Application", "StartupReclaim", "False", false, true},
    {"Application", "AutoReclaimInterval", 1200000, 20, 15},
    {"Application", "AutoReclaim", "False", false, true},
    {"Application", "TrayVisible", "ivNever", 2, 1},
    {"Application", "TrayBalloonHints", "False", false, true},
    {"Application", "DeskbandVisible", "ivAlways", 0, 1},
    {"Application", "DeskbandAnalyzer", "False", false, true},
    {"Engine", "LoadTimeOut", 45, 45, 30},
    {"Engine", "BufferLength", 1230, 1230, 500},
    {"Engine", "NetBuffer", 8000, 8000, 5000},
    {"Engine", "NetPreBuf", 50, 50, 75},
    {"Engine", "NetTimeOut", 9000, 9000, 5000},
    {"Application", "KeyboardHook", "False", false, true},
};

// MIDI is included on purpose for the tests: its list item is disabled, so it shows whether a type
// that cannot be clicked survives loading, saving and the popup menu.
const TkvFileTypes kStoredTypes{ftMP3, ftFLAC, ftMidi};

// Whatever is not a string goes through toInt(), so a bool variant would be stored as 1 or 0 and
// not as the "True" or "False" used in the table.
void StoreValue(kvreg::Registry& reg, const QString& name, const QVariant& value) {
  if (value.typeId() == QMetaType::QString)
    reg.WriteString(name, value.toString());
  else
    reg.WriteInteger(name, value.toInt());
}

// Writes every setting of the table, and the file types, before any service
// has read them.
void StoreUnusualSettings() {
  auto reg = OpenSettingsRegistry();
  for (const SettingCase& c : kSettings) {
    // One registry object moves from section to section, so the path begins with a backslash to
    // start from the root and not from the section opened last. The second argument creates a
    // section that does not exist yet.
    ASSERT_TRUE(reg->OpenKey(QLatin1String("\\") + QLatin1String(c.Section), true));
    StoreValue(*reg, QLatin1String(c.Name), c.Stored);
  }
  ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Application\\ShellFileTypes"), true));
  // Writes a value for each type, 1 for MP3, FLAC and MIDI and 0 for the others, so the types left
  // out are stored as off and not just absent.
  for (const QString& type : EnumNames<TkvFileType>())
    reg->WriteInteger(type, kStoredTypes.Contains(TkvFileType(EnumNames<TkvFileType>().indexOf(type))) ? 1 : 0);
  reg->Flush();
}

// What the registry holds for a setting, in the form it was stored; invalid
// when it holds nothing.
QVariant StoredValue(const char* section, const char* name, const QVariant& like) {
  auto reg = OpenSettingsRegistry(true);
  // A missing section or value gives an invalid variant, which equals none of the expected values,
  // so a setting that was not saved fails the comparison and does not pass as 0 or an empty text.
  if (!reg->OpenKey(QLatin1String("\\") + QLatin1String(section), false) || !reg->ValueExists(QLatin1String(name)))
    return {};
  if (like.typeId() == QMetaType::QString) return reg->ReadString(QLatin1String(name));
  return reg->ReadInteger(QLatin1String(name));
}

// A missing key gives the empty set, and a missing value counts the same as a stored 0. The result
// therefore tells which types are on, not whether the others were written.
TkvFileTypes StoredTypes() {
  auto reg = OpenSettingsRegistry(true);
  TkvFileTypes types;
  if (!reg->OpenKey(QStringLiteral("\\Application\\ShellFileTypes"), false)) return types;
  const QStringList names = EnumNames<TkvFileType>();
  for (int i = 0; i < names.size(); ++i)
    if (reg->ValueExists(names[i]) && reg->ReadInteger(names[i]) != 0) types.Include(TkvFileType(i));
  return types;
}

// What a control shows, in its own units.
QVariant Shown(const TkvSettingsForm& form, const char* setting) {
  // The control's class decides which property is read. The font box is tried before the plain
  // combo box, so a font is reported by name and not by list position. A null control fails each
  // qobject_cast and ends at the failure below, which names the setting.
  QWidget* control = form.Control(setting);
  if (auto* check = qobject_cast<QCheckBox*>(control)) return check->isChecked();
  if (auto* field = qobject_cast<QSpinBox*>(control)) return field->value();
  if (auto* color = qobject_cast<TkvColorButton*>(control)) return color->Color();
  if (auto* group = qobject_cast<TkvRadioGroup*>(control)) return group->ItemIndex();
  if (auto* font = qobject_cast<TkvFontNameBox*>(control)) return font->FontName();
  if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentIndex();
  ADD_FAILURE() << "no control for " << setting;
  return {};
}

// The expected value's type picks the comparison, so a list position, a number or a color from a
// control is compared as an int whatever integer type the variant holds.
bool SameShown(const QVariant& shown, const QVariant& expected) {
  if (expected.typeId() == QMetaType::QString) return shown.toString() == expected.toString();
  if (expected.typeId() == QMetaType::Bool) return shown.toBool() == expected.toBool();
  return shown.toInt() == expected.toInt();
}

TkvFileTypesList* TypesList(const TkvSettingsForm& form) {
  return static_cast<TkvFileTypesList*>(form.Control("ShellFileTypes"));
}

// The cast is not checked, so the caller must name a setting that is shown in a number field. A
// control that is not found stays null.
TkvRangeSpinBox* Field(const TkvSettingsForm& form, const char* setting) {
  return static_cast<TkvRangeSpinBox*>(form.Control(setting));
}

// The index counts the buttons in the order findChildren returns them. In the two visibility
// groups 0 stands for ivAlways and 2 for ivNever, as the OK test confirms. An index past the end
// trips the assertion in at().
QRadioButton* Radio(const TkvSettingsForm& form, const char* group, int index) {
  return form.Control(group)->findChildren<QRadioButton*>().at(index);
}

class SettingsFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine comes up on the silent device.
    qputenv("PULSE_SERVER", "unix:/nonexistent/kivo-no-sound");
    OpenLog(kvtest::HomeFolder());
  }
  void TearDown() override {
    // The order counts: the dialog goes before the services it shows, the recorder before the
    // singletons are freed, and the log closes last so that it is still open while the services
    // shut down.
    form.reset();
    recorder.reset();
    FreeSingletons();
    CloseLog();
  }
  // Settings that a test wants loaded must be stored before this call. The recorder is made anew
  // each time, so its messages count from this opening. On a second call the new form is built
  // before the old one is deleted.
  void Open(int page = 0) {
    form = std::make_unique<TkvSettingsForm>(page);
    recorder = TKivoObject::Create<kvtest::TkvBusRecorder>(PM_SETTINGSCHANGED);
    kvtest::OpenForm(*form);
  }
  // Compares the whole table and the file types with the dialog. With defaults true it expects the
  // built-in values, which for the file types means none chosen; otherwise it expects what
  // StoreUnusualSettings wrote.
  void ExpectShown(bool defaults) {
    for (const SettingCase& c : kSettings) {
      const QVariant expected = defaults ? c.Default : c.Shown;
      EXPECT_TRUE(SameShown(Shown(*form, c.Name), expected))
          << c.Name << ": " << Shown(*form, c.Name).toString().toStdString() << " instead of "
          << expected.toString().toStdString();
    }
    EXPECT_EQ(TypesList(*form)->Types(), defaults ? TkvFileTypes() : kStoredTypes);
  }
  // Holds after StoreUnusualSettings. It reads the registry itself, not the services, so it shows
  // both that a dialog stored nothing and that a save wrote the loaded values back in the same
  // form.
  void ExpectStoredUnchanged() {
    for (const SettingCase& c : kSettings)
      EXPECT_EQ(StoredValue(c.Section, c.Name, c.Stored), c.Stored) << c.Name;
    EXPECT_EQ(StoredTypes(), kStoredTypes);
  }

  std::unique_ptr<TkvSettingsForm> form;
  TkvObjectPtr<kvtest::TkvBusRecorder> recorder;
};

TEST_F(SettingsFormTest, CaptionPagesAndButtons) {
  Open();
  EXPECT_EQ(form->windowTitle(), "Kivo settings");
  EXPECT_TRUE(form->isModal());
  const QStringList pages{"General", "Appearance", "Library", "Shell", "Tray & Deskband", "Advanced"};
  ASSERT_EQ(form->Pages()->count(), pages.size());
  for (int i = 0; i < pages.size(); ++i) {
    QString caption = form->Pages()->tabText(i);
    // Qt takes a single ampersand in a tab caption as a shortcut mark, so a visible one is written
    // twice: "Tray && Deskband" is read here as "Tray & Deskband".
    caption.replace("&&", "&");
    EXPECT_EQ(caption, pages[i]);
  }
  EXPECT_EQ(form->OkButton()->text(), "OK");
  EXPECT_EQ(form->CancelButton()->text(), "Cancel");
  EXPECT_EQ(form->ApplyButton()->text(), "Apply");
  EXPECT_EQ(form->DefaultsButton()->text(), "Defaults");
  EXPECT_EQ(form->HelpLabel()->text(), "Click a setting above to see its explanation here.");

  // Compared letter by letter, including the trailing and doubled spaces. The order is that of the
  // file type enumeration, on which the row numbers in the other tests rely.
  const char* fileTypes[] = {"Mp3 (mp3) (m3u later...) ",
                             "Windows Media Audio (wma)",
                             "Wave/WavPack (wav)",
                             "CD-Audio (cda)",
                             "Monkey Audio (ape)",
                             "MusePack (mpc)",
                             "Vorbis/OptimFrog (ogg)",
                             "Audio Codec 3  (ac3)",
                             "True Audio (tta)",
                             "Free Lossless Audio (flac)",
                             "Advanced Audio / Apple Lossless (aac, m4a, m4p) ",
                             "Audio Interchange File Format (aif, aiff, aifc)",
                             "MPEG (mp1, mp2, mp4)",
                             "Speex (spx)",
                             "NetRadio (asf, asx, pls)",
                             "Midi files (mid, midi)",
                             "Mods (mo3, it, xm, s3m, mtm, mod, umx)"};
  TkvFileTypesList* list = TypesList(*form);
  ASSERT_EQ(list->count(), 17);
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(list->item(i)->text(), fileTypes[i]);
    // Items 0 to 14 can be chosen; 15 and 16, the MIDI and Mods entries, are shown but disabled.
    EXPECT_EQ(bool(list->item(i)->flags() & Qt::ItemIsEnabled), i < 15) << i;
  }
  EXPECT_FALSE(form->Control("ShellDirsMenu")->isEnabled());
}

TEST_F(SettingsFormTest, OpeningShowsTheStoredSettings) {
  StoreUnusualSettings();
  Open();
  ExpectShown(false);
}

TEST_F(SettingsFormTest, DefaultsFillTheControlsWithoutStoring) {
  StoreUnusualSettings();
  Open();
  Click(form->DefaultsButton());
  ExpectShown(true);
  // The announcement travels through the event loop, so the test gives it time to arrive before
  // concluding that none was sent.
  kvtest::ProcessEventsFor(100);
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(recorder->Messages.empty());
  ExpectStoredUnchanged();
  // The services keep what they loaded.
  EXPECT_TRUE(AppSettings().StartupPlay());
  // Still the stored 30 minutes, although the field now shows the default of 15: the controls and
  // the services hold separate values until the dialog is applied.
  EXPECT_EQ(DBMaintainer().AutoSaveInterval(), 1800000);
  EXPECT_EQ(Engine().BufferLength(), 1230);
}

TEST_F(SettingsFormTest, CancelStoresNothing) {
  StoreUnusualSettings();
  Open();
  // The box was loaded as checked, so this click clears it. The setting must still read true after
  // Cancel, just as the timeout must stay 45 and not become the typed 20.
  Click(form->Control("StartupPlay"));
  ClickPage(*form, pgAdvanced);
  TypeInto(Field(*form, "LoadTimeOut"), "20");
  Click(form->CancelButton());
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ModalResult(), TkvApplyForm::mrCancel);
  kvtest::ProcessEventsFor(100);
  EXPECT_TRUE(recorder->Messages.empty());
  EXPECT_TRUE(AppSettings().StartupPlay());
  EXPECT_EQ(Engine().LoadTimeOut(), 45);
  ExpectStoredUnchanged();
}

TEST_F(SettingsFormTest, OkStoresEveryChangeAndAnnouncesIt) {
  // Nothing was stored beforehand, so the controls start from their defaults and each step below
  // moves one of them away from its default.
  Open(pgGeneral);
  Click(form->Control("StartupPlay"));
  Click(form->Control("ScrollAppTitle"));
  QComboBox* speed = static_cast<QComboBox*>(form->Control("ScrollSpeed"));
  speed->setFocus();
  QTest::keyClick(speed, Qt::Key_Down);  // Normal -> Low
  QComboBox* enter = static_cast<QComboBox*>(form->Control("DefaultEnterAction"));
  enter->setFocus();
  QTest::keyClick(enter, Qt::Key_Down);  // Queue Item

  ClickPage(*form, pgAppearance);
  Click(form->Control("GridTextColor"));
  // The click returns while the color dialog is still open, so it can be found as a child of the
  // form and driven from here.
  auto* picker = form->findChild<QColorDialog*>();
  ASSERT_NE(picker, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(picker));
  picker->setCurrentColor(QColor(10, 20, 30));
  Click(picker->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
  EXPECT_EQ(Shown(*form, "GridTextColor").toInt(), RGBColor(10, 20, 30));
  // The offscreen platform has no window manager to give the activation back.
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // The default is position 1, so one step up reaches 0, which is stored as "grsStandard".
  QComboBox* groupStyle = static_cast<QComboBox*>(form->Control("GridGroupRowStyle"));
  groupStyle->setFocus();
  QTest::keyClick(groupStyle, Qt::Key_Up);  // Standard

  ClickPage(*form, pgLibrary);
  TypeInto(Field(*form, "AutoSaveInterval"), "30");
  TypeInto(Field(*form, "TagRefreshInterval"), "120");
  Click(form->Control("FileCheck"));

  ClickPage(*form, pgShell);
  TkvFileTypesList* types = TypesList(*form);
  types->setFocus();
  // No type is chosen by default, so toggling this one row must give a set holding exactly FLAC.
  types->setCurrentRow(9);  // FLAC
  QTest::keyClick(types, Qt::Key_Space);
  TypeInto(Field(*form, "AutoReclaimInterval"), "60");

  ClickPage(*form, pgTray);
  Click(Radio(*form, "TrayVisible", 2));
  // The follower is disabled as soon as the choice is made, before anything is applied.
  EXPECT_FALSE(form->Control("TrayBalloonHints")->isEnabled());
  Click(Radio(*form, "DeskbandVisible", 0));

  ClickPage(*form, pgAdvanced);
  TypeInto(Field(*form, "BufferLength"), "1000");
  TypeInto(Field(*form, "NetTimeOut"), "700");
  Click(form->Control("KeyboardHook"));

  Click(form->OkButton());
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ModalResult(), TkvApplyForm::mrOk);
  // The page index can still be read once the dialog is closed, and ShowSettingsForm relies on
  // that to report the last page.
  EXPECT_EQ(form->PageIndex(), int(pgAdvanced));

  // The services hold the new values at once...
  EXPECT_TRUE(AppSettings().StartupPlay());
  EXPECT_TRUE(AppMaintainer().ScrollAppTitle());
  EXPECT_EQ(AppMaintainer().ScrollSpeed(), 2);
  EXPECT_EQ(AppSettings().DefaultEnterAction(), dacQueue);
  EXPECT_EQ(AppSettings().GridTextColor(), RGBColor(10, 20, 30));
  EXPECT_EQ(AppSettings().GridGroupRowStyle(), grsStandard);
  // The fields count minutes and the service milliseconds: 30 gives 1800000, the number looked for
  // in the registry further down.
  EXPECT_EQ(DBMaintainer().AutoSaveInterval(), 30 * 60000);
  EXPECT_EQ(DBMaintainer().TagRefreshInterval(), 120 * 60000);
  EXPECT_FALSE(DBMaintainer().FileCheck());
  EXPECT_EQ(AppSettings().ShellFileTypes(), TkvFileTypes{ftFLAC});
  EXPECT_EQ(AppMaintainer().AutoReclaimInterval(), 60 * 60000);
  EXPECT_EQ(AppSettings().TrayVisible(), ivNever);
  EXPECT_EQ(AppSettings().DeskbandVisible(), ivAlways);
  EXPECT_EQ(Engine().BufferLength(), 1000);
  EXPECT_EQ(Engine().NetTimeOut(), 700);
  EXPECT_FALSE(AppSettings().KeyboardHook());

  // ...and save them when the announcement arrives.
  ASSERT_TRUE(kvtest::WaitFor([this] { return !recorder->Messages.empty(); }, 2000));
  // Waits on after the first message, so that a second announcement would be counted and the
  // saving set off by the first can finish. Fifteen changed settings must lead to one message, not
  // one per setting or section.
  kvtest::ProcessEventsFor(100);
  ASSERT_EQ(recorder->Messages.size(), 1u);
  EXPECT_EQ(recorder->Messages[0].WParam, 0);
  EXPECT_EQ(recorder->Messages[0].LParam, 0);
  // As in the main table, the type of the value tells StoredValue whether to read a string or an
  // integer.
  const struct {
    const char* Section;
    const char* Name;
    QVariant Value;
  } stored[] = {
      {"Application", "StartupPlay", "True"},
      {"Application", "ScrollAppTitle", "True"},
      {"Application", "ScrollSpeed", 2},
      {"Application", "DefaultEnterAction", "dacQueue"},
      {"Application", "GridTextColor", RGBColor(10, 20, 30)},
      {"Application", "GridGroupRowStyle", "grsStandard"},
      {"DBMaintainer", "AutoSaveInterval", 1800000},
      {"DBMaintainer", "TagRefreshInterval", 7200000},
      {"DBMaintainer", "FileCheck", "False"},
      {"Application", "AutoReclaimInterval", 3600000},
      {"Application", "TrayVisible", "ivNever"},
      {"Application", "DeskbandVisible", "ivAlways"},
      {"Engine", "BufferLength", 1000},
      {"Engine", "NetTimeOut", 700},
      {"Application", "KeyboardHook", "False"},
  };
  for (const auto& s : stored) EXPECT_EQ(StoredValue(s.Section, s.Name, s.Value), s.Value) << s.Name;
  EXPECT_EQ(StoredTypes(), TkvFileTypes{ftFLAC});
}

TEST_F(SettingsFormTest, ApplyWithoutChangesAnnouncesOnceAndSavesEverySection) {
  StoreUnusualSettings();
  Open();
  {
    // Nothing but the file types' sub-key is left of the stored settings.
    auto reg = OpenSettingsRegistry();
    // Runs after Open, when the values have been loaded, so the later save can take them from
    // memory alone. Each name is deleted from all three sections, which spares matching a name to
    // its section.
    for (const char* section : {"\\Application", "\\DBMaintainer", "\\Engine"})
      for (const SettingCase& c : kSettings)
        if (reg->OpenKey(QLatin1String(section), false)) reg->DeleteValue(QLatin1String(c.Name));
    reg->Flush();
  }
  Click(form->ApplyButton());
  EXPECT_TRUE(form->isVisible());
  ASSERT_TRUE(kvtest::WaitFor([this] { return !recorder->Messages.empty(); }, 2000));
  kvtest::ProcessEventsFor(100);
  EXPECT_EQ(recorder->Messages.size(), 1u);
  // The values were deleted above, so finding them again proves that Apply wrote all the sections,
  // although no control had been touched.
  ExpectStoredUnchanged();
}

TEST_F(SettingsFormTest, ApplyStoresAndStaysOpen) {
  Open(pgAdvanced);
  TypeInto(Field(*form, "NetPreBuf"), "90");
  Click(form->ApplyButton());
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(Engine().NetPreBuf(), 90);
  ASSERT_TRUE(kvtest::WaitFor([this] { return !recorder->Messages.empty(); }, 2000));
  // The recorder is just one receiver of the announcement. Its having the message does not mean
  // the engine has saved yet, so a little more time passes before the registry is read.
  kvtest::ProcessEventsFor(50);
  EXPECT_EQ(StoredValue("Engine", "NetPreBuf", 0), 90);
  // A second Apply announces again.
  Click(form->ApplyButton());
  // The recorder keeps the first message, so the second Apply brings the count to 2.
  ASSERT_TRUE(kvtest::WaitFor([this] { return recorder->Messages.size() == 2; }, 2000));
}

// The range of every number field: the warning as written, the default put
// back and the focus returned, on leaving the field with Tab (a value below
// the range) and on pressing OK while in it (a value above).
struct RangeCase {
  const char* Setting;
  Page OnPage;
  // Typed as keystrokes, hence text. Below and Above lie one step outside the range the warning
  // names: 0 and 61 for 1 to 60, or 99 and 5001 for 100 to 5000.
  const char* Below;
  const char* Above;
  const char* Warning;
  int Default;
  // Line breaks are written as a backslash followed by n and turned into real ones in the test. An
  // empty text means that the help label is not checked for this field.
  const char* Help;
};

// GoogleTest finds this by argument lookup and prints the setting's name in its reports, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.Setting; }

class SettingsRangeTest : public SettingsFormTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SettingsRangeTest, OutOfRangeWarnsPutsTheDefaultBackAndReturnsTheFocus) {
  const RangeCase& c = GetParam();
  Open();
  ClickPage(*form, c.OnPage);
  TkvRangeSpinBox* field = Field(*form, c.Setting);
  ASSERT_NE(field, nullptr);
  // An interval field can be typed into just while its switch is on. The test stores nothing, so
  // the switches stand at their defaults, which are on.
  ASSERT_TRUE(field->isEnabled());
  const QString warning = QStringLiteral("Warning\t") + QLatin1String(c.Warning);
  const QString help = QString::fromLatin1(c.Help).replace("\\n", "\n");

  // Both ways run on the same field. After the first the default is back and the focus has
  // returned, so the second starts from a valid value.
  for (const bool byOk : {false, true}) {
    SCOPED_TRACE(byOk ? "OK pressed in the field" : "field left with Tab");
    // The list of message boxes grows from round to round, so the test counts from here and
    // expects exactly one more. Pressing OK both leaves the field and applies the dialog, and that
    // must not warn twice.
    const qsizetype boxes = kvtest::MessageBoxLines().size();
    TypeInto(field, QLatin1String(byOk ? c.Above : c.Below));
    if (byOk)
      Click(form->OkButton());
    else
      QTest::keyClick(field, Qt::Key_Tab);
    ASSERT_TRUE(kvtest::WaitFor([&] { return kvtest::MessageBoxLines().size() > boxes; }, 2000));
    // The focus may come back some time after the warning is recorded, so it is waited for
    // separately before the value and page are checked.
    ASSERT_TRUE(kvtest::WaitFor([field] { return field->hasFocus(); }, 2000));
    const QStringList lines = kvtest::MessageBoxLines();
    ASSERT_EQ(lines.size(), boxes + 1);
    EXPECT_EQ(lines.last(), warning);
    EXPECT_EQ(field->value(), c.Default);
    EXPECT_EQ(form->PageIndex(), int(c.OnPage));
    if (!help.isEmpty()) {
      EXPECT_EQ(form->HelpLabel()->text(), help);
    }
    // Nothing was applied, and the dialog stays open.
    EXPECT_TRUE(form->isVisible());
  }
  kvtest::ProcessEventsFor(50);
  EXPECT_TRUE(recorder->Messages.empty());
}

const RangeCase kRanges[] = {
        {"AutoSaveInterval", pgLibrary, "0", "61", "The auto-save interval should be between 1 and 60.", 15,
                  ""},
        {"FileCheckInterval", pgLibrary, "0", "61", "The scan interval should be between 1 and 60.", 5, ""},
        {"TagRefreshInterval", pgLibrary, "0", "121",
                  "The tag-refresh interval should be between 1 and 120.", 10, ""},
        {"AutoReclaimInterval", pgShell, "0", "61", "The reclaim interval should be between 1 and 60.", 15,
                  ""},
        {"LoadTimeOut", pgAdvanced, "0", "61", "The file load timeout should be between 1 and 60.", 30,
                  "Load timeout.\\nThe maximum time Kivo should wait for a file or stream to be loaded. After this "
                  "time Kivo will give up with a timeout message. The default waiting time is 30 sec."},
        {"BufferLength", pgAdvanced, "99", "5001",
                  "The playback buffer length should be between 100 and 5000.", 500,
                  "Playback buffer.\\nThe buffer length in milliseconds. Increasing the length, decreases the chance "
                  "of the sound possibly breaking-up on slower computers, but also increases the latency for DSP/FX. "
                  "The default buffer length is 500 ms."},
        {"NetBuffer", pgAdvanced, "499", "10001",
                  "The internet buffer length should be between 500 and 10000.", 5000,
                  "Internet buffer length.\\nThe internet download buffer length. The buffer length should be larger "
                  "than the length of the playback buffer, otherwise the stream is likely to briefly stall soon "
                  "after starting playback. The default is 5 seconds (5000 ms)."},
        {"NetPreBuf", pgAdvanced, "9", "101",
                  "The internet prebuffer percentage should be between 10 and 100.", 75,
                  "Internet prebuffer.\\nAmount to pre-buffer when opening internet streams. This setting "
                  "determines what percentage of the buffer length should be filled before playback starts. The "
                  "default is 75%."},
        {"NetTimeOut", pgAdvanced, "499", "10001", "The internet timeout should be between 500 and 10000.",
                  5000,
                  "Internet timeout.\\nThe time to wait for a server to respond to a connection request in "
                  "milliseconds. The default timeout is 5 seconds (5000 ms)."}};

// The setting's name becomes the last part of the test name. GoogleTest wants these names unique
// and made of letters, digits and underscores, so a setting can appear once in the table.
INSTANTIATE_TEST_SUITE_P(
    Fields, SettingsRangeTest, ::testing::ValuesIn(kRanges),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.Setting); });

TEST_F(SettingsFormTest, ChoosingAnotherPageLeavesTheFieldAndChecksIt) {
  Open(pgLibrary);
  TkvRangeSpinBox* field = Field(*form, "FileCheckInterval");
  TypeInto(field, "99");
  ClickPage(*form, pgShell);
  // Clicking the other tab takes the focus from the field, which sets off the check. The refused
  // value 99 brings the dialog back to the Library page, with 5 in the field.
  ASSERT_TRUE(kvtest::WaitFor([field] { return field->hasFocus(); }, 2000));
  EXPECT_EQ(form->PageIndex(), int(pgLibrary));
  EXPECT_EQ(field->value(), 5);
  EXPECT_EQ(kvtest::MessageBoxLines().last(), "Warning\tThe scan interval should be between 1 and 60.");
}

TEST_F(SettingsFormTest, TheArrowsStayInTheRange) {
  Open(pgAdvanced);
  TkvRangeSpinBox* field = Field(*form, "BufferLength");
  // The value is 5 below the top of the range, no more than one step of the arrow. The first Up
  // must therefore land exactly on 5000, and the second must stay there without going over.
  TypeInto(field, "4995");
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->value(), 5000);
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->value(), 5000);
}

TEST_F(SettingsFormTest, AdvancedFieldsExplainThemselvesWhileFocused) {
  Open(pgAdvanced);
  const QString prompt = TkvSettingsForm::HelpPrompt;
  EXPECT_EQ(form->HelpLabel()->text(), prompt);
  Click(Field(*form, "NetPreBuf"));
  EXPECT_TRUE(form->HelpLabel()->text().startsWith("Internet prebuffer.\n"));
  // The field holds a valid value, so Tab moves on without a warning and the help changes straight
  // to that of the next field.
  QTest::keyClick(Field(*form, "NetPreBuf"), Qt::Key_Tab);  // to the next field
  EXPECT_TRUE(form->HelpLabel()->text().startsWith("Internet timeout.\n"));
  // The check box has no explanation of its own, so leaving the number fields brings the general
  // prompt back.
  Click(form->Control("KeyboardHook"));
  EXPECT_EQ(form->HelpLabel()->text(), prompt);
  kvtest::ProcessEventsFor(50);
  EXPECT_TRUE(kvtest::MessageBoxLines().filter("should be between").isEmpty());
}

// Which controls follow which choice.
struct EnablingCase {
  Page OnPage;
  const char* Switch;  // a check box, or a radio group with the choice "Never"
  const char* Follower;
  // False for a follower that works the other way round: the non-native style can be chosen while
  // the native style is off.
  bool FollowsWhenOn;
};

TEST_F(SettingsFormTest, ControlsFollowTheirSwitches) {
  const EnablingCase cases[] = {
      {pgGeneral, "ScrollAppTitle", "ScrollSpeed", true},
      {pgAppearance, "NativeStyle", "NonNativeStyle", false},
      {pgLibrary, "AutoSave", "AutoSaveInterval", true},
      {pgLibrary, "FileCheck", "FileCheckInterval", true},
      {pgLibrary, "FileCheck", "FileCheckAutoRemove", true},
      {pgLibrary, "TagRefresh", "TagRefreshInterval", true},
      {pgShell, "AutoReclaim", "AutoReclaimInterval", true},
  };
  Open();
  for (const EnablingCase& c : cases) {
    SCOPED_TRACE(c.Follower);
    ClickPage(*form, c.OnPage);
    auto* check = static_cast<QCheckBox*>(form->Control(c.Switch));
    // Two clicks show both states of the switch and leave it as it was, so a switch that appears
    // in two cases, like FileCheck, starts the second one unchanged.
    for (int i = 0; i < 2; ++i) {
      Click(check);
      // For ScrollAppTitle, checked gives true == true, so the speed is enabled. For NativeStyle,
      // checked gives true == false, so the other style is disabled.
      EXPECT_EQ(form->Control(c.Follower)->isEnabled(), check->isChecked() == c.FollowsWhenOn);
      // The labels that name the control follow it.
      for (QLabel* label : form->findChildren<QLabel*>())
        if (label->buddy() == form->Control(c.Follower)) {
          EXPECT_EQ(label->isEnabled(), form->Control(c.Follower)->isEnabled());
        }
    }
  }
  ClickPage(*form, pgTray);
  for (const auto& [group, follower] : {std::pair{"TrayVisible", "TrayBalloonHints"},
                                        std::pair{"DeskbandVisible", "DeskbandAnalyzer"}}) {
    // Starts from the default choice 1. Going to 2 must disable the follower, and each of the
    // other two choices must enable it again from there; the row ends on the default.
    for (int choice : {2, 0, 2, 1}) {
      Click(Radio(*form, group, choice));
      EXPECT_EQ(form->Control(follower)->isEnabled(), choice != 2) << group << choice;
    }
  }
}

TEST_F(SettingsFormTest, WithoutVisualThemesTheNativeStyleCannotBeChosen) {
  StoreUnusualSettings();
  auto reg = OpenSettingsRegistry();
  ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Application"), false));
  // Replaces the stored "False", so that an unchecked box below can come from the system version
  // alone and not from the setting.
  reg->WriteString(QStringLiteral("NativeStyle"), QStringLiteral("True"));
  reg->Flush();
  // Must come before the form is built, which decides then whether the native style is offered.
  SetSystemVersion({5, 0});
  Open(pgAppearance);
  EXPECT_FALSE(form->Control("NativeStyle")->isEnabled());
  EXPECT_FALSE(Shown(*form, "NativeStyle").toBool());
  EXPECT_TRUE(form->Control("NonNativeStyle")->isEnabled());
  // Puts back a version that has themes for whatever runs next.
  SetSystemVersion({5, 1});
}

TEST_F(SettingsFormTest, ThePopupMenuChangesOnlyTheTypesThatCanBeChosen) {
  StoreUnusualSettings();  // MP3, FLAC and MIDI
  Open(pgShell);
  TkvFileTypesList* list = TypesList(*form);
  const struct {
    const char* Action;
    TkvFileTypes Expected;
  } cases[] = {
      {"Select all", [] {
         TkvFileTypes all;
         // Covers types 0 to 14, the ones that can be chosen. MIDI is added because it was stored
         // and the menu cannot reach it, while Mods was neither stored nor reachable and stays
         // out. "Select none" then leaves MIDI alone.
         for (int i = 0; i <= int(ftNetRadio); ++i) all.Include(TkvFileType(i));
         return all.Include(ftMidi);
       }()},
      {"Select none", TkvFileTypes{ftMidi}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Action);
    const QPoint at = list->visualItemRect(list->item(2)).center();
    // Sent to the viewport in its own coordinates, as a right click there would be; the global
    // position is given as well, since a popup menu is placed on the screen and not in the list.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    QMenu* menu = list->Menu();
    ASSERT_TRUE(kvtest::WaitFor([menu] { return menu->isVisible(); }, 2000));
    QAction* action = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QLatin1String(c.Action)) action = a;
    ASSERT_NE(action, nullptr);
    // Clicks where the entry is drawn instead of triggering the action, so the menu also has to
    // close by itself.
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
    ASSERT_TRUE(kvtest::WaitFor([menu] { return !menu->isVisible(); }, 2000));
    EXPECT_EQ(list->Types(), c.Expected);
  }
}

TEST_F(SettingsFormTest, PageIndexGoesInAndComesOut) {
  EXPECT_EQ(TkvSettingsForm(pgShell).PageIndex(), int(pgShell));
  // There is no page 42, and such a number falls back to the first page.
  EXPECT_EQ(TkvSettingsForm(42).PageIndex(), int(pgGeneral));
  // Run as the main window runs it: modal until closed, with the page shown
  // last coming back.
  QTimer driver;
  // ShowSettingsForm does not return until the dialog closes, so the clicks have to come from a
  // timer that fires inside its event loop.
  driver.setInterval(20);
  QObject::connect(&driver, &QTimer::timeout, [&driver] {
    auto* shown = qobject_cast<TkvSettingsForm*>(QApplication::activeModalWidget());
    // Until the dialog is up and its first show is done, the tick does nothing and the next one
    // tries again.
    if (!shown || shown->FirstShowPending()) return;
    // Stopped before the clicks, which may let events through; a further tick would otherwise
    // drive the same dialog a second time.
    driver.stop();
    ClickPage(*shown, pgTray);
    Click(shown->CancelButton());
  });
  driver.start();
  EXPECT_EQ(ShowSettingsForm(pgLibrary), int(pgTray));
}

TEST_F(SettingsFormTest, EscapeCancelsAndReturnPressesOk) {
  Open(pgGeneral);
  Click(form->Control("StartupPlay"));
  // A field out of range is no matter once the dialog is cancelled.
  ClickPage(*form, pgAdvanced);
  TypeInto(Field(*form, "LoadTimeOut"), "0");
  // The field still holds 0, below its range of 1 to 60. Escape must close the dialog from inside
  // the field without the check that Tab or OK would set off.
  QTest::keyClick(Field(*form, "LoadTimeOut"), Qt::Key_Escape);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ModalResult(), TkvApplyForm::mrCancel);
  EXPECT_FALSE(AppSettings().StartupPlay());
  kvtest::ProcessEventsFor(50);
  EXPECT_TRUE(kvtest::MessageBoxLines().filter("should be between").isEmpty());

  Open(pgGeneral);
  // The cancelled click left the setting off, so this one turns it on, and the true value expected
  // at the end can come just from Return pressing OK.
  Click(form->Control("StartupPlay"));
  QTest::keyClick(form->Control("StartupPlay"), Qt::Key_Return);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ModalResult(), TkvApplyForm::mrOk);
  EXPECT_TRUE(AppSettings().StartupPlay());
}

TEST_F(SettingsFormTest, EveryControlIsNamedAndReachableByKeyboard) {
  Open();
  kvtest::ExpectAccessible(form.get());
  // Fields whose caption is a separate label are named by it.
  const struct {
    const char* Setting;
    const char* Name;
  } labelled[] = {
      {"ScrollSpeed", "Scroll speed"},
      {"DefaultEnterAction", "Default Enter action"},
      {"DefaultDblClickAction", "Default DblClick action"},
      {"NonNativeStyle", "Non-native style"},
      {"GridFontName", "Font name"},
      {"GridGroupRowStyle", "Group row style"},
      {"AutoSaveInterval", "Save the databases every"},
      {"LoadTimeOut", "Load timeout"},
      {"BufferLength", "Playback buffer length"},
      {"NetBuffer", "Internet buffer length"},
      {"NetPreBuf", "Internet prebuffer"},
      {"NetTimeOut", "Internet timeout"},
  };
  for (const auto& l : labelled) {
    QWidget* control = form->Control(l.Setting);
    EXPECT_EQ(kvtest::LabelOf(control), l.Name);
    // For combo boxes the comparison stops at the label; for the number fields the name given to
    // assistive tools must be the same text.
    if (!qobject_cast<QComboBox*>(control)) {
      EXPECT_EQ(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name), l.Name);
    }
  }
}

}  // namespace
