/*
 * Drives the encoder from a timer and shows its state in the grid. Start puts unfinished tracks
 * back to 0 and starts the timer; Tick hands the first track at 0 to the encoder and remembers it
 * in m_current. Messages reaching WndProc then write progress to that track: a percentage, 100
 * when done or -1 when failed. Both end states clear m_current, and a later Tick moves on. The
 * delegate reads the same progress value and CurrentTrack to choose between bar and text, and
 * UpdateControls brings the buttons in line after each change.
 */
#include "ui/EncoderFrm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QVBoxLayout>
#include <QWindow>

#include "encoder/Encoder_kv.h"
#include "library/PublicDM.h"
#include "library/Tracklist_kv.h"
#include "ui/CommandsDM.h"
#include "ui/EncoderSettingsFrm.h"
#include "ui/GridUtil_kv.h"

namespace {
// A finished track is noticed on the next tick, so this is also roughly the longest pause between
// two tracks.
const int kTickMs = 200;
}  // namespace

TkvEncoderGridDelegate::TkvEncoderGridDelegate(TkvEncoderForm* form) : TkvGridDelegate(form), m_form(form) {}

// IsProgress goes first, so group rows are ruled out before a track is looked up. CurrentTrack is
// null while the encoder is idle, and then no row has a bar.
bool TkvEncoderGridDelegate::ShowsBar(const QModelIndex& index) const {
  const TkvTrack* track = IsProgress(index) ? TrackAt(m_form->Grid(), index) : nullptr;
  return track && track == m_form->CurrentTrack();
}

void TkvEncoderGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  if (!ShowsBar(index)) {
    TkvGridDelegate::paint(painter, option, index);
    return;
  }
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(2, 2, -2, -2);
  bar.minimum = 0;
  bar.maximum = 100;
  // ShowsBar has just matched CurrentTrack to this row's track, so it isn't null here. The clamp
  // keeps the value inside the bar's range: -1 would be drawn as 0%.
  bar.progress = std::clamp(m_form->CurrentTrack()->Progress(), 0, 100);
  bar.text = QString::number(bar.progress) + QLatin1Char('%');
  bar.textVisible = true;
  bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

QString TkvEncoderGridDelegate::ShownText(const QModelIndex& index) const {
  QStyleOptionViewItem option;
  initStyleOption(&option, index);
  return option.text;
}

// The base class fills the option first; replacing the text before that call would be lost if the
// base sets it from the model.
void TkvEncoderGridDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  TkvGridDelegate::initStyleOption(option, index);
  if (IsProgress(index)) option->text = TkvEncoderForm::ProgressText(index.data(Qt::EditRole).toInt());
}

// An invalid index has column -1, so the range is checked before the column table is read.
bool TkvEncoderGridDelegate::IsProgress(const QModelIndex& index) const {
  const auto& columns = m_form->GridColumns();
  return index.column() >= 0 && index.column() < int(columns.size()) &&
         columns[std::size_t(index.column())].Key == fkProgress &&
         !index.data(TkvGroupRowsModel::GroupRowRole).toBool();
}

