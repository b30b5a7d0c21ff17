// The model object: creation from a directory, lazy loading, the row cache
// and pooling with its exact binary32 arithmetic.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "engine/decode.hpp"
#include "engine/internal_failure.hpp"
#include "model_dir.hpp"
#include "engine/pool.hpp"
#include "engine/static_embedding.hpp"

namespace corvanet {
namespace {

using testing::ModelDir;
namespace fs = std::filesystem;

const std::string missing = "Could not find `model.safetensors` in the specified directory";

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

StaticEmbedding make(const ModelDir& dir, bool normalize) {
    auto model = StaticEmbedding::from_dir(dir.path(), normalize);
    if (!model) throw std::runtime_error(model.error().display());
    return std::move(*model);
}

std::vector<float> embed(StaticEmbedding& model, std::vector<std::uint32_t> tokens) {
    auto result = model.embed_tokens(tokens);
    if (!result) throw std::runtime_error(result.error().display());
    return *result;
}

std::string internal_failure_of(StaticEmbedding& model, std::vector<std::uint32_t> tokens) {
    try {
        (void)model.embed_tokens(tokens);
    } catch (const InternalFailure& failure) {
        return failure.message();
    }
    return "no internal failure";
}

TEST(FromDir, MissingWeightsFile) {
    ModelDir dir;
    fs::create_directory(dir.path() + "/plain");
    std::ofstream(dir.path() + "/afile") << "x";
    fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/plain/model.safetensors");
    const std::string cases[] = {
        dir.path() + "/absent",
        dir.path() + "/plain",          // holds only a dangling link
        dir.path() + "/afile",          // a file, not a directory
        dir.path() + "/afile/",
        std::string(dir.path()) + std::string("\0/x", 3),  // a NUL never reaches the file system
    };
    for (const auto& path : cases) {
        auto model = StaticEmbedding::from_dir(path, true);
        ASSERT_FALSE(model) << path;
        EXPECT_EQ(model.error().path(), path);
        EXPECT_EQ(model.error().display(), "Invalid model or path to load the model: " + path + ".\n" + missing);
    }
}

TEST(FromDir, AnyExistingEntryPasses) {
    ModelDir dir;
    fs::create_directory(dir.weights());  // a directory in its place
    auto model = StaticEmbedding::from_dir(dir.path() + "/", false);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->model_dir(), dir.path() + "/");
    EXPECT_FALSE(model->normalize());
    EXPECT_FALSE(model->is_loaded());
    EXPECT_EQ(model->row_cache().memory_bytes(), 0u);
    auto result = model->embed_tokens(std::vector<std::uint32_t>{0});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "IO Error: is a directory. Details: " + std::string(std::strerror(EISDIR)) +
                                            " (os error 21)");
    EXPECT_FALSE(model->is_loaded());
}

TEST(FromDir, SymbolicLinkToAFileIsFollowed) {
    ModelDir dir, target;
    target.write_f32({{3.0f}});
    fs::create_symlink(target.weights(), dir.weights());
    auto model = make(dir, false);
    EXPECT_EQ(embed(model, {0}), std::vector<float>{3.0f});
}

TEST(FromDir, EmptyDirectoryMeansTheCurrentOne) {
    ModelDir dir;
    dir.write_f32({{1.0f, 2.0f}});
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    auto model = StaticEmbedding::from_dir("", false);
    fs::current_path(previous);
    ASSERT_TRUE(model);
    // The relative path is resolved when it is read, not when it was made.
    auto result = model->embed_tokens(std::vector<std::uint32_t>{0});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("entity not found"), std::string::npos);
}

TEST(Load, FailedLoadIsRetriedByTheNextCall) {
    ModelDir dir;
    dir.write_f32({{1.0f, 2.0f}});
    auto model = make(dir, false);
    fs::rename(dir.weights(), dir.path() + "/away");
    for (int i = 0; i < 2; ++i) {
        auto result = model.embed_tokens(std::vector<std::uint32_t>{0});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "IO Error: entity not found. Details: " +
                                                std::string(std::strerror(ENOENT)) + " (os error 2)");
        EXPECT_FALSE(model.is_loaded());
    }
    fs::rename(dir.path() + "/away", dir.weights());
    EXPECT_EQ(embed(model, {0}), (std::vector<float>{1.0f, 2.0f}));
    // Loaded for good: the file is not read again.
    fs::remove(dir.weights());
    EXPECT_EQ(embed(model, {0}), (std::vector<float>{1.0f, 2.0f}));
}

