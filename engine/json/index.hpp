// engine/json/index.hpp: the duplicate-key index of the objects being built.
// Small objects are scanned; larger ones get an open-addressed table keyed by
// a per-process SipHash, so a hostile header cannot make the parse quadratic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/json/value.hpp"

namespace corvanet::json {

// Objects with more members than this find duplicate keys through a hash
// table instead of a scan.
inline constexpr std::size_t linear_lookup_limit = 16;

class MemberIndex {
public:
    // The table of one open object; mask 0 means "scan".
    struct Table {
        std::size_t base = 0;
        std::size_t mask = 0;
    };

    // For an object of at most `members` members. Tables nest as objects do:
    // each open() is matched by a close() of the same table, innermost first.
    Table open(std::size_t members);
    void close(Table table);

    // The position of key among members[0, used), or nullopt after recording
    // that key is about to be members[used].
    std::optional<std::size_t> find_or_add(Table table, const Member* members, std::size_t used,
                                           std::string_view key);

private:
    // The open tables, innermost last. A slot is 0 when empty, else the
    // hash's high half beside the member position + 1.
    std::vector<std::uint64_t> slots_;
};

}  // namespace corvanet::json
