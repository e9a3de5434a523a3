// The program's main window. Closing it runs the program's shutdown: the
// window hides, the core shuts the services down, the window stores its
// layout in the "MainForm" section and the event loop ends. Its menus show
// the commands of the command set by category.
#pragma once

#include <QBuffer>
#include <QMainWindow>

// What the main window keeps in its settings section.
class TkvMainFormSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(QBuffer* Geometry READ Geometry)

 public:
  QBuffer* Geometry() { return &m_geometry; }

 private:
  QBuffer m_geometry;
};

class TkvMainForm : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* SettingsSection = "MainForm";

  TkvMainForm();

 signals:
  // The window agreed to close after the shutdown ran.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void CreateMenus();
  void LoadLayout();
  void SaveLayout(const QByteArray& geometry);
};
