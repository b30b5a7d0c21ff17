// engine/word_lookup.cpp: the miss set, the lookup of texts into a plan,
// storing the misses and gathering the plan's IDs.
#include "engine/word_lookup.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace corvanet {

namespace {

// Room for more elements in v, growing by at least doubling, each growth
// judged first.
template <class Container>
void reserve_for(Container& v, std::size_t more, MemoryJudge judge) {
    using T = typename Container::value_type;
    // With 10 elements in a capacity of 16 and 8 more to come, needed is 18 and the capacity
    // becomes 32; one large request goes past the doubling and gets exactly what it needs.
    const std::size_t needed = v.size() + more;
    if (needed <= v.capacity()) return;
    const std::size_t capacity = std::max(needed, v.capacity() * 2);
    // The judge is asked for the whole new buffer, not the difference, since the old one lives on
    // until its elements have been moved over. The division keeps the byte count from wrapping.
    if (capacity > SIZE_MAX / sizeof(T) || !judge(std::uint64_t{capacity} * sizeof(T))) throw std::bad_alloc();
    v.reserve(capacity);
}

}  // namespace

// ---- the miss set ---------------------------------------------------------

std::uint32_t MissSet::add(std::string_view word, std::uint64_t hash) {
    // At most half of the slots are ever filled, so the probe below meets an empty one and ends.
    // On the first call 2 > 0 makes the index, which must exist before the mask is taken; with
    // 1024 slots, a call that finds 512 words held doubles it.
    if ((size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) {
            if (size() >= UINT32_MAX - 1) throw std::bad_alloc();
            reserve_for(bytes_, word.size(), judge_);
            bytes_.append(word);
            reserve_for(ends_, 1, judge_);
            ends_.push_back(bytes_.size());
            reserve_for(hashes_, 1, judge_);
            hashes_.push_back(hash);
            // ends_ has grown by now, so size() is the new word's index + 1: the first word writes
            // 1 and returns 0.
            slots_[i] = static_cast<std::uint32_t>(size());
            return static_cast<std::uint32_t>(size() - 1);
        }
        // Comparing the whole hash first spares most byte comparisons; two words with equal hashes
        // still get separate entries, as the probe goes on.
        if (hashes_[slot - 1] == hash && key(slot - 1) == word) return slot - 1;
    }
}

void MissSet::grow() {
    // Starting at 1024 and only doubling keeps the count a power of two, which masking with count
    // - 1 relies on.
    const std::size_t count = std::max<std::size_t>(slots_.size() * 2, 1024);
    if (!judge_(std::uint64_t{count} * sizeof(std::uint32_t))) throw std::bad_alloc();
    std::vector<std::uint32_t> grown(count, 0);
    const std::size_t mask = count - 1;
    // The words are known to be distinct, so each needs only the first empty slot from its hash,
    // with no key compared.
    for (std::size_t k = 0; k < size(); ++k) {
        std::size_t i = static_cast<std::size_t>(hashes_[k]) & mask;
        while (grown[i] != 0) i = (i + 1) & mask;
        grown[i] = static_cast<std::uint32_t>(k + 1);
    }
    slots_ = std::move(grown);
}

// ---- the lookup -------------------------------------------------------------

void WordLookup::text(const TextUnits& text, const WordCache::Reader& reader) {
    switch (text.width) {
        case 1:
            pieces(std::span(static_cast<const std::uint8_t*>(text.data), text.length), text.ascii, reader);
            break;
        case 2:
            pieces(std::span(static_cast<const std::uint16_t*>(text.data), text.length), false, reader);
            break;
        default:
            pieces(std::span(static_cast<const std::uint32_t*>(text.data), text.length), false, reader);
            break;
    }
    // A text without words gets an end too, so ends stays in step with the texts. Both numbers are
    // running totals over the whole plan, not counts for this text.
    reserve_for(plan_.ends, 1, plan_.judge);
    plan_.ends.push_back({plan_.staged.size(), plan_.holes.size()});
}

template <class Unit>
void WordLookup::pieces(std::span<const Unit> units, bool ascii, const WordCache::Reader& reader) {
    for_each_piece(units, separators_, [&](std::size_t begin, std::size_t end) {
        std::string_view key;
        if (ascii) {
            key = std::string_view(reinterpret_cast<const char*>(units.data()) + begin, end - begin);
        } else {
            // The next piece overwrites scratch_, so the key holds only during this call of
            // word(); a miss is copied into the miss set's own bytes.
            scratch_.clear();
            append_utf8(units.subspan(begin, end - begin), scratch_);
            key = scratch_;
        }
        word(key, reader);
    });
}

void WordLookup::word(std::string_view key, const WordCache::Reader& reader) {
    std::span<const std::uint32_t> ids;
    // One-byte words (punctuation, above all, where it stands alone) are
    // looked up once per reader: a found entry stays put while it lives.
    const bool one_byte = key.size() == 1;
    // for_each_piece passes no empty range, so key[0] exists.
    const auto byte = static_cast<unsigned char>(key[0]);
    if (one_byte && byte < memo_.size() && memo_[byte].found) {
        ids = memo_[byte].ids;
        reserve_for(plan_.staged, ids.size(), plan_.judge);
        plan_.staged.insert(plan_.staged.end(), ids.begin(), ids.end());
        return;
    }
    const std::uint64_t hash = cache_.hash(key);
    if (reader.find(key, hash, ids)) {
        if (one_byte && byte < memo_.size()) memo_[byte] = {ids, true};
        reserve_for(plan_.staged, ids.size(), plan_.judge);
        plan_.staged.insert(plan_.staged.end(), ids.begin(), ids.end());
        return;
    }
    // A word missed again gets the same index, so its IDs are computed once, yet each occurrence
    // has its own hole. Holes with no hit between them share one position, and their order in
    // holes tells them apart.
    const std::uint32_t miss = plan_.misses.add(key, hash);
    reserve_for(plan_.holes, 1, plan_.judge);
    plan_.holes.push_back({plan_.staged.size(), miss});
}

