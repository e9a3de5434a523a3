/*
 * Shows the tags of the selected tracks in one set of fields and writes the edited ones back to
 * every one of them. LoadSelection takes a list with its tracks and ShowTracks fills the controls;
 * edits then mark their field in m_touched and the form in m_changed, and Save writes only marked
 * fields whose box is ticked. While the code itself fills controls, m_loading keeps their signals
 * from counting as edits. Track pointers are kept between events, so LiveTracks must filter them
 * before they are used. Dialogs and online info can be supplied by the host through callbacks.
 */
#include "ui/TagEditFrm.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/Helpers_kv.h"
#include "core/MessageBoxes_kv.h"
#include "library/Genres_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "tags/ID3V2_kv.h"
#include "ui/CommandsDM.h"
#include "ui/FilenameTagWizardFrm.h"
#include "ui/TagSettingsFrm.h"

namespace {

struct TkvFieldText {
  const char* Caption;  // the box
  const char* Name;     // the field's accessible name
};
// Indexed by TkvField, so the rows must stay in the order of the enumeration.
const TkvFieldText kFieldTexts[TkvTagEditForm::efCount] = {
    {"Title", "Title"},   {"Artist", "Artist"}, {"Album", "Album"}, {"Album Artist", "Album artist"},
    {"Year", "Year"},     {"Genre", "Genre"},   {"Rating", "Rating"}, {"Track", "Track number"},
    {"Comment", "Comment"}, {"Picture", "Picture"},
};

// Track numbers are the same when they are the same whole number ("3", "03").
QString TrackNumberKey(const QString& text) {
  // "3" and "03" both give "0003". A text that is no whole number, such as "3/12" or an empty one,
  // gives "0000", which ShowTracks does not accept as a number shared by several tracks.
  return QStringLiteral("%1").arg(text.trimmed().toInt(), 4, 10, QLatin1Char('0'));
}

// Gives the stored value in the form SetFieldValue takes. A rating of 128 or more reads as 0, so
// 130 gives "0" while 5 gives "5". The picture has no text and falls to the default.
QString TextOf(const TkvTrack& track, TkvTagEditForm::TkvField field) {
  switch (field) {
    case TkvTagEditForm::efTitle: return track.Title();
    case TkvTagEditForm::efArtist: return track.Artist();
    case TkvTagEditForm::efAlbum: return track.Album();
    case TkvTagEditForm::efAlbumArtist: return track.AlbumArtist();
    case TkvTagEditForm::efYear: return track.Year();
    case TkvTagEditForm::efGenre: return track.Genre();
    case TkvTagEditForm::efRating: return QString::number(track.Rating() >= 128 ? 0 : track.Rating());
    case TkvTagEditForm::efTrackNo: return track.TrackNo();
    case TkvTagEditForm::efComment: return track.Comment();
    default: return QString();
  }
}

}  // namespace

TkvTagEditForm::TkvTagEditForm(QWidget* parent) : TkvBaseForm(parent) {
  setObjectName(QStringLiteral("TagEditForm"));
  setAccessibleName(QStringLiteral("Tag editor"));
  SetAcceptsFiles(true);
  BuildControls();
  ShowTracks();
}

TkvTagEditForm::~TkvTagEditForm() = default;

