/*
 * Gives ratings their display text and holds a process-wide table from meta type id to set
 * conversion hooks, filled when a TkvSet type is first constructed.
 */
#include "core/Types_kv.h"

#include <QHash>
#include <QReadWriteLock>

QString RatingName(TkvRatingType rating) {
  static const char* const names[] = {"None", "Outstanding", "Very Good", "Good",
                                      "Normal", "Bad", "Very Bad", "Terrible"};
  const int i = int(rating);
  // Values outside the table give a null string; 2 gives "Very Good".
  return (i >= 0 && i < 8) ? QString::fromLatin1(names[i]) : QString();
}

namespace {
struct SetTypes {
  QReadWriteLock lock;
  QHash<int, TkvSetTypeInfo> infos;
};
SetTypes& setTypes() {
  static SetTypes types;
  return types;
}
}  // namespace

std::optional<TkvSetTypeInfo> SetTypeInfo(int metaTypeId) {
  SetTypes& t = setTypes();
  QReadLocker locker(&t.lock);
  auto it = t.infos.constFind(metaTypeId);
  if (it == t.infos.cend()) return std::nullopt;
  // Copied out under the read lock, so later inserts cannot affect the result.
  return it.value();
}

void RegisterSetType(int metaTypeId, const TkvSetTypeInfo& info) {
  SetTypes& t = setTypes();
  QWriteLocker locker(&t.lock);
  t.infos.insert(metaTypeId, info);
}
