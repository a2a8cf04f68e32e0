// Numbers written for diagnostic texts.
#pragma once

#include <array>
#include <charconv>
#include <string>
#include <system_error>

namespace varnica {

// The fewest decimal digits that read back as exactly `value` ("inf", "-inf", "nan" for the
// special values).
inline std::string shortest_text(double value) {
    std::array<char, 32> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return error == std::errc() ? std::string(buffer.data(), end) : std::string("?");
}

}  // namespace varnica
