// Cutting texts into words at separators, over 1-, 2- and 4-byte code
// points, and the UTF-8 bytes and surrogate search the word cache keys on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/word_split.hpp"

namespace corvanet {
namespace {

// Cuts each text with for_each_piece and compares the pieces with a list written out by hand, over
// one-, two- and four-byte units where the text fits. The helper copies the text unit by unit into
// the wanted width, so a caller must first make sure that no code point is too large for it. Later
// tests change the rules on the same set type: isolated characters, separators held in a cluster,
// and separators kept. The last two tests check append_utf8 and find_surrogate on their own.
template <class Unit>
std::vector<std::u32string> pieces(const std::u32string& text, const SeparatorSet& separators) {
    const std::vector<Unit> units(text.begin(), text.end());
    std::vector<std::u32string> found;
    // The indices count units, one per code point at each width, so they cut the original text
    // just as well.
    for_each_piece(std::span<const Unit>(units), separators,
                   [&](std::size_t begin, std::size_t end) { found.emplace_back(text.substr(begin, end - begin)); });
    return found;
}

TEST(WordSplit, PiecesBetweenSeparators) {
    const std::u32string separators = U" \t\u00a0\u3000";
    const SeparatorSet set(separators);
    const struct {
        std::u32string text;
        std::vector<std::u32string> expected;
    } cases[] = {
        {U"", {}},
        {U"   ", {}},
        {U"one", {U"one"}},
        {U"one two", {U"one", U"two"}},
        {U"  lead and trail  ", {U"lead", U"and", U"trail"}},
        {U"many \t\t  spaces", {U"many", U"spaces"}},
        {U"no\u00a0break", {U"no", U"break"}},
        {U"wide\u3000space", {U"wide", U"space"}},
        {U"not\u2028this", {U"not\u2028this"}},  // a White_Space character this set leaves out
        {U"\x0b", {U"\x0b"}},
    };
    for (const auto& c : cases) {
        // Narrowing would change a larger code point: U+3000 would become 0x00 and no longer
        // separate anything.
        if (std::all_of(c.text.begin(), c.text.end(), [](char32_t u) { return u < 0x100; })) {
            EXPECT_EQ(pieces<unsigned char>(c.text, set), c.expected);
        }
        if (std::all_of(c.text.begin(), c.text.end(), [](char32_t u) { return u < 0x10000; })) {
            EXPECT_EQ(pieces<char16_t>(c.text, set), c.expected);
        }
        EXPECT_EQ(pieces<char32_t>(c.text, set), c.expected);
    }
}

TEST(WordSplit, HighSeparatorsAndDuplicates) {
    // The list is neither sorted nor free of repeats. The lookups below also try U+2029 and
    // U+1F601, direct neighbours of members, so a near match must fail.
    const std::u32string separators = U"\U0001F600\u2028\u2028 ";
    const SeparatorSet set(separators);
    EXPECT_TRUE(set.contains(U'\U0001F600'));
    EXPECT_TRUE(set.contains(U'\u2028'));
    EXPECT_FALSE(set.contains(U'\u2029'));
    EXPECT_FALSE(set.contains(U'\U0001F601'));
    EXPECT_FALSE(SeparatorSet().contains(U' '));
    // U+2028 and the space stand side by side and leave no empty piece between "b" and "c".
    // U+1F600 needs a four-byte unit, hence the single width.
    EXPECT_EQ(pieces<char32_t>(U"a\U0001F600b\u2028 c", set), (std::vector<std::u32string>{U"a", U"b", U"c"}));
}

TEST(WordSplit, IsolatedCharactersArePiecesOfTheirOwn) {
    const std::u32string separators = U" \u3000.";
    const std::u32string isolated = U".,[\u00e9\u3000";  // '.' and U+3000 are separators too: those win
    const SeparatorSet set(separators, isolated);
    EXPECT_TRUE(set.isolates(U','));
    EXPECT_FALSE(set.isolates(U'.'));
    EXPECT_TRUE(set.contains(U'.'));
    EXPECT_FALSE(set.isolates(U'\u3000'));
    // A separator vanishes while an isolated character stays as a piece: "a.b" gives two pieces,
    // but "end, [x]" gives four, its last being "x]" because "]" is not in the isolated list.
    const struct {
        std::u32string text;
        std::vector<std::u32string> expected;
    } cases[] = {
        {U",", {U","}},
        {U",,", {U",", U","}},
        {U"end, [x]", {U"end", U",", U"[", U"x]"}},
        {U"a.b", {U"a", U"b"}},
        {U"caf\u00e9s", {U"caf", U"\u00e9", U"s"}},
        {U" ,\u3000,x", {U",", U",", U"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pieces<char16_t>(c.text, set), c.expected);
        EXPECT_EQ(pieces<char32_t>(c.text, set), c.expected);
    }
}

TEST(WordSplit, SeparatorsHeldInAClusterAreNoCut) {
    const std::u32string separators = U" \u00a0\u3000";
    SeparatorSet set(separators);
    // Marks (and a range given twice, and one inside another) after a separator; U+0600 and
    // U+00AD before one. Ranges come in any order.
    set.hold_clusters({{0x0300, 0x036F}, {0x0301, 0x0302}, {0x093E, 0x094F}, {0x0300, 0x0300}, {0x20, 0x10}},
                      {{0x0600, 0x0605}, {0x00AD, 0x00AD}});
    const struct {
        std::u32string text;
        std::vector<std::u32string> expected;
    } cases[] = {
        {U"a \u0301b", {U"a \u0301b"}},
        {U"a  \u0301b", {U"a", U" \u0301b"}},  // only the separator the mark follows
        {U"\u00a0\u0301", {U"\u00a0\u0301"}},  // at the start, and alone
        {U"a\u3000\u036f\u093f x", {U"a\u3000\u036f\u093f", U"x"}},
        {U"a\u0600 b", {U"a\u0600 b"}},
        {U"a\u0600  b", {U"a\u0600 ", U"b"}},
        {U"\u00ad ", {U"\u00ad "}},  // at the end
        {U"a\u0301 b", {U"a\u0301", U"b"}},  // a mark before a separator joins nothing
        {U"a \u0600b", {U"a", U"\u0600b"}},  // nor a prepended character after one
        {U"a \u0370b \u02ffc", {U"a", U"\u0370b", U"\u02ffc"}},  // just outside the ranges
        {U"a \x10b", {U"a", U"\x10b"}},  // an empty range holds nothing
        {U"\u0301 \u0301", {U"\u0301 \u0301"}},
    };
    for (const auto& c : cases) {
        // U+00AD fits in one byte, so holding is tried on the narrowest units too.
        if (std::all_of(c.text.begin(), c.text.end(), [](char32_t u) { return u < 0x100; })) {
            EXPECT_EQ(pieces<unsigned char>(c.text, set), c.expected);
        }
        EXPECT_EQ(pieces<char16_t>(c.text, set), c.expected);
        EXPECT_EQ(pieces<char32_t>(c.text, set), c.expected);
    }
}

TEST(WordSplit, KeptSeparatorsLeadTheWordAfterThem) {
    const std::u32string separators = U" \n\u00a0\u3000";
    SeparatorSet set(separators, std::u32string_view(U","));
    set.keep_separators();
    const struct {
        std::u32string text;
        std::vector<std::u32string> expected;
    } cases[] = {
        {U"", {}},
        {U"one", {U"one"}},
        {U"one two", {U"one", U" two"}},
        {U"  lead", {U"  lead"}},
        {U"a \n\u00a0b\u3000c", {U"a", U" \n\u00a0b", U"\u3000c"}},
        {U"trail  ", {U"trail", U"  "}},  // a run at the end is a piece of its own
        {U" ", {U" "}},
        {U"a,b ,c", {U"a,b", U" ,c"}},  // no isolated characters here
    };
    for (const auto& c : cases) {
        if (std::all_of(c.text.begin(), c.text.end(), [](char32_t u) { return u < 0x100; })) {
            EXPECT_EQ(pieces<unsigned char>(c.text, set), c.expected);
        }
        EXPECT_EQ(pieces<char16_t>(c.text, set), c.expected);
        EXPECT_EQ(pieces<char32_t>(c.text, set), c.expected);
    }
}

TEST(WordSplit, Utf8OfEveryLength) {
    std::u32string text = U"a\u00e9\u20ac\U0001F600";
    text.push_back(char32_t{0xD800});
    // The "x" must survive: append_utf8 adds to what the string already holds, which is why out is
    // cleared before the second call.
    std::string out = "x";
    append_utf8(std::span<const char32_t>(text), out);
    // The lone surrogate is not refused or replaced; 0xD800 takes the ordinary three-byte form, ED
    // A0 80.
    EXPECT_EQ(out, "xa\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80");
    const std::vector<unsigned char> latin1 = {0x41, 0xff};
    out.clear();
    append_utf8(std::span<const unsigned char>(latin1), out);
    EXPECT_EQ(out, "A\xc3\xbf");
}

TEST(WordSplit, FindSurrogate) {
    // 0xD7FF and 0xE000 lie just outside the surrogate range, 0xDFFF is its last value. The first
    // match counts, so the answer is index 3, not 4.
    const std::vector<char16_t> ucs2 = {u'a', 0xD7FF, 0xE000, 0xDFFF, 0xD800};
    EXPECT_EQ(find_surrogate(std::span<const char16_t>(ucs2)), 3u);
    const std::vector<char32_t> ucs4 = {U'\U0001F600', 0xD800};
    EXPECT_EQ(find_surrogate(std::span<const char32_t>(ucs4)), 1u);
    // With no surrogate the result is the length, here 3.
    const std::vector<char32_t> none = {U'\U0001F600', 0x10FFFF, 0xD7FF};
    EXPECT_EQ(find_surrogate(std::span<const char32_t>(none)), 3u);
    // One-byte units stop at 0xFF and can't be surrogates; the pair D8 00 is not read together as
    // 0xD800.
    const std::vector<unsigned char> latin1 = {0xD8, 0x00};
    EXPECT_EQ(find_surrogate(std::span<const unsigned char>(latin1)), 2u);
}

}  // namespace
}  // namespace corvanet
