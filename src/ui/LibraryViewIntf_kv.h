// What the main window and the command set see of the music library view
// besides its grid: the New mark of its selection, the filter text, the
// album-info strip and the quick-filter lists. Windows ask a view for them
// with qobject_cast.
#pragma once

#include <QString>
#include <QtPlugin>

class IkvNewStatus {
 public:
  virtual ~IkvNewStatus() = default;
  // Whether any selected track is marked New.
  virtual bool SelectionHasNewStatus() const = 0;
  // Removes the New mark from every selected track, in one update of the list.
  virtual void ClearNewStatus() = 0;
};
#define IkvNewStatus_iid "{4d0e1b7a-2f63-4c55-9a1e-7b3c52d0e6a1}"
Q_DECLARE_INTERFACE(IkvNewStatus, IkvNewStatus_iid)

class IkvTextFilter {
 public:
  virtual ~IkvTextFilter() = default;
  virtual QString FilterText() const = 0;
  virtual void SetFilterText(const QString& text) = 0;
};
#define IkvTextFilter_iid "{a2c7e9d4-61b8-4f3a-8d25-0e9f4b6c1a37}"
Q_DECLARE_INTERFACE(IkvTextFilter, IkvTextFilter_iid)

class IkvAlbumPreview {
 public:
  virtual ~IkvAlbumPreview() = default;
  virtual bool AlbumPreviewShown() const = 0;
  virtual void SetAlbumPreviewShown(bool shown) = 0;
};
#define IkvAlbumPreview_iid "{c51f3a80-9e2d-4b67-a4f1-3d8e7c09b2e5}"
Q_DECLARE_INTERFACE(IkvAlbumPreview, IkvAlbumPreview_iid)

class IkvQuickFilter {
 public:
  virtual ~IkvQuickFilter() = default;
  virtual bool QuickFilterShown() const = 0;
  virtual void SetQuickFilterShown(bool shown) = 0;
};
#define IkvQuickFilter_iid "{7e94b2c6-0d3f-4a18-b5c9-61a2e8f4d07c}"
Q_DECLARE_INTERFACE(IkvQuickFilter, IkvQuickFilter_iid)
