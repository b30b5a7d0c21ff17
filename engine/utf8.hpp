// engine/utf8.hpp: one step through UTF-8 text, shared by the JSON reader
// (which refuses ill-formed text) and the error texts (which replace it).
#pragma once

#include <cstddef>

namespace corvanet {

struct Utf8Step {
    std::size_t length;  // bytes of the sequence, or of its maximal ill-formed prefix
    bool valid;
};

// The sequence at s (available > 0 bytes). Overlong forms, encoded
// surrogates and code points past U+10FFFF are ill-formed.
inline Utf8Step utf8_step(const unsigned char* s, std::size_t available) noexcept {
    const unsigned char lead = s[0];
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (i >= available || s[i] < lo || s[i] > hi) return {i, false};
    }
    return {length, true};
}

}  // namespace corvanet
