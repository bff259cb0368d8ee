// Failures injected into single system calls with strace: each row names
// the call that fails by what it does (the first read after the header's
// block, the look at OUT's name after the banner, the success line's
// write), and the trace log shows that the fault struck there. Also the
// kernel copy's errors, whichever copy the file system makes the tool use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// A header whose output is 4096 bytes (its input 8192), so that after the
// first block both files stand on a page boundary: on XFS and btrfs
// copy_file_range is then the kernel copy, elsewhere the splice.
std::pair<std::string, std::string> page_aligned_input(std::size_t data_size) {
    const std::string lines = text_lines(63, 63) + std::string(55, 'z') + "\n";
    const std::string data = data_bytes(data_size);
    return {units(lines) + kMarkerIn + data, lines + kMarkerOut + data};
}

// A header over one block long (160 KB), with no marker in the first block;
// and its conversion.
std::pair<std::string, std::string> long_header_input() {
    return {units(text_lines(40, 2000)) + kMarkerIn + data_bytes(1000),
            text_lines(40, 2000) + kMarkerOut + data_bytes(1000)};
}

// Which calls a case looks among: those on in.raw (strace -P), or those on
// the file the tool writes OUT through, or those whose logged arguments hold
// a text (a name, a flag, a descriptor). The written file is a temporary
// file with no name strace could filter on, so a first run without the
// fault finds which of all the tool's calls of that kind is the one the
// case names, and where the files' offsets stand at each.
enum class Traced { Input, Output, Holding };

// What the kernel copy did before the fault struck: it was never tried (the
// header had not ended), it was tried once and refused, or it moved data.
// Unchecked: the fault is not about the data.
enum class KernelCopy { None, Refused, Moved, Unchecked };

constexpr const char* kTheKernelCopy = "the kernel copy";

// The kernel copy reads IN from the end of its first block on: a copy
// that starts past there comes after one that moved data to OUT. (Traced on
// IN, a splice counts only when it reads IN, not when it empties the pipe
// into OUT.)
constexpr std::size_t kOnceTheCopyHasMovedData = kInputBlock + 1;

// What the log line of a message's write holds: the banner's text, or the
// success line's.
constexpr const char* kTheBanner = "\"Convert ";
constexpr const char* kTheSuccessLine = "successfully";

// Interrupted: the run ends by SIGTERM, the signal injected.
enum class Outcome { Converted, NotRead, NotWritten, NotCreated, Interrupted };

