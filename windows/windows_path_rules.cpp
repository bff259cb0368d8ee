/*
 * Turns a typed path into the one handed to the system, by text rules alone; the only system call
 * comes in as the `full_path` function. put_typed_path() first widens the text, then
 * put_system_path() sorts it by device name, has it made full and adds the long prefix through
 * put_long_path(). The buffers are the caller's, and lengths are counted in units without the NUL.
 */
#include "windows/windows_path_rules.h"

#include <cstring>

#include "windows/wtf8.h"

namespace wavedemote {
namespace {

bool is_separator(wchar_t unit) noexcept { return unit == L'\\' || unit == L'/'; }

bool is_drive_letter(wchar_t unit) noexcept {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}

// ASCII upper case: the device names hold only letters that no other
// character folds to.
wchar_t upper(wchar_t unit) noexcept {
    return unit >= L'a' && unit <= L'z' ? static_cast<wchar_t>(unit - L'a' + L'A') : unit;
}

// `name` has to be in upper case already, as only `text` is folded.
bool same_letters(const wchar_t* text, const wchar_t* name, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (upper(text[i]) != name[i]) {
            return false;
        }
    }
    return true;
}

// The port numbers Windows maps: 1 to 9, and the superscript digits 1, 2
// and 3 (U+00B9, U+00B2, U+00B3). COM0 and LPT0 are file names.
bool is_port_digit(wchar_t unit) noexcept {
    return (unit >= L'1' && unit <= L'9') || unit == L'\u00B9' || unit == L'\u00B2' ||
           unit == L'\u00B3';
}

// The count is tested before any letter is read, so a short stem is not read past its end. COM1 is
// a device; COM0 and COM10, with its five units, are not.
bool is_device_stem(const wchar_t* stem, std::size_t count) noexcept {
    if (count == 3) {
        return same_letters(stem, L"CON", 3) || same_letters(stem, L"PRN", 3) ||
               same_letters(stem, L"AUX", 3) || same_letters(stem, L"NUL", 3);
    }
    return count == 4 && (same_letters(stem, L"COM", 3) || same_letters(stem, L"LPT", 3)) &&
           is_port_digit(stem[3]);
}

wchar_t* put_units(wchar_t* out, const wchar_t* units, std::size_t count) noexcept {
    std::memcpy(out, units, count * sizeof(wchar_t));
    return out + count;
}

}  // namespace

// Returns the units needed. If they exceed `room`, nothing is written and the caller sees it by
// the count; otherwise `out` needs one unit more than `room` for the NUL.
std::size_t put_typed_path(const char* text, std::size_t length, wchar_t* out,
                           std::size_t room) noexcept {
    std::size_t units = 0;
    for (std::size_t at = 0; at < length;) {
        // A code point above U+FFFF takes a surrogate pair, the others one unit.
        units += next_wtf8_code_point(text, length, at) > 0xFFFFu ? std::size_t{2} : std::size_t{1};
    }
    if (units > room) {
        return units;
    }
    wtf8_to_utf16(text, length, out);
    out[units] = L'\0';
    return units;
}

bool is_verbatim_path(const wchar_t* path, std::size_t count) noexcept {
    if (count < 4) {
        return false;
    }
    if (path[0] == L'\\' && path[1] == L'?' && path[2] == L'?' && path[3] == L'\\') {
        return true;  // \??\, the system's own form
    }
    return is_separator(path[0]) && is_separator(path[1]) &&
           (path[2] == L'?' || path[2] == L'.') && is_separator(path[3]);
}

std::size_t last_component_start(const wchar_t* path, std::size_t count) noexcept {
    std::size_t start = count;
    while (start > 0 && !is_separator(path[start - 1])) {
        --start;
    }
    // A drive without a separator is no part of the name: in C:nul the component starts at 2. A
    // path that ends in a separator gives `count`, an empty component.
    if (start == 0 && count >= 2 && is_drive_letter(path[0]) && path[1] == L':') {
        start = 2;
    }
    return start;
}

