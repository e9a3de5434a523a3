/*
 * Hosts the plug-in drawing and its control bar, both children of one view widget that is
 * re-parented between this form and a maximised window. Showing the form starts the list build and
 * the drawing; when PM_VISLISTREADY arrives, FillList loads the names and Choose selects the first
 * plug-in. The event filter turns double clicks, Enter, mouse moves, closing and resizing into
 * calls to SetMaximised, MouseMoved and LayoutView. Two timers move the bar through m_barShown,
 * from which LayoutView works out the geometry of panel and bar.
 */
#include "ui/VisualizationFrm.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QShortcut>
#include <QSpinBox>

#include "ui/controls/kvControls.h"

TkvVisualizationForm::TkvVisualizationForm(QWidget* parent)
    : TkvBaseForm(parent), m_vis(TKivoObject::Create<TkvVisualization>()) {
  setWindowTitle(QStringLiteral("Visualization"));
  m_view = new QWidget(this);
  m_panel = new TkvPanel(m_view);
  m_panel->setAccessibleName(QStringLiteral("Visualization"));
  // Without tracking, moves arrive only while a button is held, and the bar would not slide in
  // when the pointer merely nears the bottom.
  m_panel->setMouseTracking(true);
  // Enter does what the double click does, for people on the keyboard.
  m_panel->setFocusPolicy(Qt::StrongFocus);
  m_panel->installEventFilter(this);
  m_vis->SetPanel(m_panel);

  m_bar = new QWidget(m_view);
  m_bar->setAutoFillBackground(true);
  m_bar->installEventFilter(this);
  auto* layout = new QHBoxLayout(m_bar);
  auto* listLabel = new QLabel(QStringLiteral("Choose visualization"), m_bar);
  m_list = new QComboBox(m_bar);
  m_list->setAccessibleName(QStringLiteral("Choose visualization"));
  m_list->setMinimumWidth(200);
  m_list->addItem(QStringLiteral("Building list..."));
  listLabel->setBuddy(m_list);
  auto* speedLabel = new QLabel(QStringLiteral("Frame speed"), m_bar);
  m_speed = new QSpinBox(m_bar);
  m_speed->setAccessibleName(QStringLiteral("Frame speed"));
  m_speed->setRange(5, 60);
  m_speed->setValue(DefaultFramesPerSecond);
  speedLabel->setBuddy(m_speed);
  auto* unitLabel = new QLabel(QStringLiteral("frames per second"), m_bar);
  layout->addWidget(listLabel);
  layout->addWidget(m_list);
  layout->addSpacing(20);
  layout->addWidget(speedLabel);
  layout->addWidget(m_speed);
  layout->addWidget(unitLabel);
  layout->addStretch(1);
  m_list->setEnabled(false);
  m_speed->setEnabled(false);
  // The spin box is connected further down, so its starting value is handed over here: 1000 / 25
  // gives a 40 ms timer.
  m_vis->SetFramesPerSecond(DefaultFramesPerSecond);

  // activated is emitted for a user's pick, not for changes made in code, so FillList has to call
  // Choose itself.
  connect(m_list, &QComboBox::activated, this, &TkvVisualizationForm::Choose);
  connect(m_speed, &QSpinBox::valueChanged, this, [this](int value) { m_vis->SetFramesPerSecond(value); });

  m_slideTimer.setInterval(SlideInterval);
  connect(&m_slideTimer, &QTimer::timeout, this, &TkvVisualizationForm::Slide);
  m_hideTimer.setSingleShot(true);
  m_hideTimer.setInterval(HideDelay);
  connect(&m_hideTimer, &QTimer::timeout, this, [this] { SlideTo(0); });

  // A list built before this view existed is there already.
  if (VisHelper().Built()) FillList();
  LayoutView();
}

TkvVisualizationForm::~TkvVisualizationForm() {
  // The panel's paint callback refers to m_vis, and a docked panel is deleted only after the
  // members are gone, so it is detached first.
  m_vis->Stop();
  m_vis->SetPanel(nullptr);
}

void TkvVisualizationForm::ActivateView() {
  m_active = true;
  VisHelper().BuildListAsync();
  // While the list is still being built there is no plug-in and Start returns at once; m_active
  // then tells Choose to start the first one.
  m_vis->Start();
}

void TkvVisualizationForm::DeactivateView() {
  m_active = false;
  m_vis->Stop();
}

void TkvVisualizationForm::WndProc(TkvMessage& message) {
  if (message.Msg == PM_VISLISTREADY) {
    FillList();
    return;
  }
  TkvBaseForm::WndProc(message);
}

void TkvVisualizationForm::FillList() {
  // Both the constructor and PM_VISLISTREADY can lead here; a second pass would throw away the
  // user's choice. With no names, the placeholder entry stays in a disabled list.
  if (m_listFilled) return;
  m_listFilled = true;
  const QStringList names = VisHelper().PluginNameList();
  {
    const QSignalBlocker blocker(m_list);
    m_list->clear();
    if (names.isEmpty())
      m_list->addItem(QStringLiteral("No items found"));
    else
      m_list->addItems(names);
  }
  if (!names.isEmpty()) Choose(0);
}

