// The filename-to-tag wizard: derives tag fields of the tracks the tag
// editor passes from their file names (or full paths) by a mask such as
// "%5 - %1 - %2", shows what each track would get in a preview table and sets
// exactly that. The rule itself is TkvFilenameMask, which kvtool uses too.
//
// Modal, main thread only. The masks typed are kept, one a line, in
// data/FilenameMasks.txt of the program folder.
#pragma once

#include <QDialog>
#include <QStringList>

#include <functional>
#include <vector>

#include "tags/FilenameMask_kv.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
class TkvTrack;
class TkvTrackList;
struct TkvTagSaveOutcome;

class TkvFilenameTagWizardForm : public QDialog {
  Q_OBJECT

 public:
  // The preview's columns, each with its tag number.
  static constexpr int ColumnCount = 7;
  static const int ColumnFields[ColumnCount];

  TkvFilenameTagWizardForm(TkvTrackList* list, std::vector<TkvTrack*> tracks, QWidget* parent = nullptr);
  ~TkvFilenameTagWizardForm() override;

  // Where the typed masks are kept.
  static QString MasksFile();

  void Save();
  void SaveAndNext();
  void ShowTrack(int index);
  void AddMask(const QString& mask);
  void DeleteMask();

  const std::vector<TkvTrack*>& Tracks() const { return m_tracks; }
  int CurrentTrack() const { return m_current; }
  QStringList Masks() const;

  QComboBox* cbMask() const { return m_mask; }
  QPushButton* btnDeleteMask() const { return m_deleteMask; }
  QCheckBox* chkIncludePath() const { return m_includePath; }
  QCheckBox* chkUnderscores() const { return m_underscores; }
  QPushButton* VariableButton(int field) const { return m_variables[field]; }
  QLineEdit* edFileName() const { return m_fileName; }
  QPushButton* btnPrevious() const { return m_previous; }
  QPushButton* btnNext() const { return m_next; }
  QTableWidget* grdPreview() const { return m_preview; }
  QPushButton* btnSave() const { return m_save; }
  QPushButton* btnSaveNext() const { return m_saveNext; }
  QPushButton* btnClose() const { return m_close; }

  void done(int result) override;

 Q_SIGNALS:
  // The files of a save were written (or the first that could not be was met).
  void SaveFinished();

 private:
  void LoadMasks();
  void SaveMasks();
  void UpdatePreview();
  void UpdateCaption();
  void UpdateButtons();
  void TakeTracks(std::vector<TkvTrack*> tracks);
  bool SaveRows();

  TkvTrackList* m_list;
  std::vector<TkvTrack*> m_tracks;
  QStringList m_files;  // each track's file when taken, to know it again
  std::vector<TkvMaskValues> m_rows;  // what each track gets, as previewed
  int m_current = 0;

  QComboBox* m_mask = nullptr;
  QPushButton* m_deleteMask = nullptr;
  QCheckBox* m_includePath = nullptr;
  QCheckBox* m_underscores = nullptr;
  QPushButton* m_variables[MaskFieldCount] = {};
  QLineEdit* m_fileName = nullptr;
  QPushButton* m_previous = nullptr;
  QPushButton* m_next = nullptr;
  QTableWidget* m_preview = nullptr;
  QPushButton* m_save = nullptr;
  QPushButton* m_saveNext = nullptr;
  QPushButton* m_close = nullptr;
};

// The tracks still in list, in the given order: a track deleted since (its
// place in memory maybe reused by another) is left out. files holds each
// track's file as it was when the track was taken.
std::vector<TkvTrack*> TracksStillListed(const TkvTrackList* list, const std::vector<TkvTrack*>& tracks,
                                         const QStringList& files);

// Writes the tracks' pending tags now through the tag save job and, when a
// file could not be written while others were in the same save, tells the
// person which files hold the new tags and which still wait. done (may be
// empty) runs afterwards on the main thread.
void SaveTagsOfTracks(TkvTrackList& list, const std::vector<TkvTrack*>& tracks, std::function<void()> done);
