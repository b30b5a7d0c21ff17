// Element and row decoding: exact bits of every type, the equality of the
// scalar rule and the vector kernels, the processor queries, and the length
// errors.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/cpu.hpp"
#include "engine/decode.hpp"
#include "engine/decode_x86.hpp"
#include "engine/internal_failure.hpp"

namespace corvanet {
namespace {

// The tests only walk this array, so its order is free, but a type left out is skipped by the row
// sweeps without a failure.
constexpr DataType all_types[] = {DataType::F64, DataType::F32, DataType::I64, DataType::I32, DataType::F16,
                                  DataType::BF16, DataType::I16, DataType::I8, DataType::U8, DataType::BOOL};

// Labels for failure messages. The table is indexed by the enumerator's integer value, so its
// order must follow DataType's values and not the order of all_types, or a failure would name the
// wrong type.
const char* name_of(DataType type) {
    static const char* const names[] = {"F64", "F32", "F16", "BF16", "I64", "I32", "I16", "I8", "U8", "BOOL"};
    return names[static_cast<int>(type)];
}

// Copies the object's own bytes, so a NaN given as an integer pattern reaches the decoder without
// passing through floating point. T fixes the width: le_bytes<std::uint16_t>(0x3C00) gives the two
// bytes 00 3C.
template <class T>
std::vector<std::byte> le_bytes(T value) {
    std::vector<std::byte> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);  // the test host is little-endian
    return out;
}

// Results are compared as bits because == would call -0.0 equal to 0.0 and a NaN unequal to
// itself, and would hide payload differences.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

std::uint32_t decoded_bits(DataType type, const std::vector<std::byte>& bytes) {
    auto value = decode_element(type, bytes);
    EXPECT_TRUE(value.has_value()) << name_of(type);
    // A failed decode is already recorded by the expectation above; the filler only keeps the
    // empty result from being dereferenced, so the caller's comparison can still run.
    return value ? bits_of(*value) : 0xDEADBEEFu;
}

// Decodes a whole row through the one row decoder; the caller knows the
// bytes are whole elements.
std::vector<float> row_of(DataType type, std::span<const std::byte> bytes) {
    // The division rounds down, so a partial last element would get no slot here; that is why the
    // input has to be whole elements.
    std::vector<float> out(bytes.size() / element_width(type));
    auto count = decode_row(type, bytes, out);
    EXPECT_TRUE(count.has_value()) << name_of(type);
    // value_or(0) keeps this line defined after a failed decode. A failure on an empty row would
    // pass here, and is caught by the expectation before it.
    EXPECT_EQ(count.value_or(0), out.size()) << name_of(type);
    return out;
}

// Every 16-bit pattern in order, then `extra` more from 0 again so the count
// leaves a tail behind the 8-wide kernels. The input starts one byte past
// its allocation, so no kernel may rely on alignment.
class OddOffsetPatterns {
public:
    // With extra = 5 there are 65541 values in 131083 bytes, the one byte more being the unused
    // first.
    explicit OddOffsetPatterns(std::size_t extra) : count_(65536 + extra), storage_(2 * count_ + 1) {
        for (std::size_t i = 0; i < count_; ++i) {
            // The cast wraps, so i = 65536 stores pattern 0 again. Tests that walk the values
            // rebuild each pattern from its index in the same way.
            const auto h = static_cast<std::uint16_t>(i);
            // The destination address is odd, so the value is copied as bytes; storing through a
            // uint16_t pointer would be a misaligned access.
            std::memcpy(storage_.data() + 1 + 2 * i, &h, 2);
        }
    }
    std::size_t count() const { return count_; }
    // This view and data() both skip the unused first byte and point into storage_, so they are
    // valid only while the object lives.
    std::span<const std::byte> bytes() const { return std::span(storage_).subspan(1); }
    const std::byte* data() const { return storage_.data() + 1; }

private:
    // Must stay declared before storage_: members are initialised in declaration order, and the
    // size of storage_ is computed from this one.
    std::size_t count_;
    std::vector<std::byte> storage_;
};

// Nearest binary32 to an integer, ties to even, by integer arithmetic alone.
std::uint32_t reference_int_to_f32_bits(std::int64_t v) {
    // Zero has no leading one to normalise. It would reach the end with n = 0 and a biased
    // exponent of 126, which is the pattern of 0.5.
    if (v == 0) return 0;
    const std::uint32_t sign = v < 0 ? 0x80000000u : 0;
    // The negation is done in unsigned arithmetic because -v overflows for the smallest int64;
    // here it yields 2^63 as it should.
    std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    int n = std::bit_width(magnitude);
    std::uint64_t q = magnitude;
    // Keeps the top 24 bits and rounds on the rest. For 16777219, n is 25 and shift 1: q = 8388609
    // and rest equals half, so the odd q goes up to 8388610, which stands for 16777220. For
    // 16777217, q = 8388608 is even and stays, giving 16777216.
    if (n > 24) {
        const int shift = n - 24;
        q = magnitude >> shift;
        const std::uint64_t rest = magnitude & ((std::uint64_t{1} << shift) - 1);
        const std::uint64_t half = std::uint64_t{1} << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        // Rounding up can carry into a 25th bit. 33554431 has q = 0xFFFFFF and a tie, so q becomes
        // 2^24; halving it and raising n gives 2^25 with the significand normalised again.
        if (q == (std::uint64_t{1} << 24)) {
            q >>= 1;
            ++n;
        }
    } else {
        // At most 24 bits fit exactly, so nothing is rounded; the shift only brings the leading
        // one to bit 23. For v = 1 that gives exponent 127 and fraction 0, or 0x3F800000.
        q <<= 24 - n;
    }
    // The exponent of the leading one is n - 1, biased by 127. The leading one itself is implicit
    // in binary32, so the mask drops it before the fields are joined.
    return sign | (static_cast<std::uint32_t>(n - 1 + 127) << 23) | (static_cast<std::uint32_t>(q) & 0x7FFFFFu);
}

// ---------------------------------------------------------------- widths

TEST(DecodeWidth, EveryType) {
    // The row tests size their inputs with element_width itself, so the widths are written out
    // here as plain numbers to check it independently.
    const struct {
        DataType type;
        std::size_t width;
    } cases[] = {{DataType::F64, 8}, {DataType::F32, 4}, {DataType::F16, 2}, {DataType::BF16, 2},
                 {DataType::I64, 8}, {DataType::I32, 4}, {DataType::I16, 2}, {DataType::I8, 1},
                 {DataType::U8, 1},  {DataType::BOOL, 1}};
    for (const auto& c : cases) EXPECT_EQ(element_width(c.type), c.width) << name_of(c.type);
}

// ------------------------------------------------------- named bit patterns

TEST(DecodeElement, NamedPatterns) {
    // The expected NaNs follow from the bits. F16 0x7C01 has fraction 1, which moves up 13 places
    // to 0x2000 beside the quiet NaN 0x7FC00000. BF16 0x7F81 gains 0x0040 and moves up 16 places
    // to 0x7FC10000. F32 is a plain copy, so its signalling NaN is not quieted, and BOOL is a
    // number like U8, so byte 0x02 gives 2.0.
    const struct {
        DataType type;
        std::vector<std::byte> bytes;
        // Held as bits, since the table expects negative zeros and exact NaN payloads that a float
        // comparison could not tell apart.
        std::uint32_t expected;
    } cases[] = {
        {DataType::F16, le_bytes<std::uint16_t>(0x3C00), 0x3F800000},  // 1.0
        {DataType::F16, le_bytes<std::uint16_t>(0x7BFF), bits_of(65504.0f)},
        {DataType::F16, le_bytes<std::uint16_t>(0x8000), 0x80000000},  // -0.0
        {DataType::F16, le_bytes<std::uint16_t>(0x0001), 0x33800000},  // 2^-24
        {DataType::F16, le_bytes<std::uint16_t>(0x03FF), bits_of(std::ldexp(1023.0f, -24))},
        {DataType::F16, le_bytes<std::uint16_t>(0x8001), 0xB3800000},
        {DataType::F16, le_bytes<std::uint16_t>(0x0400), bits_of(std::ldexp(1.0f, -14))},
        {DataType::F16, le_bytes<std::uint16_t>(0x7C00), 0x7F800000},
        {DataType::F16, le_bytes<std::uint16_t>(0xFC00), 0xFF800000},
        {DataType::F16, le_bytes<std::uint16_t>(0x7C01), 0x7FC02000},  // signalling NaN comes out quiet
        {DataType::F16, le_bytes<std::uint16_t>(0x7E00), 0x7FC00000},
        {DataType::F16, le_bytes<std::uint16_t>(0xFE00), 0xFFC00000},
        {DataType::F16, le_bytes<std::uint16_t>(0xFDFF), 0xFFFFE000},
        {DataType::BF16, le_bytes<std::uint16_t>(0x7F81), 0x7FC10000},
        {DataType::BF16, le_bytes<std::uint16_t>(0xFF81), 0xFFC10000},
        {DataType::BF16, le_bytes<std::uint16_t>(0x7FFF), 0x7FFF0000},
        {DataType::BF16, le_bytes<std::uint16_t>(0x7F80), 0x7F800000},
        {DataType::BF16, le_bytes<std::uint16_t>(0x0001), 0x00010000},
        {DataType::BF16, le_bytes<std::uint16_t>(0x8000), 0x80000000},
        {DataType::BOOL, {std::byte{0x02}}, bits_of(2.0f)},
        {DataType::BOOL, {std::byte{0xFF}}, bits_of(255.0f)},
        {DataType::U8, {std::byte{0xFF}}, bits_of(255.0f)},
        {DataType::I8, {std::byte{0xFF}}, bits_of(-1.0f)},
        {DataType::I8, {std::byte{0x80}}, bits_of(-128.0f)},
        {DataType::I16, le_bytes<std::int16_t>(-32768), bits_of(-32768.0f)},
        {DataType::I32, le_bytes<std::int32_t>(16777217), bits_of(16777216.0f)},
        {DataType::I64, le_bytes<std::int64_t>(std::numeric_limits<std::int64_t>::max()), 0x5F000000},  // 2^63
        {DataType::I64, le_bytes<std::int64_t>(std::numeric_limits<std::int64_t>::min()), 0xDF000000},
        {DataType::F64, le_bytes<double>(1e300), 0x7F800000},
        {DataType::F64, le_bytes<double>(-1e300), 0xFF800000},
        {DataType::F64, le_bytes<double>(1e-50), 0x00000000},
        {DataType::F64, le_bytes<double>(-1e-50), 0x80000000},
        {DataType::F64, le_bytes<double>(1.0 + std::ldexp(1.0, -24)), 0x3F800000},      // tie, to even
        {DataType::F64, le_bytes<double>(1.0 + 3 * std::ldexp(1.0, -24)), 0x3F800002},  // tie, to even
        {DataType::F64, le_bytes<double>(std::ldexp(1.0, -149)), 0x00000001},
        {DataType::F64, le_bytes<double>(std::ldexp(1.0, -150)), 0x00000000},        // tie, to even zero
        {DataType::F64, le_bytes<double>(std::ldexp(3.0, -151)), 0x00000001},        // above the tie
        {DataType::F64, le_bytes<double>(std::ldexp(double(0x1FFFFFF), -151)), 0x00800000},  // 2^-126 - 2^-151: up into the normals
        {DataType::F32, le_bytes<std::uint32_t>(0x7F800001), 0x7F800001},  // signalling NaN untouched
        {DataType::F32, le_bytes<std::uint32_t>(0x80000001), 0x80000001},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded_bits(c.type, c.bytes), c.expected) << name_of(c.type);
    }
}

