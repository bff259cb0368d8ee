// Interrupts on POSIX: the three signals, held with sigprocmask in the
// calling thread; the clean-up runs in the handler itself.
#include "system/interrupts.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <signal.h>
#include <unistd.h>

namespace wavedemote {
namespace {

// The signals that interrupt a run.
sigset_t interrupt_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The mask from before they were held, per thread.
thread_local sigset_t t_mask_before_hold;
// The interrupts given the handler. An ignored one stays pending while it is
// blocked, yet it is no interrupt of this run.
sigset_t g_handled;
InterruptCleanup volatile g_cleanup = nullptr;
std::atomic<int> g_signal{0};
// The recorder's handler only stores the signal: nothing it does can race
// an output's change of state, so holding interrupts is needless (it cost 4
// sigprocmask and a sigpending per file of a tree run) and an interrupt
// "waits" as soon as it is recorded.
std::atomic<bool> g_recording{false};

[[noreturn]] void end_by_signal(int signal_number, int saved_errno) noexcept {
    // Ended by the signal itself, so that a shell sees death by it.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    static_cast<void>(::sigaction(signal_number, &action, nullptr));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    static_cast<void>(::raise(signal_number));
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &set, nullptr));
    // Still alive: PID 1 of a PID namespace ignores a signal whose action is
    // the default. It ends as a shell reports a death by that signal.
    errno = saved_errno;
    _exit(128 + signal_number);
}

void on_interrupt(int signal_number) {
    const int saved_errno = errno;
    g_signal.store(signal_number);
    const InterruptCleanup cleanup = g_cleanup;
    if (cleanup != nullptr && cleanup()) {
        // OUT holds the conversion: nothing is lost by ending now, and a
        // success line that blocks (a full pipe) must not hold the exit.
        _exit(0);
    }
    end_by_signal(signal_number, saved_errno);
}

void on_interrupt_recorded(int signal_number) {
    // Only an atomic store: the workers look, and undo their own outputs.
    g_signal.store(signal_number);
}

void install(void (*handler)(int), int flags) noexcept {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = interrupt_set();
    action.sa_flags = flags;
    sigemptyset(&g_handled);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            ::sigaction(signal_number, &action, nullptr) == 0) {
            sigaddset(&g_handled, signal_number);
        }
    }
}

}  // namespace

void install_interrupt_cleanup(InterruptCleanup cleanup) noexcept {
    g_recording.store(false);
    g_cleanup = cleanup;
    install(on_interrupt, static_cast<int>(SA_RESETHAND));
}

void install_interrupt_recorder() noexcept {
    g_cleanup = nullptr;
    g_recording.store(true);
    // Calls cut short by the signal go on: the workers look between them.
    install(on_interrupt_recorded, SA_RESTART);
}

void end_by_interrupt(int signal) noexcept { end_by_signal(signal, errno); }

int interrupt_signal() noexcept { return g_signal.load(); }

void hold_interrupts() noexcept {
    if (g_recording.load(std::memory_order_relaxed)) {
        return;
    }
    const int saved_errno = errno;
    const sigset_t set = interrupt_set();
    static_cast<void>(::pthread_sigmask(SIG_BLOCK, &set, &t_mask_before_hold));
    errno = saved_errno;
}

void release_interrupts() noexcept {
    if (g_recording.load(std::memory_order_relaxed)) {
        return;
    }
    const int saved_errno = errno;
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &t_mask_before_hold, nullptr));
    errno = saved_errno;
}

bool interrupt_waiting() noexcept {
    if (g_recording.load(std::memory_order_relaxed)) {
        return g_signal.load() != 0;
    }
    sigset_t waiting;
    if (::sigpending(&waiting) != 0) {
        return false;
    }
    // One that was blocked before the tool started is not this run's to act
    // on, nor one that is ignored.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&waiting, signal_number) == 1 &&
            sigismember(&g_handled, signal_number) == 1 &&
            sigismember(&t_mask_before_hold, signal_number) != 1) {
            return true;
        }
    }
    return false;
}

bool interrupts_run_beside() noexcept { return false; }

}  // namespace wavedemote
