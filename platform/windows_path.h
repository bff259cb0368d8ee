// Every path the Windows build hands to the system goes through here: the
// 8-bit text of the command line (WTF-8, platform/wtf8.h) as the wide form
// the file API takes.
#pragma once

namespace wavedemote {

// `path` as the wide API takes it, or nullptr if no path is that long. The
// result lives in a static buffer until the next call.
[[nodiscard]] const wchar_t* wide_path(const char* path) noexcept;

}  // namespace wavedemote
