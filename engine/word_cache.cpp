// engine/word_cache.cpp: the shared word table: hashing, lookup, insertion
// within the memory cap, and emptying.
#include "engine/word_cache.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "engine/memory.hpp"

namespace corvanet {

namespace {

constexpr std::uint64_t mix(std::uint64_t h) noexcept {
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
}

std::uint64_t load64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t load32(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Equality of two keys of n bytes each, by the same overlapping loads: a
// call to memcmp costs more than the compare for a word of a few bytes.
bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load64(a + i) != load64(b + i)) return false;
        }
        return load64(a + n - 8) == load64(b + n - 8);
    }
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// An entry: one header word (key bytes in the low half, ID count in the
// high half), the IDs, then the key's bytes padded to a whole word.
constexpr std::size_t entry_words(std::size_t key_bytes, std::size_t ids) noexcept {
    return 1 + ids + (key_bytes + 3) / 4;
}

std::uint64_t random_seed() noexcept {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy yet (early boot): the clock still varies per process.
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return seed;
}

}  // namespace

WordCache::WordCache(std::size_t max_bytes) noexcept : max_bytes_(max_bytes), seed_(mix(random_seed())) {}

std::uint64_t WordCache::hash(std::string_view key) const noexcept {
    // Eight bytes at a time, each folded in by a multiply and a shift, the
    // last eight (or the short key) read as overlapping loads: words are
    // short, so a heavier hash, or a byte loop, would cost more than the
    // probes it saves.
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t h = seed_ ^ (n * 0xff51afd7ed558ccdull);
    std::uint64_t tail;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            h = (h ^ load64(p + i)) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 29;
        }
        tail = load64(p + n - 8);
    } else if (n >= 4) {
        tail = (std::uint64_t{load32(p)} << 32) | load32(p + n - 4);
    } else if (n > 0) {
        const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
        tail = (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
    } else {
        tail = 0;
    }
    return mix((h ^ tail) * 0x94d049bb133111ebull);
}

std::size_t WordCache::entries() const {
    std::shared_lock lock(mutex_);
    return entries_;
}

std::size_t WordCache::memory_bytes() const {
    std::shared_lock lock(mutex_);
    return bytes_locked();
}

std::uint64_t WordCache::resets() const {
    std::shared_lock lock(mutex_);
    return resets_;
}

void WordCache::clear() {
    std::unique_lock lock(mutex_);
    arena_.reset();
    slots_.reset();
    arena_size_ = arena_capacity_ = slot_count_ = entries_ = 0;
}

bool WordCache::find_locked(std::string_view key, std::uint64_t hash,
                            std::span<const std::uint32_t>& ids) const noexcept {
    if (slot_count_ == 0) return false;
    const std::size_t mask = slot_count_ - 1;
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const Slot slot = slots_[i];
        if (slot.entry == 0) return false;
        if (slot.tag != tag) continue;
        const std::uint32_t* entry = arena_.get() + (slot.entry - 1);
        const std::size_t key_bytes = entry[0] & 0xFFFF;
        const std::size_t count = entry[0] >> 16;
        if (key_bytes != key.size()) continue;
        if (!same_bytes(reinterpret_cast<const char*>(entry + 1 + count), key.data(), key_bytes)) continue;
        ids = std::span<const std::uint32_t>(entry + 1, count);
        return true;
    }
}

void WordCache::insert_locked(std::string_view key, std::uint64_t hash,
                              std::span<const std::uint32_t> ids) noexcept {
    if (key.size() > max_key_bytes || ids.size() > max_entry_ids) return;
    std::span<const std::uint32_t> present;
    if (find_locked(key, hash, present)) return;
    const std::size_t words = entry_words(key.size(), ids.size());
    if (!make_room(words)) return;

    std::uint32_t* entry = arena_.get() + arena_size_;
    entry[0] = static_cast<std::uint32_t>(key.size() | (ids.size() << 16));
    std::copy(ids.begin(), ids.end(), entry + 1);
    entry[words - 1] = 0;  // the key's padding
    std::memcpy(entry + 1 + ids.size(), key.data(), key.size());

    const std::size_t mask = slot_count_ - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(arena_size_ + 1)};
    arena_size_ += words;
    ++entries_;
}

// Room for one more entry of `words` words: the arena and the index grow
// within the cap, or the table is emptied. False when even an empty table
// of this capacity cannot hold it.
bool WordCache::make_room(std::size_t words) noexcept {
    const bool arena_full = arena_size_ + words > arena_capacity_;
    const bool slots_full = (entries_ + 1) * 2 > slot_count_;
    if ((!arena_full || grow_arena(arena_size_ + words)) && (!slots_full || grow_slots())) return true;
    if (entries_ == 0) return false;
    empty_keeping_memory();
    return words <= arena_capacity_ && slot_count_ >= 2;
}

bool WordCache::grow_arena(std::size_t needed_words) noexcept {
    const std::size_t slot_bytes = slot_count_ * sizeof(Slot);
    if (slot_bytes >= max_bytes_) return false;
    const std::size_t budget = (max_bytes_ - slot_bytes) / 4;
    const std::size_t capacity = std::min(budget, std::max({needed_words, arena_capacity_ * 2, min_arena_words}));
    if (capacity < needed_words || !memory_allows(std::uint64_t{capacity} * 4)) return false;
    // Offsets are stored in 32 bits.
    if (capacity >= UINT32_MAX) return false;
    std::unique_ptr<std::uint32_t[]> grown(new (std::nothrow) std::uint32_t[capacity]);
    if (!grown) return false;
    std::copy(arena_.get(), arena_.get() + arena_size_, grown.get());
    arena_ = std::move(grown);
    arena_capacity_ = capacity;
    return true;
}

bool WordCache::grow_slots() noexcept {
    const std::size_t count = std::max(slot_count_ * 2, min_slots);
    const std::size_t bytes = count * sizeof(Slot);
    if (arena_capacity_ * 4 + bytes > max_bytes_ || !memory_allows(bytes)) return false;
    std::unique_ptr<Slot[]> grown(new (std::nothrow) Slot[count]());
    if (!grown) return false;
    // Re-homed by each entry's hash, recomputed from its key.
    const std::size_t mask = count - 1;
    for (std::size_t s = 0; s < slot_count_; ++s) {
        const Slot slot = slots_[s];
        if (slot.entry == 0) continue;
        const std::uint32_t* entry = arena_.get() + (slot.entry - 1);
        const std::size_t key_bytes = entry[0] & 0xFFFF;
        const auto* key = reinterpret_cast<const char*>(entry + 1 + (entry[0] >> 16));
        std::size_t i = static_cast<std::size_t>(hash(std::string_view(key, key_bytes))) & mask;
        while (grown[i].entry != 0) i = (i + 1) & mask;
        grown[i] = slot;
    }
    slots_ = std::move(grown);
    slot_count_ = count;
    return true;
}

void WordCache::empty_keeping_memory() noexcept {
    arena_size_ = 0;
    entries_ = 0;
    std::fill(slots_.get(), slots_.get() + slot_count_, Slot{0, 0});
    ++resets_;
}

}  // namespace corvanet
