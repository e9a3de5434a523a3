/*
 * Stores the Qt properties of an object in a section of the settings registry and reads them back.
 * The walk is recursive: simple properties become values under their own names, while nested
 * objects, sets and collections get sub-keys. Loading and saving choose the format through the
 * same classification, so a change to one side needs the matching change on the other. The
 * registry has a single current key that all steps share, so a step that enters a sub-key must
 * return before the next property is handled.
 */
#include "core/Settings_kv.h"

#include <QBuffer>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QMetaProperty>
#include <QStandardPaths>

#include <algorithm>
#include <vector>

#include "core/Helpers_kv.h"
#include "core/Types_kv.h"
#include "registry/Registry.h"

const char* const SettingsRootKey = "Software\\Zentar-Software\\Kivo V2";
const char* const SettingsRootHive = "HKEY_CURRENT_USER";

QString SettingsFolder() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QLatin1String("/.config");
  // No slash at the end, unlike ProgramFolder.
  return base + QLatin1String("/Zentar-Software/Kivo V2");
}

std::unique_ptr<kvreg::Registry> OpenSettingsRegistry(bool readOnly) {
  return std::make_unique<kvreg::Registry>(
      SettingsFolder(), QString::fromLatin1(SettingsRootKey),
      readOnly ? kvreg::Registry::Access::ReadOnly : kvreg::Registry::Access::ReadWrite);
}

namespace {

// The storage format of a property. Skip means that it is neither loaded nor saved.
enum class Kind { Skip, Integer, Char, Enum, Bool, Float, Date, DateTime, String, Variant, Set,
                  Stream, Collection, Object };

// Unrecognised types end as Skip without an error, so a property of a new type stays out of the
// settings until it gets a branch here and one in both LoadProperty and SaveProperty.
Kind KindOf(const QMetaProperty& prop) {
  if (prop.isEnumType()) return Kind::Enum;
  const QMetaType type = prop.metaType();
  switch (type.id()) {
    case QMetaType::Bool: return Kind::Bool;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Char: return Kind::Integer;
    case QMetaType::QChar: return Kind::Char;
    case QMetaType::Double:
    case QMetaType::Float: return Kind::Float;
    case QMetaType::QDate: return Kind::Date;
    case QMetaType::QDateTime: return Kind::DateTime;
    case QMetaType::QString:
    case QMetaType::QByteArray: return Kind::String;
    case QMetaType::QVariant: return Kind::Variant;
    default: break;
  }
  if (SetTypeInfo(type.id())) return Kind::Set;
  if (type.flags() & QMetaType::PointerToQObject) {
    const QMetaObject* mo = type.metaObject();
    // The two special classes are tested before the general case, because they are QObjects too
    // and would otherwise be walked property by property, losing their data or items.
    if (mo && mo->inherits(&QBuffer::staticMetaObject)) return Kind::Stream;
    if (mo && mo->inherits(&TkvCollection::staticMetaObject)) return Kind::Collection;
    return Kind::Object;
  }
  return Kind::Skip;
}

bool IsObjectKind(Kind kind) {
  return kind == Kind::Stream || kind == Kind::Collection || kind == Kind::Object;
}

QObject* ObjectValue(const QMetaProperty& prop, const QObject* object) {
  return prop.read(object).value<QObject*>();
}

// Walks the properties a class declares beyond QObject's own.
template <class Fn>
void ForEachProperty(const QObject* object, Fn fn) {
  // Property indexes run from the base class upwards. Starting at QObject's count leaves out
  // objectName but keeps the properties of classes in between, and a base class's properties come
  // before those of its subclass.
  const QMetaObject* mo = object->metaObject();
  for (int i = QObject::staticMetaObject.propertyCount(); i < mo->propertyCount(); ++i)
    fn(mo->property(i));
}

// Keeps the current key across a step into a sub-key.
class KeyScope {
 public:
  explicit KeyScope(kvreg::Registry& reg) : m_reg(reg), m_path(reg.CurrentPath()) {}
  // The leading backslash names the path from the root instead of from the sub-key just entered.
  // Being in the destructor, the return also happens on an early return or an exception.
  ~KeyScope() { m_reg.OpenKey(QLatin1Char('\\') + m_path, false); }
  // A copy would reopen the old key a second time, at a moment when the walk may have moved on.
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;

