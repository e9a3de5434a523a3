/*
 * Lets the user edit the settings held by CrossFader() and sketches their effect. Values reach the
 * controls through LoadControls and go back through the toggled handlers and SliderChanged;
 * m_loading keeps the two directions apart, so that filling the controls writes nothing back. The
 * preview is computed from the controls, not from the fader, which is why it can show a value that
 * is not set yet. The constructor has to create all controls before LoadControls runs, because
 * that method uses them without a null check.
 */
#include "ui/CrossFaderFrm.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <utility>

#include "audio/CrossFader_kv.h"
#include "ui/controls/kvBarControls.h"
#include "ui/controls/kvControls.h"

namespace {

constexpr int PreviewHeight = 44;

// Three marks under a slider: at its start, its middle and its end.
QWidget* Marks(const QStringList& texts, QWidget* parent) {
  // Equal stretch gives each mark the same share of the row, so left, centre and right alignment
  // bring the texts under the matching slider positions. Texts after the third are ignored,
  // because align has three entries.
  auto* row = new QWidget(parent);  // owned by parent
  auto* layout = new QHBoxLayout(row);  // owned by row
  layout->setContentsMargins(0, 0, 0, 0);
  const Qt::Alignment align[] = {Qt::AlignLeft, Qt::AlignHCenter, Qt::AlignRight};
  for (int i = 0; i < texts.size() && i < 3; ++i) {
    auto* mark = new TkvLabel(texts.at(i), row);
    QFont small = mark->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    mark->setFont(small);
    layout->addWidget(mark, 1, align[i] | Qt::AlignTop);
  }
  return row;
}

}  // namespace

TkvCrossFaderForm::TkvCrossFaderForm(QWidget* parent)
    : TkvSettingsPanelForm(parent, QStringLiteral("CrossFader"), QLatin1String(CrossFaderCommand),
                           {QLatin1String(EqualizerCommand), QLatin1String(CompressorCommand),
                            QLatin1String(RandomSettingsCommand), QLatin1String(PlayerControlsCommand)}) {
  auto* column = new QVBoxLayout(Content());  // owned by the content widget
  SetPanelMargins(column);
  auto* boxes = new QHBoxLayout;  // owned by column below
  cbOnOff = PanelCheckBox(QStringLiteral("On/Off"), Content());
  cbOnOff->setObjectName(QStringLiteral("cbOnOff"));
  cbSmartMode = PanelCheckBox(QStringLiteral("Smartmode"), Content());
  cbSmartMode->setObjectName(QStringLiteral("cbSmartMode"));
  boxes->addWidget(cbOnOff);
  boxes->addWidget(cbSmartMode);
  boxes->addStretch(1);
  column->addLayout(boxes);

  auto* grid = new QGridLayout;  // owned by column below
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(0);
  const QStringList seconds{QStringLiteral("0sec"), QStringLiteral("5sec"), QStringLiteral("10sec")};
  // Every slider takes two grid rows, its own and the next one for its marks, hence the row
  // numbers 0, 2, 4, 6 and 8.
  slFadeOut = AddSlider(grid, 0, QStringLiteral("Fade-Out"), 0, TkvCrossFader::MaxTime, seconds);
  slFadeIn = AddSlider(grid, 2, QStringLiteral("Fade-In"), 0, TkvCrossFader::MaxTime, seconds);
  slOverlap = AddSlider(grid, 4, QStringLiteral("Overlap"), 0, TkvCrossFader::MaxTime, seconds);
  slTreshold = AddSlider(grid, 6, QStringLiteral("Level"), TkvCrossFader::MinTreshHold, TkvCrossFader::MaxTreshHold,
                         {QStringLiteral("1db"), QStringLiteral("8db"), QStringLiteral("15db")});
  slPeriod = AddSlider(grid, 8, QStringLiteral("Period"), TkvCrossFader::MinPeriod, TkvCrossFader::MaxPeriod,
                       {QStringLiteral("50ms"), QStringLiteral("400ms"), QStringLiteral("750ms")});
  slFadeOut->setObjectName(QStringLiteral("slFadeOut"));
  slFadeIn->setObjectName(QStringLiteral("slFadeIn"));
  slOverlap->setObjectName(QStringLiteral("slOverlap"));
  slTreshold->setObjectName(QStringLiteral("slTreshold"));
  slPeriod->setObjectName(QStringLiteral("slPeriod"));
  grid->setColumnStretch(1, 1);
  column->addLayout(grid);

  pnlPreview = new TkvPanel(Content());
  pnlPreview->setFixedHeight(PreviewHeight);
  pnlPreview->setAccessibleName(QStringLiteral("Preview"));
  pnlPreview->SetOnPaint([this](TkvPanel* panel, QPainter& painter) { PaintPreview(panel, painter); });
  column->addWidget(pnlPreview);

  // The signal also fires when LoadControls changes the box. The enabled states must follow then
  // too, but the value came from the fader and is not sent back.
  connect(cbOnOff, &QCheckBox::toggled, this, [this](bool on) {
    UpdateEnabled();
    if (!m_loading) CrossFader().SetActive(on);
  });
  connect(cbSmartMode, &QCheckBox::toggled, this, [this](bool on) {
    UpdateEnabled();
    if (!m_loading) CrossFader().SetSmartMode(on);
  });
  LoadControls();
}

