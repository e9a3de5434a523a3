// The base of the program's settings dialogs: a modal window on the window
// base with pages and the buttons "Defaults", "OK", "Cancel" and "Apply".
//
// "OK" applies and closes, "Apply" applies and stays open, "Cancel" (also
// Escape and the window's close box) closes without applying, "Defaults" puts
// the defaults into the controls without applying. Return anywhere in the
// window is "OK". The buttons take the focus from Tab, not from a click, so a
// click on them leaves the focus in the field being edited, whose value the
// subclass can still check before it applies.
//
// The form has no parent widget (on the window base a parent makes a child);
// the owner given to Open or Execute becomes its transient parent. It is not
// freed when it closes: the caller owns it and reads the page shown last.
#pragma once

#include "ui/controls/BaseFrm.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QVBoxLayout;

class TkvApplyForm : public TkvBaseForm {
  Q_OBJECT

 public:
  enum TkvModalResult { mrNone, mrOk, mrCancel };

  explicit TkvApplyForm(const QString& caption);

  // Shows the form modal over owner (may be null) and returns at once.
  void Open(QWidget* owner = nullptr);
  // Shows the form modal and returns when it has closed.
  TkvModalResult Execute(QWidget* owner = nullptr);
  TkvModalResult ModalResult() const { return m_modalResult; }

  // The page shown; an index out of range or of a disabled page shows the
  // first page.
  int PageIndex() const;
  void SetPageIndex(int index);

  QPushButton* OkButton() const { return m_ok; }
  QPushButton* CancelButton() const { return m_cancel; }
  QPushButton* ApplyButton() const { return m_apply; }
  QPushButton* DefaultsButton() const { return m_defaults; }
  QTabWidget* Pages() const { return m_pages; }

 signals:
  void Closed();

 protected:
  // Copies the controls into the settings and announces them; false when a
  // field's value had to be refused, and nothing was applied.
  virtual bool ApplySettings() = 0;
  // Puts the defaults into the controls.
  virtual void LoadDefaults() = 0;

  // A new page with the caption; its layout is the returned one.
  QVBoxLayout* AddPage(const QString& caption);

  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void CloseWith(TkvModalResult result);

  QTabWidget* m_pages = nullptr;
  QPushButton* m_defaults = nullptr;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  QPushButton* m_apply = nullptr;
  TkvModalResult m_modalResult = mrNone;
};

// A label that names control, for the keyboard (its buddy) and for screen
// readers (the control's accessible name).
QLabel* NamingLabel(const QString& caption, QWidget* control, QWidget* parent);