// A binary64 NaN keeps its sign, gets the quiet bit, and keeps fraction bits
// 50..29 as its 22 lower fraction bits; the bits below 29 are dropped.
TEST(DecodeElement, F64NaNPayloads) {
    // Each fraction is nonzero, as a zero fraction with this exponent would be an infinity. Traced
    // for 0x5555555555555: shifted right by 29 it is 0x2AAAAA, so the positive result is
    // 0x7FEAAAAA.
    const std::uint64_t fractions[] = {
        0x0000000000001ull,  // signalling, payload only below bit 29: becomes the bare quiet NaN
        0x0000020000000ull,  // bit 29 alone
        0x4000000000000ull,  // bit 50 alone, signalling
        0x8000000000000ull,  // the quiet bit alone
        0xFFFFFFFFFFFFFull, 0x5555555555555ull, 0xAAAAAAAAAAAAAull, 0x7FFFFE0000000ull, 0x000001FFFFFFFull,
    };
    for (const std::uint64_t sign : {0ull, 1ull << 63}) {
        for (const std::uint64_t fraction : fractions) {
            const std::uint64_t in = sign | 0x7FF0000000000000ull | fraction;
            // The shift by 32 takes the sign from bit 63 to bit 31. The 22-bit mask leaves out the
            // source's own quiet bit, which the constant sets whether or not the input had it.
            const std::uint32_t expected = static_cast<std::uint32_t>(sign >> 32) | 0x7FC00000u |
                                           static_cast<std::uint32_t>((fraction >> 29) & 0x3FFFFFu);
            EXPECT_EQ(decoded_bits(DataType::F64, le_bytes(in)), expected) << std::hex << in;
            // The same input as a row of one element, so that the row form is held to the same
            // payload rule as the element call.
            EXPECT_EQ(bits_of(row_of(DataType::F64, le_bytes(in)).at(0)), expected) << std::hex << in;
        }
    }
}

