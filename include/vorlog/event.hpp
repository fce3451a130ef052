// vorlog typed events for C++: the macros of event.h on a variadic template
// that deduces each field's type at compile time.
//
//   VORLOG_EVENT(provider, "work.done", VORLOG_LEVEL_INFORMATION, "item", id, "label", name);
//
// Values: any integer type of 8 to 64 bits, bool, float and double, const
// char* and std::string / std::string_view (UTF-8), VorlogBytes, VorlogGuid
// (by value or pointer), and any other pointer (recorded as its address).
// Up to VORLOG_MAX_FIELDS fields, of at most VORLOG_MAX_TYPED_FIELD_BYTES
// together (see event.h).
#ifndef VORLOG_EVENT_HPP
#define VORLOG_EVENT_HPP

#if __cplusplus < 201703L
#error "vorlog/event.hpp (and vorlog/event.h in C++) needs C++17 or later: compile with -std=c++17"
#endif

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorlog/event.h"

namespace vorlog {
namespace detail {

// Picks the wire type of a field from the C++ type alone, after dropping a reference and top-level
// const or volatile. The order of the branches matters: bool is also an integral type, and char
// and VorlogGuid pointers are also pointers, so each must be tested before the general case that
// would swallow it. SetField repeats these distinctions and has to be kept in step.
template <typename T>
constexpr std::uint8_t FieldTypeOf() {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, bool>) {
        return VORLOG_FIELD_BOOL;
    } else if constexpr (std::is_integral_v<U>) {
        static_assert(sizeof(U) <= 8, "integers of up to 64 bits");
        constexpr std::uint8_t base = sizeof(U) == 1 ? VORLOG_FIELD_INT8
                                      : sizeof(U) == 2 ? VORLOG_FIELD_INT16
                                      : sizeof(U) == 4 ? VORLOG_FIELD_INT32
                                                       : VORLOG_FIELD_INT64;
        // The unsigned type is taken to be numbered one above the signed type of the same width,
        // so a uint16_t yields VORLOG_FIELD_INT16 + 1. A plain char follows the platform's
        // signedness and is recorded as a number, not as text.
        return std::is_signed_v<U> ? base : static_cast<std::uint8_t>(base + 1);
    } else if constexpr (std::is_floating_point_v<U>) {
        // A float is widened to double and a long double is narrowed to it, in SetField.
        return VORLOG_FIELD_DOUBLE;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                         std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return VORLOG_FIELD_STRING;
    } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
        // Values arrive by const reference, so a string literal keeps its array type here and does
        // not decay to a pointer.
        return VORLOG_FIELD_STRING;
    } else if constexpr (std::is_same_v<U, VorlogBytes>) {
        return VORLOG_FIELD_BYTES;
    } else if constexpr (std::is_same_v<U, VorlogGuid> || std::is_same_v<U, const VorlogGuid*> ||
                         std::is_same_v<U, VorlogGuid*>) {
        return VORLOG_FIELD_GUID;
    } else if constexpr (std::is_pointer_v<U>) {
        return VORLOG_FIELD_POINTER;
    } else {
        // The condition depends on U, so it fails only when this branch is instantiated, for
        // example for an enum, nullptr or an unrelated struct.
        static_assert(sizeof(U) == 0, "no vorlog field type for this value");
        return 0;
    }
}

template <typename T>
inline void SetField(VorlogFieldSlot* s, VorlogEventDataDescriptor* d, const T& x) {
    constexpr std::uint8_t type = FieldTypeOf<T>();
    using U = std::remove_cv_t<T>;
    if constexpr (type == VORLOG_FIELD_BOOL) {
        VorlogFieldInt(s, d, x ? 1 : 0, 1);
    } else if constexpr (std::is_integral_v<U>) {
        VorlogFieldInt(s, d, static_cast<std::uint64_t>(x), sizeof(U));
    } else if constexpr (type == VORLOG_FIELD_DOUBLE) {
        VorlogFieldDouble(s, d, static_cast<double>(x));
    } else if constexpr (std::is_array_v<U>) {
        VorlogFieldSized(s, d, x, VorlogBoundedLength(x, sizeof(U)));
    } else if constexpr (type == VORLOG_FIELD_STRING && std::is_pointer_v<U>) {
        VorlogFieldString(s, d, x);
    } else if constexpr (type == VORLOG_FIELD_STRING) {
        VorlogFieldSized(s, d, x.data(), x.size());
    } else if constexpr (type == VORLOG_FIELD_BYTES) {
        VorlogFieldBytes(s, d, x);
    } else if constexpr (std::is_same_v<U, VorlogGuid>) {
        VorlogFieldGuid(s, d, &x);
    } else if constexpr (type == VORLOG_FIELD_GUID) {
        VorlogFieldGuid(s, d, x);
    } else {
        VorlogFieldPointer(s, d, reinterpret_cast<const void*>(x));
    }
}

