// The visualisation view's machinery: the helper that tracks the playing
// channel and keeps the list of visual plug-ins, and the visualisation that
// runs one plug-in on a drawing panel.
//
// Everything here runs on the main thread, except the building of the plug-in
// list, which runs on a worker thread of its own.
#pragma once

#include <QFont>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QThread>

#include <memory>
#include <vector>

#include "audiolib/AudioLib.h"
#include "core/Classes_kv.h"
#include "vis/VisPlugins_kv.h"

#include "ui/controls/kvControls.h"

class TkvVisHelper : public TKivoObject {
  Q_OBJECT

 public:
  TkvVisHelper();
  ~TkvVisHelper() override;

  // The channel the plug-ins draw from; 0 when none.
  kva::Handle Channel() const { return m_channel; }

  // The folders searched, in order; DefaultVisFolders() unless replaced
  // before the list is built.
  QStringList Folders() const { return m_folders; }
  void SetFolders(const QStringList& folders) { m_folders = folders; }

  // Starts building the list on a worker thread, once; PM_VISLISTREADY is
  // posted when it is done.
  void BuildListAsync();
  // Builds the list now unless it is built (waiting for a build under way).
  void BuildList();
  bool Built() const { return m_built; }
  QStringList PluginFiles() const { return m_files; }
  QStringList PluginNameList() const { return m_names; }
  // The display names, one a line; builds the list first when not built.
  QString PluginNames();

  void BeforeDestruction() override;

 private:
  void OnChannelNew(TkvMessage& message);
  void OnChannelFree(TkvMessage& message);
  void ListBuilt(const std::vector<TkvVisPluginFile>& plugins);
  void JoinWorker();

  kva::Handle m_channel = 0;
  QStringList m_folders;
  QStringList m_files;
  QStringList m_names;
  bool m_built = false;
  std::unique_ptr<QThread> m_worker;
  std::shared_ptr<std::vector<TkvVisPluginFile>> m_result;
};

TkvVisHelper& VisHelper();

class TkvVisualization : public TKivoObject {
  Q_OBJECT

 public:
  static constexpr int DefaultInterval = 40;

  TkvVisualization();
  ~TkvVisualization() override;

  // The panel drawn on; the visualisation paints it from now on.
  void SetPanel(TkvPanel* panel);
  TkvPanel* Panel() const { return m_panel; }

  int Index() const { return m_index; }
  bool HasPlugin() const { return m_plugin != nullptr; }
  bool Running() const { return m_running; }
  int Interval() const { return m_interval; }
  const QImage& Picture() const { return m_picture; }

  void Select(int index);
  void Start();
  void Stop();
  void Resize();
  void SetFramesPerSecond(int framesPerSecond);
  void Render();

 private:
  enum { TimerRender = 1 };
  void OnTimer(TkvMessage& message);
  void DrawText(QPainter& painter, const QString& text, int pointSize, int top, int* bottom);

  std::unique_ptr<TkvVisPlugin> m_plugin;
  int m_index = -1;
  QPointer<TkvPanel> m_panel;
  QImage m_picture;
  QFont m_font;
  int m_interval = DefaultInterval;
  bool m_running = false;
  QElapsedTimer m_created;
};
