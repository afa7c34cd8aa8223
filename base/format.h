// Type-safe printf-style formatting with Go's fmt verbs and value forms, so that log and error
// texts come out exactly in the forms their formats were written for:
//   Sprintf("rtt %v cwnd %d", Duration::Milliseconds(25), 100)   -> "rtt 25ms cwnd 100"
//   Sprintf("%+v", stats)                                        -> "{Packets:3 LatestRTT:25ms}"
// Verbs: %v %+v %#v %T %s %d %b %o %O %x %X %c %q %U %t %e %E %f %F %g %G %p %%, with the flags
// '+' '-' '#' ' ' '0', widths and precisions (also '*'), argument indexes ("%[2]d"). Widths
// count code points, not bytes. A verb that does not fit its argument prints "%!d(string=hi)";
// a missing argument "%!d(MISSING)"; surplus arguments "%!(EXTRA int=1, string=x)"; a trailing
// '%' "%!(NOVERB)"; a bad index "%!d(BADINDEX)". Errorf adds %w.
//
// Value forms: integers of every width (char, signed char and unsigned char are bytes: numbers,
// as Go's byte prints), bool, strings (std::string, string_view, const char*, char
// arrays), float and double (shortest form that reads back, exponent below 1e-4 and from 1e+06),
// base::Duration ("1m30s", "625µs"; %d prints the nanoseconds), base::Error (its text; "<nil>"
// for no error), std::optional (empty prints "<nil>"), raw and smart pointers (%p; %v prints the
// address), lists (any range: "[a b]"; byte ranges print as text with %s/%q and as hex with
// %x/%X), maps ("map[k:v]" in key order) and records.
//
// A type opts in by one of these, found by argument-dependent lookup:
//   - BASE_GO_RECORD(Type, Field1, Field2, ...) at namespace scope lists every data member in
//     declaration order, under the name each prints with; BASE_GO_RECORD_FRIEND inside the class
//     does the same for private members. %v prints "{1 25ms}", %+v "{Field1:1 Field2:25ms}".
//   - template <class V> void GoFields(V& v, const T& x) { v.Field("A", x.a); ... } for a
//     hand-picked set of fields; a free `std::string_view GoTypeName(const T*)` (optional)
//     names the type for %#v, %T and bad-verb texts.
//   - a member `String() const` or a free `ToString(const T&)` returning text: used for %v %s %q
//     %x %X, as Go's Stringer is; other verbs fall back to the fields or the integer value.
//   - void GoFormat(base::Formatter& f, const T& x): full control (see Formatter below).
// Record fields always print through their own forms (String(), error texts); Go skips
// those for unexported (lower-case) fields, so give records their exported names.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/utf8.h"

namespace base {

class Formatter;

namespace fmt_internal {

struct Arg {
  const void* ptr;
  void (*print)(Formatter&, const void*);
  bool (*to_int)(const void*, int64_t*);
  std::string (*type_name)(const void*);
};

// wrapped, when given, allows %w: it prints an Error as %v does and keeps the first one here.
void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            Error* wrapped = nullptr);

template <class T>
std::string TypeName();

// UTF-8 as Go reads it: a bad byte decodes as U+FFFD of width 1.
using ::base::AppendRune;
using ::base::DecodeRune;
using ::base::RuneCount;
void AppendQuoted(std::string& out, std::string_view s, bool ascii_only);
void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);
// A finite or infinite non-negative value as Go's strconv gives it for fmt ('b' 'e'
// 'E' 'f' 'g' 'G' 'x' 'X') and prec (-1: the shortest digits that read back).
void AppendFloatBody(std::string& out, double a, int bits, char fmt, int prec);
using DurationBuf = std::array<char, 32>;
// The duration text, in (a part of) buf.
std::string_view FormatDuration(DurationBuf& buf, Duration d);

// Walks the fields of a record for printing; handed to GoFields.
class RecordPrinter {
 public:
  RecordPrinter(Formatter& f, std::string_view name) : f_(f), name_(name) {}
  template <class F>
  void Field(std::string_view name, const F& value);
  template <class... F>
  void Record(std::string_view names, const F&... values) {
    (Field(NextName(names), values), ...);
  }
  void Close();

