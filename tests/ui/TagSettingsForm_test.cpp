// The tag settings dialog, driven with real mouse and key events: what it
// shows, how its pages follow the options, the editing of the word lists,
// "Defaults", "OK", "Apply" and "Cancel".
#include "ui/TagSettingsFrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

#include "DialogTest.h"
#include "core/Settings_kv.h"
#include "core/Singletons_kv.h"
#include "registry/Registry.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"

namespace {

using kvtest::Click;
using kvtest::ClickPage;
using kvtest::TypeInto;

// The first and third lists are out of order on purpose, so the tests can see them sorted. Entries
// of the last two lists hold both halves in one string, split at the ";".
const TkvWordLists kLists{
    {"of", "The", "a"},
    {"bbc", "UK"},
    {"versus;vs.", "feat;feat."},
    {"^'*;A'Aa*", "mc*;Mc*"},
};

// The options are stored as the texts "True" and "False". Tests call this before Open, so that the
// settings find the values when they are first read; the flush makes them visible to a registry
// object opened later.
void StoreOptions(const char* useWordRules, const char* useMasks, const char* cleanup) {
  auto reg = OpenSettingsRegistry();
  ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Tags"), true));
  reg->WriteString("UseWordRules", useWordRules);
  reg->WriteString("UseMasks", useMasks);
  reg->WriteString("Cleanup", cleanup);
  reg->Flush();
}

// A missing key or value gives a null string, so an option that was not stored does not compare
// equal to "False".
QString StoredOption(const char* name) {
  auto reg = OpenSettingsRegistry(true);
  if (!reg->OpenKey(QStringLiteral("\\Tags"), false) || !reg->ValueExists(name)) return {};
  return reg->ReadString(name);
}

// Both columns are joined into one text per row, so a single comparison covers content and order.
QStringList Rows(const QTreeWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    rows << list->topLevelItem(i)->text(0) + " | " + list->topLevelItem(i)->text(1);
  return rows;
}

// Clicks a row of a list as a person selects it.
void ClickRow(QTreeWidget* list, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // The rectangle is relative to the viewport, which is therefore the widget that gets the click.
  const QRect rect = list->visualItemRect(list->topLevelItem(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, rect.center());
}

// Each test starts from the same word lists. The recorder collects the change messages from the
// bus, so a test can prove that an announcement came, or that none did.
class TagSettingsFormTest : public ::testing::Test {
 protected:
  void SetUp() override { SetWordLists(kLists); }
  void TearDown() override {
    // The form and the recorder go before the singletons they depend on. Some tests have already
    // called FreeSingletons by then, so it has to stand being called twice.
    form.reset();
    recorder.reset();
    FreeSingletons();
  }
  void Open(int page = 0) {
    form = std::make_unique<TkvTagSettingsForm>(page);
    // The recorder exists before the dialog is shown, so no message caused by a click can be
    // missed.
    recorder = TKivoObject::Create<kvtest::TkvBusRecorder>(PM_TAGSETTINGSCHANGED);
    kvtest::OpenForm(*form);
  }
  void ExpectListsUnchanged() {
    const TkvWordLists now = WordLists();
    // "Unchanged" means the lists as the program keeps them, not as kLists gives them: words and
    // replacements are sorted without regard to case, so "of", "The", "a" becomes "a", "of",
    // "The". Masks keep their given order.
    EXPECT_EQ(now.LowerCaseWords, (QStringList{"a", "of", "The"}));
    EXPECT_EQ(now.UpperCaseWords, kLists.UpperCaseWords);
    EXPECT_EQ(now.Replacements, (QStringList{"feat;feat.", "versus;vs."}));
    EXPECT_EQ(now.Masks, kLists.Masks);
  }

  std::unique_ptr<TkvTagSettingsForm> form;
  TkvObjectPtr<kvtest::TkvBusRecorder> recorder;
};

TEST_F(TagSettingsFormTest, CaptionPagesAndTheOptionsThatDoNothingYet) {
  Open();
  EXPECT_EQ(form->windowTitle(), "Tag settings");
  EXPECT_TRUE(form->isModal());
  const QStringList pages{"General", "Upper and Lower", "Word replacements", "Advanced masks"};
  ASSERT_EQ(form->Pages()->count(), pages.size());
  for (int i = 0; i < pages.size(); ++i) EXPECT_EQ(form->Pages()->tabText(i), pages[i]);
  EXPECT_EQ(form->UseWordRulesCheck()->text(), "Use case/replacement/mask rules to format words in tags");
  EXPECT_EQ(form->UseMasksCheck()->text(), "Use advanced masks");
  EXPECT_EQ(form->CleanupCheck()->text(), "Remove unused and unreadable frames");
  const struct {
    const char* Caption;
    bool Checked;
  } inert[] = {
      {"Retain ID3V1 tags (Not implemented yet)", false},
      {"Synchronize with ID3V2", false},
      {"Optimize tags with padding for faster rewrites (recommended but not implemented)", true},
      {"Use CRC32 checking to validate tags integrity", false},
      {"Realign music startpoint to the tagdata endpoint", false},
  };
  for (const auto& c : inert) {
    // These boxes are found by caption. The pointer starts as null, so a changed caption fails at
    // the assertion instead of being used.
    QCheckBox* found = nullptr;
    for (QCheckBox* check : form->findChildren<QCheckBox*>())
      if (check->text() == c.Caption) found = check;
    ASSERT_NE(found, nullptr) << c.Caption;
    EXPECT_FALSE(found->isEnabled()) << c.Caption;
    EXPECT_EQ(found->isChecked(), c.Checked) << c.Caption;
  }
  EXPECT_EQ(form->Replacements()->List()->headerItem()->text(0), "Find text");
  EXPECT_EQ(form->Replacements()->List()->headerItem()->text(1), "Replace text");
  EXPECT_EQ(form->Masks()->List()->headerItem()->text(0), "Find mask");
  EXPECT_EQ(form->Masks()->List()->headerItem()->text(1), "Replace mask");
}

TEST_F(TagSettingsFormTest, OpeningShowsTheStoredOptionsAndTheWordLists) {
  // The values are mixed on purpose: a dialog that ignored the store and ticked or cleared all
  // three boxes would fail.
  StoreOptions("True", "False", "False");
  Open();
  EXPECT_TRUE(form->UseWordRulesCheck()->isChecked());
  EXPECT_FALSE(form->UseMasksCheck()->isChecked());
  EXPECT_FALSE(form->CleanupCheck()->isChecked());
  EXPECT_EQ(form->LowerCaseWords()->Words(), (QStringList{"a", "of", "The"}));
  EXPECT_EQ(form->UpperCaseWords()->Words(), (QStringList{"bbc", "UK"}));
  EXPECT_EQ(Rows(form->Replacements()->List()), (QStringList{"feat | feat.", "versus | vs."}));
  EXPECT_EQ(Rows(form->Masks()->List()), (QStringList{"^'* | A'Aa*", "mc* | Mc*"}));
}

TEST_F(TagSettingsFormTest, PagesFollowTheOptions) {
  Open();
  QCheckBox* rules = form->UseWordRulesCheck();
  QCheckBox* masks = form->UseMasksCheck();
  const struct {
    bool Rules;
    // The steps run on one open dialog, each starting from the state the last one left. Together
    // they cover the four combinations and end with the first one again.
    bool Masks;
  } cases[] = {{true, true}, {false, true}, {false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    // A click toggles, so it is sent only when the box differs from the wanted state.
    if (rules->isChecked() != c.Rules) Click(rules);
    if (masks->isEnabled() && masks->isChecked() != c.Masks) Click(masks);
    // With the rules off the masks box cannot be clicked. To change it, the rules are switched on,
    // the box is clicked and the rules are switched off again. The step from {false, true} to
    // {false, false} takes this path.
    if (!masks->isEnabled() && masks->isChecked() != c.Masks) {
      Click(rules);
      Click(masks);
      Click(rules);
    }
    SCOPED_TRACE(std::to_string(c.Rules) + std::to_string(c.Masks));
    EXPECT_EQ(masks->isEnabled(), c.Rules);
    EXPECT_EQ(form->Pages()->isTabEnabled(TkvTagSettingsForm::tpUpperLower), c.Rules);
    EXPECT_EQ(form->Pages()->isTabEnabled(TkvTagSettingsForm::tpReplacements), c.Rules);
    // The masks page needs both options; the other two follow the rules alone.
    EXPECT_EQ(form->Pages()->isTabEnabled(TkvTagSettingsForm::tpMasks), c.Rules && c.Masks);
  }
}

TEST_F(TagSettingsFormTest, DefaultsTickTheOptionsAndStoreNothing) {
  StoreOptions("False", "False", "False");
  Open();
  Click(form->DefaultsButton());
  EXPECT_TRUE(form->UseWordRulesCheck()->isChecked());
  EXPECT_TRUE(form->UseMasksCheck()->isChecked());
  EXPECT_TRUE(form->CleanupCheck()->isChecked());
  EXPECT_TRUE(form->Pages()->isTabEnabled(TkvTagSettingsForm::tpMasks));
  // Defaults touches the options only; the word lists stay as they were.
  EXPECT_EQ(form->LowerCaseWords()->Words(), (QStringList{"a", "of", "The"}));
  // Messages are delivered from the event loop, so it gets time to run before their absence proves
  // anything.
  kvtest::ProcessEventsFor(50);
  EXPECT_TRUE(recorder->Messages.empty());
  // The boxes are ticked, but the settings in force and the stored text still say False until OK
  // or Apply.
  EXPECT_FALSE(TagSettings().UseWordRules());
  EXPECT_FALSE(TagSettings().Cleanup());
  EXPECT_EQ(StoredOption("UseWordRules"), "False");
}

TEST_F(TagSettingsFormTest, CancelStoresNothing) {
  Open(TkvTagSettingsForm::tpUpperLower);
  // Changes are made on two pages, so Cancel has both a list and an option to throw away.
  TypeInto(form->LowerCaseWords()->Edit(), "in");
  Click(form->LowerCaseWords()->AddButton());
  ClickPage(*form, TkvTagSettingsForm::tpGeneral);
  Click(form->CleanupCheck());
  Click(form->CancelButton());
  EXPECT_FALSE(form->isVisible());
  kvtest::ProcessEventsFor(50);
  EXPECT_TRUE(recorder->Messages.empty());
  EXPECT_TRUE(TagSettings().Cleanup());
  ExpectListsUnchanged();
}

TEST_F(TagSettingsFormTest, OkStoresTheOptionsAndListsAndAnnouncesThem) {
  Open(TkvTagSettingsForm::tpUpperLower);
  // Typed in capitals, kept in lower case, put in its sorted place.
  TypeInto(form->LowerCaseWords()->Edit(), "IN");
  // The text is turned to lower case as it is typed, before Add is pressed.
  EXPECT_EQ(form->LowerCaseWords()->Edit()->text(), "in");
  Click(form->LowerCaseWords()->AddButton());
  EXPECT_EQ(form->LowerCaseWords()->Words(), (QStringList{"a", "in", "of", "The"}));

  ClickPage(*form, TkvTagSettingsForm::tpReplacements);
  TkvPairListEditor* replacements = form->Replacements();
  TypeInto(replacements->FindEdit(), "Featuring");
  TypeInto(replacements->ReplaceEdit(), "Feat.");
  Click(replacements->AddButton());
  // Only the find half is lowered: "Featuring" becomes "featuring", while "Feat." keeps its
  // capital.
  EXPECT_EQ(Rows(replacements->List()), (QStringList{"feat | feat.", "featuring | Feat.", "versus | vs."}));

  ClickPage(*form, TkvTagSettingsForm::tpGeneral);
  Click(form->UseMasksCheck());
  Click(form->CleanupCheck());
  Click(form->OkButton());
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->ModalResult(), TkvApplyForm::mrOk);
  // The page reported is the one open when OK was pressed, not the one the dialog was opened with.
  EXPECT_EQ(form->PageIndex(), int(TkvTagSettingsForm::tpGeneral));

  EXPECT_TRUE(TagSettings().UseWordRules());
  EXPECT_FALSE(TagSettings().UseMasks());
  EXPECT_FALSE(TagSettings().Cleanup());
  const TkvWordLists lists = WordLists();
  EXPECT_EQ(lists.LowerCaseWords, (QStringList{"a", "in", "of", "The"}));
  EXPECT_EQ(lists.Replacements, (QStringList{"feat;feat.", "featuring;Feat.", "versus;vs."}));
  // The rules in force use the new lists at once.
  EXPECT_EQ(ApplyWordRules("live IN london featuring bob"), "Live in London Feat. Bob");

  ASSERT_TRUE(kvtest::WaitFor([this] { return !recorder->Messages.empty(); }, 2000));
  // The wait above ends at the first message. Another 50 ms lets a second one arrive, so that the
  // count of one means something.
  kvtest::ProcessEventsFor(50);
  ASSERT_EQ(recorder->Messages.size(), 1u);
  EXPECT_EQ(recorder->Messages[0].WParam, 0);
  EXPECT_EQ(recorder->Messages[0].LParam, 0);

  // The options reach the store when the program ends.
  FreeSingletons();
  EXPECT_EQ(StoredOption("UseWordRules"), "True");
  EXPECT_EQ(StoredOption("UseMasks"), "False");
  EXPECT_EQ(StoredOption("Cleanup"), "False");
}

TEST_F(TagSettingsFormTest, TheSwitchForOtherFormatsShowsStoresAndDefaultsToOff) {
  {
    // StoreOptions does not cover this option, so it is written here. The block closes the
    // registry before the dialog opens.
    auto reg = OpenSettingsRegistry();
    ASSERT_TRUE(reg->OpenKey(QStringLiteral("\\Tags"), true));
    reg->WriteString("WriteOtherFormats", "True");
    reg->Flush();
  }
  Open();
  QCheckBox* other = form->WriteOtherFormatsCheck();
  EXPECT_EQ(other->text(), "Write tags of FLAC, Ogg, Opus and M4A files");
  EXPECT_TRUE(other->isChecked());
  Click(form->DefaultsButton());
  // Defaults clears this box although it ticks the three others, and the setting in force stays on
  // until OK.
  EXPECT_FALSE(other->isChecked());
  EXPECT_TRUE(TagSettings().WriteOtherFormats());

  // Two clicks leave the box off, as Defaults had set it, so OK has to store False over the True
  // from the start.
  Click(other);
  Click(other);
  Click(form->OkButton());
  EXPECT_FALSE(TagSettings().WriteOtherFormats());
  ASSERT_TRUE(kvtest::WaitFor([this] { return !recorder->Messages.empty(); }, 2000));
  FreeSingletons();
  EXPECT_EQ(StoredOption("WriteOtherFormats"), "False");
}

TEST_F(TagSettingsFormTest, ApplyStoresAndStaysOpen) {
  Open();
  Click(form->CleanupCheck());
  Click(form->ApplyButton());
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(TagSettings().Cleanup());
  // Apply announces the change just as OK does, but the dialog stays open.
  ASSERT_TRUE(kvtest::WaitFor([this] { return recorder->Messages.size() == 1; }, 2000));
}

TEST_F(TagSettingsFormTest, WordListsIgnoreEmptyAndRepeatedWordsAndRemoveTheSelected) {
  Open(TkvTagSettingsForm::tpUpperLower);
  TkvWordListEditor* upper = form->UpperCaseWords();
  const struct {
    const char* Typed;
    QStringList Expected;
  } cases[] = {
      {"", {"bbc", "UK"}},
      {"   ", {"bbc", "UK"}},
      {"bbc", {"bbc", "UK"}},
      {"uk", {"bbc", "UK"}},
      {"Usa", {"bbc", "UK", "usa"}},
      {"abc", {"abc", "bbc", "UK", "usa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Typed);
    TypeInto(upper->Edit(), c.Typed);
    Click(upper->AddButton());
    EXPECT_EQ(upper->Words(), c.Expected);
  }
  QListWidget* list = upper->List();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(0)).center());
  // Ctrl adds a second row without dropping the first. Rows 0 and 3 are "abc" and "usa", so the
  // original two words remain.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    list->visualItemRect(list->item(3)).center());
  Click(upper->RemoveButton());
  EXPECT_EQ(upper->Words(), (QStringList{"bbc", "UK"}));
}

TEST_F(TagSettingsFormTest, ReplacementsAreSelectedUpdatedAndRemoved) {
  Open(TkvTagSettingsForm::tpReplacements);
  TkvPairListEditor* editor = form->Replacements();
  // Selecting an entry copies its halves into the edit boxes.
  ClickRow(editor->List(), 1);
  // The list is sorted, so row 1 is "versus" although it comes first in kLists.
  EXPECT_EQ(editor->FindEdit()->text(), "versus");
  EXPECT_EQ(editor->ReplaceEdit()->text(), "vs.");
  // A ";" cannot be typed into the find half.
  TypeInto(editor->FindEdit(), "a;b");
  // The ";" separates the halves of a stored entry; one inside the find text would move the split.
  EXPECT_EQ(editor->FindEdit()->text(), "ab");
  // Update overwrites the selected entry; the list stays sorted.
  TypeInto(editor->FindEdit(), "AND");
  TypeInto(editor->ReplaceEdit(), "&");
  Click(editor->UpdateButton());
  // Update replaced the "versus" entry instead of adding a third, and the new "and" sorts to the
  // top.
  EXPECT_EQ(Rows(editor->List()), (QStringList{"and | &", "feat | feat."}));
  // Neither an empty find text nor an entry already there is added.
  TypeInto(editor->FindEdit(), "");
  Click(editor->AddButton());
  TypeInto(editor->FindEdit(), "feat");
  TypeInto(editor->ReplaceEdit(), "feat.");
  Click(editor->AddButton());
  EXPECT_EQ(Rows(editor->List()), (QStringList{"and | &", "feat | feat."}));
  ClickRow(editor->List(), 0);
  ClickRow(editor->List(), 1, Qt::ControlModifier);
  Click(editor->RemoveButton());
  EXPECT_TRUE(Rows(editor->List()).isEmpty());
}

TEST_F(TagSettingsFormTest, MasksKeepTheirOrderAndMoveUpAndDown) {
  Open(TkvTagSettingsForm::tpMasks);
  TkvPairListEditor* editor = form->Masks();
  TypeInto(editor->FindEdit(), "^^*");
  TypeInto(editor->ReplaceEdit(), "AA*");
  Click(editor->AddButton());
  // A new mask goes to the end and is not sorted in, since the order of masks is the user's own.
  EXPECT_EQ(Rows(editor->List()), (QStringList{"^'* | A'Aa*", "mc* | Mc*", "^^* | AA*"}));
  // No row is clicked first: the entry just added is the selected one. It moves from place 2 to 1
  // to 0, and the third click changes nothing.
  Click(editor->UpButton());
  Click(editor->UpButton());
  Click(editor->UpButton());  // already first
  EXPECT_EQ(Rows(editor->List()), (QStringList{"^^* | AA*", "^'* | A'Aa*", "mc* | Mc*"}));
  ClickRow(editor->List(), 1);
  // The selection follows the moved entry, so the same mask goes from row 1 to row 2 and the
  // second click finds it already at the end.
  Click(editor->DownButton());
  Click(editor->DownButton());  // already last
  EXPECT_EQ(Rows(editor->List()), (QStringList{"^^* | AA*", "mc* | Mc*", "^'* | A'Aa*"}));
  // An update keeps the entry's place.
  ClickRow(editor->List(), 1);
  // Only the replacement is typed; the find half "mc*" was filled in when the row was selected.
  TypeInto(editor->ReplaceEdit(), "MC*");
  Click(editor->UpdateButton());
  EXPECT_EQ(Rows(editor->List()), (QStringList{"^^* | AA*", "mc* | MC*", "^'* | A'Aa*"}));
  Click(form->OkButton());
  // The order set in the dialog is the order stored, with both halves joined again by ";".
  EXPECT_EQ(WordLists().Masks, (QStringList{"^^*;AA*", "mc*;MC*", "^'*;A'Aa*"}));
}

TEST_F(TagSettingsFormTest, PageIndexGoesInAndComesOut) {
  // The rules are on and the masks off, so the replacements page can be opened but the masks page
  // cannot.
  StoreOptions("True", "False", "True");
  // The masks page is disabled: the dialog opens on the first page.
  EXPECT_EQ(TkvTagSettingsForm(TkvTagSettingsForm::tpMasks).PageIndex(), int(TkvTagSettingsForm::tpGeneral));
  EXPECT_EQ(TkvTagSettingsForm(TkvTagSettingsForm::tpReplacements).PageIndex(),
            int(TkvTagSettingsForm::tpReplacements));
  // ShowTagSettingsForm does not return until the dialog is closed, so the clicks have to come
  // from a timer running inside its event loop.
  QTimer driver;
  driver.setInterval(20);
  QObject::connect(&driver, &QTimer::timeout, [&driver] {
    auto* shown = qobject_cast<TkvTagSettingsForm*>(QApplication::activeModalWidget());
    // The timer can fire before the dialog is up or before its first show is finished; it then
    // simply tries again 20 ms later.
    if (!shown || shown->FirstShowPending()) return;
    // The timer is stopped before the clicks, so that events handled during them cannot start this
    // code a second time.
    driver.stop();
    ClickPage(*shown, TkvTagSettingsForm::tpUpperLower);
    Click(shown->OkButton());
  });
  driver.start();
  // The dialog opens on one page and is left on another; the result must be the page it was left
  // on.
  EXPECT_EQ(ShowTagSettingsForm(TkvTagSettingsForm::tpReplacements), int(TkvTagSettingsForm::tpUpperLower));
}

TEST_F(TagSettingsFormTest, EveryControlIsNamedAndReachableByKeyboard) {
  Open();
  kvtest::ExpectAccessible(form.get());
  // The edit boxes show no caption of their own, so the name a screen reader gets is checked
  // directly. It matches the column title of the list.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Replacements()->FindEdit())->text(QAccessible::Name),
            "Find text");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Masks()->ReplaceEdit())->text(QAccessible::Name),
            "Replace mask");
}

}  // namespace