// The base class gets no Qt parent, and owner is kept only as a guarded pointer that becomes null
// when that window is destroyed.
TkvEncoderForm::TkvEncoderForm(QWidget* owner) : TkvBaseDataForm(nullptr), m_owner(owner) {
  setObjectName(QStringLiteral("EncoderForm"));
  setWindowTitle(QStringLiteral("Encoder"));
  setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
  // Closing hides the window; its owner frees it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  resize(640, 300);
  Initialize();
  // The view doesn't take ownership of a delegate. It is set after Initialize so that this one is
  // in place at the end.
  m_delegate = new TkvEncoderGridDelegate(this);  // owned by this form
  Grid()->setItemDelegate(m_delegate);

  auto* bar = new QHBoxLayout();  // owned by the form's layout
  bar->setContentsMargins(6, 4, 6, 6);
  m_start = new QPushButton(QStringLiteral("&Start"), this);  // owned by this form
  m_start->setObjectName(QStringLiteral("btnStart"));
  m_settingsButton = new QPushButton(QStringLiteral("Se&ttings..."), this);  // owned by this form
  m_settingsButton->setObjectName(QStringLiteral("btnSettings"));
  m_autoStart = new QCheckBox(QStringLiteral("Automatically start encoding when tracks are added"), this);
  m_autoStart->setObjectName(QStringLiteral("chkAutoStart"));
  for (QWidget* control : {static_cast<QWidget*>(m_start), static_cast<QWidget*>(m_settingsButton),
                           static_cast<QWidget*>(m_autoStart)})
    control->setFocusPolicy(Qt::StrongFocus);
  bar->addWidget(m_start);
  bar->addWidget(m_settingsButton);
  bar->addWidget(m_autoStart, 1);
  FormLayout()->addLayout(bar);

  m_timer.setInterval(kTickMs);
  connect(&m_timer, &QTimer::timeout, this, &TkvEncoderForm::Tick);
  // The button has two roles, and the encoder's state at the moment of the click decides which one
  // applies.
  connect(m_start, &QPushButton::clicked, this, [this] {
    if (Encoder().Busy()) Stop();
    else Start();
  });
  OpenSettings = [](QWidget* parent) {
    TkvEncoderSettingsForm dialog(parent);
    dialog.exec();
  };
  // OpenSettings is looked up at each click, so a function assigned later is used.
  connect(m_settingsButton, &QPushButton::clicked, this, [this] { OpenSettings(this); });
  // Set before toggled is connected, so taking over the stored value neither writes it back nor
  // calls Start; the start follows explicitly below.
  m_autoStart->setChecked(Encoder().AutoStart());
  // Unticking stops nothing at once: the running track and those still waiting are worked off, and
  // Tick ends the timer when none is left.
  connect(m_autoStart, &QCheckBox::toggled, this, [this](bool on) {
    Encoder().SetAutoStart(on);
    if (on) Start();
    UpdateControls();
  });
  if (Encoder().AutoStart()) Start();
  UpdateControls();
}

TkvEncoderForm::~TkvEncoderForm() = default;

void TkvEncoderForm::SetupColumns() {
  BindList(&PublicData().Encoder());
  AddColumn({fkProgress, QStringLiteral("Progress"), 100, true, false});
  AddColumn({fkTrackNo, QStringLiteral("#"), 35, false, true, TkvGridDelegate::edSpin});
  AddColumn({fkArtist, QStringLiteral("Artist"), 100});
  AddColumn({fkTitle, QStringLiteral("Title"), 100});
  AddColumn({fkAlbum, QStringLiteral("Album"), 100});
  AddColumn({fkAlbumArtist, QStringLiteral("Album Artist"), 100});
  AddColumn({fkGenre, QStringLiteral("Genre"), 80, false, true, TkvGridDelegate::edGenre});
  AddColumn({fkYear, QStringLiteral("Year"), 40});
  AddColumn({fkRating, QStringLiteral("Rating"), 60, false, true, TkvGridDelegate::edRating});
  AddColumn({fkDuration, QStringLiteral("Duration"), 50, true});
  AddColumn({fkFormat, QStringLiteral("Format"), 50, true});
  AddColumn({fkState, QStringLiteral("State"), 80, true});
  AddColumn({fkFileName, QStringLiteral("FileName"), 200, true});
}

// Values between 1 and 99 give an empty text, since the bar shows the number: 37 is drawn as "37%"
// there.
QString TkvEncoderForm::ProgressText(int progress) {
  switch (progress) {
    case 0: return QStringLiteral("Waiting");
    case 100: return QStringLiteral("Completed");
    case -1: return QStringLiteral("Aborted");
    default: return QString();
  }
}

const TkvTrack* TkvEncoderForm::CurrentTrack() const { return Encoder().Busy() ? m_current : nullptr; }

// Everything below 100 waits again, so a failed track (-1) or one left at 37 is encoded from the
// beginning, while a completed one is left alone. Nothing is encoded here yet; the first Tick does
// that.
void TkvEncoderForm::Start() {
  TkvTrackList& list = PublicData().Encoder();
  {
    TkvListUpdate update(list);
    for (int i = 0; i < list.Count(); ++i)
      if (TkvTrack* track = list.Get(i); track->Progress() < 100) track->SetProgress(0);
  }
  m_stopped = false;
  m_timer.start();
  UpdateControls();
}

