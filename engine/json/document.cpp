// engine/json/document.cpp: the header's JSON reader: documents, values, objects and
// arrays. It makes two passes over the text: the first validates it and
// counts what every container holds, the second fills one arena of exactly
// the counted size. A parse therefore allocates no memory per value and
// copies nothing through scratch space. Strings, numbers and the
// duplicate-key index have files of their own (json_strings, json_numbers,
// json_index).
#include "engine/json/document.hpp"

#include <memory>
#include <new>
#include <vector>

#include "engine/internal_failure.hpp"
#include "engine/json/cursor.hpp"
#include "engine/json/index.hpp"
#include "engine/json/numbers.hpp"
#include "engine/json/strings.hpp"
#include "engine/memory.hpp"

namespace corvanet::json {

struct Document::Arena {
    std::unique_ptr<std::byte[]> storage;
};

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// Linear: a tensor entry holds a handful of members, and each is looked up
// once per entry.
const Value* Value::find(std::string_view key) const noexcept {
    if (kind_ != Kind::Object) return nullptr;
    for (const Member& member : members()) {
        if (member.key == key) return &member.value;
    }
    return nullptr;
}

namespace {

// Characters that open some JSON value: a root made of one of these is a
// well-formed value of the wrong kind rather than garbage.
constexpr bool starts_value(unsigned char c) noexcept {
    return c == '[' || c == '"' || c == '-' || c == 't' || c == 'f' || c == 'n' || is_digit(c);
}

}  // namespace

// The first pass (Build = false) finds every fault and records, in opening
// order, how many elements or members each container holds. The second pass
// (Build = true) runs the same code over text now known to be valid and
// writes the values into the arena.
class Parser : Cursor {
public:
    explicit Parser(std::string_view text) noexcept : Cursor(text) {}

    std::expected<Document, JsonError> run();

private:
    template <bool Build> bool document(Value* root);
    template <bool Build> bool value(Value* out, std::size_t depth);
    template <bool Build> bool object(Value* out, std::size_t depth);
    template <bool Build> bool array(Value* out, std::size_t depth);
    template <bool Build> bool string(std::string_view* out);
    bool literal(std::string_view word);

    // First pass: what the arena must hold.
    std::vector<std::uint32_t> counts_;
    std::size_t total_members_ = 0;
    std::size_t total_items_ = 0;
    std::size_t total_chars_ = 0;

