/*
 * Fills tag fields of a set of tracks from their file names and has them written to the files.
 * TakeTracks stores the tracks with their names, UpdatePreview runs the mask over those names into
 * m_rows and the table, and SaveRows applies m_rows to the tracks and hands them to
 * SaveTagsOfTracks. m_tracks, m_files and m_rows run in parallel by index, so new tracks need a
 * new preview before a save. The dialog does not own the tracks and they may be deleted while it
 * is open, so TracksStillListed checks the stored pointers before a save.
 */
#include "ui/FilenameTagWizardFrm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

#include "core/Helpers_kv.h"
#include "core/MessageBoxes_kv.h"
#include "fileio/AtomicFile.h"
#include "library/DBMaintainer_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"

// Maps a preview column to a tag number. Header captions and cells both go by this order, so a
// change here moves them together.
const int TkvFilenameTagWizardForm::ColumnFields[ColumnCount] = {mfTrackNo,     mfArtist, mfTitle, mfAlbum,
                                                                 mfAlbumArtist, mfGenre,  mfYear};

namespace {

// The index is also the digit a button adds to the mask, so the order is fixed: button 5 reads "%5
// - Trackno" and adds %5.
const char* const kVariableCaptions[MaskFieldCount] = {
    "%0 - Skip", "%1 - Artist", "%2 - Title", "%3 - Album", "%4 - Genre", "%5 - Trackno", "%6 - Year",
    "%7 - Album Artist",
};

}  // namespace

// Looks each pointer up among the list's own before following it, as a deleted track must not be
// read. The lock covers both the lookup and the comparison of file names. A null list gives an
// empty result.
std::vector<TkvTrack*> TracksStillListed(const TkvTrackList* list, const std::vector<TkvTrack*>& tracks,
                                         const QStringList& files) {
  std::vector<TkvTrack*> out;
  if (!list) return out;
  TkvListLocker lock;
  std::unordered_set<const TkvTrack*> listed;
  for (int i = 0; i < list->Count(); ++i) listed.insert(list->Get(i));
  for (size_t i = 0; i < tracks.size() && qsizetype(i) < files.size(); ++i)
    if (listed.count(tracks[i]) && tracks[i]->FileName() == files.at(qsizetype(i))) out.push_back(tracks[i]);
  return out;
}

// The message needs a failed file plus at least one written or pending. With one failed, two
// written and none pending it names the failed file and lists the two; a failure on its own adds
// nothing here. done is called in either case, after the message.
void SaveTagsOfTracks(TkvTrackList& list, const std::vector<TkvTrack*>& tracks, std::function<void()> done) {
  DBMaintainer().SaveTracksNow(list, tracks, [done = std::move(done)](const TkvTagSaveOutcome& outcome) {
    // The failed file's own error was shown by the writer; with other files
    // in the save the person also learns which of them hold the new tags.
    if (!outcome.Failed.isEmpty() && (!outcome.Written.isEmpty() || !outcome.Pending.isEmpty())) {
      const QString lines = QStringLiteral("\r\n");
      QString text = QStringLiteral("The tags of %1 could not be saved; the file is unchanged.").arg(outcome.Failed);
      if (!outcome.Written.isEmpty())
        text += QStringLiteral("\r\n\r\nSaved (%1):\r\n").arg(outcome.Written.size()) + outcome.Written.join(lines);
      if (!outcome.Pending.isEmpty())
        text += QStringLiteral("\r\n\r\nNot saved yet, tried again later (%1):\r\n").arg(outcome.Pending.size()) +
                outcome.Pending.join(lines);
      ShowError(text);
    }
    if (done) done();
  });
}

