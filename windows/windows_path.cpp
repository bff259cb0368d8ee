#include "windows/windows_path.h"

#include <cstddef>
#include <cstring>

#include "windows/windows_prelude.h"

namespace wavedemote {
namespace {

// The longest path the wide API takes.
constexpr std::size_t kMaxPathUnits = 32767;

// Static, not on the stack or the heap: fixed memory that cannot fail. One
// path at a time is in use.
wchar_t g_path[kMaxPathUnits + 1];
wchar_t g_full_path[kMaxPathUnits + 1];
wchar_t g_system_path[kMaxPathUnits + kLongPrefixGrowth + 1];

std::size_t full_path_of(const wchar_t* path, wchar_t* out, std::size_t room) {
    return GetFullPathNameW(path, static_cast<DWORD>(room + 1), out, nullptr);
}

}  // namespace

const wchar_t* wide_path(const char* path, DeviceName& device) noexcept {
    device = DeviceName::None;
    const std::size_t units = put_typed_path(path, std::strlen(path), g_path, kMaxPathUnits);
    if (units > kMaxPathUnits) {
        return nullptr;
    }
    if (put_system_path(g_path, units, full_path_of, g_full_path, kMaxPathUnits, g_system_path,
                        device) > 0) {
        return g_system_path;
    }
    // No full path (an empty one, say): as typed, for the system to refuse
    // in its own words; but never a device name as typed, which would open
    // the device.
    return device == DeviceName::WithExtension ? nullptr : g_path;
}

const wchar_t* wide_path(const char* path) noexcept {
    DeviceName device = DeviceName::None;
    return wide_path(path, device);
}

}  // namespace wavedemote