// A file that breaks a bound ends the call without filling the slot, like a
// failed read: the next call reads the file again.
TEST(Load, InternalFailureWhileLoadingLeavesTheSlotEmpty) {
    ModelDir dir;
    dir.write(R"({"t":["F32",[1,1],[0,8]]})", {0, 0, 0x80, 0x3F});  // offsets past the data
    auto model = make(dir, false);
    EXPECT_EQ(internal_failure_of(model, {0}), "range end index 8 out of range for slice of length 4");
    EXPECT_FALSE(model.is_loaded());
    dir.write_f32({{2.5f}});
    EXPECT_EQ(embed(model, {0}), std::vector<float>{2.5f});
}

TEST(Load, ObjectsFromOneDirectoryAreIndependent) {
    ModelDir dir;
    dir.write_f32({{1.0f}, {2.0f}});
    auto a = make(dir, false);
    auto b = make(dir, false);
    EXPECT_EQ(embed(a, {1}), std::vector<float>{2.0f});
    dir.write_f32({{7.0f}, {8.0f}});
    EXPECT_EQ(embed(b, {1}), std::vector<float>{8.0f});
    EXPECT_EQ(embed(a, {1}), std::vector<float>{2.0f});
}

TEST(Pooling, MeanAndNormalisation) {
    ModelDir dir;
    dir.write_f32({{1.0f, 2.0f}, {5.0f, 6.0f}});
    auto plain = make(dir, false);
    EXPECT_EQ(embed(plain, {0, 1}), (std::vector<float>{3.0f, 4.0f}));
    auto unit = make(dir, true);
    const auto v = embed(unit, {0, 1});
    EXPECT_EQ(bits(v[0]), bits(3.0f / 5.0f));
    EXPECT_EQ(bits(v[1]), bits(4.0f / 5.0f));
}

TEST(Pooling, NoTokensGiveNaNs) {
    ModelDir dir;
    dir.write_f32({{1.0f, 2.0f, 3.0f}});
    for (bool normalize : {false, true}) {
        auto model = make(dir, normalize);
        const auto v = embed(model, {});
        ASSERT_EQ(v.size(), 3u);
        for (float x : v) EXPECT_TRUE(std::isnan(x));
    }
}

TEST(Pooling, SingleTokenTurnsNegativeZeroPositive) {
    ModelDir dir;
    dir.write_f32({{-0.0f, -1.5f}});
    auto model = make(dir, false);
    const auto v = embed(model, {0});
    EXPECT_EQ(bits(v[0]), bits(0.0f));
    EXPECT_EQ(v[1], -1.5f);
}

TEST(Pooling, NormFloorAndSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> row;
        std::vector<float> expected;
    } cases[] = {
        // Below the floor: divided by 1e-12, so shorter than unit length.
        {{1e-13f, 0.0f}, {1e-13f / 1e-12f, 0.0f}},
        {{0.0f, 0.0f}, {0.0f, 0.0f}},
        // A square that overflows makes the norm infinite.
        {{1e20f, -3.0f}, {1.0f / inf * 1e20f, -0.0f}},
    };
    for (const auto& c : cases) {
        ModelDir dir;
        dir.write_f32({c.row});
        auto model = make(dir, true);
        const auto v = embed(model, {0});
        for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(bits(v[i]), bits(c.expected[i])) << i;
    }
    ModelDir dir;
    dir.write_f32({{std::numeric_limits<float>::quiet_NaN(), 2e-12f}});
    auto model = make(dir, true);
    const auto v = embed(model, {0});
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(bits(v[1]), bits(2e-12f / 1e-12f));
    EXPECT_EQ(bits(1e-12f), 0x2B8CBCCCu);
}

