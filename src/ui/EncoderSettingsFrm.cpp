/*
 * Edits a copy of the encoder's settings in the controls of a dialog. Show puts a set of values
 * into the controls, both for the encoder's current settings at opening and for the defaults;
 * Apply is the way back, reading every control and storing it in the encoder. The combo boxes work
 * by position: their index is the option's value. UpdateMode follows the chosen mode and preset,
 * enabling just the controls that belong to the mode and changing the explaining texts.
 */
#include "ui/EncoderSettingsFrm.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "encoder/Encoder_kv.h"
#include "ui/FolderBrowser_kv.h"

namespace {

// Items are added in table order, so an item's index is its position in the table: the third entry
// is stored as 2. Sorting or filtering a box would break Show and Apply, which exchange bare
// indexes.
template <std::size_t N>
QComboBox* OptionBox(QWidget* parent, const char* name, const std::array<TkvEncoderOption, N>& table) {
  auto* box = new QComboBox(parent);  // owned by parent
  box->setObjectName(QLatin1String(name));
  for (const TkvEncoderOption& option : table) box->addItem(QLatin1String(option.Caption));
  return box;
}

// Indexed by the mode's id, so the order has to follow the mode buttons: constant, variable,
// preset. The two adjacent literals in the middle form one entry, which makes three in all.
const char* const kHelpTexts[] = {
    "Encoding with a constant bitrate results in a predictable filesize. The quality of the music may vary.",
    "Encoding with a variable bitrate results in fixed quality within the min. and max. ranges. The number of "
    "bits per second may vary.",
    "Presets are provided for hassle free high quality encodings.",
};

}  // namespace

