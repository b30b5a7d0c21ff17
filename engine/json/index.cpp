// engine/json/index.cpp: the duplicate-key index: a scan for small objects,
// a SipHash-keyed open-addressed table for larger ones.
#include "engine/json/index.hpp"

#include <bit>
#include <cstring>
#include <random>

namespace corvanet::json {
namespace {

// SipHash-1-3 under a per-process random key: keys are chosen by whoever
// wrote the file, so the index must not have collisions they can predict.
class KeyHasher {
public:
    KeyHasher() noexcept {
        try {
            std::random_device device;
            k0_ = (std::uint64_t{device()} << 32) ^ device();
            k1_ = (std::uint64_t{device()} << 32) ^ device();
        } catch (...) {
            // No random source: fall back to addresses, which still vary
            // between processes under address-space randomisation.
            k0_ = reinterpret_cast<std::uintptr_t>(this);
            k1_ = reinterpret_cast<std::uintptr_t>(&linear_lookup_limit);
        }
    }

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
            std::memcpy(&word, p, 8);
            v3 ^= word;
            round();
            v0 ^= word;
        }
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

const KeyHasher& key_hasher() {
    static const KeyHasher hasher;
    return hasher;
}

}  // namespace

MemberIndex::Table MemberIndex::open(std::size_t members) {
    if (members <= linear_lookup_limit) return {};
    // Between a third and two thirds full.
    const std::size_t slots = std::bit_ceil(members + members / 2);
    const Table table{slots_.size(), slots - 1};
    slots_.resize(table.base + slots, 0);
    return table;
}

void MemberIndex::close(Table table) {
    if (table.mask != 0) slots_.resize(table.base);
}

std::optional<std::size_t> MemberIndex::find_or_add(Table table, const Member* members, std::size_t used,
                                                    std::string_view key) {
    if (table.mask == 0) {
        for (std::size_t i = 0; i < used; ++i) {
            if (members[i].key == key) return i;
        }
        return std::nullopt;
    }
    // The high half of the hash beside each position lets probing pass
    // other keys without touching their members.
    const std::uint64_t hash = key_hasher()(key);
    const std::uint64_t tag = hash & 0xFFFFFFFF00000000ULL;
    std::size_t h = hash & table.mask;
    for (;; h = (h + 1) & table.mask) {
        const std::uint64_t entry = slots_[table.base + h];
        if (entry == 0) break;
        const std::size_t i = static_cast<std::uint32_t>(entry) - std::size_t{1};
        if ((entry & 0xFFFFFFFF00000000ULL) == tag && members[i].key == key) return i;
    }
    slots_[table.base + h] = tag | (used + 1);
    return std::nullopt;
}

}  // namespace corvanet::json
