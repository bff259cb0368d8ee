// How the Windows build reads and hands on paths, run on every system: which
// last components name a device, and that every path given to the system
// is in the \\?\ form, the temporary file's too. The wide strings hold
// UTF-16 unit values, as on Windows.
#include "windows/windows_path_rules.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <ostream>
#include <string>
#include <vector>

using namespace wavedemote;

namespace {

// For test names and failure messages: the units, \uXXXX outside ASCII.
std::string shown(const std::wstring& text) {
    std::string out;
    for (const wchar_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    return out;
}

const char* kind_name(DeviceName kind) {
    switch (kind) {
    case DeviceName::None:
        return "None";
    case DeviceName::Bare:
        return "Bare";
    case DeviceName::WithExtension:
        return "WithExtension";
    }
    return "?";
}

// Every name Windows maps to a device, COM and LPT with the superscript
// digits 1, 2 and 3 too.
std::vector<std::wstring> reserved_names() {
    std::vector<std::wstring> names{L"CON", L"PRN", L"AUX", L"NUL"};
    for (const wchar_t* port : {L"COM", L"LPT"}) {
        for (wchar_t digit = L'1'; digit <= L'9'; ++digit) {
            names.push_back(std::wstring(port) + digit);
        }
        for (const wchar_t superscript : {L'\u00B9', L'\u00B2', L'\u00B3'}) {
            names.push_back(std::wstring(port) + superscript);
        }
    }
    return names;
}

std::wstring lower(std::wstring text) {
    for (wchar_t& unit : text) {
        if (unit >= L'A' && unit <= L'Z') {
            unit = static_cast<wchar_t>(unit - L'A' + L'a');
        }
    }
    return text;
}

// Nul, Com1: upper case first, then lower.
std::wstring capitalised(const std::wstring& text) {
    return text.substr(0, 1) + lower(text.substr(1));
}

DeviceName kind_of(const std::wstring& path) { return device_name_of(path.data(), path.size()); }

// Each reserved name in three cases, in a folder or not, with what may follow
// it: nothing, dots, blanks and a colon leave the device; an extension makes
// it a file name.
TEST(DeviceNameOf, EveryReservedNameInEveryCaseAndForm) {
    struct Suffix {
        const wchar_t* text;
        DeviceName kind;
    };
    const Suffix suffixes[] = {
        {L"", DeviceName::Bare},           {L".", DeviceName::Bare},
        {L"...", DeviceName::Bare},        {L" ", DeviceName::Bare},
        {L" . .", DeviceName::Bare},       {L":", DeviceName::Bare},
        {L".raw", DeviceName::WithExtension},    {L".tar.gz", DeviceName::WithExtension},
        {L" .txt", DeviceName::WithExtension},   {L".raw. ", DeviceName::WithExtension},
        {L"..x", DeviceName::WithExtension},
    };
    const wchar_t* const folders[] = {L"", L"sub\\", L"C:", L"C:\\data/", L"\\\\server\\share\\"};
    for (const std::wstring& name : reserved_names()) {
        for (const std::wstring& spelt : {name, lower(name), capitalised(name)}) {
            for (const Suffix& suffix : suffixes) {
                for (const wchar_t* folder : folders) {
                    const std::wstring path = folder + spelt + suffix.text;
                    EXPECT_STREQ(kind_name(kind_of(path)), kind_name(suffix.kind)) << shown(path);
                }
            }
        }
    }
}

// The console's two names, whole.
TEST(DeviceNameOf, ConsoleNames) {
    for (const wchar_t* path : {L"CONIN$", L"conout$", L"sub\\CONOUT$", L"C:Conin$"}) {
        EXPECT_STREQ(kind_name(kind_of(path)), "Bare") << shown(path);
    }
}

TEST(DeviceNameOf, NamesWindowsDoesNotMap) {
    const wchar_t* const paths[] = {
        L"in.raw",        L"NULL.raw",   L"NU.raw",        L"xNUL.raw",     L"NUL x.raw",
        L"CONIN$.raw",    L"COM0.raw",   L"LPT0",          L"COM10.raw",    L"COM\u2074.raw",
        L"COM\u00B9\u00B9",  L"CONOUT$x", L"NUL.raw\\in.raw", L"nul\\out.raw", L"C:NULL",  L"",
        L"\\\\?\\C:\\data\\NUL.raw", L"\\\\.\\NUL", L"//./COM1", L"\\??\\C:\\aux.txt",
        L"NUL.raw/",  // a folder named so, then an empty last component
    };
    for (const wchar_t* path : paths) {
        EXPECT_STREQ(kind_name(kind_of(path)), "None") << shown(path);
    }
}

// The most units the wide API takes in a path.
constexpr std::size_t kRoom = 32767;

// The typed path in UTF-16, measured in units before any is written: the
// limit is the same for every script, though a CJK character takes three
// bytes and an emoji four.
TEST(TypedPath, IsMeasuredInUnits) {
    const auto repeated = [](const std::string& text, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += text;
        }
        return out;
    };
    const std::wstring cjk_unit(1, L'\u6A21');               // 3 bytes
    const std::wstring emoji_units{L'\xD83D', L'\xDE00'};    // 4 bytes
    const std::wstring lone_surrogate(1, L'\xD800');         // 3 bytes of WTF-8
    struct Case {
        const char* name;
        std::string typed;
        std::wstring units;  // empty: too long
    };
    std::wstring cjk_path = L"C:\\";
    std::wstring emoji_path = L"C:\\";
    for (std::size_t i = 0; i < kRoom - 3; ++i) {
        cjk_path += cjk_unit;
    }
    for (std::size_t i = 0; i < (kRoom - 3) / 2; ++i) {
        emoji_path += emoji_units;
    }
    const Case cases[] = {
        {"ascii", "C:\\in.raw", L"C:\\in.raw"},
        {"a lone surrogate", "a\xED\xA0\x80", L"a" + lone_surrogate},
        {"CJK: 32,764 characters, 98,292 bytes, filling the room", "C:\\" +
             repeated("\xE6\xA8\xA1", kRoom - 3), cjk_path},
        {"CJK, one unit too many", "C:\\" + repeated("\xE6\xA8\xA1", kRoom - 2), L""},
        {"emoji: two units each, filling the room", "C:\\" +
             repeated("\xF0\x9F\x98\x80", (kRoom - 3) / 2), emoji_path},
        {"emoji, one pair too many", "C:\\" + repeated("\xF0\x9F\x98\x80", (kRoom - 1) / 2),
         L""},
        {"ascii, one unit too many", std::string(kRoom + 1, 'x'), L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<wchar_t> out(kRoom + 2, L'\x5A5A');
        const std::size_t count = put_typed_path(c.typed.data(), c.typed.size(), out.data(), kRoom);
        if (c.units.empty()) {
            EXPECT_GT(count, kRoom);
            EXPECT_EQ(out[0], L'\x5A5A') << "nothing is written";
            continue;
        }
        ASSERT_EQ(count, c.units.size());
        EXPECT_TRUE(std::wstring(out.data(), count) == c.units)
            << "begins " << shown(std::wstring(out.data(), 40));
        EXPECT_EQ(out[count], L'\0');
    }
}

// A stand-in for GetFullPathNameW with C:\work (or a folder of over 260
// characters) as the current directory. Like the system, it turns a last
// component that names a device into that device: a caller that passes such
// a name through it gets \\.\NUL back, as Wine 8 does.
std::wstring g_current_folder;

std::size_t fake_full_path(const wchar_t* path, wchar_t* out, std::size_t room) {
    std::wstring given(path);
    for (wchar_t& unit : given) {
        if (unit == L'/') {
            unit = L'\\';
        }
    }
    std::wstring full;
    if (device_name_of(given.data(), given.size()) != DeviceName::None) {
        const std::size_t start = last_component_start(given.data(), given.size());
        std::wstring stem = given.substr(start, given.find_first_of(L". :", start) - start);
        for (wchar_t& unit : stem) {
            unit = static_cast<wchar_t>(unit >= L'a' && unit <= L'z' ? unit - 32 : unit);
        }
        full = L"\\\\.\\" + stem;
    } else if (given == L".") {
        full = g_current_folder;
    } else if (given.size() >= 2 && given[1] == L':' && (given.size() == 2 || given[2] != L'\\')) {
        full = g_current_folder + (given.size() > 2 ? L"\\" + given.substr(2) : L"");
    } else if (given.rfind(L"\\\\", 0) == 0 || (given.size() >= 3 && given[1] == L':')) {
        full = given;
    } else if (given.rfind(L"\\", 0) == 0) {
        full = g_current_folder.substr(0, 2) + given;
    } else {
        full = g_current_folder + L"\\" + given;
    }
    if (full.size() <= room) {
        std::wmemcpy(out, full.c_str(), full.size() + 1);
    }
    return full.size();
}

struct SystemPathCase {
    const char* name;
    std::wstring current_folder;
    std::wstring given;
    std::wstring handed_on;  // empty: refused
    DeviceName kind;
};

void PrintTo(const SystemPathCase& c, std::ostream* os) { *os << c.name; }

// 250 characters: C:\ and two folders. A new OUT there has a temporary path
// of over 260 characters.
const std::wstring kLongFolder =
    L"C:\\" + std::wstring(120, L'a') + L"\\" + std::wstring(126, L'b');
const std::wstring kOverMaxPath = kLongFolder + L"\\" + std::wstring(40, L'c');

std::vector<SystemPathCase> system_path_cases() {
    using D = DeviceName;
    const std::wstring work = L"C:\\work";
    return {
        {"InShort", work, L"in.raw", L"\\\\?\\C:\\work\\in.raw", D::None},
        {"OutInSubfolderSlashes", work, L"sub/out.raw", L"\\\\?\\C:\\work\\sub\\out.raw", D::None},
        {"OutAbsolute", work, L"D:\\results\\out.raw", L"\\\\?\\D:\\results\\out.raw", D::None},
        {"OutOnShare", work, L"\\\\server\\share\\out.raw",
         L"\\\\?\\UNC\\server\\share\\out.raw", D::None},
        {"InOver260", work, kOverMaxPath, L"\\\\?\\" + kOverMaxPath, D::None},
        {"NewOutOf258Characters", kLongFolder, L"out.raw", L"\\\\?\\" + kLongFolder + L"\\out.raw",
         D::None},
        {"InNamedNulRaw", work, L"NUL.raw", L"\\\\?\\C:\\work\\NUL.raw", D::WithExtension},
        {"InNamedNulInSubfolder", work, L"sub\\nul.txt.raw", L"\\\\?\\C:\\work\\sub\\nul.txt.raw",
         D::WithExtension},
        {"InNamedAuxOnDriveRelative", work, L"C:aux.txt", L"\\\\?\\C:\\work\\aux.txt",
         D::WithExtension},
        {"InNamedCom1AtRoot", work, L"\\com1.raw", L"\\\\?\\C:\\com1.raw", D::WithExtension},
        {"InNamedNulTrailingDots", work, L"NUL.raw. .", L"\\\\?\\C:\\work\\NUL.raw",
         D::WithExtension},
        {"InNamedNulOnShare", work, L"\\\\server\\share\\NUL.raw",
         L"\\\\?\\UNC\\server\\share\\NUL.raw", D::WithExtension},
        {"InNamedNulOver260", kLongFolder, L"NUL.raw", L"\\\\?\\" + kLongFolder + L"\\NUL.raw",
         D::WithExtension},
        {"BareNul", work, L"nul", L"nul", D::Bare},
        {"BareNulInFolder", work, L"sub\\NUL.", L"sub\\NUL.", D::Bare},
        {"ConsoleOutputKept", work, L"CONOUT$", L"CONOUT$", D::Bare},
        {"VerbatimKept", work, L"\\\\?\\C:\\data\\NUL.raw", L"\\\\?\\C:\\data\\NUL.raw", D::None},
        {"DeviceFormKept", work, L"\\\\.\\NUL", L"\\\\.\\NUL", D::None},
        {"TooLong", work, L"C:\\" + std::wstring(kRoom, L'x'), L"", D::None},
        {"TooLongDeviceName", work, L"C:\\" + std::wstring(kRoom, L'x') + L"\\NUL.raw", L"",
         D::WithExtension},
    };
}

class SystemPathTest : public ::testing::TestWithParam<SystemPathCase> {};

TEST_P(SystemPathTest, IsWhatTheSystemIsGiven) {
    const SystemPathCase& c = GetParam();
    g_current_folder = c.current_folder;
    std::wstring path = c.given;
    std::vector<wchar_t> full(kRoom + 1);
    std::vector<wchar_t> out(kRoom + kLongPrefixGrowth + 1, L'\x5A5A');
    DeviceName kind = DeviceName::None;

    const std::size_t count =
        put_system_path(path.data(), path.size(), fake_full_path, full.data(), kRoom, out.data(), kind);

    EXPECT_EQ(shown(std::wstring(out.data(), count)), shown(c.handed_on));
    if (count > 0) {
        EXPECT_EQ(out[count], L'\0') << "the path ends in a terminator";
    }
    EXPECT_STREQ(kind_name(kind), kind_name(c.kind));
    EXPECT_EQ(path, c.given) << "the given path is restored";
}

std::string system_path_name(const ::testing::TestParamInfo<SystemPathCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, SystemPathTest, ::testing::ValuesIn(system_path_cases()),
                         system_path_name);

// The temporary file beside OUT and the final target of a link: every path
// the rename and the removal get is in the \\?\ form too, short or over 260
// characters.
TEST(TemporaryPath, BesideItsTargetInTheLongForm) {
    struct Case {
        std::wstring target;  // as open_output keeps it
        std::wstring temporary;
    };
    const std::wstring name = L".wavedemote-4242-0000000000000007.tmp";
    std::vector<wchar_t> long_form(kRoom + kLongPrefixGrowth + 1);
    const auto long_path = [&long_form](const std::wstring& full) {
        return std::wstring(long_form.data(),
                            put_long_path(full.data(), full.size(), long_form.data()));
    };
    const Case cases[] = {
        // A new OUT: the \\?\ form of its full path.
        {long_path(L"C:\\work\\out.raw"), L"\\\\?\\C:\\work\\" + name},
        {long_path(kLongFolder + L"\\out.raw"), L"\\\\?\\" + kLongFolder + L"\\" + name},
        {long_path(L"\\\\server\\share\\out.raw"), L"\\\\?\\UNC\\server\\share\\" + name},
        // A link's final target, as GetFinalPathNameByHandleW gives it.
        {long_path(L"\\\\?\\D:\\real\\target.raw"), L"\\\\?\\D:\\real\\" + name},
        {long_path(L"\\\\?\\UNC\\server\\share\\t.raw"), L"\\\\?\\UNC\\server\\share\\" + name},
        {long_path(L"\\\\?\\" + kOverMaxPath), L"\\\\?\\" + kLongFolder + L"\\" + name},
    };
    for (const Case& c : cases) {
        std::vector<wchar_t> out(c.target.size() + kTemporaryNameMaxUnits + 1, L'\x5A5A');
        const std::size_t count =
            put_temporary_path(c.target.data(), c.target.size(), 4242, 7, out.data());
        EXPECT_EQ(shown(std::wstring(out.data(), count)), shown(c.temporary)) << shown(c.target);
        EXPECT_EQ(c.target.rfind(L"\\\\?\\", 0), 0u) << shown(c.target);
    }
    // The longest numbers fit the room given for them.
    const std::wstring target = L"\\\\?\\C:\\out.raw";
    std::vector<wchar_t> out(target.size() + kTemporaryNameMaxUnits + 1, L'\x5A5A');
    const std::size_t count = put_temporary_path(target.data(), target.size(), ~0ull, ~0ull, out.data());
    EXPECT_EQ(count, 7 + kTemporaryNameMaxUnits);
    EXPECT_EQ(out[count], L'\x5A5A');
}

}  // namespace
