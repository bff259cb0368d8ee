// The way a line reaches the user, which differs between the systems: the
// system's own bytes and LF on POSIX; UTF-16 on a Windows console, UTF-8
// elsewhere, and CR LF. Which stream a message goes to is the command
// line's rule (cli/message_lines.h).
#pragma once

#include <initializer_list>

#include "system/reason.h"

namespace wavedemote {

enum class ConsoleStream { Output, Error };

// Writes the parts, which are 8-bit text (system/files.h), as one line on
// `stream` in the system's text form, all of it: a write cut short by a
// signal or taken in part is continued. Fails with the reason the stream
// could not be written.
[[nodiscard]] Reason write_console_line(ConsoleStream stream,
                                        std::initializer_list<const char*> parts) noexcept;

// The system's words for its error `code`, valid in the calling thread
// until its next call.
[[nodiscard]] const char* system_reason_text(unsigned long code) noexcept;

}  // namespace wavedemote