// ------------------------------------------------------------ binary16

// Every input against an independent value: m x 2^-24 or (1024 + m) x
// 2^(e - 25), computed in double; NaNs by the payload rule.
TEST(F16Exhaustive, SoftwareRuleMatchesTheValue) {
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const std::uint32_t sign = (h & 0x8000u) << 16;
        const std::uint32_t e = (h >> 10) & 0x1F;
        const std::uint32_t m = h & 0x3FF;
        std::uint32_t expected;
        if (e == 0x1F) {
            // The 10-bit fraction is aligned with the top of the 23-bit one by moving it up 13
            // places. A zero fraction is an infinity and must not get the quiet bit.
            expected = m == 0 ? (sign | 0x7F800000u) : (sign | 0x7FC00000u | (m << 13));
        } else {
            // Every finite binary16 value is exact in both double and float, so the cast below
            // does not round. For 0x3C00, e = 15 and m = 0 give 1024 x 2^-10 = 1. The sign is
            // joined as a bit afterwards, which keeps -0.0 apart from 0.0.
            const double magnitude = e == 0 ? std::ldexp(double(m), -24) : std::ldexp(double(1024 + m), int(e) - 25);
            expected = sign | bits_of(static_cast<float>(magnitude));
        }
        // ASSERT ends the test at the first wrong pattern, where EXPECT could print thousands of
        // failures.
        ASSERT_EQ(f16_to_f32_bits(static_cast<std::uint16_t>(h)), expected) << std::hex << h;
    }
}

