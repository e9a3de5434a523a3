/*
 * Builds the frame around a side panel's content and drives its height through a small state
 * machine. m_slide tells which slide is running and m_closed that the closing one has finished;
 * the timer calls Step, which changes the height and leaves the state once the target is reached.
 * CloseQuery and closeEvent both lead to StartClosing, and Step and FinishAnimation both finish
 * through EndClosing. The close button and the items of the jump menu only emit command names, so
 * the host decides what happens to the panel.
 */
#include "ui/SettingsPanelFrm.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/controls/kvButtons.h"
#include "ui/controls/kvControls.h"

namespace {

constexpr int HeaderHeight = 20;

struct TkvPanelCommand {
  const char* Name;
  const char* Caption;
};

// Captions as the host's commands carry them, without the accelerator.
constexpr TkvPanelCommand PanelCommands[] = {
    {TkvSettingsPanelForm::EqualizerCommand, "Equalizer"},
    {TkvSettingsPanelForm::CompressorCommand, "Compressor"},
    {TkvSettingsPanelForm::CrossFaderCommand, "Crossfader"},
    {TkvSettingsPanelForm::RandomSettingsCommand, "Random settings"},
    {TkvSettingsPanelForm::PlayerControlsCommand, "Advanced player controls"},
};

// The side of 18 pixels and the strip's margins of 1 pixel above and below fill the header height
// of 20 exactly.
TkvTextSpeedButton* HeaderButton(QWidget* parent, const QString& caption, const QString& name) {
  auto* button = new TkvTextSpeedButton(parent);  // owned by parent
  button->SetCaption(caption);
  button->setAccessibleName(name);
  button->setToolTip(name);
  button->setFixedSize(HeaderHeight - 2, HeaderHeight - 2);
  button->SetColor(Qt::transparent);
  button->SetColorBorder(Qt::transparent);
  button->SetColorHot(QColor(0, 128, 255));
  button->SetColorHotBorder(Qt::black);
  button->SetColorDown(QColor(0, 64, 160));
  button->SetColorDownBorder(Qt::black);
  return button;
}

}  // namespace

// A name missing from PanelCommands comes back unchanged, so a new jump command still gets a menu
// text, though a raw one.
QString PanelCommandCaption(const QString& command) {
  for (const TkvPanelCommand& c : PanelCommands)
    if (command == QLatin1String(c.Name)) return QString::fromLatin1(c.Caption);
  return command;
}

void SetPanelMargins(QBoxLayout* layout) {
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
}

// The group already has its column layout on return, so callers add their controls through
// group->layout().
QGroupBox* PanelGroup(const QString& title, QWidget* parent) {
  auto* group = new QGroupBox(title, parent);  // owned by parent
  group->setAccessibleName(title.trimmed());
  auto* column = new QVBoxLayout(group);  // owned by the group
  SetPanelMargins(column);
  return group;
}

