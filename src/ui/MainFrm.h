// The program's main window: the views of the main panel (library, CD,
// radio, visualisation) on pages with tabs at the bottom, the right panel
// behind a splitter (the player with its queue, history and sound panels, or
// the tag editor), the menu bar, five tool bars and a status bar. Closing it
// runs the program's shutdown and stores its layout under "MainForm".
//
// The hosted windows are made when first needed. The CD view, the tag editor
// and the encoder window come from factories the program hands in; without a
// factory their page stays empty and the command that needs it is disabled.
// Everything here runs on the main thread.
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>

#include "core/Messages_kv.h"

class IkvDataView;
class QLineEdit;
class QProgressBar;
class QStackedWidget;
class QTabBar;
class QToolBar;
class QVBoxLayout;
class TkvDataBaseForm;
class TkvHistoryForm;
class TkvPlayerForm;
class TkvQueueForm;
class TkvSettingsPanelForm;
class TkvToggleSplitter;

namespace kvmain {
Q_NAMESPACE

enum TkvMainPanelFormType { mpfNone, mpfDatabase, mpfCD, mpfRadio, mpfVis };
Q_ENUM_NS(TkvMainPanelFormType)
enum TkvRightPanelFormType { rpfNone, rpfPlayer, rpfTagEditor };
Q_ENUM_NS(TkvRightPanelFormType)
enum TkvPlayerSubFormType { psfNone, psfQueue, psfHistory, psfPlaylist };
Q_ENUM_NS(TkvPlayerSubFormType)
enum TkvSettingFormType { sfNone, sfEqualizer, sfCrossFader, sfCompressor, sfRandomSettings, sfPlayerControls };
Q_ENUM_NS(TkvSettingFormType)

}  // namespace kvmain

using kvmain::TkvMainPanelFormType;
using kvmain::TkvPlayerSubFormType;
using kvmain::TkvRightPanelFormType;
using kvmain::TkvSettingFormType;
using enum kvmain::TkvMainPanelFormType;
using enum kvmain::TkvRightPanelFormType;
using enum kvmain::TkvPlayerSubFormType;
using enum kvmain::TkvSettingFormType;

// Where one tool bar was: its row in the bar area, its docked left position
// and whether it showed.
class TkvBarSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Left MEMBER Left)
  Q_PROPERTY(int Row MEMBER Row)
  Q_PROPERTY(bool Visible MEMBER Visible)

 public:
  int Left = 0;
  int Row = 0;
  bool Visible = true;
};

class TkvMainFormSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(int Top MEMBER Top)
  Q_PROPERTY(int Left MEMBER Left)
  Q_PROPERTY(int Bottom MEMBER Bottom)
  Q_PROPERTY(int Right MEMBER Right)
  Q_PROPERTY(bool Maximized MEMBER Maximized)
  Q_PROPERTY(kvmain::TkvMainPanelFormType MainPanelForm MEMBER MainPanelForm)
  Q_PROPERTY(kvmain::TkvRightPanelFormType RightPanelForm MEMBER RightPanelForm)
  Q_PROPERTY(kvmain::TkvPlayerSubFormType PlayerSubForm MEMBER PlayerSubForm)
  Q_PROPERTY(kvmain::TkvSettingFormType SettingForm MEMBER SettingForm)
  Q_PROPERTY(bool BarsSaved MEMBER BarsSaved)
  Q_PROPERTY(TkvBarSettings* MainBar READ MainBarSettings)
  Q_PROPERTY(TkvBarSettings* PlayerBar READ PlayerBarSettings)
  Q_PROPERTY(TkvBarSettings* AdvancedBar READ AdvancedBarSettings)
  Q_PROPERTY(TkvBarSettings* EnhancementBar READ EnhancementBarSettings)
  Q_PROPERTY(TkvBarSettings* FilterBar READ FilterBarSettings)
  Q_PROPERTY(bool CDTab MEMBER CDTab)
  Q_PROPERTY(bool RadioTab MEMBER RadioTab)
  Q_PROPERTY(bool VisualizationTab MEMBER VisualizationTab)
  Q_PROPERTY(int RightPanelWidth MEMBER RightPanelWidth)
  Q_PROPERTY(bool RightPanelCollapsed MEMBER RightPanelCollapsed)

 public:
  int Top = 0, Left = 0, Bottom = 0, Right = 0;
  bool Maximized = false;
  TkvMainPanelFormType MainPanelForm = mpfNone;
  TkvRightPanelFormType RightPanelForm = rpfNone;
  TkvPlayerSubFormType PlayerSubForm = psfNone;
  TkvSettingFormType SettingForm = sfNone;
  bool BarsSaved = false;
  bool CDTab = true, RadioTab = true, VisualizationTab = true;
  // Where the splitter was (0: never saved), and whether the panel was
  // collapsed.
  int RightPanelWidth = 0;
  bool RightPanelCollapsed = false;

  // The five bars in the order of TkvMainForm::TkvBar.
  std::array<TkvBarSettings, 5> Bars;
  TkvBarSettings* MainBarSettings() { return &Bars[0]; }
  TkvBarSettings* PlayerBarSettings() { return &Bars[1]; }
  TkvBarSettings* AdvancedBarSettings() { return &Bars[2]; }
  TkvBarSettings* EnhancementBarSettings() { return &Bars[3]; }
  TkvBarSettings* FilterBarSettings() { return &Bars[4]; }
};

