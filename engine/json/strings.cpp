// engine/json/strings.cpp: JSON strings: runs of plain ASCII copied whole,
// escapes decoded, raw UTF-8 checked, and \u surrogate pairs joined.
#include "engine/json/strings.hpp"

#include <cstdint>
#include <cstring>

#include "engine/utf8.hpp"

namespace corvanet::json {
namespace {

constexpr int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Does no range check of its own: unicode_escape hands on no surrogates and nothing above
// 0x10FFFF, and out must have room for four bytes. For example, 0x20AC takes the three-byte branch
// and becomes E2 82 AC.
std::size_t encode_utf8(std::uint32_t cp, unsigned char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// The four hex digits after "\u".
bool hex_escape(Cursor& c, std::uint32_t* out) {
    // Checked once for all four digits, so the loop can read without an end test. With fewer than
    // four bytes left the EOF error wins, even if one of them is not a hex digit.
    if (c.n - c.pos < 4) return c.fail_eof("EOF while parsing a string");
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i, ++c.pos) {
        const int digit = hex_value(c.s[c.pos]);
        if (digit < 0) return c.fail_at(c.pos, "invalid escape");
        cp = (cp << 4) | static_cast<std::uint32_t>(digit);
    }
    *out = cp;
    return true;
}

// The code point of a \u escape whose "\u" is behind the cursor, joining a
// leading surrogate with the trailing one that must follow it.
bool unicode_escape(Cursor& c, std::uint32_t* out) {
    std::uint32_t cp = 0;
    if (!hex_escape(c, &cp)) return false;
    // hex_escape has moved past the fourth digit, so c.pos - 1 puts the error on the escape's last
    // digit.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return c.fail_at(c.pos - 1, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (const char expected : {'\\', 'u'}) {
            if (c.at_end()) return c.fail_eof("EOF while parsing a string");
            if (c.s[c.pos] != expected) return c.fail_at(c.pos, "unexpected end of hex escape");
            ++c.pos;
        }
        std::uint32_t low = 0;
        if (!hex_escape(c, &low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return c.fail_at(c.pos - 1, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    *out = cp;
    return true;
}

}  // namespace

bool scan_string(Cursor& c, char* dest, std::size_t* length_out) {
    // The opening quote's position is kept for the length error, which is known only once the
    // whole string has been read.
    const std::size_t open = c.pos++;
    std::size_t length = 0;
    // The length grows whether or not dest is null, so the counting pass and the writing pass
    // follow the same path and agree on the size.
    auto put = [&](const void* bytes, std::size_t count) {
        if (dest != nullptr) std::memcpy(dest + length, bytes, count);
        length += count;
    };

    for (;;) {
        // The run may be empty, as between two escapes; put then adds nothing and the byte at the
        // cursor decides what follows.
        std::size_t run = c.pos;
        while (run < c.n && c.s[run] >= 0x20 && c.s[run] < 0x80 && c.s[run] != '"' && c.s[run] != '\\') ++run;
        put(c.s + c.pos, run - c.pos);
        c.pos = run;
        if (c.at_end()) return c.fail_eof("EOF while parsing a string");

        const unsigned char ch = c.s[c.pos];
        if (ch == '"') {
            ++c.pos;
            break;
        }
        if (ch < 0x20) return c.fail_at(c.pos, "control character (\\u0000-\\u001F) found while parsing a string");
        if (ch >= 0x80) {
            // The step is given only the bytes that remain, and a valid sequence is copied as it
            // stands, without being decoded and encoded again.
            const Utf8Step step = utf8_step(c.s + c.pos, c.n - c.pos);
            if (!step.valid) return c.fail_at(c.pos, "invalid unicode code point");
            put(c.s + c.pos, step.length);
            c.pos += step.length;
            continue;
        }

        // A backslash.
        ++c.pos;
        if (c.at_end()) return c.fail_eof("EOF while parsing a string");
        unsigned char plain = 0;
        // The cursor moves past the escape letter before the switch: the 'u' case needs it on the
        // first hex digit, and the default case steps back one to report the letter.
        switch (c.s[c.pos++]) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!unicode_escape(c, &cp)) return false;
                unsigned char encoded[4];
                // Both arguments are evaluated before put runs, so encoded is filled by the time
                // it is copied. The continue resumes the outer loop and skips the one-byte put
                // below.
                put(encoded, encode_utf8(cp, encoded));
                continue;
            }
            default:
                return c.fail_at(c.pos - 1, "invalid escape");
        }
        put(&plain, 1);
    }

    // The limit applies to the unescaped size, so a string whose source text is longer can still
    // pass. On failure *length_out is left untouched.
    if (length > max_count) return c.fail_at(open, "string too long");
    *length_out = length;
    return true;
}

}  // namespace corvanet::json
