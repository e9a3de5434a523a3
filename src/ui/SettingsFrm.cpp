/*
 * Lets the user edit the program's settings on six pages, driven by a table of bindings. Each page
 * builder makes controls, names each after its setting, and adds a binding that ties the control
 * to a Qt property of one of four owner objects. Loading, restoring defaults and applying are then
 * plain walks over m_bindings, in the order the pages added them. Number fields are also listed in
 * m_fields, which gives them help on focus and a range check on leaving and before applying.
 * UpdateEnabling finds controls by object name, so all pages must be built before the first load.
 */
#include "ui/SettingsFrm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "audio/Engine_kv.h"
#include "core/AppMaintainer_kv.h"
#include "core/AppSettings_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "library/DBMaintainer_kv.h"
#include "ui/Graphics_kv.h"

namespace {

// Intervals are shown in minutes and stored in milliseconds: 15 in a field is stored as 900000.
constexpr int MsPerMinute = 60000;
// Wide enough for anything a person types; the dialog checks the real range.
constexpr int TypedLimit = 999999;

// One row of the file types list. A row with Enabled false is greyed, so neither a click nor
// "Select all" changes it, though SetTypes still can.
struct TkvFileTypeItem {
  const char* Caption;
  TkvFileType Type;
  bool Enabled;
};

// The order here is only the order on screen. Each list item carries its Type as data, so rows can
// be moved without changing what is stored.
const TkvFileTypeItem FileTypeItems[] = {
    {"Mp3 (mp3) (m3u later...) ", ftMP3, true},
    {"Windows Media Audio (wma)", ftWMA, true},
    {"Wave/WavPack (wav)", ftWaveWavPack, true},
    {"CD-Audio (cda)", ftCD, true},
    {"Monkey Audio (ape)", ftMonkey, true},
    {"MusePack (mpc)", ftMusePack, true},
    {"Vorbis/OptimFrog (ogg)", ftVorbisOptim, true},
    {"Audio Codec 3  (ac3)", ftAC3, true},
    {"True Audio (tta)", ftTrueAudio, true},
    {"Free Lossless Audio (flac)", ftFLAC, true},
    {"Advanced Audio / Apple Lossless (aac, m4a, m4p) ", ftALAC, true},
    {"Audio Interchange File Format (aif, aiff, aifc)", ftAIFF, true},
    {"MPEG (mp1, mp2, mp4)", ftMPEG, true},
    {"Speex (spx)", ftSpeex, true},
    {"NetRadio (asf, asx, pls)", ftNetRadio, true},
    {"Midi files (mid, midi)", ftMidi, false},
    {"Mods (mo3, it, xm, s3m, mtm, mod, umx)", ftMods, false},
};

// Names the object that holds a setting's property. A binding keeps this tag and not a pointer, so
// the object is looked up at each load and apply.
enum class TkvOwner { App, Maintainer, Library, Engine };

// A new TkvOwner value needs a case here: LoadSettings and ApplySettings use the result without
// testing for null.
QObject* OwnerObject(TkvOwner owner) {
  switch (owner) {
    case TkvOwner::App:
      return &AppSettings();
    case TkvOwner::Maintainer:
      return &AppMaintainer();
    case TkvOwner::Library:
      return &DBMaintainer();
    case TkvOwner::Engine:
      return &Engine();
  }
  return nullptr;
}

// The value a control shows, in its own units; invalid when it shows none.
QVariant ControlValue(const QWidget* control) {
  // The tests run from one control class to the next, and the first match decides the type of the
  // value: bool, number, colour, row index, set of types or font name. A new kind of control needs
  // a branch here and in SetControlValue.
  if (auto* check = qobject_cast<const QCheckBox*>(control)) return check->isChecked();
  if (auto* field = qobject_cast<const QSpinBox*>(control)) return field->value();
  if (auto* color = qobject_cast<const TkvColorButton*>(control)) return color->Color();
  if (auto* group = qobject_cast<const TkvRadioGroup*>(control))
    return group->ItemIndex() < 0 ? QVariant() : QVariant(group->ItemIndex());
  if (auto* types = qobject_cast<const TkvFileTypesList*>(control)) return QVariant::fromValue(types->Types());
  // This test must stay ahead of the QComboBox one. A font box is a combo box too, and would
  // otherwise give its row number in place of the font's name.
  if (auto* font = qobject_cast<const TkvFontNameBox*>(control)) return font->FontName();
  if (auto* combo = qobject_cast<const QComboBox*>(control))
    return combo->currentIndex() < 0 ? QVariant() : QVariant(combo->currentIndex());
  return {};
}

// The reverse of ControlValue, with the font box again tested before the plain combo. A combo or
// radio group given an index it doesn't have ends up with no choice; ControlValue then returns an
// invalid value and ApplySettings leaves the stored setting alone.
void SetControlValue(QWidget* control, const QVariant& value) {
  if (auto* check = qobject_cast<QCheckBox*>(control))
    check->setChecked(value.toBool());
  else if (auto* field = qobject_cast<QSpinBox*>(control))
    field->setValue(value.toInt());
  else if (auto* color = qobject_cast<TkvColorButton*>(control))
    color->SetColor(TColor(value.toInt()));
  else if (auto* group = qobject_cast<TkvRadioGroup*>(control))
    group->SetItemIndex(value.toInt());
  else if (auto* types = qobject_cast<TkvFileTypesList*>(control))
    types->SetTypes(value.value<TkvFileTypes>());
  else if (auto* font = qobject_cast<TkvFontNameBox*>(control))
    font->SetFontName(value.toString());
  else if (auto* combo = qobject_cast<QComboBox*>(control))
    combo->setCurrentIndex(value.toInt());
}

// The object name is the setting's name, which is how Control() finds the box later. The name must
// therefore match the one used in UpdateEnabling letter for letter.
QCheckBox* AddCheck(QBoxLayout* layout, const QString& caption, const char* setting) {
  auto* check = new QCheckBox(caption);
  check->setObjectName(QLatin1String(setting));
  layout->addWidget(check);
  return check;
}

// The row number is the value that gets loaded and stored, so the order of items is part of the
// setting's meaning. Rows may be reworded, but not reordered.
QComboBox* MakeCombo(const QStringList& items, const char* setting) {
  auto* combo = new QComboBox;
  combo->addItems(items);
  combo->setObjectName(QLatin1String(setting));
  return combo;
}

// "caption [field] unit" on one line; the field's name is the caption. Both
// labels are the field's, so they follow it when it is enabled or disabled.
TkvRangeSpinBox* AddField(QGridLayout* grid, int row, const QString& caption, const QString& unit,
                          const TkvRangeSpinBox::TkvRange& range, const char* setting,
                          QWidget* parent) {
  auto* field = new TkvRangeSpinBox(range, parent);
  field->setObjectName(QLatin1String(setting));
  grid->addWidget(NamingLabel(caption, field, parent), row, 0);
  grid->addWidget(field, row, 1);
  auto* unitLabel = new QLabel(unit, parent);
  unitLabel->setBuddy(field);
  grid->addWidget(unitLabel, row, 2);
  return field;
}

// Enables or disables a control together with the labels that name it.
void SetEnabledWithLabels(QWidget* control, bool on) {
  control->setEnabled(on);
  // Labels are not children of the control they name, so the whole window is searched for those
  // whose buddy it is. This catches both the caption and the unit made by AddField.
  for (QLabel* label : control->window()->findChildren<QLabel*>())
    if (label->buddy() == control) label->setEnabled(on);
}

}  // namespace

