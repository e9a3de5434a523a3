/*
 * Finds the visual plug-ins and runs the selected one. The helper scans the folders on a worker
 * thread, then fills its lists on the main thread and posts PM_VISLISTREADY; it also follows
 * channel messages to know which channel to draw from. The visualisation's timer calls Render,
 * which passes that channel's spectrum and wave to the plug-in, writes artist and title over the
 * picture and asks the panel to repaint. The panel's paint callback then copies the picture to the
 * screen.
 */
#include "ui/Visualization_kv.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>

#include <array>

#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "core/Singletons_kv.h"
#include "ui/controls/kvControls.h"

namespace {
const QString LogSource = QStringLiteral("Visualization");
}

// --- TkvVisHelper -----------------------------------------------------------

TkvVisHelper::TkvVisHelper() : m_folders(DefaultVisFolders()) {
  SetHandler(PM_CHANNELNEW, &TkvVisHelper::OnChannelNew);
  SetHandler(PM_CHANNELFREE, &TkvVisHelper::OnChannelFree);
}

TkvVisHelper::~TkvVisHelper() { JoinWorker(); }

void TkvVisHelper::BeforeDestruction() {
  // The worker's function uses this helper when it posts its result, so the thread has to end
  // while the helper is still whole.
  JoinWorker();
  TKivoObject::BeforeDestruction();
}

void TkvVisHelper::JoinWorker() {
  if (m_worker) m_worker->wait();
}

void TkvVisHelper::OnChannelNew(TkvMessage& message) { m_channel = kva::Handle(message.WParam); }

void TkvVisHelper::OnChannelFree(TkvMessage& message) {
  // A new channel may be announced before the old one is freed: if 7 has replaced 5, freeing 5
  // must leave 7 in place.
  if (kva::Handle(message.WParam) == m_channel) m_channel = 0;
}

void TkvVisHelper::BuildListAsync() {
  if (m_built || m_worker) return;
  // Worker and helper share the vector, so BuildList can read it after waiting. The folders are
  // copied, which keeps the worker away from m_folders.
  auto result = std::make_shared<std::vector<TkvVisPluginFile>>();
  m_result = result;
  const QStringList folders = m_folders;
  m_worker.reset(QThread::create([this, result, folders] {
    *result = FindVisPlugins(folders);
    // Announced from the main thread; dropped when the helper is gone.
    QMetaObject::invokeMethod(
        this, [this, result] { ListBuilt(*result); }, Qt::QueuedConnection);
  }));
  m_worker->start(QThread::LowPriority);
}

void TkvVisHelper::BuildList() {
  if (m_built) return;
  if (m_worker) {
    m_worker->wait();
    // The worker's own queued call still arrives later and finds m_built set, so the list is
    // filled and announced once.
    ListBuilt(*m_result);
    return;
  }
  ListBuilt(FindVisPlugins(m_folders));
}

void TkvVisHelper::ListBuilt(const std::vector<TkvVisPluginFile>& plugins) {
  if (m_built) return;
  m_files.clear();
  m_names.clear();
  for (const TkvVisPluginFile& plugin : plugins) {
    // Both lists keep the same order: the position of a name in the view's list is the index
    // Select uses for the file.
    m_files << plugin.FileName;
    m_names << plugin.Name;
  }
  m_built = true;
  Log(QStringLiteral("%1 visual plug-ins found").arg(m_files.size()), LogSource);
  PostToAll(PM_VISLISTREADY);
}

QString TkvVisHelper::PluginNames() {
  BuildList();
  return m_names.join(QLatin1Char('\n'));
}

TkvVisHelper& VisHelper() { return SingletonOf<TkvVisHelper>(); }

// --- TkvVisualization -------------------------------------------------------

TkvVisualization::TkvVisualization() : TKivoObject(true) {
  // "Verdana" stands for the desktop's sans-serif font.
  m_font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  m_created.start();
  SetHandler(WM_TIMER, &TkvVisualization::OnTimer);
}

TkvVisualization::~TkvVisualization() {
  // The callback holds a bare pointer to this object. m_panel is a QPointer, so it is null if the
  // panel went first.
  if (m_panel) m_panel->SetOnPaint(nullptr);
}

void TkvVisualization::SetPanel(TkvPanel* panel) {
  if (m_panel) m_panel->SetOnPaint(nullptr);
  m_panel = panel;
  if (!panel) return;
  panel->SetOnPaint([this](TkvPanel* sender, QPainter& painter) {
    painter.fillRect(sender->rect(), Qt::black);
    if (!m_picture.isNull()) painter.drawImage(0, 0, m_picture);
  });
}