    // Second pass: where the next values go.
    std::size_t next_count_ = 0;
    Member* next_member_ = nullptr;
    Value* next_item_ = nullptr;
    char* next_char_ = nullptr;
    MemberIndex index_;
};

std::expected<Document, JsonError> Parser::run() {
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
    // The arena is a few times the text, and overcommitted memory would
    // hand out an unbacked one that the kernel kills us for filling.
    if (!memory_allows(total)) throw std::bad_alloc();
    static_assert(alignof(Member) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    static_assert(sizeof(Member) % alignof(Value) == 0);

    Document doc;
    doc.arena_ = std::make_unique<Document::Arena>();
    doc.arena_->storage = std::make_unique_for_overwrite<std::byte[]>(total);
    std::byte* base = doc.arena_->storage.get();
    next_member_ = reinterpret_cast<Member*>(base);
    next_item_ = reinterpret_cast<Value*>(base + member_bytes);
    next_char_ = reinterpret_cast<char*>(base + member_bytes + item_bytes);

    pos = 0;
    if (!document<true>(&doc.root_)) return std::unexpected(error());
    return doc;
}

template <bool Build>
bool Parser::document(Value* root) {
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a value");
    if (s[pos] != '{') {
        return fail_at(pos, starts_value(s[pos]) ? "root of the header must be an object" : "expected value");
    }
    if (!object<Build>(root, 1)) return false;
    skip_whitespace();
    if (!at_end()) return fail_at(pos, "trailing characters");
    return true;
}

template <bool Build>
bool Parser::value(Value* out, std::size_t depth) {
    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing a value");
    switch (s[pos]) {
        case 'n':
            if (!literal("null")) return false;
            if constexpr (Build) *out = Value{};
            return true;
        case 't':
        case 'f': {
            const bool truth = s[pos] == 't';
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
        case '5': case '6': case '7': case '8': case '9': {
            ScannedNumber number;
            if (!scan_number(*this, &number)) return false;
            if constexpr (Build) {
                *out = Value{};
                out->kind_ = number.is_uint ? Kind::UInt : Kind::Number;
                out->uint_ = number.value;
            }
            return true;
        }
        default:
            return fail_at(pos, "expected value");
    }
}

template <bool Build>
bool Parser::object(Value* out, std::size_t depth) {
    // Checked before descending, so the stack never holds more than
    // max_depth containers.
    if (depth > max_depth) return fail_at(pos, "recursion limit exceeded");
    const std::size_t open = pos++;

    std::size_t count_slot = 0, raw = 0, used = 0;
    Member* members = nullptr;
    MemberIndex::Table table;
    if constexpr (Build) {
        raw = counts_[next_count_++];
        members = next_member_;
        next_member_ += raw;
        table = index_.open(raw);
    } else {
        count_slot = counts_.size();
        counts_.push_back(0);
    }

    skip_whitespace();
    if (at_end()) return fail_eof("EOF while parsing an object");
    if (s[pos] != '}') {
        for (bool first = true;; first = false) {
            if (s[pos] != '"') {
                return fail_at(pos, !first && s[pos] == '}' ? "trailing comma" : "key must be a string");
            }
            char* const key_start = next_char_;
            std::string_view key;
            if (!string<Build>(&key)) return false;
            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s[pos] != ':') return fail_at(pos, "expected `:`");
            ++pos;

            Value* slot = nullptr;
            if constexpr (Build) {
                // A repeated key keeps its first member, whose value is
                // overwritten; the repeat's copy of the key goes back to the
                // arena.
                if (const auto seen = index_.find_or_add(table, members, used, key)) {
                    next_char_ = key_start;
                    slot = &members[*seen].value;
                } else {
                    slot = &std::construct_at(&members[used++], Member{key, Value{}})->value;
                }
            } else {
                if (raw == max_count) return fail_at(open, "object has too many members");
                ++raw;
            }
            if (!value<Build>(slot, depth)) return false;

            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (s[pos] == '}') break;
            if (s[pos] != ',') return fail_at(pos, "expected `,` or `}`");
            ++pos;
            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing a value");
        }
    }
    ++pos;

    if constexpr (Build) {
        index_.close(table);
        *out = Value{};
        out->kind_ = Kind::Object;
        out->members_ = members;
        out->size_ = static_cast<std::uint32_t>(used);
    } else {
        counts_[count_slot] = static_cast<std::uint32_t>(raw);
        total_members_ += raw;
    }
    return true;
}

template <bool Build>
bool Parser::array(Value* out, std::size_t depth) {
    if (depth > max_depth) return fail_at(pos, "recursion limit exceeded");
    const std::size_t open = pos++;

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
    if (s[pos] != ']') {
        for (;;) {
            Value* slot = nullptr;
            if constexpr (Build) {
                // The first pass counted this array's elements over the
                // same text.
                if (used == raw) throw InternalFailure("array longer than counted");
                slot = std::construct_at(&items[used++]);
            } else {
                if (raw == max_count) return fail_at(open, "array has too many elements");
                ++raw;
            }
            if (!value<Build>(slot, depth)) return false;

            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing a list");
            if (s[pos] == ']') break;
            if (s[pos] != ',') return fail_at(pos, "expected `,` or `]`");
            ++pos;
            skip_whitespace();
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (s[pos] == ']') return fail_at(pos, "trailing comma");
        }
    }
    ++pos;

    if constexpr (Build) {
        *out = Value{};
        out->kind_ = Kind::Array;
        out->items_ = items;
        out->size_ = static_cast<std::uint32_t>(used);
    } else {
        counts_[count_slot] = static_cast<std::uint32_t>(raw);
        total_items_ += raw;
    }
    return true;
}

// The counting pass only measures; the building pass writes the string at
// the arena's next free char.
template <bool Build>
bool Parser::string(std::string_view* out) {
    std::size_t length = 0;
    if (!scan_string(*this, Build ? next_char_ : nullptr, &length)) return false;
    if constexpr (Build) {
        *out = {next_char_, length};
        next_char_ += length;
    } else {
        total_chars_ += length;
    }
    return true;
}

bool Parser::literal(std::string_view word) {
    ++pos;
    for (const char expected : word.substr(1)) {
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (s[pos] != static_cast<unsigned char>(expected)) return fail_at(pos, "expected ident");
        ++pos;
    }
    return true;
}

std::expected<Document, JsonError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace corvanet::json
