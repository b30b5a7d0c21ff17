// engine/json/strings.hpp: JSON strings: escapes, surrogate pairs and the
// UTF-8 check of the raw bytes.
#pragma once

#include <cstddef>

#include "engine/json/cursor.hpp"

namespace corvanet::json {

// Reads the string whose opening quote is at the cursor and leaves the cursor
// past its closing quote. *length gets the unescaped size. With dest null
// (the counting pass) nothing is written; otherwise the unescaped bytes go to
// dest, which holds the length the counting pass found.
bool scan_string(Cursor& cursor, char* dest, std::size_t* length);

}  // namespace corvanet::json
