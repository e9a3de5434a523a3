/*
 * Lets a person edit tag options and word rules on a tabbed dialog, working on copies held in the
 * controls until they are applied. Two reusable editors, one for single words and one for
 * "find;replace" pairs, keep their entries only in their list widgets and rebuild a string list
 * whenever one is asked for. The form fills its controls from the stored settings and word lists
 * when constructed, and enables pages according to two of its check boxes. Applying reads
 * everything back, stores the options first, then the lists, and finally posts a message so that
 * receivers find the new values.
 */
#include "ui/TagSettingsFrm.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QResizeEvent>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "core/Dispatcher_kv.h"
#include "tags/TagUtil_kv.h"
#include "tags/Tags_kv.h"

namespace {

constexpr int WordColumns = 5;

// Shared by the sort in SetWords and the search in Add; the two must use the same ordering or new
// words would land in the wrong row.
bool LessNoCase(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; }

// Whatever is typed or pasted shows in lower case.
void ForceLowerCase(QLineEdit* edit) {
  // textEdited fires for input by the person but not for setText, so the correction below does not
  // call this handler again. For the same reason, text set by code, as in ShowCurrent, keeps its
  // case.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
    const QString lower = text.toLower();
    if (lower == text) return;
    // setText moves the cursor to the end, so its place is kept and restored; otherwise typing a
    // capital in the middle of a word would throw the cursor to the end.
    const int cursor = edit->cursorPosition();
    edit->setText(lower);
    edit->setCursorPosition(cursor);
  });
}

// Spreads the list's words over five columns of the visible width.
class TkvColumnSpreader : public QObject {
 public:
  // The filter sits on the viewport rather than the list, because the viewport's size leaves out
  // the frame and any scroll bar.
  explicit TkvColumnSpreader(QListWidget* list) : QObject(list), m_list(list) {
    list->viewport()->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) {
      // A viewport 503 pixels wide gives cells of 503 / 5 = 100 pixels. Below 5 pixels the
      // division gives 0, and QListView drops its grid for an empty size, hence the minimum of 1.
      const int width = std::max(1, static_cast<QResizeEvent*>(event)->size().width() / WordColumns);
      m_list->setGridSize(QSize(width, m_list->fontMetrics().height() + 4));
    }
    // The resize is only observed, not consumed, so the list still gets it for its own layout.
    return QObject::eventFilter(watched, event);
  }

 private:
  QListWidget* m_list;
};

}  // namespace

// ---------------------------------------------------------------------------

TkvWordListEditor::TkvWordListEditor(const QString& caption, const QString& editCaption, QWidget* parent)
    : QWidget(parent),
      m_list(new QListWidget(this)),
      m_edit(new QLineEdit(this)),
      m_add(new QPushButton(tr("Add"), this)),
      m_remove(new QPushButton(tr("Remove"), this)) {
  // Words run down a column and wrap into the next one on the right; Adjust lays them out again
  // when the width changes.
  m_list->setFlow(QListView::TopToBottom);
  m_list->setWrapping(true);
  m_list->setResizeMode(QListView::Adjust);
  m_list->setUniformItemSizes(true);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  new TkvColumnSpreader(m_list);  // owned by the list
  ForceLowerCase(m_edit);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(NamingLabel(caption, m_list, this), 0, 0, 1, 4);
  layout->addWidget(m_list, 1, 0, 1, 4);
  layout->addWidget(NamingLabel(editCaption, m_edit, this), 2, 0);
  layout->addWidget(m_edit, 2, 1);
  layout->addWidget(m_add, 2, 2);
  layout->addWidget(m_remove, 2, 3);

  connect(m_add, &QPushButton::clicked, this, &TkvWordListEditor::Add);
  connect(m_remove, &QPushButton::clicked, this, &TkvWordListEditor::Remove);
}

QStringList TkvWordListEditor::Words() const {
  QStringList words;
  for (int i = 0; i < m_list->count(); ++i) words << m_list->item(i)->text();
  return words;
}

void TkvWordListEditor::SetWords(QStringList words) {
  // Add finds its row by binary search, so the list has to be sorted from the start. Words
  // differing only in case keep their incoming order, and duplicates are not removed here.
  std::stable_sort(words.begin(), words.end(), LessNoCase);
  m_list->clear();
  m_list->addItems(words);
}

void TkvWordListEditor::Add() {
  const QString word = m_edit->text().trimmed();
  // A word already present in another case counts as a duplicate. A refused word stays in the edit
  // box, which is cleared only after a successful insert.
  if (word.isEmpty() || Words().contains(word, Qt::CaseInsensitive)) return;
  const QStringList words = Words();
  // Words() follows the row order, so an index into it is also a row. With "and", "of", "the",
  // adding "or" stops at "the" and gives row 2.
  const auto at = std::upper_bound(words.begin(), words.end(), word, LessNoCase);
  const int row = int(at - words.begin());
  m_list->insertItem(row, word);
  m_list->setCurrentRow(row);
  m_edit->clear();
}

