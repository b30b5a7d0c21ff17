// engine/data_type.hpp: DataType, the element types a weights file can
// store, with the names the header writes and the width of one element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvanet {

// Declared order is fixed: the enumerators' values index the tables here and
// in the decoder.
enum class DataType : std::uint8_t { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL };

inline constexpr std::size_t data_type_count = static_cast<std::size_t>(DataType::BOOL) + 1;

struct DataTypeInfo {
    std::string_view name;  // as the header writes it, matched exactly
    std::size_t width;      // bytes of one stored element
};

inline constexpr DataTypeInfo data_types[data_type_count] = {
    {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8},
    {"I32", 4}, {"I16", 2}, {"I8", 1},  {"U8", 1},   {"BOOL", 1},
};

constexpr std::string_view data_type_name(DataType type) noexcept {
    return data_types[static_cast<std::size_t>(type)].name;
}

constexpr std::size_t element_width(DataType type) noexcept {
    return data_types[static_cast<std::size_t>(type)].width;
}

// The type the header names, or nullopt for any other name.
constexpr std::optional<DataType> data_type_named(std::string_view name) noexcept {
    for (std::size_t i = 0; i < data_type_count; ++i) {
        if (data_types[i].name == name) return static_cast<DataType>(i);
    }
    return std::nullopt;
}

}  // namespace corvanet
