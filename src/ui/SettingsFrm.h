// The program's settings dialog: the application settings and those of the
// application maintainer, the library maintainer and the engine, on six
// pages. Applying copies every control into its setting and posts
// PM_SETTINGSCHANGED, on which every service saves its section.
//
// Everything runs on the main thread.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <vector>

#include "core/Helpers_kv.h"
#include "core/Types_kv.h"
#include "ui/ApplyFrm.h"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QMenu;

// A number field that takes any number as typed; the dialog checks its range
// when the field is left. The arrows stay within the range.
class TkvRangeSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  struct TkvRange {
    int Min;
    int Max;
    int Step;
    int Default;
    QString Warning;  // shown when the field is left out of range
    QString Help;     // shown while the field has the focus (may be empty)
  };

  TkvRangeSpinBox(const TkvRange& range, QWidget* parent);
  const TkvRange& Range() const { return m_range; }
  bool InRange() const { return value() >= m_range.Min && value() <= m_range.Max; }

  void stepBy(int steps) override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  TkvRange m_range;
};

// A group of radio buttons, one of which is chosen (-1: none).
class TkvRadioGroup : public QGroupBox {
  Q_OBJECT

 public:
  TkvRadioGroup(const QString& title, const QStringList& items, QWidget* parent);
  int ItemIndex() const;
  void SetItemIndex(int index);

 signals:
  void ItemIndexChanged(int index);

 private:
  QButtonGroup* m_group;
};

// A button that shows a colour and lets the user choose another one.
class TkvColorButton : public QPushButton {
  Q_OBJECT

 public:
  TkvColorButton(const QString& caption, QWidget* parent);
  TColor Color() const { return m_color; }
  void SetColor(TColor color);

 private:
  void ChooseColor();

  TColor m_color = 0;
};

// The scalable fonts of the system; a stored name that is not among them is
// still shown, so that applying keeps it.
class TkvFontNameBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TkvFontNameBox(QWidget* parent);
  QString FontName() const { return currentText(); }
  void SetFontName(const QString& name);
};

// The file types the program may register for, one check box each; the last
// two cannot be chosen. Its pop-up menu selects all or none of the others.
class TkvFileTypesList : public QListWidget {
  Q_OBJECT

 public:
  explicit TkvFileTypesList(QWidget* parent);
  TkvFileTypes Types() const;
  void SetTypes(const TkvFileTypes& types);
  // Checks or clears every item that can be chosen.
  void CheckAll(bool on);
  QMenu* Menu() const { return m_menu; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QMenu* m_menu;
};

class TkvSettingsForm : public TkvApplyForm {
  Q_OBJECT

 public:
  // The text in the help label of the Advanced page while no field has the
  // focus.
  static const QString HelpPrompt;

  // Shows the page pageIndex first; the controls show the current settings.
  explicit TkvSettingsForm(int pageIndex = 0);
  ~TkvSettingsForm() override;

  // The controls, for hosts and tests; named by the setting they edit.
  QWidget* Control(const char* setting) const;
  QLabel* HelpLabel() const { return m_help; }

  // Fills every control from the current settings.
  void LoadSettings();

 protected:
  bool ApplySettings() override;
  void LoadDefaults() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TkvBinding;

  void BuildGeneralPage();
  void BuildAppearancePage();
  void BuildLibraryPage();
  void BuildShellPage();
  void BuildTrayPage();
  void BuildAdvancedPage();
  void UpdateEnabling();

  // Checks a number field; out of range it warns, puts the default back and
  // gives it the focus again.
  bool CheckField(TkvRangeSpinBox* field);
  bool CheckFields();

  std::vector<TkvBinding> m_bindings;
  std::vector<TkvRangeSpinBox*> m_fields;
  QLabel* m_help = nullptr;
};

// Opens the settings dialog modal over owner on page pageIndex and returns
// the index of the page shown last, when it has closed.
int ShowSettingsForm(int pageIndex, QWidget* owner = nullptr);