TkvFilenameTagWizardForm::TkvFilenameTagWizardForm(TkvTrackList* list, std::vector<TkvTrack*> tracks, QWidget* parent)
    : QDialog(parent), m_list(list) {
  TakeTracks(std::move(tracks));
  setObjectName(QStringLiteral("FilenameTagWizardForm"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);  // owned by this dialog from here on

  auto* maskRow = new QHBoxLayout;
  auto* maskLabel = new QLabel(QStringLiteral("&Mask:"), this);
  m_mask = new QComboBox(this);
  m_mask->setEditable(true);
  // AddMask decides what joins the list, so the combo box must not insert typed text by itself on
  // Enter.
  m_mask->setInsertPolicy(QComboBox::NoInsert);
  m_mask->setAccessibleName(QStringLiteral("Mask"));
  m_mask->setMinimumWidth(250);
  maskLabel->setBuddy(m_mask);
  m_deleteMask = new QPushButton(QStringLiteral("-"), this);
  m_deleteMask->setAccessibleName(QStringLiteral("Delete mask"));
  m_deleteMask->setToolTip(QStringLiteral("Delete the selected mask"));
  maskRow->addWidget(maskLabel);
  maskRow->addWidget(m_mask, 1);
  maskRow->addWidget(m_deleteMask);
  layout->addLayout(maskRow);

  auto* variables = new QGridLayout;
  for (int f = 0; f < MaskFieldCount; ++f) {
    auto* b = new QPushButton(QString::fromLatin1(kVariableCaptions[f]), this);
    b->setFlat(true);
    b->setAccessibleName(QString::fromLatin1(kVariableCaptions[f]));
    b->setToolTip(QStringLiteral("Add %%1 to the mask").arg(f));
    m_variables[f] = b;
    variables->addWidget(b, f / 4, f % 4);
    connect(b, &QPushButton::clicked, this, [this, f] {
      m_mask->setEditText(m_mask->currentText() + QLatin1Char('%') + QString::number(f));
    });
  }
  layout->addLayout(variables);

  auto* options = new QHBoxLayout;
  m_includePath = new QCheckBox(QStringLiteral("Include path in filename"), this);
  m_underscores = new QCheckBox(QStringLiteral("Underscores to spaces"), this);
  options->addWidget(m_includePath);
  options->addWidget(m_underscores);
  options->addStretch();
  layout->addLayout(options);

  auto* fileRow = new QHBoxLayout;
  m_fileName = new QLineEdit(this);
  m_fileName->setReadOnly(true);
  m_fileName->setAccessibleName(QStringLiteral("File name"));
  m_previous = new QPushButton(QStringLiteral("<"), this);
  m_previous->setAccessibleName(QStringLiteral("Previous file"));
  m_next = new QPushButton(QStringLiteral(">"), this);
  m_next->setAccessibleName(QStringLiteral("Next file"));
  fileRow->addWidget(m_fileName, 1);
  fileRow->addWidget(m_previous);
  fileRow->addWidget(m_next);
  layout->addLayout(fileRow);

  m_preview = new QTableWidget(0, ColumnCount, this);
  QStringList captions;
  for (int field : ColumnFields) captions << TkvFilenameMask::FieldCaption(field);
  m_preview->setHorizontalHeaderLabels(captions);
  m_preview->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_preview->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_preview->setSelectionMode(QAbstractItemView::SingleSelection);
  m_preview->verticalHeader()->hide();
  m_preview->setAccessibleName(QStringLiteral("Preview"));
  layout->addWidget(m_preview, 1);

  auto* buttons = new QHBoxLayout;
  m_save = new QPushButton(QStringLiteral("&Save"), this);
  m_save->setAccessibleName(QStringLiteral("Save"));
  m_saveNext = new QPushButton(QStringLiteral("Save and &Next"), this);
  m_saveNext->setAccessibleName(QStringLiteral("Save and Next"));
  m_close = new QPushButton(QStringLiteral("Close"), this);
  m_close->setAccessibleName(QStringLiteral("Close"));
  m_save->setAutoDefault(false);
  m_saveNext->setAutoDefault(false);
  m_close->setAutoDefault(false);
  buttons->addStretch();
  buttons->addWidget(m_save);
  buttons->addWidget(m_saveNext);
  buttons->addWidget(m_close);
  layout->addLayout(buttons);

  // Connected only after the widgets exist: the first mask that LoadMasks adds to the empty combo
  // box becomes its text and so runs UpdatePreview, which reads the check boxes and fills the
  // table.
  connect(m_mask, &QComboBox::editTextChanged, this, &TkvFilenameTagWizardForm::UpdatePreview);
  // A mask confirmed with Enter, or saved with, joins the list.
  connect(m_mask->lineEdit(), &QLineEdit::returnPressed, this, [this] { AddMask(m_mask->currentText()); });
  connect(m_deleteMask, &QPushButton::clicked, this, &TkvFilenameTagWizardForm::DeleteMask);
  connect(m_includePath, &QCheckBox::toggled, this, &TkvFilenameTagWizardForm::UpdatePreview);
  connect(m_underscores, &QCheckBox::toggled, this, &TkvFilenameTagWizardForm::UpdatePreview);
  connect(m_previous, &QPushButton::clicked, this, [this] { ShowTrack(m_current - 1); });
  connect(m_next, &QPushButton::clicked, this, [this] { ShowTrack(m_current + 1); });
  connect(m_preview, &QTableWidget::cellClicked, this, [this](int row, int) { ShowTrack(row); });
  connect(m_save, &QPushButton::clicked, this, &TkvFilenameTagWizardForm::Save);
  connect(m_saveNext, &QPushButton::clicked, this, &TkvFilenameTagWizardForm::SaveAndNext);
  connect(m_close, &QPushButton::clicked, this, &QDialog::accept);

  LoadMasks();
  m_mask->setEditText(m_mask->count() > 0 ? m_mask->itemText(0) : QString());
  resize(700, 450);
  UpdateCaption();
  // Run in any case, as setting a text that is already there emits no signal.
  UpdatePreview();
  ShowTrack(0);
}

TkvFilenameTagWizardForm::~TkvFilenameTagWizardForm() = default;

QString TkvFilenameTagWizardForm::MasksFile() { return ProgramFolder() + QLatin1String("data/FilenameMasks.txt"); }

void TkvFilenameTagWizardForm::LoadMasks() {
  QFile file(MasksFile());
  if (!file.open(QIODevice::ReadOnly)) return;  // none kept yet
  const QString text = QString::fromUtf8(file.readAll());
  // Splitting at the line feed and dropping carriage returns reads both kinds of line ending.
  // Blank lines and repeats are skipped, and the first copy keeps its place.
  for (QString line : text.split(QLatin1Char('\n'))) {
    line.remove(QLatin1Char('\r'));
    if (!line.isEmpty() && m_mask->findText(line, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0)
      m_mask->addItem(line);
  }
}

// Rewrites the whole file from the combo box, so a deleted mask disappears from it too.
void TkvFilenameTagWizardForm::SaveMasks() {
  const QString path = MasksFile();
  QDir().mkpath(QFileInfo(path).absolutePath());
  QByteArray data;
  for (const QString& mask : Masks()) data += mask.toUtf8() + "\r\n";
  QString error;
  if (!kvio::WriteFileAtomically(path, data, &error))
    ShowError(QStringLiteral("The masks cannot be saved in %1: %2").arg(path, error));
}

QStringList TkvFilenameTagWizardForm::Masks() const {
  QStringList out;
  for (int i = 0; i < m_mask->count(); ++i) out << m_mask->itemText(i);
  return out;
}

void TkvFilenameTagWizardForm::AddMask(const QString& mask) {
  if (mask.isEmpty() || m_mask->findText(mask, Qt::MatchFixedString | Qt::MatchCaseSensitive) >= 0) return;
  // Adding to an empty combo box selects the new item and replaces what was typed, so the text is
  // put back afterwards.
  const QString text = m_mask->currentText();
  m_mask->addItem(mask);
  m_mask->setEditText(text);
}

void TkvFilenameTagWizardForm::DeleteMask() {
  const int index = m_mask->findText(m_mask->currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive);
  if (index >= 0) m_mask->removeItem(index);
}

// accept, reject and closing the window all come through here, so the masks are kept even when the
// dialog is cancelled.
void TkvFilenameTagWizardForm::done(int result) {
  SaveMasks();
  QDialog::done(result);
}

void TkvFilenameTagWizardForm::UpdateCaption() {
  setWindowTitle(QStringLiteral("Filename to tag wizard - ") + QString::number(m_tracks.size()) +
                 QStringLiteral(" file(s) selected"));
}

// Pairs m_files[i] with m_tracks[i], reading the names under the list lock. m_current and the
// preview still belong to the old tracks until the caller refreshes them.
void TkvFilenameTagWizardForm::TakeTracks(std::vector<TkvTrack*> tracks) {
  m_tracks = std::move(tracks);
  m_files.clear();
  TkvListLocker lock;
  for (const TkvTrack* track : m_tracks) m_files << track->FileName();
}

void TkvFilenameTagWizardForm::UpdatePreview() {
  const TkvFilenameMask mask(m_mask->currentText());
  const bool includePath = m_includePath->isChecked();
  const bool underscores = m_underscores->isChecked();
  // The files as taken: a track deleted meanwhile is not looked into.
  const QStringList& files = m_files;
  m_rows.clear();
  m_preview->setRowCount(int(files.size()));
  for (int row = 0; row < files.size(); ++row) {
    m_rows.push_back(mask.Match(files.at(row), includePath, underscores));
    for (int column = 0; column < ColumnCount; ++column) {
      // The values are indexed by tag number, not by column. setItem deletes the item that was in
      // the cell before.
      auto* item = new QTableWidgetItem(m_rows.back()[size_t(ColumnFields[column])]);
      m_preview->setItem(row, column, item);  // owned by the table
    }
  }
  UpdateButtons();
}

// With three tracks and m_current at 2, Next is off and Previous on. Save and Next needs exactly
// one track, the same condition that SaveAndNext checks.
void TkvFilenameTagWizardForm::UpdateButtons() {
  const bool rows = !m_tracks.empty() && m_preview->rowCount() > 0;
  m_save->setEnabled(rows);
  m_saveNext->setEnabled(rows && m_tracks.size() == 1);
  m_previous->setEnabled(m_current > 0);
  m_next->setEnabled(m_current + 1 < int(m_tracks.size()));
}

// A number out of range goes to the nearest end: Previous at 0 stays at 0, and index 3 of three
// tracks becomes 2. The empty case has to return first, as std::clamp would get an upper bound of
// -1 below its lower bound of 0.
void TkvFilenameTagWizardForm::ShowTrack(int index) {
  if (m_tracks.empty()) {
    m_fileName->clear();
    UpdateButtons();
    return;
  }
  m_current = std::clamp(index, 0, int(m_tracks.size()) - 1);
  m_fileName->setText(m_files.at(m_current));
  UpdateButtons();
}

// True means that the save was handed on, not that the files are written; SaveFinished reports
// that. False means that nothing was applied or started.
bool TkvFilenameTagWizardForm::SaveRows() {
  if (!m_list || m_tracks.empty() || m_rows.size() != m_tracks.size()) return false;
  AddMask(m_mask->currentText());
  std::vector<TkvTrack*> saved;
  {
    TkvListUpdate update(*m_list);
    const std::vector<TkvTrack*> live = TracksStillListed(m_list, m_tracks, m_files);
    const std::unordered_set<const TkvTrack*> listed(live.begin(), live.end());
    // Walks m_tracks rather than the possibly shorter live list to keep the index right for
    // m_rows: with A, B and C taken and B deleted since, C still gets row 2.
    for (size_t i = 0; i < m_tracks.size(); ++i) {
      if (!listed.count(m_tracks[i])) continue;
      TkvFilenameMask::Apply(*m_tracks[i], m_rows[i]);
      saved.push_back(m_tracks[i]);
    }
  }
  // The save may finish after the dialog is gone; the QPointer is then null and no signal is sent.
  QPointer<TkvFilenameTagWizardForm> self(this);
  SaveTagsOfTracks(*m_list, saved, [self] {
    if (self) Q_EMIT self->SaveFinished();
  });
  return true;
}

void TkvFilenameTagWizardForm::Save() { SaveRows(); }

void TkvFilenameTagWizardForm::SaveAndNext() {
  if (m_tracks.size() != 1) return;
  if (TracksStillListed(m_list, m_tracks, m_files).empty()) return;
  // Asked for before the save, so the new tags have no say in which track comes next.
  TkvTrack* next = PublicData().NextInView(m_tracks.front());
  // SaveRows stands first so that a track with none after it is saved too; the dialog then stays
  // on it.
  if (!SaveRows() || !next) return;
  TakeTracks({next});
  UpdateCaption();
  UpdatePreview();
  ShowTrack(0);
}
