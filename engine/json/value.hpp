// engine/json/value.hpp: a parsed JSON value and an object's member, as the
// reader hands them out. Both point into the Document that made them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace corvanet::json {

enum class Kind : std::uint8_t {
    Null,
    Bool,
    UInt,    // an integer literal without sign, fraction or exponent, at most 2^64 - 1
    Number,  // any other number; its value is not kept, nothing here needs it
    String,
    Array,
    Object,
};

struct Member;

// A parsed value. It points into the Document that made it and lives as long
// as that Document.
class Value {
public:
    Kind kind() const noexcept { return kind_; }
    bool as_bool() const noexcept { return bool_; }             // Kind::Bool
    std::uint64_t as_uint() const noexcept { return uint_; }    // Kind::UInt
    std::string_view as_string() const noexcept {               // Kind::String
        return {chars_, size_};
    }
    std::span<const Value> items() const noexcept {             // Kind::Array
        return {items_, size_};
    }
    // Kind::Object: one member per distinct key, at the position of the key's
    // first occurrence, holding the value of its last occurrence.
    std::span<const Member> members() const noexcept;
    // Kind::Object: the member's value, or nullptr.
    const Value* find(std::string_view key) const noexcept;

private:
    friend class Parser;
    Kind kind_ = Kind::Null;
    std::uint32_t size_ = 0;
    union {
        bool bool_;
        std::uint64_t uint_;
        const char* chars_;
        const Value* items_;
        const Member* members_;
    };

public:
    Value() noexcept : uint_(0) {}
};

struct Member {
    std::string_view key;
    Value value;
};

inline std::span<const Member> Value::members() const noexcept { return {members_, size_}; }

}  // namespace corvanet::json