TkvEncoderSettingsForm::TkvEncoderSettingsForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("EncoderSettingsForm"));
  setWindowTitle(QStringLiteral("Encoder Settings"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);  // owned by this dialog

  auto* general = new QGroupBox(QStringLiteral(" General "), this);  // owned by this dialog
  auto* generalLayout = new QGridLayout(general);                   // owned by the group
  m_autoRemove = new QCheckBox(QStringLiteral("Remove items from the encoder list after encoding"), general);
  m_addToLibrary = new QCheckBox(QStringLiteral("Add encoded tracks to the library"), general);
  m_addToQueue = new QCheckBox(QStringLiteral("Add encode tracks to the queue"), general);
  m_outputPath = new QLineEdit(general);
  m_outputPath->setObjectName(QStringLiteral("edtOutputPath"));
  m_outputPath->setAccessibleName(QStringLiteral("Output path"));
  m_browse = new QPushButton(QStringLiteral("..."), general);
  m_browse->setObjectName(QStringLiteral("btnBrowse"));
  // The caption "..." tells a screen reader nothing, so the button gets a spoken name, used as its
  // tooltip too.
  m_browse->setAccessibleName(QStringLiteral("Browse for the output path"));
  m_browse->setToolTip(m_browse->accessibleName());
  generalLayout->addWidget(m_autoRemove, 0, 0, 1, 3);
  generalLayout->addWidget(m_addToLibrary, 1, 0, 1, 3);
  generalLayout->addWidget(m_addToQueue, 2, 0, 1, 3);
  auto* pathLabel = new QLabel(QStringLiteral("Output path"), general);
  pathLabel->setBuddy(m_outputPath);
  generalLayout->addWidget(pathLabel, 3, 0);
  generalLayout->addWidget(m_outputPath, 3, 1);
  generalLayout->addWidget(m_browse, 3, 2);
  layout->addWidget(general);

  auto* encoding = new QGroupBox(QStringLiteral(" Encoding "), this);  // owned by this dialog
  auto* form = new QFormLayout(encoding);                             // owned by the group
  m_quality = OptionBox(encoding, "cmbQuality", kvenc::Qualities);
  m_channel = OptionBox(encoding, "cmbChannel", kvenc::ChannelModes);
  form->addRow(QStringLiteral("Algorithme quality"), m_quality);
  form->addRow(QStringLiteral("Channel mode"), m_channel);
  const char* const modeCaptions[] = {"CBR Mode", "VBR Mode", "Preset Mode"};
  // Each button's id in the group is its mode, so checkedId gives the value to store without a
  // translation. The captions are indexed by the same number.
  for (int mode = emCBR; mode <= emPreset; ++mode) {
    auto* button = new QRadioButton(QLatin1String(modeCaptions[mode]), encoding);  // owned by the group box
    m_modes.addButton(button, mode);
  }
  m_cbr = OptionBox(encoding, "cmbBitrate", kvenc::BitRates);
  m_vbrMin = OptionBox(encoding, "cmbMinBitrate", kvenc::BitRates);
  m_vbrMax = OptionBox(encoding, "cmbMaxBitrate", kvenc::BitRates);
  m_vbrMethod = OptionBox(encoding, "cmbVBRMethod", kvenc::VBRMethods);
  m_vbrQuality = OptionBox(encoding, "cmbVBRQuality", kvenc::VBRQualities);
  m_preset = OptionBox(encoding, "cmbPreset", kvenc::Presets);
  m_presetInfo = new QLabel(encoding);
  m_presetInfo->setObjectName(QStringLiteral("lblPresetInfo"));
  m_help = new QLabel(encoding);
  m_help->setWordWrap(true);
  // Each mode button takes a full row and heads the rows of its own options.
  form->addRow(ModeButton(emCBR));
  form->addRow(QStringLiteral("Bitrate"), m_cbr);
  form->addRow(ModeButton(emVBR));
  form->addRow(QStringLiteral("Min. bitrate"), m_vbrMin);
  form->addRow(QStringLiteral("Max. bitrate"), m_vbrMax);
  form->addRow(QStringLiteral("VBR method"), m_vbrMethod);
  form->addRow(QStringLiteral("VBR quality"), m_vbrQuality);
  form->addRow(ModeButton(emPreset));
  form->addRow(QStringLiteral("Preset"), m_preset);
  form->addRow(m_presetInfo);
  form->addRow(m_help);
  layout->addWidget(encoding);
  // Combo boxes are named by their labels.
  for (QComboBox* box : findChildren<QComboBox*>())
    if (auto* label = qobject_cast<QLabel*>(form->labelForField(box))) box->setAccessibleName(label->text());

  auto* buttons = new QHBoxLayout();  // owned by the dialog's layout
  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_apply = new QPushButton(QStringLiteral("Apply"), this);
  m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  m_defaults = new QPushButton(QStringLiteral("Defaults"), this);
  buttons->addWidget(m_defaults);
  buttons->addStretch(1);
  for (QPushButton* button : {m_ok, m_apply, m_cancel}) buttons->addWidget(button);
  layout->addLayout(buttons);
  // Enter in the dialog presses OK.
  m_ok->setDefault(true);
  for (QWidget* control : findChildren<QWidget*>())
    if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QComboBox*>(control) ||
        qobject_cast<QLineEdit*>(control))
      control->setFocusPolicy(Qt::StrongFocus);

  // A change of mode toggles two buttons, one off and one on, so this can run twice. That does no
  // harm, since UpdateMode works from the current state of the controls alone.
  connect(&m_modes, &QButtonGroup::idToggled, this, [this] { UpdateMode(); });
  connect(m_preset, &QComboBox::currentIndexChanged, this, [this] { UpdateMode(); });
  // Stores first and then closes, so the encoder has the new settings by the time exec returns.
  connect(m_ok, &QPushButton::clicked, this, [this] {
    Apply();
    accept();
  });
  connect(m_apply, &QPushButton::clicked, this, &TkvEncoderSettingsForm::Apply);
  // Cancel drops what is in the controls, but settings stored by an earlier Apply stay.
  connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_defaults, &QPushButton::clicked, this, &TkvEncoderSettingsForm::Defaults);
  // An empty result stands for a cancelled browser.
  ChooseFolder = [this](const QString& folder) {
    TkvFolderBrowser browser(this);
    browser.Folder = folder;
    return browser.Execute() ? browser.Folder : QString();
  };
  // A cancelled choice leaves the path as it was. A chosen folder gets a closing slash if it has
  // none: "/music/out" becomes "/music/out/", and "/music/out/" stays.
  connect(m_browse, &QPushButton::clicked, this, [this] {
    QString folder = ChooseFolder(m_outputPath->text());
    if (folder.isEmpty()) return;
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    m_outputPath->setText(folder);
  });

  // Comes last because Show writes to nearly every control and so needs them all to exist.
  const TkvEncoder& encoder = Encoder();
  Show(encoder.Options(), encoder.AutoRemove(), encoder.AddToLibrary(), encoder.AddToQueue(), encoder.OutputPath());
}

