// A small registry of keys and typed values, kept in one human-readable file.
//
// Keys form a tree below the store's root; each key holds named values of three
// kinds (string, 32-bit integer, binary) and sub-keys. Names of keys and values
// compare case-insensitively and keep the case they were created with.
//
// A `Registry` object is one session on a store folder, in the manner of a
// registry handle: open a key, read and write its values, close it. Changes
// are collected in the session and written when the key is closed, when
// `Flush` is called or when the session ends. Writing takes a lock file, reads
// the store as it is on disk now, applies this session's changes on top and
// replaces the file atomically, so another process reading the store always
// sees one whole version and two writers never lose each other's changes.
// Names and texts keep their bytes: bytes of the file that are not UTF-8 come
// back as lone surrogates U+DC80..U+DCFF and are written back unchanged.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

namespace kvreg {

enum class ValueType { None, String, Integer, Binary };

// A failure of the store itself (a value of the wrong kind, a store that
// cannot be written). The text is fit to show to the user.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Registry {
 public:
  enum class Access { ReadWrite, ReadOnly };

  // folder: where the store file lives (created on the first write).
  // rootName: the logical name of the root, used in CurrentPath texts,
  // e.g. "Software\\Zentar-Software\\Kivo V2".
  Registry(const QString& folder, const QString& rootName, Access access = Access::ReadWrite);
  ~Registry();  // flushes; a failure there is reported on stderr only
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The file that holds the store.
  QString FileName() const;
  static QString StoreFileName(const QString& folder);

  // Key paths use "\\" between names. A path that starts with "\\" is taken
  // from the root, any other path from the current key. The empty path is the
  // current key (or the root when none is open).
  //
  // OpenKey makes the key current; with canCreate, missing keys on the way are
  // created. Returns false (and leaves the current key as it was) when the key
  // does not exist and may not be created, or when a name on the path is not
  // valid, or when creating is asked of a read-only session.
  bool OpenKey(const QString& path, bool canCreate);
  bool OpenKeyReadOnly(const QString& path) { return OpenKey(path, false); }
  // Back to the root; writes pending changes.
  void CloseKey();
  bool HasCurrentKey() const;
  // Path of the current key from the root, without leading backslash: "" for
  // the root, "Application\\ShellFileTypes" below it.
  QString CurrentPath() const;
  QString RootName() const;

  bool KeyExists(const QString& path) const;
  // Creates the key (and those on its path); false as OpenKey.
  bool CreateKey(const QString& path);
  // Deletes a key with all its contents; false when it does not exist.
  bool DeleteKey(const QString& path);
  // Copies the key with its contents to newPath (which must not exist), then
  // deletes the old key when deleteOld. False when the source is missing or the
  // target exists.
  bool MoveKey(const QString& oldPath, const QString& newPath, bool deleteOld);
  // Names of the sub-keys and of the values of the current key, in the order
  // they were created.
  QStringList GetKeyNames() const;
  QStringList GetValueNames() const;

  bool ValueExists(const QString& name) const;
  ValueType GetDataType(const QString& name) const;
  bool DeleteValue(const QString& name);

  // Reading throws RegistryError "Invalid data type for '<name>'" when the value
  // exists with another kind (or, for ReadFloat, another size than 8 bytes).
  // A missing value reads as empty / 0 (ReadInteger throws, as the platform's
  // registry does: "Invalid data type for '<name>'").
  QString ReadString(const QString& name) const;
  qint32 ReadInteger(const QString& name) const;
  QByteArray ReadBinary(const QString& name) const;
  double ReadFloat(const QString& name) const;  // 8-byte binary

  // Writing replaces a value of any kind. Throws RegistryError when no key is
  // open or the session is read-only.
  void WriteString(const QString& name, const QString& value);
  void WriteInteger(const QString& name, qint32 value);
  void WriteBinary(const QString& name, const QByteArray& value);
  void WriteFloat(const QString& name, double value);

  // Writes pending changes now. Throws RegistryError when the store cannot be
  // written, and when the file on disk is larger than what is read of it (it
  // is then kept as it is); the changes stay pending then.
  void Flush();

  // Re-reads the store from disk when it changed there, dropping nothing this
  // session has pending.
  void Refresh();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

}  // namespace kvreg