void TkvWordListEditor::Remove() {
  // takeItem hands ownership to the caller, hence the delete. Each row is looked up afresh because
  // earlier removals shift the rows below them.
  for (QListWidgetItem* item : m_list->selectedItems()) delete m_list->takeItem(m_list->row(item));
}

// ---------------------------------------------------------------------------

TkvPairListEditor::TkvPairListEditor(const QString& findCaption, const QString& replaceCaption, bool ordered,
                                     QWidget* parent)
    : QWidget(parent),
      m_ordered(ordered),
      m_list(new QTreeWidget(this)),
      m_find(new QLineEdit(this)),
      m_replace(new QLineEdit(this)),
      m_add(new QPushButton(tr("Add"), this)),
      m_update(new QPushButton(tr("Update"), this)),
      m_remove(new QPushButton(tr("Remove"), this)) {
  m_list->setColumnCount(2);
  m_list->setHeaderLabels({findCaption, replaceCaption});
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_list->setAccessibleName(findCaption + QLatin1String(" / ") + replaceCaption);
  m_list->header()->setSectionResizeMode(QHeaderView::Stretch);
  // The find half ends at the first ";" of an entry.
  m_find->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^;]*")), m_find));
  // Only the find half is forced to lower case; the replacement keeps the case typed.
  ForceLowerCase(m_find);

  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_list, 0, 0, 1, 2);
  layout->addWidget(NamingLabel(findCaption, m_find, this), 1, 0);
  layout->addWidget(m_find, 1, 1);
  layout->addWidget(NamingLabel(replaceCaption, m_replace, this), 2, 0);
  layout->addWidget(m_replace, 2, 1);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* button : {m_add, m_update, m_remove}) buttons->addWidget(button);
  // The move buttons exist only for an ordered list; otherwise both pointers stay null, and so do
  // the results of UpButton and DownButton.
  if (ordered) {
    m_up = new QPushButton(tr("Move up"), this);
    m_down = new QPushButton(tr("Move down"), this);
    buttons->addWidget(m_up);
    buttons->addWidget(m_down);
    connect(m_up, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(m_down, &QPushButton::clicked, this, [this] { Move(1); });
  }
  buttons->addStretch(1);
  layout->addLayout(buttons, 3, 0, 1, 2);

  connect(m_add, &QPushButton::clicked, this, &TkvPairListEditor::Add);
  connect(m_update, &QPushButton::clicked, this, &TkvPairListEditor::Update);
  connect(m_remove, &QPushButton::clicked, this, &TkvPairListEditor::Remove);
  // This also fires when code changes the current item, so inserting, removing or moving an entry
  // can refill both edit boxes.
  connect(m_list, &QTreeWidget::currentItemChanged, this, &TkvPairListEditor::ShowCurrent);
}

QStringList TkvPairListEditor::Entries() const {
  QStringList entries;
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = m_list->topLevelItem(i);
    // The separator is written even when the replacement is empty, so an entry loaded as "foo" is
    // read back as "foo;".
    entries << item->text(0) + QLatin1Char(';') + item->text(1);
  }
  return entries;
}

void TkvPairListEditor::SetEntries(QStringList entries) {
  // This is the plain, case-sensitive QString order, the same comparison Insert uses for its
  // search.
  if (!m_ordered) std::stable_sort(entries.begin(), entries.end());
  m_list->clear();
  for (const QString& entry : entries) {
    const qsizetype at = entry.indexOf(QLatin1Char(';'));
    // Only the first ";" splits: "a;b;c" becomes "a" and "b;c". Without one, the whole entry is
    // the find text. Giving the list as parent appends the item to it.
    new QTreeWidgetItem(m_list, {at < 0 ? entry : entry.left(at), at < 0 ? QString() : entry.mid(at + 1)});
  }
}

QString TkvPairListEditor::EditedEntry() const {
  const QString find = m_find->text().trimmed();
  // An empty result tells Add and Update that there is nothing to store; an empty replacement
  // alone is allowed and gives "find;".
  if (find.isEmpty()) return {};
  return find + QLatin1Char(';') + m_replace->text().trimmed();
}

// Compares whole entries exactly, so the same find text with a different replacement is not a
// duplicate.
int TkvPairListEditor::IndexOf(const QString& entry) const { return int(Entries().indexOf(entry)); }

