/*
 * Maps type keys to format name, engine kind and tag rules through one table that is filled once
 * and then only read. The free functions ask the shared table by key, and an unknown key gives
 * None, an empty name or read-only tags rather than an error. Only CheckSupported turns an unknown
 * key into an exception.
 */
#include "library/StreamFormats_kv.h"

#include <algorithm>
#include <iterator>

#include "core/Log_kv.h"
#include "library/TagHooks_kv.h"
#include "library/Tracklist_kv.h"

// Builds the rows from a static list of literals. Keys must be written in lower case, since Find
// lowers only the key it is asked for.
TkvStreamFormats::TkvStreamFormats() {
  struct Row {
    const char* key;
    const char* name;
    TkvEngineKind engine;
  };
  static const Row rows[] = {
      {".mp3", "MP3", TkvEngineKind::File},     {".wav", "WAV", TkvEngineKind::File},
      {".mp1", "MP1", TkvEngineKind::File},     {".mp2", "MP2", TkvEngineKind::File},
      {".aiff", "AIFF", TkvEngineKind::File},   {".ogg", "VORBIS", TkvEngineKind::File},
      {"http", "RADIO", TkvEngineKind::Radio},  {"mms", "RADIO", TkvEngineKind::Radio},
      {"mmst", "RADIO", TkvEngineKind::Radio},  {".pls", "RADIO", TkvEngineKind::Radio},
      {".asx", "RADIO", TkvEngineKind::Radio},  {".m4a", "M4A", TkvEngineKind::File},
      {".m4p", "M4P", TkvEngineKind::File},     {".aac", "AAC", TkvEngineKind::File},
      {".mp4", "MP4", TkvEngineKind::File},     {".ac3", "AC3", TkvEngineKind::File},
      {".ape", "APE", TkvEngineKind::File},     {".tta", "TTA", TkvEngineKind::File},
      {".mpc", "MPC", TkvEngineKind::File},     {".ofr", "OFR", TkvEngineKind::File},
      {".spx", "SPEEX", TkvEngineKind::File},   {".flac", "FLAC", TkvEngineKind::File},
      {".wma", "WMA", TkvEngineKind::File},     {".cda", "CDA", TkvEngineKind::CD},
      // What FFmpeg also plays, after the rows of old so their order holds.
      {".opus", "OPUS", TkvEngineKind::File},   {".oga", "OGA", TkvEngineKind::File},
      {".wv", "WAVPACK", TkvEngineKind::File},  {".aif", "AIFF", TkvEngineKind::File},
      {".mka", "MKA", TkvEngineKind::File},     {".dsf", "DSF", TkvEngineKind::File},
      {".dff", "DFF", TkvEngineKind::File},
  };
  static const char* const writableOnRequest[] = {".flac", ".ogg", ".oga", ".opus", ".m4a"};
  m_rows.reserve(std::size(rows));
  // Only the first row, ".mp3", gets TagsReadOnly false, so it has to stay at the top. Another row
  // put before it would take over its writable tags.
  bool first = true;
  for (const Row& r : rows) {
    const bool writable = std::any_of(std::begin(writableOnRequest), std::end(writableOnRequest),
                                      [&r](const char* key) { return qstrcmp(key, r.key) == 0; });
    m_rows.push_back({r.engine, QString::fromLatin1(r.key), QString::fromLatin1(r.name), !first, writable,
                      QByteArray(r.key), QByteArray(r.name)});
    first = false;
  }
}

// A linear search in table order. The returned pointer stays valid because the rows are not
// changed after the constructor.
const TkvStreamFormat* TkvStreamFormats::Find(const QString& key) const {
  const QString lower = key.toLower();
  for (const TkvStreamFormat& row : m_rows)
    if (row.TypeKey == lower) return &row;
  return nullptr;
}

// The sizes are compared first because qstrnicmp looks at no more than the given number of
// characters: without that, the key "mms" would also match the start of "mmst".
const TkvStreamFormat* TkvStreamFormats::Find(QByteArrayView key) const {
  for (const TkvStreamFormat& row : m_rows)
    if (row.TypeKeyUtf8.size() == key.size() &&
        qstrnicmp(row.TypeKeyUtf8.constData(), key.data(), size_t(key.size())) == 0)
      return &row;
  return nullptr;
}

const TkvStreamFormats& StreamFormats() {
  static const TkvStreamFormats formats;
  return formats;
}

TkvEngineKind EngineClassFor(const QString& key) {
  const TkvStreamFormat* row = StreamFormats().Find(key);
  return row ? row->Engine : TkvEngineKind::None;
}

QString FormatNameFor(const QString& key) {
  const TkvStreamFormat* row = StreamFormats().Find(key);
  return row ? row->FormatName : QString();
}

bool IsSupported(const QString& key) { return StreamFormats().Find(key) != nullptr; }

bool TagsReadOnlyFor(const QString& key) { return TagsReadOnly(StreamFormats().Find(key)); }

// Traced for three keys: ".mp3" leaves at the second test with false; ".wav" is read-only and not
// writable on request, so it stays true; ".flac" gives false only when the WriteOtherFormats hook
// is set and returns true.
bool TagsReadOnly(const TkvStreamFormat* row) {
  if (!row) return true;
  if (!row->TagsReadOnly) return false;
  const TkvTagHooks& hooks = TagHooks();
  return !(row->TagsWritableOnRequest && hooks.WriteOtherFormats && hooks.WriteOtherFormats());
}

// Tests the type key stored in the track, not its file name, so the track's key must have been set
// before, as SetFileName does.
void CheckSupported(const TkvTrack& track) {
  const QString key = track.TypeKey();
  if (IsSupported(key)) return;
  Log(QStringLiteral("Error! Extension not supported: ") + key, QStringLiteral("Helper"));
  throw EInvalidStreamEngine(
      QStringLiteral("Unable to load file for playback or encoding (%1)\r\n\r\nThe extension is "
                     "not (yet) supported (%2)")
          .arg(track.DisplayFileName(), key));
}
