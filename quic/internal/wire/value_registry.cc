#include "quic/internal/wire/value_registry.h"

#include <mutex>
#include <unordered_map>

namespace quic::wire::value {

namespace {

struct Registry {
  std::mutex mu;
  int64_t next = kFirstUserId;
  std::unordered_map<const ValueType*, int64_t> ids;

  int64_t AssignLocked(const ValueType& t) {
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
    if (auto it = ids.find(&t); it != ids.end()) return it->second;
    if (t.kind == Kind::kList) {
      AssignLocked(*t.elem);
      return ids[&t] = next++;
    }
    int64_t id = ids[&t] = next++;
    for (const Field& f : t.fields) AssignLocked(*f.type);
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
  return r.AssignLocked(t);
}

void SetFirstTypeId(int64_t first) {
  Registry& r = Instance();
  std::lock_guard<std::mutex> lock(r.mu);
  r.ids.clear();
  r.next = first < kFirstUserId ? kFirstUserId : first;
}

}  // namespace quic::wire::value