// The software kernel, the F16C kernel and the row decoder's dispatched path
// agree on all 65,536 inputs, with part of the input in each kernel's tail.
TEST(F16Exhaustive, AllPathsGiveTheSameBits) {
    // 65541 is 8 x 8192 + 5, so the last five values, patterns 0 to 4, fall to the tail of an
    // 8-wide loop.
    const OddOffsetPatterns input(5);
    const std::size_t count = input.count();
    std::vector<float> software(count), hardware(count);
    // The software kernel is called directly, so it is covered even on a processor where the row
    // decoder would pick another path.
    detail::f16_row_software(input.data(), count, software.data());
    const std::vector<float> dispatched = row_of(DataType::F16, input.bytes());
    for (std::size_t i = 0; i < count; ++i) {
        const auto h = static_cast<std::uint16_t>(i);
        ASSERT_EQ(bits_of(software[i]), f16_to_f32_bits(h)) << std::hex << h;
        ASSERT_EQ(bits_of(dispatched[i]), f16_to_f32_bits(h)) << std::hex << h;
    }
    // Placed after the software and dispatched checks, so those still run on a processor without
    // F16C. GTEST_SKIP returns from the test, which keeps the call below from executing an
    // instruction the processor lacks.
    if (!cpu_has_f16c()) {
        GTEST_SKIP() << "no F16C on this processor";
    }
    detail::f16_row_f16c(input.data(), count, hardware.data());
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(bits_of(hardware[i]), bits_of(software[i])) << std::hex << i;
    }
    // Short rows are all tail.
    for (std::size_t n = 1; n < 8; ++n) {
        // The rows start at pattern 0x7C01, two bytes per pattern, so each input is a signalling
        // NaN. The tail code must quiet these just as the 8-wide code does, without reading or
        // writing a full group of eight.
        std::vector<float> short_row(n);
        detail::f16_row_f16c(input.data() + 2 * 0x7C01, n, short_row.data());
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(bits_of(short_row[i]), f16_to_f32_bits(static_cast<std::uint16_t>(0x7C01 + i)));
        }
    }
}

