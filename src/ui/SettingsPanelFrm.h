// What the sound and random-play panels of the player's side panel share: a
// title strip with a jump button (a menu of the sibling panels) and a close
// button, the content below it, and the sliding open and close.
//
// A panel opens 20 pixels high and grows by 20 pixels every 15 ms until its
// whole content shows; closing shrinks it by 20 pixels every 10 ms to 20,
// then to 0, and hides it. The host (the main window) asks CloseQuery before
// it switches panels; close() plays the closing slide and the panel closes
// for good (and is freed) at its end, so QWidget::close() answers false
// while the slide runs. FinishAnimation ends a running slide at once.
//
// The host makes a panel with CreateHostedForm and lays it out at the bottom
// of its page; the panel sets its own height. The panels do not know the
// host's commands: the close button and the jump
// menu ask for a command by its name (CommandRequested), and the host runs
// it. Everything here runs on the main thread.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "ui/controls/BaseFrm.h"

class QBoxLayout;
class QCheckBox;
class QGroupBox;
class TkvLabel;
class TkvPanel;
class TkvTextSpeedButton;

class TkvSettingsPanelForm : public TkvBaseForm {
  Q_OBJECT

 public:
  static constexpr int SlideStep = 20;
  static constexpr int OpenIntervalMs = 15;
  static constexpr int CloseIntervalMs = 10;

  // The host's commands that show and hide each panel, and their captions.
  static constexpr const char* EqualizerCommand = "actViewEqualizer";
  static constexpr const char* CompressorCommand = "actViewCompressor";
  static constexpr const char* CrossFaderCommand = "actViewCrossFader";
  static constexpr const char* RandomSettingsCommand = "actViewRandomSettings";
  static constexpr const char* PlayerControlsCommand = "actViewPlayerControls";

  // The command that shows and hides this panel (the close button runs it).
  QString Command() const { return m_command; }
  // The commands of the jump menu, in menu order.
  QStringList JumpCommands() const;
  QMenu* JumpMenu() { return &m_jumpMenu; }

  QString Title() const;
  TkvTextSpeedButton* CloseButton() const { return m_closeButton; }
  TkvTextSpeedButton* JumpButton() const { return m_jumpButton; }

  // The height that shows the whole content.
  int FullHeight() const;
  bool Opening() const { return m_slide == Slide::Opening; }
  bool Closing() const { return m_slide == Slide::Closing; }
  // Ends a running slide at once: open at full height, or closed.
  void FinishAnimation();

  // May the panel close now? Not before its first show has finished; when it
  // may, the closing slide starts.
  bool CloseQuery();

  // Starts the opening slide.
  void AfterShow() override;

 signals:
  // The close button or a jump menu item asks the host to run a command.
  void CommandRequested(const QString& command);

 protected:
  // command: this panel's own command; jumps: the sibling panels' commands.
  TkvSettingsPanelForm(QWidget* parent, const QString& title, const QString& command, const QStringList& jumps);

  void SetTitle(const QString& title);
  // Where a subclass puts its controls.
  QWidget* Content() const { return m_content; }

  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  enum class Slide { None, Opening, Closing };
  void Step();
  void StartClosing();
  void EndClosing();

  QString m_command;
  TkvPanel* m_header = nullptr;
  TkvLabel* m_title = nullptr;
  TkvTextSpeedButton* m_jumpButton = nullptr;
  TkvTextSpeedButton* m_closeButton = nullptr;
  QWidget* m_content = nullptr;
  QMenu m_jumpMenu;
  QTimer m_timer;
  Slide m_slide = Slide::None;
  bool m_closed = false;
};

// Caption of a panel command as the jump menu shows it.
QString PanelCommandCaption(const QString& command);

// The panels' common look: narrow margins, framed groups whose title is
// padded with blanks (the group's accessible name is the bare title), and
// check boxes named by their text.
void SetPanelMargins(QBoxLayout* layout);
QGroupBox* PanelGroup(const QString& title, QWidget* parent);
QCheckBox* PanelCheckBox(const QString& text, QWidget* parent);
