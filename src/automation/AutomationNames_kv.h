// Where the running KivoV2 is found on the session bus, for the program and
// for its clients alike.
#pragma once

#include <QFileInfo>
#include <QString>

inline constexpr char kAutomationService[] = "com.zentarsoftware.KivoV2";
inline constexpr char kAutomationPath[] = "/com/zentarsoftware/KivoV2";
inline constexpr char kAutomationInterface[] = "com.zentarsoftware.KivoV2.Application";

// Whether a session bus can be reached without starting one: without an
// address or a per-user bus, the toolkit would start a bus of its own that
// outlives the process.
inline bool SessionBusAvailable() {
  if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && QFileInfo::exists(runtime + QLatin1String("/bus"));
}
