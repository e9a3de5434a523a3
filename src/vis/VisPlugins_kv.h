// Finding, trying and running the visual plug-ins (see kivo_vis_plugin.h).
//
// Each plug-in file is tried first by the prober (kvvisprobe) in a process of
// its own; only a file that passed is loaded into the program. The prober and
// the program's own plug-ins live in <prefix>/lib/kivo beside the program's
// bin folder, in the build tree too.
#pragma once

#include <QImage>
#include <QLibrary>
#include <QString>
#include <QStringList>

#include <vector>

#include "vis/kivo_vis_plugin.h"

struct TkvVisPluginFile {
  QString FileName;
  QString Name;
};

// The user's folder (vis/ under the home folder), then the program's own.
QStringList DefaultVisFolders();
QString BuiltInVisFolder();
QString VisProbeProgram();

// Tries one file in the prober; on success name holds its display name,
// otherwise reason says why it was refused.
bool ProbeVisPlugin(const QString& fileName, QString* name, QString* reason);

// Every "*.so" of the folders, in name order per folder, tried one by one;
// a file name found in an earlier folder hides the same name in a later one.
// Refused files are logged and left out.
std::vector<TkvVisPluginFile> FindVisPlugins(const QStringList& folders);

// One plug-in loaded into the program, with at most one instance.
class TkvVisPlugin {
 public:
  explicit TkvVisPlugin(const QString& fileName);
  ~TkvVisPlugin();
  TkvVisPlugin(const TkvVisPlugin&) = delete;
  TkvVisPlugin& operator=(const TkvVisPlugin&) = delete;

  // Loads the library and checks its table; false with a reason otherwise.
  bool Load(QString* reason);
  bool Create(const QString& iniFile, quint32 flags, int width, int height);
  bool HasInstance() const { return m_instance != nullptr; }
  QString Name() const;
  void Resize(int width, int height);
  // Draws one frame into image (32-bit); false when nothing was drawn.
  bool Render(const KivoVisData& data, QImage& image);
  void FreeInstance();

 private:
  QLibrary m_library;
  const KivoVisPlugin* m_table = nullptr;
  void* m_instance = nullptr;
};
