#include "windows/windows_path.h"

#include <cstddef>
#include <cstring>

#include "windows/windows_prelude.h"

namespace wavedemote {
namespace {

// The longest path the wide API takes.
constexpr std::size_t kMaxPathUnits = 32767;

// Not on the stack (a thread's is 1 MiB): one set per thread, so that the
// outputs of several workers are named side by side. One path at a time is
// in use in each.
thread_local wchar_t t_path[kMaxPathUnits + 1];
thread_local wchar_t t_full_path[kMaxPathUnits + 1];
thread_local wchar_t t_system_path[kMaxPathUnits + kLongPrefixGrowth + 1];

std::size_t full_path_of(const wchar_t* path, wchar_t* out, std::size_t room) {
    return GetFullPathNameW(path, static_cast<DWORD>(room + 1), out, nullptr);
}

}  // namespace

const wchar_t* wide_path(const char* path, DeviceName& device) noexcept {
    device = DeviceName::None;
    const std::size_t units = put_typed_path(path, std::strlen(path), t_path, kMaxPathUnits);
    if (units > kMaxPathUnits) {
        return nullptr;
    }
    if (put_system_path(t_path, units, full_path_of, t_full_path, kMaxPathUnits, t_system_path,
                        device) > 0) {
        return t_system_path;
    }
    // No full path (an empty one, say): as typed, for the system to refuse
    // in its own words; but never a device name as typed, which would open
    // the device.
    return device == DeviceName::WithExtension ? nullptr : t_path;
}

const wchar_t* wide_path(const char* path) noexcept {
    DeviceName device = DeviceName::None;
    return wide_path(path, device);
}

}  // namespace wavedemote