 private:
  static std::string_view NextName(std::string_view& names);
  void Open();
  Formatter& f_;
  std::string_view name_;
  int count_ = 0;
  bool open_ = false;
};

template <class T>
concept HasGoFormat = requires(Formatter& f, const T& v) {
  GoFormat(f, v);
};
template <class T>
concept HasGoFields = requires(RecordPrinter& p, const T& v) {
  GoFields(p, v);
};
template <class T>
concept HasGoTypeName = requires(const T* p) {
  { GoTypeName(p) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasStringer = HasStringMember<T> || HasToString<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
concept IsMap = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept IsOrderedMap = IsMap<T> && requires {
  typename T::key_compare;
};

template <class T>
concept IsCharArray =
    std::is_array_v<T> && std::is_same_v < std::remove_cv_t<std::remove_extent_t<T>>,
char > ;
template <class T>
concept IsStringLike = !std::is_array_v<T> && !std::is_same_v<T, std::nullptr_t> &&
                       std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept IsByteRange = std::ranges::contiguous_range<T> && std::ranges::sized_range<T> &&
    (std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, uint8_t> ||
     std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<T>>, char>);

template <class T>
bool ToInt(const void* p, int64_t* out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    T v = *static_cast<const T*>(p);
    if constexpr (std::is_signed_v<T>) {
      *out = static_cast<int64_t>(v);
    } else {
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(v);
    }
    return true;
  } else {
    return false;
  }
}

template <class T>
void PrintThunk(Formatter& f, const void* p);

template <class T>
std::string TypeNameThunk(const void* p) {
  if constexpr (std::is_same_v<T, Error>) {
    if (!*static_cast<const Error*>(p)) return "<nil>";  // a nil error has no type
  }
  return TypeName<T>();
}

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, &PrintThunk<T>, &ToInt<T>, &TypeNameThunk<T>};
}

}  // namespace fmt_internal

// The state of one verb being applied: the output, the verb and its flags. GoFormat hooks read
// the flags and write through the helpers; Print formats a nested value with the same verb.
class Formatter {
 public:
  explicit Formatter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }
  char32_t verb() const { return verb_; }
  bool plus() const { return plus_; }      // '+' (not with %v)
  bool plus_v() const { return plus_v_; }  // %+v: records print field names
  bool sharp() const { return sharp_; }
  bool sharp_v() const { return sharp_v_; }  // %#v: source-like form
  bool minus() const { return minus_; }
  bool zero() const { return zero_; }
  bool space() const { return space_; }
  int width() const { return wid_present_ ? wid_ : -1; }
  int precision() const { return prec_present_ ? prec_ : -1; }

  template <class T>
  void Print(const T& v);

  // Writes s padded to the width.
  void PadString(std::string_view s);

  // Leaf forms. Each returns false when the verb does not apply (the caller reports it).
  bool FmtBool(bool v);
  bool FmtInteger(uint64_t v, bool is_signed);
  bool FmtFloat(double v, int bits);
  bool FmtString(std::string_view s);
  bool FmtBytes(std::span<const uint8_t> b);
  bool FmtPointer(const void* p, std::string_view type_name);

  // Reports the current verb as not fitting v: "%!d(string=hi)".
  template <class T>
  void BadVerb(const T& v);

 private:
  friend void fmt_internal::Format(std::string&, std::string_view, const fmt_internal::Arg*, size_t,
                                   Error*);
  friend class fmt_internal::RecordPrinter;

  void ClearFlags();
  bool UseStringer() const;
  void PrintDuration(Duration d);
  void PrintError(const Error& e);
  // An absent value; sharp_form is its %#v text inside a container ("error(nil)").
  void PrintNil(std::string_view sharp_form = "<nil>");
  void BeginBadVerb(std::string_view type_name);
  void EndBadVerb(char32_t verb);
  void BeginList(std::string_view type_name);
  void ListSep(size_t i);
  void EndList();
  void BeginMap(std::string_view type_name);
  void FmtInt0x(uint64_t v, bool leading0x);
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtIntegerBase(uint64_t v, int base, bool is_signed, char32_t verb, bool upper);
  void FmtQuoted(std::string_view s);
  void FmtSx(std::string_view s, bool upper);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t c);
  void FmtFloatPrec(double v, int bits, char verb, int prec);
  void FmtFloatInto(std::string& num, double v, int bits, char verb, int prec);
  void AlternateFloat(std::string& num, char verb, int prec);
  template <class R>
  void PrintList(const R& r);
  template <class M>
  void PrintMap(const M& m);
  template <class T>
  void PrintRecord(const T& v);

  std::string& out_;
  char32_t verb_ = 'v';
  int wid_ = 0;
  int prec_ = 0;
  int depth_ = 0;
  bool wid_present_ = false;
  bool prec_present_ = false;
  bool minus_ = false;
  bool plus_ = false;
  bool sharp_ = false;
  bool space_ = false;
  bool zero_ = false;
  bool plus_v_ = false;
  bool sharp_v_ = false;
  bool erroring_ = false;
  Error* wrapped_ = nullptr;
};

