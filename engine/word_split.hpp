// engine/word_split.hpp: cutting a text into the pieces between separator
// characters, with some characters standing alone, and a piece's UTF-8
// bytes, over code points of any storage width (1, 2 or 4 bytes a
// character, as a Python str keeps them).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvanet {

// The characters at which a text is cut: separators, which are dropped, and
// isolated characters, each of which is a piece of its own (a tokenizer that
// splits off punctuation gives "end." the IDs of "end" and of "."). Which
// characters these are is the caller's decision; here they are only looked
// up: a table for the first 256 code points, a sorted list of separators
// above. Isolated characters are below 256, the only ones a caller needs.
class SeparatorSet {
public:
    SeparatorSet() = default;
    explicit SeparatorSet(std::span<const char32_t> separators, std::span<const char32_t> isolated = {}) {
        for (const char32_t c : isolated) {
            if (c < low_.size()) low_[c] = isolated_kind;
        }
        for (const char32_t c : separators) {
            if (c < low_.size()) {
                low_[c] = separator_kind;
            } else {
                high_.push_back(c);
            }
        }
        std::sort(high_.begin(), high_.end());
        high_.erase(std::unique(high_.begin(), high_.end()), high_.end());
    }

    // Code point ranges, first and last included.
    using Ranges = std::vector<std::pair<char32_t, char32_t>>;

    // Where a tokenizer normalises grapheme clusters whole, a separator in
    // one cluster with its neighbour is no cut: one followed by a character
    // of `extending` (combining marks and the like) or preceded by one of
    // `prepending` stays in the piece, which then spans it.
    void hold_clusters(Ranges extending, Ranges prepending) {
        extending_ = sorted(std::move(extending));
        prepending_ = sorted(std::move(prepending));
        clusters_ = !extending_.empty() || !prepending_.empty();
    }

    // Where a tokenizer gives separators IDs of their own and joins a space
    // to the word after it (byte-level BPE), separators are kept: each run
    // of them leads the word after it, and a run at the end is a piece alone.
    void keep_separators() noexcept { keep_ = true; }
    bool keeps_separators() const noexcept { return keep_; }

    bool contains(char32_t c) const noexcept { return kind(c) == separator_kind; }
    bool isolates(char32_t c) const noexcept { return kind(c) == isolated_kind; }

    // word_kind, separator_kind (a character both listed counts as a
    // separator) or isolated_kind.
    static constexpr unsigned char word_kind = 0, separator_kind = 1, isolated_kind = 2;
    unsigned char kind(char32_t c) const noexcept {
        if (c < low_.size()) return low_[c];
        return !high_.empty() && c >= high_.front() && std::binary_search(high_.begin(), high_.end(), c)
                   ? separator_kind
                   : word_kind;
    }

    // The kind of text[i], where a separator held in a cluster (see
    // hold_clusters) is part of a word.
    template <class Unit>
    unsigned char kind_at(std::span<const Unit> text, std::size_t i) const noexcept {
        const unsigned char k = kind(static_cast<char32_t>(text[i]));
        if (k != separator_kind || !clusters_) return k;
        const bool held = (i + 1 < text.size() && in(extending_, static_cast<char32_t>(text[i + 1]))) ||
                          (i > 0 && in(prepending_, static_cast<char32_t>(text[i - 1])));
        return held ? word_kind : k;
    }

private:
    // Sorted, empty ones dropped and overlapping or touching ones merged, so
    // that one binary search finds a code point.
    static Ranges sorted(Ranges ranges) {
        std::erase_if(ranges, [](const auto& r) { return r.first > r.second; });
        std::sort(ranges.begin(), ranges.end());
        Ranges merged;
        for (const auto& r : ranges) {
            if (!merged.empty() && r.first <= merged.back().second + 1) {
                merged.back().second = std::max(merged.back().second, r.second);
            } else {
                merged.push_back(r);
            }
        }
        return merged;
    }
    static bool in(const Ranges& ranges, char32_t c) noexcept {
        auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t x, const auto& r) { return x < r.first; });
        return it != ranges.begin() && c <= std::prev(it)->second;
    }

    std::array<unsigned char, 256> low_{};
    std::vector<char32_t> high_;
    Ranges extending_, prepending_;
    bool clusters_ = false;
    bool keep_ = false;
};

// Calls piece(begin, end) for each maximal run of characters that are
// neither separators nor isolated, and for each isolated character alone, in
// order; runs of separators, and separators at either end, give no empty
// pieces.
template <class Unit, class Piece>
void for_each_piece(std::span<const Unit> text, const SeparatorSet& separators, Piece&& piece) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    if (separators.keeps_separators()) {
        while (i < n) {
            const std::size_t begin = i;
            while (i < n && separators.kind(static_cast<char32_t>(text[i])) == SeparatorSet::separator_kind) ++i;
            while (i < n && separators.kind(static_cast<char32_t>(text[i])) != SeparatorSet::separator_kind) ++i;
            piece(begin, i);
        }
        return;
    }
    while (i < n) {
        const unsigned char kind = separators.kind_at(text, i);
        if (kind == SeparatorSet::separator_kind) {
            ++i;
            continue;
        }
        const std::size_t begin = i++;
        if (kind == SeparatorSet::word_kind) {
            while (i < n && separators.kind_at(text, i) == SeparatorSet::word_kind) ++i;
        }
        piece(begin, i);
    }
}

// Appends the UTF-8 form of the code points to out. A surrogate code point
// (which a Python str may hold) is written in the same three-byte pattern as
// any other, so every sequence has exactly one byte form.
template <class Unit>
void append_utf8(std::span<const Unit> code_points, std::string& out) {
    for (const Unit unit : code_points) {
        const auto c = static_cast<std::uint32_t>(unit);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

// The index of the first surrogate code point (U+D800 to U+DFFF), or
// code_points.size() when there is none. One-byte storage holds none.
template <class Unit>
std::size_t find_surrogate(std::span<const Unit> code_points) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        return code_points.size();
    } else {
        for (std::size_t i = 0; i < code_points.size(); ++i) {
            if ((static_cast<std::uint32_t>(code_points[i]) & 0xFFFFF800u) == 0xD800u) return i;
        }
        return code_points.size();
    }
}

}  // namespace corvanet