TkvEncoderSettingsForm::~TkvEncoderSettingsForm() = default;

// Returns null for an id that has no button.
QRadioButton* TkvEncoderSettingsForm::ModeButton(int mode) const {
  return qobject_cast<QRadioButton*>(m_modes.button(mode));
}

// Changes the controls only, not the encoder. The values are used as indexes, so they must fit the
// tables the boxes were filled from.
void TkvEncoderSettingsForm::Show(const TkvEncoderOptions& options, bool autoRemove, bool toLibrary, bool toQueue,
                                  const QString& path) {
  m_autoRemove->setChecked(autoRemove);
  m_addToLibrary->setChecked(toLibrary);
  m_addToQueue->setChecked(toQueue);
  m_outputPath->setText(path);
  m_quality->setCurrentIndex(options.Quality);
  m_channel->setCurrentIndex(options.ChannelMode);
  m_cbr->setCurrentIndex(options.CBRBitRate);
  m_vbrMin->setCurrentIndex(options.VBRMinRate);
  m_vbrMax->setCurrentIndex(options.VBRMaxRate);
  m_vbrMethod->setCurrentIndex(options.VBRMethod);
  m_vbrQuality->setCurrentIndex(options.VBRQuality);
  m_preset->setCurrentIndex(options.Preset);
  // A mode without a button leaves the current choice unchanged.
  if (QAbstractButton* button = m_modes.button(options.EncoderMode)) button->setChecked(true);
  // Called explicitly because no signal comes when the mode and preset were already the ones
  // shown; the first time, the enabled states would otherwise not be set.
  UpdateMode();
}

// With no button checked, checkedId is -1 and counts as mode 0. Controls of the other modes are
// disabled but keep their values, so switching modes back and forth loses nothing.
void TkvEncoderSettingsForm::UpdateMode() {
  const int mode = std::max(m_modes.checkedId(), 0);
  m_cbr->setEnabled(mode == emCBR);
  for (QComboBox* box : {m_vbrMin, m_vbrMax, m_vbrMethod, m_vbrQuality}) box->setEnabled(mode == emVBR);
  m_preset->setEnabled(mode == emPreset);
  // A box without a selection has index -1, which becomes 0 here, so the lookup stays inside the
  // table.
  const int preset = std::clamp(m_preset->currentIndex(), 0, int(kvenc::PresetInfos.size()) - 1);
  m_presetInfo->setText(QLatin1String(kvenc::PresetInfos[std::size_t(preset)]));
  m_presetInfo->setEnabled(mode == emPreset);
  m_help->setText(QLatin1String(kHelpTexts[std::clamp(mode, 0, 2)]));
}

// Stores the options of all three modes, including those disabled at the moment, so they are there
// again when the user returns to another mode.
void TkvEncoderSettingsForm::Apply() {
  TkvEncoder& encoder = Encoder();
  TkvEncoderOptions options;
  // The same fallback as in UpdateMode: -1 for no checked button is stored as 0.
  options.EncoderMode = std::max(m_modes.checkedId(), 0);
  options.Quality = m_quality->currentIndex();
  options.ChannelMode = m_channel->currentIndex();
  options.CBRBitRate = m_cbr->currentIndex();
  options.VBRMinRate = m_vbrMin->currentIndex();
  options.VBRMaxRate = m_vbrMax->currentIndex();
  options.VBRMethod = m_vbrMethod->currentIndex();
  options.VBRQuality = m_vbrQuality->currentIndex();
  options.Preset = m_preset->currentIndex();
  encoder.SetOptions(options);
  encoder.SetAutoRemove(m_autoRemove->isChecked());
  encoder.SetAddToLibrary(m_addToLibrary->isChecked());
  encoder.SetAddToQueue(m_addToQueue->isChecked());
  // Blanks around a typed path are dropped: " /music/ " is stored as "/music/".
  encoder.SetOutputPath(m_outputPath->text().trimmed());
  // Comes after all the setters, so the encoder already holds the complete new settings when it is
  // called.
  encoder.Changed();
}

// Removing encoded items and adding to the library are ticked, adding to the queue is not. Going
// through Show also enables the controls of the default mode. The values reach the encoder with
// the next OK or Apply, and Cancel discards them.
void TkvEncoderSettingsForm::Defaults() {
  Show(TkvEncoderOptions(), true, true, false, TkvEncoder::DefaultOutputPath());
}
