#include "system/process.h"

#include "windows/windows_prelude.h"

namespace wavedemote {

void make_failures_reportable() noexcept {
    // A drive without its medium fails the open instead of asking the user,
    // in a dialog box, to insert one.
    static_cast<void>(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
}

}  // namespace wavedemote
