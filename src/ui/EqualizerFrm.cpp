/*
 * Shows the state of the TkvEqualizer effect on a settings panel and passes changes made by hand
 * back to it. The effect holds the real state; the controls are a copy that LoadControls refreshes
 * when the form is built and when PM_EQUALIZERCHANGED arrives. In the other direction a released
 * slider, the on/off box or a preset item calls the effect directly. m_loading keeps the two
 * directions apart, so that filling in the controls is not taken for a change by hand.
 */
#include "ui/EqualizerFrm.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

#include "audio/FX_kv.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvControls.h"

namespace {

constexpr int BandHeight = 90;

// Looked up afresh at each call and dereferenced at once, so the effect must already exist when
// the form is built: the constructor loads from it.
TkvEqualizer& Equalizer() { return *FXItems().EffectOf<TkvEqualizer>(); }

TkvLabel* SmallLabel(const QString& text, QWidget* parent) {
  auto* label = new TkvLabel(text, parent);  // owned by parent
  QFont small = label->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  label->setFont(small);
  return label;
}

}  // namespace

const std::array<const char*, TkvEqualizerForm::BandCount>& TkvEqualizerForm::BandLabels() {
  static const std::array<const char*, BandCount> labels{"31", "62", "125", "250", "500",
                                                         "1Khz", "2", "4", "8", "16Khz"};
  return labels;
}

TkvEqualizerForm::TkvEqualizerForm(QWidget* parent)
    : TkvSettingsPanelForm(parent, QStringLiteral("Equalizer"), QLatin1String(EqualizerCommand),
                           {QLatin1String(CompressorCommand), QLatin1String(CrossFaderCommand),
                            QLatin1String(RandomSettingsCommand), QLatin1String(PlayerControlsCommand)}) {
  auto* column = new QVBoxLayout(Content());  // owned by the content widget
  SetPanelMargins(column);
  cbOnOff = PanelCheckBox(QStringLiteral("On/Off"), Content());
  cbOnOff->setObjectName(QStringLiteral("cbOnOff"));
  column->addWidget(cbOnOff);

  auto* bands = new QGridLayout;  // owned by column below
  bands->setHorizontalSpacing(6);
  bands->setVerticalSpacing(2);
  // The three scale labels share one grid cell and differ only in vertical alignment, which sets
  // them against the top, middle and bottom of the slider row.
  bands->addWidget(SmallLabel(QStringLiteral("+15db"), Content()), 0, 0, Qt::AlignTop | Qt::AlignRight);
  bands->addWidget(SmallLabel(QStringLiteral("+0db"), Content()), 0, 0, Qt::AlignVCenter | Qt::AlignRight);
  bands->addWidget(SmallLabel(QStringLiteral("-15db"), Content()), 0, 0, Qt::AlignBottom | Qt::AlignRight);
  const auto& centres = TkvEqualizer::Centers;
  for (int i = 0; i < BandCount; ++i) {
    auto* slider = new TkvSlider(Content());
    slider->SetOrientation(TkvSlider::slVertical);
    slider->SetMin(MinGain);
    slider->SetMax(MaxGain);
    slider->setFixedSize(12, BandHeight);
    // Object names count from 1 while the band index counts from 0: i = 0 gives slBand1 and grid
    // column 1, as column 0 holds the scale.
    slider->setObjectName(QStringLiteral("slBand%1").arg(i + 1));
    const QString label = QLatin1String(BandLabels()[std::size_t(i)]);
    // The label and the band's centre, so that a screen reader names the band.
    const QString name = QStringLiteral("%1 (%2 Hz)").arg(label).arg(double(centres[std::size_t(i)]));
    slider->setAccessibleName(name);
    slider->setToolTip(name);
    slBands[std::size_t(i)] = slider;
    bands->addWidget(slider, 0, i + 1, Qt::AlignHCenter);
    bands->addWidget(SmallLabel(label, Content()), 1, i + 1, Qt::AlignHCenter);
    connect(slider, &TkvSlider::Change, this,
            [this, i](TkvSlider*, int position, bool tracking) { BandChanged(i, position, tracking); });
  }
  column->addLayout(bands);

  auto* preAmp = new QGridLayout;  // owned by column below
  preAmp->setVerticalSpacing(0);
  preAmp->addWidget(new TkvLabel(QStringLiteral("PreAmp"), Content()), 0, 0);
  slPreAmp = new TkvSlider(Content());
  slPreAmp->setObjectName(QStringLiteral("slPreAmp"));
  slPreAmp->SetMin(MinGain);
  slPreAmp->SetMax(MaxGain);
  slPreAmp->setFixedHeight(12);
  slPreAmp->setAccessibleName(QStringLiteral("PreAmp"));
  slPreAmp->setEnabled(false);
  preAmp->addWidget(slPreAmp, 0, 1);
  auto* scale = new QHBoxLayout;  // owned by preAmp below
  scale->setContentsMargins(0, 0, 0, 0);
  scale->addWidget(SmallLabel(QStringLiteral("-15db"), Content()), 1, Qt::AlignLeft);
  scale->addWidget(SmallLabel(QStringLiteral("+0db"), Content()), 1, Qt::AlignHCenter);
  scale->addWidget(SmallLabel(QStringLiteral("+15db"), Content()), 1, Qt::AlignRight);
  preAmp->addLayout(scale, 1, 1);
  preAmp->setColumnStretch(1, 1);
  column->addLayout(preAmp);

  for (const TkvEQPreset& preset : TkvEqualizer::Presets()) {
    if (preset.Tag == TkvEqualizer::ResetPreset) m_presetMenu.addSeparator();
    QAction* item = m_presetMenu.addAction(QLatin1String(preset.Name));
    item->setData(preset.Tag);
    item->setCheckable(preset.Tag != TkvEqualizer::ResetPreset);
    const int tag = preset.Tag;
    connect(item, &QAction::triggered, this, [this, tag] {
      Equalizer().ApplyPreset(tag);
      // The menu's own toggle is undone: the marks follow the preset.
      ShowPreset(Equalizer().Preset());
    });
  }

  // Connected only now that the band sliders exist, as UpdateEnabled walks them. While loading,
  // the box still switches the sliders, but the effect is not told its own state again.
  connect(cbOnOff, &QCheckBox::toggled, this, [this](bool on) {
    UpdateEnabled();
    if (!m_loading) Equalizer().SetActive(on);
  });
  LoadControls();
}