// m_stopped keeps the Start button usable even when auto-start is ticked, as nothing else would
// resume the work once the timer is off.
void TkvEncoderForm::Stop() {
  Encoder().StopEncoding();
  m_stopped = true;
  m_timer.stop();
  UpdateControls();
}

// Returning while the encoder is busy is what limits the work to one track at a time.
void TkvEncoderForm::Tick() {
  if (Encoder().Busy()) return;
  TkvTrackList& list = PublicData().Encoder();
  TkvTrack* next = nullptr;
  {
    // Removal comes before the search, so next can't point to a row deleted here. The removal runs
    // from the end because each deletion shifts the rows behind it.
    TkvListUpdate update(list);
    if (Encoder().AutoRemove())
      for (int i = list.Count() - 1; i >= 0; --i)
        if (list.Get(i)->Progress() == 100) list.Delete(i);
    // Takes the first waiting track: with progress 100, -1, 0, 0 it is the third. Failed tracks
    // are passed over until Start resets them.
    for (int i = 0; i < list.Count() && !next; ++i)
      if (list.Get(i)->Progress() == 0) next = list.Get(i);
  }
  if (next) {
    // Set before encoding begins, so the messages that follow find their track.
    m_current = next;
    Encoder().EncodeTrack(*next);
  } else if (!m_autoStart->isChecked()) {
    // With auto-start ticked the timer keeps running instead, to pick up tracks added later.
    m_timer.stop();
  }
  UpdateControls();
}

// Writes to m_current only while the list still holds it. forget is set for the end states, so
// that later messages no longer touch that track.
void TkvEncoderForm::SetCurrentProgress(int progress, bool forget) {
  TkvTrackList& list = PublicData().Encoder();
  {
    TkvListUpdate update(list);
    // The user may have deleted the row meanwhile.
    if (m_current && list.IndexOf(m_current) >= 0) m_current->SetProgress(progress);
  }
  if (forget) m_current = nullptr;
  UpdateControls();
  // Which row has the bar depends on CurrentTrack as well as on the list's data, so the cells are
  // repainted in any case.
  Grid()->viewport()->update();
}

void TkvEncoderForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    case PM_ENCODEPROGRESS:
      SetCurrentProgress(int(message.WParam), false);
      break;
    case PM_ENCODEDONE:
      // A failed track was marked and forgotten before this arrives.
      if (m_current) SetCurrentProgress(100, true);
      // Needed when m_current is already null, as SetCurrentProgress and its refresh were then
      // skipped.
      UpdateControls();
      break;
    case PM_ENCODEFAILED:
      if (m_current) SetCurrentProgress(-1, true);
      break;
    case PM_ENCODESTART:
      UpdateControls();
      break;
    default:
      break;
  }
  // The base class gets every message, including those handled above.
  TkvBaseDataForm::WndProc(message);
}

void TkvEncoderForm::UpdateControls() {
  const bool busy = Encoder().Busy();
  m_start->setText(busy ? QStringLiteral("S&top") : QStringLiteral("&Start"));
  m_start->setAccessibleName(busy ? QStringLiteral("Stop") : QStringLiteral("Start"));
  // While busy the button means Stop and stays enabled. When idle it is disabled if auto-start is
  // ticked and Stop wasn't pressed, because the timer is already looking for tracks.
  m_start->setEnabled(busy || !(m_autoStart->isChecked() && !m_stopped));
  m_settingsButton->setEnabled(!busy);
  m_settingsButton->setAccessibleName(QStringLiteral("Settings"));
  m_autoStart->setAccessibleName(m_autoStart->text());
}

// Ignoring the event keeps the window from closing; the timer and a running encoding go on while
// it is hidden.
void TkvEncoderForm::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

// The link to the owner needs the native handles of both windows, which may not exist yet in the
// constructor, so it is made on each show.
void TkvEncoderForm::showEvent(QShowEvent* event) {
  // Stacked above the window that owns it.
  if (m_owner && windowHandle() && m_owner->window()->windowHandle())
    windowHandle()->setTransientParent(m_owner->window()->windowHandle());
  TkvBaseDataForm::showEvent(event);
}
