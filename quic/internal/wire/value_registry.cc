/*
 * Hands out type ids from one shared table, guarded by a mutex that the public functions take
 * before calling AssignLocked. Basic types get constants and never enter the table.
 */
#include "quic/internal/wire/value_registry.h"

#include <mutex>
#include <unordered_map>

namespace quic::wire::value {

namespace {

struct Registry {
  std::mutex mu;
  int64_t next = kFirstUserId;
  struct Entry {
    int64_t id;
    std::string name;
  };
  // Keyed by address, so a type must have one lasting description; a copy would get an id of its
  // own.
  std::unordered_map<const ValueType*, Entry> ids;
  enum class Seen { kValue, kField, kElement };

  // Calls itself for contained types, so it must not lock: std::mutex is not recursive.
  int64_t AssignLocked(const ValueType& t, Seen seen) {
    switch (t.kind) {
      case Kind::kBool:
        return kBoolId;
      case Kind::kInt:
        return kIntId;
      case Kind::kUint:
        return kUintId;
      case Kind::kFloat:
        return kFloatId;
      case Kind::kBytes:
        return kBytesId;
      case Kind::kText:
        return kTextId;
      default:
        break;
    }
    if (auto it = ids.find(&t); it != ids.end()) return it->second.id;
    if (t.kind == Kind::kList) {
      AssignLocked(*t.elem, Seen::kElement);
      int64_t id = next++;
      // The name is fixed at this first meeting; later calls return at the lookup above.
      ids[&t] = Entry{id, seen == Seen::kField ? t.name : std::string()};
      return id;
    }
    int64_t id = next++;
    ids[&t] = Entry{id, t.name};
    for (const Field& f : t.fields) AssignLocked(*f.type, Seen::kField);
    return id;
  }
};

Registry& Instance() {
  static Registry r;
  return r;
}

}  // namespace

int64_t TypeId(const ValueType& t) {
  Registry& r = Instance();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.AssignLocked(t, Registry::Seen::kValue);
}

std::string TypeName(const ValueType& t) {
  Registry& r = Instance();
  std::lock_guard<std::mutex> lock(r.mu);
  r.AssignLocked(t, Registry::Seen::kValue);
  auto it = r.ids.find(&t);
  // Basic types have no entry, so their description's own name is returned.
  return it == r.ids.end() ? t.name : it->second.name;
}

void SetFirstTypeId(int64_t first) {
  Registry& r = Instance();
  std::lock_guard<std::mutex> lock(r.mu);
  r.ids.clear();
  r.next = first < kFirstUserId ? kFirstUserId : first;
}

}  // namespace quic::wire::value