void TkvTagEditForm::BuildControls() {
  auto* layout = new QVBoxLayout(this);  // owned by this form from here on
  layout->setContentsMargins(4, 4, 4, 4);

  auto* bar = new QGridLayout;
  auto button = [this](const QString& caption, const QString& hint) {
    auto* b = new QPushButton(caption, this);
    // Without a hint the caption serves as the tool tip, with the accelerator mark removed:
    // "&Online info" shows as "Online info".
    b->setToolTip(hint.isEmpty() ? QString(caption).remove(QLatin1Char('&')) : hint);
    b->setAccessibleName(QString(caption).remove(QLatin1Char('&')));
    b->setAccessibleDescription(hint);
    b->setFocusPolicy(Qt::StrongFocus);
    return b;
  };
  m_save = button(QStringLiteral("&Save"), QStringLiteral("Save tag"));
  m_saveNext = button(QStringLiteral("Save and &Next"), QStringLiteral("Save tags and load next"));
  m_swap = button(QStringLiteral("Swap Artist and Title"), QString());
  // This caption has no accelerator mark, so the key is set by hand; the same goes for Settings
  // below.
  m_swap->setShortcut(QKeySequence(Qt::ALT | Qt::Key_W));
  m_filenameToTag = button(QStringLiteral("&Filename to tag"), QString());
  m_onlineInfo = button(QStringLiteral("&Online info"), QString());
  m_settings = button(QStringLiteral("Settings"), QString());
  m_settings->setShortcut(QKeySequence(Qt::ALT | Qt::Key_T));
  m_close = button(QStringLiteral("Close"), QStringLiteral("Close the tag editor"));
  bar->addWidget(m_save, 0, 0);
  bar->addWidget(m_saveNext, 0, 1);
  bar->addWidget(m_swap, 1, 0);
  bar->addWidget(m_filenameToTag, 1, 1);
  bar->addWidget(m_onlineInfo, 2, 0);
  bar->addWidget(m_settings, 2, 1);
  bar->addWidget(m_close, 3, 1);
  layout->addLayout(bar);

  m_header = new QLabel(this);
  m_header->setAccessibleName(QStringLiteral("Selected files"));
  layout->addWidget(m_header);

  auto* grid = new QGridLayout;
  // The field number is at once the grid row and the index into kFieldTexts, m_checks and
  // m_editors.
  for (int f = 0; f < efCount; ++f) {
    auto* check = new QCheckBox(QString::fromLatin1(kFieldTexts[f].Caption), this);
    check->setAccessibleName(QString::fromLatin1(kFieldTexts[f].Caption));
    m_checks[size_t(f)] = check;
    QWidget* editor = nullptr;
    const TkvField field = TkvField(f);
    switch (field) {
      case efGenre: {
        m_genre = new QComboBox(this);
        for (const TkvLookupRow& row : GenreTable()) m_genre->addItem(row.Description);
        m_genre->setMaxVisibleItems(15);
        m_genre->setMinimumWidth(150);
        // Connected after the list is filled: the first item added becomes the current one, and
        // that change would otherwise count as an edit and reach UpdateCommands before all its
        // buttons exist. The rating box follows the same order.
        connect(m_genre, &QComboBox::currentIndexChanged, this, [this] { FieldEdited(efGenre); });
        editor = m_genre;
        break;
      }
      case efRating:
        m_rating = new QComboBox(this);
        for (const TkvLookupRow& row : RatingTable()) m_rating->addItem(row.Description, row.ID);
        connect(m_rating, &QComboBox::currentIndexChanged, this, [this] { FieldEdited(efRating); });
        editor = m_rating;
        break;
      case efComment:
        m_comment = new QPlainTextEdit(this);
        m_comment->setTabChangesFocus(true);
        m_comment->setMaximumHeight(80);
        connect(m_comment, &QPlainTextEdit::textChanged, this, [this] { FieldEdited(efComment); });
        editor = m_comment;
        break;
      case efPicture: {
        auto* box = new QWidget(this);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(0, 0, 0, 0);
        m_pictureView = new QLabel(box);
        m_pictureView->setFixedSize(150, 150);
        m_pictureView->setFrameShape(QFrame::StyledPanel);
        m_pictureView->setAlignment(Qt::AlignCenter);
        auto* buttons = new QVBoxLayout;
        m_loadPicture = new QPushButton(QStringLiteral("Load..."), box);
        m_loadPicture->setAccessibleName(QStringLiteral("Load picture"));
        m_clearPicture = new QPushButton(QStringLiteral("Clear"), box);
        m_clearPicture->setAccessibleName(QStringLiteral("Clear picture"));
        buttons->addWidget(m_loadPicture);
        buttons->addWidget(m_clearPicture);
        buttons->addStretch();
        row->addWidget(m_pictureView);
        row->addLayout(buttons);
        row->addStretch();
        grid->addWidget(box, f, 1);
        // The buttons stay usable with the box unticked: a picture given is
        // meant for every track and ticks the box.
        editor = m_pictureView;
        connect(m_loadPicture, &QPushButton::clicked, this, [this] {
          const QString file = ChoosePicture
                                   ? ChoosePicture()
                                   : QFileDialog::getOpenFileName(this, QStringLiteral("Load picture"), QString(),
                                                                  QStringLiteral("Pictures (*.jpg *.jpeg *.png *.bmp *.gif)"));
          if (!file.isEmpty()) FilesDropped({file});
        });
        connect(m_clearPicture, &QPushButton::clicked, this, [this] { SetPicture(QImage()); });
        break;
      }
      default: {
        auto* edit = new QLineEdit(this);
        // textEdited reports typing only, not setText, so code that changes a line edit on the
        // user's behalf must call FieldEdited itself, as SwapArtistAndTitle does.
        connect(edit, &QLineEdit::textEdited, this, [this, field] { FieldEdited(field); });
        editor = edit;
        break;
      }
    }
    editor->setAccessibleName(QString::fromLatin1(kFieldTexts[f].Name));
    m_editors[size_t(f)] = editor;
    connect(check, &QCheckBox::toggled, this, [this, field](bool on) { CheckToggled(field, on); });
    grid->addWidget(check, f, 0, Qt::AlignTop);
    // The picture's editor is just the label inside a box that is already in the grid; adding it
    // here would take it out of that box.
    if (field != efPicture) grid->addWidget(editor, f, 1);
  }
  layout->addLayout(grid);
  layout->addStretch();

  connect(m_save, &QPushButton::clicked, this, &TkvTagEditForm::Save);
  connect(m_saveNext, &QPushButton::clicked, this, &TkvTagEditForm::SaveAndNext);
  connect(m_swap, &QPushButton::clicked, this, &TkvTagEditForm::SwapArtistAndTitle);
  connect(m_filenameToTag, &QPushButton::clicked, this, &TkvTagEditForm::OpenFilenameWizard);
  connect(m_onlineInfo, &QPushButton::clicked, this, &TkvTagEditForm::OpenOnlineInfo);
  connect(m_settings, &QPushButton::clicked, this, &TkvTagEditForm::OpenTagSettings);
  connect(m_close, &QPushButton::clicked, this, [this] {
    // The form does not close itself; without a handler the button has no effect.
    if (CloseRequested) CloseRequested();
  });
}