void TkvVisualization::Select(int index) {
  if (index == m_index) return;
  const bool wasRunning = m_running;
  Stop();
  m_plugin.reset();
  // Stays -1 when loading or creating fails, so choosing the same index again makes a new attempt
  // instead of returning early.
  m_index = -1;
  const QStringList files = VisHelper().PluginFiles();
  if (index < 0 || index >= files.size() || !m_panel) return;
  auto plugin = std::make_unique<TkvVisPlugin>(files[index]);
  QString reason;
  if (!plugin->Load(&reason)) {
    Log(QStringLiteral("Visual plug-in %1 could not be loaded: %2").arg(files[index], reason), LogSource);
    return;
  }
  if (!plugin->Create(ProgramFolder() + QLatin1String("vis.ini"), 0, m_panel->width(), m_panel->height())) {
    Log(QStringLiteral("Visual plug-in %1 could not create an instance").arg(files[index]), LogSource);
    return;
  }
  m_plugin = std::move(plugin);
  m_index = index;
  if (wasRunning) Start();
}

void TkvVisualization::Start() {
  if (!m_plugin || !m_panel) return;
  // Gives the plug-in and the picture the panel's present size before the first tick.
  Resize();
  SetTimer(TimerRender, m_interval);
  m_running = true;
}

void TkvVisualization::Stop() {
  KillTimer(TimerRender);
  m_running = false;
}

void TkvVisualization::Resize() {
  if (!m_panel) return;
  // An image with a zero side is null and cannot be painted on, so a panel of 800 x 0 gets a
  // picture of 800 x 1.
  const QSize size = m_panel->size().expandedTo(QSize(1, 1));
  m_picture = QImage(size, QImage::Format_RGB32);
  m_picture.fill(Qt::black);
  if (m_plugin) m_plugin->Resize(size.width(), size.height());
}

void TkvVisualization::SetFramesPerSecond(int framesPerSecond) {
  if (framesPerSecond < 1) return;
  // Whole milliseconds, rounded down: 25 frames give 40 ms, 60 give 16 ms. Values below 1 are
  // turned away above, which also rules out a division by zero.
  m_interval = 1000 / framesPerSecond;
  if (m_running) SetTimer(TimerRender, m_interval);
}

void TkvVisualization::OnTimer(TkvMessage& message) {
  if (message.WParam == TimerRender) Render();
}

void TkvVisualization::DrawText(QPainter& painter, const QString& text, int pointSize, int top, int* bottom) {
  QFont font = m_font;
  font.setPointSize(pointSize);
  painter.setFont(font);
  const QFontMetrics metrics(font);
  // For a picture 400 wide the box runs from x = 10 to 380, both included, so longer text is
  // elided at 371 pixels.
  const QRect box(QPoint(10, top), QPoint(m_picture.width() - 20, top + metrics.height()));
  painter.drawText(box, Qt::AlignLeft | Qt::AlignTop, metrics.elidedText(text, Qt::ElideRight, box.width()));
  *bottom = top + metrics.height();
}

void TkvVisualization::Render() {
  const kva::Handle channel = VisHelper().Channel();
  // With no channel the last picture simply stays on the panel.
  if (!m_plugin || !channel || !m_panel) return;
  if (m_picture.size() != m_panel->size()) Resize();
  std::array<float, 256> spectrum{};
  std::array<float, 2 * 512> wave{};
  // A channel that is not playing gives silence.
  if (!kva::ChannelGetFft(channel, spectrum.data())) spectrum.fill(0.0f);
  if (!kva::ChannelGetWave(channel, wave.data(), 512)) wave.fill(0.0f);
  kva::ChannelInfo info;
  const int rate = kva::ChannelGetInfo(channel, info) ? info.SampleRate : 44100;
  const KivoVisData data = {spectrum.data(), 255, wave.data(), 512, rate, quint32(m_created.elapsed())};
  m_plugin->Render(data, m_picture);

  // Drawn after the plug-in so that the text lies on top of its output.
  QPainter painter(&m_picture);
  painter.setPen(Qt::white);
  int bottom = 0;
  DrawText(painter, PlayingTrack().Artist(), 14, 5, &bottom);
  DrawText(painter, PlayingTrack().Title(), 16, bottom + 2, &bottom);
  painter.end();
  // Only schedules a repaint; the callback set in SetPanel copies the finished picture later.
  m_panel->update();
}
