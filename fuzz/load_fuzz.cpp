// fuzz/load_fuzz.cpp: libFuzzer target for whole weights files. Each input is
// written as a model directory's model.safetensors and read with
// load_safetensors_file, then embedded through the model object. Every input
// must end in a result, a LoadError or an InternalFailure, and a result must
// be exactly the bytes the header points at.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc_peak.hpp"
#include "engine/internal_failure.hpp"
#include "engine/load.hpp"
#include "engine/static_embedding.hpp"

namespace {

[[noreturn]] void broken() { std::abort(); }

// The header and the tensor's bytes (together at most the input), the parsed
// header (a JSON document takes up to about 16 bytes per byte of text), and
// rows decoded to binary32 from at most the tensor's bytes (up to 4 bytes per
// stored byte, for the accumulator and each of three cached rows).
constexpr std::size_t bytes_per_input_byte = 48;
constexpr std::size_t fixed_allowance = 64 * 1024;

std::string model_dir;
std::string weights;

void remove_model_dir() {
    ::unlink(weights.c_str());
    ::rmdir(model_dir.c_str());
}

void write_weights(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(weights.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) broken();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) broken();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::uint64_t read_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// What the file's own prefix says about the outcome, known without parsing.
void check_read(const std::uint8_t* data, std::size_t size) {
    const bool short_prefix = size < 8;
    const bool long_header = !short_prefix && read_le64(data) > size - 8;
    try {
        auto loaded = corvanet::load_safetensors_file(weights);
        if (short_prefix || long_header) broken();
        if (!loaded) {
            if (loaded.error().message().empty()) broken();
            return;
        }
        const std::uint64_t n = read_le64(data);
        const std::uint64_t region = size - 8 - n;
        const auto [begin, end] = loaded->details.data_offsets;
        if (begin > end || end > region) broken();
        if (loaded->bytes.size() != end - begin) broken();
        if (end != begin && std::memcmp(loaded->bytes.bytes().data(), data + 8 + n + begin, end - begin) != 0) {
            broken();
        }
    } catch (const corvanet::InternalFailure& failure) {
        if (failure.message().empty()) broken();
    }
}

// Pooling over a width taken from the file: every call needs a token whose
// row lies within the tensor bytes before any buffer of that width is made,
// so memory stays within a few times the input's size.
void check_embed() {
    auto model = corvanet::StaticEmbedding::from_dir(model_dir, true);
    if (!model) broken();
    static constexpr std::uint32_t tokens[][3] = {{0, 1, 0}, {1, 0, 2}};
    for (const auto& call : tokens) {
        try {
            auto result = model->embed_tokens(call);
            if (result && result->size() != model->tensor()->details.shape[1]) broken();
        } catch (const corvanet::InternalFailure& failure) {
            if (failure.message().empty()) broken();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each input is written as a file: memory-backed storage keeps that cheap.
    const char* tmp = std::getenv("TMPDIR");
    std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "";
    if (root.empty()) root = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = root + "/load_fuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken();
    model_dir = pattern;
    weights = corvanet::weights_path(model_dir);
    std::atexit(remove_model_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_weights(data, size);
    const std::size_t budget = bytes_per_input_byte * size + fixed_allowance;
    fuzz::AllocPeak::start();
    check_read(data, size);
    if (fuzz::AllocPeak::stop() > budget) broken();
    fuzz::AllocPeak::start();
    check_embed();
    if (fuzz::AllocPeak::stop() > budget) broken();
    return 0;
}
