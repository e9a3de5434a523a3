// The base of the program's windows: it ties a window to the message bus, to
// files dropped from the file manager and to the host it is shown in.
//
// A form is registered on the bus from construction until it is destroyed, and
// program messages broadcast to it arrive in WndProc on the main thread. It is
// "first show pending" until the step after its first show has run, and it
// refuses to close until then. Closed, it is freed (Qt::WA_DeleteOnClose); a
// subclass that outlives its closing clears that attribute.
#pragma once

#include <QStringList>
#include <QWidget>
#include <QtPlugin>

#include <memory>

#include "core/Messages_kv.h"

// What a host (the main window) tells the view it shows.
class IkvBaseForm {
 public:
  virtual ~IkvBaseForm() = default;
  // The view is now on screen.
  virtual void ActivateView() = 0;
  // The view leaves the screen.
  virtual void DeactivateView() = 0;
};
#define IkvBaseForm_iid "{f7f63d21-4b2a-4a83-baa4-3861e7491844}"
Q_DECLARE_INTERFACE(IkvBaseForm, IkvBaseForm_iid)

class TkvBaseForm : public QWidget, public IkvBaseForm {
  Q_OBJECT
  Q_INTERFACES(IkvBaseForm)

 public:
  // With a parent the form is a child widget at 0, 0 of it; without one it is
  // a window of its own, centred on the screen when first shown.
  explicit TkvBaseForm(QWidget* parent = nullptr);
  ~TkvBaseForm() override;

  bool FirstShowPending() const { return m_firstShowPending; }
  bool AcceptsFiles() const { return m_acceptsFiles; }
  // Whether file drops are taken now: AcceptsFiles and the ShellDragDrop
  // setting, as of the last PM_SETTINGSCHANGED.
  bool DropsAccepted() const { return acceptDrops(); }

  // Runs after every show, from the event loop; empty here.
  virtual void AfterShow() {}
  void ActivateView() override {}
  void DeactivateView() override {}

 protected:
  // Subclasses that take files set this in their constructor.
  void SetAcceptsFiles(bool accepts);

  // Handles one program message from the bus. The base handles PM_AFTERSHOW
  // and PM_SETTINGSCHANGED; a subclass passes the rest on to it.
  virtual void WndProc(TkvMessage& message);

  // What a drop does is the subclass's: it receives the local files dropped
  // on it, in the order the file manager gave them. Empty here.
  virtual void FilesDropped(const QStringList& files) { Q_UNUSED(files); }

  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void UpdateDropAcceptance();
  void AnswerDrag(QDropEvent* event);
  void FitToParent();

  bool m_firstShowPending = true;
  bool m_acceptsFiles = false;
  bool m_centred = false;
  bool m_fittingParent = false;
};

// Makes a form of class T owned by and shown inside host; the host frees it.
// In Qt the owner is the parent, so one step makes the host both.
template <class T>
T* CreateHostedForm(QWidget* host) {
  auto form = std::make_unique<T>(host);
  form->setVisible(true);
  return form.release();  // owned by host from here on
}
