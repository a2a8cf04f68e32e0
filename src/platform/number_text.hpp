// Numbers written as text: the shortest round-trip digits of a double, bare for diagnostic
// texts and laid out as the TaroneResult repr writes them.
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

// The shortest round-trip digits, positional for magnitudes in [1e-4, 1e16) and zero (always
// with a fractional digit), scientific otherwise (1e-5, 2.5e-7, 1e16), and NaN, inf, -inf.
std::string format_double(double value);

}  // namespace varnica
