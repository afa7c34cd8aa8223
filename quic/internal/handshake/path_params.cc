/*
 * Turns two settings structs into JSON text and back, and fills zero path-check settings with
 * defaults. Encoding appends members to a string in call order and stops at the first float JSON
 * cannot hold. Decoding parses the whole text first, then picks known keys out of the tree one at
 * a time, so unknown keys are ignored. The key strings of each marshal and unmarshal pair must
 * agree, since nothing else ties them together.
 */
#include "quic/internal/handshake/path_params.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace quic::handshake {

CheckPathParams PopulateCheckPathConfig(CheckPathParams p) {
  using base::Duration;
  // A zero set on purpose cannot be told from an unset field, so both end up as the default.
  if (p.MaxRttThreshold.IsZero()) p.MaxRttThreshold = Duration::Milliseconds(460);
  if (p.MinRttFactor == 0) p.MinRttFactor = 15;
  if (p.LatestRttFactor == 0) p.LatestRttFactor = 5;
  if (p.LossRate == 0) p.LossRate = 0.3;
  if (p.MaxRttDisableAggregation.IsZero()) p.MaxRttDisableAggregation = Duration::Milliseconds(460);
  if (p.LatestRttSampleInterval.IsZero()) p.LatestRttSampleInterval = Duration::Seconds(3);
  if (p.MinWaitingWhenPathFailed.IsZero()) p.MinWaitingWhenPathFailed = Duration::Milliseconds(500);
  if (p.MaxWaitingWhenPathFailed.IsZero()) p.MaxWaitingWhenPathFailed = Duration::Seconds(60);
  return p;
}