TkvSlider* TkvCrossFaderForm::AddSlider(QGridLayout* grid, int row, const QString& caption, int min, int max,
                                        const QStringList& marks) {
  auto* label = new TkvLabel(caption, Content());
  auto* slider = new TkvSlider(Content());
  slider->SetMin(min);
  slider->SetMax(max);
  slider->setFixedHeight(12);
  slider->setMinimumWidth(120);
  slider->setAccessibleName(caption);
  slider->setToolTip(caption);
  label->setBuddy(slider);
  grid->addWidget(label, row, 0, Qt::AlignVCenter);
  grid->addWidget(slider, row, 1);
  grid->addWidget(Marks(marks, Content()), row + 1, 1);
  // Connected after the range is set: SliderChanged uses pnlPreview, which the constructor creates
  // only after the sliders, so a Change raised earlier would meet a null pointer.
  connect(slider, &TkvSlider::Change, this, &TkvCrossFaderForm::SliderChanged);
  return slider;
}

void TkvCrossFaderForm::LoadControls() {
  const TkvCrossFader& fader = CrossFader();
  // While this is set, the handlers of the boxes and sliders refresh the panel but leave the fader
  // alone.
  m_loading = true;
  cbOnOff->setChecked(fader.Active());
  cbSmartMode->setChecked(fader.SmartMode());
  const std::pair<TkvSlider*, int> values[] = {{slFadeOut, fader.FadeOutTime()}, {slFadeIn, fader.FadeInTime()},
                                                {slOverlap, fader.OverlapTime()}, {slTreshold, fader.TreshHold()},
                                                {slPeriod, fader.Period()}};
  // A slider in the hand stays where the person holds it.
  for (const auto& [slider, value] : values)
    if (!slider->Thumb()->Pressed()) slider->SetPosition(value);
  m_loading = false;
  // Needed although the toggled handlers call it as well: they run only when a box really changes,
  // and a reload may leave both boxes as they were.
  UpdateEnabled();
  pnlPreview->update();
}

// Reads the boxes, not the fader, because the toggled handlers call it before they pass the new
// value on. With On/Off checked, Smartmode decides which group is enabled: the three times, or
// level and period. With On/Off unchecked, all five sliders and Smartmode are disabled, but
// Smartmode keeps its check mark.
void TkvCrossFaderForm::UpdateEnabled() {
  const bool on = cbOnOff->isChecked();
  const bool smart = cbSmartMode->isChecked();
  cbSmartMode->setEnabled(on);
  for (TkvSlider* slider : {slFadeOut, slFadeIn, slOverlap}) slider->setEnabled(on && !smart);
  for (TkvSlider* slider : {slTreshold, slPeriod}) slider->setEnabled(on && smart);
  pnlPreview->update();
}