// Go's time.Duration.String form: "1h2m3.5s", "1.5ms", "625µs", "0s".
std::string DurationString(Duration d);
void AppendDuration(std::string& out, Duration d);
// A double-quoted literal with Go's escapes; ascii_only escapes every non-ASCII rune.
std::string Quote(std::string_view s, bool ascii_only = false);
// Whether Go counts the code point as printable (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool IsPrintRune(char32_t r);

template <typename... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::Format(out, format, nullptr, 0);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::Format(out, format, a, sizeof...(Args));
  }
}

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

// A plain error whose text is the formatted string. A %w verb prints an Error argument as %v
// does and makes the first such error the cause (Unwrap, Is).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text;
  Error cause;
  if constexpr (sizeof...(Args) == 0) {
    fmt_internal::Format(text, format, nullptr, 0, &cause);
  } else {
    const fmt_internal::Arg a[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::Format(text, format, a, sizeof...(Args), &cause);
  }
  return Error::Make(ErrorKind::kPlain, std::move(text), 0, {}, std::move(cause));
}

// ---- implementation ----

namespace fmt_internal {

template <class T>
void PrintThunk(Formatter& f, const void* p) {
  f.Print(*static_cast<const T*>(p));
}

template <class T>
std::string IntTypeName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) return "uint8";
  if constexpr (std::is_same_v<T, signed char>) return "int8";
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, char32_t>) return "int32";
  if (std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
  return "uint" + std::to_string(sizeof(T) * 8);
}

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasGoTypeName<U>) {
    return std::string(GoTypeName(static_cast<const U*>(nullptr)));
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (IsCharArray<U> || IsStringLike<U>) {
    return "string";
  } else if constexpr (std::is_same_v<U, Duration>) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_enum_v<U>) {
    return IntTypeName<std::underlying_type_t<U>>();
  } else if constexpr (std::is_integral_v<U>) {
    return IntTypeName<U>();
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    if constexpr (std::is_void_v<std::remove_cv_t<std::remove_pointer_t<U>>>) {
      return "unsafe.Pointer";
    } else {
      return "*" + TypeName<std::remove_pointer_t<U>>();
    }
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + TypeName<typename U::element_type>();
  } else if constexpr (HasGoFields<U>) {
    return "struct";
  } else if constexpr (IsMap<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (std::is_array_v<U>) {
    return "[" + std::to_string(std::extent_v<U>) + "]" + TypeName<std::remove_extent_t<U>>();
  } else if constexpr (IsStdArray<U>::value) {
    return "[" + std::to_string(std::tuple_size_v<U>) + "]" + TypeName<typename U::value_type>();
  } else if constexpr (IsByteRange<U>) {
    return "[]uint8";
  } else if constexpr (std::ranges::range<U>) {
    return "[]" + TypeName<std::ranges::range_value_t<U>>();
  } else {
    return "?";
  }
}

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
std::string_view StringerText(const T& v, std::string& hold) {
  if constexpr (HasStringMember<T>) {
    hold = std::string(std::string_view(v.String()));
  } else {
    hold = std::string(std::string_view(ToString(v)));
  }
  return hold;
}

