// engine/cpu.cpp: the processor feature queries.
#include "engine/cpu.hpp"

namespace corvanet {

// __builtin_cpu_supports also checks that the OS saves the wide registers,
// so a yes means the AVX-encoded forms are usable. The statics make each
// question once per process and are safe to reach from several threads.
bool cpu_has_f16c() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool answer = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("f16c") != 0;
    }();
    return answer;
#else
    return false;
#endif
}

bool cpu_has_avx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    static const bool answer = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return answer;
#else
    return false;
#endif
}

}  // namespace corvanet
