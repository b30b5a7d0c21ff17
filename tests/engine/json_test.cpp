// The header's JSON reader: what it refuses and where, how it classifies
// numbers, decodes strings and merges repeated keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/json/document.hpp"

namespace corvanet::json {
namespace {

using namespace std::string_literals;

// Display text of the fault, or "ok".
std::string outcome(std::string_view text) {
    // Success and failure both become one string, so a table can compare them in a single step and
    // a text that wrongly parses shows up as "ok".
    auto doc = parse(text);
    return doc ? "ok"s : doc.error().display();
}

// Tests of single values wrap them in an object with one member, because the root may not be
// anything else. The reference points into doc, which must outlive it.
const Value& only_value(const Document& doc) {
    EXPECT_EQ(doc.root().members().size(), 1u);
    return doc.root().members()[0].value;
}

// The text is a std::string and not a C string, so cases with a NUL byte keep everything after it.
struct FaultCase {
    std::string text;
    std::string expected;
};

// A wrong byte is placed at its own column, counted from 1. When the input ends too early, the
// place is that of the last byte read, so an empty text is at column 0 and "{" at column 1.
TEST(JsonFaults, DescriptionAndPlace) {
    const std::vector<FaultCase> cases = {
        // empty and not an object
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
        {"[1]", "root of the header must be an object at line 1 column 1"},
        {"  null", "root of the header must be an object at line 1 column 3"},
        {"\"s\"", "root of the header must be an object at line 1 column 1"},
        {"42", "root of the header must be an object at line 1 column 1"},
        {"true", "root of the header must be an object at line 1 column 1"},
        {"false", "root of the header must be an object at line 1 column 1"},
        {"-1", "root of the header must be an object at line 1 column 1"},
        {"[]", "root of the header must be an object at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"\f{}", "expected value at line 1 column 1"},
        // objects
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        // arrays
        {"{\"a\":[", "EOF while parsing a list at line 1 column 6"},
        {"{\"a\":[ ", "EOF while parsing a list at line 1 column 7"},
        {"{\"a\":[1", "EOF while parsing a list at line 1 column 7"},
        {"{\"a\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"a\":[1,]}", "trailing comma at line 1 column 9"},
        {"{\"a\":[,1]}", "expected value at line 1 column 7"},
        // after the root
        {"{}x", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}\0\0"s, "trailing characters at line 1 column 3"},
        {"{}\f", "trailing characters at line 1 column 3"},
        // literals and numbers
        {"{\"a\":nul}", "expected ident at line 1 column 9"},
        {"{\"a\":tru", "EOF while parsing a value at line 1 column 8"},
        {"{\"a\":True}", "expected value at line 1 column 6"},
        {"{\"a\":01}", "invalid number at line 1 column 7"},
        {"{\"a\":-}", "invalid number at line 1 column 7"},
        {"{\"a\":-", "EOF while parsing a value at line 1 column 6"},
        {"{\"a\":1.}", "invalid number at line 1 column 8"},
        {"{\"a\":.5}", "expected value at line 1 column 6"},
        {"{\"a\":1e}", "invalid number at line 1 column 8"},
        {"{\"a\":1e+", "EOF while parsing a value at line 1 column 8"},
        {"{\"a\":+1}", "expected value at line 1 column 6"},
        {"{\"a\":NaN}", "expected value at line 1 column 6"},
        // strings
        {"{\"a\":\"abc", "EOF while parsing a string at line 1 column 9"},
        {"{\"a\":\"\\x\"}", "invalid escape at line 1 column 8"},
        {"{\"a\":\"\\", "EOF while parsing a string at line 1 column 7"},
        {"{\"a\":\"\\u12G4\"}", "invalid escape at line 1 column 11"},
        {"{\"a\":\"\\u12\"}", "invalid escape at line 1 column 11"},
        {"{\"a\":\"\\u12", "EOF while parsing a string at line 1 column 10"},
        {"{\"a\":\"\\uDC00\"}", "lone trailing surrogate in hex escape at line 1 column 12"},
        {"{\"a\":\"\\uD800\"}", "unexpected end of hex escape at line 1 column 13"},
        {"{\"a\":\"\\uD800\\n\"}", "unexpected end of hex escape at line 1 column 14"},
        {"{\"a\":\"\\uD800", "EOF while parsing a string at line 1 column 12"},
        {"{\"a\":\"\\uD800\\", "EOF while parsing a string at line 1 column 13"},
        {"{\"a\":\"\\uD800\\u00", "EOF while parsing a string at line 1 column 16"},
        {"{\"a\":\"\\uD800\\u0041\"}", "lone leading surrogate in hex escape at line 1 column 18"},
        {"{\"a\":\"\\uD800\\uD800\"}", "lone leading surrogate in hex escape at line 1 column 18"},
        {"{\"a\":\"\\uD800\\uDBFF\"}", "lone leading surrogate in hex escape at line 1 column 18"},
        {"{\"a\":\"\\uD800\\uE000\"}", "lone leading surrogate in hex escape at line 1 column 18"},
        {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"a\":\"\0\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"a\":\"\t\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        // a raw line feed is placed at the end of its own line
        {"{\"a\":\"\n\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        // lines and columns count from 1, columns restart after each line feed
        {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        {"{\r\n\"a\":1,\r\n\"b\" 2}", "expected `:` at line 3 column 5"},
        {"{\n", "EOF while parsing an object at line 1 column 2"},
        // a header that starts with a line break; CR LF is one break, a
        // lone CR none
        {"\n{\"a\" 1}", "expected `:` at line 2 column 6"},
        {"\r\n{\"a\" 1}", "expected `:` at line 2 column 6"},
        {"\n\n{\"a\":1,\n\"b\" 2}", "expected `:` at line 4 column 5"},
        {"\r{\"a\" 1}", "expected `:` at line 1 column 7"},
        {"\n", "EOF while parsing a value at line 1 column 1"},
        {"\n\n{", "EOF while parsing an object at line 3 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.text), c.expected) << "text: " << c.text;
    }
}

TEST(JsonFaults, InvalidUtf8InStringsAndKeys) {
    // Each sequence breaks one rule of UTF-8, so a decoder that merely counts continuation bytes
    // would accept the overlong forms, the surrogate and the value past the range.
    const std::vector<std::string> bad = {
        "\xFF",              // never a lead byte
        "\x80",              // continuation without a lead
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong '/'
        "\xED\xA0\x80",      // encoded surrogate U+D800
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF5\x80\x80\x80",  // lead byte past the range
        "\xE2\x82",          // truncated by the closing quote
        "\xE2\x28\xA1",      // bad continuation
    };
    for (const auto& bytes : bad) {
        // The fault is placed at the sequence's first byte.
        EXPECT_EQ(outcome("{\"a\":\"x" + bytes + "\"}"), "invalid unicode code point at line 1 column 8")
            << ::testing::PrintToString(bytes);
        // Keys go through the same check as values. Only the brace and the quote come before the
        // sequence, hence column 3.
        EXPECT_EQ(outcome("{\"" + bytes + "\":1}"), "invalid unicode code point at line 1 column 3")
            << ::testing::PrintToString(bytes);
    }
    // Invalid bytes outside a string are not a value at all.
    EXPECT_EQ(outcome("{\"a\":\xFF}"), "expected value at line 1 column 6");
}

TEST(JsonStrings, EscapesAndUtf8AreDecoded) {
    // Each pair is a JSON literal, quotes included, and the bytes it must decode to. The pair D83D
    // DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, or F0 9F 98 80. Byte 0x7F may stand
    // unescaped, as only 0x00 to 0x1F are refused. The s suffix keeps the bytes after an embedded
    // NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        // two-byte encodings at the ends of their range and with the low
        // bits clear
        {R"("\u0080\u00e0\u0100\u07fe\u07FF")", "\xC2\x80\xC3\xA0\xC4\x80\xDF\xBE\xDF\xBF"},
        // three-byte encodings likewise, around the surrogates
        {R"("\u0800\u1000\ud7ff\ue000\ufffe\uFFFF")",
         "\xE0\xA0\x80\xE1\x80\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBE\xEF\xBF\xBF"},
        {R"("\u007f")", "\x7F"},
        {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},
        // spaces are ordinary characters
        {R"("hello world")", "hello world"},
        {R"(" ")", " "},
        {R"("  a  \n b ")", "  a  \n b "},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("a\u0000b")", "a\0b"s},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"\"\x7F\"", "\x7F"},
        {R"("")", ""},
    };
    for (const auto& [literal, decoded] : cases) {
        auto doc = parse("{\"k\":" + literal + "}");
        // An ASSERT, since *doc needs a value. The streamed error is evaluated only when the
        // assertion fails, so it is not asked of a successful result.
        ASSERT_TRUE(doc) << literal << ": " << doc.error().display();
        const Value& v = only_value(*doc);
        // The kind is settled first, so that as_string is not called on a value of another kind.
        ASSERT_EQ(v.kind(), Kind::String);
        EXPECT_EQ(v.as_string(), decoded) << literal;
    }
    // Keys are decoded the same way.
    for (const auto& [literal, decoded] : {std::pair{R"("\u00e9\n")", "\xC3\xA9\n"}, {R"("a key")", "a key"}}) {
        auto doc = parse(std::string("{") + literal + ": 1}");
        ASSERT_TRUE(doc) << literal << ": " << doc.error().display();
        EXPECT_EQ(doc->root().members()[0].key, decoded);
    }
}

// Only digits without sign, fraction or exponent, and no larger than 2^64 - 1, become UInt. Any
// other valid number is still accepted but as Number: one more than the maximum is not a fault,
// nor is 1e400, which no double can hold.
TEST(JsonNumbers, OnlyPlainIntegersInRangeAreUnsigned) {
    struct Case {
        std::string literal;
        Kind kind;
        // Read only for UInt cases; the zeros in the Number rows are fillers.
        std::uint64_t value;
    };
    const std::vector<Case> cases = {
        {"0", Kind::UInt, 0},
        {"7", Kind::UInt, 7},
        {"18446744073709551615", Kind::UInt, UINT64_MAX},
        {"18446744073709551616", Kind::Number, 0},
        {"99999999999999999999", Kind::Number, 0},
        {"-0", Kind::Number, 0},
        {"-1", Kind::Number, 0},
        {"1.0", Kind::Number, 0},
        {"1e2", Kind::Number, 0},
        {"1E+2", Kind::Number, 0},
        {"0.5e-3", Kind::Number, 0},
        {"1e400", Kind::Number, 0},
    };
    for (const auto& c : cases) {
        auto doc = parse("{\"n\":" + c.literal + "}");
        ASSERT_TRUE(doc) << c.literal << ": " << doc.error().display();
        const Value& v = only_value(*doc);
        EXPECT_EQ(v.kind(), c.kind) << c.literal;
        // as_uint is asked only of a UInt, because the other numbers have no unsigned value to
        // give.
        if (c.kind == Kind::UInt) {
            EXPECT_EQ(v.as_uint(), c.value) << c.literal;
        }
    }
}

TEST(JsonValues, KindsAndStructure) {
    // White space of all four kinds stands before, after and between the tokens, and both empty
    // containers appear with and without a space inside.
    auto doc = parse(" \t\r\n{ \"n\" : null , \"t\":true,\"f\":false,\"s\":\"x\",\"a\":[ 1 , [ ] , {} ],\"o\":{\"i\":{}} } \r\n\t");
    ASSERT_TRUE(doc) << doc.error().display();
    const Value& root = doc->root();
    ASSERT_EQ(root.kind(), Kind::Object);
    ASSERT_EQ(root.members().size(), 6u);
    // find returns a pointer to the member's value, or null for a key that is absent, as the check
    // on "missing" shows. The results can be used directly here because each of these keys is in
    // the text.
    EXPECT_EQ(root.find("n")->kind(), Kind::Null);
    EXPECT_EQ(root.find("t")->kind(), Kind::Bool);
    EXPECT_TRUE(root.find("t")->as_bool());
    EXPECT_FALSE(root.find("f")->as_bool());
    EXPECT_EQ(root.find("s")->as_string(), "x");
    const auto items = root.find("a")->items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].as_uint(), 1u);
    EXPECT_EQ(items[1].kind(), Kind::Array);
    EXPECT_TRUE(items[1].items().empty());
    EXPECT_EQ(items[2].kind(), Kind::Object);
    EXPECT_TRUE(items[2].members().empty());
    EXPECT_EQ(root.find("o")->find("i")->kind(), Kind::Object);
    EXPECT_EQ(root.find("missing"), nullptr);
    // Only objects have members, whatever the bytes of another kind hold.
    auto others = parse(R"({"s":"x","u":1,"a":[1,{"x":0}],"t":[true],"f":[false,1],"b":true,"z":null,"e":[]})");
    // Must hold before the loop, which dereferences the result.
    ASSERT_TRUE(others);
    // The array under "a" contains an object that does have the key "x", and the string under "s"
    // is itself "x"; find must look into neither and return null.
    for (const Member& member : others->root().members()) {
        EXPECT_EQ(member.value.find("x"), nullptr) << member.key;
    }
}

// Every value must be owned by the Document, not borrowed from the text.
TEST(JsonValues, DocumentOwnsItsStringsAndSurvivesAMove) {
    // The text lives on the heap so that the test can destroy it while the document is still in
    // use.
    auto text = std::make_unique<std::string>(R"({"key\t":"value","arr":["s"]})");
    auto parsed = parse(*text);
    ASSERT_TRUE(parsed);
    // Overwritten in place before it is freed: a value that still pointed into the text would then
    // read '#', where freed memory might happen to keep the old bytes and let the test pass.
    text->assign(text->size(), '#');
    text.reset();
    // Reading only after the move shows that keys, strings and array items stay valid when the
    // Document object itself changes place.
    Document doc = std::move(*parsed);
    EXPECT_EQ(doc.root().members()[0].key, "key\t");
    EXPECT_EQ(doc.root().members()[0].value.as_string(), "value");
    EXPECT_EQ(doc.root().find("arr")->items()[0].as_string(), "s");
}

TEST(JsonDuplicates, FirstPositionLastValueAtEveryLevel) {
    // "a" occurs three times, as 1, as an object and as 7. It keeps the first place and takes 7;
    // the object in between is dropped whole, not merged. The inner "x" likewise changes from an
    // array to a string but stays ahead of "y".
    auto doc = parse(R"({"a":1,"b":{"x":[1,2],"y":2,"x":"last"},"a":{"deep":true},"c":3,"a":7})");
    ASSERT_TRUE(doc) << doc.error().display();
    const auto members = doc->root().members();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(members[0].value.kind(), Kind::UInt);
    EXPECT_EQ(members[0].value.as_uint(), 7u);
    EXPECT_EQ(members[1].key, "b");
    EXPECT_EQ(members[2].key, "c");
    const auto inner = members[1].value.members();
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].key, "x");
    EXPECT_EQ(inner[0].value.as_string(), "last");
    EXPECT_EQ(inner[1].key, "y");
}

// Large objects go through the hash index; the result must not depend on it.
TEST(JsonDuplicates, LargeObjectKeepsOrderAndLastValues) {
    // Written three times each, so 1500 members are read before the tail and 501 must remain.
    constexpr int keys = 500;
    std::string text = "{";
    for (int round = 0; round < 3; ++round) {
        for (int k = 0; k < keys; ++k) {
            // Every key appears three times; round 2 holds the final values.
            text.append("\"k").append(std::to_string(k)).append("\":");
            // The value tells which round it came from: key k7 holds 7, then 10007, then 20007, so
            // a stale value can be traced to its round.
            text.append(std::to_string(round * 10000 + k)).append(",");
        }
    }
    // Also takes up the comma left by the loop. Its inner "k1" repeats a key of the outer object
    // and must be kept apart from it, so the outer k1 stays 20001.
    text += "\"tail\":{\"k1\":1}}";
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().display();
    const auto members = doc->root().members();
    ASSERT_EQ(members.size(), keys + 1u);
    for (int k = 0; k < keys; ++k) {
        ASSERT_EQ(members[k].key, std::string("k").append(std::to_string(k)));
        ASSERT_EQ(members[k].value.as_uint(), 20000u + k);
    }
    EXPECT_EQ(members[keys].key, "tail");
    EXPECT_EQ(members[keys].value.find("k1")->as_uint(), 1u);
}

// Objects nested inside a large one, small and large, must leave its index
// as they found it: repeats of its keys after them still find their first
// place.
TEST(JsonDuplicates, NestedObjectsLeaveTheOuterIndexAlone) {
    // Each member ends with a comma, so the caller has to append another member before closing the
    // object.
    auto keys = [](std::string_view prefix, int count, std::string_view value) {
        std::string text;
        for (int k = 0; k < count; ++k) {
            text.append("\"").append(prefix).append(std::to_string(k)).append("\":").append(value).append(",");
        }
        return text;
    };
    // The outer object gets k0 to k19, then a small and a large object, then the same twenty keys
    // again. The large one repeats its own a0 to a19, so both levels look up duplicates while the
    // outer object is still open.
    std::string text = "{";
    text += keys("k", 20, "1");
    text += R"("small":{"x":1},"large":{)";
    text += keys("a", 20, "2");
    text += keys("a", 20, "3");
    text += R"("end":0},)";
    text += keys("k", 20, "4");
    text += R"("last":5})";
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().display();
    const auto members = doc->root().members();
    // Twenty keys plus small, large and last. If the outer index were lost, the second run of k
    // keys would be added as new members and the count would be 43.
    ASSERT_EQ(members.size(), 23u);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(members[k].key, std::string("k").append(std::to_string(k)));
        EXPECT_EQ(members[k].value.as_uint(), 4u) << k;
    }
    EXPECT_EQ(members[20].key, "small");
    EXPECT_EQ(members[21].key, "large");
    EXPECT_EQ(members[22].key, "last");
    const auto inner = members[21].value.members();
    // Twenty keys plus "end"; the second run replaces 2 by 3 and adds nothing.
    ASSERT_EQ(inner.size(), 21u);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(inner[k].value.as_uint(), 3u) << k;
}

