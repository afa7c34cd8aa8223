// Best (maximum) value of a series over a window of round trips, with second and third best
// values so that an expired best does not lose the history behind it.
#pragma once

#include <array>
#include <cstdint>

namespace quic::congestion {

struct Sample {
  int64_t sample = 0;
  int64_t time = 0;  // round count when recorded; 0 marks an unset estimate
  bool operator==(const Sample&) const = default;
};

inline bool MaxFilter(int64_t a, int64_t b) { return a >= b; }

class WindowedFilter {
 public:
  using Comparator = bool (*)(int64_t, int64_t);
  explicit WindowedFilter(int64_t window_length, Comparator comparator = MaxFilter)
      : window_length_(window_length), comparator_(comparator) {}

  // Adds value v seen at round count r.
  void Update(int64_t v, int64_t r) {
    if (estimates_[0].time == 0 || comparator_(v, estimates_[0].sample) ||
        r - estimates_[2].time > window_length_) {
      Reset(v, r);
      return;
    }
    Sample s{v, r};
    if (comparator_(v, estimates_[1].sample)) {
      estimates_[1] = s;
      estimates_[2] = s;
    } else if (comparator_(v, estimates_[2].sample)) {
      estimates_[2] = s;
    }
    if (r - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = s;
      if (r - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    if (estimates_[1].sample == estimates_[0].sample &&
        r - estimates_[1].time > (window_length_ >> 2)) {
      estimates_[2] = estimates_[1] = s;
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample &&
        r - estimates_[2].time > (window_length_ >> 1)) {
      estimates_[2] = s;
    }
  }

  void Reset(int64_t v, int64_t r) { estimates_.fill(Sample{v, r}); }
  Sample GetBest() const { return estimates_[0]; }
  Sample GetSecondBest() const { return estimates_[1]; }
  Sample GetThirdBest() const { return estimates_[2]; }
  void SetWindowLength(int64_t w) { window_length_ = w; }
  int64_t WindowLength() const { return window_length_; }

 private:
  int64_t window_length_;
  Comparator comparator_;
  std::array<Sample, 3> estimates_{};
};

}  // namespace quic::congestion