void TkvVisualizationForm::Choose(int index) {
  m_vis->Select(index);
  const bool chosen = m_vis->HasPlugin();
  m_list->setEnabled(chosen);
  m_speed->setEnabled(chosen);
  // Select restarts only a drawing that was running before. The first plug-in has no such
  // predecessor, so it is started here if the view is active.
  if (chosen && m_active && !m_vis->Running()) m_vis->Start();
}

void TkvVisualizationForm::showEvent(QShowEvent* event) {
  TkvBaseForm::showEvent(event);
  ActivateView();
}

void TkvVisualizationForm::hideEvent(QHideEvent* event) {
  TkvBaseForm::hideEvent(event);
  // The maximised drawing keeps running while its docked place is hidden.
  if (!Maximised()) DeactivateView();
}

void TkvVisualizationForm::resizeEvent(QResizeEvent* event) {
  TkvBaseForm::resizeEvent(event);
  LayoutView();
}

void TkvVisualizationForm::LayoutView() {
  QWidget* host = m_window ? m_window.get() : static_cast<QWidget*>(this);
  m_view->setGeometry(host->rect());
  const int width = m_view->width();
  const int height = m_view->height();
  m_panel->setGeometry(0, 0, width, std::max(height - m_barShown, 0));
  // The bar keeps its full height and is cut off by the view's lower edge. With a height of 600
  // and 20 pixels shown, the panel takes 580 and the bar starts at 580, its lower 40 pixels out of
  // sight.
  m_bar->setGeometry(0, height - m_barShown, width, BarHeight);
  m_bar->setVisible(m_barShown > 0);
  if (m_vis->Running()) m_vis->Resize();
}

void TkvVisualizationForm::SetMaximised(bool on) {
  if (on == Maximised()) return;
  // A slide or pending hide begun in the old place would go on changing m_barShown in the new one.
  m_slideTimer.stop();
  m_hideTimer.stop();
  if (on) {
    m_window = std::make_unique<QWidget>(nullptr, Qt::Window);
    m_window->setWindowTitle(windowTitle());
    m_window->setAttribute(Qt::WA_DeleteOnClose, false);
    m_window->installEventFilter(this);
    // Esc returns, wherever the focus is in that window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), m_window.get());
    // Leaving the maximised state deletes the window that owns this shortcut, so the call is
    // queued until the signal has been delivered.
    connect(escape, &QShortcut::activated, this,
            [this] { QMetaObject::invokeMethod(this, [this] { SetMaximised(false); }, Qt::QueuedConnection); });
    m_view->setParent(m_window.get());
    m_view->show();
    m_barShown = m_barTarget = 0;
    m_window->showMaximized();
    m_window->activateWindow();
  } else {
    // The view must move out before reset(), which deletes the window together with its children.
    // setParent also hides a widget, hence the show() after it.
    m_view->setParent(this);
    m_view->show();
    m_window.reset();
    m_barShown = m_barTarget = BarHeight;
  }
  LayoutView();
  if (m_active) m_vis->Start();
}

void TkvVisualizationForm::SlideTo(int target) {
  m_barTarget = target;
  if (m_barShown != target) m_slideTimer.start();
}

void TkvVisualizationForm::Slide() {
  if (m_barShown < m_barTarget)
    m_barShown = std::min(m_barShown + SlideStep, m_barTarget);
  else
    m_barShown = std::max(m_barShown - SlideStep, m_barTarget);
  // The min and max above stop exactly at the target, so this test is sure to be met. A full slide
  // from 0 to 60 takes 12 ticks of 10 ms.
  if (m_barShown == m_barTarget) m_slideTimer.stop();
  LayoutView();
}

void TkvVisualizationForm::MouseMoved(QWidget* source, const QPoint& pos) {
  if (!Maximised()) return;
  if (source == m_bar) {
    m_hideTimer.stop();
    return;
  }
  const int y = source->mapTo(m_view, pos).y();
  if (y >= m_view->height() - BarZone) {
    m_hideTimer.stop();
    SlideTo(BarHeight);
  } else if (m_barShown > 0 && !m_hideTimer.isActive()) {
    // Further moves do not restart a running timer, so the bar goes 1.5 seconds after the first
    // move away from it, even if the mouse keeps moving.
    m_hideTimer.start();
  }
}

bool TkvVisualizationForm::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonDblClick:
      if (watched == m_panel) {
        SetMaximised(!Maximised());
        return true;
      }
      break;
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (watched == m_panel && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        SetMaximised(!Maximised());
        return true;
      }
      break;
    }
    case QEvent::MouseMove:
      if (watched == m_panel || watched == m_bar)
        MouseMoved(static_cast<QWidget*>(watched), static_cast<QMouseEvent*>(event)->position().toPoint());
      break;
    case QEvent::Enter:
      // Mouse tracking is not switched on for the bar, so entering it, not moving over it, is what
      // cancels a pending hide.
      if (watched == m_bar) m_hideTimer.stop();
      break;
    case QEvent::Close:
      if (watched == m_window.get()) {
        // The window is kept by ignoring the close; the queued call then docks the view and
        // deletes the window once this event is finished.
        QMetaObject::invokeMethod(this, [this] { SetMaximised(false); }, Qt::QueuedConnection);
        event->ignore();
        return true;
      }
      break;
    case QEvent::Resize:
      if (watched == m_window.get()) LayoutView();
      break;
    default:
      break;
  }
  return TkvBaseForm::eventFilter(watched, event);
}