// Storage for one event's fields: field i owns slots[i], data[2 * i] and data[2 * i + 1], so three
// fields use data[0] to data[5]. An event without fields still gets one element, because a
// zero-length array is not valid C++.
template <std::size_t N>
struct Values {
    VorlogFieldSlot slots[N > 0 ? N : 1];
    VorlogEventDataDescriptor data[N > 0 ? 2 * N : 1];
};

template <std::size_t N>
inline void FillValues(Values<N>&, std::size_t) {}

// Takes one name and value off the pack per step until the overload above ends the recursion. The
// name is ignored here because the schema already carries it.
template <std::size_t N, typename V, typename... Rest>
inline void FillValues(Values<N>& f, std::size_t i, const char*, const V& value, const Rest&... rest) {
    SetField(&f.slots[i], &f.data[2 * i], value);
    FillValues(f, i + 1, rest...);
}

template <std::size_t N>
inline void FillSchema(const char**, std::uint8_t*, std::size_t) {}

// Walks the same pairs as FillValues, but uses each value only for its type. N appears in no
// parameter, so each call must spell it out.
template <std::size_t N, typename V, typename... Rest>
inline void FillSchema(const char** names, std::uint8_t* types, std::size_t i, const char* name, const V&,
                       const Rest&... rest) {
    names[i] = name;
    types[i] = FieldTypeOf<V>();
    FillSchema<N>(names, types, i + 1, rest...);
}

// The call site's first event registers its schema; later ones only read the id.
template <std::size_t N, typename... Pairs>
__attribute__((noinline, cold)) std::uint32_t RegisterSite(std::uint32_t* site, const char* name,
                                                          const Pairs&... pairs) {
    const char* names[N > 0 ? N : 1];
    std::uint8_t types[N > 0 ? N : 1];
    FillSchema<N>(names, types, 0, pairs...);
    const VorlogEventSchema schema{name, static_cast<std::uint32_t>(N), names, types};
    std::uint32_t id = 0;
    const std::uint32_t err = VorlogEventSchemaRegister(&schema, &id);
    // The id is stored only on success; after a failure the site stays 0 and its next event tries
    // to register again.
    if (err == 0) __atomic_store_n(site, id, __ATOMIC_RELAXED);
    return err;
}

}  // namespace detail

// The body of VORLOG_EVENT: `pairs` alternate field names and values.
template <typename... Pairs>
inline std::uint32_t WriteEvent(const VorlogProvider& provider, std::uint32_t* site, const char* name,
                                std::uint8_t level, std::uint8_t opcode, const Pairs&... pairs) {
    static_assert(sizeof...(Pairs) % 2 == 0, "fields come as name, value pairs");
    constexpr std::size_t n = sizeof...(Pairs) / 2;
    static_assert(n <= VORLOG_MAX_FIELDS, "too many fields");
    std::uint32_t id = __atomic_load_n(site, __ATOMIC_RELAXED);
    // Zero marks a site without a registered schema. If registration fails, its error is returned
    // and no event is written.
    if (id == 0) {
        if (const std::uint32_t err = detail::RegisterSite<n>(site, name, pairs...); err != 0) return err;
        id = __atomic_load_n(site, __ATOMIC_RELAXED);
    }
    detail::Values<n> f;
    detail::FillValues(f, 0, pairs...);
    // Zero initialisation leaves Keyword at 0, which passes whatever keywords the session enabled.
    VorlogEventDescriptor d{};
    d.Level = level;
    d.Opcode = opcode;
    // The count is in descriptors, two per field, so three fields pass 6. They may point into the
    // caller's arguments, whose temporaries live until the full call expression ends, after this
    // write.
    return VorlogEventWriteTyped(provider.Handle, &d, id, static_cast<std::uint32_t>(2 * n), f.data);
}

}  // namespace vorlog

namespace vorlog::detail {
// The macros' order of arguments: the opcode comes before the name.
template <typename... Pairs>
inline std::uint32_t WriteEventAt(const VorlogProvider& provider, std::uint32_t* site, std::uint8_t opcode,
                                  const char* name, std::uint8_t level, const Pairs&... pairs) {
    return WriteEvent(provider, site, name, level, opcode, pairs...);
}
}  // namespace vorlog::detail

// The name and level travel in __VA_ARGS__ (__VA_OPT__ is C++20 only); the
// level is taken out of them for the enabled check.
#define VORLOG__LEVEL_OF(...) VORLOG__LEVEL_OF_(__VA_ARGS__, 0)
#define VORLOG__LEVEL_OF_(name, level, ...) (level)

#define VORLOG_EVENT(provider, ...) VORLOG_EVENT_OPCODE(provider, VORLOG_OPCODE_INFO, __VA_ARGS__)

#define VORLOG_EVENT_OPCODE(provider, opcode, ...)                                                   \
    do {                                                                                           \
        if (VorlogProviderStateEnabled(&(provider).State, VORLOG__LEVEL_OF(__VA_ARGS__), 0)) {     \
            static std::uint32_t vorlog_site_ = 0;                                                 \
            ::vorlog::detail::WriteEventAt((provider), &vorlog_site_, (opcode), __VA_ARGS__);      \
        }                                                                                          \
    } while (0)

#endif  // VORLOG_EVENT_HPP