// The dispatch asks these; each must agree with the processor's own feature
// bits (CPUID) and with whether the OS saves the YMM registers (XCR0), read
// here independently of the compiler's runtime.
TEST(CpuFeatures, AgreeWithCpuid) {
    // CPUID leaf 1 reports both OSXSAVE and F16C in ECX.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool f16c_bit = (ecx & bit_F16C) != 0;
    bool ymm_saved = false;
    // XGETBV raises an invalid opcode fault when the OS has not enabled XSAVE, so OSXSAVE has to
    // be tested first. Without it ymm_saved stays false.
    if (osxsave) {
        unsigned xcr0_low = 0, xcr0_high = 0;
        // ECX = 0 selects XCR0, and the instruction returns it split over EDX and EAX.
        __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        // Bits 1 and 2 stand for the SSE and AVX register state. A YMM register is held in two
        // halves across them, so both must be set, not just one.
        ymm_saved = (xcr0_low & 0x6u) == 0x6u;
    }
    unsigned ebx7 = 0;
    // Leaf 7 is read only when the processor offers it, because __cpuid_count does not check the
    // leaf. Otherwise ebx7 stays 0 and AVX2 counts as absent.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        unsigned a7 = 0, c7 = 0, d7 = 0;
        __cpuid_count(7, 0, a7, ebx7, c7, d7);
    }
    const bool avx2_bit = (ebx7 & bit_AVX2) != 0;
    // The instruction bit alone is not enough: F16C and AVX2 both work on YMM registers, which
    // would be lost at a context switch if the OS did not save them.
    EXPECT_EQ(cpu_has_f16c(), f16c_bit && ymm_saved);
    EXPECT_EQ(cpu_has_avx2(), avx2_bit && ymm_saved);
}

// ------------------------------------------------------------ bfloat16

