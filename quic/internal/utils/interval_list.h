// Ordered lists of closed intervals (byte ranges, packet-number ranges), shaped as circular
// doubly linked lists with a sentinel, like the peers' standard list.
//
// Handles are shared: an element stays alive while the list or any handle refers to it, so a
// handle kept after Remove (or after the list is emptied or destroyed) is never dangling. Such
// an element belongs to no list: Next and Prev give none, Remove returns its value and changes
// nothing, moves and inserts next to it do nothing.
//
// Not locked: each list belongs to one owner.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "quic/internal/protocol/protocol.h"

namespace quic::utils {

struct ByteInterval {
  protocol::ByteCount Start = 0;
  protocol::ByteCount End = 0;
  bool operator==(const ByteInterval&) const = default;
};

struct PacketInterval {
  protocol::PacketNumber Start = 0;
  protocol::PacketNumber End = 0;
  bool operator==(const PacketInterval&) const = default;
};

template <typename T>
class IntervalList;

template <typename T>
class IntervalElement {
 public:
  using Ptr = std::shared_ptr<IntervalElement>;

  T Value{};

  // The neighbour, or none at either end or when the element is in no list.
  // The sentinel holds no reference to itself, so the ends give none.
  Ptr Next() const { return core_ != nullptr ? next_->self_ : nullptr; }
  Ptr Prev() const { return core_ != nullptr ? prev_->self_ : nullptr; }
  // Whether the element is in some list.
  bool Linked() const { return core_ != nullptr; }

 private:
  friend class IntervalList<T>;

  IntervalElement* next_ = nullptr;
  IntervalElement* prev_ = nullptr;
  // Identity of the owning list's storage; null when in no list.
  const void* core_ = nullptr;
  // The list's own reference while the element is linked.
  Ptr self_;
};

template <typename T>
class IntervalList {
 public:
  using Element = IntervalElement<T>;
  using ElementPtr = typename Element::Ptr;

  IntervalList() = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;
  IntervalList(IntervalList&& o) noexcept : core_(std::move(o.core_)) {}
  IntervalList& operator=(IntervalList&& o) noexcept {
    if (this != &o) {
      Init();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~IntervalList() { Init(); }

  // Empties the list. Elements that were in it belong to no list afterwards.
  IntervalList& Init() {
    if (core_ == nullptr) return *this;
    Element* root = &core_->root;
    Element* e = root->next_;
    // Bounded by the list's length: each step detaches one element.
    for (size_t i = 0, n = core_->len; i < n && e != root; ++i) {
      Element* next = e->next_;
      ElementPtr keep = std::move(e->self_);
      e->next_ = e->prev_ = nullptr;
      e->core_ = nullptr;
      e = next;
    }
    root->next_ = root->prev_ = root;
    core_->len = 0;
    return *this;
  }

  size_t Len() const { return core_ ? core_->len : 0; }
  ElementPtr Front() const { return Len() ? core_->root.next_->self_ : nullptr; }
  ElementPtr Back() const { return Len() ? core_->root.prev_->self_ : nullptr; }

  ElementPtr PushFront(const T& v) { return InsertValue(v, &Root()); }
  ElementPtr PushBack(const T& v) { return InsertValue(v, Root().prev_); }

  // None, and nothing inserted, when mark is not in this list.
  ElementPtr InsertBefore(const T& v, const ElementPtr& mark) {
    if (!Owns(mark)) return nullptr;
    return InsertValue(v, mark->prev_);
  }
  ElementPtr InsertAfter(const T& v, const ElementPtr& mark) {
    if (!Owns(mark)) return nullptr;
    return InsertValue(v, mark.get());
  }

  // Unlinks e if it is in this list; returns its value either way.
  T Remove(ElementPtr e) {
    if (e == nullptr) return T{};
    if (Owns(e)) {
      e->prev_->next_ = e->next_;
      e->next_->prev_ = e->prev_;
      e->next_ = e->prev_ = nullptr;
      e->core_ = nullptr;
      e->self_.reset();  // `e` still holds the element
      --core_->len;
    }
    return e->Value;
  }

  void MoveToFront(const ElementPtr& e) {
    if (!Owns(e) || core_->root.next_ == e.get()) return;
    Move(e.get(), &core_->root);
  }
  void MoveToBack(const ElementPtr& e) {
    if (!Owns(e) || core_->root.prev_ == e.get()) return;
    Move(e.get(), core_->root.prev_);
  }
  void MoveBefore(const ElementPtr& e, const ElementPtr& mark) {
    if (!Owns(e) || !Owns(mark) || e == mark) return;
    Move(e.get(), mark->prev_);
  }
  void MoveAfter(const ElementPtr& e, const ElementPtr& mark) {
    if (!Owns(e) || !Owns(mark) || e == mark) return;
    Move(e.get(), mark.get());
  }

  // Copies of other's values at the back, in order. The count is taken first, so a list can
  // be appended to itself.
  void PushBackList(const IntervalList& other) {
    size_t n = other.Len();
    ElementPtr e = other.Front();
    for (size_t i = 0; i < n && e != nullptr; ++i, e = e->Next()) PushBack(e->Value);
  }
  // Copies of other's values at the front, keeping their order.
  void PushFrontList(const IntervalList& other) {
    size_t n = other.Len();
    ElementPtr e = other.Back();
    for (size_t i = 0; i < n && e != nullptr; ++i, e = e->Prev()) PushFront(e->Value);
  }

 private:
  struct Core {
    Core() { root.next_ = root.prev_ = &root; }
    Element root;
    size_t len = 0;
  };

  Element& Root() {
    if (core_ == nullptr) core_ = std::make_unique<Core>();
    return core_->root;
  }
  bool Owns(const ElementPtr& e) const {
    return e != nullptr && core_ != nullptr && e->core_ == core_.get();
  }
  ElementPtr InsertValue(const T& v, Element* at) {
    auto e = std::make_shared<Element>();
    e->Value = v;
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_->prev_ = e.get();
    at->next_ = e.get();
    e->core_ = core_.get();
    e->self_ = e;
    ++core_->len;
    return e;
  }
  // Moves e to after `at`.
  void Move(Element* e, Element* at) {
    if (e == at) return;
    e->prev_->next_ = e->next_;
    e->next_->prev_ = e->prev_;
    e->prev_ = at;
    e->next_ = at->next_;
    at->next_->prev_ = e;
    at->next_ = e;
  }

  std::unique_ptr<Core> core_;
};

using ByteIntervalList = IntervalList<ByteInterval>;
using ByteIntervalElement = IntervalElement<ByteInterval>;
using PacketIntervalList = IntervalList<PacketInterval>;
using PacketIntervalElement = IntervalElement<PacketInterval>;

}  // namespace quic::utils
