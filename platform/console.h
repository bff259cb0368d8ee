// The way a message line reaches the user, which differs between the systems.
#pragma once

#include <initializer_list>

namespace wavedemote {

// From now on message lines go to standard error instead: standard output is
// the output file itself.
void send_messages_to_standard_error() noexcept;

// Writes the parts, which are 8-bit text (platform/file_io.h), as one line on standard
// output in the platform's text form, and flushes it so that it keeps its
// place among other output. Returns false when it could not be written.
[[nodiscard]] bool write_message_line(std::initializer_list<const char*> parts) noexcept;

}  // namespace wavedemote
