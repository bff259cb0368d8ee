// Text as the raw file's 2-byte units, one rule for every kind of test: the
// command-line tests build files as byte strings, the in-memory ones as
// byte vectors.
#pragma once

#include <string>

namespace wavedemote_tests {

// Each character of `text` as a 2-byte unit: the character, then `second`;
// in the other byte order, `second` first.
template <typename ByteString>
ByteString units_as(const std::string& text, unsigned char second = 0x00,
                    bool other_byte_order = false) {
    using Byte = typename ByteString::value_type;
    ByteString out;
    for (const char c : text) {
        const Byte character = static_cast<Byte>(static_cast<unsigned char>(c));
        const Byte other = static_cast<Byte>(second);
        out.push_back(other_byte_order ? other : character);
        out.push_back(other_byte_order ? character : other);
    }
    return out;
}

}  // namespace wavedemote_tests
