// engine/json/numbers.hpp: JSON numbers, validated; only an unsigned
// integer keeps its value.
#pragma once

#include <cstdint>

#include "engine/json/cursor.hpp"

namespace corvanet::json {

struct ScannedNumber {
    bool is_uint = false;     // no sign, fraction or exponent, and at most 2^64 - 1
    std::uint64_t value = 0;  // when is_uint
};

// Reads the number that starts at the cursor (on '-' or a digit).
bool scan_number(Cursor& cursor, ScannedNumber* out);

}  // namespace corvanet::json
