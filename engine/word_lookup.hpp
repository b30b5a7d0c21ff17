// engine/word_lookup.hpp: one call's texts turned into token IDs through the
// shared word table: each text cut into words and each word looked up (the
// plan), the distinct words the table lacks collected (the miss set), their
// IDs stored once known, and every text's IDs gathered into flat buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/word_cache.hpp"
#include "engine/word_pieces.hpp"
#include "engine/word_split.hpp"

namespace corvanet {

// Whether bytes more may be allocated now: every growth of a plan is judged
// by it first (the caller's judgement, which may give memory back before it
// refuses). A refused growth throws std::bad_alloc.
using MemoryJudge = bool (*)(std::uint64_t bytes) noexcept;

// One text as a str stores it: code points of 1, 2 or 4 bytes each, read in
// place. ascii: every code point is below 0x80, so the units are the UTF-8.
struct TextUnits {
    const void* data;
    std::size_t length;
    unsigned char width;  // bytes per code point: 1, 2 or 4
    bool ascii;
};

// The distinct words of one call that the table lacks, in the order first
// met: their bytes end to end, and an open-addressing index over them by the
// shared table's hash (kept whole, so growing needs no rehashing).
class MissSet {
public:
    explicit MissSet(MemoryJudge judge) noexcept : judge_(judge) {}

    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::string_view key(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }
    std::uint64_t hash(std::size_t i) const noexcept { return hashes_[i]; }
    // The bytes of all keys together.
    std::size_t key_bytes() const noexcept { return bytes_.size(); }

    // The index of word, added if new. Throws std::bad_alloc when the judge
    // refuses the growth, or past 2**32 - 2 words.
    std::uint32_t add(std::string_view word, std::uint64_t hash);

private:
    void grow();

    MemoryJudge judge_;
    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::uint32_t> slots_;  // index + 1 of a word, 0 for an empty slot
};

// What the lookups of one call found: hits copied into staged in text
// order, and for each word not found a hole at its place in staged, filled
// from the misses' IDs when gathered.
struct WordPlan {
    struct Hole {
        std::size_t at;  // position in staged
        std::uint32_t miss;
    };
    struct TextEnd {
        std::size_t staged;
        std::size_t holes;
    };

    explicit WordPlan(MemoryJudge judge) noexcept : judge(judge), misses(judge) {}

    MemoryJudge judge;
    std::vector<std::uint32_t> staged;
    std::vector<Hole> holes;
    std::vector<TextEnd> ends;  // one per text looked up
    MissSet misses;
};

// The IDs of the plan's misses, one range per miss as embed_flat takes them:
// miss m is ids[offsets[m]:offsets[m + 1]] (offsets has misses + 1 entries).
struct MissIds {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> offsets;
};

// Fills a plan, text by text, under one reader of the table at a time.
class WordLookup {
public:
    WordLookup(const WordCache& cache, const SeparatorSet& separators, WordPlan& plan) noexcept
        : cache_(cache), separators_(separators), plan_(plan) {}

    // Drops what was found under a reader that has gone: a writer may have
    // moved or dropped those entries since. Call it for each new reader.
    void forget() noexcept { memo_.fill({}); }

    // Looks up the words of one text and ends its range in the plan.
    void text(const TextUnits& text, const WordCache::Reader& reader);

private:
    template <class Unit>
    void pieces(std::span<const Unit> units, bool ascii, const WordCache::Reader& reader);
    void word(std::string_view key, const WordCache::Reader& reader);

    struct Memo {
        std::span<const std::uint32_t> ids;
        bool found = false;
    };

    const WordCache& cache_;
    const SeparatorSet& separators_;
    WordPlan& plan_;
    std::string scratch_;
    std::array<Memo, 128> memo_{};  // valid under one reader only: see forget()
};

// The IDs of misses [first, last) that pieces can compute, appended to
// missed (which holds those before first; a range for every miss, empty for
// one it cannot compute), and the indices of those it cannot, in order,
// appended to left: the tokenizer's. Called for consecutive runs from 0.
void compute_misses(const WordPieces& pieces, const MissSet& misses, std::size_t first, std::size_t last,
                    MemoryJudge judge, MissIds& missed, std::vector<std::uint32_t>& left);
// missed with the ranges of the misses in left taken from asked (one range
// per entry of left, in the same order).
void fill_misses(MissIds& missed, std::span<const std::uint32_t> left, const MissIds& asked, MemoryJudge judge);

// Stores each miss with its IDs (misses.offsets as MissIds says), under the
// table's writer lock.
void store_misses(WordCache& cache, const MissSet& misses, const MissIds& ids);

// The IDs of every text gathered: the plan's hits with its holes filled
// from missed.
std::uint64_t gathered_ids(const WordPlan& plan, const MissIds& missed) noexcept;
// Writes gathered_ids(plan, missed) IDs to ids and the plan's texts + 1
// offsets to offsets (text t being ids[offsets[t]:offsets[t + 1]]).
void gather(const WordPlan& plan, const MissIds& missed, std::uint32_t* ids, std::int64_t* offsets) noexcept;

}  // namespace corvanet
