// A temporary model directory whose weights file is written from a header
// and data bytes, for the engine's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace corvanet::testing {

class ModelDir {
public:
    std::string path() const { return dir_.root(); }
    std::string weights() const { return dir_.path("model.safetensors"); }

    void write(const std::string& header, const std::vector<std::uint8_t>& data) const {
        dir_.write("model.safetensors",
                   weights_file(header, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    }

    // A two-dimensional table of binary32 rows.
    void write_f32(const std::vector<std::vector<float>>& rows) const {
        const std::size_t width = rows.empty() ? 0 : rows[0].size();
        std::vector<std::uint8_t> data;
        for (const auto& row : rows) {
            for (float x : row) {
                std::uint8_t b[4];
                std::memcpy(b, &x, 4);
                data.insert(data.end(), b, b + 4);
            }
        }
        write(R"({"emb":{"dtype":"F32","shape":[)" + std::to_string(rows.size()) + "," + std::to_string(width) +
                  R"(],"data_offsets":[0,)" + std::to_string(data.size()) + "]}}",
              data);
    }

private:
    TempDir dir_;
};

}  // namespace corvanet::testing