// Separators carry no tag; their empty data would read as 0 and could pass for a preset of that
// number. An unknown tag gives null.
QAction* TkvEqualizerForm::PresetItem(int tag) const {
  for (QAction* item : m_presetMenu.actions())
    if (!item->isSeparator() && item->data().toInt() == tag) return item;
  return nullptr;
}

// The setters below can emit the same signals as a change by hand, so m_loading has to enclose
// them. Without it a load could write rounded gains back and turn a named preset into the custom
// one.
void TkvEqualizerForm::LoadControls() {
  const TkvEqualizer& eq = Equalizer();
  m_loading = true;
  cbOnOff->setChecked(eq.Active());
  // Sliders take whole numbers, so a gain is rounded for display, halves away from zero: 2.5 shows
  // as 3 and -2.5 as -3.
  for (int i = 0; i < BandCount; ++i) {
    TkvSlider* slider = slBands[std::size_t(i)];
    // A band in the hand stays where the person holds it.
    if (!slider->Thumb()->Pressed()) slider->SetPosition(int(std::lround(eq.Band(i).Gain())));
  }
  m_loading = false;
  ShowPreset(eq.Preset());
  // Needed although the box has a handler for it: setChecked with an unchanged state emits no
  // toggled signal.
  UpdateEnabled();
}

void TkvEqualizerForm::ShowPreset(int tag) {
  SetTitle(TkvEqualizer::Caption(tag));
  for (QAction* item : m_presetMenu.actions())
    if (item->isCheckable()) item->setChecked(item->data().toInt() == tag);
}

void TkvEqualizerForm::UpdateEnabled() {
  const bool on = cbOnOff->isChecked();
  for (TkvSlider* slider : slBands) slider->setEnabled(on);
}

// Reports with tracking set are dropped, so the positions passed during a drag do not reach the
// effect. Preset and gain are set inside one BeginUpdate/EndUpdate pair, and the caption follows
// directly, without waiting for a message.
void TkvEqualizerForm::BandChanged(int band, int position, bool tracking) {
  if (m_loading || tracking) return;
  TkvEqualizer& eq = Equalizer();
  eq.BeginUpdate();
  eq.SetPreset(TkvEqualizer::CustomPreset);
  eq.Band(band).SetGain(position);
  eq.EndUpdate();
  ShowPreset(TkvEqualizer::CustomPreset);
}

// popup returns at once, which works because the menu is a member and outlives this call.
// Accepting the event keeps it from going on to the parent widget.
void TkvEqualizerForm::contextMenuEvent(QContextMenuEvent* event) {
  // Not exec(): the panel's own messages and slides go on while it is open.
  m_presetMenu.popup(event->globalPos());
  event->accept();
}

void TkvEqualizerForm::WndProc(TkvMessage& message) {
  if (message.Msg == PM_EQUALIZERCHANGED) LoadControls();
  TkvSettingsPanelForm::WndProc(message);
}
