// engine/static_embedding.cpp: creating the model object, and pooling token
// rows into one embedding.
#include "engine/static_embedding.hpp"

#include <sys/stat.h>

#include <new>
#include <string>

#include "engine/decode.hpp"
#include "engine/internal_failure.hpp"
#include "engine/memory.hpp"
#include "engine/pool.hpp"

namespace corvanet {

namespace {

// Row ranges are computed in 128 bits: a token (below 2^32) times a row
// byte length (below 2^67) cannot wrap, so an oversized claim in the file is
// reported with its true numbers instead of a wrapped one.
__extension__ typedef unsigned __int128 u128;

std::string decimal(u128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// The bytes of token's row, or an internal failure when they do not lie
// wholly within the tensor bytes.
const std::byte* locate_row(const ByteBuffer& bytes, std::uint32_t token, u128 row_bytes) {
    const u128 length = bytes.size();
    const u128 start = row_bytes * token;
    const u128 end = start + row_bytes;
    if (start > length) {
        throw InternalFailure("range start index " + decimal(start) + " out of range for slice of length " +
                              decimal(length));
    }
    if (end > length) {
        throw InternalFailure("range end index " + decimal(end) + " out of range for slice of length " +
                              decimal(length));
    }
    return bytes.bytes().data() + static_cast<std::size_t>(start);
}

// Starts fetching the row of a token some places ahead, so that rows of a
// table far larger than the caches arrive while earlier ones are summed.
// Only a hint: it changes no result, and a row out of range is skipped.
constexpr std::size_t prefetch_distance = 8;

void prefetch_row(const ByteBuffer& bytes, std::uint32_t token, u128 row_bytes) noexcept {
    const u128 start = row_bytes * token;
    if (start + row_bytes > bytes.size()) return;
    const std::byte* row = bytes.bytes().data() + static_cast<std::size_t>(start);
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(row_bytes); offset += cache_line_bytes) {
        __builtin_prefetch(row + offset);
    }
}

// A result larger than this process can get is refused before anything is
// built: with overcommitted memory the allocation itself would succeed and
// the process would be killed while the caller fills it.
void check_result_fits(std::uint64_t width, const EmbedOptions& options) {
    const u128 per_element = sizeof(float) + u128{options.caller_bytes_per_element};
    const u128 total = u128{width} * per_element;
    if (total > UINT64_MAX || !memory_allows(static_cast<std::uint64_t>(total))) throw std::bad_alloc();
}

// Adds the decoded rows of tokens to acc, decoding and caching each row
// not cached yet. A warm call only looks rows up; from the first new row on,
// the store is sized once for the rest of the call and the stored bytes of
// rows ahead are prefetched.
void add_decoded_rows(RowCache& cache, DataType dtype, const ByteBuffer& bytes,
                      std::span<const std::uint32_t> tokens, float* acc, u128 row_bytes) {
    const std::size_t n = static_cast<std::size_t>(row_bytes / element_width(dtype));
    std::size_t k = 0;
    for (; k < tokens.size(); ++k) {
        const float* row = cache.find(tokens[k]);
        if (row == nullptr) break;
        pool::add_row(acc, row, n);
    }
    if (k == tokens.size()) return;

    // An upper bound of the new rows: each token left that is not cached (a
    // repeated one counts each time), and no more than the rows the tensor
    // holds beyond those cached. Capacity it leaves unused is filled first
    // by the next call.
    std::size_t fresh = 0;
    for (std::size_t j = k; j < tokens.size(); ++j) fresh += cache.find(tokens[j]) == nullptr;
    const u128 stored_rows = bytes.size() / row_bytes;
    if (u128{fresh} + cache.size() > stored_rows) fresh = static_cast<std::size_t>(stored_rows - cache.size());
    if (!memory_allows(static_cast<std::uint64_t>(u128{fresh} * n * sizeof(float)))) throw std::bad_alloc();
    cache.prepare(fresh, n);

    for (std::size_t j = k; j < k + prefetch_distance && j < tokens.size(); ++j) {
        prefetch_row(bytes, tokens[j], row_bytes);
    }
    for (; k < tokens.size(); ++k) {
        const std::uint32_t token = tokens[k];
        if (k + prefetch_distance < tokens.size()) {
            const std::uint32_t ahead = tokens[k + prefetch_distance];
            if (cache.find(ahead) == nullptr) prefetch_row(bytes, ahead, row_bytes);
        }
        if (const float* row = cache.find(token)) {
            pool::add_row(acc, row, n);
            continue;
        }
        const std::byte* stored = locate_row(bytes, token, row_bytes);
        float* row = cache.reserve(token, n);
        // Every row is whole elements, so decode_row cannot fail here.
        if (!decode_row(dtype, {stored, n * element_width(dtype)}, {row, n})) {
            throw InternalFailure("a row of partial elements");
        }
        pool::add_row(acc, row, n);
        cache.commit(token);
    }
}

}  // namespace

std::string weights_path(std::string_view model_dir) {
    std::string path(model_dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += weights_file_name;
    return path;
}

std::expected<StaticEmbedding, InvalidModelOrPathError> StaticEmbedding::from_dir(std::string model_dir,
                                                                                 bool normalize) {
    // A NUL cannot be passed to the file system; cutting the path there
    // would check some other file.
    struct stat status;
    if (model_dir.find('\0') != std::string::npos ||
        ::stat(weights_path(model_dir).c_str(), &status) != 0) {
        return std::unexpected(InvalidModelOrPathError(
            std::move(model_dir), "Could not find `model.safetensors` in the specified directory"));
    }
    return StaticEmbedding(std::move(model_dir), normalize);
}

std::expected<std::vector<float>, EmbedError> StaticEmbedding::embed_tokens(
    std::span<const std::uint32_t> tokens, const EmbedOptions& options) {
    if (!tensor_) {
        auto loaded = load_safetensors_file(weights_path(model_dir_));
        if (!loaded) return std::unexpected(EmbedError(std::move(loaded.error())));
        tensor_.emplace(std::move(*loaded));
    }
    const DataType dtype = tensor_->details.dtype;
    const std::uint64_t width = tensor_->details.shape[1];
    const ByteBuffer& bytes = tensor_->bytes;
    const u128 row_bytes = u128{width} * element_width(dtype);

    // The width comes from the file and is not tied to the tensor's length:
    // the first row is checked before any buffer of that width exists.
    if (!tokens.empty()) locate_row(bytes, tokens[0], row_bytes);
    check_result_fits(width, options);

    std::vector<float> acc(static_cast<std::size_t>(width), 0.0f);
    const std::size_t n = acc.size();
    if (n != 0) {
        if (dtype == DataType::F32) {
            // Stored binary32 is its own decoded form on this little-endian
            // target: rows are read in place, and no cached copy is made.
            for (std::size_t k = 0; k < tokens.size(); ++k) {
                if (k + prefetch_distance < tokens.size()) {
                    prefetch_row(bytes, tokens[k + prefetch_distance], row_bytes);
                }
                pool::add_row_bytes(acc.data(), locate_row(bytes, tokens[k], row_bytes), n);
            }
        } else {
            add_decoded_rows(cache_, dtype, bytes, tokens, acc.data(), row_bytes);
        }
    }

    pool::finish(acc.data(), n, tokens.size(), normalize_);
    return acc;
}

}  // namespace corvanet
