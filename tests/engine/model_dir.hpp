// A temporary model directory with a weights file written from a header and
// data bytes, for the engine's tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvanet::testing {

class ModelDir {
public:
    ModelDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvanet-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~ModelDir() {
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    ModelDir(const ModelDir&) = delete;
    ModelDir& operator=(const ModelDir&) = delete;

    std::string path() const { return dir_.string(); }
    std::string weights() const { return (dir_ / "model.safetensors").string(); }

    // prefix (header length, little-endian) + header + data
    void write(const std::string& header, const std::vector<std::uint8_t>& data) const {
        std::ofstream out(weights(), std::ios::binary | std::ios::trunc);
        const std::uint64_t n = header.size();
        for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xFF));
        out << header;
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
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
    std::filesystem::path dir_;
};

}  // namespace corvanet::testing
