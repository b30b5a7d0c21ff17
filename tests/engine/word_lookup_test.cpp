// The word lookup of one call: texts of every storage width cut and looked
// up, the misses collected once each in the order met, stored, and every
// text's IDs gathered with the holes filled; growth refused by the judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "engine/word_lookup.hpp"

namespace corvanet {
namespace {

bool allow_all(std::uint64_t) noexcept { return true; }
bool refuse_all(std::uint64_t) noexcept { return false; }

// A text held as a str of the given width would hold it.
struct Text {
    std::vector<std::uint8_t> narrow;
    std::vector<std::uint16_t> middle;
    std::vector<std::uint32_t> wide;
    TextUnits units;

    Text(const std::u32string& code_points, unsigned char width) {
        bool ascii = true;
        for (const char32_t c : code_points) {
            ascii = ascii && c < 0x80;
            narrow.push_back(static_cast<std::uint8_t>(c));
            middle.push_back(static_cast<std::uint16_t>(c));
            wide.push_back(static_cast<std::uint32_t>(c));
        }
        const void* data = width == 1 ? static_cast<const void*>(narrow.data())
                           : width == 2 ? static_cast<const void*>(middle.data())
                                        : static_cast<const void*>(wide.data());
        units = TextUnits{data, code_points.size(), width, width == 1 && ascii};
    }
};

// prefix and a number (appended: g++ 12 warns falsely on operator+ of a
// literal and a string).
std::string key_of(const char* prefix, int n) {
    std::string key = prefix;
    key += std::to_string(n);
    return key;
}

// The tokenizer the table stands in for: every word's IDs are its bytes.
std::vector<std::uint32_t> ids_of(std::string_view word) {
    return std::vector<std::uint32_t>(word.begin(), word.end());
}

std::string utf8(const std::u32string& code_points) {
    std::string out;
    append_utf8(std::span(code_points.data(), code_points.size()), out);
    return out;
}

struct Result {
    std::vector<std::uint32_t> ids;
    std::vector<std::int64_t> offsets;
    std::vector<std::string> misses;
};

// One call's way through the engine: look up every text (under one reader,
// or a new reader every `per_reader` texts, with `between` run between
// them, as another thread's writes may be), ask the misses of ids_of, store
// them and gather.
Result run(WordCache& cache, const SeparatorSet& separators, const std::vector<Text>& texts,
           std::size_t per_reader = SIZE_MAX, const std::function<void()>& between = [] {}) {
    WordPlan plan(&allow_all);
    WordLookup lookup(cache, separators, plan);
    for (std::size_t first = 0; first < texts.size(); first += per_reader) {
        if (first > 0) between();
        const WordCache::Reader reader(cache);
        lookup.forget();
        for (std::size_t t = first; t < texts.size() && t - first < per_reader; ++t) lookup.text(texts[t].units, reader);
    }
    Result result;
    MissIds missed;
    missed.offsets.push_back(0);
    for (std::size_t m = 0; m < plan.misses.size(); ++m) {
        result.misses.emplace_back(plan.misses.key(m));
        EXPECT_EQ(plan.misses.hash(m), cache.hash(plan.misses.key(m)));
        for (const std::uint32_t id : ids_of(plan.misses.key(m))) missed.ids.push_back(id);
        missed.offsets.push_back(missed.ids.size());
    }
    store_misses(cache, plan.misses, missed);
    result.ids.resize(gathered_ids(plan, missed));
    result.offsets.resize(texts.size() + 1);
    gather(plan, missed, result.ids.data(), result.offsets.data());
    return result;
}

// What run() must give: each text's words by the same cutting rules, each
// word's IDs in a row.
Result expected(const SeparatorSet& separators, const std::vector<std::u32string>& texts) {
    Result result;
    result.offsets.push_back(0);
    for (const std::u32string& text : texts) {
        for_each_piece(std::span(text.data(), text.size()), separators, [&](std::size_t begin, std::size_t end) {
            for (const std::uint32_t id : ids_of(utf8(text.substr(begin, end - begin)))) result.ids.push_back(id);
        });
        result.offsets.push_back(static_cast<std::int64_t>(result.ids.size()));
    }
    return result;
}

const std::vector<std::u32string> texts = {
    U"the cat, the dog.",
    U"",
    U"   ",
    U"the end",
    U"caf\u00e9 na\u00efve",             // two-byte UTF-8
    U"\u4e2d\u6587 \u00a0x\u3000y",     // three-byte UTF-8, separators above U+00FF
    U"\U0001F600 smile \U0001F600!",    // four-byte UTF-8, a word met twice
    U"...,,, the",                      // isolated characters only, then a hit
    U"a\u2028b",
};

TEST(WordLookup, GathersEveryTextsIdsOnEveryWidth) {
    const std::u32string separator_list = U" \t\u00a0\u2028\u3000";
    const SeparatorSet separators(std::span(separator_list.data(), separator_list.size()), std::u32string_view(U".,!"));
    const Result want = expected(separators, texts);
    for (const unsigned char width : {1, 2, 4}) {
        std::vector<Text> held;
        for (const std::u32string& text : texts) {
            // A one-byte store holds only code points below 256, a two-byte
            // one only the basic plane: the texts that do not fit are given
            // in the next wider form, as a str would hold them.
            unsigned char need = 1;
            for (const char32_t c : text) need = std::max<unsigned char>(need, c < 0x100 ? 1 : c < 0x10000 ? 2 : 4);
            held.emplace_back(text, std::max(width, need));
        }
        WordCache cache;
        const Result cold = run(cache, separators, held);
        EXPECT_EQ(cold.ids, want.ids) << int{width};
        EXPECT_EQ(cold.offsets, want.offsets) << int{width};
        // Each new word once, in the order first met.
        const std::vector<std::string> first_met = {"the", "cat", ",", "dog", ".", "end", "caf\u00e9", "na\u00efve",
                                                    "\u4e2d\u6587", "x", "y", "\U0001F600", "smile", "!", "a", "b"};
        EXPECT_EQ(cold.misses, first_met) << int{width};
        // Stored: the same texts again find every word.
        const Result warm = run(cache, separators, held);
        EXPECT_TRUE(warm.misses.empty());
        EXPECT_EQ(warm.ids, want.ids);
        EXPECT_EQ(warm.offsets, want.offsets);
    }
}

TEST(WordLookup, OneByteWordsAreFoundAgainUnderEachReader) {
    // The memo of one-byte words holds spans into the table: a writer that
    // empties and refills it between readers must not leave one stale.
    const std::u32string separator_list = U" ";
    const SeparatorSet separators(std::span(separator_list.data(), separator_list.size()), std::u32string_view(U"."));
    WordCache small(WordCache::min_arena_words * 4 + WordCache::min_slots * 8);
    std::vector<std::u32string> many;
    for (int i = 0; i < 600; ++i) {
        std::u32string text = U". a ";
        for (const char c : std::to_string(i * 7919)) text.push_back(static_cast<char32_t>(c));
        text += U" .";
        many.push_back(text);
    }
    std::vector<Text> held;
    for (const std::u32string& text : many) held.emplace_back(text, 1);
    const Result want = expected(separators, many);
    int junk = 0;
    const auto fill = [&] {
        // Enough new words to empty the table, "." stored at another place.
        WordCache::Writer writer(small);
        for (int i = 0; i < 200; ++i) {
            const std::string word = key_of("junk", junk++);
            writer.insert(word, small.hash(word), ids_of(word));
        }
        writer.insert(".", small.hash("."), ids_of("."));
    };
    for (int round = 0; round < 3; ++round) {
        const Result got = run(small, separators, held, 7, fill);
        EXPECT_EQ(got.ids, want.ids);
        EXPECT_EQ(got.offsets, want.offsets);
    }
    EXPECT_GT(small.resets(), 0u);
}

TEST(MissSet, KeepsIndicesAndOrderAcrossGrowth) {
    WordCache cache;
    MissSet misses(&allow_all);
    std::map<std::string, std::uint32_t> first;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5000; ++i) {
            const std::string word = key_of("w", i);
            const std::uint32_t index = misses.add(word, cache.hash(word));
            if (round == 0) {
                EXPECT_EQ(index, static_cast<std::uint32_t>(i));
                first[word] = index;
            } else {
                EXPECT_EQ(index, first[word]);
            }
        }
    }
    EXPECT_EQ(misses.size(), 5000u);
    EXPECT_EQ(misses.key(4321), "w4321");
    // The empty word and words equal but for their length are distinct keys.
    const std::uint32_t empty = misses.add("", cache.hash(""));
    EXPECT_EQ(misses.add(std::string_view("w1\0", 3), cache.hash(std::string_view("w1\0", 3))), empty + 1);
    EXPECT_EQ(misses.add("", cache.hash("")), empty);
}

TEST(WordLookup, RefusedGrowthThrowsBadAlloc) {
    const std::u32string separator_list = U" ";
    const SeparatorSet separators(std::span(separator_list.data(), separator_list.size()));
    WordCache cache;
    MissSet misses(&refuse_all);
    EXPECT_THROW(misses.add("word", cache.hash("word")), std::bad_alloc);
    WordPlan plan(&refuse_all);
    WordLookup lookup(cache, separators, plan);
    const Text text(U"two words", 1);
    const WordCache::Reader reader(cache);
    EXPECT_THROW(lookup.text(text.units, reader), std::bad_alloc);
}

}  // namespace
}  // namespace corvanet
