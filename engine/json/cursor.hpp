// engine/json/cursor.hpp: the JSON reader's place in the text and its one
// fault, shared by the parts of the grammar (json.cpp, json_strings.cpp,
// json_numbers.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/errors.hpp"

namespace corvanet::json {

// Sizes are held in 32 bits inside a Value.
inline constexpr std::size_t max_count = std::numeric_limits<std::uint32_t>::max();

constexpr bool is_whitespace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// The scanners advance pos and, at the first fault, record it and return
// false; nothing after a fault reads the cursor but error().
class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept
        : s(reinterpret_cast<const unsigned char*>(text.data())), n(text.size()) {}

    bool at_end() const noexcept { return pos == n; }
    void skip_whitespace() noexcept {
        while (pos < n && is_whitespace(s[pos])) ++pos;
    }
    // The byte at offset is at fault.
    bool fail_at(std::size_t offset, std::string_view description) noexcept {
        fault_ = description;
        fault_at_ = offset;
        return false;
    }
    // The text ended too early.
    bool fail_eof(std::string_view description) noexcept {
        fault_ = description;
        fault_at_ = n == 0 ? 0 : n - 1;
        return false;
    }

    // A fault is placed at its byte: the line is 1 + the line feeds before
    // it, the column its 1-based place in that line. A text that ends too
    // early is faulted at its last byte; an empty one at line 1 column 0.
    JsonError error() const {
        if (n == 0) return JsonError{std::string(fault_), 1, 0};
        std::uint64_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < fault_at_; ++i) {
            if (s[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return JsonError{std::string(fault_), line, std::uint64_t{fault_at_ - line_start + 1}};
    }

    const unsigned char* s;  // the text
    std::size_t n;           // its length
    std::size_t pos = 0;     // the next byte to read

private:
    std::string_view fault_;
    std::size_t fault_at_ = 0;  // offset of the faulty byte
};

}  // namespace corvanet::json
