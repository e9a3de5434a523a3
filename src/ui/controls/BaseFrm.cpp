#include "ui/controls/BaseFrm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScreen>
#include <QShowEvent>
#include <QUrl>

#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"

namespace {

// The local files of a drag from the file manager (text/uri-list).
QStringList LocalFiles(const QMimeData* data) {
  QStringList files;
  if (!data || !data->hasUrls()) return files;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) files.append(url.toLocalFile());
  return files;
}

}  // namespace

TkvBaseForm::TkvBaseForm(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_DeleteOnClose);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  FitToParent();
  // Renamed to the most derived class once its constructor has run (Polish).
  RegisterWindow(this, QString::fromLatin1(metaObject()->className()));
}

TkvBaseForm::~TkvBaseForm() {
  setAcceptDrops(false);
  UnregisterWindow(this);
}

void TkvBaseForm::SetAcceptsFiles(bool accepts) {
  m_acceptsFiles = accepts;
  UpdateDropAcceptance();
}

void TkvBaseForm::UpdateDropAcceptance() {
  setAcceptDrops(m_acceptsFiles && AppSettings().ShellDragDrop());
}

void TkvBaseForm::FitToParent() {
  // Setting the flags re-parents the widget, which sends ParentChange again.
  if (m_fittingParent) return;
  m_fittingParent = true;
  if (parentWidget()) {
    if (windowFlags() != Qt::Widget) setWindowFlags(Qt::Widget);
    move(0, 0);
  } else if (!isWindow()) {
    setWindowFlags(Qt::Window);
  }
  m_fittingParent = false;
}

void TkvBaseForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    case PM_AFTERSHOW:
      AfterShow();
      m_firstShowPending = false;
      break;
    case PM_SETTINGSCHANGED:
      UpdateDropAcceptance();
      break;
    default:
      break;
  }
}

bool TkvBaseForm::event(QEvent* event) {
  if (TkvMessageEvent::IsProgramMessage(event)) {
    WndProc(static_cast<TkvMessageEvent*>(event)->Message);
    return true;
  }
  switch (event->type()) {
    case QEvent::Polish:
      // Every constructor has run: the class name and AcceptsFiles are final.
      Dispatcher().Rename(this, QString::fromLatin1(metaObject()->className()));
      UpdateDropAcceptance();
      break;
    case QEvent::ParentChange:
      if (!m_fittingParent) {
        FitToParent();
        // The window is made anew for its new parent, and so is its place on
        // the bus.
        UnregisterWindow(this);
        RegisterWindow(this, QString::fromLatin1(metaObject()->className()));
      }
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

void TkvBaseForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous show (restored from the task bar) did not change the
  // visibility; only a real show runs the after-show step.
  if (event->spontaneous()) return;
  if (isWindow() && !m_centred) {
    m_centred = true;
    if (const QScreen* screen = this->screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  TkvMessage afterShow;
  afterShow.Msg = PM_AFTERSHOW;
  QCoreApplication::postEvent(this, new TkvMessageEvent(afterShow));  // the queue owns it
}

void TkvBaseForm::closeEvent(QCloseEvent* event) {
  if (m_firstShowPending) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TkvBaseForm::dragEnterEvent(QDragEnterEvent* event) { AnswerDrag(event); }

void TkvBaseForm::dragMoveEvent(QDragMoveEvent* event) { AnswerDrag(event); }

void TkvBaseForm::AnswerDrag(QDropEvent* event) {
  if (DropsAccepted() && !LocalFiles(event->mimeData()).isEmpty())
    event->acceptProposedAction();
  else
    event->ignore();
}

void TkvBaseForm::dropEvent(QDropEvent* event) {
  const QStringList files = DropsAccepted() ? LocalFiles(event->mimeData()) : QStringList();
  if (files.isEmpty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  FilesDropped(files);
}
