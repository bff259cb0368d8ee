// Where the tool's lines go: messages to standard output, or to standard
// error once standard output is the output file itself; reason lines to
// standard error.
#pragma once

#include <initializer_list>

#include "system/reason.h"

namespace wavedemote {

// From now on message lines go to standard error instead: standard output is
// the output file itself.
void send_messages_to_standard_error() noexcept;

// "standard output", or "standard error" once the messages go there.
[[nodiscard]] const char* message_stream_name() noexcept;

// Writes the parts as one message line. Fails with the reason the stream
// could not be written.
[[nodiscard]] Reason write_message_line(std::initializer_list<const char*> parts) noexcept;

// Writes the parts as one line on standard error: a reason line the tool
// words whole, such as a usage error's. A failure to write it has nowhere
// left to be told.
void write_error_line(std::initializer_list<const char*> parts) noexcept;

// Writes `wavedemote: cannot ACTION "WHAT": REASON` on standard error:
// ACTION the reason's step, WHAT with its control bytes escaped
// (cli/escaped_path.h), REASON in the system's words for its code (or the
// tool's text). Without the quotes, and as it is, for a stream's name:
// `wavedemote: cannot write standard output: REASON`. Messages fail with
// the step "write". A failure to write it has nowhere left to be told.
void write_reason_line(const char* what, bool quoted, const Reason& reason) noexcept;

}  // namespace wavedemote
