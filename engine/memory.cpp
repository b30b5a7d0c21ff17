// engine/memory.cpp: the memory this process can still obtain, from the
// kernel's estimate, the cgroup limits on the way to the root, and the
// address-space limit.
#include "engine/memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace corvanet {

namespace memory_text {

namespace {

constexpr std::string_view blanks = " \t\n";

// Text made up of blanks alone gives an empty view, which number then rejects.
std::string_view trim(std::string_view text) noexcept {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole text must be one decimal number that fits 64 bits. A sign, an inner blank, trailing
// text, an overflow or a word such as "max" gives nullopt, never a partial value.
std::optional<std::uint64_t> number(std::string_view text) noexcept {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Calls visit(line) for each line until it returns true; that line, or none.
template <class Visit>
std::optional<std::string_view> find_line(std::string_view text, Visit visit) noexcept {
    // A last line without a newline is visited too. The break after it is needed: npos + 1 wraps
    // to 0, so remove_prefix would drop nothing and the loop would never end.
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (visit(line)) return line;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

// The unit is taken off before the number is read, since number accepts digits alone.
// "MemAvailable:  2048 kB" gives 2048 * 1024 = 2097152; a value without "kB" counts as bytes.
std::optional<std::uint64_t> mem_available(std::string_view meminfo) noexcept {
    constexpr std::string_view key = "MemAvailable:";
    const auto line = find_line(meminfo, [&](std::string_view l) { return l.starts_with(key); });
    if (!line) return std::nullopt;
    std::string_view value = trim(line->substr(key.size()));
    std::uint64_t unit = 1;
    if (value.ends_with("kB")) {
        unit = 1024;
        value = trim(value.substr(0, value.size() - 2));
    }
    const auto amount = number(value);
    if (!amount) return std::nullopt;
    return saturating_product(*amount, unit);
}

// nullopt means this cgroup sets no bound, as when the limit reads "max" or either text is empty.
// Usage at or above the limit gives 0 instead of wrapping: a limit of 1000 with 1200 used leaves
// 0.
std::optional<std::uint64_t> cgroup_room(std::string_view limit, std::string_view usage) noexcept {
    const auto cap = number(trim(limit));
    const auto used = number(trim(usage));
    if (!cap || !used) return std::nullopt;
    return *cap > *used ? *cap - *used : 0;
}

std::optional<std::string_view> cgroup_v2_path(std::string_view proc_cgroup) noexcept {
    const auto line = find_line(proc_cgroup, [](std::string_view l) { return l.starts_with("0::"); });
    if (!line) return std::nullopt;
    return line->substr(3);
}

// The visitor stores the path as it matches, because find_line returns only the line.
// "5:cpu,memory:/a" gives "/a". Controller names are compared whole, and a colon inside the path
// is kept, since only the first two colons split the line.
std::optional<std::string_view> cgroup_v1_memory_path(std::string_view proc_cgroup) noexcept {
    std::string_view path;
    const auto line = find_line(proc_cgroup, [&](std::string_view l) {
        // "id:controller,controller:path"
        const auto first = l.find(':');
        if (first == std::string_view::npos) return false;
        const auto second = l.find(':', first + 1);
        if (second == std::string_view::npos) return false;
        std::string_view controllers = l.substr(first + 1, second - first - 1);
        while (!controllers.empty()) {
            const auto comma = controllers.find(',');
            if (controllers.substr(0, comma) == "memory") {
                path = l.substr(second + 1);
                return true;
            }
            if (comma == std::string_view::npos) break;
            controllers.remove_prefix(comma + 1);
        }
        return false;
    });
    if (!line) return std::nullopt;
    return path;
}

std::optional<std::uint64_t> address_space_room(std::optional<std::uint64_t> limit, std::string_view statm,
                                                std::uint64_t page_size) noexcept {
    if (!limit) return std::nullopt;
    // The first field of statm is the total program size in pages, the figure that RLIMIT_AS
    // bounds. With a limit of 1000000, "100 20" and 4096-byte pages, 409600 is used and 590400 is
    // left.
    const std::string_view first = trim(statm).substr(0, trim(statm).find(' '));
    const auto pages = number(first);
    // Without the current size, the limit itself is the best bound known.
    if (!pages) return *limit;
    const std::uint64_t used = saturating_product(*pages, page_size);
    return *limit > used ? *limit - used : 0;
}

}  // namespace memory_text

namespace {

// Reads a small kernel text into buffer; its contents, or empty on failure.
// No allocation: this runs where memory may be short.
template <std::size_t N>
std::string_view read_text(const char* path, char (&buffer)[N]) noexcept {
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return {};
    std::size_t filled = 0;
    // A read may return less than asked, so the loop goes on until the end of the file, an error
    // or a full buffer. Text longer than N is cut to its first N bytes. The returned view points
    // into the caller's buffer and changes when that buffer is reused.
    while (filled < N) {
        const ssize_t got = ::read(fd, buffer + filled, N - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return {buffer, filled};
}

// The least room left by any cgroup from this process's up to its
// hierarchy's root: a limit set on a parent binds as well.
std::uint64_t cgroup_bound(std::string_view mount, std::string_view path, const char* limit_file,
                           const char* usage_file) noexcept {
    // The largest value stands for "no bound found", so it drops out of every min taken here and
    // in the caller.
    std::uint64_t least = UINT64_MAX;
    char name[4096];
    char limit[64];
    char usage[64];
    for (;;) {
        while (path.ends_with('/')) path.remove_suffix(1);
        // A path too long for the buffer is skipped, never cut short.
        const auto file_name = [&](const char* file) {
            // The views are not NUL-terminated, hence the explicit lengths. snprintf returns the
            // length the full name would have had, so a result of sizeof name or more means it did
            // not fit.
            const int written = std::snprintf(name, sizeof name, "%.*s%.*s/%s", static_cast<int>(mount.size()),
                                              mount.data(), static_cast<int>(path.size()), path.data(), file);
            return written > 0 && static_cast<std::size_t>(written) < sizeof name;
        };
        // These start empty at each level, so a file that cannot be named or read makes
        // cgroup_room return nullopt and the level is passed over.
        std::string_view limit_text, usage_text;
        if (file_name(limit_file)) limit_text = read_text(name, limit);
        if (file_name(usage_file)) usage_text = read_text(name, usage);
        if (const auto room = memory_text::cgroup_room(limit_text, usage_text)) least = std::min(least, *room);
        // Tested after the files are read, so the mount's own directory is examined too: "/a/b"
        // visits "/a/b", "/a" and then the empty path.
        if (path.empty()) return least;
        const auto slash = path.rfind('/');
        path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
}

}  // namespace

// Takes the least of the bounds that can be read; a source that is missing or unreadable leaves
// the result as it was. If none can be read the answer is UINT64_MAX, which refuses nothing.
std::uint64_t obtainable_memory_bytes() noexcept {
    std::uint64_t least = UINT64_MAX;
    char text[8192];

    if (const auto available = memory_text::mem_available(read_text("/proc/meminfo", text))) least = *available;

    char cgroups[4096];
    const std::string_view own = read_text("/proc/self/cgroup", cgroups);
    if (const auto path = memory_text::cgroup_v2_path(own)) {
        // The v2 hierarchy may be mounted at either place. A mount that is not there has no
        // readable files and yields UINT64_MAX, so trying both does no harm.
        for (const std::string_view mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            least = std::min(least, cgroup_bound(mount, *path, "memory.max", "memory.current"));
        }
    }
    if (const auto path = memory_text::cgroup_v1_memory_path(own)) {
        least = std::min(least, cgroup_bound("/sys/fs/cgroup/memory", *path, "memory.limit_in_bytes",
                                             "memory.usage_in_bytes"));
    }

    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const long page = ::sysconf(_SC_PAGE_SIZE);
        // text is reused here; the meminfo view into it has already been reduced to a number.
        const auto room = memory_text::address_space_room(std::uint64_t{limit.rlim_cur},
                                                          read_text("/proc/self/statm", text),
                                                          page > 0 ? static_cast<std::uint64_t>(page) : 4096);
        if (room) least = std::min(least, *room);
    }
    return least;
}

// A request below small_request_bytes is answered without opening any of the kernel files. For
// larger ones the answer is an estimate at this moment: nothing is reserved, so the allocation
// that follows can still fail.
bool memory_allows(std::uint64_t bytes) noexcept {
    return bytes < small_request_bytes || bytes <= obtainable_memory_bytes();
}

}  // namespace corvanet
