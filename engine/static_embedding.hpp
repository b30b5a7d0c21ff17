// engine/static_embedding.hpp: the model object: the model directory, the
// lazily loaded embedding tensor, the row cache and the normalisation flag;
// from_dir and embed_tokens. Rows of an F32 tensor are read in place from the
// tensor bytes and never enter the row cache; nor do rows of width 0. Rows of
// every other element type are decoded once and cached for the object's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.hpp"
#include "engine/load.hpp"
#include "engine/row_cache.hpp"

namespace corvanet {

inline constexpr std::string_view weights_file_name = "model.safetensors";

// model_dir joined with "model.safetensors": the name alone for an empty
// directory, no doubled "/" when the directory already ends with one.
std::string weights_path(std::string_view model_dir);

struct EmbedOptions {
    // What the caller will spend per result element beyond the float itself
    // (a Python float object and its list slot, say). A result whose total
    // is more than this process can get now throws std::bad_alloc before
    // anything is built; so do new rows the cache could not hold.
    std::size_t caller_bytes_per_element = 0;
};

class StaticEmbedding {
public:
    // Checks only that the weights file exists (following symbolic links);
    // nothing is opened or read.
    static std::expected<StaticEmbedding, InvalidModelOrPathError> from_dir(std::string model_dir,
                                                                           bool normalize);

    StaticEmbedding(StaticEmbedding&&) noexcept = default;
    StaticEmbedding& operator=(StaticEmbedding&&) = delete;

    const std::string& model_dir() const noexcept { return model_dir_; }
    bool normalize() const noexcept { return normalize_; }
    bool is_loaded() const noexcept { return tensor_.has_value(); }
    const std::optional<LoadedTensor>& tensor() const noexcept { return tensor_; }
    const RowCache& row_cache() const noexcept { return cache_; }

    // The mean of the tokens' rows, divided by its L2 norm (floored at 1e-12)
    // when normalize is set. Reads the weights file while none is held. A
    // token whose row lies beyond the tensor bytes throws InternalFailure;
    // rows cached before it stay. Needs exclusive access for the whole call.
    std::expected<std::vector<float>, EmbedError> embed_tokens(std::span<const std::uint32_t> tokens,
                                                               const EmbedOptions& options = {});

private:
    StaticEmbedding(std::string model_dir, bool normalize)
        : model_dir_(std::move(model_dir)), normalize_(normalize) {}

    std::string model_dir_;
    std::optional<LoadedTensor> tensor_;
    RowCache cache_;
    bool normalize_;
};

}  // namespace corvanet
