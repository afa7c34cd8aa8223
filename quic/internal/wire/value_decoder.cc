// Reads the self-describing value encoding. Definitions are stored per decoder by the
// sender's type id; a value is matched to the local type field by field name, so either side
// may add or drop fields: unknown wire fields are skipped, missing ones keep the local value.
// Nothing is trusted: every length, count and nesting depth is checked against what remains
// before anything is allocated, and a type mismatch is an error rather than a guess.
#include "quic/internal/wire/value_decoder.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "quic/internal/wire/value_primitives.h"

namespace quic::wire::value {

namespace {

base::Error Fail(const std::string& text) { return base::Error::New("value: " + text); }

// Reads a record's field deltas, calling on_field(number) for each field present, until the
// terminating zero. Field numbers must stay below `nfields`.
template <typename F>
base::Error ReadFields(base::ByteReader& r, size_t nfields, F&& on_field) {
  // Starting at -1 makes a delta of 1 select field 0; deltas 1 and 2 then visit fields 0 and 2.
  // Fields therefore arrive in strictly ascending order and none can appear twice.
  int64_t field = -1;
  // Each delta consumes at least one byte, so the loop ends with the data.
  for (;;) {
    uint64_t delta;
    BASE_RETURN_IF_ERROR(ReadUint(r, delta));
    if (delta == 0) return {};
    // Testing delta alone first keeps the cast and the addition from overflowing on a huge value.
    // With 4 fields, a delta of 1 after field 3 gives 4 and is refused; with no fields, only the
    // terminator is accepted.
    if (delta > nfields || field + static_cast<int64_t>(delta) >= static_cast<int64_t>(nfields)) {
      return Fail("field number out of range");
    }
    field += static_cast<int64_t>(delta);
    BASE_RETURN_IF_ERROR(on_field(static_cast<size_t>(field)));
  }
}

base::Error ReadText(base::ByteReader& r, std::string& out) {
  size_t n;
  BASE_RETURN_IF_ERROR(ReadLength(r, n));
  // The span is dereferenced without a test, so this relies on ReadLength having refused a length
  // beyond the bytes left.
  auto s = r.ReadSpan(n);
  out.assign(s->begin(), s->end());
  return {};
}

// Refusing zero here lets Define use an `elem` or `key` still at 0 as the sign that the definition
// never supplied one.
base::Error ReadTypeId(base::ByteReader& r, int64_t& id) {
  BASE_RETURN_IF_ERROR(ReadInt(r, id));
  if (id <= 0) return Fail("invalid type id in a definition");
  return {};
}

// { Name string; Id int }
base::Error ReadCommon(base::ByteReader& r, std::string& name) {
  return ReadFields(r, 2, [&](size_t f) -> base::Error {
    if (f == 0) return ReadText(r, name);
    // The id inside the record is consumed only to stay in step with the data; the type is stored
    // under the id that opened the definition.
    int64_t id;
    return ReadInt(r, id);
  });
}

bool InRangeSigned(int64_t v, int bits) {
  // A full-width value needs no test, and returning early avoids shifting a signed 1 into the sign
  // bit. For 8 bits the limit is 128, so -128 to 127 pass.
  if (bits >= 64) return true;
  int64_t lim = int64_t{1} << (bits - 1);
  return v >= -lim && v < lim;
}

}  // namespace

// A non-null `in_` is what selects the in-memory path in ReadMessage; `max_message_` plays no part
// there.
Decoder::Decoder(base::ByteReader& in) : in_(&in) {}

Decoder::Decoder(ReadFn read, size_t max_message)
    : read_(std::move(read)), max_message_(max_message) {}

// Yields one message body without its length prefix. The span points into the caller's data or
// into `storage_`; in the stream case the next call overwrites it, so nothing may keep a view of
// an earlier body.
base::Error Decoder::ReadMessage(base::ByteSpan& body) {
  uint8_t first;
  uint64_t len = 0;
  if (in_) {
    // Probing one byte and putting it back separates a plain end of input, reported as EOF, from a
    // length prefix that is damaged or cut short.
    if (!in_->ReadByte(first)) return base::Error::EOF_();
    BASE_RETURN_IF_ERROR(in_->UnreadByte());
    BASE_RETURN_IF_ERROR(ReadUint(*in_, len));
    if (len > in_->Len()) return Fail("message length exceeds the data left");
  } else {
    // EOF passes through unchanged here because no byte of a message has been read yet; the later
    // reads turn it into unexpected EOF.
    BASE_RETURN_IF_ERROR(read_(&first, 1));
    if (first < 128) {
      len = first;
    } else {
      // A first byte of 128 or more holds the negated count of big-endian bytes that follow: fe
      // means 2, so fe 01 2c is 300. The count is at least 1, and the next check keeps it within
      // `buf`.
      int n = -static_cast<int8_t>(first);
      if (n > 8) return Fail("invalid message length");
      uint8_t buf[8];
      base::Error e = read_(buf, static_cast<size_t>(n));
      if (e) return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
      for (int i = 0; i < n; ++i) len = (len << 8) | buf[i];
    }
    // Must come before the resize below, so that a claimed length alone cannot cause a large
    // allocation.
    if (len > max_message_) return Fail("message too long");
  }
  if (len == 0) return Fail("empty message");
  if (in_) {
    body = *in_->ReadSpan(static_cast<size_t>(len));
    return {};
  }
  storage_.resize(static_cast<size_t>(len));
  base::Error e = read_(storage_.data(), storage_.size());
  if (e) return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
  body = storage_;
  return {};
}

// Parses one definition and stores it under `id`, which callers have already negated to a positive
// number. The type is stored only after all checks pass, so a refused definition leaves `types_`
// unchanged.
base::Error Decoder::Define(int64_t id, base::ByteReader& r, bool embedded) {
  if (id < kFirstUserId) return Fail("definition of a reserved type id");
  // A stored definition must stay fixed: cached plans are indexed by its field positions, and
  // WireType pointers are held while nested values are being read.
  if (types_.count(id)) return Fail("duplicate type received");
  if (types_.size() >= kMaxTypes) return Fail("too many types defined");
  WireType wt;
  int alternatives = 0;
  BASE_RETURN_IF_ERROR(ReadFields(r, 7, [&](size_t f) -> base::Error {
    // Counts only the outer alternatives, since nested records run their own callbacks. A
    // definition with none, or with a second one that overwrote parts of `wt`, is refused after
    // the loop.
    ++alternatives;
    switch (f) {
      case 0:  // { Common; Elem; Len }
        wt.form = Form::kArray;
        return ReadFields(r, 3, [&](size_t g) -> base::Error {
          if (g == 0) return ReadCommon(r, wt.name);
          if (g == 1) return ReadTypeId(r, wt.elem);
          // The declared array length is not kept; Skip uses the element count that each value
          // carries.
          int64_t len;
          return ReadInt(r, len);
        });
      case 1:  // { Common; Elem }
        wt.form = Form::kList;
        return ReadFields(r, 2, [&](size_t g) -> base::Error {
          if (g == 0) return ReadCommon(r, wt.name);
          return ReadTypeId(r, wt.elem);
        });
      case 2:  // { Common; Field []{ Name; Id } }
        wt.form = Form::kRecord;
        return ReadFields(r, 2, [&](size_t g) -> base::Error {
          if (g == 0) return ReadCommon(r, wt.name);
          uint64_t n;
          BASE_RETURN_IF_ERROR(ReadUint(r, n));
          // Even an empty field entry takes one byte for its terminator, so this bound holds for
          // valid input and limits the reserve below.
          if (n > r.Len()) return Fail("field count exceeds the data left");
          wt.fields.clear();
          wt.fields.reserve(static_cast<size_t>(n));
          for (uint64_t i = 0; i < n; ++i) {
            WireField wf;
            BASE_RETURN_IF_ERROR(ReadFields(r, 2, [&](size_t h) -> base::Error {
              if (h == 0) return ReadText(r, wf.name);
              return ReadTypeId(r, wf.id);
            }));
            wt.fields.push_back(std::move(wf));
          }
          return {};
        });
      case 3:  // { Common; Key; Elem }
        wt.form = Form::kMap;
        return ReadFields(r, 3, [&](size_t g) -> base::Error {
          if (g == 0) return ReadCommon(r, wt.name);
          if (g == 1) return ReadTypeId(r, wt.key);
          return ReadTypeId(r, wt.elem);
        });
      default:  // { Common }: a type that brings its own encoding
        wt.form = Form::kSelf;
        // Alternatives 4, 5 and 6 become variants 0, 1 and 2.
        wt.self_variant = static_cast<int>(f) - 4;
        return ReadFields(r, 1, [&](size_t) { return ReadCommon(r, wt.name); });
    }
  }));
  if (alternatives != 1) return Fail("definition must describe exactly one type");
  if (!embedded && r.Len() != 0) return Fail("extra data after a definition");
  // Only presence is checked. The ids are not looked up, so a definition may refer to itself or to
  // a type that arrives later; Compatible and Skip look them up on use.
  if ((wt.form == Form::kArray || wt.form == Form::kList || wt.form == Form::kMap) &&
      wt.elem == 0) {
    return Fail("definition without an element type");
  }
  if (wt.form == Form::kMap && wt.key == 0) return Fail("definition without a key type");
  types_.emplace(id, std::move(wt));
  return {};
}

// The pointer stays valid while more types are added, because unordered_map does not move its
// elements when it rehashes and nothing is erased. Skip depends on this when an interface value
// brings new definitions partway through a record.
const Decoder::WireType* Decoder::Lookup(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

// Checks the local type against the wire type before any output is written, and builds the plans
// that DecodeInto later needs for every record it reaches. Basic kinds must match exactly; there
// is no conversion between, say, signed and unsigned.
base::Error Decoder::Compatible(const ValueType& t, int64_t wire, int depth) {
  if (depth > kMaxDepth) return Fail("types nested too deeply");
  auto mismatch = [&] { return Fail("wrong type for " + t.qualified_name); };
  switch (t.kind) {
    case Kind::kBool:
      return wire == kBoolId ? base::Error() : mismatch();
    case Kind::kInt:
      return wire == kIntId ? base::Error() : mismatch();
    case Kind::kUint:
      return wire == kUintId ? base::Error() : mismatch();
    case Kind::kFloat:
      return wire == kFloatId ? base::Error() : mismatch();
    case Kind::kBytes:
      return wire == kBytesId ? base::Error() : mismatch();
    case Kind::kText:
      return wire == kTextId ? base::Error() : mismatch();
    default:
      break;
  }
  // The kinds left are all described by definitions, so a built-in id cannot match them.
  if (wire < kFirstUserId) return mismatch();
  const WireType* wt = Lookup(wire);
  if (!wt) return Fail("value of an undefined type");
  switch (t.kind) {
    case Kind::kTime:
      // Variants 0 and 1 are both accepted for a time; variant 2, the text form, is a mismatch.
      return wt->form == Form::kSelf && wt->self_variant <= 1 ? base::Error() : mismatch();
    case Kind::kList:
      if (wt->form != Form::kList) return mismatch();
      return Compatible(*t.elem, wt->elem, depth + 1);
    default:
      break;
  }
  if (wt->form != Form::kRecord) return mismatch();
  // The key holds the address of the local type, so a ValueType must stay alive and in place as
  // long as the decoder. The pair is needed because one wire type may be decoded into different
  // local types.
  auto key = std::make_pair(wire, &t);
  if (plans_.count(key)) return {};
  Plan plan;
  // Entries left null mark wire fields without a local counterpart. Their types are not checked
  // here; DecodeInto passes them to Skip if the value contains them.
  plan.by_wire.assign(wt->fields.size(), nullptr);
  bool matched = false;
  for (size_t i = 0; i < wt->fields.size(); ++i) {
    for (const Field& f : t.fields) {
      if (f.name != wt->fields[i].name) continue;
      BASE_RETURN_IF_ERROR(Compatible(*f.type, wt->fields[i].id, depth + 1));
      plan.by_wire[i] = &f;
      matched = true;
      break;
    }
  }
  // Sharing no name is an error only if both sides have fields, so an empty record on either side
  // is compatible with any record.
  if (!matched && !t.fields.empty() && !wt->fields.empty()) {
    return Fail("no fields matched for " + t.name);
  }
  // Stored only after every matched field has passed, so a failed check leaves no partial plan for
  // a later value to find.
  plans_.emplace(key, std::move(plan));
  return {};
}

// Requires that Compatible has succeeded for this `wire` and `t`, and that `out` points to the C++
// type that `t.kind` and `t.bits` describe. An error partway leaves the fields already decoded
// changed. `field` serves only error messages.
base::Error Decoder::DecodeInto(base::ByteReader& r, int64_t wire, const ValueType& t, void* out,
                                int depth, const std::string& field) {
  if (depth > kMaxDepth) return Fail("value nested too deeply");
  auto range = [&] { return Fail("value for \"" + field + "\" out of range"); };
  switch (t.kind) {
    case Kind::kBool: {
      uint64_t u;
      BASE_RETURN_IF_ERROR(ReadUint(r, u));
      *static_cast<bool*>(out) = u != 0;
      return {};
    }
    case Kind::kInt: {
      int64_t v;
      BASE_RETURN_IF_ERROR(ReadInt(r, v));
      if (!InRangeSigned(v, t.bits)) return range();
      if (t.duration) {
        *static_cast<base::Duration*>(out) = base::Duration::Nanoseconds(v);
      } else if (t.bits == 8) {
        *static_cast<int8_t*>(out) = static_cast<int8_t>(v);
      } else if (t.bits == 16) {
        *static_cast<int16_t*>(out) = static_cast<int16_t>(v);
      } else if (t.bits == 32) {
        *static_cast<int32_t*>(out) = static_cast<int32_t>(v);
      } else {
        *static_cast<int64_t*>(out) = v;
      }
      return {};
    }
    case Kind::kUint: {
      uint64_t v;
      BASE_RETURN_IF_ERROR(ReadUint(r, v));
      // The width test comes first because shifting a 64-bit value by 64 is undefined. For an
      // 8-bit field, 300 >> 8 is 1, so 300 is refused, while 255 >> 8 is 0.
      if (t.bits < 64 && (v >> t.bits) != 0) return range();
      if (t.bits == 8) {
        *static_cast<uint8_t*>(out) = static_cast<uint8_t>(v);
      } else if (t.bits == 16) {
        *static_cast<uint16_t*>(out) = static_cast<uint16_t>(v);
      } else if (t.bits == 32) {
        *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
      } else {
        *static_cast<uint64_t*>(out) = v;
      }
      return {};
    }
    case Kind::kFloat: {
      double v;
      BASE_RETURN_IF_ERROR(ReadFloat(r, v));
      if (t.bits == 32) {
        // Only finite values too large for a float are refused; infinities and NaN have float
        // forms and pass through.
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return range();
        *static_cast<float*>(out) = static_cast<float>(v);
      } else {
        *static_cast<double*>(out) = v;
      }
      return {};
    }
    case Kind::kBytes: {
      size_t n;
      BASE_RETURN_IF_ERROR(ReadLength(r, n));
      auto s = r.ReadSpan(n);
      static_cast<base::Bytes*>(out)->assign(s->begin(), s->end());
      return {};
    }
    case Kind::kText:
      return ReadText(r, *static_cast<std::string*>(out));
    case Kind::kTime: {
      size_t n;
      BASE_RETURN_IF_ERROR(ReadLength(r, n));
      auto tv = ValueTime::UnmarshalBinary(*r.ReadSpan(n));
      if (!tv.ok()) return Fail(tv.error().Text());
      *static_cast<ValueTime*>(out) = *tv;
      return {};
    }
    case Kind::kList: {
      const WireType* wt = Lookup(wire);
      uint64_t n;
      BASE_RETURN_IF_ERROR(ReadUint(r, n));
      // Every element takes at least one byte.
      if (n > r.Len()) return Fail("list length exceeds the data left");
      // Decoded lists replace the old contents instead of adding to them. Clearing after the count
      // check means a bad count leaves the old list intact.
      t.list_clear(out);
      for (uint64_t i = 0; i < n; ++i) {
        BASE_RETURN_IF_ERROR(
            DecodeInto(r, wt->elem, *t.elem, t.list_append(out), depth + 1, field));
      }
      return {};
    }
    case Kind::kRecord:
      break;
  }
  const WireType* wt = Lookup(wire);
  // `at` throws if no plan exists, which is why Next must run Compatible first.
  const Plan& plan = plans_.at(std::make_pair(wire, &t));
  return ReadFields(r, wt->fields.size(), [&](size_t i) -> base::Error {
    const Field* f = plan.by_wire[i];
    if (!f) return Skip(r, wt->fields[i].id, depth + 1);
    // Only fields present in the data get here, so the others are left untouched. With fields
    // PathID and Priority, the bytes 01 01 00 set PathID to 1 and leave Priority alone.
    return DecodeInto(r, wt->fields[i].id, *f->type, f->member(out), depth + 1, f->name);
  });
}

// Walks a value by its wire type alone, consuming the same bytes as decoding would. `r` is taken
// by reference because an interface value may switch it to a later message, and the enclosing
// levels must go on from there.
base::Error Decoder::Skip(base::ByteReader& r, int64_t wire, int depth) {
  if (depth > kMaxDepth) return Fail("value nested too deeply");
  uint64_t u;
  size_t n;
  switch (wire) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Signed numbers and floats also travel as one unsigned number, so reading that is enough to
      // step over them.
      return ReadUint(r, u);
    case kBytesId:
    case kTextId:
      BASE_RETURN_IF_ERROR(ReadLength(r, n));
      r.Skip(n);
      return {};
    case kComplexId:
      BASE_RETURN_IF_ERROR(ReadUint(r, u));
      return ReadUint(r, u);
    case kInterfaceId:
      return SkipInterface(r);
    default:
      break;
  }
  const WireType* wt = Lookup(wire);
  if (!wt) return Fail("value of an undefined type");
  switch (wt->form) {
    case Form::kArray:
    case Form::kList:
    case Form::kMap: {
      BASE_RETURN_IF_ERROR(ReadUint(r, u));
      // Bounds the loop by the bytes left, so a huge count fails before the first element is read.
      if (u > r.Len()) return Fail("element count exceeds the data left");
      for (uint64_t i = 0; i < u; ++i) {
        if (wt->form == Form::kMap) BASE_RETURN_IF_ERROR(Skip(r, wt->key, depth + 1));
        BASE_RETURN_IF_ERROR(Skip(r, wt->elem, depth + 1));
      }
      return {};
    }
    case Form::kSelf:
      // Self-encoded contents are opaque, so their length prefix is all that is needed to step
      // over them.
      BASE_RETURN_IF_ERROR(ReadLength(r, n));
      r.Skip(n);
      return {};
    case Form::kRecord:
      break;
  }
  return ReadFields(r, wt->fields.size(),
                    [&](size_t i) { return Skip(r, wt->fields[i].id, depth + 1); });
}

// An interface value: the concrete type's name (empty for nil), the definitions of types not
// yet sent, the concrete type's id, then the value as a length-prefixed byte string. The
// sender cuts the value's message after such a definition and goes on in a new message, so
// `r` may move on to the next message of the input.
base::Error Decoder::SkipInterface(base::ByteReader& r) {
  size_t n;
  BASE_RETURN_IF_ERROR(ReadLength(r, n));
  if (n == 0) return {};
  r.Skip(n);
  // Each definition adds a type, of which there are at most kMaxTypes.
  for (size_t round = 0; round <= kMaxTypes; ++round) {
    int64_t id;
    BASE_RETURN_IF_ERROR(ReadInt(r, id));
    if (id >= 0) {
      // Built-in ids have no entry in `types_`, so only user ids are looked up.
      if (id == 0 || (id >= kFirstUserId && !Lookup(id))) {
        return Fail("interface value of an undefined type");
      }
      // The length prefix lets the concrete value be dropped without walking it, so no nesting
      // depth is passed in.
      BASE_RETURN_IF_ERROR(ReadLength(r, n));
      r.Skip(n);
      return {};
    }
    // The smallest int64 has no positive counterpart, so negating it below would overflow.
    if (id == std::numeric_limits<int64_t>::min()) return Fail("invalid type id");
    BASE_RETURN_IF_ERROR(Define(-id, r, /*embedded=*/true));
    if (r.Len() > 0) {
      // A definition nested in an interface value: the length of what follows carries nothing.
      uint64_t count;
      BASE_RETURN_IF_ERROR(ReadUint(r, count));
    } else {
      // The definition ended its message; the value goes on in the next one.
      base::ByteSpan body;
      base::Error e = ReadMessage(body);
      // The input ended in the middle of a value, so a plain EOF must not reach the caller as a
      // clean end.
      if (e) return e.IsEOF() ? base::Error::UnexpectedEOF() : e;
      // Replaces the caller's reader, not a copy, so each enclosing Skip continues in the new
      // message. The old body is used up by now, and the definition's names were copied out of it.
      r = base::ByteReader(body);
    }
  }
  return Fail("too many types defined");
}

base::Error Decoder::DecodeValue(const ValueType& t, void* out) { return Next(&t, out); }

base::Error Decoder::Discard() { return Next(nullptr, nullptr); }

// Takes in definitions until a value arrives, then checks its type, decodes or skips it, and
// insists that its message is used up. A negative id opens a definition and a positive one a
// value: 7f reads as -64 and defines type 64, whose values start with ff 80.
base::Error Decoder::Next(const ValueType* t, void* out) {
  bool any = false;
  // Each message consumes at least two bytes of the input and each definition adds a type,
  // of which there are at most kMaxTypes.
  for (size_t round = 0; round <= kMaxTypes; ++round) {
    base::ByteSpan body;
    base::Error e = ReadMessage(body);
    // Once a definition has been read, the end of input means that its value is missing, hence the
    // different error.
    if (e) return (any && e.IsEOF()) ? base::Error::UnexpectedEOF() : e;
    any = true;
    base::ByteReader r(body);
    int64_t id;
    BASE_RETURN_IF_ERROR(ReadInt(r, id));
    if (id < 0) {
      if (id == std::numeric_limits<int64_t>::min()) return Fail("invalid type id");
      BASE_RETURN_IF_ERROR(Define(-id, r));
      continue;
    }
    if (id == 0) return Fail("invalid type id");
    bool record;
    if (t) {
      // Runs before DecodeInto so that a type mismatch is reported with `out` still untouched.
      BASE_RETURN_IF_ERROR(Compatible(*t, id, 0));
      record = t->kind == Kind::kRecord;
    } else {
      const WireType* wt = Lookup(id);
      // A built-in id without a stored type is fine here; Skip handles those it knows and refuses
      // the rest.
      if (id >= kFirstUserId && !wt) return Fail("value of an undefined type");
      record = wt && wt->form == Form::kRecord;
    }
    if (!record) {
      // A non-record value travels as a one-field record: a 00 delta before it.
      uint64_t delta;
      // Records carry their own deltas and have no such prefix. In the body 06 00 05, 06 is the
      // type id, 00 this delta and 05 the value.
      BASE_RETURN_IF_ERROR(ReadUint(r, delta));
      if (delta != 0) return Fail("corrupted non-record value");
    }
    if (t) {
      BASE_RETURN_IF_ERROR(DecodeInto(r, id, *t, out, 0, t->name));
    } else {
      BASE_RETURN_IF_ERROR(Skip(r, id, 0));
    }
    // If Skip moved to a later message, this tests that last one, so the next call starts exactly
    // at a message boundary.
    if (r.Len() != 0) return Fail("extra data after a value");
    return {};
  }
  return Fail("too many types defined");
}

}  // namespace quic::wire::value
