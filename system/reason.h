// Why a step failed, handed up from the system calls to the driver, which
// shows it on standard error.
#pragma once

namespace wavedemote {

// The system's error code (errno, GetLastError), or, where no call failed, a
// reason the tool words itself. Neither: no failure.
struct Reason {
    unsigned long code = 0;
    const char* text = nullptr;
    // The step that failed, one of the phrases of `step` below; set where
    // the step is called. The reason line says `cannot ACTION "PATH"`.
    const char* action = nullptr;

    [[nodiscard]] constexpr bool failed() const noexcept { return code != 0 || text != nullptr; }
};

// The steps a reason line names, in the words of the one who ran the tool:
// a small fixed set, each read as `cannot ACTION "PATH": REASON`.
namespace step {
inline constexpr const char* kOpen = "open";
inline constexpr const char* kRead = "read";
inline constexpr const char* kConvert = "convert";
inline constexpr const char* kCreate = "create";
inline constexpr const char* kCreateTemporary = "create a temporary file beside";
inline constexpr const char* kKeepMode = "keep the mode of";
inline constexpr const char* kWrite = "write";
inline constexpr const char* kCut = "cut";
inline constexpr const char* kLookAt = "look at";
inline constexpr const char* kReplace = "replace";
inline constexpr const char* kFlush = "flush";
inline constexpr const char* kCreateFolder = "create the folder";
inline constexpr const char* kCreateFolderOf = "create the folder of";
inline constexpr const char* kConvertInto = "convert into";
// What a reason line says of a reason that names no step: none should.
inline constexpr const char* kUse = "use";
}  // namespace step

constexpr Reason kNoFailure{};
// A reason in the tool's words, of the step `action` where it is known here.
constexpr Reason tool_reason(const char* text, const char* action = nullptr) noexcept {
    return Reason{0, text, action};
}
// `why`, told as the failure of `action` (a phrase of `step`) unless it
// names its step already; no failure stays none.
constexpr Reason in_step(Reason why, const char* action) noexcept {
    return why.failed() && why.action == nullptr ? Reason{why.code, why.text, action} : why;
}

}  // namespace wavedemote
