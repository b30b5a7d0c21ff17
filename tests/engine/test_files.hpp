// Temporary files with exact bytes, and the byte layout of a weights file,
// for the engine's tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvanet::testing {

// A fresh directory, removed with everything in it when the value goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvanet-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string root() const { return dir_.string(); }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    // Writes bytes exactly as given and returns the file's path.
    std::string write(std::string_view name, std::string_view bytes) const {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + file);
        return file;
    }

private:
    std::filesystem::path dir_;
};

// The 8-byte little-endian prefix.
inline std::string length_prefix(std::uint64_t n) {
    std::string prefix(8, '\0');
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return prefix;
}

// prefix + header + data, the prefix holding the header's length.
inline std::string weights_file(std::string_view header, std::string_view data = {}) {
    return length_prefix(header.size()) + std::string(header) + std::string(data);
}

}  // namespace corvanet::testing