// Null for genre, rating, comment and picture, whose editors are not line edits. ClearFields
// relies on this to skip them; other callers must pass a line edit field.
QLineEdit* TkvTagEditForm::Edit(TkvField field) const { return qobject_cast<QLineEdit*>(Editor(field)); }

void TkvTagEditForm::AfterShow() { LoadActiveSelection(); }

// With m_changed cleared first, LoadSelection loads the selection without asking whether to save.
void TkvTagEditForm::ActivateView() {
  m_changed = false;
  LoadActiveSelection();
}

void TkvTagEditForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    // A hidden form ignores selection changes; AfterShow and ActivateView load the selection when
    // it is needed again.
    case PM_GRIDSELECTION:
      if (isVisible()) LoadActiveSelection();
      break;
    // Tags were read again, so the same tracks are shown anew, less those that have left the list.
    case PM_TAGSREFRESHED: {
      const std::vector<TkvTrack*> tracks = LiveTracks();
      LoadSelection(m_list, tracks);
      break;
    }
    default: TkvBaseForm::WndProc(message);
  }
}

void TkvTagEditForm::LoadActiveSelection() {
  IkvDataView* view = Commands().ActiveDataView();
  if (!view) {
    LoadSelection(nullptr, {});
    return;
  }
  // Copied: the module's vector is refilled at its next call.
  const std::vector<TkvTrack*> tracks = PublicData().SelectedTracks(*view);
  LoadSelection(view->List(), tracks);
}

