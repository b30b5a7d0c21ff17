// The weights file reader: which entry it picks, the bytes it hands back,
// and how each malformed file ends.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal_failure.hpp"
#include "engine/load.hpp"
#include "test_files.hpp"

// The reader's pread, interposed for one test: when armed with a path, the
// file at that path is cut to half its size and extended again just before
// the next read of at least a mebibyte, as a writer racing the load would;
// the read then sees zeros where the second half was.
namespace {
std::atomic<const char*> cut_before_read{nullptr};
}  // namespace

// Declared as the C library declares it: pread is a cancellation point, so it
// carries no exception specification there.
extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    using Pread = ssize_t (*)(int, void*, size_t, off_t);
    static const Pread real = reinterpret_cast<Pread>(::dlsym(RTLD_NEXT, "pread"));
    const char* path = count >= (1u << 20) ? cut_before_read.exchange(nullptr) : nullptr;
    if (path != nullptr) {
        struct stat status;
        if (::stat(path, &status) == 0) {
            // Past the granularity of older kernels' file times.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::truncate(path, status.st_size / 2) != 0 || ::truncate(path, status.st_size) != 0) ::abort();
        }
    }
    return real(fd, buffer, count, offset);
}

namespace corvanet {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::length_prefix;
using testing::weights_file;

// 16 distinct data bytes, so a wrong offset shows in the result.
const std::string data16 = "0123456789abcdef";

std::string as_text(const ByteBuffer& buffer) {
    return {reinterpret_cast<const char*>(buffer.bytes().data()), buffer.size()};
}

class LoadTest : public ::testing::Test {
protected:
    // Writes the bytes and reads them back; each call uses a new file.
    std::expected<LoadedTensor, LoadError> load(std::string_view bytes) {
        return load_safetensors_file(dir_.write("model" + std::to_string(files_++) + ".safetensors", bytes));
    }
    // The message of the LoadError, of the InternalFailure, or "ok".
    std::string outcome(std::string_view bytes) {
        return outcome_of_path(dir_.write("model" + std::to_string(files_++) + ".safetensors", bytes));
    }
    std::string outcome_of_path(const std::string& path) {
        try {
            auto result = load_safetensors_file(path);
            return result ? "ok"s : result.error().message();
        } catch (const InternalFailure& failure) {
            return "internal: " + failure.message();
        }
    }

