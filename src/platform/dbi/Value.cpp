/*
 * Prints bind arguments and row values as text, and reduces them to the seven basic kinds of
 * ValueConverter. Both jobs visit the variant inside a Value and choose a branch per alternative
 * at compile time; plain numbers and text go on to FmtArg, while times, absent values and shared
 * pointers are handled here. Conversion gives a new Value, or an Error that names the refused kind
 * through TypeName. That name comes from a table indexed by Kind, so enum, variant and table have
 * to keep one order.
 */
#include "platform/dbi/Value.h"

#include <ctime>
#include <limits>

#include "platform/Format.h"

namespace qm::dbi {
namespace {

// Indexed by the numeric value of Kind, so position matters: Kind::Int64 is 5 and picks "int64". A
// new kind needs its name at the same place as its enumerator.
constexpr std::string_view kKindNames[] = {
    "null",          "bool",           "int8",           "int16",          "int32",
    "int64",         "int",            "uint8",          "uint16",         "uint32",
    "uint64",        "uint",           "float32",        "float64",        "text",
    "bytes",         "raw bytes",      "time",           "nullable text",  "nullable int64",
    "nullable int32", "nullable int16", "nullable byte",  "nullable float64", "nullable bool",
    "nullable time", "batch",          "named batch",    "object",         "any",
};
// Any is the last enumerator, so a missing or surplus name stops the build. Two names in swapped
// places would still compile.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(Kind::Any) + 1);

void FormatTime(FmtState& st, const Time& t) {
  const auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Integer division truncates toward zero, so a time before 1970 can leave a negative remainder;
  // borrowing a second makes it positive. For -1 ns, secs 0 and frac -1 become -1 and 999999999,
  // printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&tt, &tm)) {
    // gmtime_r fails when the year does not fit into tm; the raw nanosecond count is printed then.
    Appendf(st.out, "%v", ns);
    return;
  }
  // tm counts years from 1900 and months from 0. The fraction is padded to nine digits: 5 ns shows
  // as .000000005.
  Appendf(st.out, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
          tm.tm_min, tm.tm_sec, frac);
}

template <class T>
void FormatNullable(FmtState& st, const Nullable<T>& n) {
  // The flag alone decides: an invalid value that still holds 7 prints as <nil>.
  if (!n.valid) {
    st.out += "<nil>";
  } else if constexpr (std::is_same_v<T, Time>) {
    FormatTime(st, n.value);
  } else {
    FmtArg(n.value).FormatTo(st);
  }
}

class BasicConverter final : public ValueConverter {
 public:
  qm::Result<Value> ConvertValue(const Value& v) const override {
    return std::visit(
        [&](const auto& x) -> qm::Result<Value> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, bool> ||
                        std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                        std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, Time>) {
            return v;
          } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                               std::is_same_v<T, std::int32_t>) {
            // The cast selects the Int64 alternative; without it the result would keep its narrow
            // kind.
            return Value(static_cast<std::int64_t>(x));
          } else if constexpr (std::is_same_v<T, NativeInt>) {
            return Value(x.value);
          } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                               std::is_same_v<T, std::uint32_t>) {
            return Value(static_cast<std::int64_t>(x));
          } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, NativeUint>) {
            std::uint64_t u;
            if constexpr (std::is_same_v<T, NativeUint>) {
              u = x.value;
            } else {
              u = x;
            }
            // Compared as unsigned, before the cast: 9223372036854775807 passes, while
            // 9223372036854775808 is refused instead of turning negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              return Error::New(Sprintf("dbi: %v value %v is beyond the int64 range", v.TypeName(), u));
            }
            return Value(static_cast<std::int64_t>(u));
          } else if constexpr (std::is_same_v<T, float>) {
            return Value(static_cast<double>(x));
          } else if constexpr (std::is_same_v<T, RawBytes>) {
            return Value(x.bytes);
          } else if constexpr (std::is_same_v<T, Nullable<std::int32_t>> || std::is_same_v<T, Nullable<std::int16_t>> ||
                               std::is_same_v<T, Nullable<std::uint8_t>>) {
            // An absent value becomes the null Value, not a zero.
            return x.valid ? Value(static_cast<std::int64_t>(x.value)) : Value();
          } else if constexpr (std::is_same_v<T, Nullable<std::string>> || std::is_same_v<T, Nullable<std::int64_t>> ||
                               std::is_same_v<T, Nullable<double>> || std::is_same_v<T, Nullable<bool>> ||
                               std::is_same_v<T, Nullable<Time>>) {
            return x.valid ? Value(x.value) : Value();
          } else {
            // Both batch kinds and objects end here, even when their pointer is null. For an
            // object the message carries its own TypeName.
            return Error::New(Sprintf("dbi: values of kind %v cannot be converted", v.TypeName()));
          }
        },
        v.storage());
  }
};

}  // namespace