// ---- misses computed here ------------------------------------------------------

void compute_misses(const WordPieces& pieces, const MissSet& misses, std::size_t first, std::size_t last,
                    MemoryJudge judge, MissIds& missed, std::vector<std::uint32_t>& left) {
    // The run from 0 starts the result afresh and reserves an offset for every miss at once, so
    // the later runs append without growing offsets. left is not cleared here.
    if (first == 0) {
        missed.ids.clear();
        missed.offsets.clear();
        reserve_for(missed.offsets, misses.size() + 1, judge);
        missed.offsets.push_back(0);
    }
    WordPieces::Scratch scratch;
    for (std::size_t m = first; m < last; ++m) {
        const std::string_view key = misses.key(m);
        if (!pieces.encode(key, missed.ids, scratch, judge)) {
            reserve_for(left, 1, judge);
            left.push_back(static_cast<std::uint32_t>(m));
        }
        // Pushed for a failed word too: encode left ids alone, so its range is empty and offsets
        // keep matching miss indices. Two IDs, a failure, then one ID give 0, 2, 2, 3, with left
        // holding 1.
        missed.offsets.push_back(missed.ids.size());
    }
}

void fill_misses(MissIds& missed, std::span<const std::uint32_t> left, const MissIds& asked, MemoryJudge judge) {
    MissIds filled;
    // The ranges being replaced are empty, so the two sizes together are room for all the IDs.
    reserve_for(filled.ids, missed.ids.size() + asked.ids.size(), judge);
    reserve_for(filled.offsets, missed.offsets.size(), judge);
    filled.offsets.push_back(0);
    std::size_t next = 0;
    for (std::size_t m = 0; m + 1 < missed.offsets.size(); ++m) {
        // next walks left once, which therefore must be ascending. With offsets 0, 2, 2, 3, left
        // holding 1 and two asked IDs, the filled offsets are 0, 2, 4, 5.
        const std::vector<std::uint32_t>& from = next < left.size() && left[next] == m ? asked.ids : missed.ids;
        // asked is indexed by position in left, missed by miss index; next may advance only after
        // both bounds are read.
        const std::uint64_t first = &from == &asked.ids ? asked.offsets[next] : missed.offsets[m];
        const std::uint64_t last = &from == &asked.ids ? asked.offsets[next + 1] : missed.offsets[m + 1];
        if (&from == &asked.ids) ++next;
        filled.ids.insert(filled.ids.end(), from.begin() + static_cast<std::ptrdiff_t>(first),
                          from.begin() + static_cast<std::ptrdiff_t>(last));
        filled.offsets.push_back(filled.ids.size());
    }
    missed = std::move(filled);
}

// ---- storing and gathering ---------------------------------------------------

void store_misses(WordCache& cache, const MissSet& misses, const MissIds& missed) {
    // One exclusive lock covers the whole batch. The calling thread must have let go of its own
    // Reader first, or it would wait on itself.
    WordCache::Writer writer(cache);
    for (std::size_t m = 0; m < misses.size(); ++m) {
        const auto ids = std::span(missed.ids).subspan(missed.offsets[m], missed.offsets[m + 1] - missed.offsets[m]);
        writer.insert(misses.key(m), misses.hash(m), ids);
    }
}

std::uint64_t gathered_ids(const WordPlan& plan, const MissIds& missed) noexcept {
    std::uint64_t total = plan.staged.size();
    // Counted per hole, not per miss: 3 staged IDs and two holes for one miss of 2 IDs make 7.
    for (const WordPlan::Hole& h : plan.holes) total += missed.offsets[h.miss + 1] - missed.offsets[h.miss];
    return total;
}

void gather(const WordPlan& plan, const MissIds& missed, std::uint32_t* ids, std::int64_t* offsets) noexcept {
    // These three run on across texts and are never reset. Staged 5, 6, 7 with two holes at 2 for
    // a miss of 8, 9 comes out as 5, 6, 8, 9, 8, 9, 7, the second hole copying no hits before it.
    std::size_t taken = 0, out = 0, hole = 0;
    offsets[0] = 0;
    for (std::size_t t = 0; t < plan.ends.size(); ++t) {
        for (; hole < plan.ends[t].holes; ++hole) {
            const WordPlan::Hole& h = plan.holes[hole];
            std::copy(plan.staged.begin() + static_cast<std::ptrdiff_t>(taken),
                      plan.staged.begin() + static_cast<std::ptrdiff_t>(h.at), ids + out);
            out += h.at - taken;
            taken = h.at;
            const std::uint64_t first = missed.offsets[h.miss], last = missed.offsets[h.miss + 1];
            std::copy(missed.ids.begin() + static_cast<std::ptrdiff_t>(first),
                      missed.ids.begin() + static_cast<std::ptrdiff_t>(last), ids + out);
            out += last - first;
        }
        // The hits after the text's last hole, or all of them when it has none; taken then stands
        // at the next text's first hit.
        const std::size_t end = plan.ends[t].staged;
        std::copy(plan.staged.begin() + static_cast<std::ptrdiff_t>(taken),
                  plan.staged.begin() + static_cast<std::ptrdiff_t>(end), ids + out);
        out += end - taken;
        taken = end;
        offsets[t + 1] = static_cast<std::int64_t>(out);
    }
}

}  // namespace corvanet
