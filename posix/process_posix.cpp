#include "system/process.h"

#include <csignal>

namespace wavedemote {

void make_failures_reportable() noexcept {
#if defined(SIGPIPE)
    // An output pipe whose reader has gone must end in the write-failure
    // message and status 1, not in a silent death by signal.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
#endif
#if defined(SIGXFSZ)
    // So must a write past the user's file-size limit.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
#endif
}

}  // namespace wavedemote
