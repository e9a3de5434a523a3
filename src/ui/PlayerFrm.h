// The player display at the top of the main window's right panel: the
// playing track's artist and title (scrolling when too wide), bit rate,
// sample rate and format, the time in one of three modes, a graphic display
// (spectrum analyzer, level meter or nothing), the volume and position
// sliders, the smart-volume check box with its gain bar and the five
// transport buttons. It follows the engine through program messages, drives
// the player and plays files dropped on it.
//
// It owns the display commands (display mode and the analyzer's look); the
// main window's "Graphical display" submenu shows the same commands through
// AddDisplayCommands. Everything here runs on the main thread.
#pragma once

#include <QAction>
#include <QBasicTimer>
#include <QList>
#include <QMenu>
#include <QString>

#include <memory>
#include <vector>

#include "ui/controls/BaseFrm.h"

class QCheckBox;
class QLabel;
class TkvAnalyzer;
class TkvBaseVisualisation;
class TkvLabel;
class TkvPanel;
class TkvSlider;
class TkvTextSpeedButton;
class TkvVUMeter;

class TkvPlayerForm : public TkvBaseForm {
  Q_OBJECT

 public:
  static constexpr int FormWidth = 277;
  static constexpr int MainWidth = 269;
  static constexpr int MainHeight = 127;
  static constexpr int ScrollTimerId = 1;
  static constexpr int ScrollInterval = 150;
  static constexpr int FadeSpeed = 500;
  // The opacity of a display while a slider is dragged over it.
  static constexpr int DimmedAlpha = 50;
  // The top of slSmartVol: the smart-volume stage's greatest gain display.
  static constexpr int SmartVolMax = 35;
  // Between the end and the start of a scrolling text.
  static constexpr const char* ScrollSeparator = " - ";

  explicit TkvPlayerForm(QWidget* parent = nullptr);
  ~TkvPlayerForm() override;

  // The display frame
  TkvPanel* pnlMain = nullptr;
  TkvPanel* pnlDisplay = nullptr;
  TkvLabel* lblArtistL = nullptr;
  QLabel* lblArtist = nullptr;
  TkvLabel* lblTitleL = nullptr;
  QLabel* lblTitle = nullptr;
  TkvLabel* lblKbps = nullptr;
  TkvLabel* lblKbpsL = nullptr;
  TkvLabel* lblKhz = nullptr;
  TkvLabel* lblKhzL = nullptr;
  TkvLabel* lblTime = nullptr;
  TkvLabel* lblFormat = nullptr;
  // The display area and its displays
  TkvPanel* pnlSpectrum = nullptr;
  TkvLabel* lblStatus = nullptr;
  TkvAnalyzer* kvAnalyzer = nullptr;
  TkvVUMeter* kvVUMeter = nullptr;
  // Volume, smart volume, position
  QLabel* imgVolume = nullptr;
  TkvLabel* lblVolume = nullptr;
  TkvSlider* slVolume = nullptr;
  QCheckBox* cbSmartVolume = nullptr;
  TkvSlider* slSmartVol = nullptr;
  QLabel* imgPosition = nullptr;
  TkvLabel* lblPosition = nullptr;
  TkvSlider* slPosition = nullptr;
  // The transport buttons
  TkvPanel* pnlButtons = nullptr;
  TkvTextSpeedButton* sbBack = nullptr;
  TkvTextSpeedButton* sbPlay = nullptr;
  TkvTextSpeedButton* sbPause = nullptr;
  TkvTextSpeedButton* sbStop = nullptr;
  TkvTextSpeedButton* sbNext = nullptr;

  // The popup menu of the display area and the displays.
  QMenu pmuAnalyzer;

  // The display commands by name: the submenus ("actGraphicDisplay",
  // "actSpectrumMode"...), the toggles ("actPeakHold", "actShowBars") and the
  // values ("act_gdNone", "act_smFire"...). A value command carries its
  // enumeration value as data. None for an unknown name.
  QAction* DisplayCommand(const QString& name);
  // Adds the display commands to menu, with their separators, as the popup
  // menu shows them.
  void AddDisplayCommands(QMenu* menu);
  // Enables and checks the display commands from the settings and the display.
  void UpdateDisplayCommands();

  // The three time texts and the display switching state.
  QString TotalTime() const { return m_totalTime; }
  QString PlayedTime() const { return m_playedTime; }
  QString RemainingTime() const { return m_remainingTime; }
  int TargetDisplay() const { return m_targetDisplay; }
  bool UserInteraction() const { return m_userInteraction; }
  bool ScrollingArtist() const { return m_scrollArtist; }
  bool ScrollingTitle() const { return m_scrollTitle; }
  bool ScrollTimerActive() const { return m_scrollTimer.isActive(); }

  // The control of a display value (gdSpectrum, gdVUMeter), none for gdNone.
  TkvBaseVisualisation* DisplayControl(int display) const;

  // Steps of the panel, public for the main window's menu and the tests.
  void ShowTrackInfo();
  void ShowPosition(int seconds);
  void SelectDisplay(int display);
  void CycleTimeDisplay();
  void CycleGraphicDisplay();

 protected:
  void WndProc(TkvMessage& message) override;
  void FilesDropped(const QStringList& files) override;
  void AfterShow() override;
  void timerEvent(QTimerEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateDisplayFrame();
  void CreateDisplayArea();
  void CreateSliders();
  void CreateButtons();
  void CreateDisplayCommands();
  QMenu* AddValueMenu(const QString& name, const QString& caption, const char* property,
                      const QStringList& valueNames, const QStringList& captions);
  QAction* AddToggle(QAction& action, const QString& name, const QString& caption, const char* property);
  void SetDisplayValue(const char* property, int value);
  void ApplyDisplaySettings(int display);
  void ApplyAllDisplaySettings();
  void SetEngineMarks();
  void VolumeChanged(int position, bool tracking);
  void PositionChanged(int position, bool tracking);
  void BeginSliderDrag();
  void EndSliderDrag();
  void SetSliderQuietly(TkvSlider* slider, int position);
  void ScrollText();
  void UpdateVolumeImage();
  void PaintMain(QPainter& painter);
  void PaintDisplayFrame(QPainter& painter);
  void PaintButtonStrip(QPainter& painter);
  void ActivateControl(QObject* control);
  // The visualisation hooks.
  void DisplayNeedsData(TkvBaseVisualisation* display);
  void DisplayFaded(TkvBaseVisualisation* display);
  void DrawDisplayBackground(TkvBaseVisualisation* display, QPainter& painter, int kind);

  QString m_totalTime;
  QString m_playedTime;
  QString m_remainingTime;
  // The position shown last, in seconds.
  int m_position = 0;
  int m_targetDisplay = 0;
  bool m_userInteraction = false;
  bool m_scrollArtist = false;
  bool m_scrollTitle = false;
  bool m_shownOnce = false;
  QBasicTimer m_scrollTimer;

  std::vector<std::unique_ptr<QMenu>> m_menus;
  QAction actPeakHold;
  QAction actShowBars;
  QList<QAction*> m_valueCommands;
};
