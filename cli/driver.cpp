#include "cli/driver.h"

#include <cstddef>

#include "cli/messages.h"
#include "convert/byte_stream.h"
#include "convert/raw_converter.h"
#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace wavedemote {
namespace {

constexpr int kExitConverted = 0;
constexpr int kExitFailed = 1;

// The size at which plain read and write calls keep up with a kernel copy
// here (bench/run-bench.sh); larger blocks only fall out of the cache.
constexpr std::size_t kInputBlockBytes = 128 * 1024;
// Header lines are short; this only has to hold many of them per write.
constexpr std::size_t kOutputBlockBytes = 64 * 1024;

enum class Failure { None, Read, Write };

// Static, not on the stack or the heap: fixed memory that cannot fail.
unsigned char g_input_block[kInputBlockBytes];
unsigned char g_output_block[kOutputBlockBytes];

// Runs the pass, closes the input and finishes the output: closed, and in
// place under its name. Returns the failure that stopped the pass, or else
// the first one met after it; the output is then still to be discarded.
Failure convert_and_finish(InputStream& input, InputFile& input_file,
                           OutputFile& output_file) noexcept {
    OutputStream output =
        make_output_stream(write_output_file, &output_file, g_output_block, kOutputBlockBytes);
    output.transfer = file_transfer_for(input_file, output_file);

    // Unless a stream failed, the pass has handed every byte to
    // write_output_file: nothing is left in the buffer to flush. The input's
    // layout was told before the output was opened; the pass finds the same.
    static_cast<void>(convert_raw_file(input, output));

    Failure failure = input.failed ? Failure::Read : output.failed ? Failure::Write : Failure::None;
    // An input cut while it was read ends early, as if it were complete.
    if (failure == Failure::None && !input_file_whole(input_file)) {
        failure = Failure::Read;
    }
    if (!close_input_file(input_file) && failure == Failure::None) {
        failure = Failure::Read;
    }
    if (failure == Failure::None && !finish_output_file(output_file)) {
        failure = Failure::Write;
    }
    return failure;
}

}  // namespace

int run_wavedemote(int argc, char** argv) noexcept {
    if (argc < 3) {
        static_cast<void>(print_usage());
        return kExitFailed;
    }
    const char* input_path = argv[1];
    const char* output_path = argv[2];
    make_failures_reportable();
    // Data written to standard output itself must not have messages mixed
    // into it.
    if (is_standard_output(output_path)) {
        send_messages_to_standard_error();
    }
    const bool banner_shown = print_banner();

    InputFile input_file;
    if (!open_input_file(input_path, input_file)) {
        static_cast<void>(print_not_found(input_path));
        return kExitFailed;
    }
    // The first bytes are read, as the pass reads them, before OUT is opened:
    // an input that is no raw file of 2-byte units leaves OUT as it was.
    InputStream input =
        make_input_stream(read_input_file, &input_file, g_input_block, kInputBlockBytes);
    if (check_input_layout(input) != InputLayout::Units) {
        static_cast<void>(close_input_file(input_file));
        static_cast<void>(print_not_raw_file(input_path));
        return kExitFailed;
    }
    discard_output_on_interrupt();
    OutputFile output_file;
    const OutputOpen opened = open_output_file(output_path, input_file, output_file);
    if (opened != OutputOpen::Opened) {
        static_cast<void>(close_input_file(input_file));
        if (opened == OutputOpen::SameFile) {
            static_cast<void>(print_same_file(output_path, input_path));
        } else {
            static_cast<void>(print_not_created(output_path));
        }
        return kExitFailed;
    }

    switch (convert_and_finish(input, input_file, output_file)) {
    case Failure::Read:
        discard_output_file(output_file);
        static_cast<void>(print_not_read(input_path));
        return kExitFailed;
    case Failure::Write:
        discard_output_file(output_file);
        static_cast<void>(print_not_written(output_path));
        return kExitFailed;
    case Failure::None:
        break;
    }
    // A run whose messages were lost cannot claim success to a script.
    const bool converted_shown = print_converted(input_path, output_path);
    return banner_shown && converted_shown ? kExitConverted : kExitFailed;
}

}  // namespace wavedemote
