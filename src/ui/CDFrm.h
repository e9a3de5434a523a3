// The CD view: the audio CD in the chosen drive as the list "CD", its titles
// looked up in a CDDB server when a disc comes in.
//
// A drive is a device or a CUE/BIN image (the audio layer's drive list). A
// 200 ms timer asks after the selected drive while the view is shown; the
// drive is read on a worker thread, since a drive spinning up can take
// seconds, and the lookup runs on the network layer's event loop, so the
// window never waits for either. A new disc in the drive (one with other
// table of contents than the listed one) is listed again.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <vector>

#include "ui/BaseDataFrm.h"

class TCDDBConnect;

// "Multiple matches found": the entries of a multiple-match answer, one to
// choose; OK only while one is selected.
class TCDDBMultipleMatchesForm : public QDialog {
  Q_OBJECT

 public:
  TCDDBMultipleMatchesForm(const QStringList& entries, QWidget* parent);
  ~TCDDBMultipleMatchesForm() override;

  // The selected entry's position, or -1.
  int Chosen() const {
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    return selected.isEmpty() ? -1 : m_list->row(selected.first());
  }
  QListWidget* List() const { return m_list; }
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* CancelButton() const { return m_cancel; }

 private:
  QListWidget* m_list;
  QPushButton* m_ok;
  QPushButton* m_cancel;
};

// The drop-down of drives; it tells when its list opens and closes.
class TkvDriveComboBox : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;
  void showPopup() override;
  void hidePopup() override;

 Q_SIGNALS:
  void PopupShown();
  void PopupHidden();
};

// What the worker learnt of a drive.
struct TkvDriveState {
  bool DoorOpen = false;
  bool Ready = false;
  QString Query;  // the CDDB query string: stands for the disc's identity
};

// A disc as read for listing.
struct TkvDiscContents {
  int TrackCount = -1;
  std::vector<qint64> Lengths;  // decoded bytes per track; -1 for a data track
  QString Query;
};

// A drive as listed.
struct TkvDriveEntry {
  QString Path;
  QString Description;
};

class TkvCDForm : public TkvBaseDataForm {
  Q_OBJECT
  // Start-up play waits for it while the CD view is the main panel.
  Q_PROPERTY(bool discRead READ DiscRead)

 public:
  static constexpr int TimerInterval = 200;

  explicit TkvCDForm(QWidget* parent = nullptr);
  ~TkvCDForm() override;

  void SetupColumns() override;
  QString ViewCaption() const override { return QStringLiteral("CD"); }
  QString SettingsKey() const override { return QStringLiteral("CDForm"); }
  QString EmptyText() const override { return QStringLiteral("<No CD tracks available>"); }
  bool AsksBeforeDelete() const override { return false; }

  void ActivateView() override;

  // The view has found out what the selected drive holds at least once since
  // it was first shown: it listed the disc (with its lookup done), or found
  // no disc, or no drive. Start-up play waits for this.
  bool DiscRead() const { return m_discRead; }

  QComboBox* DriveBox() const { return m_drives; }
  QLabel* StatusLabel() const { return m_status; }
  QTimer* DriveTimer() { return &m_timer; }
  // The client of the running lookup, or none.
  TCDDBConnect* RunningLookup() const { return m_cddb.get(); }
  // The open choice among several matches, or none.
  TCDDBMultipleMatchesForm* MatchesDialog() const { return m_matches; }

  // The drive list's texts for one drive, and a track's file name.
  static QString DriveText(const TkvDriveEntry& drive);
  static QString TrackFileName(const QString& drivePath, int number);

 protected:
  void FillPopupMenu(QMenu& menu) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void FillDriveList();
  void DrivesListed();
  void UpdateTimer();
  void Tick();
  void DriveProbed();
  void StartFilling();
  void DiscContentsRead();
  void LookupDone(bool found);
  void AppendTracks(bool found);
  void ClearList();
  void DriveChanged();
  QString DrivePath() const;

  TkvDriveComboBox* m_drives = nullptr;
  QLabel* m_status = nullptr;
  QTimer m_timer;
  std::unique_ptr<TCDDBConnect> m_cddb;
  TCDDBMultipleMatchesForm* m_matches = nullptr;  // owned by this form while open
  std::vector<TkvDriveEntry> m_driveList;
  QFutureWatcher<std::vector<TkvDriveEntry>> m_listWatcher;
  QFutureWatcher<TkvDriveState> m_probeWatcher;
  QFutureWatcher<TkvDiscContents> m_readWatcher;
  TkvDiscContents m_disc;     // the disc being listed
  QString m_listedQuery;      // the disc the list was filled from
  int m_driveIndex = -1;      // the drive being probed or listed
  bool m_drivesRequested = false;
  bool m_drivesListed = false;
  bool m_popupOpen = false;
  bool m_filling = false;
  bool m_discRead = false;
};
