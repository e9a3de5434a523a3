// The folder selection dialog of the program, on the desktop's own file
// dialog. The caller may check every folder the user moves to
// (OnChangeFolder) and keep OK disabled for those it does not take; with such
// a check the dialog is Qt's own (a native dialog has no OK to disable).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

class TkvFolderBrowser : public QObject {
  Q_OBJECT

 public:
  // owner: the window the dialog is shown over (may be none).
  explicit TkvFolderBrowser(QWidget* owner = nullptr);
  ~TkvFolderBrowser() override;

  QString Title = QStringLiteral("Select folder");
  // In: the folder shown first; out: the folder the user confirmed.
  QString Folder;
  // Called whenever the folder that OK would choose changes. enabledOK comes
  // in as 1; 0 disables OK. A status text, when given, is shown under the
  // folder view.
  std::function<void(const QString& folder, int& enabledOK, QString& statusText)> OnChangeFolder;

  // Shows the dialog; true with Folder set when the user confirmed a folder.
  bool Execute();

  // The dialog while Execute runs (for tests and for whoever must close it).
  QFileDialog* Dialog() const { return m_dialog; }
  // The dialog's OK button, or none for a native dialog.
  QPushButton* OkButton() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FolderChanged(const QString& folder);
  void ApplyOk();

  QPointer<QWidget> m_owner;
  QPointer<QFileDialog> m_dialog;
  QPointer<QLabel> m_status;
  bool m_okAllowed = true;
  bool m_heldBack = false;  // OK disabled by the check
  bool m_applying = false;
};
