// WordPiece's rules on one word: the normalising table, the cut at
// punctuation, the greedy longest-first match with the continuing prefix,
// the unknown token for a piece too long or with a part that matches
// nothing, and the words left to the tokenizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/word_pieces.hpp"

namespace corvanet {
namespace {

bool allow_all(std::uint64_t) noexcept { return true; }
bool refuse_all(std::uint64_t) noexcept { return false; }

constexpr std::uint32_t unknown = 99;

WordPieces make(std::size_t max_chars = 8) {
    WordPieces::Settings s;
    s.vocabulary = {{"un", 1}, {"unit", 2}, {"##s", 3}, {"##it", 4}, {"a", 5}, {"-", 6}, {"##a", 7},
                    {"e", 8}, {"\xc3\xa9t\xc3\xa9", 9}, {"##\xc3\xa9", 10}, {"x", 11}};
    s.unknown_id = unknown;
    s.max_chars_per_word = max_chars;
    for (std::size_t c = 0; c < 128; ++c) s.normalized[c] = std::string(1, static_cast<char>(c));
    for (std::size_t c = 'A'; c <= 'Z'; ++c) s.normalized[c] = std::string(1, static_cast<char>(c + 32));
    s.normalized[0x01] = "";                   // removed
    s.normalized[0xC9] = "\xc3\xa9";            // É -> é
    s.normalized[0xE9] = "\xc3\xa9";            // é
    s.normalized[0xD7] = "\xc4\x80";            // a form above the table: dropped
    s.punctuation['-'] = true;
    s.added = {"[X]"};
    return WordPieces(std::move(s));
}

std::optional<std::vector<std::uint32_t>> encode(const WordPieces& pieces, std::string_view word) {
    std::vector<std::uint32_t> ids = {42};  // what was there before stays
    WordPieces::Scratch scratch;
    if (!pieces.encode(word, ids, scratch, &allow_all)) {
        EXPECT_EQ(ids, std::vector<std::uint32_t>{42}) << word;
        return std::nullopt;
    }
    EXPECT_EQ(ids.front(), 42u);
    return std::vector<std::uint32_t>(ids.begin() + 1, ids.end());
}

using Ids = std::vector<std::uint32_t>;

TEST(WordPieces, MatchesGreedilyLongestFirst) {
    const WordPieces pieces = make();
    const struct {
        const char* word;
        std::optional<Ids> ids;
    } cases[] = {
        {"unit", Ids{2}},               // the longest match, not "un" + "##it"
        {"units", Ids{2, 3}},
        {"unita", Ids{2, 7}},
        {"Units", Ids{2, 3}},           // normalised first
        {"un\x01it", Ids{2}},           // a removed character joins its neighbours
        {"unitz", Ids{unknown}},        // a part matching nothing: the whole piece unknown
        {"zunit", Ids{unknown}},
        {"a-unit", Ids{5, 6, 2}},       // cut before and after punctuation
        {"-a-", Ids{6, 5, 6}},
        {"--", Ids{6, 6}},
        {"unit-z", Ids{2, 6, unknown}},  // only the piece that fails is unknown
        {"\xc3\x89t\xc3\xa9", Ids{9}},  // Été: two-byte forms
        {"e\xc3\xa9", Ids{8, 10}},
        {"\x01", Ids{}},                // nothing left
        {"aaaaaaaa", Ids{5, 7, 7, 7, 7, 7, 7, 7}},  // 8 characters: still matched
        {"aaaaaaaaa", Ids{unknown}},    // 9: too long
        {"\xc3\xa9\xc3\xa9", Ids{unknown}},  // no first part matches "éé"
        {"a-aaaaaaaaa", Ids{5, 6, unknown}},  // the limit is per piece
        {"\xc3\x97", std::nullopt},     // × has a form above the table
        {"\xc4\x80", std::nullopt},     // a code point above the table
        {"\xe4\xb8\xad", std::nullopt},
        {"\xc2\x80", std::nullopt},     // no form given
        {"a[X]", std::nullopt},         // an added token's text
        {"[x]", Ids{unknown}},          // not once normalised (the table keeps "[" and "]")
    };
    for (const auto& c : cases) EXPECT_EQ(encode(pieces, c.word), c.ids) << c.word;
}

TEST(WordPieces, TheLimitCountsCharactersNotBytes) {
    const WordPieces pieces = make(3);
    EXPECT_EQ(encode(pieces, "e\xc3\xa9\xc3\xa9"), (Ids{8, 10, 10}));  // 3 characters in 5 bytes
    EXPECT_EQ(encode(pieces, "e\xc3\xa9\xc3\xa9\xc3\xa9"), (Ids{unknown}));
}

TEST(WordPieces, ALongPieceCostsNoMoreThanItsLengthTimesTheLongestToken) {
    // Far beyond the longest token: every part tried is at most that long.
    WordPieces::Settings s;
    s.vocabulary = {{"a", 1}, {"##a", 2}};
    s.unknown_id = unknown;
    s.max_chars_per_word = SIZE_MAX;
    s.normalized['a'].emplace(1, 'a');
    const WordPieces pieces(std::move(s));
    const std::string word(2'000'000, 'a');
    const auto ids = encode(pieces, word);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), word.size());
    EXPECT_EQ(ids->front(), 1u);
    EXPECT_EQ(ids->back(), 2u);
}

TEST(WordPieces, RefusedGrowthThrowsBadAlloc) {
    const WordPieces pieces = make();
    std::vector<std::uint32_t> ids;
    WordPieces::Scratch scratch;
    EXPECT_THROW(pieces.encode("units", ids, scratch, &refuse_all), std::bad_alloc);
}

}  // namespace
}  // namespace corvanet
