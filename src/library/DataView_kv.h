// What the library services need of a view that shows a track list: its
// rows in order after its filter, its selection and its focus. The grids
// implement it; a view also serves as its list's View.
#pragma once

#include <QString>

#include <vector>

#include "library/Tracklist_kv.h"

class IkvDataView : public IkvListRows {
 public:
  // The list shown, or none.
  virtual TkvTrackList* List() const = 0;
  virtual QString ListName() const = 0;
  virtual QString ListDescription() const = 0;
  // A short summary the status bar shows after the row count; none by default.
  virtual QString SummaryText() const { return {}; }

  // The selected rows, in the order they were selected.
  virtual int SelectedRowCount() const = 0;
  // Appends the tracks of selected row i: the row's track, or for a group row
  // every track of its group, in view order.
  virtual void AppendSelectedRowTracks(int i, std::vector<TkvTrack*>& out) const = 0;
  // Tracks in the selection, a group row counting all its tracks.
  virtual int SelectedCount() const = 0;

  // The track of the focused row, or none (no focus, or a group row).
  virtual TkvTrack* FocusedTrack() const = 0;
  // Focuses the row of the track; a track the view does not show is ignored.
  virtual void FocusTrack(TkvTrack* track) = 0;
  // Deletes the focused row's track from the list, as the grid's delete does.
  virtual void DeleteFocusedRow() = 0;
};
