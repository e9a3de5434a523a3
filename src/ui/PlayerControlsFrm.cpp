/*
 * Builds a settings panel whose controls take effect at once: a change goes straight to the
 * player, the intro scan or the file provider, without an OK step. The constructor creates the
 * groups, connects the handlers and then calls LoadControls to show the current values. While that
 * runs, m_loading is set and the handlers update the display but write nothing back. Any new
 * handler that changes playback needs the same test.
 */
#include "ui/PlayerControlsFrm.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "audio/Engine_kv.h"
#include "audio/IntroScan_kv.h"
#include "audio/NewFileProvider_kv.h"
#include "audio/Player_kv.h"
#include "ui/controls/kvButtons.h"

namespace {

QString SpeedText(int percent) { return QString::number(percent) + QLatin1Char('%'); }

}  // namespace

TkvPlayerControlsForm::TkvPlayerControlsForm(QWidget* parent)
    : TkvSettingsPanelForm(parent, QStringLiteral("Player controls"), QLatin1String(PlayerControlsCommand),
                           {QLatin1String(EqualizerCommand), QLatin1String(CompressorCommand),
                            QLatin1String(CrossFaderCommand), QLatin1String(RandomSettingsCommand)}) {
  auto* column = new QVBoxLayout(Content());  // owned by the content widget
  SetPanelMargins(column);

  QGroupBox* library = PanelGroup(QStringLiteral(" Music Library Playback "), Content());
  chbDBPLay = PanelCheckBox(
      QStringLiteral("When Queue is empty or CD has ended then\ncontinue playing from the Music Library"), library);
  chbDBPLay->setObjectName(QStringLiteral("chbDBPLay"));
  library->layout()->addWidget(chbDBPLay);
  column->addWidget(library);

  QGroupBox* speed = PanelGroup(QStringLiteral(" Playback speed "), Content());
  auto* speedRow = new QHBoxLayout;  // owned by the group's layout below
  tbSpeed = new QSlider(Qt::Horizontal, speed);
  tbSpeed->setObjectName(QStringLiteral("tbSpeed"));
  tbSpeed->setRange(TkvEngine::MinSpeed, TkvEngine::MaxSpeed);
  tbSpeed->setTickInterval(10);
  tbSpeed->setTickPosition(QSlider::TicksBelow);
  tbSpeed->setSingleStep(1);
  tbSpeed->setPageStep(10);
  // Set before the handler is connected, so building the panel doesn't touch the player's speed.
  tbSpeed->setValue(TkvEngine::NormalSpeed);
  tbSpeed->setAccessibleName(QStringLiteral("Playback speed"));
  lblSpeed = new QLabel(SpeedText(TkvEngine::NormalSpeed), speed);
  lblSpeed->setObjectName(QStringLiteral("lblSpeed"));
  // Reserves room for three digits and the percent sign, so the slider doesn't change width when
  // the text goes from 99% to 100%.
  lblSpeed->setMinimumWidth(lblSpeed->fontMetrics().horizontalAdvance(QStringLiteral("200%")) + 2);
  btnResetSpeed = new TkvTextSpeedButton(speed);
  btnResetSpeed->setObjectName(QStringLiteral("btnResetSpeed"));
  btnResetSpeed->SetCaption(QStringLiteral("Reset"));
  btnResetSpeed->setAccessibleName(QStringLiteral("Reset"));
  btnResetSpeed->SetRoundBorder(true);
  // The colours are taken from the palette once, during construction.
  btnResetSpeed->SetColor(palette().color(QPalette::Button));
  btnResetSpeed->SetColorBorder(palette().color(QPalette::Dark));
  btnResetSpeed->SetColorHot(palette().color(QPalette::Light));
  btnResetSpeed->SetColorHotBorder(palette().color(QPalette::Highlight));
  btnResetSpeed->SetColorDown(palette().color(QPalette::Midlight));
  btnResetSpeed->SetColorDownBorder(palette().color(QPalette::Highlight));
  btnResetSpeed->setFixedSize(btnResetSpeed->fontMetrics().horizontalAdvance(QStringLiteral("Reset")) + 16, 22);
  speedRow->addWidget(tbSpeed, 1);
  speedRow->addWidget(lblSpeed);
  speedRow->addWidget(btnResetSpeed);
  // QLayout itself has no addLayout, hence the cast. It relies on PanelGroup giving its box a
  // QVBoxLayout; another layout type would make this undefined behaviour.
  static_cast<QVBoxLayout*>(speed->layout())->addLayout(speedRow);
  column->addWidget(speed);

  QGroupBox* intro = PanelGroup(QStringLiteral(" Intro scan "), Content());
  chbIntroScan = PanelCheckBox(QStringLiteral("Enable intro scan"), intro);
  chbIntroScan->setObjectName(QStringLiteral("chbIntroScan"));
  intro->layout()->addWidget(chbIntroScan);
  auto* introRows = new QGridLayout;  // owned by the group's layout below
  lblStartAt = new QLabel(QStringLiteral("&Start at"), intro);
  edStartAt = new QTimeEdit(intro);
  edStartAt->setObjectName(QStringLiteral("edStartAt"));
  // Hours and minutes of the field stand for minutes and seconds.
  edStartAt->setDisplayFormat(QStringLiteral("H:mm"));
  // MaxStartPos is in seconds: 90 would become hour 1, minute 30, shown as 1:30. It has to stay
  // below 1440, because QTime accepts no hour above 23.
  edStartAt->setTimeRange(QTime(0, 0), QTime(TkvIntroScan::MaxStartPos / 60, TkvIntroScan::MaxStartPos % 60));
  edStartAt->setAccessibleName(QStringLiteral("Start at"));
  // The buddy makes the "&" in the caption work: Alt+S moves the focus to the field, as Alt+D does
  // for the duration.
  lblStartAt->setBuddy(edStartAt);
  lblDuration = new QLabel(QStringLiteral("&duration"), intro);
  edDuration = new QSpinBox(intro);
  edDuration->setObjectName(QStringLiteral("edDuration"));
  edDuration->setRange(0, TkvIntroScan::MaxDuration);
  edDuration->setAccessibleName(QStringLiteral("duration"));
  lblDuration->setBuddy(edDuration);
  lblSeconds = new QLabel(QStringLiteral("sec."), intro);
  introRows->addWidget(lblStartAt, 0, 0);
  introRows->addWidget(edStartAt, 0, 1);
  introRows->addWidget(lblDuration, 1, 0);
  introRows->addWidget(edDuration, 1, 1);
  introRows->addWidget(lblSeconds, 1, 2);
  // The empty fourth column takes the spare width and keeps the fields next to their labels.
  introRows->setColumnStretch(3, 1);
  static_cast<QVBoxLayout*>(intro->layout())->addLayout(introRows);
  column->addWidget(intro);

  QGroupBox* direction = PanelGroup(QStringLiteral(" Direction "), Content());
  chbBackwards = PanelCheckBox(QStringLiteral("Play files backwards"), direction);
  chbBackwards->setObjectName(QStringLiteral("chbBackwards"));
  auto* note = new QLabel(QStringLiteral("This disables the CrossFader and IntroScan"), direction);
  note->setWordWrap(true);
  // Repeats the note for screen readers, which wouldn't otherwise link the separate label to the
  // check box.
  chbBackwards->setAccessibleDescription(note->text());
  direction->layout()->addWidget(chbBackwards);
  direction->layout()->addWidget(note);
  column->addWidget(direction);

  connect(chbDBPLay, &QCheckBox::toggled, this, [this](bool on) {
    if (!m_loading) NewFileProvider().SetDBPlay(on);
  });
  connect(tbSpeed, &QSlider::valueChanged, this, &TkvPlayerControlsForm::SpeedMoved);
  // Moves the slider instead of calling the player, so label and player follow through SpeedMoved.
  // At normal speed already, no signal is sent and nothing happens.
  connect(btnResetSpeed, &TkvTextSpeedButton::Clicked, this, [this] { tbSpeed->setValue(TkvEngine::NormalSpeed); });
  connect(chbIntroScan, &QCheckBox::toggled, this, [this](bool on) {
    // Outside the m_loading test on purpose: the fields must follow the check box during loading
    // too.
    UpdateIntroEnabled();
    if (!m_loading) IntroScan().SetActive(on);
  });
  connect(edStartAt, &QTimeEdit::timeChanged, this, &TkvPlayerControlsForm::StartAtChanged);
  connect(edDuration, &QSpinBox::valueChanged, this, [this](int seconds) {
    if (!m_loading) IntroScan().SetDuration(seconds);
  });
  connect(chbBackwards, &QCheckBox::toggled, this, [this](bool on) {
    if (!m_loading) Player().SetBackWards(on);
  });
  // Comes after the connections, so m_loading is what keeps this first fill from being written
  // back.
  LoadControls();
}

