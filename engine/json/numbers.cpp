// engine/json/numbers.cpp: the JSON number grammar. Every number is
// validated; only an unsigned integer's value is computed, with overflow
// checked, since nothing in a header needs any other.
#include "engine/json/numbers.hpp"

namespace corvanet::json {

// The caller must have the cursor on a readable byte, because the first test reads it without an
// end check; *out is written only on success.
bool scan_number(Cursor& c, ScannedNumber* out) {
    const bool negative = c.s[c.pos] == '-';
    if (negative) ++c.pos;
    if (c.at_end()) return c.fail_eof("EOF while parsing a value");

    std::uint64_t magnitude = 0;
    bool fits = true;
    if (c.s[c.pos] == '0') {
        ++c.pos;
        // A leading zero stands alone: "0.5" and "0e1" go on, "01" fails at the 1.
        if (!c.at_end() && is_digit(c.s[c.pos])) return c.fail_at(c.pos, "invalid number");
    } else if (is_digit(c.s[c.pos])) {
        for (; !c.at_end() && is_digit(c.s[c.pos]); ++c.pos) {
            const std::uint64_t digit = c.s[c.pos] - '0';
            // After an overflow fits stays false and the arithmetic is skipped, but the loop still
            // consumes the digits. For 18446744073709551616 the last multiplication fits and
            // adding the 6 overflows.
            fits = fits && !__builtin_mul_overflow(magnitude, 10, &magnitude) &&
                   !__builtin_add_overflow(magnitude, digit, &magnitude);
        }
    } else {
        return c.fail_at(c.pos, "invalid number");
    }

    bool integral = true;
    // A fraction or exponent needs at least one digit, so "1." ends in the EOF error and "1.x"
    // fails at the x.
    auto digits = [&]() {
        if (c.at_end()) return c.fail_eof("EOF while parsing a value");
        if (!is_digit(c.s[c.pos])) return c.fail_at(c.pos, "invalid number");
        while (!c.at_end() && is_digit(c.s[c.pos])) ++c.pos;
        return true;
    };
    if (!c.at_end() && c.s[c.pos] == '.') {
        ++c.pos;
        integral = false;
        if (!digits()) return false;
    }
    if (!c.at_end() && (c.s[c.pos] == 'e' || c.s[c.pos] == 'E')) {
        ++c.pos;
        integral = false;
        if (!c.at_end() && (c.s[c.pos] == '+' || c.s[c.pos] == '-')) ++c.pos;
        if (!digits()) return false;
    }

    out->is_uint = !negative && integral && fits;
    out->value = out->is_uint ? magnitude : 0;
    return true;
}

}  // namespace corvanet::json
