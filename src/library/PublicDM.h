// The public data module: the six named track lists every part of the program
// shares, and the services that work on them for the views (adding dropped
// files, playing and queueing the selection, export, play history). It also
// opens the application log for the program's lifetime.
#pragma once

#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/Classes_kv.h"
#include "core/Types_kv.h"
#include "library/DataView_kv.h"
#include "library/Genres_kv.h"
#include "library/Tracklist_kv.h"

class QDBusError;

class TkvPublicDataModule : public TKivoObject {
  Q_OBJECT

 public:
  static constexpr int ListCount = 6;

  TkvPublicDataModule();
  ~TkvPublicDataModule() override;

  // The named lists, in this order: Database, Queue, Radio, CD, History,
  // Encoder.
  TkvTrackList* ListAt(int index) const;
  // The list of that name (any letter case), or none.
  TkvTrackList* GetList(const QString& name) const;
  TkvTrackList& Database() const { return *m_lists[liDatabase]; }
  TkvTrackList& Queue() const { return *m_lists[liQueue]; }
  TkvTrackList& Radio() const { return *m_lists[liRadio]; }
  TkvTrackList& CD() const { return *m_lists[liCD]; }
  TkvTrackList& History() const { return *m_lists[liHistory]; }
  TkvTrackList& Encoder() const { return *m_lists[liEncoder]; }

  // Writes every modified list that has a list file.
  void SaveLists();

  // Adds the files of text (one full name a line) whose type the program
  // plays: to target when given, and plays the first when play is set.
  void AddFiles(const QString& text, TkvTrackList* target, bool play);
  // Adds one file; false for an unsupported type or a file a unique list
  // holds already. Safe on worker threads.
  bool AddFileToList(const QString& fileName, TkvTrackList& list);

  // A view shown for a list becomes that list's View until detached.
  void AttachView(IkvDataView* view);
  void DetachView(IkvDataView* view);

  // The tracks of the selected rows, each once, in selection order. The
  // result is refilled at every call.
  const std::vector<TkvTrack*>& SelectedTracks(const IkvDataView& view);
  // The tracks of every row the view shows, in its order; refilled likewise.
  const std::vector<TkvTrack*>& ViewTracks(const IkvDataView& view);
  // The track after the given one in its list's view (the first after the
  // last), which also gets the focus; none when the list has no view.
  TkvTrack* NextInView(const TkvTrack* track);

  // mode 0 plays the focused track and queues the rest of the selection;
  // mode 1 only queues. In the queue view both play the focused track and
  // take it out of the queue.
  void PlaySelection(IkvDataView& view, int mode);
  void SelectionToEncoder(const IkvDataView& view);
  void LocatePlayingTrack(IkvDataView& view, const QString& playingFileName);
  // Shows the focused track's file in the desktop's file manager.
  void OpenInExplorer(const IkvDataView& view);
  // Writes the selected tracks as an M3U playlist; throws EKivoError when the
  // file cannot be written.
  void ExportM3U(const IkvDataView& view, const QString& fileName);
  // Appends "<date> <time>  <title>" to PlayHistory.txt.
  void AppendPlayHistory(const QString& composedTitle);

  // Look-and-feel for the windows, as last applied from the settings.
  bool NativeStyle() const { return m_nativeStyle; }
  TcxLookAndFeelKind LookAndFeel() const { return m_lookAndFeel; }

  const std::vector<TkvLookupRow>& tblGenres() const { return GenreTable(); }
  const std::vector<TkvLookupRow>& tblRatings() const { return RatingTable(); }

  // Receives the tracks to play until the player takes over playing. The
  // track of a drop lives only during the call: copy what is needed.
  std::function<void(TkvTrack&)> PlayRequested;

 private Q_SLOTS:
  void ShowItemsFailed(const QDBusError& error);

 private:
  enum { liDatabase, liQueue, liRadio, liCD, liHistory, liEncoder };

  void ApplyLookAndFeel();
  void OnSettingsChanged(TkvMessage& message);
  void OnTagSettingsChanged(TkvMessage& message);
  void ListChanged(TkvTrackList* list);
  void ReadTags(TkvTrack& track, TkvTrackList* lockOwner);
  void PlayTrack(TkvTrack& track);
  IkvDataView* ViewOf(const TkvTrackList* list) const;

  std::array<std::unique_ptr<TkvTrackList>, ListCount> m_lists;
  std::vector<IkvDataView*> m_views;
  std::vector<TkvTrack*> m_selectedTracks;
  std::vector<TkvTrack*> m_viewTracks;
  std::unordered_set<const TkvTrack*> m_seen;
  QString m_revealFolder;  // opened instead when the file manager fails
  bool m_nativeStyle = true;
  TcxLookAndFeelKind m_lookAndFeel = lfFlat;
};

// The one public data module, created on first use.
TkvPublicDataModule& PublicData();
