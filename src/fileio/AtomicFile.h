// Replacing a file so that a crash or a full disk never leaves it half written:
// the data goes to a temporary file in the same folder, is flushed to disk and
// is then renamed over the target, so the old file or the new one is always
// there whole.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>

namespace kvio {

// Writes data as the new content of path. On failure the target is untouched,
// the temporary file is removed and error (when given) says why.
bool WriteFileAtomically(const QString& path, const QByteArray& data, QString* error = nullptr);

// As above for writers that stream their output: fill gets an open file
// descriptor-backed device to write to and returns false to abandon the write.
bool WriteFileAtomically(const QString& path, const std::function<bool(QIODevice&)>& fill,
                         QString* error = nullptr);

}  // namespace kvio