// ---------------------------------------------------------------------------

TkvRangeSpinBox::TkvRangeSpinBox(const TkvRange& range, QWidget* parent) : QSpinBox(parent), m_range(range) {
  // Qt's own limits are set far wider than the real range, so that a wrong number stays in the
  // field and CheckField can warn about it. With 1 to 60 given to Qt, a typed 90 would be refused
  // or altered before anyone could explain why.
  setRange(-TypedLimit, TypedLimit);
  setSingleStep(range.Step);
  setValue(range.Default);
}

// The arrows, unlike typing, keep to the real range. In a field of 500 to 10000 with step 100, one
// step up from 9950 gives 10050, which is cut to 10000. A typed 90 in a field of 1 to 60 steps
// down to 60, not 89.
void TkvRangeSpinBox::stepBy(int steps) {
  const int stepped = value() + steps * singleStep();
  setValue(std::clamp(stepped, m_range.Min, m_range.Max));
  selectAll();
}

// The base class would compare with the wide typing limits and leave both arrows on. Here a field
// at its maximum, or with a larger number typed in, offers only the step down.
QAbstractSpinBox::StepEnabled TkvRangeSpinBox::stepEnabled() const {
  StepEnabled enabled = StepNone;
  if (isReadOnly()) return enabled;
  if (value() < m_range.Max) enabled |= StepUpEnabled;
  if (value() > m_range.Min) enabled |= StepDownEnabled;
  return enabled;
}

// Button ids count up from 0 in the order of items, so an id is also the item's index and can be
// compared with the stored setting.
TkvRadioGroup::TkvRadioGroup(const QString& title, const QStringList& items, QWidget* parent)
    : QGroupBox(title, parent), m_group(new QButtonGroup(this)) {
  auto* layout = new QVBoxLayout(this);
  int id = 0;
  for (const QString& item : items) {
    auto* radio = new QRadioButton(item, this);
    m_group->addButton(radio, id++);
    layout->addWidget(radio);
  }
  // A change of choice toggles two buttons, the old one off and the new one on. Passing on only
  // the checked one gives a single ItemIndexChanged per change.
  connect(m_group, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (checked) emit ItemIndexChanged(id);
  });
}

// Gives -1 when no button is chosen.
int TkvRadioGroup::ItemIndex() const { return m_group->checkedId(); }

