// Times the header phase in memory with each way of scanning units that this
// processor has: no file system, no start-up, only the conversion. Prints
// the best of several passes for each kind of line, in input bytes per ns.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/header_line_reader.h"
#include "convert/raw_converter.h"

using namespace wavedemote;

namespace {

// A cursor over borrowed bytes: `offset` counts what has been handed out and stays at or below
// `size`.
struct Memory {
    const unsigned char* bytes;
    std::size_t size;
    std::size_t offset;
};

// Copies the smaller of `capacity` and what is left, then moves the cursor. With 100 bytes left
// and a larger capacity it returns 100, and 0 from then on.
std::ptrdiff_t read_block(void* context, unsigned char* into, std::size_t capacity) noexcept {
    auto* memory = static_cast<Memory*>(context);
    const std::size_t left = memory->size - memory->offset;
    const std::size_t count = capacity < left ? capacity : left;
    std::memcpy(into, memory->bytes + memory->offset, count);
    memory->offset += count;
    return static_cast<std::ptrdiff_t>(count);
}

// Adds `count` to the total behind `context`. The first byte is read but multiplied by zero, so
// `bytes` must point at a readable byte.
bool discard(void* context, const unsigned char* bytes, std::size_t count) noexcept {
    auto* total = static_cast<std::size_t*>(context);
    *total += count + bytes[0] * 0u;
    return true;
}

// About `bytes` of 2-byte units: lines of `length` characters, or of 20 to
// 30 when `length` is 0 and `varied` is set.
std::vector<unsigned char> lines(std::size_t bytes, std::size_t length, bool varied) {
    std::vector<unsigned char> input;
    // Size is checked only between lines, so the last one may overshoot. The longest used here,
    // 2047 characters, takes 4096 bytes with its LF, within the spare 8192.
    input.reserve(bytes + 8192);
    for (std::size_t i = 0; input.size() < bytes; ++i) {
        const std::size_t n = varied ? 20 + i % 11 : length;
        for (std::size_t c = 0; c < n; ++c) {
            // Low byte first, then zero. The line number shifts the alphabet, so neighbouring
            // lines differ.
            input.push_back(static_cast<unsigned char>('a' + (i + c) % 26));
            input.push_back(0);
        }
        input.push_back(0x0A);
        input.push_back(0);
    }
    return input;
}

unsigned char g_input_block[128 * 1024];
unsigned char g_output_block[64 * 1024];

// The fastest of seven passes, as other activity on the machine can only add time. A pass uses up
// its cursor and streams, so each builds new ones over the same blocks.
double best_ns(const std::vector<unsigned char>& input) {
    double best = 1e300;
    for (int pass = 0; pass < 7; ++pass) {
        Memory memory{input.data(), input.size(), 0};
        std::size_t written = 0;
        InputStream in = make_input_stream(read_block, &memory, g_input_block, sizeof g_input_block);
        OutputStream out =
            make_output_stream(discard, &written, g_output_block, sizeof g_output_block);
        const auto start = std::chrono::steady_clock::now();
        // The layout check is timed too: it takes the first input from the same stream that the
        // conversion then carries on with.
        if (check_input_layout(in) == InputLayout::Units) {
            convert_raw_file(in, out);
        }
        const auto stop = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        best = ns < best ? ns : best;
    }
    return best;
}

}  // namespace

int main() {
    struct Kind {
        const char* name;
        std::vector<unsigned char> input;
    };
    const std::size_t size = std::size_t{64} << 20;
    const Kind kinds[] = {
        {"20-30 characters", lines(size, 0, true)}, {"1 character", lines(size, 1, false)},
        {"empty", lines(size, 0, false)},           {"2046 characters", lines(size, 2046, false)},
        {"2047 characters", lines(size, 2047, false)},
    };
    const struct {
        UnitScan scan;
        const char* name;
    } scans[] = {{UnitScan::Scalar, "scalar"}, {UnitScan::Sse2, "sse2"}, {UnitScan::Avx2, "avx2"}};
    std::printf("%-18s", "input bytes/ns");
    for (const auto& s : scans) {
        std::printf(" %8s", s.name);
    }
    std::printf("\n");
    for (const Kind& kind : kinds) {
        std::printf("%-18s", kind.name);
        for (const auto& s : scans) {
            // The scan is selected here because `best_ns` is not told which to use. A refused one
            // prints a dash and is not timed.
            if (!use_unit_scan(s.scan)) {
                std::printf(" %8s", "-");
                continue;
            }
            // 67,108,864 bytes in a best pass of 33,554,432 ns print as 2.00.
            std::printf(" %8.2f", static_cast<double>(kind.input.size()) / best_ns(kind.input));
        }
        std::printf("\n");
    }
    return 0;
}
