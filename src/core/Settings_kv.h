// The settings store: every settings object is saved to and loaded from one
// section (a key under the settings root) by walking its declared properties
// (Q_PROPERTY) by name and kind. There is no list of settings anywhere else.
//
// Forms by kind (value name = property name):
//   int, uint, short, char, QChar, colours  32-bit integer
//   enumeration (Q_ENUM), bool              string with the value's name
//   double, float, QDate, QDateTime         8-byte binary (stored date-time)
//   QString, QByteArray                     string
//   QVariant                                string of its text form
//   TkvSet<E>                               sub-key, one integer 0/1 per member of E
//   QBuffer* (memory stream)                binary with the stream's bytes
//   TkvCollection*                          sub-key with Count and Item0, Item1, ...
//   other QObject*                          sub-key with that object's properties
// Other kinds (64-bit integers, lists, maps) are neither written nor read.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "core/Classes_kv.h"

namespace kvreg {
class Registry;
}

class ERegistryException : public EKivoError {
 public:
  using EKivoError::EKivoError;
};

// The logical root of the settings and where the store lives:
// $XDG_CONFIG_HOME/Zentar-Software/Kivo V2 (default ~/.config/...).
extern const char* const SettingsRootKey;   // "Software\\Zentar-Software\\Kivo V2"
extern const char* const SettingsRootHive;  // "HKEY_CURRENT_USER"
QString SettingsFolder();

// A session on the settings store.
std::unique_ptr<kvreg::Registry> OpenSettingsRegistry(bool readOnly = false);

// Loads the declared settings properties of object from root\section (the
// root itself when section is empty). False, and nothing changed, when the key
// does not exist. Setters run during loading. Throws ERegistryException when a
// value has the wrong kind; properties loaded before it keep their new values.
bool LoadProperties(QObject* object, const QString& section);
bool LoadProperties(kvreg::Registry& registry, QObject* object, const QString& section);

// Saves every readable, writable, stored property of object into
// root\section, creating it. Nothing is written when the section cannot be
// created. Throws ERegistryException "Cannot create key '%s'." when a sub-key
// cannot be created, and when the store cannot be written.
void SaveProperties(QObject* object, const QString& section);
void SaveProperties(kvreg::Registry& registry, QObject* object, const QString& section);

// A settings property that holds a list of items, each a QObject with
// properties of its own.
class TkvCollection : public QObject {
  Q_OBJECT

 public:
  using Factory = std::function<std::unique_ptr<QObject>()>;
  explicit TkvCollection(Factory factory, QObject* parent = nullptr);
  ~TkvCollection() override;

  int Count() const { return int(m_items.size()); }
  QObject* Item(int index) const { return m_items.at(size_t(index)).get(); }
  QObject* Add();
  void Clear();

 private:
  Factory m_factory;
  std::vector<std::unique_ptr<QObject>> m_items;
};
