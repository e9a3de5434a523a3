/*
 * Builds the organizer dialog, fills it from the shared organizer and writes the values back on OK
 * or when a run is started from here. Until then edits live in the controls alone, and the example
 * is worked out from those unsaved values. StoreControls is the one way back and lets nothing
 * through before the interval check passes. Messages about a run come in through WndProc, which
 * asks the organizer for its real state instead of keeping a copy.
 */
#include "ui/OrganizeFrm.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

#include "core/MessageBoxes_kv.h"
#include "ui/FolderBrowser_kv.h"
#include "ui/ProgressFrm.h"

namespace {

// Minutes, as the user sees them. The organizer holds milliseconds, so loading divides by 60000
// and storing multiplies: 30 becomes 1800000.
constexpr int kDefaultMinutes = 30;
constexpr int kMinMinutes = 1;
// The text of IntervalWarning names these limits too, so both have to change together.
constexpr int kMaxMinutes = 120;

// The order is part of the contract: the index of an entry is cast straight to TkvOrganizeDirPart,
// so a moved entry would change the meaning of stored settings.
const char* const kDirParts[] = {"None",           "Artist",          "Album",
                                 "Artist - Album", "Album - Artist",  "Artist\\Album (recom.)",
                                 "Genre\\Artist - Album", "Genre\\Artist\\Album"};
// This list has no "None", because a filename needs a first part. Its index is therefore one less
// than the enum value: index 0 is stored as 1, index 4 as 5.
const char* const kFirstParts[] = {"Tracknumber (recom.)", "Artist", "Title", "Album", "Genre"};
// With "None" at index 0, the index in this list and the next equals the enum value.
const char* const kSecondParts[] = {"None", "Tracknumber", "Artist (recom.)", "Title", "Album", "Genre"};
const char* const kThirdParts[] = {"None", "Tracknumber", "Artist", "Title (recom.)", "Album", "Genre"};

template <size_t N>
void Fill(QComboBox& box, const char* const (&items)[N]) {
  for (const char* item : items) box.addItem(QLatin1String(item));
}

// A control a person acts on: named by its caption or label, reached by Tab.
void Name(QWidget& control, const QString& name) {
  control.setAccessibleName(name);
  control.setFocusPolicy(Qt::StrongFocus);
}

// Captions may carry layout spaces, such as "Root directory ", which don't belong in an accessible
// name.
QString LabelName(const QLabel& label) { return label.text().trimmed(); }

}  // namespace