    TempDir dir_;
    int files_ = 0;
};

struct PickCase {
    std::string name;
    std::string header;
    TensorDetails expected;
};

// Which entry becomes the embedding tensor, and that its fields are read as
// written.
TEST_F(LoadTest, PicksTheFirstUsableEntry) {
    const TensorDetails second{DataType::F16, {2, 4}, {0, 16}};
    const std::string good = R"("good":{"dtype":"F16","shape":[2,4],"data_offsets":[0,16]})";
    const std::vector<PickCase> cases = {
        {"map form", "{" + good + "}", second},
        {"array form", R"({"t":["F16",[10,4],[0,16]]})", TensorDetails{DataType::F16, {10, 4}, {0, 16}}},
        {"dtype as one-member object", R"({"t":{"dtype":{"BF16":null},"shape":[1,8],"data_offsets":[2,14]}})",
         TensorDetails{DataType::BF16, {1, 8}, {2, 14}}},
        {"extra members ignored", R"({"t":{"x":[],"dtype":"I8","shape":[4,4],"data_offsets":[0,16],"y":null}})",
         TensorDetails{DataType::I8, {4, 4}, {0, 16}}},
        {"metadata skipped though it reads as a tensor",
         R"({"__metadata__":{"dtype":"F32","shape":[1,1],"data_offsets":[0,4]},)" + good + "}", second},
        {"metadata at the end", "{" + good + R"(,"__metadata__":{"format":"pt"}})", second},
        {"metadata as real files hold it", R"({"__metadata__": {"note": "hello world"}, )" + good + "}", second},
        {"later entries not read", "{" + good + R"(,"bad":{"dtype":"F32","shape":[1,1],"data_offsets":[9,99]}})",
         second},
        {"one-dimensional shape skipped", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"three-dimensional shape skipped",
         R"({"a":{"dtype":"F32","shape":[1,2,2],"data_offsets":[0,4]},)" + good + "}", second},
        {"dtype F8_E4M3 skipped", R"({"a":{"dtype":"F8_E4M3","shape":[1,4],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"lowercase dtype skipped", R"({"a":{"dtype":"f32","shape":[1,4],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"dimension 4.0 skipped", R"({"a":{"dtype":"F32","shape":[1,4.0],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"negative dimension skipped", R"({"a":{"dtype":"F32","shape":[-1,4],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"dimension as string skipped", R"({"a":{"dtype":"F32","shape":["1",4],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"missing data_offsets skipped", R"({"a":{"dtype":"F32","shape":[1,4]},)" + good + "}", second},
        {"misspelt key skipped", R"({"a":{"Dtype":"F32","shape":[1,4],"data_offsets":[0,4]},)" + good + "}", second},
        {"dtype object with value 1 skipped",
         R"({"a":{"dtype":{"F32":1},"shape":[1,4],"data_offsets":[0,4]},)" + good + "}", second},
        {"dtype object with two members skipped",
         R"({"a":{"dtype":{"F32":null,"F16":null},"shape":[1,4],"data_offsets":[0,4]},)" + good + "}", second},
        {"empty dtype object skipped", R"({"a":{"dtype":{},"shape":[1,4],"data_offsets":[0,4]},)" + good + "}",
         second},
        {"array form of length 2 skipped", R"({"a":["F32",[1,4]],)" + good + "}", second},
        {"array form of length 4 skipped", R"({"a":["F32",[1,4],[0,4],0],)" + good + "}", second},
        {"scalars skipped", R"({"a":"F32","b":7,"c":null,"d":true,)" + good + "}", second},
        {"offsets disagreeing with the shape", R"({"t":{"dtype":"F64","shape":[100,100],"data_offsets":[3,5]}})",
         TensorDetails{DataType::F64, {100, 100}, {3, 5}}},
        // "a" stands first and last; its last value is tried first.
        {"repeated key at its first place", R"({"a":7,"b":{"dtype":"U8","shape":[1,1],"data_offsets":[0,1]},)"
                                            R"("a":{"dtype":"BOOL","shape":[2,2],"data_offsets":[4,8]}})",
         TensorDetails{DataType::BOOL, {2, 2}, {4, 8}}},
        {"largest dimensions", R"({"t":["I64",[18446744073709551615,18446744073709551615],[0,0]]})",
         TensorDetails{DataType::I64, {UINT64_MAX, UINT64_MAX}, {0, 0}}},
    };
    for (const auto& c : cases) {
        auto result = load(weights_file(c.header, data16));
        ASSERT_TRUE(result) << c.name << ": " << result.error().message();
        EXPECT_EQ(result->details, c.expected) << c.name;
        const auto [begin, end] = c.expected.data_offsets;
        EXPECT_EQ(as_text(result->bytes), data16.substr(begin, end - begin)) << c.name;
    }
}

TEST_F(LoadTest, EveryDataTypeName) {
    const std::vector<std::pair<std::string, DataType>> names = {
        {"F64", DataType::F64}, {"F32", DataType::F32}, {"F16", DataType::F16}, {"BF16", DataType::BF16},
        {"I64", DataType::I64}, {"I32", DataType::I32}, {"I16", DataType::I16}, {"I8", DataType::I8},
        {"U8", DataType::U8},   {"BOOL", DataType::BOOL},
    };
    for (const auto& [name, type] : names) {
        for (const std::string& written : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
            auto doc = json::parse("{\"d\":" + written + "}");
            ASSERT_TRUE(doc);
            EXPECT_EQ(read_data_type(doc->root().members()[0].value), type) << written;
        }
    }
}

// The bytes of the data region the offsets name, for a tensor that is a
// small part of the file and for one that is nearly all of it.
TEST_F(LoadTest, TensorBytesAreExactlyTheRange) {
    const std::string header = R"({"t":{"dtype":"U8","shape":[1,1],"data_offsets":[3,11]}})";
    auto small = load(weights_file(header, data16));
    ASSERT_TRUE(small);
    EXPECT_EQ(as_text(small->bytes), "3456789a");

    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
    const std::string big_header = R"({"t":{"dtype":"U8","shape":[1,1],"data_offsets":[5,)" +
                                   std::to_string(big.size()) + "]}}";
    auto large = load(weights_file(big_header, big));
    ASSERT_TRUE(large);
    EXPECT_EQ(as_text(large->bytes), big.substr(5));

    // Only the range is held, however much of the file it is.
    EXPECT_EQ(small->bytes.size(), 8u);
    EXPECT_EQ(large->bytes.size(), big.size() - 5);
}

TEST_F(LoadTest, MalformedFilesEndAsTheyShould) {
    const std::string none = "Could not find tensor details for the current safetensors model";
    const std::string t0_4 = R"({"t":{"dtype":"F32","shape":[1,1],"data_offsets":[0,4]}})";
    auto with_offsets = [](std::uint64_t begin, std::uint64_t end) {
        return R"({"t":["U8",[1,1],[)" + std::to_string(begin) + "," + std::to_string(end) + "]]}";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        // prefix and header length
        {"", "internal: range end index 8 out of range for slice of length 0"},
        {"\x02\0\0\0\0"s, "internal: range end index 8 out of range for slice of length 5"},
        {length_prefix(0), "SerDe Error: EOF while parsing a value at line 1 column 0"},
        {length_prefix(0) + t0_4 + "abcd", "SerDe Error: EOF while parsing a value at line 1 column 0"},
        {length_prefix(3) + "{}", "internal: header length 3 exceeds the 2 bytes after the prefix"},
        {length_prefix(UINT64_MAX) + "{}",
         "internal: header length 18446744073709551615 exceeds the 2 bytes after the prefix"},
        {length_prefix(UINT64_MAX - 7) + "{}",
         "internal: header length 18446744073709551608 exceeds the 2 bytes after the prefix"},
        {length_prefix(2) + "{}", none},  // N == size - 8
        // header contents
        {weights_file("{}"), none},
        {weights_file(R"({"__metadata__":{"dtype":"F32","shape":[1,1],"data_offsets":[0,0]}})"), none},
        {weights_file(R"({"a":{"dtype":"F32","shape":[1]},"b":["f32",[1,1],[0,0]]})"), none},
        {weights_file(t0_4 + "   \t\r\n", "abcd"), "ok"},
        {weights_file(t0_4 + "\0\0\0"s, "abcd"), "SerDe Error: trailing characters at line 1 column 57"},
        {weights_file("[]"), "SerDe Error: root of the header must be an object at line 1 column 1"},
        {weights_file("{\"a\":\n\"\xFF\"}"), "SerDe Error: invalid unicode code point at line 2 column 2"},
        // the header must be complete within its N bytes, whatever follows
        {length_prefix(5) + R"({"a":1})", "SerDe Error: EOF while parsing a value at line 1 column 5"},
        {length_prefix(6) + R"({"a":1})", "SerDe Error: EOF while parsing an object at line 1 column 6"},
        // offsets against the data region (16 bytes)
        {weights_file(with_offsets(0, 0), data16), "ok"},
        {weights_file(with_offsets(16, 16), data16), "ok"},
        {weights_file(with_offsets(0, 16), data16), "ok"},
        {weights_file(with_offsets(0, 17), data16), "internal: range end index 17 out of range for slice of length 16"},
        {weights_file(with_offsets(17, 20), data16),
         "internal: range start index 17 out of range for slice of length 16"},
        {weights_file(with_offsets(17, 3), data16),
         "internal: range start index 17 out of range for slice of length 16"},
        {weights_file(with_offsets(9, 3), data16), "internal: slice index starts at 9 but ends at 3"},
        {weights_file(with_offsets(0, UINT64_MAX), data16),
         "internal: range end index 18446744073709551615 out of range for slice of length 16"},
        {weights_file(with_offsets(0, 1)), "internal: range end index 1 out of range for slice of length 0"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(outcome(bytes), expected) << ::testing::PrintToString(bytes);
    }
}

TEST_F(LoadTest, EmptyRangeGivesEmptyBytes) {
    auto result = load(weights_file(R"({"t":["U8",[0,0],[7,7]]})", data16));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes.size(), 0u);
}

TEST_F(LoadTest, FileSystemFailuresAreLoadErrors) {
    auto missing = load_safetensors_file(dir_.path("absent.safetensors"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "IO Error: entity not found. Details: No such file or directory (os error 2)");

    std::filesystem::create_directory(dir_.path("model.safetensors"));
    auto directory = load_safetensors_file(dir_.path("model.safetensors"));
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "IO Error: is a directory. Details: Is a directory (os error 21)");
}

// With standard input closed the weights file may be opened as descriptor 0,
// which is as good as any other.
TEST_F(LoadTest, DescriptorZeroIsAFileLikeAnyOther) {
    const std::string path = dir_.write("model.safetensors", weights_file(R"({"t":["U8",[1,4],[0,4]]})", "wxyz"));
    const int saved = ::dup(0);
    ::close(0);
    auto result = load_safetensors_file(path);
    if (saved >= 0) {
        ::dup2(saved, 0);
        ::close(saved);
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(as_text(result->bytes), "wxyz");
}

// Sparse files whose header or tensor claims more than this process can
// get: refused as an I/O error of the out-of-memory kind before anything of
// that size is allocated or read.
TEST_F(LoadTest, MoreThanObtainableIsAnOutOfMemoryError) {
    constexpr std::uint64_t petabyte = std::uint64_t{1} << 50;
    const std::string tensor_header = R"({"t":["U8",[1,1],[0,)" + std::to_string(petabyte) + "]]}";
    const struct {
        const char* name;
        std::string start;   // the first bytes; the rest of the file is a hole
        std::uint64_t size;  // of the whole file
    } cases[] = {
        {"tensor", weights_file(tensor_header), 8 + tensor_header.size() + petabyte},
        {"header", length_prefix(petabyte) + "{", 8 + petabyte},
    };
    for (const auto& c : cases) {
        std::string path;
        // Not every file system takes a file this size; tmpfs does.
        for (const std::string& candidate : {dir_.path("sparse.safetensors"), "/dev/shm/corvanet-sparse-" +
                                                                                 std::to_string(::getpid())}) {
            std::ofstream(candidate, std::ios::binary) << c.start;
            std::error_code failed;
            std::filesystem::resize_file(candidate, c.size, failed);
            if (!failed) {
                path = candidate;
                break;
            }
            std::filesystem::remove(candidate, failed);
        }
        if (path.empty()) GTEST_SKIP() << "no file system here holds a sparse file of 2^50 bytes";
        const std::string outcome = outcome_of_path(path);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        EXPECT_EQ(outcome, "IO Error: out of memory. Details: out of memory") << c.name;
    }
}

// Only the chosen tensor's bytes are read and kept, however large the file;
// entries after it may point anywhere, even past the end.
TEST_F(LoadTest, KeepsOnlyTheTensorsBytes) {
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
    const std::size_t begin = 1000, end = begin + data.size() / 10;
    const std::string header = R"({"t":["U8",[1,1],[)" + std::to_string(begin) + "," + std::to_string(end) +
                               R"(]],"later":["U8",[1,1],[0,1000000000000]]})";
    auto result = load(weights_file(header, data));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes.size(), end - begin);
    EXPECT_EQ(as_text(result->bytes), data.substr(begin, end - begin));
}

// The file is refused when it changed while it was read, though the read
// itself saw nothing wrong: its size is as it was, its second half zeros.
TEST_F(LoadTest, FileChangedWhileReadIsRefused) {
    const std::string data(2 << 20, 'x');
    const std::string path = dir_.write("model.safetensors", weights_file(R"({"t":["U8",[2048,1024],[0,2097152]]})", data));
    cut_before_read = path.c_str();
    auto result = load_safetensors_file(path);
    EXPECT_EQ(cut_before_read.load(), nullptr);  // the cut was made
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "IO Error: uncategorized error. Details: the weights file changed while it was read");
    // Unchanged since, it loads.
    EXPECT_TRUE(load_safetensors_file(path));
}

// Only regular files are read (a directory fails at its first read, above);
// anything else is refused without being read, and nothing waits for a
// writer.
TEST_F(LoadTest, SpecialFiles) {
    const std::string not_regular =
        "IO Error: invalid input parameter. Details: the weights file is not a regular file";
    const std::string fifo = dir_.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir_.path("zero"));
    // No writer: an open that waits for one would hang here, so the alarm
    // ends the process instead.
    ::alarm(20);
    EXPECT_EQ(outcome_of_path(fifo), not_regular);
    ::alarm(0);
    EXPECT_EQ(outcome_of_path(dir_.path("zero")), not_regular);
    EXPECT_EQ(outcome_of_path("/dev/null"), not_regular);

    // A socket and a terminal, which refuse the open itself (ENXIO): the
    // path's status decides first.
    const std::string socket_path = dir_.path("socket");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(outcome_of_path(socket_path), not_regular);
    ::close(listener);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    EXPECT_EQ(outcome_of_path(::ptsname(terminal)), not_regular);
    ::close(terminal);
    // Without a controlling terminal (a service, CI) this one's open fails.
    if (std::filesystem::exists("/dev/tty")) {
        EXPECT_EQ(outcome_of_path("/dev/tty"), not_regular);
    }

    // With a writer that has written a whole valid file.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string bytes = weights_file(R"({"t":["U8",[1,1],[0,1]]})", "x");
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(outcome_of_path(fifo), not_regular);
    ::close(writer);
}

}  // namespace
}  // namespace corvanet
