/*
 * Turns a double into text by splitting the std::to_chars output into sign, digits and exponent,
 * then placing the point by magnitude.
 */
#include "platform/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fatal.hpp"

namespace varnica {

// The shortest round-trip digits come from std::to_chars in scientific form ("d.ddde[+-]xx");
// the layout is then rebuilt from the digit string and the decimal exponent.
std::string format_double(double value) {
    // NaN and the infinities leave here because their text has no exponent to split on.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char buffer[64];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (written.ec != std::errc()) {
        fatal("impossible size: a double does not fit 64 characters");
    }
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));

    // Read from the text because -0.0 < 0 is false; negative zero thus comes out as -0.0.
    const bool negative = text.front() == '-';
    const std::size_t e_at = text.find('e');
    std::string digits;
    for (const char ch : text.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
        if (ch != '.') {
            digits += ch;
        }
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e_at + 1);
    // std::from_chars accepts a minus but rejects a plus, which would leave exponent at 0.
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    std::string out = negative ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        // 0.00025 has digits 25 and exponent -4, so three zeros go between the point and the
        // digits.
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
            // 1500 has digits 15 and exponent 3: four integer digits, so two zeros are appended,
            // giving 1500.0.
            if (digits.size() <= integer_digits) {
                out += digits;
                out.append(integer_digits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, integer_digits);
                out += '.';
                out += digits.substr(integer_digits);
            }
        }
        return out;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    // std::to_string drops the plus and the zero padding: e-05 becomes e-5 and e+16 becomes e16.
    out += std::to_string(exponent);
    return out;
}

}  // namespace varnica