// What the tray brings to the window: the tray icon with its menu and the
// keyboard hook. The window calls it at the steps they take part in.
class IkvWindowTray {
 public:
  virtual ~IkvWindowTray() = default;
  // False when the hook could not be installed.
  virtual bool InstallKeyboardHook() = 0;
  virtual void RemoveKeyboardHook() = 0;
  // Shows or hides the icon as the settings say.
  virtual void ApplySettings() = 0;
  // The playing track changed: the icon's hint and balloon.
  virtual void TrackChanged() = 0;
};

class TkvMainForm;

// The windows whose code comes from elsewhere: each is made on first need
// with the page (or, for the encoder, the main window) as its owner. The
// tray is made with the window.
struct TkvHostedForms {
  std::function<QWidget*(QWidget* page)> CDView;
  std::function<QWidget*(QWidget* page)> TagEditor;
  std::function<std::unique_ptr<QWidget>(QWidget* owner)> Encoder;
  std::function<std::unique_ptr<IkvWindowTray>(TkvMainForm& window)> Tray;
};

class TkvMainForm : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* SettingsSection = "MainForm";
  static constexpr int DesignWidth = 900;
  static constexpr int DesignHeight = 623;
  static constexpr int StartupPlayTimerMs = 250;
  static constexpr int FilterDelayMs = 350;
  static constexpr int FilterBoxWidth = 100;

  // The bars in the order their settings are kept.
  enum TkvBar { bMain, bPlayer, bAdvanced, bEnhancement, bFilter, BarCount };

  explicit TkvMainForm(TkvHostedForms hosted = {}, QWidget* parent = nullptr);
  ~TkvMainForm() override;

  // The four choices.
  TkvMainPanelFormType MainPanelForm() const { return m_mainPanel; }
  TkvRightPanelFormType RightPanelForm() const { return m_rightPanel; }
  TkvPlayerSubFormType PlayerSubForm() const { return m_playerSub; }
  TkvSettingFormType SettingForm() const { return m_setting; }
  void SetMainPanelForm(TkvMainPanelFormType value);
  void SetRightPanelForm(TkvRightPanelFormType value);
  void SetPlayerSubForm(TkvPlayerSubFormType value);
  void SetSettingForm(TkvSettingFormType value);

  // The hosted windows, none until first needed.
  QWidget* MainPanelView(TkvMainPanelFormType value) const;
  TkvPlayerForm* PlayerForm() const;
  TkvQueueForm* QueueForm() const;
  TkvHistoryForm* HistoryForm() const;
  QWidget* TagEditForm() const { return m_tagEditForm; }
  QWidget* EncoderForm() const { return m_encoderForm.get(); }
  TkvSettingsPanelForm* SettingsPanel() const;

  // The pages: tsLibrary, tsCD, tsRadio, tsVisualization by main panel value
  // minus one; tsPlayer and tsTagEditor.
  QWidget* Page(TkvMainPanelFormType value) const;
  QTabBar* PageTabs() const { return m_tabs; }
  bool TabShown(TkvMainPanelFormType value) const;
  void SetTabShown(TkvMainPanelFormType value, bool shown);
  QWidget* RightPanel() const { return m_pnlRight; }
  TkvToggleSplitter* Splitter() const { return m_splitter; }
  int SplitterMinimum() const;
  bool RightPanelCollapsed() const;

  QToolBar* Bar(TkvBar bar) const { return m_bars[size_t(bar)]; }
  QLineEdit* FilterBox() const { return m_filterBox; }
  bool FilterTimerActive() const { return m_filterTimer.isActive(); }
  bool StartupPlayPending() const { return m_startupPlayTimer.isActive(); }

  // The six panels of the status bar.
  QLabel* StatusPanel(int index) const;
  QProgressBar* StatusProgress() const { return m_progress; }
  QLabel* TagsIndicator() const { return m_tags; }
  // The indicator's state: 0 off, 1 yellow, 2 blue, 3 green, 4 red.
  int TagState() const { return m_tagState; }
  static QColor TagStateColor(int state);
  QString ActiveListLine() const { return m_activeListLine->text(); }
  IkvDataView* ActiveView() const;

  // The window's own commands, by name (actShowQueue...); none otherwise.
  QAction* Command(const QString& name) const;
  QMenu* Menu(const QString& caption) const;

  // Check marks and states of the window's commands (run at idle time).
  void UpdateWindowCommands();
  // The bar layout as the settings keep it.
  void StoreBars(TkvMainFormSettings& settings) const;

  QAction actShowQueue, actShowHistory, actViewTagEdit, actViewCrossFader, actViewEqualizer, actViewCompressor,
      actViewRandomSettings, actViewPlayerControls, actViewSettings, actViewEncoder, actViewQuickFilter,
      actViewAlbumInfo, actFilter, actGridActions, actClearNewStatus, actMainBar, actPlayerControlsBar,
      actAdvancedPlayerBar, actSoundEnhancementsBar, actFiltersBar, actGotoLibrary, actGotoCD, actGotoRadio,
      actGotoVisualization, actCDTab, actRadioTab, actVisTab;

 signals:
  // The window agreed to close after the shutdown ran.
  void Closed();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  QMenu* createPopupMenu() override { return nullptr; }

 private:
  void WndProc(TkvMessage& message);
  void CreateCommands();
  // Makes the encoder window on first need and brings it up.
  void ShowEncoderForm();
  void SetPanelText(int index, const QString& text);
  void CreateLayout();
  void CreateMenus();
  void CreateBars();
  void CreateStatusBar();
  void RestoreSettings();
  void RestoreRectangle();
  void RestoreBars();
  void StoreSettings();
  void ScheduleCommandUpdate();
  void RefreshListStatus();
  void ApplySplitterMinimum();
  void ToggleRightPanel();
  int RightWidth() const;
  void SetRightWidth(int width);
  void FilterEdited();
  void ApplyFilter();
  void StartupPlay();
  bool HandleKey(QKeyEvent* key);
  void RunCommand(const QString& name);
  QWidget* CreateMainView(TkvMainPanelFormType value);
  QWidget* SubPanelWindow(TkvPlayerSubFormType value) const;
  QWidget* EnsureSubPanelWindow(TkvPlayerSubFormType value);
  QWidget* EnsureRightWindow(TkvRightPanelFormType value);
  void WatchStrip(class TkvStripForm* form);
  void SetBarShown(TkvBar bar, bool shown);
  QObject* MainViewObject() const;
  void SetTagState(int state);

  TkvHostedForms m_hosted;
  std::unique_ptr<IkvWindowTray> m_tray;
  TkvMainPanelFormType m_mainPanel = mpfNone;
  TkvRightPanelFormType m_rightPanel = rpfNone;
  TkvPlayerSubFormType m_playerSub = psfNone;
  TkvSettingFormType m_setting = sfNone;
  int m_settingsPage = 0;
  std::unique_ptr<TkvMainFormSettings> m_settings;

  IkvDataView* m_activeView = nullptr;
  QPointer<QObject> m_activeViewObject;

  // Layout
  TkvToggleSplitter* m_splitter = nullptr;
  QStackedWidget* m_pcMain = nullptr;
  QTabBar* m_tabs = nullptr;
  std::array<QWidget*, 4> m_pages{};
  QWidget* m_pnlRight = nullptr;
  QStackedWidget* m_pcRight = nullptr;
  QWidget* m_tsPlayer = nullptr;
  QVBoxLayout* m_playerLayout = nullptr;
  QWidget* m_tsTagEditor = nullptr;
  int m_rightWidthBeforeCollapse = 0;
  bool m_settingTabs = false;

  // Hosted windows
  std::array<QPointer<QWidget>, 4> m_views;
  QPointer<TkvPlayerForm> m_playerForm;
  QPointer<TkvQueueForm> m_queueForm;
  QPointer<TkvHistoryForm> m_historyForm;
  QPointer<QWidget> m_tagEditForm;
  std::unique_ptr<QWidget> m_encoderForm;
  QPointer<TkvSettingsPanelForm> m_settingsPanel;

  // Bars, menus, status bar
  std::array<QToolBar*, BarCount> m_bars{};
  std::array<QAction*, BarCount> m_barCommands{};
  QLineEdit* m_filterBox = nullptr;
  QList<QMenu*> m_menus;
  QMenu* m_graphicalDisplay = nullptr;
  QAction* m_activeListLine = nullptr;
  std::array<QLabel*, 4> m_panels{};
  QProgressBar* m_progress = nullptr;
  QLabel* m_tags = nullptr;
  int m_tagState = 0;

  QTimer m_startupPlayTimer;
  QTimer m_filterTimer;
  QTimer m_commandTimer;
  bool m_closing = false;
  int m_restoreRightWidth = 0;
  bool m_restoreRightCollapsed = false;
};