// The index hashes keys eight bytes at a time and then the tail: keys of
// every length up to three words, each given twice.
TEST(JsonDuplicates, LargeObjectKeysOfEveryLength) {
    // Lengths 0 to 24, so the empty key is included and 8, 16 and 24 bytes leave no tail.
    constexpr std::size_t lengths = 25;
    std::string text = "{";
    for (int round = 0; round < 2; ++round) {
        for (std::size_t n = 0; n < lengths; ++n) {
            // All keys consist of the same letter and differ in length alone, so a hash or
            // comparison that lost the length or part of the tail could confuse them. The second
            // round stores 100 + n.
            text.append("\"").append(std::string(n, 'k')).append("\":").append(std::to_string(round * 100 + n));
            text.append(",");
        }
    }
    // Replaces the comma after the last member, which would otherwise be refused as a trailing
    // comma.
    text.back() = '}';
    auto doc = parse(text);
    ASSERT_TRUE(doc) << doc.error().display();
    const auto members = doc->root().members();
    ASSERT_EQ(members.size(), lengths);
    for (std::size_t n = 0; n < lengths; ++n) {
        EXPECT_EQ(members[n].key, std::string(n, 'k'));
        EXPECT_EQ(members[n].value.as_uint(), 100 + n);
    }
}

TEST(JsonDepth, LimitCountsTheRootAsLevelOne) {
    auto nested = [](std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
        // The root object, then levels - 1 containers inside it.
        std::string text = "{\"a\":";
        // Counts from 1 because the root is the first level: levels = 3 adds two containers.
        for (std::size_t i = 1; i < levels; ++i) text += open;
        text += inner;
        for (std::size_t i = 1; i < levels; ++i) text += close;
        return text + "}";
    };
    // Exactly at the limit, with an empty innermost array; the next line does the same with
    // objects, so both kinds of container are counted.
    EXPECT_EQ(outcome(nested(max_depth, "[", "", "]")), "ok");
    EXPECT_EQ(outcome(nested(max_depth, "{\"b\":", "0", "}")), "ok");
    // The refused bracket is the 128th container, after the 5 bytes of the
    // root's opening.
    EXPECT_EQ(outcome(nested(max_depth + 1, "[", "", "]")), "recursion limit exceeded at line 1 column 132");
    // Each inner opening is 5 bytes long. The root's 5 bytes and 126 accepted openings come to
    // 635, so the refused brace is at column 636.
    EXPECT_EQ(outcome(nested(max_depth + 1, "{\"b\":", "0", "}")),
              "recursion limit exceeded at line 1 column " + std::to_string(5 + 126 * 5 + 1));
    // Far deeper than any stack could take: refused at the same place, and
    // the unclosed rest never looked at.
    EXPECT_EQ(outcome("{\"a\":" + std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
}  // namespace corvanet::json
