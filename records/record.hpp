// records/record.hpp
// The declaration of a record: its name and its fields in declared order,
// each with its JSON key, value type and presence. One declaration drives
// decoding (object and positional array forms, query strings) and encoding.
//
// A record is a plain struct whose members are named like the JSON keys. The
// struct itself knows nothing of JSON (the core owns the structs it works
// with); its description is found through the Describe trait, declared in
// namespace tarveno::records next to the struct or its alias:
//
//   struct ResetPinBody {
//       std::string pin;
//   };
//   TV_DESCRIBE(ResetPinBody)
//   // in a .cpp file, also in namespace tarveno::records:
//   TV_RECORD(ResetPinBody, TV_FIELD(pin, Required))
//
// Member types: std::string (text), double (number), bool, std::int64_t and
// std::uint64_t (integers of answers and query strings), std::vector<R> (list
// of records), each possibly wrapped in std::optional (none / null). A field
// with a default takes it from the member's initialiser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarveno::records {

enum class FieldType : std::uint8_t { Text, Number, Bool, Int, UInt, List };

enum class Presence : std::uint8_t {
    // Must be given: absent key is "missing field", a short array the length error.
    Required,
    // Absent key or null gives none; in the array form the element must stand (null allowed).
    Optional,
    // Absent key, null or an array that ends before it gives none.
    OptionalTail,
    // Absent key or an array that ends before it keeps the member's initial value; null is refused.
    Default,
};

struct RecordDesc;

struct FieldDesc {
    std::string_view key;
    FieldType type = FieldType::Text;
    Presence presence = Presence::Required;
    bool nullable = false;  // the member is a std::optional
    // Pointer to the member's value, creating the optional's value when needed.
    void* (*slot)(void* rec) = nullptr;
    // Pointer to the member's value, nullptr when the optional holds none.
    const void* (*get)(const void* rec) = nullptr;
    // Lists only: the element record and the vector operations.
    const RecordDesc& (*element)() = nullptr;
    void* (*push)(void* list) = nullptr;
    std::size_t (*size)(const void* list) = nullptr;
    const void* (*at)(const void* list, std::size_t i) = nullptr;
};

struct RecordDesc {
    std::string_view name;
    std::span<const FieldDesc> fields;
};

// The description of record T: specialised once per record by TV_DESCRIBE and
// defined by TV_RECORD. A type without one does not compile where it is
// decoded or encoded.
template <class T>
struct Describe;

template <class T>
const RecordDesc& desc_of() {
    return Describe<T>::desc();
}

namespace detail {

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
    using cls = C;
    using type = T;
};

template <class T>
struct optional_of {
    static constexpr bool value = false;
    using inner = T;
};
template <class T>
struct optional_of<std::optional<T>> {
    static constexpr bool value = true;
    using inner = T;
};

template <class T>
struct vector_of {
    static constexpr bool value = false;
};
template <class T>
struct vector_of<std::vector<T>> {
    static constexpr bool value = true;
    using elem = T;
};

template <class V>
constexpr FieldType type_of() {
    if constexpr (std::is_same_v<V, std::string>)
        return FieldType::Text;
    else if constexpr (std::is_same_v<V, double>)
        return FieldType::Number;
    else if constexpr (std::is_same_v<V, bool>)
        return FieldType::Bool;
    else if constexpr (std::is_same_v<V, std::int64_t>)
        return FieldType::Int;
    else if constexpr (std::is_same_v<V, std::uint64_t>)
        return FieldType::UInt;
    else {
        static_assert(vector_of<V>::value, "unsupported record member type");
        return FieldType::List;
    }
}

}  // namespace detail

template <auto M>
FieldDesc make_field(std::string_view key, Presence presence) {
    using C = typename detail::member_of<decltype(M)>::cls;
    using T = typename detail::member_of<decltype(M)>::type;
    using V = typename detail::optional_of<T>::inner;
    FieldDesc f;
    f.key = key;
    f.presence = presence;
    f.type = detail::type_of<V>();
    if constexpr (detail::optional_of<T>::value) {
        f.nullable = true;
        f.slot = [](void* r) -> void* {
            auto& o = static_cast<C*>(r)->*M;
            if (!o) o.emplace();
            return &*o;
        };
        f.get = [](const void* r) -> const void* {
            const auto& o = static_cast<const C*>(r)->*M;
            return o ? &*o : nullptr;
        };
    } else {
        f.slot = [](void* r) -> void* { return &(static_cast<C*>(r)->*M); };
        f.get = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*M); };
    }
    if constexpr (detail::vector_of<V>::value) {
        using E = typename detail::vector_of<V>::elem;
        f.element = &desc_of<E>;
        f.push = [](void* l) -> void* { return &static_cast<std::vector<E>*>(l)->emplace_back(); };
        f.size = [](const void* l) -> std::size_t { return static_cast<const std::vector<E>*>(l)->size(); };
        f.at = [](const void* l, std::size_t i) -> const void* {
            return &(*static_cast<const std::vector<E>*>(l))[i];
        };
    }
    return f;
}

}  // namespace tarveno::records

// Declares that Type is a record (in a header, in namespace tarveno::records).
#define TV_DESCRIBE(Type)                                    \
    template <>                                              \
    struct Describe<Type> {                                  \
        static const ::tarveno::records::RecordDesc& desc(); \
    };

// Defines the description of Type from its field list (in one .cpp file, in
// namespace tarveno::records).
#define TV_RECORD(Type, ...)                                                 \
    const ::tarveno::records::RecordDesc& Describe<Type>::desc() {           \
        using Self = Type;                                                   \
        using P = ::tarveno::records::Presence;                              \
        static const ::tarveno::records::FieldDesc fields[] = {__VA_ARGS__}; \
        static const ::tarveno::records::RecordDesc d{#Type, fields};        \
        return d;                                                            \
    }
#define TV_FIELD(name, presence) ::tarveno::records::make_field<&Self::name>(#name, P::presence)
