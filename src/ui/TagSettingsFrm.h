// The tag settings dialog: the three tag options and the four word lists of
// the word rules (lower-case and upper-case words, replacements, masks).
// Applying stores the options, replaces the word lists and posts
// PM_TAGSETTINGSCHANGED; the options and lists reach their files when the
// program ends.
//
// Everything runs on the main thread.
#pragma once

#include <QListWidget>
#include <QStringList>
#include <QWidget>

#include "ui/ApplyFrm.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;

// A word list shown in five columns, with an edit box (lower case only) and
// "Add" / "Remove". The words stay sorted without regard to case.
class TkvWordListEditor : public QWidget {
  Q_OBJECT

 public:
  TkvWordListEditor(const QString& caption, const QString& editCaption, QWidget* parent);
  QStringList Words() const;
  void SetWords(QStringList words);

  QListWidget* List() const { return m_list; }
  QLineEdit* Edit() const { return m_edit; }
  QPushButton* AddButton() const { return m_add; }
  QPushButton* RemoveButton() const { return m_remove; }

 private:
  void Add();
  void Remove();

  QListWidget* m_list;
  QLineEdit* m_edit;
  QPushButton* m_add;
  QPushButton* m_remove;
};

// A list of "find;replace" entries in two columns, with edit boxes for the
// two halves (the find half in lower case) and "Add", "Update", "Remove".
// Sorted by the whole entry, or, when ordered, kept in the order entered with
// "Move up" and "Move down".
class TkvPairListEditor : public QWidget {
  Q_OBJECT

 public:
  TkvPairListEditor(const QString& findCaption, const QString& replaceCaption, bool ordered, QWidget* parent);
  QStringList Entries() const;
  void SetEntries(QStringList entries);

  QTreeWidget* List() const { return m_list; }
  QLineEdit* FindEdit() const { return m_find; }
  QLineEdit* ReplaceEdit() const { return m_replace; }
  QPushButton* AddButton() const { return m_add; }
  QPushButton* UpdateButton() const { return m_update; }
  QPushButton* RemoveButton() const { return m_remove; }
  QPushButton* UpButton() const { return m_up; }
  QPushButton* DownButton() const { return m_down; }

 private:
  QString EditedEntry() const;
  int IndexOf(const QString& entry) const;
  // Puts the entry in at its sorted place (at the end when ordered) and
  // makes it the current one.
  void Insert(const QString& entry);
  void Add();
  void Update();
  void Remove();
  void Move(int by);
  void ShowCurrent();

  bool m_ordered;
  QTreeWidget* m_list;
  QLineEdit* m_find;
  QLineEdit* m_replace;
  QPushButton* m_add;
  QPushButton* m_update;
  QPushButton* m_remove;
  QPushButton* m_up = nullptr;
  QPushButton* m_down = nullptr;
};

class TkvTagSettingsForm : public TkvApplyForm {
  Q_OBJECT

 public:
  enum TkvPage { tpGeneral, tpUpperLower, tpReplacements, tpMasks };

  // Shows the page pageIndex first; the controls show the current options
  // and word lists.
  explicit TkvTagSettingsForm(int pageIndex = 0);

  QCheckBox* UseWordRulesCheck() const { return m_useWordRules; }
  QCheckBox* UseMasksCheck() const { return m_useMasks; }
  QCheckBox* CleanupCheck() const { return m_cleanup; }
  QCheckBox* WriteOtherFormatsCheck() const { return m_writeOtherFormats; }
  TkvWordListEditor* LowerCaseWords() const { return m_lower; }
  TkvWordListEditor* UpperCaseWords() const { return m_upper; }
  TkvPairListEditor* Replacements() const { return m_replacements; }
  TkvPairListEditor* Masks() const { return m_masks; }

 protected:
  bool ApplySettings() override;
  void LoadDefaults() override;

 private:
  void UpdateEnabling();

  QCheckBox* m_useWordRules;
  QCheckBox* m_useMasks;
  QCheckBox* m_cleanup;
  QCheckBox* m_writeOtherFormats;
  TkvWordListEditor* m_lower;
  TkvWordListEditor* m_upper;
  TkvPairListEditor* m_replacements;
  TkvPairListEditor* m_masks;
};

// Opens the tag settings dialog modal over owner on page pageIndex and
// returns the index of the page showing when it closed.
int ShowTagSettingsForm(int pageIndex, QWidget* owner = nullptr);
