// The format table: which type keys (file extensions with their dot, or URL
// schemes) the program plays, under which format name, by which kind of
// stream engine, and whether their tags are read-only.
#pragma once

#include <QString>

#include <vector>

#include "core/Classes_kv.h"

class TkvTrack;

// The engine kinds of the table; the audio layer maps each to its engine class.
enum class TkvEngineKind { None, File, Radio, CD };

struct TkvStreamFormat {
  TkvEngineKind Engine;
  QString TypeKey;  // lower case
  QString FormatName;
  bool TagsReadOnly;
  // Tags TagLib can write safely once the user allows it (FLAC, Ogg, Opus,
  // M4A): TagsReadOnly then no longer holds for the row.
  bool TagsWritableOnRequest;
  QByteArray TypeKeyUtf8;
  QByteArray FormatNameUtf8;
};

class EInvalidStreamEngine : public EKivoError {
 public:
  using EKivoError::EKivoError;
};

class TkvStreamFormats {
 public:
  TkvStreamFormats();

  const std::vector<TkvStreamFormat>& Rows() const { return m_rows; }
  // The row of a key (compared lower-cased, first match wins), or none.
  const TkvStreamFormat* Find(const QString& key) const;
  // The same for a key in UTF-8, without allocating (for list loading).
  const TkvStreamFormat* Find(QByteArrayView key) const;

 private:
  std::vector<TkvStreamFormat> m_rows;
};

// The table, filled once on first use.
const TkvStreamFormats& StreamFormats();

TkvEngineKind EngineClassFor(const QString& key);
QString FormatNameFor(const QString& key);
bool IsSupported(const QString& key);
// True for an unknown key.
bool TagsReadOnlyFor(const QString& key);
// Whether a track of that row (none: an unknown key) gets "Tag is ReadOnly",
// with the user's choice on writing the other formats applied.
bool TagsReadOnly(const TkvStreamFormat* row);
// Logs "Error! Extension not supported: <key>" and throws EInvalidStreamEngine
// when the track's type key is unknown.
void CheckSupported(const TkvTrack& track);
