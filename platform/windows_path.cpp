#include "platform/windows_path.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

#include "platform/windows_prelude.h"
#include "platform/wtf8.h"

namespace wavedemote {
namespace {

// The longest path the wide API takes, and the longest prefix added to it.
constexpr std::size_t kMaxPathUnits = 32767;
constexpr std::size_t kPrefixUnits = 8;  // \\?\UNC\ .

// Static, not on the stack or the heap: fixed memory that cannot fail. One
// path at a time is in use.
wchar_t g_path[kMaxPathUnits + 1];
wchar_t g_full_path[kPrefixUnits + kMaxPathUnits + 1];

bool starts_with(const wchar_t* text, const wchar_t* prefix) noexcept {
    return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

}  // namespace

// A path whose full form passes MAX_PATH is made absolute and prefixed with
// \\?\ (\\?\UNC\ for a share), which lifts that limit without a setting in
// the registry; a shorter one is passed as typed.
const wchar_t* wide_path(const char* path) noexcept {
    const std::size_t length = std::strlen(path);
    if (length > kMaxPathUnits) {
        return nullptr;
    }
    g_path[wtf8_to_utf16(path, length, g_path)] = L'\0';

    wchar_t* const full = g_full_path + kPrefixUnits;
    const DWORD full_length =
        GetFullPathNameW(g_path, static_cast<DWORD>(kMaxPathUnits + 1), full, nullptr);
    if (full_length < MAX_PATH || full_length > kMaxPathUnits || starts_with(full, L"\\\\?\\") ||
        starts_with(full, L"\\\\.\\")) {
        return g_path;  // short enough, already verbatim, or for the API to refuse
    }
    if (starts_with(full, L"\\\\")) {
        // \\server\share\... becomes \\?\UNC\server\share\... .
        wchar_t* const prefixed = full + 2 - kPrefixUnits;
        std::memcpy(prefixed, L"\\\\?\\UNC\\", kPrefixUnits * sizeof(wchar_t));
        return prefixed;
    }
    wchar_t* const prefixed = full - 4;
    std::memcpy(prefixed, L"\\\\?\\", 4 * sizeof(wchar_t));
    return prefixed;
}

}  // namespace wavedemote