TEST(BF16Exhaustive, AllInputsFollowTheRule) {
    // 65539 values, so three are left over after the groups of eight.
    const OddOffsetPatterns input(3);
    const std::vector<float> out = row_of(DataType::BF16, input.bytes());
    for (std::size_t i = 0; i < input.count(); ++i) {
        // Repeats the wrap of the stored patterns: index 65537 holds pattern 1.
        const std::uint32_t b = i & 0xFFFF;
        // With the sign masked off, 0x7F80 is infinity and anything above it is a NaN.
        const bool nan = (b & 0x7FFF) > 0x7F80;
        // Bit 0x0040 is the top fraction bit of a bfloat16 and lands on the binary32 quiet bit
        // after the shift. Infinities and finite values are only shifted, so 0x7F80 gives
        // 0x7F800000.
        const std::uint32_t expected = nan ? ((b | 0x0040) << 16) : (b << 16);
        ASSERT_EQ(bits_of(out[i]), expected) << std::hex << b;
        ASSERT_EQ(decoded_bits(DataType::BF16, le_bytes(static_cast<std::uint16_t>(b))), expected) << std::hex << b;
        // Ties the bit test above to the library's own idea of a NaN, so a wrong threshold in the
        // test would show.
        ASSERT_EQ(nan, std::isnan(out[i])) << std::hex << b;
    }
}

// ------------------------------------------------------------ integers

std::vector<std::int64_t> rounding_inputs(int bits) {
    // Both limits are held as int64 even for 32 bits, so the sums and negations below cannot
    // overflow at the narrower width.
    const std::int64_t max = bits == 64 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int32_t>::max();
    const std::int64_t min = bits == 64 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int32_t>::min();
    std::vector<std::int64_t> out = {0, 1, -1, max, max - 1, min, min + 1};
    // Around powers of two, where the spacing doubles and ties sit at odd
    // multiples of half the spacing.
    for (int p = 24; p < bits - 1; ++p) {
        const std::int64_t base = std::int64_t{1} << p;
        // From 2^p upward binary32 values are 2^(p-23) apart, so half a step is 2^(p-24). At p =
        // 24 that is 1, and 2^24 + 1 is the first tie.
        const std::int64_t half_ulp = std::int64_t{1} << (p - 24);
        for (const std::int64_t k : {-3, -2, -1, 0, 1, 2, 3, 5}) {
            // One below, on and one above each point, so that a tie and its two neighbours, which
            // round in different directions, are all tried. Repeated values at small p do no harm.
            for (const std::int64_t delta : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}}) {
                const std::int64_t v = base + k * half_ulp + delta;
                out.push_back(v);
                out.push_back(-v);
            }
        }
    }
    // All five are ties: 16777219 goes up to 16777220, 16777221 down to the same value, and
    // 33554438 up to 33554440.
    for (const std::int64_t v : {16777217, 16777219, 16777221, 33554434, 33554438}) {
        out.push_back(v);
        out.push_back(-v);
    }
    if (bits == 64) {
        // Where binary64 stops being exact: a conversion through double
        // would round twice here.
        for (const int p : {53, 54, 62}) {
            // Each value lies just beside a binary32 tie. For p = 54 and d = 1 it is 2^54 + 2^30 +
            // 1; a double there has steps of 4 and would round to the tie itself, then to even
            // 2^54, while the right answer is 2^54 + 2^31.
            const std::int64_t base = std::int64_t{1} << p;
            for (const std::int64_t d : {-4, -3, -1, 1, 3, 4}) {
                out.push_back(base + (std::int64_t{1} << (p - 24)) + d);
                out.push_back(-(base + (std::int64_t{1} << (p - 24)) + d));
            }
        }
    }
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        const auto r = static_cast<std::int64_t>(random());
        // For 64 bits the shift of 0 to 39 spreads the magnitudes from 63 bits down to at most 24,
        // so values that round and values that are exact both occur. It is arithmetic and keeps
        // the sign. For 32 bits the low half is taken as a signed number.
        out.push_back(bits == 64 ? r >> (random() % 40) : static_cast<std::int32_t>(r));
    }
    return out;
}