// A text may hold a line break to wrap in a narrow panel; the accessible name gets a blank in its
// place and stays on one line.
QCheckBox* PanelCheckBox(const QString& text, QWidget* parent) {
  auto* box = new QCheckBox(text, parent);  // owned by parent
  box->setAccessibleName(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
  return box;
}

TkvSettingsPanelForm::TkvSettingsPanelForm(QWidget* parent, const QString& title, const QString& command,
                                           const QStringList& jumps)
    : TkvBaseForm(parent), m_command(command) {
  setWindowTitle(title);
  auto* outer = new QVBoxLayout(this);  // owned by this form
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  m_header = new TkvPanel(this);
  m_header->setFixedHeight(HeaderHeight);
  m_header->setBackgroundRole(QPalette::Dark);
  auto* strip = new QHBoxLayout(m_header);
  strip->setContentsMargins(4, 1, 1, 1);
  strip->setSpacing(1);
  m_title = new TkvLabel(title, m_header);
  m_title->SetAutoSize(false);
  m_title->setForegroundRole(QPalette::BrightText);
  QFont bold = m_title->font();
  bold.setBold(true);
  m_title->setFont(bold);
  strip->addWidget(m_title, 1);
  m_jumpButton = HeaderButton(m_header, QStringLiteral("\u00bb"), QStringLiteral("Other panels"));
  m_jumpButton->SetPopupMenu(&m_jumpMenu);
  strip->addWidget(m_jumpButton);
  m_closeButton = HeaderButton(m_header, QStringLiteral("x"), QStringLiteral("Close"));
  strip->addWidget(m_closeButton);
  outer->addWidget(m_header);

  m_content = new QWidget(this);
  outer->addWidget(m_content);

  for (const QString& jump : jumps) {
    QAction* item = m_jumpMenu.addAction(PanelCommandCaption(jump));
    // JumpCommands reads the command names back from the object names.
    item->setObjectName(jump);
    // The compressor has no panel; its command stays disabled.
    item->setEnabled(jump != QLatin1String(CompressorCommand));
    // jump is captured by value, since the loop variable is gone when the item is triggered.
    connect(item, &QAction::triggered, this, [this, jump] { emit CommandRequested(jump); });
  }
  // A click opens the menu below the button, as its context menu does.
  connect(m_jumpButton, &TkvTextSpeedButton::Clicked, this,
          [this] { m_jumpMenu.popup(m_jumpButton->mapToGlobal(QPoint(0, m_jumpButton->height()))); });
  connect(m_closeButton, &TkvTextSpeedButton::Clicked, this, [this] { emit CommandRequested(m_command); });

  // Shown first at the height where the opening slide starts.
  setFixedHeight(SlideStep);
  m_timer.setTimerType(Qt::PreciseTimer);
  connect(&m_timer, &QTimer::timeout, this, &TkvSettingsPanelForm::Step);
}

QStringList TkvSettingsPanelForm::JumpCommands() const {
  QStringList names;
  for (const QAction* item : m_jumpMenu.actions()) names << item->objectName();
  return names;
}

QString TkvSettingsPanelForm::Title() const { return m_title->text(); }

// Changes the strip only; the window title keeps the text given to the constructor.
void TkvSettingsPanelForm::SetTitle(const QString& title) {
  m_title->setText(title);
  m_title->setAccessibleName(title);
}

// Depends on the current width, so the result holds only until the width changes; Step asks again
// on each opening tick.
int TkvSettingsPanelForm::FullHeight() const {
  // Wrapped texts take more lines in a narrow side panel.
  const QLayout* column = layout();
  return column->hasHeightForWidth() ? column->totalHeightForWidth(width()) : column->sizeHint().height();
}

// Setting the height here causes another resize event, but that one has an unchanged width and
// ends the chain. During a slide the height belongs to Step, and before the first show it must
// stay at the starting height.
void TkvSettingsPanelForm::resizeEvent(QResizeEvent* event) {
  TkvBaseForm::resizeEvent(event);
  // An open panel follows the width of its host.
  if (m_slide == Slide::None && !m_closed && !FirstShowPending() && event->size().width() != event->oldSize().width())
    setFixedHeight(FullHeight());
}

// A panel that is closing or closed is not opened again by a late call.
void TkvSettingsPanelForm::AfterShow() {
  if (m_slide == Slide::Closing || m_closed) return;
  m_slide = Slide::Opening;
  setFixedHeight(SlideStep);
  m_timer.start(OpenIntervalMs);
}

// With a full height of 130, opening goes 20, 40 and so on to 120, then 130, as std::min cuts the
// last step. Closing goes 130, 110 down to 30, then 20 and 0, as std::max holds the height at 20
// for one tick.
void TkvSettingsPanelForm::Step() {
  if (m_slide == Slide::Opening) {
    const int full = FullHeight();
    const int next = std::min(height() + SlideStep, full);
    setFixedHeight(next);
    if (next >= full) {
      m_timer.stop();
      m_slide = Slide::None;
    }
  } else if (m_slide == Slide::Closing) {
    // To 20 pixels, then to nothing.
    const int next = height() > SlideStep ? std::max(height() - SlideStep, SlideStep) : 0;
    setFixedHeight(next);
    if (next == 0) EndClosing();
  } else {
    m_timer.stop();
  }
}

void TkvSettingsPanelForm::FinishAnimation() {
  if (m_slide == Slide::Opening) {
    m_timer.stop();
    m_slide = Slide::None;
    setFixedHeight(FullHeight());
  } else if (m_slide == Slide::Closing) {
    setFixedHeight(0);
    EndClosing();
  }
}

// Also answers true when the panel is already closing or closed; StartClosing then does nothing.
bool TkvSettingsPanelForm::CloseQuery() {
  if (FirstShowPending()) return false;
  StartClosing();
  return true;
}

// May interrupt an opening slide: the panel shrinks from the height it has reached, and start()
// gives the running timer the closing interval.
void TkvSettingsPanelForm::StartClosing() {
  if (m_slide == Slide::Closing || m_closed) return;
  m_slide = Slide::Closing;
  m_timer.start(CloseIntervalMs);
}

// m_closed must be set before close(), because closeEvent looks at it; otherwise the event would
// be ignored and a new closing slide would start.
void TkvSettingsPanelForm::EndClosing() {
  m_timer.stop();
  m_slide = Slide::None;
  m_closed = true;
  hide();
  close();
}

// A panel whose first show is still pending closes at once, without a slide.
void TkvSettingsPanelForm::closeEvent(QCloseEvent* event) {
  if (m_closed || FirstShowPending()) {
    TkvBaseForm::closeEvent(event);
    return;
  }
  // The slide runs first; its end closes the panel for good.
  event->ignore();
  StartClosing();
}