void TkvRadioGroup::SetItemIndex(int index) {
  if (QAbstractButton* button = m_group->button(index)) {
    button->setChecked(true);
    return;
  }
  // None chosen: the group must let go of its exclusive choice for a moment.
  m_group->setExclusive(false);
  // Unchecking sends no ItemIndexChanged, since only checked buttons are reported. Whoever clears
  // the group must refresh what depends on it, as LoadSettings does by calling UpdateEnabling at
  // its end.
  for (QAbstractButton* button : m_group->buttons()) button->setChecked(false);
  m_group->setExclusive(true);
}

TkvColorButton::TkvColorButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
  connect(this, &QPushButton::clicked, this, &TkvColorButton::ChooseColor);
  SetColor(0);
}

// Keeps the colour and redraws the button's icon as a swatch of it. The frame in the text colour
// keeps a swatch visible when its colour is the same as the button's.
void TkvColorButton::SetColor(TColor color) {
  m_color = color;
  QPixmap swatch(iconSize());
  swatch.fill(ToQColor(color));
  QPainter painter(&swatch);
  painter.setPen(palette().color(QPalette::WindowText));
  // drawRect with a one-pixel pen reaches one pixel past the given width and height. For a 16 by
  // 16 swatch the rectangle is therefore 15 by 15, which puts the right and bottom lines on the
  // last pixels.
  painter.drawRect(swatch.rect().adjusted(0, 0, -1, -1));
  // Painting must end before the pixmap is copied into the icon.
  painter.end();
  setIcon(QIcon(swatch));
}

void TkvColorButton::ChooseColor() {
  // Owned by the button, freed when it closes; open() keeps the event loop
  // of the settings dialog running.
  auto* dialog = new QColorDialog(ToQColor(m_color), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(text());
  // colorSelected comes only when the dialog is accepted, so cancelling keeps the old colour. The
  // choice changes just this button; the setting is written by ApplySettings.
  connect(dialog, &QColorDialog::colorSelected, this,
          [this](const QColor& c) { SetColor(RGBColor(c.red(), c.green(), c.blue())); });
  dialog->open();
}

TkvFontNameBox::TkvFontNameBox(QWidget* parent) : QComboBox(parent) {
  for (const QString& family : QFontDatabase::families())
    if (QFontDatabase::isScalable(family)) addItem(family);
}

void TkvFontNameBox::SetFontName(const QString& name) {
  int index = findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive);
  // A stored font that isn't installed, or isn't scalable, is not in the list. It is added at the
  // top and selected, so that applying the dialog writes the same name back and doesn't swap it
  // for another font.
  if (index < 0) {
    insertItem(0, name);
    index = 0;
  }
  setCurrentIndex(index);
}

TkvFileTypesList::TkvFileTypesList(QWidget* parent) : QListWidget(parent), m_menu(new QMenu(this)) {
  for (const TkvFileTypeItem& entry : FileTypeItems) {
    // Giving the list as parent both adds the item and hands over its ownership.
    auto* item = new QListWidgetItem(QString::fromLatin1(entry.Caption), this);
    item->setData(Qt::UserRole, int(entry.Type));
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemIsSelectable;
    // Without ItemIsEnabled the row can't be ticked by hand, and CheckAll passes over it.
    if (entry.Enabled) flags |= Qt::ItemIsEnabled;
    item->setFlags(flags);
    item->setCheckState(Qt::Unchecked);
  }
  m_menu->addAction(tr("Select all"), this, [this] { CheckAll(true); });
  m_menu->addAction(tr("Select none"), this, [this] { CheckAll(false); });
}

// Greyed rows are read as well, so a type that SetTypes ticked there is still in the set when it
// is applied.
TkvFileTypes TkvFileTypesList::Types() const {
  TkvFileTypes types;
  for (int i = 0; i < count(); ++i)
    if (item(i)->checkState() == Qt::Checked) types.Include(TkvFileType(item(i)->data(Qt::UserRole).toInt()));
  return types;
}

void TkvFileTypesList::SetTypes(const TkvFileTypes& types) {
  for (int i = 0; i < count(); ++i)
    item(i)->setCheckState(types.Contains(TkvFileType(item(i)->data(Qt::UserRole).toInt())) ? Qt::Checked
                                                                                           : Qt::Unchecked);
}