// All inputs are packed into one row and decoded at once, then each is decoded again alone from
// the same bytes. Both results must match the integer reference, which shares no floating-point
// step with the code under test.
TEST(DecodeIntegers, RoundToNearestEvenAgainstIntegerReference) {
    for (const int bits : {32, 64}) {
        const DataType type = bits == 32 ? DataType::I32 : DataType::I64;
        const std::vector<std::int64_t> inputs = rounding_inputs(bits);
        std::vector<std::byte> bytes;
        for (const std::int64_t v : inputs) {
            const auto b = bits == 32 ? le_bytes(static_cast<std::int32_t>(v)) : le_bytes(v);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        const std::vector<float> out = row_of(type, bytes);  // the vector kernel for I32
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::uint32_t expected = reference_int_to_f32_bits(inputs[i]);
            ASSERT_EQ(bits_of(out[i]), expected) << name_of(type) << " " << inputs[i];
            const std::span<const std::byte> one(bytes.data() + i * element_width(type), element_width(type));
            ASSERT_EQ(bits_of(*decode_element(type, one)), expected) << name_of(type) << " " << inputs[i];
        }
    }
}

// ------------------------------------------------- rows vs element

// Random bytes (NaNs included) at every misalignment, with counts that leave
// every tail length behind the 8-wide kernels.
TEST(DecodeRow, MatchesDecodeElementAtAnyAlignmentAndCount) {
    std::mt19937 random(7);
    // The furthest read is offset 7 plus 64 elements of 8 bytes, or 519 bytes, which the 528 here
    // cover.
    std::vector<std::byte> bytes(8 * 64 + 16);
    for (auto& b : bytes) b = static_cast<std::byte>(random());
    for (const DataType type : all_types) {
        const std::size_t width = element_width(type);
        for (std::size_t offset = 0; offset < 8; ++offset) {
            for (const std::size_t count : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64}) {
                // One slot more than needed, filled with a marker, so that a kernel storing a full
                // group of eight past the end is noticed. An output larger than the row is
                // allowed.
                std::vector<float> out(count + 1, -7.0f);
                auto decoded = decode_row(type, std::span(bytes).subspan(offset, count * width), out);
                // The fallback is the largest size_t rather than 0, because 0 is a right answer
                // for the empty row and would hide a failure.
                ASSERT_EQ(decoded.value_or(~std::size_t{0}), count) << name_of(type);
                for (std::size_t i = 0; i < count; ++i) {
                    const std::span<const std::byte> chunk(bytes.data() + offset + i * width, width);
                    // Compared as bits because random bytes contain NaNs, which are unequal to
                    // themselves as floats.
                    ASSERT_EQ(bits_of(out[i]), bits_of(*decode_element(type, chunk)))
                        << name_of(type) << " offset " << offset << " count " << count << " at " << i;
                }
                ASSERT_EQ(out[count], -7.0f) << name_of(type) << ": wrote past count " << count;
            }
        }
    }
}

// ---------------------------------------------------------- errors, rows

TEST(DecodeElement, WrongLengthFailsWithTheTypesMessage) {
    // U8 and BOOL are absent because they accept any chunk that is not empty, as the next test
    // shows.
    const struct {
        DataType type;
        const char* message;
    } cases[] = {
        {DataType::F64, "Bytes to F64 conversion error: could not convert slice to array"},
        {DataType::F32, "Bytes to F32 conversion error: could not convert slice to array"},
        {DataType::F16, "Bytes to F16 conversion error: could not convert slice to array"},
        {DataType::BF16, "Bytes to BF16 conversion error: could not convert slice to array"},
        {DataType::I64, "Bytes to I64 conversion error: could not convert slice to array"},
        {DataType::I32, "Bytes to I32 conversion error: could not convert slice to array"},
        {DataType::I16, "Bytes to I16 conversion error: could not convert slice to array"},
        {DataType::I8, "Bytes to I8 conversion error: could not convert slice to array"},
    };
    // Nine bytes are enough for the longest chunk tried, one more than the eight of F64 and I64.
    const std::vector<std::byte> nine(9, std::byte{0x11});
    for (const auto& c : cases) {
        const std::size_t width = element_width(c.type);
        for (const std::size_t length : {width - 1, width + 1}) {
            if (length == 0) continue;  // a chunk is never empty
            auto value = decode_element(c.type, std::span(nine).first(length));
            // Has to be an ASSERT: error() on the next line may be asked only of a result that
            // holds no value.
            ASSERT_FALSE(value.has_value()) << name_of(c.type) << " length " << length;
            EXPECT_EQ(value.error().display(), c.message);
        }
    }
}

