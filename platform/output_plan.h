// How OUT is written, decided once for both systems: the same file as IN
// (refused), direct (a device, a pipe or a socket), replaced through a
// temporary file, or written in place; and what a failure or an interrupt
// removes. It works over the steps in platform/output_system.h, and keeps
// all its state in the OutputFile.
#pragma once

#include "platform/file_io.h"

namespace wavedemote {

enum class OutputOpen {
    Opened,
    SameFile,    // OUT names IN
    NotCreated,  // OUT cannot be made or written; it is untouched
    NotWritten,  // the temporary file could not be made like the old OUT; OUT is untouched
};

// Prepares `file` for writing OUT at `path`. Everything that can be known
// before the conversion (a directory, permissions, the same file) is checked
// here. On any outcome but Opened nothing is left to discard, and `why`
// says what failed.
[[nodiscard]] OutputOpen open_output_file(const char* path, const InputFile& input,
                                          OutputFile& file, Reason& why) noexcept;

enum class Commit {
    Done,         // OUT holds the conversion; an interrupt now ends the run with status 0
    Failed,       // `why` says what failed; OUT is untouched
    NotCreated,   // the final name holds another file than the one looked at; it is untouched
    SameFile,     // the final name has become IN since it was looked at
    Interrupted,  // an interrupt came first; releasing interrupts lets it end the process
};

// Closes the output and puts it under OUT's name: the rename when replacing,
// the last checked close otherwise. On any outcome but Done the output is
// already discarded and interrupts are still held: call release_held_interrupts().
[[nodiscard]] Commit commit_output_file(const InputFile& input, OutputFile& file,
                                        Reason& why) noexcept;

// After a failure: closes the output and removes what this run wrote (the
// temporary file; in place, the file is cut and its name removed while it is
// still the file written; never a device or a pipe).
void discard_output_file(OutputFile& file) noexcept;

// From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the
// console on Windows) discard `file` and then end the process as the signal
// would have, unless the output is committed.
void discard_output_on_interrupt(OutputFile& file) noexcept;

// Called by the system's interrupt handler, with interrupts held: discards
// the watched output unless it is committed. Async-signal-safe. Returns
// whether the output was committed already.
bool discard_after_interrupt() noexcept;

// Releases the interrupts held by commit_output_file() after a failure, so
// that a waiting one ends the process.
void release_held_interrupts() noexcept;

}  // namespace wavedemote
