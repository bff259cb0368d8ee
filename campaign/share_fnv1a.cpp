// FNV-1a, 64 bits, over the path's bytes: fixed, cheap, and spreads
// neighbouring names (run_0001.raw, run_0002.raw) over the shares.
#include "campaign/share.h"

namespace wavedemote {

bool in_share(const char* relative_path, std::uint64_t index, std::uint64_t count) noexcept {
    if (count <= 1) {
        return true;
    }
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char* byte = relative_path; *byte != '\0'; ++byte) {
        hash ^= static_cast<unsigned char>(*byte);
        hash *= 0x100000001b3ULL;
    }
    return hash % count == index;
}

}  // namespace wavedemote
