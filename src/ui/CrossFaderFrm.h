// The "CrossFader" panel: on/off, smart mode, the three times of plain mode
// and the level and period of smart mode, with a preview of how two tracks
// meet. A slider sets its setting when it is let go (a key sets it at once);
// while it is dragged only the preview follows. The panel reloads on
// PM_CROSSFADERCHANGED. Main thread only.
#pragma once

#include "ui/SettingsPanelFrm.h"

class QCheckBox;
class TkvLabel;
class TkvPanel;
class TkvSlider;

class TkvCrossFaderForm : public TkvSettingsPanelForm {
  Q_OBJECT

 public:
  // Preview scale: pixels per second, and the fades of smart mode.
  static constexpr int PixelsPerSecond = 4;
  static constexpr int SmartFadeWidth = 40;

  // Where the preview's shapes start and end, in pixels of the strip.
  struct TkvPreviewShape {
    int FallStart, FallEnd;  // the first track, from full to silence
    int RiseStart, RiseEnd;  // the second, from silence to full
  };

  explicit TkvCrossFaderForm(QWidget* parent = nullptr);

  void LoadControls();
  TkvPreviewShape PreviewShape() const;

  QCheckBox* cbOnOff = nullptr;
  QCheckBox* cbSmartMode = nullptr;
  TkvSlider* slFadeOut = nullptr;
  TkvSlider* slFadeIn = nullptr;
  TkvSlider* slOverlap = nullptr;
  TkvSlider* slTreshold = nullptr;
  TkvSlider* slPeriod = nullptr;
  TkvPanel* pnlPreview = nullptr;

 protected:
  void WndProc(TkvMessage& message) override;

 private:
  TkvSlider* AddSlider(class QGridLayout* grid, int row, const QString& caption, int min, int max,
                       const QStringList& marks);
  void UpdateEnabled();
  void SliderChanged(TkvSlider* slider, int position, bool tracking);
  void PaintPreview(TkvPanel* panel, class QPainter& painter) const;

  bool m_loading = false;
};
