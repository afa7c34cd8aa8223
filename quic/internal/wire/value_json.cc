/*
 * Converts between C++ objects and JSON by walking a ValueType description alongside an untyped
 * pointer, with one switch case per kind. Lists and records recurse, so description and pointer
 * must step down together: list_at and FieldOf give the address of a part, elem and type its
 * description. FromJson checks the kind and range of a JSON value before storing it and stops at
 * the first error. The pointer must address an object of exactly the described C++ type, because
 * the casts check nothing.
 */
#include "quic/internal/wire/value_json.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace quic::wire::value {

namespace {

base::Error Bad(const std::string& what) { return base::Error::New("json: " + what); }

}  // namespace

nlohmann::json ToJson(const ValueType& t, const void* v) {
  switch (t.kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(v);
    case Kind::kInt:
      return ReadSigned(t, v);
    case Kind::kUint:
      return ReadUnsigned(t, v);
    case Kind::kFloat:
      // The width picks the pointer type: reading a float through a double pointer would take
      // eight bytes from a four-byte object.
      if (t.bits == 32) return static_cast<double>(*static_cast<const float*>(v));
      return *static_cast<const double*>(v);
    case Kind::kBytes:
      return base::HexEncode(*static_cast<const base::Bytes*>(v));
    case Kind::kText:
      return *static_cast<const std::string*>(v);
    case Kind::kTime: {
      const auto& tv = *static_cast<const ValueTime*>(v);
      int64_t unix = 0;
      tv.UnixSeconds(unix);
      const char* zone = tv.ZoneKind() == ValueTime::Zone::kUTC     ? "utc"
                         : tv.ZoneKind() == ValueTime::Zone::kLocal ? "local"
                                                                    : "fixed";
      return nlohmann::json{
          {"unix", unix}, {"nanos", tv.Nanos()}, {"zone", zone}, {"offset", tv.OffsetSeconds()}};
    }
    case Kind::kList: {
      auto a = nlohmann::json::array();
      for (size_t i = 0, n = t.list_size(v); i < n; ++i)
        a.push_back(ToJson(*t.elem, t.list_at(v, i)));
      return a;
    }
    case Kind::kRecord: {
      auto o = nlohmann::json::object();
      // nlohmann's default object sorts its keys, so the output follows field names, not table
      // order.
      for (const Field& f : t.fields) o[f.name] = ToJson(*f.type, FieldOf(f, v));
      return o;
    }
  }
  return nullptr;
}