void TkvPairListEditor::Insert(const QString& entry) {
  const QStringList entries = Entries();
  const int row = m_ordered ? int(entries.size())
                            : int(std::upper_bound(entries.begin(), entries.end(), entry) - entries.begin());
  // Entries come from EditedEntry, which always puts in a ";", so the position is valid here.
  const qsizetype at = entry.indexOf(QLatin1Char(';'));
  m_list->insertTopLevelItem(row, new QTreeWidgetItem({entry.left(at), entry.mid(at + 1)}));
  m_list->setCurrentItem(m_list->topLevelItem(row));
}

void TkvPairListEditor::Add() {
  const QString entry = EditedEntry();
  if (entry.isEmpty() || IndexOf(entry) >= 0) return;
  Insert(entry);
}

void TkvPairListEditor::Update() {
  QTreeWidgetItem* current = m_list->currentItem();
  const QString entry = EditedEntry();
  // An unedited entry finds itself in the list and ends here too, so pressing Update without a
  // change does nothing.
  if (!current || entry.isEmpty() || IndexOf(entry) >= 0) return;
  const qsizetype at = entry.indexOf(QLatin1Char(';'));
  // In an ordered list the position carries meaning, so the item is changed where it stands.
  if (m_ordered) {
    current->setText(0, entry.left(at));
    current->setText(1, entry.mid(at + 1));
    return;
  }
  // A changed find text may belong elsewhere in the sorted list.
  delete m_list->takeTopLevelItem(m_list->indexOfTopLevelItem(current));
  // The entry was read before the old item was taken out: that removal can make a neighbour
  // current, and ShowCurrent then overwrites the edit boxes. Insert makes the new item current,
  // which fills them again.
  Insert(entry);
}

void TkvPairListEditor::Remove() {
  for (QTreeWidgetItem* item : m_list->selectedItems())
    delete m_list->takeTopLevelItem(m_list->indexOfTopLevelItem(item));
}

void TkvPairListEditor::Move(int by) {
  QTreeWidgetItem* current = m_list->currentItem();
  if (!current) return;
  const int row = m_list->indexOfTopLevelItem(current);
  const int target = row + by;
  // The first entry cannot move up nor the last one down.
  if (target < 0 || target >= m_list->topLevelItemCount()) return;
  QTreeWidgetItem* item = m_list->takeTopLevelItem(row);
  // The target needs no correction for the removed row: moving B down in A, B, C leaves A, C, and
  // inserting at 2 gives A, C, B.
  m_list->insertTopLevelItem(target, item);
  // Taking the item out made it lose its place as current; restoring that lets repeated clicks
  // keep moving the same entry.
  m_list->setCurrentItem(item);
}

void TkvPairListEditor::ShowCurrent() {
  // With no current item, as after the list is cleared, the edit boxes keep their text.
  if (const QTreeWidgetItem* current = m_list->currentItem()) {
    m_find->setText(current->text(0));
    m_replace->setText(current->text(1));
  }
}

// ---------------------------------------------------------------------------

