// engine/load.cpp: the weights file reader. It reads the prefix and the JSON
// header, picks the first usable tensor entry and reads that tensor's bytes
// alone.
#include "engine/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "engine/internal_failure.hpp"
#include "engine/memory.hpp"

namespace corvanet {

namespace {

// The prefix holding the header length.
constexpr std::size_t prefix_size = 8;

// A count as people read it: 46,881,792.
std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

std::string data_cut_short(std::uint64_t end, std::uint64_t data_length) {
    return "is truncated: the header needs " + grouped(end) + " bytes of data, the file has " + grouped(data_length);
}

// Exactly two unsigned integers, as shapes and offsets are written.
std::optional<std::array<std::uint64_t, 2>> read_pair(const json::Value* value) {
    if (value == nullptr || value->kind() != json::Kind::Array) return std::nullopt;
    const auto items = value->items();
    if (items.size() != 2 || items[0].kind() != json::Kind::UInt || items[1].kind() != json::Kind::UInt) {
        return std::nullopt;
    }
    return std::array{items[0].as_uint(), items[1].as_uint()};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

LoadError os_error(int error_number) { return LoadError::from_io(IoError::from_os(error_number)); }

LoadError out_of_memory() { return LoadError::from_io(IoError::from_kind(IoErrorKind::OutOfMemory)); }

// The weights file, open, its size when it was opened, and what tells that
// it changed since.
struct OpenFile {
    FileDescriptor file;
    std::uint64_t size;
    struct stat identity;
};

// The same file, unchanged: the same inode, size and modification time. A
// file cut and extended again while it is read has its old size but a new
// time, and the bytes read from it may be the zeros of the hole.
bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

LoadError not_regular() {
    return LoadError::from_io(
        IoError::with_message(IoErrorKind::InvalidInput, "the weights file is not a regular file"));
}

// Never blocks: a FIFO without a writer would otherwise hold the caller (and
// the interpreter lock) until one comes. A directory opens; its first read
// reports it, as it always has. Anything else that is not a regular file
// (FIFO, device, socket, terminal) has no size to trust and is refused,
// decided by the path's status first, since opening such a file may fail in
// ways of its own (a socket or a terminal without a session gives ENXIO) or
// have effects; the open file's status decides again, in case the path
// changed in between.
std::expected<OpenFile, LoadError> open_weights(const std::string& path) {
    struct stat named;
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
        return std::unexpected(not_regular());
    }
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(os_error(errno));
    OpenFile opened{FileDescriptor(fd), 0, {}};

    struct stat& status = opened.identity;
    if (::fstat(fd, &status) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(status.st_mode)) {
        std::byte probe;
        ssize_t got;
        do got = ::pread(fd, &probe, 1, 0);
        while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(os_error(errno));
    }
    if (!S_ISREG(status.st_mode)) return std::unexpected(not_regular());
    opened.size = static_cast<std::uint64_t>(status.st_size < 0 ? 0 : status.st_size);
    return opened;
}

// Exactly length bytes at offset. A file that ends sooner has shrunk since
// its size was taken; its bytes are not what the checks were made against,
// so the read fails rather than hand back a partly filled buffer.
std::expected<void, LoadError> read_exactly(int fd, std::byte* target, std::size_t length, std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::pread(fd, target + filled, length - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (got == 0) {
            return std::unexpected(LoadError::from_io(
                IoError::with_message(IoErrorKind::Uncategorized, "the weights file shrank while it was read")));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

// A buffer for length bytes from the file, judged against the memory this
// process can get before it is made: the length comes from the file, and
// with overcommitted memory an unbacked buffer would end in the kernel's
// out-of-memory killer while it is filled.
std::expected<ByteBuffer, LoadError> read_range(int fd, std::uint64_t length, std::uint64_t offset) {
    if (length > SIZE_MAX || !memory_allows(length)) return std::unexpected(out_of_memory());
    auto buffer = ByteBuffer::allocate(static_cast<std::size_t>(length));
    if (!buffer) return std::unexpected(out_of_memory());
    auto read = read_exactly(fd, buffer->storage(), buffer->size(), offset);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(*buffer);
}

std::uint64_t read_le64(const std::byte* p) noexcept {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(p[i]);
    return value;
}

}  // namespace

std::optional<DataType> read_data_type(const json::Value& value) {
    if (value.kind() == json::Kind::String) return data_type_named(value.as_string());
    if (value.kind() == json::Kind::Object) {
        const auto members = value.members();
        if (members.size() == 1 && members[0].value.kind() == json::Kind::Null) {
            return data_type_named(members[0].key);
        }
    }
    return std::nullopt;
}

std::optional<TensorDetails> read_tensor_details(const json::Value& value) {
    const json::Value* dtype = nullptr;
    const json::Value* shape = nullptr;
    const json::Value* offsets = nullptr;
    if (value.kind() == json::Kind::Object) {
        dtype = value.find("dtype");
        shape = value.find("shape");
        offsets = value.find("data_offsets");
    } else if (value.kind() == json::Kind::Array && value.items().size() == 3) {
        dtype = &value.items()[0];
        shape = &value.items()[1];
        offsets = &value.items()[2];
    }
    if (dtype == nullptr) return std::nullopt;

    const auto type = read_data_type(*dtype);
    const auto dims = read_pair(shape);
    const auto range = read_pair(offsets);
    if (!type || !dims || !range) return std::nullopt;
    return TensorDetails{*type, *dims, *range};
}

std::expected<LoadedTensor, LoadError> load_safetensors_file(std::string path) {
    auto opened = open_weights(path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = opened->file.get();
    const std::uint64_t size = opened->size;

    std::byte prefix[prefix_size];
    auto read = read_exactly(fd, prefix, size < prefix_size ? size : prefix_size, 0);
    if (!read) return std::unexpected(std::move(read.error()));
    if (size < prefix_size) {
        throw WeightsFileFault("range end index " + std::to_string(prefix_size) +
                                   " out of range for slice of length " + std::to_string(size),
                               "is truncated: it has " + grouped(size) + " byte" + (size == 1 ? "" : "s") +
                                   ", fewer than the 8 that give the header's length");
    }
    const std::uint64_t header_length = read_le64(prefix);
    // Compared against what follows the prefix, so 8 + N cannot wrap.
    if (header_length > size - prefix_size) {
        throw WeightsFileFault("header length " + std::to_string(header_length) + " exceeds the " +
                                   std::to_string(size - prefix_size) + " bytes after the prefix",
                               "is truncated: its header is " + grouped(header_length) + " bytes long, the file has " +
                                   grouped(size - prefix_size) + " after the header's length");
    }

    std::optional<TensorDetails> found;
    {
        // The header and its parse are dropped before the tensor's bytes are
        // read, so the two never take memory at the same time.
        auto text = read_range(fd, header_length, prefix_size);
        if (!text) return std::unexpected(std::move(text.error()));
        const std::string_view header(reinterpret_cast<const char*>(text->bytes().data()), text->size());
        // The parse's arena is sized from the header: one too large for this
        // process is the weights file's fault, reported like its buffers.
        std::expected<json::Document, JsonError> document = std::unexpected(JsonError{});
        try {
            document = json::parse(header);
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory());
        }
        if (!document) return std::unexpected(LoadError::from_json(document.error()));
        for (const json::Member& member : document->root().members()) {
            if (member.key == "__metadata__") continue;
            found = read_tensor_details(member.value);
            if (found) break;
        }
    }
    if (!found) return std::unexpected(LoadError("Could not find tensor details for the current safetensors model"));

    // The data region's length follows from the size at open, whatever the
    // file holds now.
    const std::uint64_t data_start = prefix_size + header_length;
    const std::uint64_t data_length = size - data_start;
    const auto [begin, end] = found->data_offsets;
    const std::string backwards = "is not a valid weights file: its tensor's data offsets run backwards (from " +
                                  grouped(begin) + " to " + grouped(end) + ")";
    if (begin > data_length) {
        throw WeightsFileFault("range start index " + std::to_string(begin) + " out of range for slice of length " +
                                   std::to_string(data_length),
                               begin > end ? backwards : data_cut_short(end, data_length));
    }
    if (end > data_length) {
        throw WeightsFileFault("range end index " + std::to_string(end) + " out of range for slice of length " +
                                   std::to_string(data_length),
                               data_cut_short(end, data_length));
    }
    if (begin > end) {
        throw WeightsFileFault("slice index starts at " + std::to_string(begin) + " but ends at " +
                                   std::to_string(end),
                               backwards);
    }

    // Only the tensor's own bytes are read, straight into the buffer the
    // model object keeps.
    auto bytes = read_range(fd, end - begin, data_start + begin);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    struct stat after;
    if (::fstat(fd, &after) != 0) return std::unexpected(os_error(errno));
    if (!same_file(opened->identity, after)) {
        return std::unexpected(LoadError::from_io(
            IoError::with_message(IoErrorKind::Uncategorized, "the weights file changed while it was read")));
    }
    return LoadedTensor{*found, std::move(*bytes)};
}

}  // namespace corvanet