template <class F>
void RecordPrinter::Field(std::string_view name, const F& value) {
  if (!open_) Open();
  if (count_ > 0) f_.out_ += f_.sharp_v_ ? ", " : " ";
  if ((f_.plus_v_ || f_.sharp_v_) && !name.empty()) {
    f_.out_ += name;
    f_.out_ += ':';
  }
  ++count_;
  f_.Print(value);
}

}  // namespace fmt_internal

template <class R>
void Formatter::PrintList(const R& r) {
  BeginList(sharp_v_ ? fmt_internal::TypeName<R>() : std::string());
  size_t i = 0;
  for (const auto& e : r) {
    ListSep(i++);
    if constexpr (std::is_same_v<std::ranges::range_value_t<R>, bool>) {
      Print(static_cast<bool>(e));
    } else {
      Print(e);
    }
  }
  EndList();
}

template <class M>
void Formatter::PrintMap(const M& m) {
  BeginMap(sharp_v_ ? fmt_internal::TypeName<M>() : std::string());
  auto entry = [&](size_t i, const auto& k, const auto& v) {
    ListSep(i);
    Print(k);
    out_ += ':';
    Print(v);
  };
  if constexpr (fmt_internal::IsOrderedMap<M>) {
    size_t i = 0;
    for (const auto& [k, v] : m) entry(i++, k, v);
  } else {
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& kv : m) items.push_back(&kv);
    std::sort(items.begin(), items.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (size_t i = 0; i < items.size(); ++i) entry(i, items[i]->first, items[i]->second);
  }
  EndList();
}

template <class T>
void Formatter::PrintRecord(const T& v) {
  std::string name;
  if (sharp_v_) name = fmt_internal::TypeName<T>();
  fmt_internal::RecordPrinter p(*this, name);
  ++depth_;
  GoFields(p, v);
  p.Close();
  --depth_;
}

template <class T>
void Formatter::BadVerb(const T& v) {
  char32_t verb = verb_;
  BeginBadVerb(fmt_internal::TypeName<T>());
  Print(v);
  EndBadVerb(verb);
}

