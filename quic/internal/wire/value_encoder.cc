// Writes the self-describing value encoding: every message is a length, then a signed type
// id (negative: a type definition follows; positive: a value of that type). A type is defined
// before its first value, after the types it contains, each once per encoder; field numbers
// are sent as deltas and zero fields are left out, so a value costs only its non-zero parts.
#include "quic/internal/wire/value_encoder.h"

#include "quic/internal/wire/value_primitives.h"
#include "quic/internal/wire/value_registry.h"

namespace quic::wire::value {

namespace {

double ReadFloat(const ValueType& t, const void* v) {
  return t.bits == 32 ? *static_cast<const float*>(v) : *static_cast<const double*>(v);
}

// Zero values of record fields are left out; nested records are always sent.
bool IsZero(const ValueType& t, const void* v) {
  switch (t.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt:
      return ReadSigned(t, v) == 0;
    case Kind::kUint:
      return ReadUnsigned(t, v) == 0;
    case Kind::kFloat:
      return ReadFloat(t, v) == 0;
    case Kind::kBytes:
      return static_cast<const base::Bytes*>(v)->empty();
    case Kind::kText:
      return static_cast<const std::string*>(v)->empty();
    case Kind::kList:
      return t.list_size(v) == 0;
    case Kind::kTime:
      return static_cast<const ValueTime*>(v)->IsZero();
    case Kind::kRecord:
      return false;
  }
  return false;
}

base::Bytes DefinitionBody(const ValueType& t, int64_t id) {
  base::Bytes b;
  AppendInt(b, -id);
  auto common = [&](const std::string& name) {
    if (!name.empty()) {
      b.push_back(0x01);
      AppendText(b, name);
      b.push_back(0x01);
    } else {
      b.push_back(0x02);
    }
    AppendInt(b, id);
    b.push_back(0x00);
  };
  switch (t.kind) {
    case Kind::kList:
      b.push_back(0x02);  // list description, definition field 1
      b.push_back(0x01);
      common(TypeName(t));
      b.push_back(0x01);
      AppendInt(b, TypeId(*t.elem));
      b.push_back(0x00);
      break;
    case Kind::kRecord:
      b.push_back(0x03);  // record description, field 2
      b.push_back(0x01);
      common(t.name);
      if (!t.fields.empty()) {
        b.push_back(0x01);
        AppendUint(b, t.fields.size());
        for (const Field& f : t.fields) {
          if (!f.name.empty()) {
            b.push_back(0x01);
            AppendText(b, f.name);
            b.push_back(0x01);
          } else {
            b.push_back(0x02);
          }
          AppendInt(b, TypeId(*f.type));
          b.push_back(0x00);
        }
      }
      b.push_back(0x00);
      break;
    default:  // the time value: a self-encoded description, field 4
      b.push_back(0x05);
      b.push_back(0x01);
      common(t.name);
      b.push_back(0x00);
      break;
  }
  b.push_back(0x00);
  return b;
}

}  // namespace

base::Error AppendValue(base::Bytes& out, const ValueType& t, const void* v) {
  switch (t.kind) {
    case Kind::kBool:
      AppendUint(out, *static_cast<const bool*>(v) ? 1 : 0);
      return {};
    case Kind::kInt:
      AppendInt(out, ReadSigned(t, v));
      return {};
    case Kind::kUint:
      AppendUint(out, ReadUnsigned(t, v));
      return {};
    case Kind::kFloat:
      AppendFloat(out, ReadFloat(t, v));
      return {};
    case Kind::kBytes: {
      const auto& b = *static_cast<const base::Bytes*>(v);
      AppendUint(out, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return {};
    }
    case Kind::kText:
      AppendText(out, *static_cast<const std::string*>(v));
      return {};
    case Kind::kTime: {
      base::Bytes form;
      BASE_RETURN_IF_ERROR(static_cast<const ValueTime*>(v)->MarshalBinary(form));
      AppendUint(out, form.size());
      out.insert(out.end(), form.begin(), form.end());
      return {};
    }
    case Kind::kList: {
      size_t n = t.list_size(v);
      AppendUint(out, n);
      for (size_t i = 0; i < n; ++i) {
        BASE_RETURN_IF_ERROR(AppendValue(out, *t.elem, t.list_at(v, i)));
      }
      return {};
    }
    case Kind::kRecord: {
      int64_t last = -1;
      for (size_t i = 0; i < t.fields.size(); ++i) {
        const Field& f = t.fields[i];
        const void* fv = FieldOf(f, v);
        if (IsZero(*f.type, fv)) continue;
        AppendUint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
        last = static_cast<int64_t>(i);
        BASE_RETURN_IF_ERROR(AppendValue(out, *f.type, fv));
      }
      out.push_back(0x00);
      return {};
    }
  }
  return {};
}

Encoder::Encoder(base::Bytes& out)
    : write_([&out](base::ByteSpan m) {
        out.insert(out.end(), m.begin(), m.end());
        return base::Error();
      }) {}

Encoder::Encoder(WriteFn write) : write_(std::move(write)) {}

base::Error Encoder::SendMessage(const base::Bytes& body) {
  scratch_.clear();
  AppendUint(scratch_, body.size());
  scratch_.insert(scratch_.end(), body.begin(), body.end());
  return write_(scratch_);
}

base::Error Encoder::SendDefinitions(const ValueType& t) {
  if (!t.NeedsDefinition() || sent_.count(&t)) return {};
  sent_.insert(&t);
  BASE_RETURN_IF_ERROR(SendMessage(DefinitionBody(t, TypeId(t))));
  if (t.kind == Kind::kList) return SendDefinitions(*t.elem);
  for (const Field& f : t.fields) BASE_RETURN_IF_ERROR(SendDefinitions(*f.type));
  return {};
}

base::Error Encoder::EncodeValue(const ValueType& t, const void* v) {
  int64_t id = TypeId(t);
  base::Bytes body;
  AppendInt(body, id);
  // A value that is not a record travels as a one-field record of its own: a 00 delta first.
  if (t.kind != Kind::kRecord) body.push_back(0x00);
  BASE_RETURN_IF_ERROR(AppendValue(body, t, v));
  BASE_RETURN_IF_ERROR(SendDefinitions(t));
  return SendMessage(body);
}

}  // namespace quic::wire::value
