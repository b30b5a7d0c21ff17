// engine/load.hpp: the weights file reader: the record of one tensor entry,
// and load_safetensors_file.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/buffer.hpp"
#include "engine/data_type.hpp"
#include "engine/errors.hpp"
#include "engine/internal_failure.hpp"
#include "engine/json/document.hpp"

namespace corvanet {

struct TensorDetails {
    DataType dtype;
    std::array<std::uint64_t, 2> shape;         // rows, row width
    std::array<std::uint64_t, 2> data_offsets;  // begin, end within the data region

    bool operator==(const TensorDetails&) const = default;
};

// The embedding tensor: its entry as written in the header, and its bytes,
// owned by this value alone (bytes.size() == end - begin).
struct LoadedTensor {
    TensorDetails details;
    ByteBuffer bytes;
};

// A size or offset of the file that points past its end (or offsets that
// run backwards): corvanet_py reports it as the InternalFailure with
// message(); cause() says it in plain words with the figures, for readers
// that name the file ("is truncated: the header needs 46,881,792 bytes of
// data, the file has 999,906").
class WeightsFileFault : public InternalFailure {
public:
    WeightsFileFault(std::string message, std::string cause,
                     std::source_location where = std::source_location::current())
        : InternalFailure(std::move(message), where), cause_(std::move(cause)) {}
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

// A DataType written as "F32" or as {"F32": null}.
std::optional<DataType> read_data_type(const json::Value& value);
// A tensor entry in map form ({"dtype", "shape", "data_offsets"}) or array
// form ([dtype, shape, data_offsets]).
std::optional<TensorDetails> read_tensor_details(const json::Value& value);

// Reads the prefix and the header, and returns the first usable tensor entry
// in header order with exactly its bytes; nothing else of the file is read.
// A weights file that is neither a regular file nor a directory is refused.
// A file too short for its prefix, a header length beyond the file, or
// offsets outside the data region (all judged by the size at open) throw
// WeightsFileFault. A header or tensor larger than the memory this process can
// get is an out-of-memory LoadError, found before anything is allocated.
std::expected<LoadedTensor, LoadError> load_safetensors_file(std::string path);

}  // namespace corvanet
