// The music search's progress window: how many files were found, the folder
// being read, and Cancel (or Escape), which stops the search and keeps what
// was found. It follows the file lookout's signals and closes itself when the
// search ends; it never waits for the search.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include "ui/controls/BaseFrm.h"

class TkvFileLookout;

class TkvSearchProgressForm : public TkvBaseForm {
  Q_OBJECT

 public:
  explicit TkvSearchProgressForm(TkvFileLookout& lookout);
  ~TkvSearchProgressForm() override;

  // Makes the window for the lookout's next or running search and shows it
  // over owner (centred on it, always on top). The window frees itself.
  static TkvSearchProgressForm* ShowFor(TkvFileLookout& lookout, QWidget* owner);

  QLabel& FoundValue() { return m_foundValue; }
  QLabel& FolderValue() { return m_folderValue; }
  QPushButton& CancelButton() { return m_cancel; }
  // The folder shown, before it was shortened to fit.
  QString Folder() const { return m_folder; }

  void ShowCount(const QString& text);
  void ShowFolder(const QString& folder);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Cancel();
  void SearchEnded();
  void ElideFolder();

  TkvFileLookout& m_lookout;
  QPointer<QWidget> m_owner;
  QLabel m_foundLabel;
  QLabel m_foundValue;
  QLabel m_folderLabel;
  QLabel m_folderValue;
  QLabel m_explanation;
  QPushButton m_cancel;
  QString m_folder;
};
