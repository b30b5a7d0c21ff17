// fuzz/json_fuzz.cpp: libFuzzer target for the header's JSON reader. Every
// input must parse or fail with a located fault; a parsed document is walked
// whole and checked against what the reader promises about it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alloc_peak.hpp"
#include "engine/json/document.hpp"

namespace {

using corvanet::json::Kind;
using corvanet::json::Value;

[[noreturn]] void broken() { std::abort(); }

// A parsed value takes about 16 bytes and the shortest array item two input bytes;
// with growth by doubling that is at most 16 bytes per input byte. Anything
// beyond this is a size taken on trust from the input.
constexpr std::size_t bytes_per_input_byte = 24;
constexpr std::size_t fixed_allowance = 64 * 1024;

// An independent UTF-8 check: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) { ++i; continue; }
        if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
        else return false;
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

volatile std::size_t sink;

void walk(const Value& v, std::size_t depth) {
    switch (v.kind()) {
        case Kind::Null:
        case Kind::Number:
            break;
        case Kind::Bool:
            sink = sink + v.as_bool();
            break;
        case Kind::UInt:
            sink = sink + static_cast<std::size_t>(v.as_uint());
            break;
        case Kind::String: {
            const std::string_view s = v.as_string();
            if (!valid_utf8(s)) broken();
            for (const char c : s) sink = sink + static_cast<unsigned char>(c);
            break;
        }
        case Kind::Array:
            if (depth + 1 > corvanet::json::max_depth) broken();
            for (const Value& item : v.items()) walk(item, depth + 1);
            break;
        case Kind::Object: {
            if (depth + 1 > corvanet::json::max_depth) broken();
            const auto members = v.members();
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (!valid_utf8(members[i].key)) broken();
                // Keys are distinct and find() lands on the member itself.
                if (v.find(members[i].key) != &members[i].value) broken();
                for (std::size_t j = 0; j < i && members.size() <= 64; ++j) {
                    if (members[j].key == members[i].key) broken();
                }
                walk(members[i].value, depth + 1);
            }
            break;
        }
        default:
            broken();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::AllocPeak::start();
    auto document = corvanet::json::parse(text);
    const std::size_t peak = fuzz::AllocPeak::stop();
    if (peak > bytes_per_input_byte * size + fixed_allowance) broken();
    if (!document) {
        const auto& error = document.error();
        if (!error.line || !error.column || *error.line == 0) broken();
        if (error.display().empty()) broken();
        return 0;
    }
    const Value& root = document->root();
    if (root.kind() != Kind::Object) broken();
    walk(root, 0);
    // Moving the document keeps its values valid.
    corvanet::json::Document moved = std::move(*document);
    walk(moved.root(), 0);
    return 0;
}