TkvTagSettingsForm::TkvTagSettingsForm(int pageIndex) : TkvApplyForm(tr("Tag settings")) {
  // Pages must be added in the order of TkvPage, since UpdateEnabling uses those values as tab
  // indexes.
  QVBoxLayout* general = AddPage(tr("General"));
  m_useWordRules = new QCheckBox(tr("Use case/replacement/mask rules to format words in tags"), this);
  m_useMasks = new QCheckBox(tr("Use advanced masks"), this);
  m_cleanup = new QCheckBox(tr("Remove unused and unreadable frames"), this);
  m_writeOtherFormats = new QCheckBox(tr("Write tags of FLAC, Ogg, Opus and M4A files"), this);
  for (QCheckBox* check : {m_useWordRules, m_useMasks, m_cleanup, m_writeOtherFormats}) general->addWidget(check);
  // Shown for what they will be; they do nothing yet.
  const auto notYet = [this, general](const QString& caption, bool checked, QBoxLayout* layout) {
    auto* check = new QCheckBox(caption, this);
    check->setChecked(checked);
    check->setEnabled(false);
    (layout ? layout : general)->addWidget(check);
  };
  notYet(tr("Retain ID3V1 tags (Not implemented yet)"), false, nullptr);
  notYet(tr("Synchronize with ID3V2"), false, nullptr);
  notYet(tr("Optimize tags with padding for faster rewrites (recommended but not implemented)"), true, nullptr);
  auto* advanced = new QGroupBox(tr("Advanced"), this);
  auto* advancedLayout = new QVBoxLayout(advanced);
  notYet(tr("Use CRC32 checking to validate tags integrity"), false, advancedLayout);
  advancedLayout->addWidget(
      new QLabel(tr("Warning: tags without a checksum, as most programs write them, would not be read."), advanced));
  notYet(tr("Realign music startpoint to the tagdata endpoint"), false, advancedLayout);
  advancedLayout->addWidget(new QLabel(tr("Warning: this rewrites the music data of every file it touches."), advanced));
  // The check boxes in the group are already disabled by notYet; this greys the warnings to match.
  for (QLabel* label : advanced->findChildren<QLabel*>()) {
    label->setWordWrap(true);
    label->setEnabled(false);
  }
  general->addWidget(advanced);
  general->addStretch(1);

  QVBoxLayout* upperLower = AddPage(tr("Upper and Lower"));
  m_lower = new TkvWordListEditor(tr("Lower case words"), tr("Lower case word"), this);
  m_upper = new TkvWordListEditor(tr("Upper case words"), tr("Upper case word"), this);
  upperLower->addWidget(m_lower);
  upperLower->addWidget(m_upper);

  QVBoxLayout* replacements = AddPage(tr("Word replacements"));
  m_replacements = new TkvPairListEditor(tr("Find text"), tr("Replace text"), false, this);
  replacements->addWidget(m_replacements);

  QVBoxLayout* masks = AddPage(tr("Advanced masks"));
  // Ordered, unlike the replacements, so masks keep the sequence the person gives them.
  m_masks = new TkvPairListEditor(tr("Find mask"), tr("Replace mask"), true, this);
  masks->addWidget(m_masks);
  for (const QString& help : {tr("Use ^ to represent a single character"),
                              tr("Use * to represent any number of characters"),
                              tr("Use any uppercase character to convert to uppercase"),
                              tr("Use any lowercase character to convert to lowercase")})
    masks->addWidget(new QLabel(help, this));

  const TkvTagSettings& settings = TagSettings();
  m_useWordRules->setChecked(settings.UseWordRules());
  m_useMasks->setChecked(settings.UseMasks());
  m_cleanup->setChecked(settings.Cleanup());
  m_writeOtherFormats->setChecked(settings.WriteOtherFormats());
  const TkvWordLists lists = WordLists();
  m_lower->SetWords(lists.LowerCaseWords);
  m_upper->SetWords(lists.UpperCaseWords);
  m_replacements->SetEntries(lists.Replacements);
  m_masks->SetEntries(lists.Masks);

  connect(m_useWordRules, &QCheckBox::toggled, this, &TkvTagSettingsForm::UpdateEnabling);
  connect(m_useMasks, &QCheckBox::toggled, this, &TkvTagSettingsForm::UpdateEnabling);
  // The boxes were set before their signals were connected, so the initial state has to be worked
  // out once by hand.
  UpdateEnabling();
  // Comes after the enabling, so the page is chosen with the tabs already in their final state.
  SetPageIndex(pageIndex);
}

void TkvTagSettingsForm::UpdateEnabling() {
  const bool rules = m_useWordRules->isChecked();
  m_useMasks->setEnabled(rules);
  Pages()->setTabEnabled(tpUpperLower, rules);
  Pages()->setTabEnabled(tpReplacements, rules);
  // The masks page needs both boxes. Clearing the word rules disables the masks box but keeps its
  // tick, so the page returns when the rules are switched on again.
  Pages()->setTabEnabled(tpMasks, rules && m_useMasks->isChecked());
}

void TkvTagSettingsForm::LoadDefaults() {
  // Only the check boxes are reset; the word lists stay as edited, and nothing is stored until
  // ApplySettings runs. Boxes that change also update the tabs through their toggled signals.
  for (QCheckBox* check : {m_useWordRules, m_useMasks, m_cleanup}) check->setChecked(true);
  // Only MP3 tags are written until a person asks for the other formats.
  m_writeOtherFormats->setChecked(false);
}

bool TkvTagSettingsForm::ApplySettings() {
  TkvTagSettings& settings = TagSettings();
  // Values are stored even from controls that are currently disabled, so switching the rules off
  // does not lose the masks option or the lists.
  settings.SetUseWordRules(m_useWordRules->isChecked());
  settings.SetUseMasks(m_useMasks->isChecked());
  settings.SetCleanup(m_cleanup->isChecked());
  settings.SetWriteOtherFormats(m_writeOtherFormats->isChecked());
  // Replacing the lists rebuilds the replacement and mask tables with them.
  SetWordLists({m_lower->Words(), m_upper->Words(), m_replacements->Entries(), m_masks->Entries()});
  PostToAll(PM_TAGSETTINGSCHANGED, 0, 0);
  return true;
}

int ShowTagSettingsForm(int pageIndex, QWidget* owner) {
  TkvTagSettingsForm form(pageIndex);
  form.Execute(owner);
  // The result of Execute is not looked at, so the page is returned however the dialog was closed.
  // It must be read while the form still exists.
  return form.PageIndex();
}
