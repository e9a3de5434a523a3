/*
 * Shows a running file search in a small window and gives the user a way to stop it. The lookout's
 * signals drive it: counts and folders go straight to the labels, and the end signal closes the
 * window. Cancel, closing the window and the end of the search each lead to deleteLater, so
 * whoever called ShowFor must not delete the form. The full folder path stays in m_folder, and the
 * label gets a shortened copy made again at each resize.
 */
#include "ui/SearchProgressFrm.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <memory>

#include "library/FileLookout_kv.h"
#include "ui/ProgressFrm.h"

// The labels and the button are members that also have the form as parent. They are destroyed
// before the base class deletes its children, and leave the parent's list as they go, so none is
// deleted twice.
TkvSearchProgressForm::TkvSearchProgressForm(TkvFileLookout& lookout)
    : m_lookout(lookout),
      m_foundLabel(QLatin1String(kvSearchTexts::FoundLabel), this),
      m_foundValue(QStringLiteral("0"), this),
      m_folderLabel(QLatin1String(kvSearchTexts::FolderLabel), this),
      m_folderValue(this),
      m_explanation(QLatin1String(kvSearchTexts::Explanation), this),
      m_cancel(QLatin1String(kvSearchTexts::CancelButton), this) {
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
  setWindowTitle(QLatin1String(kvSearchTexts::Caption));

  auto* layout = new QVBoxLayout(this);  // owned by the form
  auto* grid = new QGridLayout();        // owned by layout
  layout->addLayout(grid);
  grid->addWidget(&m_foundLabel, 0, 0);
  grid->addWidget(&m_foundValue, 0, 1);
  grid->addWidget(&m_folderLabel, 1, 0);
  grid->addWidget(&m_folderValue, 1, 1);
  grid->setColumnStretch(1, 1);
  m_explanation.setWordWrap(true);
  layout->addWidget(&m_explanation);
  layout->addWidget(&m_cancel, 0, Qt::AlignRight);

  // The value labels are named after their captions for screen readers.
  m_foundValue.setAccessibleName(m_foundLabel.text());
  m_folderValue.setAccessibleName(m_folderLabel.text());
  m_folderValue.setMinimumWidth(300);
  // With the Ignored policy a long path can't widen the window; the text is cut to the label
  // instead.
  m_folderValue.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  m_cancel.setAccessibleName(m_cancel.text());
  m_cancel.setFocusPolicy(Qt::StrongFocus);
  m_cancel.setDefault(true);
  setFocusProxy(&m_cancel);
  resize(460, sizeHint().height());

  connect(&m_cancel, &QPushButton::clicked, this, &TkvSearchProgressForm::Cancel);
  connect(&lookout, &TkvFileLookout::CountChanged, this,
          [this](int, const QString& text) { ShowCount(text); });
  connect(&lookout, &TkvFileLookout::FolderChanged, this, &TkvSearchProgressForm::ShowFolder);
  connect(&lookout, &TkvFileLookout::SearchFinished, this, &TkvSearchProgressForm::SearchEnded);
  // A search already running has sent signals this window missed, so its present count and folder
  // are fetched here.
  ShowCount(lookout.Searching() ? lookout.CountText() : QStringLiteral("0"));
  if (lookout.Searching()) ShowFolder(lookout.Folder());
}

TkvSearchProgressForm::~TkvSearchProgressForm() = default;

TkvSearchProgressForm* TkvSearchProgressForm::ShowFor(TkvFileLookout& lookout, QWidget* owner) {
  // The pointer owns the form only until it is shown; m_owner must be set before show(), because
  // showEvent reads it.
  auto form = std::make_unique<TkvSearchProgressForm>(lookout);
  form->m_owner = owner;
  form->show();
  form->m_cancel.setFocus();
  return form.release();  // frees itself when the search ends or it closes
}

void TkvSearchProgressForm::showEvent(QShowEvent* event) {
  TkvBaseForm::showEvent(event);
  CentreOver(*this, m_owner);
}

void TkvSearchProgressForm::ShowCount(const QString& text) { m_foundValue.setText(text); }

void TkvSearchProgressForm::ShowFolder(const QString& folder) {
  m_folder = folder;
  m_folderValue.setToolTip(folder);
  ElideFolder();
}

void TkvSearchProgressForm::ElideFolder() {
  // Before the first layout the label's width may mean nothing, so at least the minimum of 300 is
  // used.
  const int width = qMax(m_folderValue.width(), m_folderValue.minimumWidth());
  m_folderValue.setText(m_folderValue.fontMetrics().elidedText(m_folder, Qt::ElideMiddle, width));
}

void TkvSearchProgressForm::resizeEvent(QResizeEvent* event) {
  TkvBaseForm::resizeEvent(event);
  ElideFolder();
}

void TkvSearchProgressForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Cancel();
    return;
  }
  TkvBaseForm::keyPressEvent(event);
}

// Closing the window in any way stops the search; what was found stays.
void TkvSearchProgressForm::closeEvent(QCloseEvent* event) {
  // If the lookout reports its end from inside Cancel, SearchEnded calls deleteLater as well; Qt
  // still deletes the form once.
  m_lookout.Cancel();
  event->accept();
  deleteLater();
}

void TkvSearchProgressForm::Cancel() {
  m_lookout.Cancel();
  hide();
  deleteLater();
}

void TkvSearchProgressForm::SearchEnded() {
  hide();
  deleteLater();
}