template <class T>
void Formatter::Print(const T& v) {
  using U = std::remove_cvref_t<T>;
  namespace fi = fmt_internal;
  if constexpr (!std::is_same_v<U, Error> && !std::is_pointer_v<U> && !fi::IsSmartPtr<U>::value &&
                !std::is_same_v<U, std::nullptr_t>) {
    // As arguments, only errors take %w and only pointers %p.
    if ((verb_ == 'w' || verb_ == 'p') && depth_ == 0 && !erroring_) return BadVerb(v);
  }
  if constexpr (fi::HasGoFormat<U>) {
    GoFormat(*this, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!FmtBool(v)) BadVerb(v);
  } else if constexpr (fi::IsCharArray<U>) {
    const char* end = std::find(v, v + std::extent_v<U>, '\0');
    if (!FmtString(std::string_view(v, static_cast<size_t>(end - v)))) BadVerb(v);
  } else if constexpr (fi::IsStringLike<U>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return PrintNil();
    }
    if (!FmtString(std::string_view(v))) BadVerb(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    PrintNil();
  } else if constexpr (std::is_same_v<U, Duration>) {
    if (UseStringer()) {
      PrintDuration(v);
    } else if (!FmtInteger(static_cast<uint64_t>(v.Nanos()), true)) {
      BadVerb(v);
    }
  } else if constexpr (std::is_same_v<U, Error>) {
    PrintError(v);
  } else if constexpr (fi::HasStringer<U>) {
    if (UseStringer()) {
      std::string hold;
      if (!FmtString(fi::StringerText(v, hold))) BadVerb(v);
    } else if constexpr (fi::HasGoFields<U>) {
      PrintRecord(v);
    } else if constexpr (std::is_enum_v<U>) {
      if (!FmtInteger(static_cast<uint64_t>(v), std::is_signed_v<std::underlying_type_t<U>>)) {
        BadVerb(v);
      }
    } else {
      std::string hold;
      if (verb_ == 'v') {
        PadString(fi::StringerText(v, hold));
      } else {
        BadVerb(v);
      }
    }
  } else if constexpr (std::is_enum_v<U>) {
    if (!FmtInteger(static_cast<uint64_t>(v), std::is_signed_v<std::underlying_type_t<U>>)) {
      BadVerb(v);
    }
  } else if constexpr (std::is_same_v<U, char>) {
    if (!FmtInteger(static_cast<unsigned char>(v), false)) BadVerb(v);  // a byte
  } else if constexpr (std::is_integral_v<U>) {
    if (!FmtInteger(static_cast<uint64_t>(v), std::is_signed_v<U>)) BadVerb(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!FmtFloat(static_cast<double>(v), sizeof(U) == 4 ? 32 : 64)) BadVerb(v);
  } else if constexpr (fi::IsOptional<U>::value) {
    if (v.has_value()) {
      Print(*v);
    } else {
      PrintNil(sharp_v_ ? "(" + fi::TypeName<U>() + ")(nil)" : std::string());
    }
  } else if constexpr (std::is_pointer_v<U>) {
    if (!FmtPointer(static_cast<const void*>(v), fi::TypeName<U>())) BadVerb(v);
  } else if constexpr (fi::IsSmartPtr<U>::value) {
    if (!FmtPointer(static_cast<const void*>(v.get()), fi::TypeName<U>())) BadVerb(v);
  } else if constexpr (fi::HasGoFields<U>) {
    PrintRecord(v);
  } else if constexpr (fi::IsMap<U>) {
    PrintMap(v);
  } else if constexpr (fi::IsByteRange<U>) {
    constexpr bool kSlice = !std::is_array_v<U> && !fi::IsStdArray<U>::value;
    if (verb_ == 's' || verb_ == 'q' || verb_ == 'x' || verb_ == 'X' ||
        (kSlice && verb_ == 'v' && sharp_v_ && depth_ == 0)) {
      auto* p = reinterpret_cast<const uint8_t*>(std::ranges::data(v));
      if (!FmtBytes(std::span<const uint8_t>(p, std::ranges::size(v)))) BadVerb(v);
    } else {
      PrintList(v);
    }
  } else if constexpr (std::ranges::range<U>) {
    PrintList(v);
  } else {
    static_assert(
        fi::kAlwaysFalse<U>,
        "no format for this type: give it BASE_GO_RECORD, GoFields, String() or GoFormat");
  }
}

}  // namespace base

// Lists every data member of Type, in declaration order, under the names they print with.
#define BASE_GO_RECORD(Type, ...) BASE_GO_RECORD_NAMED(Type, #Type, __VA_ARGS__)
// The same, with the type name that %#v and %T show (e.g. "wire.AckFrame").
#define BASE_GO_RECORD_NAMED(Type, Name, ...)                             \
  inline std::string_view GoTypeName(const Type*) { return Name; }        \
  template <class BaseFmtV_>                                              \
  inline void GoFields(BaseFmtV_& base_fmt_v_, const Type& base_fmt_x_) { \
    const auto& [__VA_ARGS__] = base_fmt_x_;                              \
    base_fmt_v_.Record(#__VA_ARGS__, __VA_ARGS__);                        \
  }
// Inside the class body, for records with private members.
#define BASE_GO_RECORD_FRIEND(Type, ...)                                  \
  friend std::string_view GoTypeName(const Type*) { return #Type; }       \
  template <class BaseFmtV_>                                              \
  friend void GoFields(BaseFmtV_& base_fmt_v_, const Type& base_fmt_x_) { \
    const auto& [__VA_ARGS__] = base_fmt_x_;                              \
    base_fmt_v_.Record(#__VA_ARGS__, __VA_ARGS__);                        \
  }
