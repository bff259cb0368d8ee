// The writes of an output's data, over the system's write of a whole block.
#include "output/pending_output.h"

#include "system/files.h"
#include "system/interrupts.h"

namespace wavedemote {

bool write_output_file(void* context, const unsigned char* bytes, std::size_t count) noexcept {
    auto* file = static_cast<OutputHandle*>(context);
    if (file->stops_on_interrupt && interrupt_signal() != 0) {
        file->failure = kInterruptedWrite;
        return false;
    }
    if (file->guarded) {
        hold_interrupts();
    }
    file->failure = write_to_file(file->handle, bytes, count);
    if (file->guarded) {
        release_interrupts();
    }
    return !file->failure.failed();
}

}  // namespace wavedemote
