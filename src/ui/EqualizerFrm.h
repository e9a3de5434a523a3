// The "Equalizer" panel: ten band sliders, the on/off box, the presets on the
// panel's context menu and a caption that names the preset. A band slider
// acts when it is let go (a key acts at once) and makes the gains custom. The
// panel reloads on PM_EQUALIZERCHANGED. Main thread only.
#pragma once

#include <QMenu>

#include <array>

#include "ui/SettingsPanelFrm.h"

class QCheckBox;
class TkvSlider;

class TkvEqualizerForm : public TkvSettingsPanelForm {
  Q_OBJECT

 public:
  static constexpr int BandCount = 10;
  static constexpr int MinGain = -12;
  static constexpr int MaxGain = 12;
  // The labels under the band sliders.
  static const std::array<const char*, BandCount>& BandLabels();

  explicit TkvEqualizerForm(QWidget* parent = nullptr);

  void LoadControls();
  QMenu* PresetMenu() { return &m_presetMenu; }
  // The preset menu's item for a tag.
  QAction* PresetItem(int tag) const;

  QCheckBox* cbOnOff = nullptr;
  std::array<TkvSlider*, BandCount> slBands{};
  TkvSlider* slPreAmp = nullptr;

 protected:
  void WndProc(TkvMessage& message) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void BandChanged(int band, int position, bool tracking);
  void UpdateEnabled();
  void ShowPreset(int tag);

  QMenu m_presetMenu;
  bool m_loading = false;
};
