/*
 * Keeps one process-wide list of type-erased instances, keyed by the address of a per-type tag and
 * guarded by one mutex. Creation runs inside the lock and appends to the list; destruction takes
 * an entry out under the lock and calls its destroy function after releasing it.
 */
#include "core/Singletons_kv.h"

#include <algorithm>
#include <vector>

namespace kvdetail {
namespace {
struct Entry {
  const void* key;
  void* instance;
  std::function<void(void*)> destroy;
};
struct Registry {
  // Recursive because create runs under the lock and may ask for another singleton on the same
  // thread.
  std::recursive_mutex mutex;
  std::vector<Entry> entries;  // in order of completed creation
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void* SingletonInstance(const void* key, const std::function<void*()>& create,
                        const std::function<void(void*)>& destroy) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> guard(r.mutex);
  for (const Entry& e : r.entries)
    if (e.key == key) return e.instance;
  void* instance = create();
  // Recorded only after create returns, so a create that throws leaves no entry.
  r.entries.push_back({key, instance, destroy});
  return instance;
}

bool SingletonExists(const void* key) {
  Registry& r = registry();
  std::lock_guard<std::recursive_mutex> guard(r.mutex);
  for (const Entry& e : r.entries)
    if (e.key == key) return true;
  return false;
}
void FreeSingleton(const void* key) {
  Registry& r = registry();
  Entry found{};
  {
    std::lock_guard<std::recursive_mutex> guard(r.mutex);
    auto it = std::find_if(r.entries.begin(), r.entries.end(),
                           [key](const Entry& e) { return e.key == key; });
    if (it == r.entries.end()) return;
    found = *it;
    r.entries.erase(it);
  }
  found.destroy(found.instance);
}
}  // namespace kvdetail

void FreeSingletons() {
  auto& r = kvdetail::registry();
  // Looks at the list afresh each round, so a singleton created by a destructor is freed too.
  for (;;) {
    kvdetail::Entry last;
    {
      std::lock_guard<std::recursive_mutex> guard(r.mutex);
      if (r.entries.empty()) return;
      last = r.entries.back();
      r.entries.pop_back();
    }
    // Outside the lock: a destructor may still reach other singletons.
    last.destroy(last.instance);
  }
}
