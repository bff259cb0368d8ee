// A path as the reason line shows it: the bytes that could forge a line or
// steer a terminal escaped, every other byte as it is.
#include "cli/escaped_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using wavedemote::escape_path;

std::string escaped(const std::string& path) {
    char out[256];
    const std::size_t length = escape_path(path.c_str(), out, sizeof out);
    EXPECT_EQ(length, std::string(out).size());
    return out;
}

TEST(EscapePath, ControlBytesAreEscapedAndTheRestShownAsItIs) {
    struct Case {
        const char* name;
        std::string path;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "out.raw", "out.raw"},
        {"a line end cannot forge a second line", "a\nwavedemote: b", "a\\nwavedemote: b"},
        {"tab and carriage return by name", "a\tb\rc", "a\\tb\\rc"},
        {"the first control byte", "\x01", "\\x01"},
        {"escape, as a terminal's sequences begin", "\x1b[31mred", "\\x1b[31mred"},
        {"the last control byte", "\x1f", "\\x1f"},
        {"delete", "a\x7f", "a\\x7f"},
        {"space is no control byte", " a b ", " a b "},
        {"backslash stays: a Windows folder separator", "C:\\runs\\a.raw", "C:\\runs\\a.raw"},
        {"the double quote stays", "say \"hi\".raw", "say \"hi\".raw"},
        {"bytes above 0x7F pass: UTF-8 and the system's own bytes", "\xc5\x81ukasz \xff.raw",
         "\xc5\x81ukasz \xff.raw"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escaped(c.path), c.shown) << c.name;
    }
}

// A buffer too small holds whole escapes only, and the length says how
// much room the whole path needs.
TEST(EscapePath, WhatDoesNotFitIsToldAndNoEscapeIsCut) {
    struct Case {
        std::size_t room;
        const char* written;
    };
    const char* const path = "ab\ncd";  // shown as ab\ncd: 6 bytes
    const Case cases[] = {{7, "ab\\ncd"}, {6, "ab\\nc"}, {5, "ab\\n"}, {4, "ab"}, {3, "ab"}, {1, ""}};
    for (const Case& c : cases) {
        char out[8];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(escape_path(path, out, c.room), 6u) << c.room;
        EXPECT_STREQ(out, c.written) << c.room;
        EXPECT_EQ(out[c.room], '#') << "written past the room of " << c.room;
    }
    char untouched = '#';
    EXPECT_EQ(escape_path(path, &untouched, 0), 6u);
    EXPECT_EQ(untouched, '#');
}

}  // namespace