// Can be called again to show values changed elsewhere. A value outside a control's range is
// clamped on display, and the guard keeps the clamped value from reaching the player or the scan.
void TkvPlayerControlsForm::LoadControls() {
  m_loading = true;
  chbDBPLay->setChecked(NewFileProvider().DBPlay());
  tbSpeed->setValue(Player().Speed());
  // The slider sends no signal when the value is the one it already has, so the label is set
  // directly. Reading it from the slider makes both show the same clamped number.
  lblSpeed->setText(SpeedText(tbSpeed->value()));
  const TkvIntroScan& scan = IntroScan();
  chbIntroScan->setChecked(scan.Active());
  // Seconds are split into the field's hours and minutes: 75 becomes 1 and 15, shown as 1:15.
  edStartAt->setTime(QTime(scan.StartPos() / 60, scan.StartPos() % 60));
  edDuration->setValue(scan.Duration());
  chbBackwards->setChecked(Player().BackWards());
  m_loading = false;
  // Needed even though the toggled handler does the same: if the check box already had the loaded
  // state, that handler didn't run.
  UpdateIntroEnabled();
}

void TkvPlayerControlsForm::UpdateIntroEnabled() {
  const bool on = chbIntroScan->isChecked();
  // The list type is spelled out because the pointers have different types, from which the
  // compiler can't deduce a common one.
  for (QWidget* control : std::initializer_list<QWidget*>{lblStartAt, edStartAt, lblDuration, edDuration, lblSeconds})
    control->setEnabled(on);
}

void TkvPlayerControlsForm::SpeedMoved(int percent) {
  // The label follows the slider in any case; the player is told only about changes made outside
  // loading.
  lblSpeed->setText(SpeedText(percent));
  if (!m_loading) Player().SetSpeed(percent);
}

void TkvPlayerControlsForm::StartAtChanged() {
  if (m_loading) return;
  const QTime t = edStartAt->time();
  // Reverses the split made in LoadControls: 1:15 reads as hour 1, minute 15, and gives 75
  // seconds.
  IntroScan().SetStartPos(t.hour() * 60 + t.minute());
}