base::Error FromJson(const nlohmann::json& j, const ValueType& t, void* v) {
  switch (t.kind) {
    case Kind::kBool:
      if (!j.is_boolean()) return Bad("want a boolean");
      *static_cast<bool*>(v) = j.get<bool>();
      return {};
    case Kind::kInt: {
      if (!j.is_number_integer()) return Bad("want an integer");
      // nlohmann keeps parsed non-negative integers as unsigned, and is_number_integer accepts
      // those too. Without this test 9223372036854775808 would turn negative in the conversion
      // below.
      if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t{INT64_MAX}) {
        return Bad("integer out of range");
      }
      int64_t x = j.get<int64_t>();
      if (t.bits < 64) {
        // For 8 bits lim is 128, so -128 to 127 pass. A 64-bit field skips this, as its limit
        // would not fit in an int64_t.
        int64_t lim = int64_t{1} << (t.bits - 1);
        if (x < -lim || x >= lim) return Bad("integer out of range");
      }
      // Durations also have a width of 64, so they must be picked out before the width branches,
      // which would write a plain integer over the object.
      if (t.duration) {
        *static_cast<base::Duration*>(v) = base::Duration::Nanoseconds(x);
      } else if (t.bits == 8) {
        *static_cast<int8_t*>(v) = static_cast<int8_t>(x);
      } else if (t.bits == 16) {
        *static_cast<int16_t*>(v) = static_cast<int16_t>(x);
      } else if (t.bits == 32) {
        *static_cast<int32_t*>(v) = static_cast<int32_t>(x);
      } else {
        *static_cast<int64_t*>(v) = x;
      }
      return {};
    }
    case Kind::kUint: {
      if (!j.is_number_unsigned()) return Bad("want an unsigned integer");
      uint64_t x = j.get<uint64_t>();
      // For 8 bits, 255 >> 8 is 0 and passes while 256 >> 8 is 1 and fails. Shifting by the full
      // 64 bits would be undefined.
      if (t.bits < 64 && (x >> t.bits) != 0) return Bad("unsigned integer out of range");
      if (t.bits == 8) {
        *static_cast<uint8_t*>(v) = static_cast<uint8_t>(x);
      } else if (t.bits == 16) {
        *static_cast<uint16_t*>(v) = static_cast<uint16_t>(x);
      } else if (t.bits == 32) {
        *static_cast<uint32_t*>(v) = static_cast<uint32_t>(x);
      } else {
        *static_cast<uint64_t*>(v) = x;
      }
      return {};
    }
    case Kind::kFloat: {
      if (!j.is_number()) return Bad("want a number");
      double x = j.get<double>();
      if (t.bits == 32) {
        // Converting a finite double beyond the float range is undefined, so it is refused first.
        // Infinities and NaN convert as they are.
        if (std::isfinite(x) && std::fabs(x) > FLT_MAX) return Bad("float32 out of range");
        *static_cast<float*>(v) = static_cast<float>(x);
      } else {
        *static_cast<double*>(v) = x;
      }
      return {};
    }
    case Kind::kBytes: {
      if (!j.is_string()) return Bad("want a hex string");
      // Decoding into a local leaves the target unchanged when the hex is bad.
      base::Bytes b;
      if (!base::HexDecode(j.get_ref<const std::string&>(), b)) return Bad("bad hex");
      *static_cast<base::Bytes*>(v) = std::move(b);
      return {};
    }
    case Kind::kText:
      if (!j.is_string()) return Bad("want a string");
      *static_cast<std::string*>(v) = j.get<std::string>();
      return {};
    case Kind::kTime: {
      if (!j.is_object()) return Bad("want a time object");
      // These defaults stand in for absent keys, so an empty object gives 1970-01-01 in UTC, not
      // the target's earlier value.
      int64_t unix = 0, nanos = 0, offset = 0;
      std::string zone = "utc";
      for (auto it = j.begin(); it != j.end(); ++it) {
        const auto& x = it.value();
        // A zone that is not a string falls through to the integer checks and fails there.
        if (it.key() == "zone" && x.is_string()) {
          zone = x.get<std::string>();
          continue;
        }
        bool fits = x.is_number_integer() &&
                    !(x.is_number_unsigned() && x.get<uint64_t>() > uint64_t{INT64_MAX});
        if (!fits) return Bad("bad time field " + it.key());
        if (it.key() == "unix") {
          unix = x.get<int64_t>();
        } else if (it.key() == "nanos") {
          nanos = x.get<int64_t>();
        } else if (it.key() == "offset") {
          offset = x.get<int64_t>();
        } else {
          return Bad("unknown time field " + it.key());
        }
      }
      // Both ranges are tested while the values are still 64 bits wide. The casts below would
      // otherwise turn 4294967296 nanoseconds into 0.
      if (nanos < 0 || nanos >= 1000000000) return Bad("nanos out of range");
      if (offset < INT32_MIN || offset > INT32_MAX) return Bad("offset out of range");
      ValueTime::Zone z;
      if (zone == "utc") {
        z = ValueTime::Zone::kUTC;
      } else if (zone == "local") {
        z = ValueTime::Zone::kLocal;
      } else if (zone == "fixed") {
        z = ValueTime::Zone::kFixed;
      } else {
        return Bad("unknown zone " + zone);
      }
      // The offset counts only for a fixed zone; FromUnix sets 0 for UTC and looks the local one
      // up.
      auto tv =
          ValueTime::FromUnix(unix, static_cast<uint32_t>(nanos), z, static_cast<int32_t>(offset));
      if (!tv.ok()) return tv.error();
      *static_cast<ValueTime*>(v) = *tv;
      return {};
    }
    case Kind::kList: {
      if (!j.is_array()) return Bad("want an array");
      t.list_clear(v);
      // The appended element's address is used only until its own call returns, since the next
      // append may move the storage. After an error the list keeps what was read so far.
      for (const auto& e : j) BASE_RETURN_IF_ERROR(FromJson(e, *t.elem, t.list_append(v)));
      return {};
    }
    case Kind::kRecord: {
      if (!j.is_object()) return Bad("want an object for " + t.name);
      // Going through the JSON's keys instead of the table leaves absent fields untouched and
      // exposes unknown ones. Fields stored before an error stay changed.
      for (auto it = j.begin(); it != j.end(); ++it) {
        const Field* f = nullptr;
        for (const Field& c : t.fields) {
          if (c.name == it.key()) f = &c;
        }
        if (!f) return Bad("unknown field " + it.key() + " in " + t.name);
        base::Error e = FromJson(it.value(), *f->type, f->member(v));
        // Each record level puts its field name in front, so a nested failure reads from the
        // outermost field inwards.
        if (e) return base::Error::New(f->name + ": " + e.Text());
      }
      return {};
    }
  }
  return {};
}

}  // namespace quic::wire::value
