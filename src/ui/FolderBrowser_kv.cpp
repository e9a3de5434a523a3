#include "ui/FolderBrowser_kv.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <memory>

TkvFolderBrowser::TkvFolderBrowser(QWidget* owner) : m_owner(owner) {}

TkvFolderBrowser::~TkvFolderBrowser() = default;

QPushButton* TkvFolderBrowser::OkButton() const {
  if (!m_dialog) return nullptr;
  const auto* box = m_dialog->findChild<QDialogButtonBox*>();
  if (!box) return nullptr;
  if (QPushButton* open = box->button(QDialogButtonBox::Open)) return open;
  return box->button(QDialogButtonBox::Ok);
}

bool TkvFolderBrowser::Execute() {
  QFileDialog dialog(m_owner, Title, Folder);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // Only Qt's own dialog lets the caller's check hold OK back.
  if (OnChangeFolder) dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  m_dialog = &dialog;
  m_okAllowed = true;
  m_heldBack = false;
  if (OnChangeFolder) {
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
      auto status = std::make_unique<QLabel>(&dialog);
      status->setObjectName(QStringLiteral("statusText"));
      status->setAccessibleName(QStringLiteral("Status"));
      status->setVisible(false);
      m_status = status.get();
      grid->addWidget(status.release(), grid->rowCount(), 0, 1, grid->columnCount());  // the layout owns it
    }
    if (QPushButton* ok = OkButton()) ok->installEventFilter(this);
    connect(&dialog, &QFileDialog::currentChanged, this, [this, &dialog](const QString& path) {
      // Nothing highlighted: OK takes the folder being shown.
      FolderChanged(path.isEmpty() ? dialog.directory().absolutePath() : path);
    });
    connect(&dialog, &QFileDialog::directoryEntered, this, &TkvFolderBrowser::FolderChanged);
    // Moves that the dialog does not announce (its side bar, back and
    // forward, a program setting the folder) all change its model's root.
    if (auto* model = dialog.findChild<QFileSystemModel*>())
      connect(model, &QFileSystemModel::rootPathChanged, this, &TkvFolderBrowser::FolderChanged);
    FolderChanged(QDir(Folder).absolutePath());
  }
  const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  if (chosen) Folder = QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
  m_dialog = nullptr;
  m_status = nullptr;
  return chosen;
}

void TkvFolderBrowser::FolderChanged(const QString& folder) {
  int enabledOK = 1;
  QString statusText;
  OnChangeFolder(folder, enabledOK, statusText);
  m_okAllowed = enabledOK != 0;
  if (m_status) {
    m_status->setText(statusText);
    m_status->setVisible(!statusText.isEmpty());
  }
  ApplyOk();
}

void TkvFolderBrowser::ApplyOk() {
  QPushButton* ok = OkButton();
  if (!ok) return;
  m_applying = true;
  if (!m_okAllowed && ok->isEnabled()) {
    ok->setEnabled(false);
    m_heldBack = true;
  } else if (m_okAllowed && m_heldBack) {
    // Held back by the check before, not by the dialog's own rules.
    ok->setEnabled(true);
    m_heldBack = false;
  }
  m_applying = false;
}

// The dialog enables OK by its own rules as the user moves; the caller's
// check can only hold it back.
bool TkvFolderBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::EnabledChange && !m_applying && watched == OkButton()) ApplyOk();
  return QObject::eventFilter(watched, event);
}