// The question comes before m_list and m_tracks are replaced, because Save writes the controls to
// the tracks still held there. The file names are noted along with the pointers, so that
// LiveTracks can later tell which tracks are still listed. A null list empties the form whatever
// tracks are passed.
void TkvTagEditForm::LoadSelection(TkvTrackList* list, const std::vector<TkvTrack*>& tracks) {
  if (m_changed && AskYesNo(QStringLiteral("The tags are changed\r\n\r\nDo you want to save the changes now?")))
    Save();
  m_list = list;
  m_tracks = list ? tracks : std::vector<TkvTrack*>();
  m_files.clear();
  {
    TkvListLocker lock;
    for (const TkvTrack* track : m_tracks) m_files << track->FileName();
  }
  ShowTracks();
  m_changed = false;
  UpdateCommands();
}

// Goes back to the list each time, as tracks may leave it while a dialog is open or between two
// events. The result can be shorter than m_tracks, or empty.
std::vector<TkvTrack*> TkvTagEditForm::LiveTracks() const { return TracksStillListed(m_list, m_tracks, m_files); }

// Call it with m_loading set: clearing the comment and the combo boxes emits the signals that
// otherwise mark a field as edited.
void TkvTagEditForm::ClearFields() {
  for (int f = 0; f < efCount; ++f) {
    if (QLineEdit* edit = Edit(TkvField(f))) edit->clear();
  }
  m_comment->clear();
  // Genres outside the table were added for the tracks shown before.
  while (m_genre->count() > int(GenreTable().size())) m_genre->removeItem(0);
  m_genre->setCurrentIndex(-1);
  m_rating->setCurrentIndex(-1);
  m_picture = QImage();
  ShowPicture();
  m_touched.fill(false);
}

// One track: all boxes are ticked but locked, and every editor is open. Several tracks: a box is
// ticked, and its editor filled and open, only when all tracks share the value; the user may tick
// the others. No track: everything is cleared and disabled. The picture is shown for a single
// track only and starts unticked for several.
void TkvTagEditForm::ShowTracks() {
  m_loading = true;
  ClearFields();
  const std::vector<TkvTrack*> tracks = LiveTracks();
  const int count = int(tracks.size());
  if (count == 0) m_header->setText(QStringLiteral("No files selected"));
  else if (count == 1) m_header->setText(QStringLiteral("1 file selected"));
  else m_header->setText(QString::number(count) + QStringLiteral(" files selected"));

  QImage picture;
  std::array<bool, efCount> same{};
  std::array<QString, efCount> values;
  {
    TkvListLocker lock;
    for (int f = 0; f < efPicture; ++f) {
      // Compares the first track with the others and stops at the first difference. Tracks
      // numbered "3" and "03" count as equal, and the field shows "3", the first track's text.
      const TkvField field = TkvField(f);
      if (count == 0) break;
      values[size_t(f)] = TextOf(*tracks.front(), field);
      same[size_t(f)] = true;
      const QString key = field == efTrackNo ? TrackNumberKey(values[size_t(f)]) : values[size_t(f)];
      for (int i = 1; i < count && same[size_t(f)]; ++i) {
        const QString other = TextOf(*tracks[size_t(i)], field);
        same[size_t(f)] = (field == efTrackNo ? TrackNumberKey(other) : other) == key;
      }
      // A track number 0 shared by all is no track number.
      if (count > 1 && field == efTrackNo && same[size_t(f)] && key.toInt() == 0) same[size_t(f)] = false;
    }
  }
  if (count == 1) picture = tracks.front()->GetPicture();

  for (int f = 0; f < efCount; ++f) {
    const TkvField field = TkvField(f);
    QCheckBox* check = m_checks[size_t(f)];
    const bool ticked = count == 1 || (count > 1 && field != efPicture && same[size_t(f)]);
    check->setChecked(ticked);
    check->setEnabled(count > 1);
    if (ticked && field != efPicture) SetFieldValue(field, values[size_t(f)]);
    // The editor has to be set here, since CheckToggled returns at once while m_loading is set.
    m_editors[size_t(f)]->setEnabled(count == 1 || (count > 1 && ticked));
  }
  m_picture = picture;
  ShowPicture();
  m_loading = false;
  m_touched.fill(false);
  UpdateCommands();
}

