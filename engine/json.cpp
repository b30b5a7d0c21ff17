// engine/json.cpp: the header's JSON reader. It makes two passes over the
// text: the first validates it and counts what every container holds, the
// second fills one arena of exactly the counted size. A parse therefore
// allocates no memory per value and copies nothing through scratch space.
#include "json.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "utf8.hpp"

namespace corvanet::json {

// One untyped block that holds the members, then the array items, then the characters of keys and
// strings. It is released as plain bytes, with no destructor run for what was built in it, so
// Member and Value must not own anything.
struct Document::Arena {
    std::unique_ptr<std::byte[]> storage;
};

// These are defaulted here because Arena is a complete type only from this point on. A move hands
// over the heap block without relocating it, so the pointers and key views inside the values stay
// valid.
Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Linear: a tensor entry holds a handful of members, and each is looked up
// once per entry.
const Value* Value::find(std::string_view key) const noexcept {
    // A value of another kind gives the same null as a missing key, so a caller need not test the
    // kind first.
    if (kind_ != Kind::Object) return nullptr;
    for (const Member& member : members()) {
        // Keys are compared in decoded form. member_slot merges repeats, so the first match is the
        // only one; the pointer returned lies in the arena and lives as long as the Document.
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

namespace {

// Sizes are held in 32 bits inside a Value.
constexpr std::size_t max_count = std::numeric_limits<std::uint32_t>::max();
// Objects with more members than this find duplicate keys through a hash
// index instead of a scan, so a hostile header cannot make the parse
// quadratic.
constexpr std::size_t linear_lookup_limit = 16;

// Narrower than isspace, which also accepts vertical tab and form feed and depends on the locale.
constexpr bool is_whitespace(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Characters that open some JSON value: a root made of one of these is a
// well-formed value of the wrong kind rather than garbage.
constexpr bool starts_value(unsigned char c) noexcept {
    // '{' is absent because document() deals with it first. Only the first byte counts: "[1]" and
    // "tru" are both told that the root must be an object, while "x" gets "expected value".
    return c == '[' || c == '"' || c == '-' || c == 't' || c == 'f' || c == 'n' || is_digit(c);
}

constexpr int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes 1 to 4 bytes and returns how many, so out needs room for 4. 0x20AC takes the three-byte
// branch and becomes E2 82 AC. Surrogates are not rejected here; string() has already paired or
// refused them.
std::size_t encode_utf8(std::uint32_t cp, unsigned char* out) noexcept {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

// SipHash-1-3 under a per-process random key: keys are chosen by whoever
// wrote the file, so the index must not have collisions they can predict.
class KeyHasher {
public:
    KeyHasher() noexcept {
        // random_device may throw, and the constructor is noexcept, so an exception that got out
        // would end the process.
        try {
            std::random_device device;
            k0_ = (std::uint64_t{device()} << 32) ^ device();
            k1_ = (std::uint64_t{device()} << 32) ^ device();
        } catch (...) {
            // No random source: fall back to addresses, which still vary
            // between processes under address-space randomisation.
            k0_ = reinterpret_cast<std::uintptr_t>(this);
            k1_ = reinterpret_cast<std::uintptr_t>(&hex_value);
        }
    }

    // Mixes whole 8-byte words, then a last word made of the remaining bytes and the length. The
    // result differs from one process to the next, so it must not be stored or relied on for an
    // order.
    std::uint64_t operator()(std::string_view key) const noexcept {
        std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
        std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
        std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
        std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
        auto round = [&] {
            v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
            v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
        };
        const char* p = key.data();
        std::size_t left = key.size();
        for (; left >= 8; p += 8, left -= 8) {
            std::uint64_t word;
            // memcpy because a key can start at any address in the arena.
            std::memcpy(&word, p, 8);
            v3 ^= word;
            round();
            v0 ^= word;
        }
        // The low 8 bits of the length take the top byte and at most 7 leftover bytes fill the
        // rest, so they do not overlap. An 11-byte key gives one full word, then 3 bytes in bits 0
        // to 23 and 11 in the top byte.
        std::uint64_t last = std::uint64_t{key.size()} << 56;
        for (std::size_t i = 0; i < left; ++i) {
            last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        }
        v3 ^= last;
        round();
        v0 ^= last;
        v2 ^= 0xFF;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }

private:
    std::uint64_t k0_ = 0;
    std::uint64_t k1_ = 0;
};

// Built on first use, once per process, with the thread-safe initialisation of a local static.
// Inserting and probing must hash under the same key, which this sharing ensures.
const KeyHasher& key_hasher() {
    static const KeyHasher hasher;
    return hasher;
}

}  // namespace

// The first pass (Build = false) finds every fault and records, in opening
// order, how many elements or members each container holds. The second pass
// (Build = true) runs the same code over text now known to be valid and
// writes the values into the arena.
class Parser {
public:
    // The text is only referenced, so it must outlive the parser. It need not outlive the
    // Document, since the second pass copies keys and strings into the arena.
    explicit Parser(std::string_view text) noexcept
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    // Call once per Parser: the counts and totals are not reset for another text.
    std::expected<Document, JsonError> run();

private:
    // These return false once a fault has been recorded, and callers pass that straight up. The
    // output pointers for values are null in the first pass.
    template <bool Build> bool document(Value* root);
    template <bool Build> bool value(Value* out, std::size_t depth);
    template <bool Build> bool object(Value* out, std::size_t depth);
    template <bool Build> bool array(Value* out, std::size_t depth);
    template <bool Build> bool string(std::string_view* out);
    bool literal(std::string_view word);
    bool number(Value* out);
    bool hex_escape(std::uint32_t* out);
    Member* member_slot(Member* members, std::size_t& used, std::string_view key, char* key_start,
                        std::size_t table_base, std::size_t table_mask);

    bool at_end() const noexcept { return pos_ == n_; }
    void skip_whitespace() noexcept {
        while (pos_ < n_ && is_whitespace(s_[pos_])) ++pos_;
    }
    // The byte at offset is at fault.
    bool fail_at(std::size_t offset, std::string_view description) noexcept {
        // Kept as a view until error() copies it, so pass a string literal.
        fault_ = description;
        fault_at_ = offset;
        return false;
    }
    // The text ended too early.
    bool fail_eof(std::string_view description) noexcept {
        fault_ = description;
        fault_at_ = n_ == 0 ? 0 : n_ - 1;
        return false;
    }
    JsonError error() const;

    const unsigned char* s_;
    std::size_t n_;
    std::size_t pos_ = 0;
    std::string_view fault_;
    std::size_t fault_at_ = 0;  // offset of the faulty byte

    // First pass: what the arena must hold.
    std::vector<std::uint32_t> counts_;
    // Members are counted before repeated keys are merged, so the arena may hold more member slots
    // than end up in use.
    std::size_t total_members_ = 0;
    std::size_t total_items_ = 0;
    std::size_t total_chars_ = 0;

    // Second pass: where the next values go.
    std::size_t next_count_ = 0;
    // Cursors into the three regions of the arena. They move forward, except that member_slot sets
    // next_char_ back for a repeated key.
    Member* next_member_ = nullptr;
    Value* next_item_ = nullptr;
    char* next_char_ = nullptr;
    // Hash indexes of the open large objects, innermost last. A slot is 0
    // when empty.
    std::vector<std::uint64_t> index_;
};

// A fault is placed at its byte: the line is 1 + the line feeds before it,
// the column its 1-based place in that line. A text that ends too early is
// faulted at its last byte; an empty one at line 1 column 0.
JsonError Parser::error() const {
    if (n_ == 0) return JsonError{std::string(fault_), 1, 0};
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < fault_at_; ++i) {
        if (s_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{std::string(fault_), line, std::uint64_t{fault_at_ - line_start + 1}};
}

std::expected<Document, JsonError> Parser::run() {
    // For {"a":[1,2],"b":"xy"} this pass leaves counts_ as 2, 2 and totals of 2 members, 2 items
    // and 4 characters.
    if (!document<false>(nullptr)) return std::unexpected(error());

    // Counts are bounded by the text's length, but the products are checked
    // all the same.
    std::size_t member_bytes = 0, item_bytes = 0, total = 0;
    if (__builtin_mul_overflow(total_members_, sizeof(Member), &member_bytes) ||
        __builtin_mul_overflow(total_items_, sizeof(Value), &item_bytes) ||
        __builtin_add_overflow(member_bytes, item_bytes, &total) ||
        __builtin_add_overflow(total, total_chars_, &total)) {
        throw std::bad_alloc();
    }
    // Members start at the beginning of the block, which new aligns this far. Values follow the
    // last member directly, so a member's size must be a multiple of their alignment; characters
    // need none.
    static_assert(alignof(Member) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    static_assert(sizeof(Member) % alignof(Value) == 0);

    Document doc;
    doc.arena_ = std::make_unique<Document::Arena>();
    // The bytes are left uninitialised; the second pass constructs each member and item before
    // using it.
    doc.arena_->storage = std::make_unique_for_overwrite<std::byte[]>(total);
    std::byte* base = doc.arena_->storage.get();
    next_member_ = reinterpret_cast<Member*>(base);
    next_item_ = reinterpret_cast<Value*>(base + member_bytes);
    next_char_ = reinterpret_cast<char*>(base + member_bytes + item_bytes);

    // The second pass starts over on the same bytes. They must not have changed since the first,
    // because the arena was sized from that reading.
    pos_ = 0;
    if (!document<true>(&doc.root_)) return std::unexpected(error());
    return doc;
}

template <bool Build>
bool Parser::document(Value* root) {
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (s_[pos_] != '{') {
        return fail_at(pos_, starts_value(s_[pos_]) ? "root of the header must be an object" : "expected value");
    }
    // The root counts as depth 1, and value() adds 1 for each container nested inside.
    if (!object<Build>(root, 1)) return false;
    skip_whitespace();
    if (!at_end()) return fail_at(pos_, "trailing characters");
    return true;
}

template <bool Build>
bool Parser::value(Value* out, std::size_t depth) {
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a value");
    switch (s_[pos_]) {
        case 'n':
            if (!literal("null")) return false;
            // The assignment matters even for null: in {"a":1,"a":null} the slot still holds the 1
            // of the first member.
            if constexpr (Build) *out = Value{};
            return true;
        case 't':
        case 'f': {
            const bool truth = s_[pos_] == 't';
            if (!literal(truth ? "true" : "false")) return false;
            if constexpr (Build) {
                *out = Value{};
                out->kind_ = Kind::Bool;
                out->bool_ = truth;
            }
            return true;
        }
        case '"': {
            std::string_view text;
            if (!string<Build>(&text)) return false;
            if constexpr (Build) {
                *out = Value{};
                out->kind_ = Kind::String;
                out->chars_ = text.data();
                // The cast loses nothing, as string() has refused lengths above max_count.
                out->size_ = static_cast<std::uint32_t>(text.size());
            }
            return true;
        }
        case '[':
            return array<Build>(out, depth + 1);
        case '{':
            return object<Build>(out, depth + 1);
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            // number() is not a template; a null pointer tells it to validate without storing.
            return number(Build ? out : nullptr);
        default:
            return fail_at(pos_, "expected value");
    }
}

template <bool Build>
bool Parser::object(Value* out, std::size_t depth) {
    // Checked before descending, so the stack never holds more than
    // max_depth containers.
    if (depth > max_depth) return fail_at(pos_, "recursion limit exceeded");
    // Kept so that a fault about the member count points at the opening brace.
    const std::size_t open = pos_++;

    std::size_t count_slot = 0, raw = 0, used = 0;
    Member* members = nullptr;
    std::size_t table_base = 0, table_mask = 0;
    if constexpr (Build) {
        // Both passes open containers in the same order, so the next count belongs to this object.
        // {"a":[1],"b":{}} yields 2, 1, 0.
        raw = counts_[next_count_++];
        // The whole run is claimed before any nested object claims its own, which keeps this
        // object's members contiguous.
        members = next_member_;
        next_member_ += raw;
        if (raw > linear_lookup_limit) {
            // Between a third and two thirds full.
            const std::size_t slots = std::bit_ceil(raw + raw / 2);
            // An offset rather than a pointer, because a nested large object may make index_
            // reallocate. With 17 members, 17 + 8 = 25 is rounded up to 32 slots; the power of two
            // lets a mask replace the division.
            table_base = index_.size();
            index_.resize(table_base + slots, 0);
            table_mask = slots - 1;
        }
    } else {
        // The place is reserved on opening, ahead of those of nested containers, and filled in on
        // closing.
        count_slot = counts_.size();
        counts_.push_back(0);
    }

    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (s_[pos_] != '}') {
        for (bool first = true;; first = false) {
            // Each turn starts on a byte that exists and is not whitespace: both ways into the
            // loop have skipped whitespace and tested for the end.
            if (s_[pos_] != '"') {
                return fail_at(pos_, !first && s_[pos_] == '}' ? "trailing comma" : "key must be a string");
            }
            // Taken before the key is copied, so that member_slot can give those characters back
            // if the key is a repeat.
            char* const key_start = next_char_;
            std::string_view key;
            if (!string<Build>(&key)) return false;
            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s_[pos_] != ':') return fail_at(pos_, "expected `:`");
            ++pos_;

            Value* slot = nullptr;
            if constexpr (Build) {
                // The slot stays put while the value is parsed, since the arena never grows.
                slot = &member_slot(members, used, key, key_start, table_base, table_mask)->value;
            } else {
                if (raw == max_count) return fail_at(open, "object has too many members");
                ++raw;
            }
            if (!value<Build>(slot, depth)) return false;

            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s_[pos_] == '}') break;
            if (s_[pos_] != ',') return fail_at(pos_, "expected `,` or `}`");
            ++pos_;
            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing a value");
        }
    }
    ++pos_;

    if constexpr (Build) {
        // Nested objects have already removed their tables, so this one is last. A mask of 0 means
        // that no table was made.
        if (table_mask != 0) index_.resize(table_base);
        *out = Value{};
        out->kind_ = Kind::Object;
        out->members_ = members;
        // For {"a":1,"a":2} two slots were counted but used is 1, and "a" holds 2.
        out->size_ = static_cast<std::uint32_t>(used);
    } else {
        counts_[count_slot] = static_cast<std::uint32_t>(raw);
        total_members_ += raw;
    }
    return true;
}

// A repeated key keeps its first member, whose value the caller overwrites;
// the repeat's copy of the key is given back to the arena.
Member* Parser::member_slot(Member* members, std::size_t& used, std::string_view key, char* key_start,
                            std::size_t table_base, std::size_t table_mask) {
    if (table_mask == 0) {
        for (std::size_t i = 0; i < used; ++i) {
            if (members[i].key == key) {
                // Done before the value is parsed, so a string value reuses this space. The member
                // keeps the view of its own first copy.
                next_char_ = key_start;
                return &members[i];
            }
        }
    } else {
        // A slot holds the hash's high half beside the member index + 1, so
        // probing past other keys does not touch their members.
        const std::uint64_t hash = key_hasher()(key);
        const std::uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
        // The low bits choose the slot and the high half serves as the tag, so keys that share a
        // slot can mostly be told apart by tag.
        std::size_t h = hash & table_mask;
        // Linear probing; it ends because at least a third of the slots stay empty.
        for (;; h = (h + 1) & table_mask) {
            const std::uint64_t entry = index_[table_base + h];
            if (entry == 0) break;
            const std::size_t i = static_cast<std::uint32_t>(entry) - std::size_t{1};
            // Different keys can have equal tags, so a matching tag still needs the full
            // comparison.
            if ((entry & 0xFFFFFFFF00000000ULL) == tag && members[i].key == key) {
                next_char_ = key_start;
                return &members[i];
            }
        }
        // h is the empty slot where the probe stopped. Adding 1 keeps the entry non-zero even for
        // member 0; the third distinct key stores 3.
        index_[table_base + h] = tag | (used + 1);
    }
    // The arena is raw memory, so the member must be constructed, not assigned.
    return std::construct_at(&members[used++], Member{key, Value{}});
}

template <bool Build>
bool Parser::array(Value* out, std::size_t depth) {
    // Arrays and objects share one depth count, so mixing them does not extend the limit.
    if (depth > max_depth) return fail_at(pos_, "recursion limit exceeded");
    const std::size_t open = pos_++;

    std::size_t count_slot = 0, raw = 0, used = 0;
    Value* items = nullptr;
    if constexpr (Build) {
        raw = counts_[next_count_++];
        items = next_item_;
        next_item_ += raw;
    } else {
        count_slot = counts_.size();
        counts_.push_back(0);
    }

    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a list");
    if (s_[pos_] != ']') {
        for (;;) {
            Value* slot = nullptr;
            if constexpr (Build) {
                if (used == raw) return fail_at(open, "expected value");  // cannot happen: counted before
                slot = std::construct_at(&items[used++]);
            } else {
                if (raw == max_count) return fail_at(open, "array has too many elements");
                ++raw;
            }
            if (!value<Build>(slot, depth)) return false;

            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing a list");
            if (s_[pos_] == ']') break;
            if (s_[pos_] != ',') return fail_at(pos_, "expected `,` or `]`");
            ++pos_;
            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing a value");
            // Refuses [1,]. A comma straight after the bracket fails in value() instead.
            if (s_[pos_] == ']') return fail_at(pos_, "trailing comma");
        }
    }
    ++pos_;

    if constexpr (Build) {
        *out = Value{};
        out->kind_ = Kind::Array;
        out->items_ = items;
        // Nothing is merged in an array, so used equals the count from the first pass.
        out->size_ = static_cast<std::uint32_t>(used);
    } else {
        counts_[count_slot] = static_cast<std::uint32_t>(raw);
        total_items_ += raw;
    }
    return true;
}

template <bool Build>
bool Parser::string(std::string_view* out) {
    const std::size_t open = pos_++;
    char* const start = next_char_;
    std::size_t length = 0;
    // Both passes advance length through this one function, so the space counted matches the bytes
    // written. start is null in the first pass and not touched.
    auto put = [&](const void* bytes, std::size_t count) {
        if constexpr (Build) std::memcpy(start + length, bytes, count);
        length += count;
    };

    for (;;) {
        std::size_t run = pos_;
        while (run < n_ && s_[run] >= 0x20 && s_[run] < 0x80 && s_[run] != '"' && s_[run] != '\\') ++run;
        // A run of plain ASCII is copied at once; it may be empty.
        put(s_ + pos_, run - pos_);
        pos_ = run;
        if (at_end()) return fail_eof("EOF while parsing a string");

        const unsigned char c = s_[pos_];
        if (c == '"') {
            ++pos_;
            break;
        }
        // A raw line feed or tab must be written as an escape; 0x7F is accepted.
        if (c < 0x20) return fail_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            const Utf8Step step = utf8_step(s_ + pos_, n_ - pos_);
            if (!step.valid) return fail_at(pos_, "invalid unicode code point");
            put(s_ + pos_, step.length);
            pos_ += step.length;
            continue;
        }

        // A backslash.
        ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a string");
        unsigned char plain = 0;
        // pos_ moves past the escape letter here, which is why the default case faults pos_ - 1.
        switch (s_[pos_++]) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex_escape(&cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_ - 1, "lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (const char expected : {'\\', 'u'}) {
                        if (at_end()) return fail_eof("EOF while parsing a string");
                        if (s_[pos_] != expected) return fail_at(pos_, "unexpected end of hex escape");
                        ++pos_;
                    }
                    std::uint32_t low = 0;
                    if (!hex_escape(&low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_ - 1, "lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                unsigned char encoded[4];
                put(encoded, encode_utf8(cp, encoded));
                // Continues the outer loop, skipping the put of plain, which is still 0.
                continue;
            }
            default:
                return fail_at(pos_ - 1, "invalid escape");
        }
        put(&plain, 1);
    }

    if (length > max_count) return fail_at(open, "string too long");
    if constexpr (Build) {
        *out = {start, length};
        next_char_ = start + length;
    } else {
        total_chars_ += length;
    }
    return true;
}

bool Parser::hex_escape(std::uint32_t* out) {
    // Checking for four bytes up front spares the loop an end test. pos_ is at most n_, so the
    // subtraction cannot wrap.
    if (n_ - pos_ < 4) return fail_eof("EOF while parsing a string");
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
        const int digit = hex_value(s_[pos_]);
        if (digit < 0) return fail_at(pos_, "invalid escape");
        cp = (cp << 4) | static_cast<std::uint32_t>(digit);
    }
    *out = cp;
    return true;
}

// The caller has matched the first letter. What follows the word is not examined: in [nullx] the
// array code faults the x.
bool Parser::literal(std::string_view word) {
    ++pos_;
    for (const char expected : word.substr(1)) {
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (s_[pos_] != static_cast<unsigned char>(expected)) return fail_at(pos_, "expected ident");
        ++pos_;
    }
    return true;
}

// Only unsigned integers keep their value; every other number is validated
// and recorded as a Number.
bool Parser::number(Value* out) {
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_eof("EOF while parsing a value");

    std::uint64_t magnitude = 0;
    bool fits = true;
    if (s_[pos_] == '0') {
        // A zero must stand alone before any fraction or exponent, so 01 is faulted at the 1.
        ++pos_;
        if (!at_end() && is_digit(s_[pos_])) return fail_at(pos_, "invalid number");
    } else if (is_digit(s_[pos_])) {
        for (; !at_end() && is_digit(s_[pos_]); ++pos_) {
            const std::uint64_t digit = s_[pos_] - '0';
            // Once fits is false the arithmetic stops, but digits are still consumed.
            // 18446744073709551615 fits; with a final 6 the addition overflows and the value
            // becomes a plain Number.
            fits = fits && !__builtin_mul_overflow(magnitude, 10, &magnitude) &&
                   !__builtin_add_overflow(magnitude, digit, &magnitude);
        }
    } else {
        return fail_at(pos_, "invalid number");
    }

    bool integral = true;
    // At least one digit is required, so "1." and "1e+" are faults.
    auto digits = [&]() {
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (!is_digit(s_[pos_])) return fail_at(pos_, "invalid number");
        while (!at_end() && is_digit(s_[pos_])) ++pos_;
        return true;
    };
    if (!at_end() && s_[pos_] == '.') {
        ++pos_;
        integral = false;
        if (!digits()) return false;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        integral = false;
        if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (!digits()) return false;
    }

    if (out != nullptr) {
        *out = Value{};
        // The spelling decides, not the value: 1.0, 1e3 and -0 are recorded as Number without
        // their value.
        if (!negative && integral && fits) {
            out->kind_ = Kind::UInt;
            out->uint_ = magnitude;
        } else {
            out->kind_ = Kind::Number;
        }
    }
    return true;
}

// The text may be released once this returns: the Document holds its own copies, and an error owns
// its description.
std::expected<Document, JsonError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace corvanet::json
