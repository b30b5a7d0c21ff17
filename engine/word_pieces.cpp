// engine/word_pieces.cpp: normalising a word by the table, cutting it at
// punctuation, and the greedy longest-first match of each piece.
#include "engine/word_pieces.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace corvanet {

namespace {

// The code point at text[i] (valid UTF-8), and i moved past it.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    i += length;
    return c;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Room for one more element, growing by doubling, the growth judged first.
template <class Container>
void room_for_one(Container& v, bool (*allows)(std::uint64_t) noexcept) {
    if (v.size() < v.capacity()) return;
    const std::size_t capacity = std::max<std::size_t>(v.capacity() * 2, 16);
    if (!allows(std::uint64_t{capacity} * sizeof(typename Container::value_type))) throw std::bad_alloc();
    v.reserve(capacity);
}

}  // namespace

WordPieces::WordPieces(Settings settings)
    : unknown_id_(settings.unknown_id),
      prefix_(std::move(settings.continuing_prefix)),
      max_chars_(settings.max_chars_per_word),
      normalized_(std::move(settings.normalized)),
      punctuation_(settings.punctuation),
      added_(std::move(settings.added)) {
    vocabulary_.reserve(settings.vocabulary.size());
    for (auto& [token, id] : settings.vocabulary) {
        longest_ = std::max(longest_, token.size());
        vocabulary_.emplace(std::move(token), id);
    }
    for (auto& entry : normalized_) {
        if (!entry) continue;
        for (std::size_t i = 0; i < entry->size();) {
            if (next_code_point(*entry, i) >= table_size) {
                entry.reset();
                break;
            }
        }
    }
    for (const std::string& token : added_) {
        if (!token.empty()) added_first_[static_cast<unsigned char>(token[0])] = true;
    }
}

bool WordPieces::holds_added(std::string_view text) const noexcept {
    for (const char c : text) {
        if (!added_first_[static_cast<unsigned char>(c)]) continue;
        for (const std::string& token : added_) {
            if (!token.empty() && text.find(token) != std::string_view::npos) return true;
        }
        return false;
    }
    return false;
}

std::optional<std::uint32_t> WordPieces::find(std::string_view token) const noexcept {
    const auto found = vocabulary_.find(token);
    if (found == vocabulary_.end()) return std::nullopt;
    return found->second;
}

bool WordPieces::encode(std::string_view word, std::vector<std::uint32_t>& ids, Scratch& scratch,
                        bool (*allows)(std::uint64_t) noexcept) const {
    if (holds_added(word)) return false;
    std::string& text = scratch.normalized;
    text.clear();
    for (std::size_t i = 0; i < word.size();) {
        const char32_t c = next_code_point(word, i);
        if (c >= table_size || !normalized_[c]) return false;
        // No form is longer than its code point's UTF-8, so the word's
        // length is room enough; judged once, where it is more than held.
        if (text.capacity() < word.size()) {
            if (!allows(word.size())) throw std::bad_alloc();
            text.reserve(word.size());
        }
        text += *normalized_[c];
    }
    if (holds_added(text)) return false;
    // Pieces: the runs between punctuation, and each punctuation character.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = next_code_point(text, i);
        if (!punctuation_[c]) continue;
        if (at > begin) piece(std::string_view(text).substr(begin, at - begin), ids, scratch.token, allows);
        piece(std::string_view(text).substr(at, i - at), ids, scratch.token, allows);
        begin = i;
    }
    if (text.size() > begin) piece(std::string_view(text).substr(begin), ids, scratch.token, allows);
    return true;
}

void WordPieces::piece(std::string_view text, std::vector<std::uint32_t>& ids, std::string& token,
                       bool (*allows)(std::uint64_t) noexcept) const {
    std::size_t chars = 0;
    for (const char c : text) chars += is_continuation(c) ? 0 : 1;
    if (chars > max_chars_) {
        room_for_one(ids, allows);
        ids.push_back(unknown_id_);
        return;
    }
    const std::size_t first = ids.size();
    for (std::size_t start = 0; start < text.size();) {
        // The longest part first, but none longer than the longest token:
        // the same match, found without trying what cannot match (a long
        // piece would otherwise cost the square of its length).
        std::size_t end = std::min(text.size(), start + longest_ + 1);
        while (end < text.size() && is_continuation(text[end])) ++end;
        std::optional<std::uint32_t> id;
        while (start < end) {
            std::string_view candidate = text.substr(start, end - start);
            if (start > 0) {
                token.assign(prefix_);
                token.append(candidate);
                candidate = token;
            }
            id = find(candidate);
            if (id) break;
            do --end; while (end > start && is_continuation(text[end]));
        }
        if (!id) {
            // One part with no match makes the whole piece unknown.
            ids.resize(first);
            room_for_one(ids, allows);
            ids.push_back(unknown_id_);
            return;
        }
        room_for_one(ids, allows);
        ids.push_back(*id);
        start = end;
    }
}

}  // namespace corvanet
