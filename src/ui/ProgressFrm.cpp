#include "ui/ProgressFrm.h"

#include <QVBoxLayout>

TkvProgressForm::TkvProgressForm() : m_bar(this) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);  // owned by the form
  layout->addWidget(&m_bar);
  m_bar.setTextVisible(false);
  m_bar.setMinimumWidth(320);
  setFixedHeight(sizeHint().height());
}

TkvProgressForm::~TkvProgressForm() = default;

void TkvProgressForm::Start(const QString& title, int maximum) {
  setWindowTitle(title);
  m_bar.setAccessibleName(title);
  m_bar.setRange(0, qMax(maximum, 0));
  m_bar.setValue(0);
  show();
}

void TkvProgressForm::SetPosition(int position) {
  if (position != m_bar.value()) m_bar.setValue(qBound(0, position, m_bar.maximum()));
}

// Hidden rather than closed: the owner frees it, and a window closed before
// its first show has settled would refuse.
void TkvProgressForm::Stop() { hide(); }

void CentreOver(QWidget& window, const QWidget* owner) {
  if (!owner || !owner->isVisible()) return;
  QRect frame = window.frameGeometry();
  frame.moveCenter(owner->frameGeometry().center());
  window.move(frame.topLeft());
}
