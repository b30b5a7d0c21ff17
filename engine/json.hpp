// engine/json.hpp: the reader for the weights file's JSON header. It parses
// one JSON text whose root is an object into insertion-ordered objects, and
// tells unsigned integers apart from every other number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "errors.hpp"

namespace corvanet::json {

// Objects and arrays nest at most this deep; the root object is level 1.
inline constexpr std::size_t max_depth = 127;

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

// Owns every value, member and string of one parse.
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // Always of Kind::Object.
    const Value& root() const noexcept { return root_; }

private:
    friend class Parser;
    struct Arena;
    Document();
    std::unique_ptr<Arena> arena_;
    Value root_;
};

// Refuses malformed JSON, a root that is not an object, anything but
// whitespace after the root, empty text, strings that are not valid UTF-8 and
// nesting deeper than max_depth. Every fault carries its line and column.
std::expected<Document, JsonError> parse(std::string_view text);

}  // namespace corvanet::json
