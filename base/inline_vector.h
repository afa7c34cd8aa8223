// A vector that keeps its first N elements inside itself and moves them all to the heap only
// when it grows past N. The per-packet frame lists hold one to three frames, so keeping them
// inline spares a heap allocation for every list a packet's frames pass through.
//
// The interface is the part of std::vector the frame lists use; iterators are pointers and the
// elements stay contiguous. Elements past size() in the inline part are kept value-initialised,
// so a list never holds on to what it no longer contains.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace base {

template <typename T, size_t N>
class InlineVector {
  static_assert(N > 0);

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> init) { Append(init.begin(), init.end()); }
  template <typename It>
  InlineVector(It first, It last) {
    Append(first, last);
  }
  InlineVector(const InlineVector& o) { Append(o.begin(), o.end()); }
  InlineVector(InlineVector&& o) noexcept { TakeFrom(o); }
  ~InlineVector() = default;

  InlineVector& operator=(const InlineVector& o) {
    if (this != &o) {
      clear();
      Append(o.begin(), o.end());
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& o) noexcept {
    if (this != &o) {
      clear();
      TakeFrom(o);
    }
    return *this;
  }
  InlineVector& operator=(std::initializer_list<T> init) {
    clear();
    Append(init.begin(), init.end());
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return spilled_ ? heap_.capacity() : N; }
  static constexpr size_t InlineCapacity() { return N; }

  T* data() { return spilled_ ? heap_.data() : inline_.data(); }
  const T* data() const { return spilled_ ? heap_.data() : inline_.data(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n <= capacity()) return;
    Spill(n);
  }

  void clear() {
    if (spilled_) {
      heap_.clear();
    } else {
      for (size_t i = 0; i < size_; ++i) inline_[i] = T();
    }
    size_ = 0;
  }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    // Built first: the argument may refer to an element that spilling moves.
    T v(std::forward<Args>(args)...);
    if (!spilled_) {
      if (size_ < N) {
        inline_[size_] = std::move(v);
        return inline_[size_++];
      }
      Spill(size_ + 1);
    }
    heap_.push_back(std::move(v));
    ++size_;
    return heap_.back();
  }

  void pop_back() {
    if (spilled_) {
      heap_.pop_back();
    } else {
      inline_[size_ - 1] = T();
    }
    --size_;
  }

  // As std::vector: the range must not come from this vector.
  template <typename It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t at = static_cast<size_t>(pos - begin());
    const size_t count = static_cast<size_t>(std::distance(first, last));
    if (!spilled_ && size_ + count <= N) {
      std::move_backward(inline_.begin() + at, inline_.begin() + size_,
                         inline_.begin() + size_ + count);
      std::copy(first, last, inline_.begin() + at);
      size_ += count;
      return begin() + at;
    }
    if (!spilled_) Spill(size_ + count);
    heap_.insert(heap_.begin() + static_cast<difference_type>(at), first, last);
    size_ += count;
    return begin() + at;
  }
  iterator insert(const_iterator pos, const T& v) { return insert(pos, &v, &v + 1); }

  iterator erase(const_iterator first, const_iterator last) {
    const size_t at = static_cast<size_t>(first - begin());
    const size_t count = static_cast<size_t>(last - first);
    if (spilled_) {
      heap_.erase(heap_.begin() + static_cast<difference_type>(at),
                  heap_.begin() + static_cast<difference_type>(at + count));
    } else {
      std::move(inline_.begin() + at + count, inline_.begin() + size_, inline_.begin() + at);
      for (size_t i = size_ - count; i < size_; ++i) inline_[i] = T();
    }
    size_ -= count;
    return begin() + at;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  friend bool operator==(const InlineVector& a, const InlineVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  template <typename It>
  void Append(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }

  // Moves the inline elements to the heap, which from then on holds all of them.
  void Spill(size_t want) {
    if (spilled_) {
      heap_.reserve(want);
      return;
    }
    heap_.reserve(std::max(want, 2 * N));
    for (size_t i = 0; i < size_; ++i) {
      heap_.push_back(std::move(inline_[i]));
      inline_[i] = T();
    }
    spilled_ = true;
  }

  void TakeFrom(InlineVector& o) {
    if (o.spilled_) {
      heap_ = std::move(o.heap_);
      o.heap_.clear();
      spilled_ = true;
      o.spilled_ = false;
    } else {
      if (spilled_) {
        heap_.clear();
        for (size_t i = 0; i < o.size_; ++i) heap_.push_back(std::move(o.inline_[i]));
      } else {
        for (size_t i = 0; i < o.size_; ++i) inline_[i] = std::move(o.inline_[i]);
      }
      for (size_t i = 0; i < o.size_; ++i) o.inline_[i] = T();
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  std::array<T, N> inline_{};
  std::vector<T> heap_;
  size_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace base