void TkvCrossFaderForm::SliderChanged(TkvSlider* slider, int position, bool tracking) {
  pnlPreview->update();
  // The preview has been asked to repaint by now, so a drag is visible at once; the fader gets the
  // value only from a change that is neither a reload nor part of a drag.
  if (m_loading || tracking) return;
  TkvCrossFader& fader = CrossFader();
  if (slider == slFadeOut)
    fader.SetFadeOutTime(position);
  else if (slider == slFadeIn)
    fader.SetFadeInTime(position);
  else if (slider == slOverlap)
    fader.SetOverlapTime(position);
  else if (slider == slTreshold)
    fader.SetTreshHold(position);
  else if (slider == slPeriod)
    fader.SetPeriod(position);
}

// Centres the overlap on the strip: the first track ends half of it after the middle, the second
// starts half of it before. In plain mode, a width of 200 with fade-out 5, fade-in 3 and overlap 4
// gives lengths of 20, 12 and 16 pixels, so the result is {88, 108, 92, 104}. In smart mode, level
// 8 gives an overlap of 32 and {76, 116, 84, 124}; the period has no influence. When off, all
// lengths are 0 and both edges stand upright in the middle.
TkvCrossFaderForm::TkvPreviewShape TkvCrossFaderForm::PreviewShape() const {
  int fadeOut = 0, fadeIn = 0, overlap = 0;
  if (cbOnOff->isChecked()) {
    if (cbSmartMode->isChecked()) {
      fadeOut = fadeIn = SmartFadeWidth;
      overlap = 4 * slTreshold->Position();
    } else {
      fadeOut = PixelsPerSecond * slFadeOut->Position();
      fadeIn = PixelsPerSecond * slFadeIn->Position();
      overlap = PixelsPerSecond * slOverlap->Position();
    }
  }
  const int middle = pnlPreview->width() / 2;
  const int fallEnd = middle + overlap / 2;
  const int riseStart = middle - overlap / 2;
  return {fallEnd - fadeOut, fallEnd, riseStart, riseStart + fadeIn};
}

void TkvCrossFaderForm::PaintPreview(TkvPanel* panel, QPainter& painter) const {
  const QRect area = panel->rect();
  painter.fillRect(area, Qt::black);
  const TkvPreviewShape shape = PreviewShape();
  // The strip above top is kept for the two captions, so the shapes never run behind them.
  const int top = 14, bottom = area.height() - 2, right = area.width();
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath first;
  first.moveTo(0, bottom);
  first.lineTo(0, top);
  first.lineTo(shape.FallStart, top);
  first.lineTo(shape.FallEnd, bottom);
  first.closeSubpath();
  QPainterPath second;
  second.moveTo(shape.RiseStart, bottom);
  second.lineTo(shape.RiseEnd, top);
  second.lineTo(right, top);
  second.lineTo(right, bottom);
  second.closeSubpath();
  const bool enabled = panel->isEnabled() && cbOnOff->isChecked();
  // Both fills are partly transparent, so that the first track stays visible where the second is
  // painted over it.
  painter.fillPath(first, enabled ? QColor(0, 128, 255, 160) : QColor(128, 128, 128, 160));
  painter.fillPath(second, enabled ? QColor(255, 64, 0, 160) : QColor(160, 160, 160, 160));
  painter.setPen(Qt::white);
  QFont small = panel->font();
  small.setPointSizeF(small.pointSizeF() * 0.8);
  painter.setFont(small);
  const QRect texts(3, 0, right - 6, top);
  painter.drawText(texts, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("First Track"));
  painter.drawText(texts, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Second Track"));
}

// The base class receives every message, including the one handled here.
void TkvCrossFaderForm::WndProc(TkvMessage& message) {
  if (message.Msg == PM_CROSSFADERCHANGED) LoadControls();
  TkvSettingsPanelForm::WndProc(message);
}
