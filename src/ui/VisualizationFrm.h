// The visualisation view of the main window: a black drawing panel on which
// the chosen visual plug-in draws, and a bar below it to choose the plug-in
// and its frame rate. A double click on the drawing (or Enter on it) shows it
// in a maximised window of its own (Esc returns), where the bar slides in from the bottom
// when the mouse goes there.
#pragma once

#include <QTimer>

#include <memory>

#include "core/Classes_kv.h"
#include "ui/Visualization_kv.h"
#include "ui/controls/BaseFrm.h"

class QComboBox;
class QSpinBox;
class TkvPanel;

class TkvVisualizationForm : public TkvBaseForm {
  Q_OBJECT

 public:
  static constexpr int BarHeight = 60;
  // Within this many pixels of the bottom of the maximised window the bar
  // slides in.
  static constexpr int BarZone = 30;
  static constexpr int SlideStep = 5;
  static constexpr int SlideInterval = 10;
  static constexpr int HideDelay = 1500;
  static constexpr int DefaultFramesPerSecond = 25;

  explicit TkvVisualizationForm(QWidget* parent = nullptr);
  ~TkvVisualizationForm() override;

  // The view is on screen: the plug-in list is built the first time, and the
  // chosen plug-in runs.
  void ActivateView() override;
  void DeactivateView() override;

  TkvVisualization& Visualization() { return *m_vis; }
  TkvPanel* DrawingPanel() const { return m_panel; }
  QComboBox* PluginList() const { return m_list; }
  QSpinBox* FrameSpeed() const { return m_speed; }
  QWidget* Bar() const { return m_bar; }
  bool Maximised() const { return m_window != nullptr; }
  // The window of the maximised drawing; nullptr while docked.
  QWidget* MaximisedWindow() const { return m_window.get(); }
  // How much of the bar shows, 0 .. BarHeight.
  int BarShown() const { return m_barShown; }
  void SetMaximised(bool on);

 protected:
  void WndProc(TkvMessage& message) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void FillList();
  void Choose(int index);
  void LayoutView();
  void SlideTo(int target);
  void Slide();
  void MouseMoved(QWidget* source, const QPoint& pos);

  TkvObjectPtr<TkvVisualization> m_vis;
  QWidget* m_view = nullptr;  // the drawing and the bar, docked or maximised
  TkvPanel* m_panel = nullptr;
  QWidget* m_bar = nullptr;
  QComboBox* m_list = nullptr;
  QSpinBox* m_speed = nullptr;
  std::unique_ptr<QWidget> m_window;
  QTimer m_slideTimer;
  QTimer m_hideTimer;
  int m_barShown = BarHeight;
  int m_barTarget = BarHeight;
  bool m_active = false;
  bool m_listFilled = false;
};
