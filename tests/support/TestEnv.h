// Each test process works in folders of its own: the program home, the
// settings folder and the runtime folder all point into one temporary folder
// that is removed when the process ends.
#pragma once

#include <QString>

namespace kvtest {

// The temporary folder of this test process (created by the test main).
QString TempRoot();
// $KIVO_HOME, $XDG_CONFIG_HOME, $XDG_RUNTIME_DIR as set for this process.
QString HomeFolder();
QString ConfigFolder();
QString RuntimeFolder();

// Builds a fresh sub-folder of TempRoot() and returns its path.
QString MakeFolder(const QString& name);

// A fresh folder named after the running test (and suffix).
QString FreshFolder(const QString& suffix = QString());

QByteArray ReadBytes(const QString& path);
// Replaces the file's content; false when it cannot be written.
bool WriteBytes(const QString& path, const QByteArray& data);

// Reads a whole file as UTF-8; empty when missing.
QString ReadTextFile(const QString& path);
void WriteTextFile(const QString& path, const QString& text);

// Runs the event loop until pred() is true or timeoutMs passes; returns pred().
template <class Pred>
bool WaitFor(Pred pred, int timeoutMs = 5000);

void ProcessEventsFor(int ms);

}  // namespace kvtest

#include "TestEnv.inl"
