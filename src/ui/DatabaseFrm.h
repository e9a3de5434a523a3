// The music library view: the grid over "Database", with the artist and
// album quick-filter lists on its left, the text filter, and the album-info
// strip of the focused track below it.
//
// Main thread only.
#pragma once

#include <QMimeData>
#include <QTimer>

#include <memory>

#include "ui/BaseDataFrm.h"
#include "ui/LibraryParts_kv.h"
#include "ui/LibraryViewIntf_kv.h"

class TkvDataBaseForm : public TkvBaseDataForm,
                        public IkvNewStatus,
                        public IkvTextFilter,
                        public IkvAlbumPreview,
                        public IkvQuickFilter {
  Q_OBJECT
  Q_INTERFACES(IkvNewStatus IkvTextFilter IkvAlbumPreview IkvQuickFilter)

 public:
  static constexpr const char* SettingsSection = "DataBaseForm";
  static constexpr int FiltersMinimumWidth = 190;
  static constexpr int AlbumInfoHeight = 60;
  static constexpr int AlbumInfoMaximumHeight = 150;

  explicit TkvDataBaseForm(QWidget* parent = nullptr);
  ~TkvDataBaseForm() override;

  void SetupColumns() override;
  QString ViewCaption() const override;
  QString SettingsKey() const override;
  QString EmptyText() const override;

  // IkvNewStatus
  bool SelectionHasNewStatus() const override;
  void ClearNewStatus() override;
  // IkvTextFilter
  QString FilterText() const override;
  void SetFilterText(const QString& text) override;
  // IkvAlbumPreview
  bool AlbumPreviewShown() const override { return m_albumPreview; }
  void SetAlbumPreviewShown(bool shown) override;
  // IkvQuickFilter
  bool QuickFilterShown() const override { return m_quickFilter; }
  void SetQuickFilterShown(bool shown) override;

  TkvQuickFilterPanel* pnlFilters() const { return m_pnlFilters; }
  TkvAlbumInfoStrip* pnlBottom() const { return m_pnlBottom; }
  TkvToggleSplitter* spltFilters() const { return m_spltFilters; }
  TkvToggleSplitter* splitAlbumInfo() const { return m_splitAlbumInfo; }
  const TkvLibraryFilterState& FilterState() const { return m_pnlFilters->State(); }
  // What a drag of the quick lists carries: the rows of this view.
  std::unique_ptr<QMimeData> RowsMimeData() const;

 protected:
  void ContributeFilter(TkvRowFilter& filter) const override;
  void FillPopupMenu(QMenu& menu) override;
  void showEvent(QShowEvent* event) override;

 private:
  void QuickFilterChosen();
  void LibraryChangedInStructure();
  // A drag from a quick-filter list: the rows stand for every track the
  // library shows.
  void DragFromQuickList(bool fromArtists);

  TkvDataBaseFormSettings m_viewSettings;
  TkvToggleSplitter* m_splitAlbumInfo;
  TkvToggleSplitter* m_spltFilters;
  TkvQuickFilterPanel* m_pnlFilters;
  TkvAlbumInfoStrip* m_pnlBottom;
  // Many structure changes in a row rebuild the lists once.
  QTimer m_rebuildTimer;
  bool m_quickFilter = false;
  bool m_albumPreview = true;
};
