// Canned wire bytes written as hex text: blanks and any other non-hex
// characters are ignored, so a vector can be laid out field by field.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace wire_test {

inline std::vector<uint8_t> hex(const std::string &s) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : s)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace wire_test
