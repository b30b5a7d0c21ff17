// engine/cpu.cpp: the processor feature queries.
#include "engine/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace corvanet {
namespace {

#if defined(__x86_64__) || defined(__i386__)
struct Features {
    bool f16c = false;
    bool avx2 = false;
};

// Read from CPUID and XCR0 here rather than through __builtin_cpu_supports,
// whose answer comes from the compiler's runtime: zig's, which builds the
// portable wheel, answers no to every feature. F16C and AVX2 are
// VEX-encoded, so each also needs the OS to save the YMM registers.
Features read_features() noexcept {
    Features features;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return features;
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6u) != 0x6u) return features;
    features.f16c = (ecx & bit_F16C) != 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        unsigned ebx7 = 0, a7 = 0, c7 = 0, d7 = 0;
        __cpuid_count(7, 0, a7, ebx7, c7, d7);
        features.avx2 = (ebx7 & bit_AVX2) != 0;
    }
    return features;
}

// A static asks once per process and is safe to reach from several threads.
const Features& features() noexcept {
    static const Features answer = read_features();
    return answer;
}
#endif

}  // namespace

bool cpu_has_f16c() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return features().f16c;
#else
    return false;
#endif
}

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    return features().avx2;
#else
    return false;
#endif
}

}  // namespace corvanet