DeviceName device_name_of(const wchar_t* path, std::size_t count) noexcept {
    if (is_verbatim_path(path, count)) {
        return DeviceName::None;
    }
    const std::size_t start = last_component_start(path, count);
    const wchar_t* const name = path + start;
    const std::size_t length = count - start;
    // The stem ends at the first dot or colon; blanks before it do not count.
    std::size_t stem = 0;
    while (stem < length && name[stem] != L'.' && name[stem] != L':') {
        ++stem;
    }
    std::size_t stem_end = stem;
    while (stem_end > 0 && name[stem_end - 1] == L' ') {
        --stem_end;
    }
    // The console's own two names count only whole, with nothing after them.
    if (length == 6 && same_letters(name, L"CONIN$", 6)) {
        return DeviceName::Bare;
    }
    if (length == 7 && same_letters(name, L"CONOUT$", 7)) {
        return DeviceName::Bare;
    }
    if (!is_device_stem(name, stem_end)) {
        return DeviceName::None;
    }
    // Dots, blanks and colons after the stem still leave the bare device, so "nul." is Bare; any
    // other unit makes it a file name, so "nul .txt" is WithExtension.
    for (std::size_t i = stem; i < length; ++i) {
        if (name[i] != L'.' && name[i] != L' ' && name[i] != L':') {
            return DeviceName::WithExtension;
        }
    }
    return DeviceName::Bare;
}

std::size_t without_trailing_dots_and_blanks(const wchar_t* component,
                                             std::size_t count) noexcept {
    while (count > 0 && (component[count - 1] == L'.' || component[count - 1] == L' ')) {
        --count;
    }
    return count;
}

// Writes no NUL, and `out` must have room for up to 6 units more than `count`: the UNC form puts 8
// units in place of 2.
std::size_t put_long_path(const wchar_t* full, std::size_t count, wchar_t* out) noexcept {
    wchar_t* next = out;
    if (is_verbatim_path(full, count)) {
        next = put_units(next, full, count);
    } else if (count >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        // \\server\share\... becomes \\?\UNC\server\share\... .
        next = put_units(next, L"\\\\?\\UNC\\", 8);
        next = put_units(next, full + 2, count - 2);
    } else {
        next = put_units(next, L"\\\\?\\", 4);
        next = put_units(next, full, count);
    }
    return static_cast<std::size_t>(next - out);
}

std::size_t put_system_path(wchar_t* path, std::size_t count, FullPathFn full_path, wchar_t* full,
                            std::size_t room, wchar_t* out, DeviceName& device) noexcept {
    device = device_name_of(path, count);
    if (device == DeviceName::Bare || is_verbatim_path(path, count)) {
        // The count + 1 takes the NUL along.
        put_units(out, path, count + 1);
        return count;
    }
    std::size_t length = 0;
    if (device == DeviceName::None) {
        length = full_path(path, full, room);
    } else {
        // Given whole, C:\out\nul.raw might come back as the device. So the path is cut before the
        // name for the call, only the folder is made full, and the name is added afterwards by
        // hand.
        const std::size_t start = last_component_start(path, count);
        const wchar_t kept = path[start];
        path[start] = L'\0';
        // With no folder in front, the current one is meant; an empty path would be refused.
        length = full_path(start == 0 ? L"." : path, full, room);
        path[start] = kept;
        const std::size_t component =
            without_trailing_dots_and_blanks(path + start, count - start);
        if (length == 0 || length > room) {
            return 0;
        }
        if (full[length - 1] != L'\\') {
            if (length == room) {
                return 0;
            }
            full[length++] = L'\\';
        }
        // The checks above keep `length` within `room`, so this subtraction does not wrap around.
        if (component > room - length) {
            return 0;
        }
        put_units(full + length, path + start, component);
        length += component;
    }
    // A count above `room` is how the full path call says that its buffer is too small; 0 tells
    // the caller there is no full path.
    if (length == 0 || length > room) {
        return 0;
    }
    const std::size_t written = put_long_path(full, length, out);
    out[written] = L'\0';
    return written;
}

// Keeps the target's folder part with its separator and replaces the last component, so the
// temporary file lies beside the target.
std::size_t put_temporary_path(const wchar_t* target, std::size_t count,
                               unsigned long long process_id, unsigned long long bits,
                               wchar_t* out) noexcept {
    wchar_t* next = put_units(out, target, last_component_start(target, count));
    next = put_temporary_name(next, process_id, bits);
    return static_cast<std::size_t>(next - out);
}

}  // namespace wavedemote
