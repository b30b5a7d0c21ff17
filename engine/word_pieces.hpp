// engine/word_pieces.hpp: the token IDs of one word by a WordPiece tokenizer
// behind a BERT normaliser and pre-tokeniser, computed here instead of by
// the tokenizer: each code point normalised by a table the caller derives
// from the tokenizer's settings, the result cut at punctuation, and each
// piece matched greedily, longest first, against the vocabulary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanet {

class WordPieces {
public:
    // Code points at or above this are never normalised here: a word that
    // holds one goes to the tokenizer.
    static constexpr std::size_t table_size = 256;

    struct Settings {
        // token -> ID, the model's vocabulary (added tokens not included).
        std::vector<std::pair<std::string, std::uint32_t>> vocabulary;
        std::uint32_t unknown_id = 0;
        std::string continuing_prefix = "##";
        // A piece of more code points than this is the unknown token whole.
        std::size_t max_chars_per_word = 100;
        // The UTF-8 a code point below table_size becomes (empty when it is
        // removed), or nothing when a word holding it is left to the
        // tokenizer. No entry may hold a separator: words come cut at them.
        std::array<std::optional<std::string>, table_size> normalized;
        // The code points of the normalised text that stand alone as pieces.
        std::array<bool, table_size> punctuation{};
        // Added tokens' texts: a word that holds one, before or after
        // normalising, is left to the tokenizer, which matches them first.
        std::vector<std::string> added;
    };

    // Entries of normalized that hold a code point at or above table_size
    // are dropped (their punctuation is not known here).
    explicit WordPieces(Settings settings);

    // The caller's buffers, so that threads share nothing writable.
    struct Scratch {
        std::string normalized;
        std::string token;
    };

    // Appends the IDs of word (UTF-8) to ids and returns true; or returns
    // false, ids as they were, when the word is one for the tokenizer. Each
    // growth of ids or of the scratch is judged by allows first (refused:
    // std::bad_alloc).
    bool encode(std::string_view word, std::vector<std::uint32_t>& ids, Scratch& scratch,
                bool (*allows)(std::uint64_t bytes) noexcept) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    };

    bool holds_added(std::string_view text) const noexcept;
    void piece(std::string_view text, std::vector<std::uint32_t>& ids, std::string& token,
               bool (*allows)(std::uint64_t bytes) noexcept) const;
    std::optional<std::uint32_t> find(std::string_view token) const noexcept;

    std::unordered_map<std::string, std::uint32_t, Hash, Equal> vocabulary_;
    std::uint32_t unknown_id_;
    std::string prefix_;
    std::size_t max_chars_;
    std::size_t longest_ = 0;  // bytes of the longest token: no longer part can match
    std::array<std::optional<std::string>, table_size> normalized_;
    std::array<bool, table_size> punctuation_;
    std::vector<std::string> added_;
    std::array<bool, 256> added_first_{};  // first bytes of the added tokens
};

}  // namespace corvanet
