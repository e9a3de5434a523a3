/*
 * Sets the start values of the application settings and decides whether the native style may be
 * used. That decision rests on a process-wide system version, held in atomics outside the settings
 * object and read anew at each call of SetNativeStyle.
 */
#include "core/AppSettings_kv.h"

#include <QDir>

#include <atomic>

#include "core/Singletons_kv.h"

namespace {
// This desktop always offers the toolkit's native style; the value stands in
// for a themed system and can be changed by tests.
std::atomic<int> g_systemMajor{5};
std::atomic<int> g_systemMinor{1};
}  // namespace

bool SystemHasThemes(int majorVersion, int minorVersion) {
  // Version 5.1 passes; 5.0 fails on the minor number and 4.1 on the major.
  return majorVersion > 4 && minorVersion != 0;
}

TkvSystemVersion SystemVersion() { return {g_systemMajor.load(), g_systemMinor.load()}; }

void SetSystemVersion(TkvSystemVersion version) {
  g_systemMajor.store(version.Major);
  g_systemMinor.store(version.Minor);
}

TkvAppSettings::TkvAppSettings() {
  SetSettingsName(QStringLiteral("Application"));
  SetPersistent(true);
  m_lastSearchPath = QDir::homePath();
  m_lastOpenPath = QDir::homePath();
  m_lastExportPath = ProgramFolder() + QLatin1String("export/");
}

void TkvAppSettings::SetShellFilesMenu(bool on) {
  if (on == m_shellFilesMenu) return;
  m_shellFilesMenu = on;
}

void TkvAppSettings::SetShellDirsMenu(bool on) {
  if (on == m_shellDirsMenu) return;
  m_shellDirsMenu = on;
}

void TkvAppSettings::SetShellFileTypes(const TkvFileTypes& types) {
  if (types == m_shellFileTypes) return;
  m_shellFileTypes = types;
}

void TkvAppSettings::SetNativeStyle(bool on) {
  const TkvSystemVersion v = SystemVersion();
  if (on && SystemHasThemes(v.Major, v.Minor)) {
    m_nativeStyle = true;
    return;
  }
  m_nativeStyle = false;
  // Only a refused request changes the other style. Turning the native style off on purpose keeps
  // the non-native style the user chose.
  if (on) m_nonNativeStyle = lfFlat;
}

TkvAppSettings& AppSettings() { return SingletonOf<TkvAppSettings>(); }