 private:
  kvreg::Registry& m_reg;
  QString m_path;
};

// Gives registry failures the same type that OpenSubKeyForWriting throws, so callers can handle
// both in one place.
void Rethrow(const kvreg::RegistryError& e) { throw ERegistryException(QString::fromUtf8(e.what())); }

// Declared ahead because nested objects and collection items lead back to it from the functions
// below.
void LoadObject(kvreg::Registry& reg, QObject* object);

// Ignores case. A name that the enum does not know gives its first value, and an enum without
// names gives 0.
int EnumValueOrFirst(const QMetaEnum& meta, const QString& name) {
  for (int i = 0; i < meta.keyCount(); ++i)
    if (name.compare(QLatin1String(meta.key(i)), Qt::CaseInsensitive) == 0) return meta.value(i);
  return meta.keyCount() > 0 ? meta.value(0) : 0;
}

// A set is a sub-key with one number per member. If the sub-key is missing, the property keeps its
// value; if it exists, a member without a value counts as absent. Members with ordinals 0 and 3
// switched on give bits 1 + 8 = 9.
void LoadSet(kvreg::Registry& reg, const QMetaProperty& prop, QObject* object) {
  const auto info = SetTypeInfo(prop.metaType().id());
  quint32 bits = 0;
  {
    KeyScope scope(reg);
    if (!reg.OpenKey(QString::fromLatin1(prop.name()), false)) return;
    for (int i = 0; i < info->Element.keyCount(); ++i) {
      const int ordinal = info->Element.value(i);
      // The set travels as 32 bits, and shifting by more than 31 or by a negative number is
      // undefined in C++.
      if (ordinal < 0 || ordinal > 31) continue;
      const QString member = QString::fromLatin1(info->Element.key(i));
      if (reg.ValueExists(member) && reg.ReadInteger(member) != 0) bits |= quint32(1) << ordinal;
    }
  }
  prop.write(object, info->FromBits(bits));
}

// Appends to what the collection already holds; nothing is cleared here. Without a Count value no
// items are read.
void LoadCollection(kvreg::Registry& reg, const QMetaProperty& prop, TkvCollection* collection) {
  KeyScope scope(reg);
  const QString key = QString::fromLatin1(prop.name());
  if (!reg.OpenKey(key, false) || !reg.ValueExists(QStringLiteral("Count"))) return;
  const int count = reg.ReadInteger(QStringLiteral("Count"));
  // Walk the items that exist rather than Count itself, so a damaged Count
  // costs nothing beyond them.
  std::vector<int> items;
  for (const QString& sub : reg.GetKeyNames()) {
    if (sub.left(4).compare(QLatin1String("Item"), Qt::CaseInsensitive) != 0) continue;
    bool ok = false;
    const int i = sub.mid(4).toInt(&ok);
    // Comparing the text again rejects other spellings of the number, so no index is taken twice.
    // With Count 3 and the keys Item0, Item01, Item2 and Item7, the items 0 and 2 are loaded and
    // become the first and second added.
    if (ok && i >= 0 && i < count && sub.mid(4) == QString::number(i)) items.push_back(i);
  }
  // Sorted as numbers, since by name Item10 would come before Item2.
  std::sort(items.begin(), items.end());
  const QString collectionPath = QLatin1Char('\\') + reg.CurrentPath();
  for (int i : items) {
    QObject* item = collection->Add();
    reg.OpenKey(QStringLiteral("Item%1").arg(i), false);
    LoadObject(reg, item);
    // Back to the collection's key, because the next item name is relative to it.
    reg.OpenKey(collectionPath, false);
  }
}

void LoadProperty(kvreg::Registry& reg, const QMetaProperty& prop, QObject* object) {
  const Kind kind = KindOf(prop);
  if (kind == Kind::Skip) return;
  const QString name = QString::fromLatin1(prop.name());
  // Handled before the isWritable test: the existing object is filled in place and its pointer is
  // not replaced, so a read-only property works here.
  if (IsObjectKind(kind)) {
    QObject* value = ObjectValue(prop, object);
    if (!value) return;
    if (kind == Kind::Stream) {
      if (!reg.ValueExists(name)) return;
      auto* buffer = static_cast<QBuffer*>(value);
      const QByteArray data = reg.ReadBinary(name);
      const bool wasOpen = buffer->isOpen();
      // QBuffer ignores setData while it is open, so it is closed first and reopened afterwards,
      // with its position back at the start.
      if (wasOpen) buffer->close();
      buffer->setData(data);
      if (wasOpen) buffer->open(QIODevice::ReadWrite);
    } else if (kind == Kind::Collection) {
      LoadCollection(reg, prop, static_cast<TkvCollection*>(value));
    } else {
      KeyScope scope(reg);
      if (reg.OpenKey(name, false)) LoadObject(reg, value);
    }
    return;
  }
  if (!prop.isWritable()) return;
  // Handled before the test for a value of this name, because a set is stored as a sub-key.
  if (kind == Kind::Set) {
    LoadSet(reg, prop, object);
    return;
  }
  // A missing value leaves the property untouched, so the default given by its object survives.
  if (!reg.ValueExists(name)) return;
  switch (kind) {
    case Kind::Integer:
      prop.write(object, QVariant(reg.ReadInteger(name)));
      break;
    case Kind::Char:
      prop.write(object, QVariant::fromValue(QChar(char16_t(reg.ReadInteger(name)))));
      break;
    case Kind::Enum:
      prop.write(object, EnumValueOrFirst(prop.enumerator(), reg.ReadString(name)));
      break;
    case Kind::Bool: {
      const QString text = reg.ReadString(name);
      // Any text other than "True", whatever its case, loads as false.
      prop.write(object, text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0);
      break;
    }
    case Kind::Float:
      prop.write(object, reg.ReadFloat(name));
      break;
    case Kind::Date:
      // A stored 0 gives a null date, the counterpart of how SaveProperty writes an invalid one.
      prop.write(object, StoredToDateTime(reg.ReadFloat(name)).date());
      break;
    case Kind::DateTime:
      prop.write(object, StoredToDateTime(reg.ReadFloat(name)));
      break;
    case Kind::String:
      if (prop.metaType().id() == QMetaType::QByteArray)
        prop.write(object, reg.ReadString(name).toUtf8());
      else
        prop.write(object, reg.ReadString(name));
      break;
    case Kind::Variant:
      // Stored as text, so the variant comes back holding a string even if it held a number when
      // saved.
      prop.write(object, QVariant::fromValue(QVariant(reg.ReadString(name))));
      break;
    default:
      break;
  }
}

void LoadObject(kvreg::Registry& reg, QObject* object) {
  ForEachProperty(object, [&](const QMetaProperty& prop) { LoadProperty(reg, prop, object); });
}

// Must be called while the parent key is still current, since the message joins the hive, the
// root, that key and subKey.
QString CannotCreate(kvreg::Registry& reg, const QString& subKey) {
  QString path = QString::fromLatin1(SettingsRootHive) + QLatin1Char('\\') + reg.RootName();
  if (!reg.CurrentPath().isEmpty()) path += QLatin1Char('\\') + reg.CurrentPath();
  return QStringLiteral("Cannot create key '%1'.").arg(path + QLatin1Char('\\') + subKey);
}

void OpenSubKeyForWriting(kvreg::Registry& reg, const QString& subKey) {
  if (!reg.OpenKey(subKey, true)) throw ERegistryException(CannotCreate(reg, subKey));
}

void SaveObject(kvreg::Registry& reg, const QObject* object);

void SaveSet(kvreg::Registry& reg, const QMetaProperty& prop, const QObject* object) {
  const auto info = SetTypeInfo(prop.metaType().id());
  const quint32 bits = info->ToBits(prop.read(object));
  KeyScope scope(reg);
  OpenSubKeyForWriting(reg, QString::fromLatin1(prop.name()));
  for (int i = 0; i < info->Element.keyCount(); ++i) {
    const int ordinal = info->Element.value(i);
    if (ordinal < 0 || ordinal > 31) continue;
    // Members that are off are written as 0, which overwrites a 1 from an earlier save. With bits
    // 9, ordinal 3 gives (9 >> 3) & 1 = 1 and ordinal 1 gives 0.
    reg.WriteInteger(QString::fromLatin1(info->Element.key(i)), (bits >> ordinal) & 1);
  }
}

void SaveCollection(kvreg::Registry& reg, const QMetaProperty& prop, const TkvCollection* collection) {
  KeyScope scope(reg);
  OpenSubKeyForWriting(reg, QString::fromLatin1(prop.name()));
  // Old items are removed first. Otherwise a collection that shrank from five items to three would
  // leave Item3 and Item4 behind, and reused items could keep values that are no longer written.
  for (const QString& sub : reg.GetKeyNames())
    if (sub.left(4).compare(QLatin1String("Item"), Qt::CaseInsensitive) == 0) reg.DeleteKey(sub);
  reg.WriteInteger(QStringLiteral("Count"), collection->Count());
  const QString collectionPath = QLatin1Char('\\') + reg.CurrentPath();
  for (int i = 0; i < collection->Count(); ++i) {
    OpenSubKeyForWriting(reg, QStringLiteral("Item%1").arg(i));
    SaveObject(reg, collection->Item(i));
    reg.OpenKey(collectionPath, false);
  }
}

void SaveProperty(kvreg::Registry& reg, const QMetaProperty& prop, const QObject* object) {
  const Kind kind = KindOf(prop);
  // Properties declared with STORED false are left out of the save; LoadProperty makes no such
  // test.
  if (kind == Kind::Skip || !prop.isReadable() || !prop.isStored()) return;
  const QString name = QString::fromLatin1(prop.name());
  if (IsObjectKind(kind)) {
    const QObject* value = ObjectValue(prop, object);
    if (!value) return;
    if (kind == Kind::Stream) {
      reg.WriteBinary(name, static_cast<const QBuffer*>(value)->data());
    } else if (kind == Kind::Collection) {
      SaveCollection(reg, prop, static_cast<const TkvCollection*>(value));
    } else {
      KeyScope scope(reg);
      OpenSubKeyForWriting(reg, name);
      SaveObject(reg, value);
    }
    return;
  }
  // Matches LoadProperty, which could not set such a property again.
  if (!prop.isWritable()) return;
  const QVariant value = prop.read(object);
  switch (kind) {
    case Kind::Integer:
      // An unsigned value above 2147483647 is stored as the negative number with the same 32 bits,
      // 4294967295 as -1.
      reg.WriteInteger(name, qint32(value.toLongLong()));
      break;
    case Kind::Char:
      reg.WriteInteger(name, value.value<QChar>().unicode());
      break;
    case Kind::Enum: {
      const QMetaEnum meta = prop.enumerator();
      const char* key = meta.valueToKey(value.toInt());
      // A value without a name is saved as the first name, the same fallback that EnumValueOrFirst
      // uses when loading.
      reg.WriteString(name, QString::fromLatin1(key ? key : (meta.keyCount() ? meta.key(0) : "")));
      break;
    }
    case Kind::Bool:
      reg.WriteString(name, value.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
      break;
    case Kind::Float:
      reg.WriteFloat(name, value.toDouble());
      break;
    case Kind::Date:
      // Start of day normally gives a whole number; an invalid date gives 0.
      reg.WriteFloat(name, DateTimeToStored(value.toDate().startOfDay()));
      break;
    case Kind::DateTime:
      reg.WriteFloat(name, DateTimeToStored(value.toDateTime()));
      break;
    case Kind::String:
      reg.WriteString(name, value.toString());
      break;
    case Kind::Variant:
      reg.WriteString(name, value.value<QVariant>().toString());
      break;
    case Kind::Set:
      SaveSet(reg, prop, object);
      break;
    default:
      break;
  }
}

void SaveObject(kvreg::Registry& reg, const QObject* object) {
  ForEachProperty(object, [&](const QMetaProperty& prop) { SaveProperty(reg, prop, object); });
}

QString SectionPath(const QString& section) { return QLatin1Char('\\') + section; }

}  // namespace

// Returns false and leaves the object alone when the section does not exist. If an error is thrown
// midway, the properties loaded so far keep their new values.
bool LoadProperties(kvreg::Registry& registry, QObject* object, const QString& section) {
  try {
    registry.Refresh();
    if (!registry.OpenKey(SectionPath(section), false)) return false;
    LoadObject(registry, object);
    return true;
  } catch (const kvreg::RegistryError& e) {
    Rethrow(e);
  }
  // Not reached after an error, because Rethrow throws; its void signature does not tell the
  // compiler so.
  return false;
}

bool LoadProperties(QObject* object, const QString& section) {
  auto registry = OpenSettingsRegistry(true);
  return LoadProperties(*registry, object, section);
}

void SaveProperties(kvreg::Registry& registry, QObject* object, const QString& section) {
  try {
    // A section that cannot be opened ends the save quietly, whereas a sub-key that cannot be
    // opened throws from OpenSubKeyForWriting.
    if (!registry.OpenKey(SectionPath(section), true)) return;
    SaveObject(registry, object);
    // Reached after the whole object has been written; an exception on the way skips it.
    registry.Flush();
  } catch (const kvreg::RegistryError& e) {
    Rethrow(e);
  }
}

void SaveProperties(QObject* object, const QString& section) {
  auto registry = OpenSettingsRegistry(false);
  SaveProperties(*registry, object, section);
}

TkvCollection::TkvCollection(Factory factory, QObject* parent)
    : QObject(parent), m_factory(std::move(factory)) {}

TkvCollection::~TkvCollection() = default;

// The collection owns the new item. The returned pointer is for filling it in, must not be
// deleted, and should not be kept beyond Clear or the end of the collection.
QObject* TkvCollection::Add() {
  m_items.push_back(m_factory());
  return m_items.back().get();
}

void TkvCollection::Clear() { m_items.clear(); }
