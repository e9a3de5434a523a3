/*
 * Runs a settings window from showing it to reporting how it was closed. The buttons, the keys and
 * the close box all end in closeEvent, which settles the result and emits Closed; Execute waits
 * for that signal in its own event loop, while Open returns at once. A subclass fills the pages
 * from AddPage and supplies ApplySettings and LoadDefaults, which the buttons call.
 */
#include "ui/ApplyFrm.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>

TkvApplyForm::TkvApplyForm(const QString& caption) {
  // The caller keeps the form after it closed, to read the page shown last.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(caption);

  auto* layout = new QVBoxLayout(this);
  m_pages = new QTabWidget(this);
  layout->addWidget(m_pages, 1);

  auto* buttons = new QHBoxLayout;
  m_defaults = new QPushButton(tr("Defaults"), this);
  m_ok = new QPushButton(tr("OK"), this);
  m_cancel = new QPushButton(tr("Cancel"), this);
  m_apply = new QPushButton(tr("Apply"), this);
  buttons->addWidget(m_defaults);
  buttons->addStretch(1);
  for (QPushButton* button : {m_defaults, m_ok, m_cancel, m_apply}) {
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoDefault(false);
    if (button != m_defaults) buttons->addWidget(button);
  }
  layout->addLayout(buttons);

  connect(m_ok, &QPushButton::clicked, this, [this] {
    // A refused value keeps the window open, so the user can correct it.
    if (ApplySettings()) CloseWith(mrOk);
  });
  connect(m_cancel, &QPushButton::clicked, this, [this] { CloseWith(mrCancel); });
  connect(m_apply, &QPushButton::clicked, this, [this] { ApplySettings(); });
  connect(m_defaults, &QPushButton::clicked, this, [this] { LoadDefaults(); });
}

QVBoxLayout* TkvApplyForm::AddPage(const QString& caption) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  m_pages->addTab(page, caption);  // the tab widget owns the page
  return layout;
}

int TkvApplyForm::PageIndex() const { return m_pages->currentIndex(); }

void TkvApplyForm::SetPageIndex(int index) {
  // A page number kept from earlier may no longer fit the pages there are now, so it falls back to
  // 0.
  if (index < 0 || index >= m_pages->count() || !m_pages->isTabEnabled(index)) index = 0;
  m_pages->setCurrentIndex(index);
}

void TkvApplyForm::Open(QWidget* owner) {
  m_modalResult = mrNone;
  setWindowModality(Qt::ApplicationModal);
  if (owner) {
    winId();  // the native window, to which the owner's is given
    if (QWindow* ownerWindow = owner->window()->windowHandle())
      windowHandle()->setTransientParent(ownerWindow);
  }
  show();
  raise();
  activateWindow();
}

TkvApplyForm::TkvModalResult TkvApplyForm::Execute(QWidget* owner) {
  Open(owner);
  QEventLoop loop;
  connect(this, &TkvApplyForm::Closed, &loop, &QEventLoop::quit);
  // If the form was already closed while Open ran, Closed has been emitted before the connection
  // was made, and the loop would wait for it without end.
  if (isVisible()) loop.exec(QEventLoop::DialogExec);
  return m_modalResult;
}

// The result is set before close(), because closeEvent runs inside it and would take mrNone for a
// cancel. If the close is refused, mrNone comes back and the window stays open undecided.
void TkvApplyForm::CloseWith(TkvModalResult result) {
  m_modalResult = result;
  if (!close()) m_modalResult = mrNone;
}

void TkvApplyForm::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      CloseWith(mrCancel);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      m_ok->click();
      return;
    default:
      TkvBaseForm::keyPressEvent(event);
  }
}

void TkvApplyForm::closeEvent(QCloseEvent* event) {
  TkvBaseForm::closeEvent(event);
  if (!event->isAccepted()) return;
  // Only the window's close box, or another close from outside CloseWith, arrives here without a
  // result.
  if (m_modalResult == mrNone) m_modalResult = mrCancel;
  emit Closed();
}

QLabel* NamingLabel(const QString& caption, QWidget* control, QWidget* parent) {
  auto* label = new QLabel(caption, parent);
  label->setBuddy(control);
  control->setAccessibleName(caption);
  return label;
}