void TkvTagEditForm::SetFieldValue(TkvField field, const QString& value) {
  switch (field) {
    case efGenre: {
      // Case counts in the search: if the table has "Rock", a track with "rock" gets an entry of
      // its own, so its spelling is kept. The entry goes to the front because ClearFields removes
      // surplus entries from there. An empty genre that is not in the table selects nothing.
      int index = m_genre->findText(value, Qt::MatchFixedString | Qt::MatchCaseSensitive);
      if (index < 0 && !value.isEmpty()) {
        // A genre outside the table still shows as the track has it.
        m_genre->insertItem(0, value);
        index = 0;
      }
      m_genre->setCurrentIndex(index);
      break;
    }
    case efRating: m_rating->setCurrentIndex(m_rating->findData(value.toInt())); break;
    case efComment: m_comment->setPlainText(value); break;
    case efPicture: break;
    default: Edit(field)->setText(value); break;
  }
}

// The counterpart of SetFieldValue. A rating box without a choice has no valid data and gives "0",
// as does an ID outside 0 to 7. The picture is not text; Save takes it from m_picture.
QString TkvTagEditForm::FieldValue(TkvField field) const {
  switch (field) {
    case efGenre: return m_genre->currentText();
    case efRating: {
      bool ok = false;
      const int id = m_rating->currentData().toInt(&ok);
      return QString::number(ok && id >= 0 && id <= 7 ? id : 0);
    }
    case efComment: return m_comment->toPlainText();
    case efPicture: return QString();
    default: return Edit(field)->text();
  }
}

// Every edit by the user ends here or in CheckToggled. m_touched decides which fields Save writes,
// m_changed whether there is anything to save at all.
void TkvTagEditForm::FieldEdited(TkvField field) {
  if (m_loading) return;
  m_touched[size_t(field)] = true;
  m_changed = true;
  UpdateCommands();
}

// Ticking counts as an edit even if nothing is typed, so the value shown, or an empty one, goes to
// all tracks. Unticking takes the field out of the next save but leaves m_changed as it is, since
// other fields may have been edited.
void TkvTagEditForm::CheckToggled(TkvField field, bool on) {
  if (m_loading) return;
  m_editors[size_t(field)]->setEnabled(on);
  // Ticking a box is a decision to give every track the field's value.
  m_touched[size_t(field)] = on;
  if (on) m_changed = true;
  UpdateCommands();
}

// A null image is a valid choice: it marks the field like any other picture, and Save then removes
// the picture from the tracks. With no tracks loaded the image is only displayed and nothing is
// marked.
void TkvTagEditForm::SetPicture(const QImage& picture) {
  m_picture = picture;
  ShowPicture();
  if (m_tracks.empty()) return;
  // A picture given is meant for every selected track.
  m_loading = true;
  m_checks[efPicture]->setChecked(true);
  m_editors[efPicture]->setEnabled(true);
  m_loading = false;
  FieldEdited(efPicture);
}

// A QLabel holds either a text or a pixmap, so the one to be seen is set last.
void TkvTagEditForm::ShowPicture() {
  if (m_picture.isNull()) {
    m_pictureView->setPixmap(QPixmap());
    m_pictureView->setText(QStringLiteral("No picture"));
  } else {
    m_pictureView->setText(QString());
    m_pictureView->setPixmap(QPixmap::fromImage(m_picture));
  }
}

