// The shared word table: lookups of what was stored, the limits on keys and
// IDs, the memory cap (emptied, never exceeded, not grown by repeats), and
// readers and writers on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/word_cache.hpp"

namespace corvanet {
namespace {

// prefix and a number (built by appending: g++ 12 warns falsely on
// operator+ of a literal and a string).
std::string key_of(const char* prefix, int n) {
    std::string key = prefix;
    key += std::to_string(n);
    return key;
}

std::vector<std::uint32_t> ids_of(const std::string& word) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < word.size() % 5 + 1; ++i) ids.push_back(static_cast<std::uint32_t>(word.size() * 7 + i));
    return ids;
}

std::optional<std::vector<std::uint32_t>> lookup(const WordCache& cache, const std::string& key) {
    const WordCache::Reader reader(cache);
    std::span<const std::uint32_t> ids;
    if (!reader.find(key, cache.hash(key), ids)) return std::nullopt;
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

void store(WordCache& cache, const std::string& key, const std::vector<std::uint32_t>& ids) {
    WordCache::Writer writer(cache);
    writer.insert(key, cache.hash(key), ids);
}

TEST(WordCache, FindsWhatWasStored) {
    WordCache cache;
    EXPECT_EQ(lookup(cache, "a"), std::nullopt);
    EXPECT_EQ(cache.memory_bytes(), 0u);
    // Keys of every length around the hash's and compare's load widths,
    // keys that differ in one byte only, the empty key and a NUL inside.
    std::vector<std::string> keys = {"", std::string("a\0b", 3), "a", "ab", "abc", "abcd", "abcde", "abcdefg",
                                     "abcdefgh", "abcdefghi", "abcdefghabcdefgh", "abcdefghabcdefghX"};
    for (std::size_t n = 1; n < 40; ++n) {
        for (const char last : {'y', 'z'}) {
            keys.emplace_back(n, 'x');
            keys.back().push_back(last);
        }
    }
    for (const auto& key : keys) store(cache, key, ids_of(key));
    EXPECT_EQ(cache.entries(), keys.size());
    for (const auto& key : keys) EXPECT_EQ(lookup(cache, key), ids_of(key)) << key;
    EXPECT_EQ(lookup(cache, "abcdefgH"), std::nullopt);
    EXPECT_EQ(lookup(cache, std::string("a\0c", 3)), std::nullopt);

    // A second insert of a key changes nothing.
    store(cache, "abc", {1, 2, 3});
    EXPECT_EQ(lookup(cache, "abc"), ids_of("abc"));
    EXPECT_EQ(cache.entries(), keys.size());
    // A word with no IDs is a hit too.
    store(cache, "gone", {});
    EXPECT_EQ(lookup(cache, "gone"), std::vector<std::uint32_t>{});

    cache.clear();
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.memory_bytes(), 0u);
    EXPECT_EQ(lookup(cache, "abc"), std::nullopt);
}

TEST(WordCache, LongKeysAndLongIdListsAreNotStored) {
    WordCache cache;
    const std::string longest(WordCache::max_key_bytes, 'k');
    store(cache, longest, {1});
    const std::string too_long(WordCache::max_key_bytes + 1, 'k');
    store(cache, too_long, {1});
    store(cache, "many", std::vector<std::uint32_t>(WordCache::max_entry_ids, 9));
    store(cache, "more", std::vector<std::uint32_t>(WordCache::max_entry_ids + 1, 9));
    EXPECT_EQ(lookup(cache, longest), std::vector<std::uint32_t>{1});
    EXPECT_EQ(lookup(cache, too_long), std::nullopt);
    EXPECT_EQ(lookup(cache, "many"), std::vector<std::uint32_t>(WordCache::max_entry_ids, 9));
    EXPECT_EQ(lookup(cache, "more"), std::nullopt);
}

TEST(WordCache, StaysWithinItsCap) {
    constexpr std::size_t cap = 64 << 10;
    WordCache cache(cap);
    std::size_t peak = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20000; ++i) {
            const std::string key = key_of("w", i);
            store(cache, key, ids_of(key));
            peak = std::max(peak, cache.memory_bytes());
            ASSERT_EQ(lookup(cache, key), ids_of(key));
        }
    }
    EXPECT_LE(peak, cap);
    EXPECT_GT(cache.resets(), 0u);
    // Repeats grow nothing.
    const std::size_t entries = cache.entries(), bytes = cache.memory_bytes();
    for (int i = 0; i < 1000; ++i) store(cache, "w19999", ids_of("w19999"));
    EXPECT_EQ(cache.entries(), entries);
    EXPECT_EQ(cache.memory_bytes(), bytes);
}

TEST(WordCache, TooSmallACapKeepsNothing) {
    for (const std::size_t cap : {std::size_t{0}, std::size_t{100}, std::size_t{4096}}) {
        WordCache cache(cap);
        store(cache, "word", {1, 2});
        EXPECT_EQ(lookup(cache, "word"), std::nullopt);
        EXPECT_LE(cache.memory_bytes(), cap);
    }
}

TEST(WordCache, ThreadsReadAndWriteTogether) {
    WordCache cache(256 << 10);  // small enough to be emptied while threads read
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                const std::string key = key_of("t", (i * 7 + t) % 5000);
                const auto found = lookup(cache, key);
                if (found && *found != ids_of(key)) wrong = true;
                if (!found) store(cache, key, ids_of(key));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_LE(cache.memory_bytes(), std::size_t{256} << 10);
}

}  // namespace
}  // namespace corvanet
