// Interrupts on Windows: console events, handled on a thread of the
// system's; holding them is a lock that the handler takes too.
#include "system/interrupts.h"

#include <atomic>

#include "windows/windows_prelude.h"

namespace wavedemote {
namespace {

// Made before any thread but the main one runs; SRW locks need no set-up.
SRWLOCK g_lock = SRWLOCK_INIT;
InterruptCleanup volatile g_cleanup = nullptr;
std::atomic<int> g_signal{0};
// The events as the POSIX signals they stand for: Ctrl-C and Ctrl-Break
// SIGINT, closing the console or the session SIGHUP.
int signal_of(DWORD event) noexcept {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 1;
}

BOOL WINAPI on_console_event(DWORD event) {
    // Recorded first: a commit that holds the lock sees it waiting.
    g_signal.store(signal_of(event));
    AcquireSRWLockExclusive(&g_lock);
    const InterruptCleanup cleanup = g_cleanup;
    if (cleanup != nullptr && cleanup()) {
        // OUT holds the conversion: the run ends with its own status 0 at
        // once, without waiting for a message write that blocks.
        ExitProcess(0);
    }
    // The lock stays taken until the process ends: the main thread runs on
    // meanwhile, and its next write in place, or its commit, must wait
    // rather than undo the discard.
    // Ended as the system's own handler ends a process on Ctrl-C and
    // Ctrl-Break, with STATUS_CONTROL_C_EXIT, so that a script sees an
    // interrupted run; Wine's handler would end it with 0. For the other
    // events the system's handler ends it as it does any program.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    return FALSE;
}

BOOL WINAPI on_console_event_recorded(DWORD event) {
    // The workers look, and undo their own outputs; the process goes on.
    g_signal.store(signal_of(event));
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        // The system ends the process once this returns from a closed
        // console: it waits here for the run to discard what is in flight
        // and end the process itself.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_cleanup(InterruptCleanup cleanup) noexcept {
    g_cleanup = cleanup;
    // Ctrl-C stays ignored for a process started so: the system then calls
    // no handler for it.
    static_cast<void>(SetConsoleCtrlHandler(on_console_event, TRUE));
}

void install_interrupt_recorder() noexcept {
    g_cleanup = nullptr;
    static_cast<void>(SetConsoleCtrlHandler(on_console_event_recorded, TRUE));
}

void end_by_interrupt(int signal) noexcept {
    static_cast<void>(signal);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

int interrupt_signal() noexcept { return g_signal.load(); }

void hold_interrupts() noexcept { AcquireSRWLockExclusive(&g_lock); }

void release_interrupts() noexcept { ReleaseSRWLockExclusive(&g_lock); }

bool interrupt_waiting() noexcept { return g_signal.load() != 0; }

bool interrupts_run_beside() noexcept { return true; }

}  // namespace wavedemote