// Touches enabled rows only. "Select none" therefore leaves a tick on a greyed row as it was.
void TkvFileTypesList::CheckAll(bool on) {
  for (int i = 0; i < count(); ++i)
    if (item(i)->flags() & Qt::ItemIsEnabled) item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

void TkvFileTypesList::contextMenuEvent(QContextMenuEvent* event) {
  // popup() returns at once and the menu's actions run later; the menu belongs to the list, so it
  // is still there when they do.
  m_menu->popup(event->globalPos());
  event->accept();
}

// ---------------------------------------------------------------------------

const QString TkvSettingsForm::HelpPrompt = QStringLiteral("Click a setting above to see its explanation here.");

// Ties one setting to the control that edits it. Property is a bare pointer, so it must point at a
// string literal: the tables in the page builders are gone when they return, but their literals
// are not. Control is owned by the form's widget tree, not by the binding.
struct TkvSettingsForm::TkvBinding {
  TkvOwner Owner;
  const char* Property;
  QWidget* Control;
  QVariant Default;  // in the control's units
  int Scale = 1;     // stored = shown x Scale
};

// The order matters. LoadSettings sets controls whose signals run UpdateEnabling, and that looks
// up controls on several pages, so all pages must exist first. The event filter writes to m_help,
// which BuildAdvancedPage makes last, so it is installed only after that.
TkvSettingsForm::TkvSettingsForm(int pageIndex) : TkvApplyForm(tr("Kivo settings")) {
  BuildGeneralPage();
  BuildAppearancePage();
  BuildLibraryPage();
  BuildShellPage();
  BuildTrayPage();
  BuildAdvancedPage();
  for (TkvRangeSpinBox* field : m_fields) field->installEventFilter(this);
  LoadSettings();
  SetPageIndex(pageIndex);
}

// The fields are child widgets and are destroyed later, by the base class. Taking the filter off
// first keeps focus events of that phase away from a form that is already partly gone.
TkvSettingsForm::~TkvSettingsForm() {
  for (TkvRangeSpinBox* field : m_fields) field->removeEventFilter(this);
}

// Returns null for a name no child widget has. UpdateEnabling uses the result unchecked, so
// renaming a setting means changing it there too.
QWidget* TkvSettingsForm::Control(const char* setting) const {
  return findChild<QWidget*>(QLatin1String(setting));
}

void TkvSettingsForm::BuildGeneralPage() {
  QVBoxLayout* page = AddPage(tr("General"));
  QCheckBox* startupPlay = AddCheck(page, tr("Automatically start playback"), "StartupPlay");
  QCheckBox* updateCheck = AddCheck(page, tr("Check for update (once a day)"), "StartupUpdateCheck");
  QCheckBox* hints = AddCheck(page, tr("Show hints in the statusbar"), "ShowStatusbarHints");
  QCheckBox* scroll = AddCheck(page, tr("Scroll the track information in the taskbar"), "ScrollAppTitle");

  auto* form = new QFormLayout;
  QComboBox* speed = MakeCombo({tr("High"), tr("Normal"), tr("Low")}, "ScrollSpeed");
  form->addRow(NamingLabel(tr("Scroll speed"), speed, this), speed);
  // Both action combos share this list, and dacPlay is used as a row number for their defaults, so
  // the rows must stay in the order of those constants.
  const QStringList actions{tr("Play Item"), tr("Queue Item")};
  QComboBox* enter = MakeCombo(actions, "DefaultEnterAction");
  form->addRow(NamingLabel(tr("Default Enter action"), enter, this), enter);
  QComboBox* dblClick = MakeCombo(actions, "DefaultDblClickAction");
  form->addRow(NamingLabel(tr("Default DblClick action"), dblClick, this), dblClick);
  page->addLayout(form);
  page->addStretch(1);

  // toggled also fires when code changes the box, so loading settings or defaults updates the
  // dependent controls just as a click does.
  connect(scroll, &QCheckBox::toggled, this, &TkvSettingsForm::UpdateEnabling);
  // Defaults are what the control shows: for ScrollSpeed 1 means the second row, Normal.
  m_bindings.insert(m_bindings.end(), {
      {TkvOwner::App, "StartupPlay", startupPlay, false},
      {TkvOwner::Maintainer, "StartupUpdateCheck", updateCheck, true},
      {TkvOwner::App, "ShowStatusbarHints", hints, true},
      {TkvOwner::Maintainer, "ScrollAppTitle", scroll, false},
      {TkvOwner::Maintainer, "ScrollSpeed", speed, 1},
      {TkvOwner::App, "DefaultEnterAction", enter, int(dacPlay)},
      {TkvOwner::App, "DefaultDblClickAction", dblClick, int(dacPlay)},
  });
}

void TkvSettingsForm::BuildAppearancePage() {
  QVBoxLayout* page = AddPage(tr("Appearance"));
  QCheckBox* native = AddCheck(page, tr("Use native XP theme's "), "NativeStyle");
  auto* form = new QFormLayout;
  QComboBox* nonNative = MakeCombo({tr("Flat"), tr("Standard"), tr("UltraFlat")}, "NonNativeStyle");
  form->addRow(NamingLabel(tr("Non-native style"), nonNative, this), nonNative);
  auto* font = new TkvFontNameBox(this);
  font->setObjectName(QStringLiteral("GridFontName"));
  form->addRow(NamingLabel(tr("Font name"), font, this), font);
  page->addLayout(form);

  struct ColorEntry {
    const char* Setting;
    QString Caption;
    TColor Default;
  };
  const ColorEntry colors[] = {
      {"GridTextColor", tr("Text color"), RGBColor(0, 83, 166)},
      {"GridTextPlayingColor", tr("Playing track color"), 0},
      {"GridTextNewColor", tr("New track color"), RGBColor(0, 128, 0)},
      {"GridTextMissingColor", tr("Missing file color"), RGBColor(128, 128, 128)},
      {"GridTextErrorColor", tr("Tag error color"), RGBColor(255, 0, 0)},
      {"GridOddRowBGColor", tr("Odd row background"), TkvAppSettings::SystemWindowColor},
      {"GridEvenRowBGColor", tr("Even row background"), RGBColor(242, 245, 249)},
  };
  auto* grid = new QGridLayout;
  // The colour bindings are gathered apart and appended after the style and font, so ApplySettings
  // writes the colours after those.
  std::vector<TkvBinding> colorBindings;
  int i = 0;
  for (const ColorEntry& entry : colors) {
    auto* button = new TkvColorButton(entry.Caption, this);
    button->setObjectName(QLatin1String(entry.Setting));
    // Fills two columns row by row: the fifth colour has i = 4 and lands in row 2, column 0.
    grid->addWidget(button, i / 2, i % 2);
    colorBindings.push_back({TkvOwner::App, entry.Setting, button, entry.Default});
    ++i;
  }
  page->addLayout(grid);

  auto* groupForm = new QFormLayout;
  QComboBox* groupStyle = MakeCombo({tr("Standard"), tr("Office 11")}, "GridGroupRowStyle");
  groupForm->addRow(NamingLabel(tr("Group row style"), groupStyle, this), groupStyle);
  page->addLayout(groupForm);
  page->addStretch(1);

  connect(native, &QCheckBox::toggled, this, &TkvSettingsForm::UpdateEnabling);
  m_bindings.insert(m_bindings.end(), {
      {TkvOwner::App, "NativeStyle", native, true},
      {TkvOwner::App, "NonNativeStyle", nonNative, int(lfFlat)},
      {TkvOwner::App, "GridFontName", font, QStringLiteral("Tahoma")},
  });
  m_bindings.insert(m_bindings.end(), colorBindings.begin(), colorBindings.end());
  m_bindings.push_back({TkvOwner::App, "GridGroupRowStyle", groupStyle, int(grsOffice11)});
}

void TkvSettingsForm::BuildLibraryPage() {
  QVBoxLayout* page = AddPage(tr("Library"));
  const QString minutes = tr("minutes");

  QCheckBox* autoSave = AddCheck(page, tr("Enable scheduled save"), "AutoSave");
  auto* saveGrid = new QGridLayout;
  // The range reads minimum, maximum, step, default, warning and help: here 1 to 60 in steps of 1,
  // starting at 15. The empty help means that entering the field leaves the help box on the
  // Advanced page alone. The default appears again in the binding below, and the two must be kept
  // equal.
  TkvRangeSpinBox* saveInterval =
      AddField(saveGrid, 0, tr("Save the databases every"), minutes,
               {1, 60, 1, 15, tr("The auto-save interval should be between 1 and 60."), {}}, "AutoSaveInterval", this);
  page->addLayout(saveGrid);

  QCheckBox* fileCheck = AddCheck(page, tr("Enable scheduled check for missing/renamed files"), "FileCheck");
  auto* checkGrid = new QGridLayout;
  TkvRangeSpinBox* checkInterval =
      AddField(checkGrid, 0, tr("Check the files every"), minutes,
               {1, 60, 1, 5, tr("The scan interval should be between 1 and 60."), {}}, "FileCheckInterval", this);
  page->addLayout(checkGrid);
  QCheckBox* autoRemove =
      AddCheck(page, tr("Automatically remove missing files from the database"), "FileCheckAutoRemove");

  QCheckBox* tagRefresh = AddCheck(page, tr("Enable scheduled tag-refresh"), "TagRefresh");
  auto* refreshGrid = new QGridLayout;
  TkvRangeSpinBox* refreshInterval =
      AddField(refreshGrid, 0, tr("Refresh the tags every"), minutes,
               {1, 120, 1, 10, tr("The tag-refresh interval should be between 1 and 120."), {}},
               "TagRefreshInterval", this);
  page->addLayout(refreshGrid);
  page->addStretch(1);

  for (QCheckBox* check : {autoSave, fileCheck, tagRefresh})
    connect(check, &QCheckBox::toggled, this, &TkvSettingsForm::UpdateEnabling);
  // Being in m_fields is what gets a field its range check and event filter. A field that is only
  // bound would be stored with whatever was typed.
  m_fields.insert(m_fields.end(), {saveInterval, checkInterval, refreshInterval});
  // The intervals go before their switches, so the timers restart with them.
  m_bindings.insert(m_bindings.end(), {
      {TkvOwner::Library, "AutoSaveInterval", saveInterval, 15, MsPerMinute},
      {TkvOwner::Library, "AutoSave", autoSave, true},
      {TkvOwner::Library, "FileCheckInterval", checkInterval, 5, MsPerMinute},
      {TkvOwner::Library, "FileCheck", fileCheck, true},
      {TkvOwner::Library, "FileCheckAutoRemove", autoRemove, false},
      {TkvOwner::Library, "TagRefreshInterval", refreshInterval, 10, MsPerMinute},
      {TkvOwner::Library, "TagRefresh", tagRefresh, true},
  });
}

void TkvSettingsForm::BuildShellPage() {
  QVBoxLayout* page = AddPage(tr("Shell"));
  QCheckBox* dragDrop = AddCheck(page, tr("Allow Drag and Drop from the Shell"), "ShellDragDrop");
  QCheckBox* filesMenu =
      AddCheck(page, tr("Enable Shell context menus for registered file types"), "ShellFilesMenu");
  QCheckBox* dirsMenu = AddCheck(page, tr("Add Shell context menus for directories"), "ShellDirsMenu");
  // UpdateEnabling never turns this box on again. It is still bound, so the stored value is shown
  // and written back on apply.
  dirsMenu->setEnabled(false);

  auto* types = new TkvFileTypesList(this);
  types->setObjectName(QStringLiteral("ShellFileTypes"));
  page->addWidget(NamingLabel(tr("File types"), types, this));
  page->addWidget(types, 1);

  QCheckBox* startupReclaim = AddCheck(page, tr("Reclaim associations at startup"), "StartupReclaim");
  QCheckBox* autoReclaim = AddCheck(page, tr("Enable scheduled reclamation"), "AutoReclaim");
  auto* grid = new QGridLayout;
  TkvRangeSpinBox* reclaimInterval =
      AddField(grid, 0, tr("Reclaim the associations every"), tr("minutes"),
               {1, 60, 1, 15, tr("The reclaim interval should be between 1 and 60."), {}}, "AutoReclaimInterval",
               this);
  page->addLayout(grid);

  connect(autoReclaim, &QCheckBox::toggled, this, &TkvSettingsForm::UpdateEnabling);
  m_fields.push_back(reclaimInterval);
  // The default for the file types is an empty set, so LoadDefaults unticks every row, the greyed
  // ones too. AutoReclaimInterval stands before AutoReclaim and is therefore written first.
  m_bindings.insert(m_bindings.end(), {
      {TkvOwner::App, "ShellDragDrop", dragDrop, true},
      {TkvOwner::App, "ShellFilesMenu", filesMenu, true},
      {TkvOwner::App, "ShellDirsMenu", dirsMenu, false},
      {TkvOwner::App, "ShellFileTypes", types, QVariant::fromValue(TkvFileTypes())},
      {TkvOwner::Maintainer, "StartupReclaim", startupReclaim, true},
      {TkvOwner::Maintainer, "AutoReclaimInterval", reclaimInterval, 15, MsPerMinute},
      {TkvOwner::Maintainer, "AutoReclaim", autoReclaim, true},
  });
}

void TkvSettingsForm::BuildTrayPage() {
  // The doubled ampersand shows as one; a single one would be taken as a shortcut mark.
  QVBoxLayout* page = AddPage(tr("Tray && Deskband"));
  // The chosen row is stored as a number and compared with ivNever in UpdateEnabling, so these
  // three rows must keep the order of the iv constants.
  const QStringList visibility{tr("Always"), tr("When Kivo is minimized"), tr("Never")};
  auto* tray = new TkvRadioGroup(tr("Tray icon"), visibility, this);
  tray->setObjectName(QStringLiteral("TrayVisible"));
  page->addWidget(tray);
  QCheckBox* balloons = AddCheck(page, tr("Show balloon hints when playing track changes"), "TrayBalloonHints");
  auto* deskband = new TkvRadioGroup(tr("Deskband"), visibility, this);
  deskband->setObjectName(QStringLiteral("DeskbandVisible"));
  page->addWidget(deskband);
  QCheckBox* analyzer = AddCheck(page, tr("Show analyzer when Deskband is idle"), "DeskbandAnalyzer");
  page->addStretch(1);

  for (TkvRadioGroup* group : {tray, deskband})
    connect(group, &TkvRadioGroup::ItemIndexChanged, this, &TkvSettingsForm::UpdateEnabling);
  m_bindings.insert(m_bindings.end(), {
      {TkvOwner::App, "TrayVisible", tray, int(ivMinimized)},
      {TkvOwner::App, "TrayBalloonHints", balloons, true},
      {TkvOwner::App, "DeskbandVisible", deskband, int(ivMinimized)},
      {TkvOwner::App, "DeskbandAnalyzer", analyzer, true},
  });
}

void TkvSettingsForm::BuildAdvancedPage() {
  QVBoxLayout* page = AddPage(tr("Advanced"));
  struct FieldEntry {
    const char* Setting;
    QString Caption;
    QString Unit;
    TkvRangeSpinBox::TkvRange Range;
  };
  // Each entry's Setting serves as both object name and property name, and its Range also supplies
  // the binding's default, so here a default is changed in one place. The help and warning texts
  // repeat the numbers and have to be changed by hand.
  const FieldEntry entries[] = {
      {"LoadTimeOut", tr("Load timeout"), tr("seconds"),
       {1, 60, 1, 30, tr("The file load timeout should be between 1 and 60."),
        tr("Load timeout.\nThe maximum time Kivo should wait for a file or stream to be loaded. After this time "
           "Kivo will give up with a timeout message. The default waiting time is 30 sec.")}},
      {"BufferLength", tr("Playback buffer length"), tr("ms"),
       {100, 5000, 10, 500, tr("The playback buffer length should be between 100 and 5000."),
        tr("Playback buffer.\nThe buffer length in milliseconds. Increasing the length, decreases the chance of "
           "the sound possibly breaking-up on slower computers, but also increases the latency for DSP/FX. The "
           "default buffer length is 500 ms.")}},
      {"NetBuffer", tr("Internet buffer length"), tr("ms"),
       {500, 10000, 100, 5000, tr("The internet buffer length should be between 500 and 10000."),
        tr("Internet buffer length.\nThe internet download buffer length. The buffer length should be larger "
           "than the length of the playback buffer, otherwise the stream is likely to briefly stall soon after "
           "starting playback. The default is 5 seconds (5000 ms).")}},
      {"NetPreBuf", tr("Internet prebuffer"), tr("%"),
       {10, 100, 1, 75, tr("The internet prebuffer percentage should be between 10 and 100."),
        tr("Internet prebuffer.\nAmount to pre-buffer when opening internet streams. This setting determines "
           "what percentage of the buffer length should be filled before playback starts. The default is 75%.")}},
      {"NetTimeOut", tr("Internet timeout"), tr("ms"),
       {500, 10000, 100, 5000, tr("The internet timeout should be between 500 and 10000."),
        tr("Internet timeout.\nThe time to wait for a server to respond to a connection request in "
           "milliseconds. The default timeout is 5 seconds (5000 ms).")}},
  };
  auto* grid = new QGridLayout;
  int row = 0;
  for (const FieldEntry& entry : entries) {
    TkvRangeSpinBox* field = AddField(grid, row++, entry.Caption, entry.Unit, entry.Range, entry.Setting, this);
    m_fields.push_back(field);
    // No scale is given, so it stays 1 and the number shown is the number stored, whatever the
    // unit beside the field says.
    m_bindings.push_back({TkvOwner::Engine, entry.Setting, field, entry.Range.Default});
  }
  page->addLayout(grid);
  QCheckBox* keyboardHook = AddCheck(page, tr("Enable support for media keys"), "KeyboardHook");
  page->addStretch(1);
  m_help = new QLabel(HelpPrompt, this);
  m_help->setWordWrap(true);
  m_help->setFrameShape(QFrame::StyledPanel);
  // Room for five lines is kept from the start, so the page moves less when a short prompt gives
  // way to a longer help text.
  m_help->setMinimumHeight(m_help->fontMetrics().lineSpacing() * 5);
  m_help->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  page->addWidget(m_help);
  m_bindings.push_back({TkvOwner::App, "KeyboardHook", keyboardHook, true});
}

void TkvSettingsForm::LoadSettings() {
  for (const TkvBinding& binding : m_bindings) {
    QVariant value = OwnerObject(binding.Owner)->property(binding.Property);
    // An enum property arrives as its own type; the combos and radio groups work with plain row
    // numbers.
    if (value.metaType().flags() & QMetaType::IsEnumeration) value = value.toInt();
    // Whole division drops the rest: a stored 90000 shows as 1 minute, and applying then stores
    // 60000.
    if (binding.Scale != 1) value = value.toInt() / binding.Scale;
    SetControlValue(binding.Control, value);
  }
  // A control that already had the loaded value sends no signal, so the dependent controls are
  // brought up to date once more here.
  UpdateEnabling();
}

// Changes only what the dialog shows; nothing is stored until ApplySettings. Defaults are already
// in the control's units, so they are not divided by Scale.
void TkvSettingsForm::LoadDefaults() {
  for (const TkvBinding& binding : m_bindings) SetControlValue(binding.Control, binding.Default);
  UpdateEnabling();
}

bool TkvSettingsForm::ApplySettings() {
  // The check comes before the first write, so a field out of range leaves all settings as they
  // were and the false result tells the caller that nothing was applied.
  if (!CheckFields()) return false;
  for (const TkvBinding& binding : m_bindings) {
    QVariant value = ControlValue(binding.Control);
    if (!value.isValid()) continue;  // a list showing no choice keeps the setting
    if (binding.Scale != 1) value = value.toInt() * binding.Scale;
    // Every binding with a value is written, also when it didn't change or its control is
    // disabled. The order of m_bindings is the order of these writes.
    OwnerObject(binding.Owner)->setProperty(binding.Property, value);
  }
  // Sent after the loop, so a receiver that reads the settings finds the new values of all of
  // them.
  PostToAll(PM_SETTINGSCHANGED);
  return true;
}

// Works out each dependent control's state from the switches as they now stand, so it can run at
// any time and as often as needed. The casts rely on the named control being of the expected
// class.
void TkvSettingsForm::UpdateEnabling() {
  const auto checked = [this](const char* setting) {
    return static_cast<QCheckBox*>(Control(setting))->isChecked();
  };
  const auto visibility = [this](const char* setting) {
    return static_cast<TkvRadioGroup*>(Control(setting))->ItemIndex();
  };
  SetEnabledWithLabels(Control("ScrollSpeed"), checked("ScrollAppTitle"));
  const TkvSystemVersion version = SystemVersion();
  const bool themes = SystemHasThemes(version.Major, version.Minor);
  Control("NativeStyle")->setEnabled(themes);
  // The non-native style matters unless themes exist and the native style is ticked. On a system
  // without themes the combo stays enabled even when the greyed box is ticked.
  SetEnabledWithLabels(Control("NonNativeStyle"), !(themes && checked("NativeStyle")));
  SetEnabledWithLabels(Control("AutoSaveInterval"), checked("AutoSave"));
  SetEnabledWithLabels(Control("FileCheckInterval"), checked("FileCheck"));
  Control("FileCheckAutoRemove")->setEnabled(checked("FileCheck"));
  SetEnabledWithLabels(Control("TagRefreshInterval"), checked("TagRefresh"));
  SetEnabledWithLabels(Control("AutoReclaimInterval"), checked("AutoReclaim"));
  Control("TrayBalloonHints")->setEnabled(visibility("TrayVisible") != int(ivNever));
  Control("DeskbandAnalyzer")->setEnabled(visibility("DeskbandVisible") != int(ivNever));
}

// Returns true if the field may stay as it is. Otherwise it warns, puts the default back, shows
// the field's help and page, and returns false. A typed 90 in the auto-save field becomes 15.
bool TkvSettingsForm::CheckField(TkvRangeSpinBox* field) {
  // A dialog closed with Cancel or Escape has nothing left to check.
  if (!isVisible()) return true;
  // Text still being edited may not have reached value() yet; this makes it the value, so the
  // range test sees what was typed.
  field->interpretText();
  if (field->InRange()) return true;
  const TkvRangeSpinBox::TkvRange& range = field->Range();
  ShowWarning(range.Warning);
  field->setValue(range.Default);
  if (!range.Help.isEmpty()) m_help->setText(range.Help);
  // Back to the field's page, and to the field once the focus change that
  // brought us here has ended.
  for (int i = 0; i < Pages()->count(); ++i)
    if (Pages()->widget(i)->isAncestorOf(field)) Pages()->setCurrentIndex(i);
  // The field is the timer's context object, so the call is dropped if the field is destroyed
  // first.
  QTimer::singleShot(0, field, [field] {
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
  });
  return false;
}

bool TkvSettingsForm::CheckFields() {
  // The field being edited first: it is the one the person looks at.
  for (TkvRangeSpinBox* field : m_fields)
    if (field->hasFocus() && !CheckField(field)) return false;
  // Stops at the first bad field, so one attempt to apply gives one warning. The focused field may
  // be tested twice, which is harmless because it has just passed.
  for (TkvRangeSpinBox* field : m_fields)
    if (!CheckField(field)) return false;
  return true;
}

bool TkvSettingsForm::eventFilter(QObject* watched, QEvent* event) {
  auto* field = qobject_cast<TkvRangeSpinBox*>(watched);
  if (field && event->type() == QEvent::FocusIn) {
    if (!field->Range().Help.isEmpty()) m_help->setText(field->Range().Help);
  } else if (field && event->type() == QEvent::FocusOut) {
    // When focus goes from one field to another, the prompt set here is replaced by the next
    // field's help as its FocusIn follows.
    if (!field->Range().Help.isEmpty()) m_help->setText(HelpPrompt);
    // A box or a menu that comes up, or another window, is not leaving the
    // field. The check runs once the focus has moved, not inside the move.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
        reason != Qt::MenuBarFocusReason)
      QTimer::singleShot(0, field, [this, field] { CheckField(field); });
  }
  // The event is only watched: it goes on to the base class, so the field still handles its own
  // focus change.
  return TkvApplyForm::eventFilter(watched, event);
}

// Returns the page that was open last, so the caller can pass it in next time. It is read after
// Execute returns and before the form, a local object, is destroyed.
int ShowSettingsForm(int pageIndex, QWidget* owner) {
  TkvSettingsForm form(pageIndex);
  form.Execute(owner);
  return form.PageIndex();
}