base::Result<std::string> JsonFloat(double v) {
  if (!std::isfinite(v)) {
    return base::Error::New(std::string("json: unsupported value: ") +
                            (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  // 64 bytes are enough, so the result needs no error check: the plain form is used only from 1e-6
  // to below 1e21, which takes at most 21 integer digits, or a few zeros before 17 significant
  // ones.
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but must print as 0. 1e20 stays plain, 1e21 becomes
  // 1e+21.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // "1e-07" is written "1e-7".
  size_t n = s.size();
  // In 1e-07 n is 5, so the zero at index 3 goes. 5e-324 has its minus at n - 4 and is left alone;
  // positive exponents start at 21 and have no padding.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

namespace {

class JsonObjectWriter {
 public:
  void Int(const char* key, int64_t v) { Key(key) += std::to_string(v); }
  void Bool(const char* key, bool v) { Key(key) += v ? "true" : "false"; }
  // The value is converted before the key is written, so a refused float leaves no dangling key.
  base::Error Float(const char* key, double v) {
    auto s = JsonFloat(v);
    if (!s.ok()) return s.error();
    Key(key) += *s;
    return {};
  }
  std::string Done() { return out_ + "}"; }

 private:
  std::string& Key(const char* key) {
    // A length of 1 means only the opening brace is there, so the first key gets no comma. Keys
    // are written as they are and must need no escaping.
    out_ += out_.size() == 1 ? "\"" : ",\"";
    out_ += key;
    out_ += "\":";
    return out_;
  }
  std::string out_ = "{";
};

// Field readers that follow the JSON decoding rules of the peers: a wrong type is an error for
// that field only.
struct FieldReader {
  const nlohmann::json& obj;
  base::Error first;

  // A null member counts as absent: the field keeps its value and no error is recorded.
  const nlohmann::json* Find(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const nlohmann::json& v, const char* type) {
    // Later failures do not overwrite the first, and the caller goes on reading the other fields.
    if (!first) {
      first = base::Error::New(std::string("json: cannot unmarshal ") + v.type_name() +
                               " into Go struct field ." + key + " of type " + type);
    }
  }
  void Duration(const char* key, base::Duration& d) {
    const auto* v = Find(key);
    if (!v) return;
    if (v->is_number_integer()) {
      // The parser stores non-negative integers as unsigned. 9223372036854775808 is one past the
      // int64 maximum and would turn negative in the conversion below, so it is refused.
      if (v->is_number_unsigned() &&
          v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(key, *v, "time.Duration");
      }
      d = base::Duration::Nanoseconds(v->get<int64_t>());
      return;
    }
    Fail(key, *v, "time.Duration");
  }
  void Float(const char* key, double& f) {
    const auto* v = Find(key);
    if (!v) return;
    if (v->is_number()) {
      f = v->get<double>();
      return;
    }
    Fail(key, *v, "float64");
  }
  void Bool(const char* key, bool& b) {
    const auto* v = Find(key);
    if (!v) return;
    if (v->is_boolean()) {
      b = v->get<bool>();
      return;
    }
    Fail(key, *v, "bool");
  }
};

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid character in JSON text");
  if (!j.is_object()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + j.type_name() +
                            " into Go value of type struct");
  }
  return j;
}

}  // namespace

base::Result<std::string> MarshalCheckPathParams(const CheckPathParams& p) {
  JsonObjectWriter w;
  w.Int("max_rtt_threshold", p.MaxRttThreshold.Nanos());
  BASE_RETURN_IF_ERROR(w.Float("min_rtt_factor", p.MinRttFactor));
  BASE_RETURN_IF_ERROR(w.Float("latest_rtt_factor", p.LatestRttFactor));
  BASE_RETURN_IF_ERROR(w.Float("outer_cwnd_gain", p.OuterCwndGain));
  BASE_RETURN_IF_ERROR(w.Float("loss_rate", p.LossRate));
  w.Int("max_rtt_disable_aggregation", p.MaxRttDisableAggregation.Nanos());
  w.Int("latest_rtt_sample_interval", p.LatestRttSampleInterval.Nanos());
  w.Int("min_waiting_when_path_failed", p.MinWaitingWhenPathFailed.Nanos());
  w.Int("max_waiting_when_path_failed", p.MaxWaitingWhenPathFailed.Nanos());
  return w.Done();
}

base::Result<std::string> MarshalFastSwitchingParams(const FastSwitchingParams& p) {
  JsonObjectWriter w;
  w.Int("MinSwitchRTT", p.MinSwitchRTT.Nanos());
  BASE_RETURN_IF_ERROR(w.Float("SwitchTolerance", p.SwitchTolerance));
  w.Bool("DisableAutoSwitch", p.DisableAutoSwitch);
  return w.Done();
}

base::Error UnmarshalCheckPathParams(std::string_view text, CheckPathParams& p) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  // The reader only borrows the parsed tree, so j has to stay alive until the last field is read.
  FieldReader r{*j, {}};
  r.Duration("max_rtt_threshold", p.MaxRttThreshold);
  r.Float("min_rtt_factor", p.MinRttFactor);
  r.Float("latest_rtt_factor", p.LatestRttFactor);
  r.Float("outer_cwnd_gain", p.OuterCwndGain);
  r.Float("loss_rate", p.LossRate);
  r.Duration("max_rtt_disable_aggregation", p.MaxRttDisableAggregation);
  r.Duration("latest_rtt_sample_interval", p.LatestRttSampleInterval);
  r.Duration("min_waiting_when_path_failed", p.MinWaitingWhenPathFailed);
  r.Duration("max_waiting_when_path_failed", p.MaxWaitingWhenPathFailed);
  return r.first;
}

base::Error UnmarshalFastSwitchingParams(std::string_view text, FastSwitchingParams& p) {
  auto j = ParseObject(text);
  if (!j.ok()) return j.error();
  FieldReader r{*j, {}};
  r.Duration("MinSwitchRTT", p.MinSwitchRTT);
  r.Float("SwitchTolerance", p.SwitchTolerance);
  r.Bool("DisableAutoSwitch", p.DisableAutoSwitch);
  return r.first;
}

}  // namespace quic::handshake