// For these two types a longer chunk is not an error and its further bytes are ignored, so every
// length from 1 gives 2.0. BOOL is not reduced to 0 or 1.
TEST(DecodeElement, U8AndBoolTakeTheFirstByteOfAnyChunk) {
    const std::vector<std::byte> bytes = {std::byte{0x02}, std::byte{0xFF}, std::byte{0x07}};
    for (const DataType type : {DataType::U8, DataType::BOOL}) {
        for (std::size_t length = 1; length <= bytes.size(); ++length) {
            auto value = decode_element(type, std::span(bytes).first(length));
            ASSERT_TRUE(value.has_value());
            EXPECT_EQ(*value, 2.0f);
        }
    }
}

TEST(DecodeRow, CutsFromTheFront) {
    std::vector<std::byte> f32;
    for (const float f : {1.5f, -2.0f, 3.25f}) {
        const auto b = le_bytes(f);
        f32.insert(f32.end(), b.begin(), b.end());
    }
    // The form without an output span returns a new vector, sized to the row.
    auto three = decode_row(DataType::F32, f32);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(*three, (std::vector<float>{1.5f, -2.0f, 3.25f}));

    // The middle byte separates unsigned from signed reading: 0x80 must be 128, not -128.
    const std::vector<std::byte> u8 = {std::byte{0}, std::byte{0x80}, std::byte{0xFF}};
    auto bytes = decode_row(DataType::U8, u8);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, (std::vector<float>{0.0f, 128.0f, 255.0f}));

    // A row without bytes is a success with no elements, not a short chunk.
    auto empty = decode_row(DataType::F64, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// A short final chunk is the type's conversion error from both forms, and
// the caller's buffer is left as it was.
TEST(DecodeRow, ShortFinalChunkFailsAndWritesNothing) {
    // 31 bytes cover the longest row used below, two F64 elements and a tail of 7, or 23 bytes.
    const std::vector<std::byte> bytes(8 * 3 + 7, std::byte{0x3C});
    for (const DataType type : all_types) {
        const std::size_t width = element_width(type);
        if (width == 1) continue;  // one byte is always a whole element
        const std::string message = "Bytes to " + std::string(data_type_name(type)) +
                                    " conversion error: could not convert slice to array";
        for (std::size_t tail = 1; tail < width; ++tail) {
            // Two whole elements come before the broken one, so a decoder that checked the length
            // only on reaching the tail would already have written two floats.
            const auto row = std::span(bytes).first(2 * width + tail);
            // Room for three elements, so the output size cannot be what makes the call fail.
            std::vector<float> out(3, -7.0f);
            auto into = decode_row(type, row, out);
            ASSERT_FALSE(into.has_value()) << name_of(type) << " tail " << tail;
            EXPECT_EQ(into.error().display(), message);
            EXPECT_EQ(out, std::vector<float>(3, -7.0f)) << name_of(type);
            auto fresh = decode_row(type, row);
            ASSERT_FALSE(fresh.has_value()) << name_of(type) << " tail " << tail;
            EXPECT_EQ(fresh.error().display(), message);
        }
    }
}

TEST(DecodeRow, TooSmallAnOutputIsAnInternalFailure) {
    // 16 bytes are four F32 elements, one more than the output holds.
    const std::vector<std::byte> bytes(16, std::byte{1});
    std::vector<float> out(3, -7.0f);
    // A wrong output size is the caller's mistake, not bad data, so it is thrown instead of
    // returned as an error value.
    EXPECT_THROW((void)decode_row(DataType::F32, bytes, out), InternalFailure);
    // The throw comes before the first write: the three elements that would have fitted are not
    // stored either.
    EXPECT_EQ(out, std::vector<float>(3, -7.0f));
}

}  // namespace
}  // namespace corvanet
