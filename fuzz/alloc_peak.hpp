// fuzz/alloc_peak.hpp: the peak of heap bytes in use while one input runs,
// from the sanitizer's allocation hooks, so a target can hold the code to a
// memory budget in proportion to its input.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace fuzz {

class AllocPeak {
public:
    // Starts counting from zero.
    static void start() {
        in_use().store(0, std::memory_order_relaxed);
        peak().store(0, std::memory_order_relaxed);
        static const bool installed = [] {
            return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        }();
        if (!installed) std::abort();
        tracking().store(true, std::memory_order_relaxed);
    }

    // Stops counting; the highest number of bytes in use above the start.
    static std::size_t stop() {
        tracking().store(false, std::memory_order_relaxed);
        const long long p = peak().load(std::memory_order_relaxed);
        return p > 0 ? static_cast<std::size_t>(p) : 0;
    }

private:
    static std::atomic<long long>& in_use() { static std::atomic<long long> v{0}; return v; }
    static std::atomic<long long>& peak() { static std::atomic<long long> v{0}; return v; }
    static std::atomic<bool>& tracking() { static std::atomic<bool> v{false}; return v; }

    static void on_malloc(const volatile void*, std::size_t size) {
        if (!tracking().load(std::memory_order_relaxed)) return;
        const long long now = in_use().fetch_add(static_cast<long long>(size), std::memory_order_relaxed) +
                              static_cast<long long>(size);
        long long p = peak().load(std::memory_order_relaxed);
        while (now > p && !peak().compare_exchange_weak(p, now, std::memory_order_relaxed)) {
        }
    }

    static void on_free(const volatile void* ptr) {
        if (!tracking().load(std::memory_order_relaxed) || ptr == nullptr) return;
        // A block freed now may predate the start, which lowers the count
        // below the truth; inputs here free nothing they did not make.
        const auto size = __sanitizer_get_allocated_size(const_cast<const void*>(ptr));
        in_use().fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
    }
};

}  // namespace fuzz
