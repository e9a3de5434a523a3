// The "Player controls" panel: library continuation, playback speed, intro
// scan and reverse play. Every change goes to its service at once; the panel
// loads its controls when it is made. Main thread only.
#pragma once

#include "ui/SettingsPanelFrm.h"

class QCheckBox;
class QLabel;
class QSlider;
class QSpinBox;
class QTimeEdit;
class TkvTextSpeedButton;

class TkvPlayerControlsForm : public TkvSettingsPanelForm {
  Q_OBJECT

 public:
  explicit TkvPlayerControlsForm(QWidget* parent = nullptr);

  void LoadControls();

  QCheckBox* chbDBPLay = nullptr;
  QSlider* tbSpeed = nullptr;
  QLabel* lblSpeed = nullptr;
  TkvTextSpeedButton* btnResetSpeed = nullptr;
  QCheckBox* chbIntroScan = nullptr;
  QLabel* lblStartAt = nullptr;
  QTimeEdit* edStartAt = nullptr;
  QLabel* lblDuration = nullptr;
  QSpinBox* edDuration = nullptr;
  QLabel* lblSeconds = nullptr;
  QCheckBox* chbBackwards = nullptr;

 private:
  void UpdateIntroEnabled();
  void SpeedMoved(int percent);
  void StartAtChanged();

  bool m_loading = false;
};
