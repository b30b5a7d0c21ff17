// engine/json/document.hpp: the reader for the weights file's JSON header. It parses
// one JSON text whose root is an object into insertion-ordered objects, and
// tells unsigned integers apart from every other number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "engine/errors.hpp"
#include "engine/json/value.hpp"

namespace corvanet::json {

// Objects and arrays nest at most this deep; the root object is level 1.
inline constexpr std::size_t max_depth = 127;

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