TEST(Pooling, RowsOutsideTheTensorAreInternalFailures) {
    ModelDir dir;
    // I16 rows of width 2 (4 bytes each, decoded and cached); 3 rows stored.
    dir.write(R"({"t":{"dtype":"I16","shape":[3,2],"data_offsets":[0,12]}})",
              {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    auto model = make(dir, false);
    EXPECT_EQ(internal_failure_of(model, {1, 3}), "range end index 16 out of range for slice of length 12");
    EXPECT_EQ(internal_failure_of(model, {4}), "range start index 16 out of range for slice of length 12");
    EXPECT_EQ(internal_failure_of(model, {0xFFFFFFFF}),
              "range start index 17179869180 out of range for slice of length 12");
    // Row 1 was cached before the failure and stays; the object is usable.
    EXPECT_EQ(model.row_cache().size(), 1u);
    EXPECT_EQ(embed(model, {1, 2}), (std::vector<float>{4.0f, 5.0f}));
    EXPECT_EQ(model.row_cache().size(), 2u);
}

// Rows the processor widens in vectors are pooled from the tensor bytes and
// never cached; the others are cached once each.
TEST(Pooling, OnlyRowsNotAddedInPlaceAreCached) {
    const struct {
        const char* dtype;
        bool cached;
    } cases[] = {
        {"F32", false},
        {"F16", !pool::widens_in_vectors(pool::RowFormat::F16)},
        {"BF16", !pool::widens_in_vectors(pool::RowFormat::BF16)},
        {"I16", true},
    };
    for (const auto& c : cases) {
        ModelDir dir;
        const std::size_t bytes = std::string_view(c.dtype) == "F32" ? 16 : 8;
        dir.write(std::string(R"({"t":{"dtype":")") + c.dtype + R"(","shape":[2,2],"data_offsets":[0,)" +
                      std::to_string(bytes) + "]}}",
                  std::vector<std::uint8_t>(bytes, 0));
        auto model = make(dir, false);
        EXPECT_EQ(embed(model, {1, 0, 1}), (std::vector<float>{0.0f, 0.0f})) << c.dtype;
        EXPECT_EQ(model.row_cache().size(), c.cached ? 2u : 0u) << c.dtype;
    }
}

// The memory a process really allocates and keeps resident for the cache,
// as the C library and the kernel count it, not as the cache reports it: a
// call of one token repeated adds one row, whatever its length.
// mallinfo2 is looked up when the test runs: the portable toolchain links
// against an older C library that lacks it, while the one it runs on has it.
std::size_t allocated_bytes() {
    using Mallinfo2 = struct mallinfo2 (*)();
    static const auto mallinfo2 = reinterpret_cast<Mallinfo2>(::dlsym(RTLD_DEFAULT, "mallinfo2"));
    if (mallinfo2 == nullptr) return 0;  // no figure: the resident check below still holds
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
}

TEST(Pooling, CacheMemoryFollowsTheDistinctTokens) {
    constexpr std::size_t rows = 4096, width = 1024;
    ModelDir dir;
    dir.write(R"({"t":{"dtype":"I16","shape":[4096,1024],"data_offsets":[0,8388608]}})",
              std::vector<std::uint8_t>(rows * width * 2, 0x3C));
    auto model = make(dir, false);
    (void)embed(model, {0});  // reads the table
    const std::size_t allocated = allocated_bytes();
    const std::size_t resident = resident_bytes();
    const auto v = embed(model, std::vector<std::uint32_t>(rows, 7));
    EXPECT_EQ(v.size(), width);
    EXPECT_EQ(model.row_cache().size(), 2u);
    // One row is 4 KiB; a row for every token would be 16 MiB. A sanitizer's
    // allocator keeps a few MiB of its own resident besides.
    const auto grown = [](std::size_t now, std::size_t before) { return now > before ? now - before : 0; };
    EXPECT_LT(grown(allocated_bytes(), allocated), std::size_t{4} << 20);
    EXPECT_LT(grown(resident_bytes(), resident), std::size_t{4} << 20);
}

TEST(Pooling, ClaimedWidthBeyondTheBytes) {
    ModelDir dir;
    dir.write(R"({"t":{"dtype":"F32","shape":[1,18446744073709551615],"data_offsets":[0,4]}})", {0, 0, 0, 0});
    auto model = make(dir, false);
    // The first row is checked before any buffer of that width exists.
    EXPECT_EQ(internal_failure_of(model, {0}),
              "range end index 73786976294838206460 out of range for slice of length 4");
    // No token: the result alone would not fit in memory.
    EXPECT_THROW((void)model.embed_tokens(std::vector<std::uint32_t>{}), std::bad_alloc);
}

TEST(Pooling, ZeroWidthAcceptsEveryToken) {
    ModelDir dir;
    dir.write(R"({"t":{"dtype":"BF16","shape":[5,0],"data_offsets":[0,0]}})", {});
    auto model = make(dir, true);
    EXPECT_TRUE(embed(model, {0, 0xFFFFFFFF}).empty());
    EXPECT_TRUE(embed(model, {}).empty());
}

TEST(Pooling, RepeatedTokenDecodedOnceCountedTwice) {
    ModelDir dir;
    dir.write(R"({"t":{"dtype":"I8","shape":[2,2],"data_offsets":[0,4]}})", {1, 2, 0xFF, 4});
    auto model = make(dir, false);
    EXPECT_EQ(embed(model, {1, 0, 1}), (std::vector<float>{-1.0f / 3.0f, 10.0f / 3.0f}));
    EXPECT_EQ(model.row_cache().size(), 2u);
}

// An independent reference: decode element by element, sum in token order,
// then divide and normalise, one binary32 rounding per operation.
std::vector<float> reference(DataType type, const std::vector<std::uint8_t>& data, std::size_t width,
                             const std::vector<std::uint32_t>& tokens, bool normalize) {
    const std::size_t w = element_width(type);
    std::vector<float> acc(width, 0.0f);
    for (std::uint32_t t : tokens) {
        for (std::size_t i = 0; i < width; ++i) {
            const auto* p = reinterpret_cast<const std::byte*>(data.data()) + (t * width + i) * w;
            acc[i] += *decode_element(type, std::span<const std::byte>(p, w));
        }
    }
    for (float& x : acc) x /= static_cast<float>(tokens.size());
    if (normalize) {
        volatile float sum = 0.0f;
        for (float x : acc) {
            volatile float square = x * x;
            sum = sum + square;
        }
        float norm = std::sqrt(static_cast<float>(sum));
        if (!(norm > 1e-12f)) norm = 1e-12f;
        for (float& x : acc) x /= norm;
    }
    return acc;
}

TEST(Pooling, MatchesSequentialReferenceBitForBit) {
    const struct {
        DataType type;
        const char* name;
    } types[] = {{DataType::F32, "F32"}, {DataType::F16, "F16"}, {DataType::BF16, "BF16"},
                 {DataType::F64, "F64"}, {DataType::I32, "I32"}, {DataType::U8, "U8"}};
    std::mt19937_64 random(42);
    for (const auto& t : types) {
        const std::size_t rows = 50, width = 67;
        const std::size_t w = element_width(t.type);
        std::vector<std::uint8_t> data(rows * width * w);
        for (std::size_t i = 0; i < data.size(); i += w) {
            // Random finite values: keep exponents moderate for the float types.
            std::uint64_t r = random();
            if (t.type == DataType::F32) {
                float x = std::ldexp(static_cast<float>(static_cast<std::int32_t>(r)), -28);
                std::memcpy(&data[i], &x, 4);
            } else if (t.type == DataType::F64) {
                double x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(r)), -60);
                std::memcpy(&data[i], &x, 8);
            } else if (t.type == DataType::F16 || t.type == DataType::BF16) {
                std::uint16_t h = static_cast<std::uint16_t>(r) & (t.type == DataType::F16 ? 0xBBFF : 0xBF7F);
                std::memcpy(&data[i], &h, 2);
            } else {
                std::memcpy(&data[i], &r, w);
            }
        }
        ModelDir dir;
        dir.write(std::string(R"({"t":{"dtype":")") + t.name + R"(","shape":[50,67],"data_offsets":[0,)" +
                      std::to_string(data.size()) + "]}}",
                  data);
        std::vector<std::uint32_t> tokens(40);
        for (auto& token : tokens) token = static_cast<std::uint32_t>(random() % rows);
        for (bool normalize : {false, true}) {
            auto model = make(dir, normalize);
            for (int round = 0; round < 2; ++round) {  // cold, then from the cache
                const auto got = embed(model, tokens);
                const auto want = reference(t.type, data, width, tokens, normalize);
                ASSERT_EQ(got.size(), want.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(bits(got[i]), bits(want[i])) << t.name << " normalize=" << normalize << " i=" << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvanet
