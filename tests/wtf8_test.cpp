// The path text conversion of the Windows build, which runs on Linux as well:
// wchar_t there is wider, but holds the same 16-bit unit values.
#include "windows/wtf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace wavedemote;

namespace {

using Units = std::vector<unsigned>;

std::wstring wide(const Units& units) {
    std::wstring out;
    for (const unsigned u : units) {
        out.push_back(static_cast<wchar_t>(u));
    }
    return out;
}

Units unit_values(const std::wstring& text) {
    Units out;
    for (const wchar_t c : text) {
        out.push_back(static_cast<unsigned>(c));
    }
    return out;
}

// Guard values after the room that the callers give each conversion: the
// command line's buffer is sized by wtf8_length, the path's by the byte
// count. A conversion that writes past that room changes them.
constexpr std::size_t kGuard = 8;
constexpr char kGuardByte = '\x5A';
constexpr wchar_t kGuardUnit = L'\x5A5A';

std::string to_wtf8(const Units& units) {
    const std::wstring text = wide(units);
    const std::size_t room = wtf8_length(text.data(), text.size());
    std::string out(room + kGuard, kGuardByte);
    const std::size_t written = utf16_to_wtf8(text.data(), text.size(), out.data());
    EXPECT_EQ(written, room) << "wtf8_length must be what is written";
    EXPECT_EQ(out.substr(room), std::string(kGuard, kGuardByte)) << "written past its room";
    out.resize(written < room ? written : room);
    return out;
}

Units to_utf16(const std::string& text) {
    std::wstring out(text.size() + kGuard, kGuardUnit);
    const std::size_t written = wtf8_to_utf16(text.data(), text.size(), out.data());
    EXPECT_LE(written, text.size()) << "more units than bytes";
    EXPECT_EQ(out.substr(text.size()), std::wstring(kGuard, kGuardUnit)) << "written past its room";
    out.resize(written < text.size() ? written : text.size());
    return unit_values(out);
}

struct RoundTrip {
    const char* name;
    Units units;
    std::string bytes;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class UnicodeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Every code point length at its edges, and the surrogates that have no pair,
// which a Windows file name may hold.
const RoundTrip kRoundTrips[] = {
    {"Empty", {}, ""},
    {"Ascii", {'s', 'i', 'm', ' ', '1', '.', 'r', 'a', 'w'}, "sim 1.raw"},
    {"TwoBytes", {0x141, 'u', 'k', 'a', 's', 'z'}, "\xC5\x81ukasz"},
    {"TwoByteEdges", {0x80, 0x7FF}, "\xC2\x80\xDF\xBF"},
    {"ThreeByteEdges", {0x800, 0x20AC, 0xFFFF}, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
    {"SurrogatePair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
    {"FourByteEdges", {0xD800, 0xDC00, 0xDBFF, 0xDFFF}, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
    {"LoneHighSurrogate", {'a', 0xD800, 'b'}, "a\xED\xA0\x80" "b"},
    {"LoneLowSurrogate", {0xDFFF}, "\xED\xBF\xBF"},
    {"HighSurrogateAtTheEnd", {'a', 0xDBFF}, "a\xED\xAF\xBF"},
    {"PairInTheWrongOrder", {0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
};

TEST_P(UnicodeRoundTrip, Utf16ToWtf8AndBack) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(to_wtf8(c.units), c.bytes);
    EXPECT_EQ(to_utf16(c.bytes), c.units);
}

std::string case_name(const ::testing::TestParamInfo<RoundTrip>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, UnicodeRoundTrip, ::testing::ValuesIn(kRoundTrips), case_name);

// Bytes that are no WTF-8: each byte that starts no complete, shortest
// sequence becomes U+FFFD on its own, and decoding goes on after it.
TEST(UnicodeDecode, InvalidBytesBecomeReplacementCharacters) {
    constexpr unsigned R = kReplacementCharacter;
    const std::pair<std::string, Units> cases[] = {
        {"\x80", {R}},
        {"a\xBF" "b", {'a', R, 'b'}},
        {"\xC0\xAF", {R, R}},                  // overlong '/'
        {"\xC1\xBF", {R, R}},                  // overlong 0x7F
        {"\xE0\x9F\xBF", {R, R, R}},           // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", {R, R, R, R}},    // overlong U+FFFF
        {"\xF4\x90\x80\x80", {R, R, R, R}},    // beyond U+10FFFF
        {"\xF5\x80\x80\x80", {R, R, R, R}},
        {"\xFF", {R}},
        {"\xE2\x82", {R, R}},                  // cut off at the end
        {"\xE2\x82x", {R, R, 'x'}},            // cut off by an ASCII byte
        {"\xC5", {R}},
        {"\xF0\x9F\x98", {R, R, R}},
    };
    for (const auto& [bytes, units] : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(to_utf16(bytes), units);
    }
}

TEST(UnicodeDecode, NextCodePointMovesPastOneSequence) {
    const std::string text = "a\xC5\x81\xF0\x9F\x98\x80\xED\xA0\x80";
    std::size_t at = 0;
    const std::pair<std::uint32_t, std::size_t> steps[] = {
        {'a', 1}, {0x141, 3}, {0x1F600, 7}, {0xD800, 10}};
    for (const auto& [code_point, end] : steps) {
        EXPECT_EQ(next_wtf8_code_point(text.data(), text.size(), at), code_point);
        EXPECT_EQ(at, end);
    }
    const std::wstring units = wide({'a', 0xD83D, 0xDE00, 0xDC00});
    at = 0;
    const std::pair<std::uint32_t, std::size_t> unit_steps[] = {
        {'a', 1}, {0x1F600, 3}, {0xDC00, 4}};
    for (const auto& [code_point, end] : unit_steps) {
        EXPECT_EQ(next_utf16_code_point(units.data(), units.size(), at), code_point);
        EXPECT_EQ(at, end);
    }
}

// Every unit at its most costly, three bytes: lone surrogates and the
// highest units, so that the length holds for the worst input too.
TEST(UnicodeEncode, WorstCaseStaysWithinThreeBytesPerUnit) {
    const Units worst = {0xD800, 0xFFFF, 0xDFFF, 0x800, 0xDBFF, 0xFFFE};
    const std::wstring text = wide(worst);
    EXPECT_EQ(wtf8_length(text.data(), text.size()), 3 * worst.size());
    EXPECT_EQ(to_utf16(to_wtf8(worst)), worst);
}

}  // namespace
