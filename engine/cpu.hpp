// engine/cpu.hpp: what the processor offers, asked once per process. The
// kernels that need a feature are called only after these say yes.
#pragma once

namespace corvanet {

// Whether the processor has the F16C binary16 conversion instructions.
bool cpu_has_f16c() noexcept;

// Whether the processor (and the OS, for the wide registers) offers AVX2.
bool cpu_has_avx2() noexcept;

}  // namespace corvanet