// Takes the first file that can be read as a picture and ignores the rest; folders, unreadable
// files and other contents are passed over silently. The Load button sends its file here too, so
// both ways accept the same pictures.
void TkvTagEditForm::FilesDropped(const QStringList& files) {
  for (const QString& file : files) {
    if (QFileInfo(file).isDir()) continue;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) continue;
    const QImage picture = TagPictureFromBytes(in.readAll());
    if (picture.isNull()) continue;  // not a picture
    SetPicture(picture);
    return;
  }
}

// Must run after each change to m_changed, m_tracks or the OnlineInfoRequested callback, as the
// buttons do not follow these by themselves. Save and Next needs exactly one track, since only
// then is there a definite next one.
void TkvTagEditForm::UpdateCommands() {
  const int count = int(m_tracks.size());
  m_save->setEnabled(m_changed && count >= 1);
  m_saveNext->setEnabled(m_changed && count == 1);
  m_swap->setEnabled(count >= 1);
  m_filenameToTag->setEnabled(count >= 1);
  m_onlineInfo->setEnabled(count >= 1 && OnlineInfoRequested != nullptr);
  m_loadPicture->setEnabled(count >= 1);
  m_clearPicture->setEnabled(count >= 1);
}

// Writes the edited fields to the tracks still listed, then has their tags saved; SaveFinished is
// emitted when that is done. If none of the tracks is listed any more, the edits are dropped.
void TkvTagEditForm::Save() {
  if (!m_changed) return;
  const std::vector<TkvTrack*> tracks = LiveTracks();
  m_changed = false;
  UpdateCommands();
  if (!m_list || tracks.empty()) return;

  std::array<bool, efCount> set{};
  std::array<QString, efCount> values;
  for (int f = 0; f < efCount; ++f) {
    // For two tracks with the same artist, the Artist box is ticked from the start but not
    // touched; if the user ticks Album and types a name, only the album is written.
    set[size_t(f)] = m_touched[size_t(f)] && m_checks[size_t(f)]->isChecked() && m_editors[size_t(f)]->isEnabled();
    values[size_t(f)] = FieldValue(TkvField(f));
  }
  // Every track gets a picture file of its own, since a track deletes its
  // file once the tag is written. All are made before any track changes.
  std::vector<QString> pictureFiles;
  if (set[efPicture] && !m_picture.isNull()) {
    const QString folder = ProgramFolder() + QLatin1String("tmp");
    QDir().mkpath(folder);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    m_picture.save(&buffer, "JPG");
    // If the image could not be encoded, jpeg is empty, no file is made and the count check below
    // reports the error.
    for (size_t i = 0; i < tracks.size() && !jpeg.isEmpty(); ++i) {
      QString file = NewTempFileName(folder);
      QFile out(file);
      if (file.isEmpty() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(jpeg) != jpeg.size()) {
        if (!file.isEmpty()) QFile::remove(file);
        break;
      }
      pictureFiles.push_back(file);
    }
    // All or nothing: the files made so far are removed and no track has been changed yet.
    // m_touched is still intact, so with m_changed set again the user can simply retry.
    if (pictureFiles.size() != tracks.size()) {
      for (const QString& file : pictureFiles) QFile::remove(file);
      ShowError(QStringLiteral("The picture cannot be stored in the folder %1").arg(folder));
      m_changed = true;
      UpdateCommands();
      return;
    }
  }
  {
    TkvListUpdate update(*m_list);
    for (size_t i = 0; i < tracks.size(); ++i) {
      TkvTrack& track = *tracks[i];
      if (set[efTitle]) track.SetTitle(values[efTitle]);
      if (set[efArtist]) track.SetArtist(values[efArtist]);
      if (set[efAlbum]) track.SetAlbum(values[efAlbum]);
      if (set[efAlbumArtist]) track.SetAlbumArtist(values[efAlbumArtist]);
      if (set[efYear]) track.SetYear(values[efYear]);
      if (set[efGenre]) track.SetGenre(values[efGenre]);
      if (set[efRating]) track.SetRating(values[efRating].toInt());
      if (set[efTrackNo]) track.SetTrackNo(values[efTrackNo]);
      if (set[efComment]) track.SetComment(values[efComment]);
      if (set[efPicture]) {
        // With a picture to store there is one file per track at this point, so an empty list can
        // only mean that the picture was cleared.
        if (pictureFiles.empty()) {
          track.SetPicture(QImage());
        } else {
          track.SetPicturePath(pictureFiles[i]);
          track.SetFlags(track.Flags() | tfTagHasImage);
        }
      }
    }
  }
  // These edits are now in the tracks; a later save must not write them again unless the user
  // edits the fields anew.
  m_touched.fill(false);
  // Counted before the call, so the number is right even if the callback should run before
  // SaveTagsOfTracks returns. The form may be gone by the time it runs, hence the QPointer.
  ++m_savesRunning;
  QPointer<TkvTagEditForm> self(this);
  SaveTagsOfTracks(*m_list, tracks, [self] {
    if (!self) return;
    --self->m_savesRunning;
    Q_EMIT self->SaveFinished();
  });
}

