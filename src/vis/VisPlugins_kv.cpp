/*
 * Finds plug-in files, tries each in a separate prober process and runs an accepted one inside the
 * program. The search yields paths with display names; a path then goes to a TkvVisPlugin, whose
 * Load must succeed before Create, and Create before Resize or Render has an effect. The function
 * table obtained by Load is what the later calls go through.
 */
#include "vis/VisPlugins_kv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include "core/Helpers_kv.h"
#include "core/Log_kv.h"
#include "vis/VisProbe.h"

namespace {

const QString LogSource = QStringLiteral("Visualization");

// How long one plug-in may take to be tried before it is given up.
constexpr int ProbeTimeOutMs = 10000;

// The ".." is resolved in the text of the path: a program in /usr/bin gives /usr/lib/kivo.
QString OwnLibFolder() {
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1String("/../lib/kivo"));
}

QString ReasonOf(int code) {
  switch (code) {
    case kvvis::ProbeNotLoaded:
      return QStringLiteral("not a loadable library");
    case kvvis::ProbeNoEntry:
      return QStringLiteral("no %1 function").arg(QLatin1String(KIVO_VIS_ENTRY));
    case kvvis::ProbeWrongVersion:
      return QStringLiteral("wrong interface version");
    case kvvis::ProbeNoInstance:
      return QStringLiteral("it could not create an instance");
    case kvvis::ProbeNoName:
      return QStringLiteral("it has no name");
    default:
      return QStringLiteral("the prober ended with code %1").arg(code);
  }
}

}  // namespace

QString BuiltInVisFolder() { return OwnLibFolder() + QLatin1String("/vis"); }

QStringList DefaultVisFolders() { return {ProgramFolder() + QLatin1String("vis"), BuiltInVisFolder()}; }

QString VisProbeProgram() { return OwnLibFolder() + QLatin1String("/kvvisprobe"); }

// Writes name only on success and reason only on failure, so the caller reads the one that matches
// the result. Blocks until the prober ends or its time is up.
bool ProbeVisPlugin(const QString& fileName, QString* name, QString* reason) {
  const QString prober = VisProbeProgram();
  if (!QFileInfo(prober).isExecutable()) {
    *reason = QStringLiteral("the plug-in prober %1 is missing").arg(prober);
    return false;
  }
  QProcess process;
  process.setProgram(prober);
  process.setArguments({QFileInfo(fileName).absoluteFilePath()});
  process.start();
  if (!process.waitForStarted()) {
    *reason = QStringLiteral("the plug-in prober could not start: %1").arg(process.errorString());
    return false;
  }
  if (!process.waitForFinished(ProbeTimeOutMs)) {
    // Waiting after the kill lets the process end before the QProcess object is destroyed.
    process.kill();
    process.waitForFinished();
    *reason = QStringLiteral("it did not answer within %1 s").arg(ProbeTimeOutMs / 1000);
    return false;
  }
  // Checked before the exit code, which means nothing after a crash.
  if (process.exitStatus() == QProcess::CrashExit) {
    *reason = QStringLiteral("it crashed while being tried");
    return false;
  }
  if (process.exitCode() != kvvis::ProbeOk) {
    *reason = ReasonOf(process.exitCode());
    // The prober's own error text, such as the loader's message, is added in brackets after the
    // general reason.
    const QString detail = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (!detail.isEmpty()) *reason += QLatin1String(" (") + detail + QLatin1Char(')');
    return false;
  }
  *name = QString::fromUtf8(process.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
  return true;
}

std::vector<TkvVisPluginFile> FindVisPlugins(const QStringList& folders) {
  std::vector<TkvVisPluginFile> found;
  QSet<QString> seen;
  for (const QString& folder : folders) {
    if (folder.isEmpty()) continue;
    const QDir dir(folder);
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("*.so")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& file : files) {
      if (seen.contains(file.fileName())) continue;
      // Marked before the trial, so even a refused file hides its namesake in a later folder.
      seen.insert(file.fileName());
      QString name;
      QString reason;
      if (!ProbeVisPlugin(file.absoluteFilePath(), &name, &reason)) {
        Log(QStringLiteral("Visual plug-in %1 skipped: %2").arg(file.absoluteFilePath(), reason), LogSource);
        continue;
      }
      found.push_back({file.absoluteFilePath(), name});
    }
  }
  return found;
}

TkvVisPlugin::TkvVisPlugin(const QString& fileName) : m_library(fileName) {}

TkvVisPlugin::~TkvVisPlugin() {
  FreeInstance();
  // The library stays mapped: plug-ins may leave threads or handlers behind,
  // and the process frees it at the end anyway.
}

// m_table is set only after every check has passed, so a non-null table means all its functions
// can be called. Once loaded, further calls return true at once.
bool TkvVisPlugin::Load(QString* reason) {
  if (m_table) return true;
  if (!m_library.load()) {
    *reason = m_library.errorString();
    return false;
  }
  auto entry = reinterpret_cast<KivoVisEntry>(m_library.resolve(KIVO_VIS_ENTRY));
  if (!entry) {
    *reason = QStringLiteral("no %1 function").arg(QLatin1String(KIVO_VIS_ENTRY));
    return false;
  }
  const KivoVisPlugin* table = entry();
  // The version is compared before the function pointers, because their layout is known only for a
  // matching version.
  if (!table || table->interface_version != KIVO_VIS_INTERFACE_VERSION || !table->name || !table->create ||
      !table->resize || !table->render || !table->free) {
    *reason = QStringLiteral("wrong interface version");
    return false;
  }
  m_table = table;
  return true;
}

bool TkvVisPlugin::Create(const QString& iniFile, quint32 flags, int width, int height) {
  if (!m_table) return false;
  // The old instance goes first, which keeps to one at a time; if create then fails, none is left.
  FreeInstance();
  // The path's bytes live only until this call returns, so a plug-in that needs them later must
  // copy them.
  m_instance = m_table->create(iniFile.toLocal8Bit().constData(), flags, width, height);
  return m_instance != nullptr;
}

QString TkvVisPlugin::Name() const {
  if (!m_table) return QString();
  const char* name = m_table->name();
  return name ? QString::fromUtf8(name) : QString();
}

void TkvVisPlugin::Resize(int width, int height) {
  if (m_instance) m_table->resize(m_instance, width, height);
}

// May change the caller's image to RGB32, since plug-ins write 32-bit pixels.
bool TkvVisPlugin::Render(const KivoVisData& data, QImage& image) {
  if (!m_instance || image.isNull()) return false;
  if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
    image.convertTo(QImage::Format_RGB32);
  // The non-const bits() detaches the image, so drawing does not alter other QImage copies that
  // share its data.
  auto* pixels = reinterpret_cast<uint32_t*>(image.bits());
  // Plug-ins count the stride in pixels, not bytes: a row of 2560 bytes is 640.
  const int stride = int(image.bytesPerLine() / 4);
  return m_table->render(m_instance, &data, pixels, image.width(), image.height(), stride) != 0;
}

// Clearing the pointer makes a second call do nothing, as when the destructor follows an explicit
// free.
void TkvVisPlugin::FreeInstance() {
  if (m_instance) m_table->free(m_instance);
  m_instance = nullptr;
}