struct FaultCase {
    const char* name;
    std::string input;
    std::string converted;    // the conversion of `input`
    bool old_output = false;  // OUT exists beforehand, holding kOldOutput
    Traced traced = Traced::Input;
    const char* call = "read";  // the system call that fails (or kTheKernelCopy), and how
    const char* error = "EIO";
    const char* signal = nullptr;  // instead of an error: the call goes through, and this signal comes
    const char* holding = nullptr;  // Traced::Holding: what the call's log line holds
    const char* words = nullptr;    // the reason line's words; nullptr: what the error says
    // The step the reason line names; nullptr: its outcome's (read IN,
    // write OUT, open OUT).
    const char* action = nullptr;
    bool success_line_lost = false;  // the fault strikes the success line's write
    bool ends_at_commit = false;     // a signal after the commit ends the run, status 0, at once
    bool needs_root = false;
    // Which of those calls fails: the first that starts at or past this
    // offset of the traced file (IN, or OUT's file), and that comes after
    // the first log line holding `after`, if given.
    std::size_t from = 0;
    const char* after = nullptr;
    bool and_later = false;     // every later call as well
    bool refuse_copy = false;   // every kernel copy is refused too
    Outcome outcome = Outcome::NotRead;
    KernelCopy copy = KernelCopy::None;
    const char* not_under_wine = nullptr;  // why the Windows build cannot run it
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kLinuxCalls = "the fault is in one of the Linux build's own system calls";

constexpr const char* kWineWritesToo =
    "Wine itself writes to its server; the tool's own writes and closes are not countable";

std::vector<FaultCase> fault_cases() {
    const std::pair<std::string, std::string> small{kSmallIn, kSmallOut};
    const std::pair<std::string, std::string> data_input = page_aligned_input(kMiB);
    std::vector<FaultCase> all;
    const auto add = [&all](const char* name,
                            const std::pair<std::string, std::string>& files) -> FaultCase& {
        FaultCase c;
        c.name = name;
        c.input = files.first;
        c.converted = files.second;
        all.push_back(std::move(c));
        return all.back();
    };
    add("ReadFailsInTheFirstHeaderBlock", small);
    // The first read after the header's first block, the header not ended.
    add("ReadFailsInTheSecondHeaderBlock", long_header_input()).from = kInputBlock;
    {
        // The first read after the header's block, in the data.
        FaultCase& c = add("ReadFailsInTheDataSectionAfterARefusedCopy", data_input);
        c.from = kInputBlock;
        c.refuse_copy = true;
        c.copy = KernelCopy::Refused;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // The kernel copy moves all the data; the read at IN's end, which
        // looks for more, fails.
        FaultCase& c = add("ReadFailsAfterTheKernelCopy", data_input);
        c.from = data_input.first.size();
        c.copy = KernelCopy::Moved;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // A kernel copy refused before any byte, as between two file systems
        // it cannot join, is no error: read and write do the job.
        FaultCase& c = add("KernelCopyRefusedAtOnceFallsBackToReadAndWrite", data_input);
        c.call = kTheKernelCopy;
        c.error = "EXDEV";
        c.and_later = true;
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Refused;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // Once the kernel copy has moved data, its failure is OUT's.
        FaultCase& c = add("KernelCopyFailsAfterMovingDataKeepsTheOldOutput",
                           page_aligned_input(3 * kMiB));
        c.old_output = true;
        c.call = kTheKernelCopy;
        c.from = kOnceTheCopyHasMovedData;
        c.and_later = true;
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Moved;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // The first write of what is read after the refused kernel copy:
        // past what the header's block gives OUT.
        FaultCase& c = add("WriteFailsInTheDataSectionKeepsTheOldOutput", data_input);
        c.old_output = true;
        c.traced = Traced::Output;
        c.call = "write";
        c.error = "ENOSPC";
        c.from = data_input.second.size() - (data_input.first.size() - kInputBlock);
        c.refuse_copy = true;
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Refused;
        c.not_under_wine = kWineWritesToo;
    }
    {
        // The lookup of OUT's name fails: not a reason to write it in place.
        FaultCase& c = add("LookupOfOutsNameFailsLeavesItUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "readlinkat";
        c.holding = "\"out.raw\"";
        // The look at OUT after the banner: the one before it tells only
        // where the messages go.
        c.after = kTheBanner;
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        FaultCase& c = add("LookOfOutsEntryFailsLeavesItUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "newfstatat";
        c.error = "ENOMEM";
        c.holding = "AT_SYMLINK_NOFOLLOW";
        c.after = kTheBanner;
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // Out of descriptors for the directory on the way to OUT's name.
        FaultCase& c = add("DirectoryOfOutNotOpenedLeavesItUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "openat";
        c.error = "EMFILE";
        c.words = "Too many open files";
        c.holding = "O_DIRECTORY";
        c.after = kTheBanner;
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A file system without unnamed files: a named temporary file.
        FaultCase& c = add("NoUnnamedFileFallsBackToANamedOne", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "openat";
        c.error = "EOPNOTSUPP";
        c.holding = "O_TMPFILE";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // The same for a new OUT: its named temporary file gets the final
        // name by a rename that replaces nothing.
        FaultCase& c = add("NoUnnamedFileNewOutRenamedWithoutReplacing", small);
        c.traced = Traced::Holding;
        c.call = "openat";
        c.error = "EOPNOTSUPP";
        c.holding = "O_TMPFILE";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // No /proc to link the unnamed file through, as in an empty root.
        FaultCase& c = add("NoProcFallsBackToANamedFile", small);
        c.traced = Traced::Holding;
        c.call = "newfstatat";
        c.error = "ENOENT";
        c.holding = "/proc/self/fd/";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A kernel that lets no one but root link a file by its descriptor:
        // the link goes through /proc.
        FaultCase& c = add("LinkByDescriptorRefusedGoesThroughProc", small);
        c.traced = Traced::Holding;
        c.call = "linkat";
        c.error = "ENOENT";
        c.holding = "AT_EMPTY_PATH";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A replaced OUT keeps its permission bits, or the run fails.
        FaultCase& c = add("PermissionsNotKeptLeavesOutUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "fchmod";
        c.holding = "fchmod(";
        c.action = "keep the mode of";
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // Root could have kept the owner and group.
        FaultCase& c = add("OwnerNotKeptByRootLeavesOutUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "fchown";
        c.error = "EPERM";
        c.holding = "fchown(";
        c.action = "keep the mode of";
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Unchecked;
        c.needs_root = true;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A signal that comes while the rename is under way is held, and
        // the run, committed, ends with status 0 at once, its success line
        // not waited for.
        FaultCase& c = add("SignalAtTheRenameIsAfterTheCommit", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "renameat";
        c.signal = "SIGTERM";
        c.holding = "\"out.raw\"";
        c.outcome = Outcome::Converted;
        c.ends_at_commit = true;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // One held just before it: the commit does not happen.
        FaultCase& c = add("SignalHeldBeforeTheRenameLeavesOutUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "linkat";
        c.signal = "SIGTERM";
        c.holding = ".tmp\"";  // the temporary name it gets, by descriptor or by /proc
        c.outcome = Outcome::Interrupted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        FaultCase& c = add("SignalAtTheSuccessLineIsAfterTheCommit", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "write";
        c.signal = "SIGTERM";
        c.holding = kTheSuccessLine;
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // OUT holds the conversion: status 1 would say it is as it was.
        FaultCase& c = add("SuccessLineLostIsStillSuccess", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "write";
        c.holding = kTheSuccessLine;
        c.outcome = Outcome::Converted;
        c.success_line_lost = true;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A message write cut short by a signal is written again.
        FaultCase& c = add("BannerWriteInterruptedIsContinued", small);
        c.traced = Traced::Holding;
        c.call = "write";
        c.error = "EINTR";
        c.holding = kTheBanner;
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // The close can report a write that the disk could not take after all.
        FaultCase& c = add("CloseOfTheWrittenFileFailsKeepsTheOldOutput", data_input);
        c.old_output = true;
        c.traced = Traced::Output;
        c.call = "close";
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Moved;
        c.not_under_wine = kWineWritesToo;
    }
    return all;
}

class FaultTest : public StraceTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    // The strace options that trace and fail the case's calls; nullopt after
    // a failure to find the written file's call.
    std::optional<std::vector<std::string>> fault_options(const FaultCase& c) {
        std::vector<std::string> options{"-y"};
        const std::string call = call_of(c);
        std::string traced_calls = "trace=read," + kernel_copy_;
        if (call != "read" && call != kernel_copy_) {
            traced_calls += "," + call;
        }
        if (c.traced == Traced::Output) {
            traced_calls = "trace=write," + kernel_copy_ + (call == "write" ? "" : "," + call);
        } else if (c.traced == Traced::Input) {
            // A look at the read position, as the kernel copy may take.
            traced_calls += ",lseek";
        } else if (c.after != nullptr && call != "write") {
            traced_calls += ",write";  // the messages, which `after` may name
        }
        options.insert(options.end(), {"-e", traced_calls});
        if (c.traced == Traced::Input) {
            options.insert(options.begin(), {"-P", in_work("in.raw").string()});
        }
        if (c.refuse_copy) {
            options.insert(options.end(), {"-e", refusal_of(kernel_copy_)});
        }
        const std::optional<unsigned> when = failing_call(c, options);
        if (!when) {
            return std::nullopt;
        }
        when_ = *when;
        const std::string what =
            c.signal != nullptr ? std::string(":signal=") + c.signal : std::string(":error=") + c.error;
        options.insert(options.end(), {"-e", "inject=" + call + what + ":when=" +
                                                 std::to_string(when_) + (c.and_later ? "+" : "")});
        return options;
    }

    std::string call_of(const FaultCase& c) const {
        return std::string(c.call) == kTheKernelCopy ? kernel_copy_ : c.call;
    }

    // What the log line of the case's call holds: the written file's
    // descriptor, or the case's text. (Traced on IN, every line is IN's.)
    std::string marker(const FaultCase& c) const {
        switch (c.traced) {
        case Traced::Input:
            return call_of(c) + "(";
        case Traced::Output:
            return call_of(c) + "(" + written_fd() + "<";
        case Traced::Holding:
            break;
        }
        return c.holding;
    }

    // Runs the case once without its fault and returns which of all the
    // tool's calls of its kind, counted as strace counts them, is the one
    // the case names: the first on the traced file that starts at or past
    // `from`, after the line that holds `after`.
    std::optional<unsigned> failing_call(const FaultCase& c,
                                         const std::vector<std::string>& options) {
        lay_out_output(c);
        run_traced("", options);
        const std::string mark = marker(c);
        const std::string call = call_of(c) + "(";
        // The traced file's offset: what its reads, writes and copies have
        // moved so far, or where a look at it found it.
        const std::string fd = c.traced == Traced::Output ? written_fd() : "";
        std::size_t offset = 0;
        bool after_seen = c.after == nullptr;
        unsigned overall = 0;
        for (const std::string& line : log_lines()) {
            if (!after_seen && line.find(c.after) != std::string::npos) {
                after_seen = true;
                continue;
            }
            const std::size_t result_at = line.rfind(") = ");
            const bool counted = result_at != std::string::npos && result_at + 4 < line.size() &&
                                 std::isdigit(static_cast<unsigned char>(line[result_at + 4])) != 0;
            const long long result = counted ? std::stoll(line.substr(result_at + 4)) : -1;
            const bool on_file =
                c.traced == Traced::Input ||
                (c.traced == Traced::Output && (line.find("(" + fd + "<") != std::string::npos ||
                                                line.find(" " + fd + "<") != std::string::npos));
            if (line.find(call) != std::string::npos) {
                ++overall;
                // The same descriptor number may have named OUT's directory
                // before.
                const bool directory = line.find(mark + work_.string() + ">") != std::string::npos;
                if (after_seen && line.find(mark) != std::string::npos && !directory &&
                    offset >= c.from) {
                    fs::remove(log_path());
                    return overall;
                }
            }
            if (on_file && result > 0) {
                const bool moves = line.find("read(") != std::string::npos ||
                                   line.find("write(") != std::string::npos ||
                                   line.find("copy_file_range(") != std::string::npos ||
                                   line.find("splice(") != std::string::npos;
                if (line.find("lseek(") != std::string::npos) {
                    offset = static_cast<std::size_t>(result);
                } else if (moves) {
                    offset += static_cast<std::size_t>(result);
                }
            }
        }
        ADD_FAILURE() << "no call of " << call_of(c) << " holding " << mark << " from offset "
                      << c.from << (c.after != nullptr ? std::string(" after ") + c.after : "")
                      << "\n" << log();
        return std::nullopt;
    }

    void lay_out_output(const FaultCase& c) {
        fs::remove(in_work("out.raw"));
        if (c.old_output) {
            write_file(in_work("out.raw"), kOldOutput);
        }
    }

    // The descriptor of the first write that is not a message: OUT's.
    std::string written_fd() const {
        for (const std::string& line : log_lines()) {
            const std::size_t at = line.find("write(");
            if (at == std::string::npos) {
                continue;
            }
            const std::string fd = line.substr(at + 6, line.find('<', at) - at - 6);
            if (fd != "1" && fd != "2") {
                return fd;
            }
        }
        return "";
    }

    // "copy_file_range" or "splice": which one the file system chose.
    std::string kernel_copy_;
    // Which of the run's calls of the case's kind fails, counted as strace
    // counts them.
    unsigned when_ = 0;
};

TEST_P(FaultTest, IsReportedAndLeavesOutCompleteOrUntouched) {
    const FaultCase& c = GetParam();
    if (kUnderWine && c.not_under_wine != nullptr) {
        GTEST_SKIP() << c.not_under_wine;
    }
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "only root could have kept the owner";
    }
    if (c.copy == KernelCopy::Refused || c.copy == KernelCopy::Moved) {
        kernel_copy_ = kernel_copy_call(c.input);
        ASSERT_NE(kernel_copy_, "") << "the tool used no kernel copy for the data";
    } else {
        kernel_copy_ = "copy_file_range,splice";  // traced, to show that neither is reached
    }
    write_file(in_work("in.raw"), c.input);
    const std::optional<std::vector<std::string>> options = fault_options(c);
    ASSERT_TRUE(options.has_value());
    lay_out_output(c);

    // The words of the reason line, as strerror gives them for the error.
    const std::string words = c.words != nullptr                  ? c.words
                              : std::string(c.error) == "EIO"     ? "Input/output error"
                              : std::string(c.error) == "ENOSPC"  ? "No space left on device"
                              : std::string(c.error) == "ENOMEM"  ? "Cannot allocate memory"
                              : std::string(c.error) == "EACCES"  ? "Permission denied"
                              : std::string(c.error) == "EPERM"   ? "Operation not permitted"
                                                                  : "";
    std::string message;
    std::string err;
    switch (c.outcome) {
    case Outcome::Converted:
        message = c.success_line_lost || c.ends_at_commit ? kBanner : converted_line("out.raw");
        err = c.success_line_lost ? lost_message("standard output", words) : "";
        break;
    case Outcome::NotRead:
        message = not_read("in.raw");
        err = reason(c.action != nullptr ? c.action : "read", "in.raw", words);
        break;
    case Outcome::NotWritten:
        message = not_written("out.raw");
        err = reason(c.action != nullptr ? c.action : "write", "out.raw", words);
        break;
    case Outcome::NotCreated:
        message = not_created("out.raw");
        err = reason(c.action != nullptr ? c.action : "open", "out.raw", words);
        break;
    case Outcome::Interrupted:
        message = kBanner;
        break;
    }
    const RunResult result = run_traced("", *options, err);

    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.exit_code, c.outcome == Outcome::Converted     ? 0
                                : c.outcome == Outcome::Interrupted ? 128 + SIGTERM
                                                                    : 1);
    EXPECT_TRUE(same_bytes(c.input, read_file(in_work("in.raw"))));
    if (c.outcome == Outcome::Converted) {
        EXPECT_TRUE(same_bytes(c.converted, read_file(in_work("out.raw"))));
    } else if (c.old_output) {
        EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("out.raw"))));
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(in_work("out.raw"))))
            << "the output must be removed";
    }
    const bool has_out = c.outcome == Outcome::Converted || c.old_output;
    const std::set<std::string> names =
        has_out ? std::set<std::string>{"in.raw", "out.raw"} : std::set<std::string>{"in.raw"};
    EXPECT_EQ(listing(work_), names)
        << "no file of the run may be left";

    // The fault struck where the case means it to.
    const std::string call = call_of(c) + "(";
    const long fault = c.signal != nullptr ? log_line({call.c_str(), marker(c).c_str()})
                                           : log_line({call.c_str(), c.error, "(INJECTED)"});
    ASSERT_NE(fault, -1) << log();
    if (c.traced != Traced::Input) {
        EXPECT_NE(log_lines()[static_cast<std::size_t>(fault)].find(marker(c)), std::string::npos)
            << "the fault must hit the call meant\n" << log();
    }
    if (c.traced == Traced::Input && !c.and_later) {
        EXPECT_EQ(log_count({call.c_str()}), when_) << "the fault must end the input's " << c.call
                                                    << " calls\n" << log();
    }
    const std::string kernel_call = kernel_copy_ + "(";
    const long copy = log_line({kernel_call.c_str()});
    switch (c.copy) {
    case KernelCopy::None:
        EXPECT_EQ(log_line({"copy_file_range("}), -1)
            << "the fault must come before the data section\n" << log();
        EXPECT_EQ(log_line({"splice("}), -1)
            << "the fault must come before the data section\n" << log();
        break;
    case KernelCopy::Unchecked:
        break;
    case KernelCopy::Refused:
        EXPECT_EQ(log_count({kernel_call.c_str()}), 1u) << "a refused copy is not retried\n"
                                                        << log();
        EXPECT_NE(log_line({kernel_call.c_str(), "(INJECTED)"}), -1) << log();
        EXPECT_LE(copy, fault) << log();
        break;
    case KernelCopy::Moved: {
        const long moved = log_line({kernel_call.c_str(), ") = "});
        ASSERT_NE(moved, -1) << log();
        const std::string line = log_lines()[static_cast<std::size_t>(moved)];
        EXPECT_GT(std::stoll(line.substr(line.rfind(") = ") + 4)), 0)
            << "the kernel copy must have moved the data\n" << log();
        EXPECT_LT(moved, fault) << log();
        break;
    }
    }
}

std::string fault_name(const ::testing::TestParamInfo<FaultCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultTest, ::testing::ValuesIn(fault_cases()), fault_name);

// The kernel copy's errors, whichever copy the tool uses: that of an input
// whose offsets after the first block lie on a page boundary (copy_file_range
// on XFS and btrfs, the splice elsewhere), and that of one whose offsets do
// not (the splice everywhere). An error that says the copy is not supported
// here hands over to read and write, but only before any byte went through;
// any other error, or any after data moved, fails OUT with its reason, unless
// a plain read of IN from there fails too.
TEST_F(StraceTest, KernelCopyErrorIsAFallbackOnlyWhenRefusedAtOnce) {
    if (kUnderWine) {
        GTEST_SKIP() << kNoKernelCopyOnWindows;
    }
    enum class When { AtOnce, OnceDataMoved };
    struct CopyFault {
        const char* name;
        std::vector<const char*> errors;  // each in a run of its own
        When when;
        bool reads_fail_too;  // every read of IN after the header's block fails
        Outcome outcome;
        const char* words;
    };
    const CopyFault faults[] = {
        // Two file systems the call cannot join, a pair it does not support,
        // an OUT opened for appending, a kernel or seccomp filter without the
        // call, an immutable file.
        {"refused at once as not supported here",
         {"EXDEV", "EINVAL", "EOPNOTSUPP", "ENOSYS", "EBADF", "EPERM"}, When::AtOnce, false,
         Outcome::Converted, ""},
        {"failing at once", {"EIO"}, When::AtOnce, false, Outcome::NotWritten,
         "Input/output error"},
        {"failing at once, where plain reads fail too", {"EIO"}, When::AtOnce, true,
         Outcome::NotRead, "Input/output error"},
        {"refused once data has moved", {"EXDEV"}, When::OnceDataMoved, false,
         Outcome::NotWritten, "Invalid cross-device link"},
        {"failing once data has moved, where plain reads fail too", {"EIO"},
         When::OnceDataMoved, true, Outcome::NotRead, "Input/output error"},
    };
    const std::pair<const char*, std::pair<std::string, std::string>> inputs[] = {
        {"offsets on a page boundary", page_aligned_input(3 * kMiB)},
        {"offsets off a page boundary", large_input(3 * kMiB)},
    };
    for (const auto& [input_name, files] : inputs) {
        SCOPED_TRACE(input_name);
        const std::string kernel_copy = kernel_copy_call(files.first);
        ASSERT_NE(kernel_copy, "") << "the tool used no kernel copy for the data";
        const std::string kernel_call = kernel_copy + "(";
        for (const CopyFault& fault : faults) {
            for (const char* error : fault.errors) {
                SCOPED_TRACE(std::string(fault.name) + ": " + kernel_copy + " with " + error);
                write_file(in_work("in.raw"), files.first);
                fs::remove(in_work("out.raw"));
                std::vector<std::string> options{
                    "-e", "trace=read," + kernel_copy, "-e",
                    "inject=" + kernel_copy + ":error=" + error + ":when=" +
                        (fault.when == When::AtOnce ? "1+" : "2+")};
                if (fault.reads_fail_too) {
                    options.insert(options.end(), {"-e", "inject=read:error=EIO:when=2+"});
                }
                const std::string err =
                    fault.outcome == Outcome::Converted
                        ? ""
                    : fault.outcome == Outcome::NotRead ? reason("read", "in.raw", fault.words)
                                                        : reason("write", "out.raw", fault.words);

                const RunResult result = run_traced("in.raw", options, err);

                if (fault.outcome == Outcome::Converted) {
                    EXPECT_EQ(result.out, converted_line("out.raw"));
                    EXPECT_EQ(result.exit_code, 0);
                    EXPECT_TRUE(same_bytes(files.second, read_file(in_work("out.raw"))));
                } else {
                    EXPECT_EQ(result.out, fault.outcome == Outcome::NotRead
                                              ? not_read("in.raw")
                                              : not_written("out.raw"));
                    EXPECT_EQ(result.exit_code, 1);
                    EXPECT_EQ(listing(work_), std::set<std::string>{"in.raw"});
                }
                // The copy was refused or failed once, and not tried again.
                const long injected = log_line({kernel_call.c_str(), "(INJECTED)"});
                EXPECT_EQ(log_count({kernel_call.c_str(), "(INJECTED)"}), 1u) << log();
                if (fault.when == When::AtOnce) {
                    EXPECT_EQ(log_line({kernel_call.c_str()}), injected)
                        << "the fault must strike the first kernel copy\n" << log();
                } else {
                    const long moved = log_line({kernel_call.c_str(), ") = "});
                    ASSERT_NE(moved, -1) << log();
                    const std::string line = log_lines()[static_cast<std::size_t>(moved)];
                    EXPECT_GT(std::stoll(line.substr(line.rfind(") = ") + 4)), 0)
                        << "the kernel copy must have moved data first\n" << log();
                    EXPECT_LT(moved, injected) << log();
                }
                if (fault.reads_fail_too) {
                    EXPECT_GT(log_line({"read(", "(INJECTED)"}), injected)
                        << "a plain read must follow the failed copy\n" << log();
                }
            }
        }
    }
}

// The splice copy, used wherever copy_file_range cannot share blocks or leave
// the copy to a server: here, a header that puts the offsets at different
// places within a block, on any local file system. The splices alternate,
// from IN into a pipe and from the pipe into OUT; every splice is counted,
// as the pipe has no name to trace. An OUT that refuses the first splice into
// it (as one opened for appending does) still gets what the pipe holds, by
// plain writes; any later refusal, and any other error, fails OUT.
TEST_F(StraceTest, SpliceIntoOutIsAFallbackOnlyWhenRefusedAtOnce) {
    if (kUnderWine) {
        GTEST_SKIP() << kNoKernelCopyOnWindows;
    }
    const auto [input, expected] = large_input(3 * kMiB);
    const std::string kernel_copy = kernel_copy_call(input);
    if (kernel_copy != "splice") {
        SKIP_WITHOUT(std::string("the tool does not splice on this file system (it uses ") +
                     (kernel_copy.empty() ? "no kernel copy" : kernel_copy) + ")");
    }
    constexpr const char* kFirstIntoOut = "2";
    constexpr const char* kSecondIntoOut = "4";
    struct SpliceFault {
        const char* name;
        const char* when;
        const char* what;
        bool file_limit;    // OUT's size limit is met while the pipe's bytes are written
        const char* words;  // the reason; nullptr: converted
    };
    const SpliceFault faults[] = {
        {"the first splice into OUT is refused", kFirstIntoOut, "error=EINVAL", false, nullptr},
        {"the first splice into OUT is refused, and the plain writes meet OUT's size limit",
         kFirstIntoOut, "error=EINVAL", true, "File too large"},
        {"a later splice into OUT is refused", kSecondIntoOut, "error=EINVAL", false,
         "Invalid argument"},
        {"the first splice into OUT fails", kFirstIntoOut, "error=ENOSPC", false,
         "No space left on device"},
        {"a later splice into OUT fails", kSecondIntoOut, "error=EIO", false,
         "Input/output error"},
        {"a splice into OUT moves nothing", kFirstIntoOut, "retval=0", false,
         "No space left on device"},
    };
    for (const SpliceFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        write_file(in_work("in.raw"), input);
        fs::remove(in_work("out.raw"));
        const std::vector<std::string> options{
            "-e", "trace=splice", "-e",
            std::string("inject=splice:") + fault.what + ":when=" + fault.when};
        // 300 blocks: 150 KiB in dash, 300 KiB in bash. The first block
        // (128 KiB) fits; it and the pipe's bytes (64 KiB to 1 MiB) do not.
        const RunResult result =
            run_traced("", options, fault.words != nullptr ? reason("write", "out.raw", fault.words) : "",
                       fault.file_limit ? "ulimit -f 300 && exec \"$@\"" : "");

        EXPECT_EQ(log_count({"splice(", "(INJECTED)"}), 1u) << log();
        if (fault.words == nullptr) {
            EXPECT_EQ(result.out, converted_line("out.raw"));
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
            EXPECT_EQ(log_count({"splice("}), 2u)
                << "plain reads and writes must take over\n" << log();
        } else {
            EXPECT_EQ(result.out, not_written("out.raw"));
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(listing(work_), std::set<std::string>{"in.raw"});
        }
    }
}

}  // namespace
