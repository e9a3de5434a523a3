#include "ui/MainFrm.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QWindowStateChangeEvent>

#include "core/Core_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Settings_kv.h"
#include "ui/CommandsDM.h"

TkvMainForm::TkvMainForm() {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(Core().AppTitle());
  connect(&Core(), &TkvCore::AppTitleChanged, this, &QWidget::setWindowTitle);
  auto* label = new QLabel(tr("KivoV2"), this);
  label->setAlignment(Qt::AlignCenter);
  setCentralWidget(label);
  CreateMenus();
  resize(900, 600);
  LoadLayout();
}

void TkvMainForm::CreateMenus() {
  TkvCommandsDataModule& commands = Commands();
  const std::pair<const char*, const char*> menus[] = {
      {"File", "&File"}, {"Player", "&Player"}, {"List", "&List"}, {"Tools", "&Tools"}, {"Help", "&Help"}};
  for (const auto& [category, caption] : menus) {
    QMenu* menu = menuBar()->addMenu(tr(caption));
    menu->addActions(commands.ActionsOf(QLatin1String(category)));
    // The marks and states are current whenever the menu opens.
    connect(menu, &QMenu::aboutToShow, &commands, &TkvCommandsDataModule::UpdateCommands);
  }
  // The shortcuts of every command work anywhere in the window.
  addActions(commands.Actions());
}

void TkvMainForm::LoadLayout() {
  TkvMainFormSettings settings;
  try {
    if (LoadProperties(&settings, QLatin1String(SettingsSection)))
      restoreGeometry(settings.Geometry()->data());
  } catch (const std::exception& e) {
    ShowError(QString::fromUtf8(e.what()), false);
  }
}

void TkvMainForm::SaveLayout(const QByteArray& geometry) {
  TkvMainFormSettings settings;
  settings.Geometry()->setData(geometry);
  try {
    SaveProperties(&settings, QLatin1String(SettingsSection));
  } catch (const std::exception& e) {
    // Told once with the other settings that could not be saved.
    Core().NoteSaveFailure(QStringLiteral("Window layout"), QString::fromUtf8(e.what()));
  }
}

void TkvMainForm::closeEvent(QCloseEvent* event) {
  // The geometry is read while the window is still shown.
  const QByteArray geometry = saveGeometry();
  hide();
  Core().Shutdown();
  SaveLayout(geometry);
  event->accept();
  emit Closed();
}

void TkvMainForm::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Everyone who shows or reports the window's state hears of it.
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if (bool(change->oldState() & Qt::WindowMinimized) != isMinimized()) PostToAll(PM_WINDOWSTATE);
  }
  QMainWindow::changeEvent(event);
}
