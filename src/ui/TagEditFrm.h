// The tag editor: a narrow panel beside the library views that shows the
// tracks selected in the active list view and edits one or many of them at
// once. With several tracks a field shows a value (its box ticked) only when
// every track has it; saving changes only the fields the person touched, on
// every selected track, and the tag save job then writes the files in the
// order of the selection.
//
// Main thread only. The tracks are those of the active view's list; the list
// lock is held around every change of them.
#pragma once

#include <QImage>
#include <QPointer>
#include <QStringList>

#include <array>
#include <functional>
#include <vector>

#include "ui/controls/BaseFrm.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class IkvDataView;
class TkvTrack;
class TkvTrackList;

class TkvTagEditForm : public TkvBaseForm {
  Q_OBJECT

 public:
  // The fields, in the order the panel shows them.
  enum TkvField : int { efTitle, efArtist, efAlbum, efAlbumArtist, efYear, efGenre, efRating, efTrackNo,
                        efComment, efPicture, efCount };

  explicit TkvTagEditForm(QWidget* parent = nullptr);
  ~TkvTagEditForm() override;

  // Asks to save pending edits, then shows the given tracks of list.
  void LoadSelection(TkvTrackList* list, const std::vector<TkvTrack*>& tracks);
  // The selection of the active list view (none without one).
  void LoadActiveSelection();
  void Save();
  void SaveAndNext();
  void SwapArtistAndTitle();
  void OpenFilenameWizard();
  void OpenOnlineInfo();
  void OpenTagSettings();
  // The picture to store (a null image removes it), as a drop does.
  void SetPicture(const QImage& picture);

  bool Changed() const { return m_changed; }
  const std::vector<TkvTrack*>& Tracks() const { return m_tracks; }
  int SettingsPage() const { return m_settingsPage; }
  QImage Picture() const { return m_picture; }
  bool SaveRunning() const { return m_savesRunning > 0; }

  QLabel* lblHeader() const { return m_header; }
  QCheckBox* Check(TkvField field) const { return m_checks[size_t(field)]; }
  QWidget* Editor(TkvField field) const { return m_editors[size_t(field)]; }
  QLineEdit* Edit(TkvField field) const;
  QComboBox* cbGenre() const { return m_genre; }
  QComboBox* cbRating() const { return m_rating; }
  QPlainTextEdit* edComment() const { return m_comment; }
  QLabel* imgPicture() const { return m_pictureView; }
  QPushButton* btnLoadPicture() const { return m_loadPicture; }
  QPushButton* btnClearPicture() const { return m_clearPicture; }
  QPushButton* btnSave() const { return m_save; }
  QPushButton* btnSaveNext() const { return m_saveNext; }
  QPushButton* btnSwap() const { return m_swap; }
  QPushButton* btnFilenameToTag() const { return m_filenameToTag; }
  QPushButton* btnOnlineInfo() const { return m_onlineInfo; }
  QPushButton* btnSettings() const { return m_settings; }
  QPushButton* btnClose() const { return m_close; }

  // Set by the main window: "&Online info" with the album artist (or artist),
  // the album and the tracks; the button is disabled while unset.
  std::function<void(const QString& artist, const QString& album, const std::vector<TkvTrack*>& tracks)>
      OnlineInfoRequested;
  // Set by the main window: the close button runs its "&Edit tags" command.
  std::function<void()> CloseRequested;
  // The dialogs, replaceable so that tests drive the editor without modal
  // windows: the wizard (returns when closed), the tag settings (returns the
  // page to show next time), the picture chooser (empty when cancelled).
  std::function<void(TkvTrackList* list, const std::vector<TkvTrack*>& tracks)> ShowFilenameWizard;
  std::function<int(int page)> ShowTagSettings;
  std::function<QString()> ChoosePicture;

  void AfterShow() override;
  void ActivateView() override;

 Q_SIGNALS:
  // A save's files were written (or the first that could not be was met).
  void SaveFinished();

 protected:
  void WndProc(TkvMessage& message) override;
  void FilesDropped(const QStringList& files) override;

 private:
  void BuildControls();
  void ShowTracks();
  void ClearFields();
  void SetFieldValue(TkvField field, const QString& value);
  QString FieldValue(TkvField field) const;
  void FieldEdited(TkvField field);
  void CheckToggled(TkvField field, bool on);
  void ShowPicture();
  void UpdateCommands();
  // The selected tracks still in their list, in selection order.
  std::vector<TkvTrack*> LiveTracks() const;

  TkvTrackList* m_list = nullptr;
  std::vector<TkvTrack*> m_tracks;
  QStringList m_files;  // each track's file when loaded, to know it again
  bool m_changed = false;
  bool m_loading = false;
  int m_settingsPage = 0;
  int m_savesRunning = 0;
  QImage m_picture;
  std::array<bool, efCount> m_touched{};

  QLabel* m_header = nullptr;
  std::array<QCheckBox*, efCount> m_checks{};
  std::array<QWidget*, efCount> m_editors{};
  QComboBox* m_genre = nullptr;
  QComboBox* m_rating = nullptr;
  QPlainTextEdit* m_comment = nullptr;
  QLabel* m_pictureView = nullptr;
  QPushButton* m_loadPicture = nullptr;
  QPushButton* m_clearPicture = nullptr;
  QPushButton* m_save = nullptr;
  QPushButton* m_saveNext = nullptr;
  QPushButton* m_swap = nullptr;
  QPushButton* m_filenameToTag = nullptr;
  QPushButton* m_onlineInfo = nullptr;
  QPushButton* m_settings = nullptr;
  QPushButton* m_close = nullptr;
};
