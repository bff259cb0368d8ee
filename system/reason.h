// Why a step failed, handed up from the system calls to the driver, which
// shows it on standard error.
#pragma once

namespace wavedemote {

// The system's error code (errno, GetLastError), or, where no call failed, a
// reason the tool words itself. Neither: no failure.
struct Reason {
    unsigned long code = 0;
    const char* text = nullptr;
    // The step that failed, as a verb phrase ("read", "replace"); set where
    // the step is called, not yet printed.
    const char* action = nullptr;

    [[nodiscard]] constexpr bool failed() const noexcept { return code != 0 || text != nullptr; }
};

constexpr Reason kNoFailure{};
constexpr Reason tool_reason(const char* text) noexcept { return Reason{0, text, nullptr}; }
// `why`, told as the failure of `action` unless it names its step already;
// no failure stays none.
constexpr Reason in_step(Reason why, const char* action) noexcept {
    return why.failed() && why.action == nullptr ? Reason{why.code, why.text, action} : why;
}

}  // namespace wavedemote
