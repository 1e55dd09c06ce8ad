// Value formatting with the verbs used by every quoted text of the driver:
// %v (default form), %+v (records with field names), %d, %x, %X, %o, %b, %c,
// %q, %s, %e, %f, %g, %p, %t, %T is not supported. Flags '-', '+', '#', ' ',
// '0', width and precision (also '*') behave as in the classic printf family.
//
// The format is always a literal of the caller; texts that come from outside
// are passed as arguments, never as the format.
//
// A type takes part in %v by providing a member
//     void FormatTo(qm::FmtState& st) const;
// which appends its text to st.out (st.plus is set for %+v).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm {

class Error;

struct FmtState {
  std::string& out;
  char verb = 'v';
  bool plus = false;   // '+' flag (%+v: field names)
  bool minus = false;  // '-' flag: pad on the right
  bool sharp = false;  // '#' flag
  bool space = false;  // ' ' flag
  bool zero = false;   // '0' flag: pad numbers with zeros
  int width = -1;
  int prec = -1;
};

class FmtArg;

namespace fmt_detail {
template <class T, class = void>
struct HasFormatTo : std::false_type {};
template <class T>
struct HasFormatTo<T, std::void_t<decltype(std::declval<const T&>().FormatTo(std::declval<FmtState&>()))>>
    : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace fmt_detail

// One argument of Sprintf, viewed without copying. Lives only for the call.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Bytes, Pointer, Error, Custom };

  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  FmtArg(bool b) : kind_(Kind::Bool) { u_.b = b; }
  FmtArg(char c) : kind_(Kind::Int) { u_.i = static_cast<unsigned char>(c); }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_signed_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Int) {
    u_.i = v;
  }
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char> && std::is_unsigned_v<T>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Uint) {
    u_.u = v;
  }
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}
  FmtArg(double d) : kind_(Kind::Float) { u_.d = d; }
  FmtArg(float f) : kind_(Kind::Float), float32_(true) { u_.d = f; }
  FmtArg(const char* s) : kind_(s ? Kind::String : Kind::Nil) { u_.s = s ? std::string_view(s) : std::string_view(); }
  FmtArg(std::string_view s) : kind_(Kind::String) { u_.s = s; }
  FmtArg(const std::string& s) : kind_(Kind::String) { u_.s = s; }
  FmtArg(std::span<const std::uint8_t> b) : kind_(Kind::Bytes) { u_.bytes = b; }
  FmtArg(const std::vector<std::uint8_t>& b) : kind_(Kind::Bytes) { u_.bytes = b; }
  FmtArg(const Error& e);
  template <class T>
  FmtArg(const T* p) : kind_(Kind::Pointer) {
    u_.p = p;
  }
  template <class T>
  FmtArg(T* p) : kind_(Kind::Pointer) {
    u_.p = p;
  }
  // Records with FormatTo, lists, maps and optionals.
  template <class T, std::enable_if_t<fmt_detail::HasFormatTo<T>::value || fmt_detail::IsVector<T>::value ||
                                          fmt_detail::IsMap<T>::value || fmt_detail::IsOptional<T>::value,
                                      int> = 0>
  FmtArg(const T& v) : kind_(Kind::Custom) {
    u_.custom.obj = &v;
    u_.custom.fn = &CustomThunk<T>;
  }

  Kind kind() const { return kind_; }
  // Appends this argument under st.verb and st's flags.
  void FormatTo(FmtState& st) const;

 private:
  template <class T>
  static void CustomThunk(const void* obj, FmtState& st);

  Kind kind_;
  bool float32_ = false;
  union U {
    U() : i(0) {}
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::string_view s;
    std::span<const std::uint8_t> bytes;
    const void* p;
    const Error* err;
    struct {
      const void* obj;
      void (*fn)(const void*, FmtState&);
    } custom;
  } u_;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
// Appends instead of returning.
void AppendfArgs(std::string& out, std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list);
  }
}

template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    AppendfArgs(out, format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    AppendfArgs(out, format, list);
  }
}

// %v of one value, e.g. ToText(42) == "42", ToText(err) == its full text.
template <class T>
std::string ToText(const T& v) {
  return Sprintf("%v", v);
}

// The shortest decimal text that reads back as the same number, laid out
// as %v lays out floating-point values ("1e+06", "123456", "1e-05", "0.0001").
std::string FormatFloatShortest(double d, bool float32 = false);

namespace fmt_detail {
void FormatList(FmtState& st, std::size_t n, const void* obj, void (*elem)(const void*, std::size_t, FmtState&));
}

template <class T>
void FmtArg::CustomThunk(const void* obj, FmtState& st) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (fmt_detail::HasFormatTo<T>::value) {
    v.FormatTo(st);
  } else if constexpr (fmt_detail::IsVector<T>::value) {
    fmt_detail::FormatList(st, v.size(), &v, [](const void* o, std::size_t i, FmtState& s) {
      FmtArg((*static_cast<const T*>(o))[i]).FormatTo(s);
    });
  } else if constexpr (fmt_detail::IsOptional<T>::value) {
    if (v) {
      FmtArg(*v).FormatTo(st);
    } else {
      st.out += "<nil>";
    }
  } else {  // map: map[k:v k:v]
    st.out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) st.out += ' ';
      first = false;
      FmtArg(k).FormatTo(st);
      st.out += ':';
      FmtArg(val).FormatTo(st);
    }
    st.out += ']';
  }
}

}  // namespace qm
