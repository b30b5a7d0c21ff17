// engine/load.cpp: the weights file reader. It reads the whole file into one
// buffer, parses the JSON header and hands back the first usable tensor entry
// with its bytes.
#include "load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "internal_failure.hpp"

namespace corvanet {

namespace {

// The prefix holding the header length.
constexpr std::size_t prefix_size = 8;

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
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(fd_); }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Reads until end of file into a buffer sized by fstat. A file that shrank
// meanwhile yields the bytes actually read; one that grew is cut at the size
// it had, since the buffer cannot hold more.
std::expected<std::pair<ByteBuffer, std::size_t>, LoadError> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(LoadError::from_io(IoError::from_os(errno)));
    const FileDescriptor file(fd);

    struct stat status;
    if (::fstat(fd, &status) != 0) return std::unexpected(LoadError::from_io(IoError::from_os(errno)));
    const auto size = static_cast<std::size_t>(status.st_size < 0 ? 0 : status.st_size);

    auto image = ByteBuffer::allocate(size);
    if (!image) return std::unexpected(LoadError::from_io(IoError::from_kind(IoErrorKind::OutOfMemory)));

    std::size_t filled = 0;
    for (;;) {
        // Once the buffer is full, one more byte is asked for to see the end
        // of the file; this read also reports a directory when the size said
        // there was nothing to read.
        std::byte probe;
        std::byte* target = filled < size ? image->storage() + filled : &probe;
        const std::size_t wanted = filled < size ? size - filled : 1;
        const ssize_t got = ::read(fd, target, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(LoadError::from_io(IoError::from_os(errno)));
        }
        if (got == 0 || target == &probe) break;
        filled += static_cast<std::size_t>(got);
    }
    return std::pair{std::move(*image), filled};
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
    auto read = read_file(path);
    if (!read) return std::unexpected(std::move(read.error()));
    auto& [image, size] = *read;
    const std::byte* file = image.storage();

    if (size < prefix_size) {
        throw InternalFailure("range end index " + std::to_string(prefix_size) +
                              " out of range for slice of length " + std::to_string(size));
    }
    const std::uint64_t header_length = read_le64(file);
    // Compared against what follows the prefix, so 8 + N cannot wrap.
    if (header_length > size - prefix_size) {
        throw InternalFailure("header length " + std::to_string(header_length) + " exceeds the " +
                              std::to_string(size - prefix_size) + " bytes after the prefix");
    }

    std::optional<TensorDetails> found;
    {
        // The parsed header is dropped before the tensor's bytes are copied,
        // so the two never take memory at the same time.
        const std::string_view header(reinterpret_cast<const char*>(file + prefix_size), header_length);
        auto document = json::parse(header);
        if (!document) return std::unexpected(LoadError::from_json(document.error()));
        for (const json::Member& member : document->root().members()) {
            if (member.key == "__metadata__") continue;
            found = read_tensor_details(member.value);
            if (found) break;
        }
    }
    if (!found) return std::unexpected(LoadError("Could not find tensor details for the current safetensors model"));

    const std::size_t data_start = prefix_size + header_length;
    const std::uint64_t data_length = size - data_start;
    const auto [begin, end] = found->data_offsets;
    if (begin > data_length) {
        throw InternalFailure("range start index " + std::to_string(begin) + " out of range for slice of length " +
                              std::to_string(data_length));
    }
    if (end > data_length) {
        throw InternalFailure("range end index " + std::to_string(end) + " out of range for slice of length " +
                              std::to_string(data_length));
    }
    if (begin > end) {
        throw InternalFailure("slice index starts at " + std::to_string(begin) + " but ends at " +
                              std::to_string(end));
    }

    const std::size_t tensor_length = end - begin;
    const std::size_t tensor_start = data_start + begin;
    // A tensor that is most of the file keeps the file image as its storage,
    // sparing a second pass over the bytes; a small one is copied so the rest
    // of the image can go.
    if (tensor_length >= size - tensor_length) {
        image.narrow(tensor_start, tensor_length);
        return LoadedTensor{*found, std::move(image)};
    }
    auto bytes = ByteBuffer::allocate(tensor_length);
    if (!bytes) throw std::bad_alloc();
    if (tensor_length != 0) std::memcpy(bytes->storage(), file + tensor_start, tensor_length);
    return LoadedTensor{*found, std::move(*bytes)};
}

}  // namespace corvanet