// The widgets are members and also children of a group or the form. Members are destroyed in
// reverse order, so a group must be declared before its contents: they then go first and leave
// their parent, which would otherwise try to delete them.
TkvOrganizeForm::TkvOrganizeForm()
    : m_general(QStringLiteral(" General "), this),
      m_explanation(QStringLiteral("The organizer creates subdirectories and renames and/or moves your music files. "
                                   "Any empty directories that are left behind will be removed."),
                    &m_general),
      m_rootLabel(QStringLiteral("Root directory "), &m_general),
      m_rootDir(&m_general),
      m_browse(QStringLiteral("..."), &m_general),
      m_dirLabel(QStringLiteral("Create a subdirectory"), &m_general),
      m_dirPart(&m_general),
      m_file1Label(QStringLiteral("First filename part"), &m_general),
      m_filePart1(&m_general),
      m_file2Label(QStringLiteral("Second filename part"), &m_general),
      m_filePart2(&m_general),
      m_file3Label(QStringLiteral("Third filename part"), &m_general),
      m_filePart3(&m_general),
      m_exampleLabel(QStringLiteral("Example:"), &m_general),
      m_example(&m_general),
      m_smartMode(QStringLiteral("Enable smart organizing"), &m_general),
      m_smartExplanation(QStringLiteral("In the Smart mode, the tracknumber is only added when an album-name is "
                                        "present. Also, when present, the album-artist is used instead of the artist "
                                        "for subdirectory creation."),
                         &m_general),
      m_scheduleBox(QStringLiteral(" Schedule "), this),
      m_schedule(QStringLiteral("Enable scheduled organizing"), &m_scheduleBox),
      m_intervalLabel(QStringLiteral("Organize my music files every"), &m_scheduleBox),
      m_interval(&m_scheduleBox),
      m_minutesLabel(QStringLiteral("minutes"), &m_scheduleBox),
      m_progressBox(QStringLiteral(" Progress "), this),
      m_progressLabel(QLatin1String(IdleText), &m_progressBox),
      m_progress(&m_progressBox),
      m_defaults(QStringLiteral("Defaults"), this),
      m_organize(QStringLiteral("Organize"), this),
      m_ok(QStringLiteral("OK"), this),
      m_cancel(QStringLiteral("Cancel"), this) {
  setWindowFlags(Qt::Dialog);
  // Modality blocks the program's other windows without a nested exec loop, so Open can return
  // while the dialog is still up.
  setWindowModality(Qt::ApplicationModal);
  setWindowTitle(QLatin1String(Caption));

  Fill(m_dirPart, kDirParts);
  Fill(m_filePart1, kFirstParts);
  Fill(m_filePart2, kSecondParts);
  Fill(m_filePart3, kThirdParts);
  m_explanation.setWordWrap(true);
  m_smartExplanation.setWordWrap(true);
  // Typed values outside the range are let in, so the warning can name it.
  m_interval.setRange(0, 999);
  m_progress.setTextVisible(false);

  auto* general = new QGridLayout(&m_general);  // owned by the group
  general->addWidget(&m_explanation, 0, 0, 1, 3);
  general->addWidget(&m_rootLabel, 1, 0);
  general->addWidget(&m_rootDir, 1, 1);
  general->addWidget(&m_browse, 1, 2);
  // The four pairs take rows 2 to 5, which puts the example in row 6, the smart mode box in 7 and
  // its explanation in 8.
  int row = 2;
  for (auto [label, box] : {std::pair{&m_dirLabel, &m_dirPart}, std::pair{&m_file1Label, &m_filePart1},
                            std::pair{&m_file2Label, &m_filePart2}, std::pair{&m_file3Label, &m_filePart3}}) {
    general->addWidget(label, row, 0);
    general->addWidget(box, row, 1, 1, 2);
    label->setBuddy(box);
    Name(*box, LabelName(*label));
    ++row;
  }
  general->addWidget(&m_exampleLabel, row, 0);
  general->addWidget(&m_example, row++, 1, 1, 2);
  general->addWidget(&m_smartMode, row++, 0, 1, 3);
  general->addWidget(&m_smartExplanation, row, 0, 1, 3);
  general->setColumnStretch(1, 1);

  auto* schedule = new QHBoxLayout(&m_scheduleBox);  // owned by the group
  auto* scheduleRows = new QVBoxLayout();             // owned by schedule
  schedule->addLayout(scheduleRows);
  scheduleRows->addWidget(&m_schedule);
  auto* intervalRow = new QHBoxLayout();  // owned by scheduleRows
  scheduleRows->addLayout(intervalRow);
  intervalRow->addWidget(&m_intervalLabel);
  intervalRow->addWidget(&m_interval);
  intervalRow->addWidget(&m_minutesLabel);
  intervalRow->addStretch(1);

  auto* progress = new QVBoxLayout(&m_progressBox);  // owned by the group
  progress->addWidget(&m_progressLabel);
  progress->addWidget(&m_progress);

  auto* buttons = new QHBoxLayout();  // owned by the form's layout
  buttons->addWidget(&m_defaults);
  buttons->addStretch(1);
  buttons->addWidget(&m_organize);
  buttons->addWidget(&m_ok);
  buttons->addWidget(&m_cancel);

  auto* layout = new QVBoxLayout(this);  // owned by the form
  layout->addWidget(&m_general);
  layout->addWidget(&m_scheduleBox);
  layout->addWidget(&m_progressBox);
  layout->addLayout(buttons);

  m_rootLabel.setBuddy(&m_rootDir);
  m_intervalLabel.setBuddy(&m_interval);
  Name(m_rootDir, LabelName(m_rootLabel));
  Name(m_browse, QStringLiteral("Browse for the root directory"));
  Name(m_smartMode, m_smartMode.text());
  Name(m_schedule, m_schedule.text());
  // Label and unit stand on both sides of the field, so they are joined for its name: "Organize my
  // music files every minutes".
  Name(m_interval, LabelName(m_intervalLabel) + QLatin1Char(' ') + m_minutesLabel.text());
  for (QPushButton* button : {&m_browse, &m_defaults, &m_organize, &m_ok, &m_cancel}) {
    // The browse button keeps the name given above, since its caption is just "...".
    if (button != &m_browse) Name(*button, button->text());
    // Reached by Tab; a click leaves the focus where it is, so a field's
    // check runs once, from the button's own action.
    button->setFocusPolicy(Qt::TabFocus);
  }
  m_example.setAccessibleName(LabelName(m_exampleLabel));
  m_progress.setAccessibleName(m_progressBox.title().trimmed());
  m_progressLabel.setAccessibleName(m_progressBox.title().trimmed());
  m_ok.setDefault(true);

  // Runs before the connections below, so filling the controls sets off no handlers. The dependent
  // state is brought up to date by hand at the end of the constructor.
  LoadControls();

  connect(&m_rootDir, &QLineEdit::textChanged, this, [this] {
    UpdateExample();
    UpdateState();
  });
  for (QComboBox* box : {&m_dirPart, &m_filePart1, &m_filePart2, &m_filePart3})
    connect(box, &QComboBox::currentIndexChanged, this, &TkvOrganizeForm::UpdateExample);
  connect(&m_smartMode, &QCheckBox::toggled, this, &TkvOrganizeForm::UpdateExample);
  connect(&m_schedule, &QCheckBox::toggled, this, [this](bool on) {
    m_intervalLabel.setEnabled(on);
    m_interval.setEnabled(on);
    m_minutesLabel.setEnabled(on);
  });
  // Emitted on Enter and on loss of focus, not for each typed digit, so a half-typed number isn't
  // rejected.
  connect(&m_interval, &QSpinBox::editingFinished, this, &TkvOrganizeForm::CheckInterval);
  connect(&m_browse, &QPushButton::clicked, this, &TkvOrganizeForm::Browse);
  connect(&m_defaults, &QPushButton::clicked, this, &TkvOrganizeForm::FillDefaults);
  connect(&m_organize, &QPushButton::clicked, this, &TkvOrganizeForm::OrganizeOrStop);
  connect(&m_ok, &QPushButton::clicked, this, &TkvOrganizeForm::Ok);
  connect(&m_cancel, &QPushButton::clicked, this, &QWidget::close);
  // The toggled handler hasn't run for the loaded value, so the first enabled state is set here.
  const bool on = m_schedule.isChecked();
  m_intervalLabel.setEnabled(on);
  m_interval.setEnabled(on);
  m_minutesLabel.setEnabled(on);
  UpdateExample();
  UpdateState();
}