std::string_view KindName(Kind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A Kind cast from an out-of-range number gets "unknown" instead of a read past the table.
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view("unknown");
}

std::string Value::TypeName() const {
  // An empty ObjectRef has nothing to ask, so it falls through to the kind's name, "object".
  if (const ObjectRef* obj = Get<ObjectRef>(); obj && *obj) return (*obj)->TypeName();
  return std::string(KindName(kind()));
}

void Value::FormatTo(FmtState& st) const {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          st.out += "<nil>";
        } else if constexpr (std::is_same_v<T, NativeInt> || std::is_same_v<T, NativeUint>) {
          FmtArg(x.value).FormatTo(st);
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t>) {
          // Numbers, not characters.
          FmtArg(static_cast<int>(x)).FormatTo(st);
        } else if constexpr (std::is_same_v<T, Time>) {
          FormatTime(st, x);
        } else if constexpr (std::is_same_v<T, RawBytes>) {
          FmtArg(x.bytes).FormatTo(st);
        } else if constexpr (std::is_same_v<T, Nullable<std::string>> || std::is_same_v<T, Nullable<std::int64_t>> ||
                             std::is_same_v<T, Nullable<std::int32_t>> || std::is_same_v<T, Nullable<std::int16_t>> ||
                             std::is_same_v<T, Nullable<std::uint8_t>> || std::is_same_v<T, Nullable<double>> ||
                             std::is_same_v<T, Nullable<bool>> || std::is_same_v<T, Nullable<Time>>) {
          if constexpr (std::is_same_v<T, Nullable<std::uint8_t>>) {
            // Widened to int so that the byte prints as a number, as the plain byte does above.
            FormatNullable(st, Nullable<int>{x.value, x.valid});
          } else {
            FormatNullable(st, x);
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Batch>> || std::is_same_v<T, std::shared_ptr<NamedBatch>>) {
          // A batch Value may hold a null pointer; IsNull is false for it, yet it prints as <nil>.
          if (!x) {
            st.out += "<nil>";
          } else {
            FmtArg(*x).FormatTo(st);
          }
        } else if constexpr (std::is_same_v<T, ObjectRef>) {
          st.out += x ? x->String() : std::string("<nil>");
        } else {
          FmtArg(x).FormatTo(st);
        }
      },
      v_);
}

void NamedValue::FormatTo(FmtState& st) const {
  // Ordinal 2 with the text x prints as {2 x}; with the name id it prints as {2 id x}.
  if (name.empty()) {
    Appendf(st.out, "{%v %v}", ordinal, value);
  } else {
    Appendf(st.out, "{%v %v %v}", ordinal, name, value);
  }
}

// The static is initialised once, even when first calls race, and the converter has no state, so
// callers can share the one instance.
const ValueConverter& DefaultConverter() {
  static const BasicConverter& converter = *new BasicConverter;  // never destroyed: calls may convert at exit
  return converter;
}

}  // namespace qm::dbi