// The next track is looked up before Save changes the current one. At the end of the view there is
// none, and the form stays on the saved track. If the picture could not be stored, m_changed is
// set again and LoadSelection asks before it moves on.
void TkvTagEditForm::SaveAndNext() {
  const std::vector<TkvTrack*> tracks = LiveTracks();
  if (tracks.size() != 1) return;
  TkvTrack* next = PublicData().NextInView(tracks.front());
  Save();
  if (next) LoadSelection(m_list, {next});
}

// Swaps the texts in the fields only; the tracks change at the next save. Both boxes are ticked so
// that both halves of the swap are written, to every selected track.
void TkvTagEditForm::SwapArtistAndTitle() {
  if (m_tracks.empty()) return;
  const QString artist = Edit(efArtist)->text();
  Edit(efArtist)->setText(Edit(efTitle)->text());
  Edit(efTitle)->setText(artist);
  for (TkvField field : {efArtist, efTitle}) {
    if (!m_checks[size_t(field)]->isChecked()) {
      // m_loading keeps CheckToggled out; FieldEdited below does the marking for both fields,
      // ticked before or not.
      m_loading = true;
      m_checks[size_t(field)]->setChecked(true);
      m_editors[size_t(field)]->setEnabled(true);
      m_loading = false;
    }
    FieldEdited(field);
  }
}

void TkvTagEditForm::OpenFilenameWizard() {
  const std::vector<TkvTrack*> tracks = LiveTracks();
  if (tracks.empty()) return;
  if (ShowFilenameWizard) {
    ShowFilenameWizard(m_list, tracks);
  } else {
    TkvFilenameTagWizardForm wizard(m_list, tracks, this);
    wizard.exec();
  }
  // The wizard may have changed tags and the list may have changed meanwhile, so the tracks are
  // filtered and shown anew. Edits not yet saved in this form bring up the save question here.
  LoadSelection(m_list, LiveTracks());
}

void TkvTagEditForm::OpenOnlineInfo() {
  const std::vector<TkvTrack*> tracks = LiveTracks();
  if (tracks.empty() || !OnlineInfoRequested) return;
  // Uses the texts in the fields, including unsaved ones. The album artist comes first: with
  // "Various" there and "Miller" as artist, the search gets "Various"; the artist is used only
  // when the album artist is empty.
  QString artist = Edit(efAlbumArtist)->text();
  if (artist.isEmpty()) artist = Edit(efArtist)->text();
  OnlineInfoRequested(artist, Edit(efAlbum)->text(), tracks);
}

void TkvTagEditForm::OpenTagSettings() {
  // The page shown last is kept, so the dialog opens there the next time.
  m_settingsPage = ShowTagSettings ? ShowTagSettings(m_settingsPage) : ShowTagSettingsForm(m_settingsPage, this);
}
