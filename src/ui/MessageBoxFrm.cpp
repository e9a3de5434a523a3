/*
 * Turns a message kind into an icon and buttons, shows the box and waits, then reduces the answer
 * to a bool.
 */
#include "ui/MessageBoxFrm.h"

#include <QMessageBox>

bool TkvMessageBoxPresenter::Present(TkvMessageKind kind, const QString& title,
                                     const QString& text) {
  QMessageBox::Icon icon = QMessageBox::Information;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (kind) {
    case TkvMessageKind::Error: icon = QMessageBox::Critical; break;
    case TkvMessageKind::Warning: icon = QMessageBox::Warning; break;
    case TkvMessageKind::Info: icon = QMessageBox::Information; break;
    case TkvMessageKind::Question:
      icon = QMessageBox::Question;
      buttons = QMessageBox::Yes | QMessageBox::No;
      break;
    case TkvMessageKind::Confirm:
      icon = QMessageBox::Question;
      buttons = QMessageBox::Ok | QMessageBox::Cancel;
      break;
  }
  QMessageBox box(icon, title, text, buttons);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  const int answer = box.exec();
  // Yes and OK give true, No and Cancel false. Where OK is the single button, closing the box
  // counts as OK too, so the result carries no choice there.
  return answer == QMessageBox::Yes || answer == QMessageBox::Ok;
}
