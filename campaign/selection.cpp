/*
 * Picks files by name and by a hash of their path, keeping no state between calls. The share test
 * reduces the path hash modulo the number of shares, so tasks given the same count and different
 * indexes take disjoint sets of files.
 */
#include "campaign/selection.h"

namespace wavedemote {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv_byte(std::uint64_t hash, unsigned char byte) noexcept {
    // XOR before multiplying is what makes this FNV-1a; the product wraps modulo 2^64.
    return (hash ^ byte) * kFnvPrime;
}

// The 64-bit finaliser of MurmurHash3.
std::uint64_t mix(std::uint64_t hash) noexcept {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    return hash;
}

// ASCII letters only, whatever the locale.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_raw_name(const char* name, std::size_t length) noexcept {
    static constexpr char kSuffix[] = ".raw";
    constexpr std::size_t kSuffixLength = sizeof kSuffix - 1;
    // Keeps `tail` from pointing before the name. ".raw" alone is long enough and matches.
    if (length < kSuffixLength) {
        return false;
    }
    const char* tail = name + length - kSuffixLength;
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        if (lower(tail[i]) != kSuffix[i]) {
            return false;
        }
    }
    return true;
}

std::uint64_t share_hash(const char* path, std::size_t length, bool backslash_separates) noexcept {
    const auto separates = [backslash_separates](char c) noexcept {
        return c == '/' || (backslash_separates && c == '\\');
    };
    std::uint64_t hash = kFnvOffset;
    bool first = true;
    std::size_t at = 0;
    while (at < length) {
        while (at < length && separates(path[at])) {
            ++at;
        }
        std::size_t end = at;
        while (end < length && !separates(path[end])) {
            ++end;
        }
        // Only a single dot is skipped; ".." is hashed like a name.
        const bool skipped = end == at || (end - at == 1 && path[at] == '.');
        if (!skipped) {
            // Written between components only, so "/a//b/" hashes as "a/b".
            if (!first) {
                hash = fnv_byte(hash, '/');
            }
            for (std::size_t i = at; i < end; ++i) {
                hash = fnv_byte(hash, static_cast<unsigned char>(path[i]));
            }
            first = false;
        }
        at = end;
    }
    return mix(hash);
}

bool in_share(const char* path, std::size_t length, bool backslash_separates, std::uint64_t index,
              std::uint64_t count) noexcept {
    // The first test also keeps a count of 0 away from the modulo. With count 4, a hash of 10
    // falls to share 2.
    return count <= 1 || share_hash(path, length, backslash_separates) % count == index;
}

}  // namespace wavedemote
