// Interrupts: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl-C, Ctrl-Break and
// closing the console on Windows. This knows nothing of what a run writes:
// whoever has something to undo installs a clean-up.
#pragma once

namespace wavedemote {

// Runs with interrupts held, in the signal handler (so async-signal-safe)
// or on the console's own thread. Returns true when the work is done
// already: the process then ends at once with status 0.
using InterruptCleanup = bool (*)() noexcept;

// One output at a time: from now on an interrupt runs `cleanup` and then
// ends the process as the interrupt would have (by the signal itself, or
// with 128 + the signal where the system drops it, as for PID 1 of a PID
// namespace). An ignored signal stays ignored.
void install_interrupt_cleanup(InterruptCleanup cleanup) noexcept;

// Several outputs in flight, on several threads: from now on an interrupt
// is only recorded, for interrupt_signal(); each worker then discards its
// own outputs, so that no thread removes a file another thread is using.
void install_interrupt_recorder() noexcept;

// After a tree run stopped by `signal`: ends the process as that interrupt
// would have (by the signal, or with 128 + it where the system drops it;
// on Windows with STATUS_CONTROL_C_EXIT, as the system ends a console
// program on Ctrl-C).
[[noreturn]] void end_by_interrupt(int signal) noexcept;

// The interrupt that came, as a POSIX signal number (on Windows SIGINT for
// Ctrl-C and Ctrl-Break, SIGHUP for a closed console), 0 while none has.
[[nodiscard]] int interrupt_signal() noexcept;

// Interrupts wait while an output changes its state: on POSIX for the
// calling thread; on Windows the console thread waits for the lock. On
// POSIX, once the recorder is installed, nothing is held (its handler only
// records) and an interrupt waits as soon as it is recorded.
void hold_interrupts() noexcept;
void release_interrupts() noexcept;
// An interrupt that came while they were held, and waits to be handled.
[[nodiscard]] bool interrupt_waiting() noexcept;

// Whether the clean-up runs beside the thread that writes (the console
// thread on Windows), so that a write it must not race is made with
// interrupts held; false where it interrupts that thread itself (POSIX).
[[nodiscard]] bool interrupts_run_beside() noexcept;

}  // namespace wavedemote
