// The weights file reader: which entry it picks, the bytes it hands back,
// and how each malformed file ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal_failure.hpp"
#include "load.hpp"
#include "test_files.hpp"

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

// The bytes of the data region the offsets name, whichever way they are
// held: copied out of a file mostly made of other things, or kept in the file
// image when the tensor is most of the file.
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

    // What stays allocated: a small tensor lets the rest of the image go, one
    // that is at least half of the file keeps the image.
    EXPECT_EQ(small->bytes.capacity(), 8u);
    EXPECT_EQ(large->bytes.capacity(), weights_file(big_header, big).size());
    auto half_header = [](std::size_t end) {
        return R"({"t":{"dtype":"U8","shape":[1,1],"data_offsets":[0,)" + std::to_string(end) + "]}}";
    };
    // The tensor is the data region, as long as prefix and header together.
    const std::size_t half = 8 + half_header(10).size();
    ASSERT_EQ(8 + half_header(half).size(), half);
    const std::string half_file = weights_file(half_header(half), big.substr(0, half));
    auto kept = load(half_file);
    ASSERT_TRUE(kept);
    EXPECT_EQ(as_text(kept->bytes), big.substr(0, half));
    EXPECT_EQ(kept->bytes.capacity(), half_file.size());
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

// A signal whose handler does not restart system calls may interrupt a read
// that waits (on a pipe, or a network file system); the read is tried again.
// Here a FIFO that a writer holds open and closes without writing: the read
// waits, is interrupted, then sees the end of the file.
TEST_F(LoadTest, InterruptedReadIsRetried) {
    const std::string fifo = dir_.path("model.safetensors");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction quiet = {}, previous = {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
    const pthread_t reader = ::pthread_self();
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader now waits in read
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
    });
    const std::string outcome = outcome_of_path(fifo);
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(outcome, "internal: range end index 8 out of range for slice of length 0");
}

// The image is reserved for the size the file status gives before anything
// is read, so a sparse file larger than any address space fails there, as an
// I/O error of the out-of-memory kind, without reading a byte.
TEST_F(LoadTest, UnreservableImageIsAnOutOfMemoryError) {
    constexpr std::uintmax_t petabyte = std::uintmax_t{1} << 50;
    std::string path;
    // Not every file system takes a file this size; tmpfs does.
    for (const std::string& candidate : {dir_.path("sparse.safetensors"), "/dev/shm/corvanet-sparse-" +
                                                                             std::to_string(::getpid())}) {
        std::ofstream(candidate).put('\0');
        std::error_code failed;
        std::filesystem::resize_file(candidate, petabyte, failed);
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
    EXPECT_EQ(outcome, "IO Error: out of memory. Details: out of memory");
}

// A file whose size the file status does not tell: the reader must neither
// overflow its buffer nor read forever.
TEST_F(LoadTest, FileLongerThanItsStatusIsCutAtTheStatusSize) {
    EXPECT_EQ(outcome_of_path("/dev/zero"), "internal: range end index 8 out of range for slice of length 0");
}

}  // namespace
}  // namespace corvanet