TkvOrganizeForm::~TkvOrganizeForm() = default;

TkvOrganizeForm* TkvOrganizeForm::Open(QWidget* owner) {
  // One at a time: a second command brings the open one forward.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // A closed form can still be listed until it is freed. It is hidden by then, and the
    // visibility test keeps it from being handed out again.
    if (auto* open = qobject_cast<TkvOrganizeForm*>(window); open && open->isVisible()) {
      open->raise();
      open->activateWindow();
      return open;
    }
  }
  auto form = std::make_unique<TkvOrganizeForm>();
  // Must be set before show(), because showEvent reads it to place the window.
  form->m_owner = owner;
  form->show();
  form->m_rootDir.setFocus();
  return form.release();  // freed when it closes
}

void TkvOrganizeForm::showEvent(QShowEvent* event) {
  TkvBaseForm::showEvent(event);
  // m_owner is a guarded pointer and turns null if the owner is destroyed first.
  CentreOver(*this, m_owner);
}

void TkvOrganizeForm::LoadControls() {
  const TkvOrganizer& organizer = Organizer();
  const TkvOrganizeSettings s = organizer.Settings();
  m_rootDir.setText(s.RootDir);
  m_dirPart.setCurrentIndex(int(s.DirPart));
  // Shifts the enum value to the list without "None": 3 selects index 2. A stored 0 would give -1,
  // no selection, so it is raised to the first entry.
  m_filePart1.setCurrentIndex(qMax(int(s.FilePart1) - 1, 0));
  m_filePart2.setCurrentIndex(int(s.FilePart2));
  m_filePart3.setCurrentIndex(int(s.FilePart3));
  m_smartMode.setChecked(s.SmartMode);
  m_schedule.setChecked(organizer.Organize());
  // Whole minutes only: 90000 ms shows as 1. Anything under a minute shows as 0, which
  // CheckInterval refuses when the values are stored.
  m_interval.setValue(organizer.OrganizeInterval() / 60000);
}

// Changes the controls and not the organizer, so Cancel still drops the defaults. The change
// signals refresh the example and the button state on the way.
void TkvOrganizeForm::FillDefaults() {
  m_rootDir.setText(DefaultOrganizeRoot());
  m_dirPart.setCurrentIndex(odpArtistSubAlbum);
  m_filePart1.setCurrentIndex(ofpTrackNumber - 1);
  m_filePart2.setCurrentIndex(ofpArtist);
  m_filePart3.setCurrentIndex(ofpTitle);
  m_smartMode.setChecked(true);
  m_schedule.setChecked(false);
  m_interval.setValue(kDefaultMinutes);
}

TkvOrganizeSettings TkvOrganizeForm::ControlSettings() const {
  TkvOrganizeSettings s;
  s.RootDir = m_rootDir.text();
  // A combo box without a selection reports -1, which is read as the first entry.
  s.DirPart = TkvOrganizeDirPart(qMax(m_dirPart.currentIndex(), 0));
  // Undoes the shift made in LoadControls: index 0 becomes 1, so the first part can't come out as
  // 0.
  s.FilePart1 = TkvOrganizeFilePart(qMax(m_filePart1.currentIndex(), 0) + 1);
  s.FilePart2 = TkvOrganizeFilePart(qMax(m_filePart2.currentIndex(), 0));
  s.FilePart3 = TkvOrganizeFilePart(qMax(m_filePart3.currentIndex(), 0));
  s.SmartMode = m_smartMode.isChecked();
  return s;
}

