// engine/word_cache.hpp: the token IDs of words, keyed by their UTF-8 bytes,
// in one table of bounded size that threads share: any number of readers at
// once, one writer at a time.
//
// Memory: the entries lie in one arena of 32-bit words (a header, the IDs,
// the key padded to a whole word) and an open-addressing index of 8 bytes a
// slot, at most half of the slots in use. Both grow by doubling while their
// sum stays within max_bytes and the process can obtain the memory; when an
// entry does not fit, the table is emptied (its memory kept) and fills again
// from the next words. So memory_bytes() never exceeds max_bytes, and a word
// already present costs nothing more however often it comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>

namespace corvanet {

class WordCache {
public:
    // Longer keys, or more IDs for one key, are never stored: such a word
    // is tokenized each time it comes.
    static constexpr std::size_t max_key_bytes = 255;
    static constexpr std::size_t max_entry_ids = 255;
    static constexpr std::size_t default_max_bytes = std::size_t{64} << 20;
    // Below this an arena or index is not worth having: a cap smaller than
    // both together keeps nothing.
    static constexpr std::size_t min_arena_words = 1024;
    static constexpr std::size_t min_slots = 256;

    // Seeds the hashing at random, so that no fixed set of words can make
    // the probe sequences long; allocates nothing until the first insert.
    explicit WordCache(std::size_t max_bytes = default_max_bytes) noexcept;
    WordCache(const WordCache&) = delete;
    WordCache& operator=(const WordCache&) = delete;

    // Lookups under a shared lock; the spans they return stay valid while
    // the Reader lives (no writer can run meanwhile).
    class Reader {
    public:
        explicit Reader(const WordCache& cache) : cache_(cache), lock_(cache.mutex_) {}
        bool find(std::string_view key, std::uint64_t hash, std::span<const std::uint32_t>& ids) const noexcept {
            return cache_.find_locked(key, hash, ids);
        }

    private:
        const WordCache& cache_;
        std::shared_lock<std::shared_mutex> lock_;
    };

    // Inserts under the exclusive lock.
    class Writer {
    public:
        explicit Writer(WordCache& cache) : cache_(cache), lock_(cache.mutex_) {}
        // Stores key -> ids unless the key is present, too long, or has too
        // many IDs. Throws nothing: memory that cannot be had, or the cap,
        // empties the table instead.
        void insert(std::string_view key, std::uint64_t hash, std::span<const std::uint32_t> ids) noexcept {
            cache_.insert_locked(key, hash, ids);
        }

    private:
        WordCache& cache_;
        std::unique_lock<std::shared_mutex> lock_;
    };

    // The hash a lookup and an insert of key take.
    std::uint64_t hash(std::string_view key) const noexcept;

    std::size_t max_bytes() const noexcept { return max_bytes_; }
    std::size_t entries() const;
    // Bytes held by the arena and the index (allocated, used or not).
    std::size_t memory_bytes() const;
    // Times the table was emptied to make room.
    std::uint64_t resets() const;
    // Empties the table and gives its memory back.
    void clear();

private:
    struct Slot {
        std::uint32_t tag;    // the hash's high half, to skip most key comparisons
        std::uint32_t entry;  // arena offset of the entry + 1; 0 for an empty slot
    };

    bool find_locked(std::string_view key, std::uint64_t hash, std::span<const std::uint32_t>& ids) const noexcept;
    void insert_locked(std::string_view key, std::uint64_t hash, std::span<const std::uint32_t> ids) noexcept;
    bool make_room(std::size_t words) noexcept;
    bool grow_arena(std::size_t needed_words) noexcept;
    bool grow_slots() noexcept;
    void empty_keeping_memory() noexcept;
    std::size_t bytes_locked() const noexcept { return arena_capacity_ * 4 + slot_count_ * sizeof(Slot); }

    const std::size_t max_bytes_;
    const std::uint64_t seed_;
    mutable std::shared_mutex mutex_;
    std::unique_ptr<std::uint32_t[]> arena_;
    std::size_t arena_size_ = 0;  // words in use
    std::size_t arena_capacity_ = 0;
    std::unique_ptr<Slot[]> slots_;
    std::size_t slot_count_ = 0;  // a power of two, or 0
    std::size_t entries_ = 0;
    std::uint64_t resets_ = 0;
};

}  // namespace corvanet
