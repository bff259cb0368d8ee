// How the process meets a failed write or open: in the tool's own failure
// message and exit status, never in a death by signal or a dialog box.
#pragma once

namespace wavedemote {

// POSIX: SIGPIPE (a reader of the output pipe that has gone) and SIGXFSZ (a
// write past the user's file-size limit) are ignored, so the write fails
// instead. Windows: a drive without its medium fails the open instead of
// asking the user to insert one.
void make_failures_reportable() noexcept;

}  // namespace wavedemote