// Reached both when editing ends and from StoreControls.
bool TkvOrganizeForm::CheckInterval() {
  const int minutes = m_interval.value();
  if (minutes >= kMinMinutes && minutes <= kMaxMinutes) return true;
  // The box takes the focus away, which ends the editing a second time.
  if (m_warning) return false;
  // Marks the time the warning is up and the focus is moved. A nested call then returns false
  // without a second box.
  m_warning = true;
  ShowWarning(QLatin1String(IntervalWarning));
  // The field is valid again after this, yet the result stays false: the caller must not store a
  // value the user hasn't seen.
  m_interval.setValue(kDefaultMinutes);
  m_interval.setFocus();
  m_interval.selectAll();
  m_warning = false;
  return false;
}

// The check comes first, so a refused interval leaves the organizer untouched. Saving comes last,
// once the settings, the interval and the schedule have been handed over; 45 minutes is passed as
// 2700000.
bool TkvOrganizeForm::StoreControls() {
  if (!CheckInterval()) return false;
  TkvOrganizer& organizer = Organizer();
  organizer.SetSettings(ControlSettings());
  organizer.SetOrganizeInterval(m_interval.value() * 60000);
  organizer.SetOrganize(m_schedule.isChecked());
  organizer.SaveSettings();
  return true;
}

void TkvOrganizeForm::UpdateExample() { m_example.setText(QDir::toNativeSeparators(OrganizeExample(ControlSettings()))); }

// Derives texts, button and bar from Running() alone, so it can be called at any time and more
// than once.
void TkvOrganizeForm::UpdateState() {
  const bool running = Organizer().Running();
  m_progressLabel.setText(QLatin1String(running ? RunningText : IdleText));
  m_organize.setText(running ? QStringLiteral("Stop") : QStringLiteral("Organize"));
  m_organize.setAccessibleName(m_organize.text());
  // During a run the button means Stop and has to work even with an empty root field. Otherwise a
  // root of nothing but spaces disables it.
  m_organize.setEnabled(running || !m_rootDir.text().trimmed().isEmpty());
  if (!running) m_progress.setValue(0);
}

void TkvOrganizeForm::WndProc(TkvMessage& message) {
  switch (message.Msg) {
    case PM_PROGRESS:
      UpdateState();
      // A message that arrives after the run has ended is not shown; UpdateState has just set the
      // bar back to 0.
      if (Organizer().Running()) {
        // The maximum goes first, because the bar ignores a value outside its range. It is kept at
        // 1 or more, since a range of 0 to 0 would turn the bar into a busy indicator.
        m_progress.setMaximum(int(qMax<qintptr>(message.LParam, 1)));
        // The count is held within the total: 5 of 12 shows 5, 13 of 12 shows 12.
        m_progress.setValue(int(qBound<qintptr>(0, message.WParam, message.LParam)));
      }
      break;
    case PM_TASKTEXT:
      // Sent as a run starts, before its thread is there; a scheduled run
      // shows as running once the sender has returned.
      UpdateState();
      // With the form as context, the call is dropped if the form is destroyed before the event
      // loop gets to it.
      QTimer::singleShot(0, this, &TkvOrganizeForm::UpdateState);
      break;
    default:
      break;
  }
  TkvBaseForm::WndProc(message);
}

void TkvOrganizeForm::Browse() {
  TkvFolderBrowser browser(this);
  browser.Folder = m_rootDir.text();
  // Setting the text fires textChanged, which updates the example and the button. A cancelled
  // browser leaves the field as it was.
  if (browser.Execute()) m_rootDir.setText(browser.Folder);
}

void TkvOrganizeForm::OrganizeOrStop() {
  TkvOrganizer& organizer = Organizer();
  if (organizer.Running()) {
    organizer.Stop();
  } else if (StoreControls()) {
    // The organizer works from its own settings, so the controls are stored and saved before the
    // run. Cancel afterwards doesn't take them back.
    organizer.OrganizeNow();
  }
  UpdateState();
}

void TkvOrganizeForm::Ok() {
  // A refused interval keeps the dialog open with the field selected for correction.
  if (StoreControls()) close();
}

void TkvOrganizeForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Same path as the Cancel button: nothing is stored.
    close();
    return;
  }
  // Enter in a field is OK, as in any dialog; a focused button takes it
  // itself, and in the interval it only ends the editing (and its check).
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // With no focused widget both tests pass, and Enter still means OK.
  if (enter && !qobject_cast<QPushButton*>(focusWidget()) && focusWidget() != &m_interval) {
    Ok();
    return;
  }
  TkvBaseForm::keyPressEvent(event);
}
