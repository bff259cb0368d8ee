// The pending output's policy against fake steps: a small world of one
// folder, in which each step can be made to fail, and what is left there
// after the outcome.
#include "output/pending_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "system/interrupts.h"

using namespace wavedemote;

namespace {

// One value is planted per run in g_world.failing, and each fake step compares it with its own
// name. Some values return an error code; EntryReplaced and EntryBecameInput instead change what
// the final name holds, and the step itself succeeds, so that the policy has to notice by
// comparing ids.
enum class Step {
    None, LookAtTarget, MakeTemporary, MakeTemporaryRefusesNewFiles, KeepOwnerAndMode,
    KeepOwnerAndModeReplaced, CloseAtCommit, EntryReplaced, EntryBecameInput,
    Rename, NameNewOutput, NameTaken, FlushData, InterruptWaiting,
    // Not failures: a folder in which no unnamed file can be made, and one
    // that also keeps every name (append-only).
    NoUnnamedFile, NoUnnamedFileKeepsNames,
};

// No descriptor is opened for these numbers. They differ so that close_file, cut_file and
// write_conversion can tell from the number alone which file is meant.
constexpr FileHandle kTemporaryHandle = 10;
constexpr FileHandle kInPlaceHandle = 20;
constexpr FileHandle kCutHandle = 21;
// The three ids differ in their last number alone, so same_file has to tell the input, the old OUT
// and a stranger's file apart by it.
constexpr FileId kInput{true, 1, 1};
constexpr FileId kOld{true, 1, 2};
constexpr FileId kOther{true, 1, 3};

// One folder: what the final name holds, and whether a temporary file is there.
struct World {
    // The defaults describe a folder with an existing OUT, "old", and no fault. A test that wants
    // a missing OUT has to clear both target_exists and target: look_at_target reads the first,
    // identify_entry the second.
    Step failing = Step::None;
    bool target_exists = true;
    std::string target = "old";  // "old", "new", "other", "cut", or "" for no entry
    FileId target_id = kOld;
    bool temporary = false;
    bool temporary_kept = false;  // made with a name in a folder that keeps names: never removed
    std::string temporary_data;
    // Counts removals that found a temporary file, so a repeated clean-up with nothing left to
    // remove does not raise it.
    int temporary_removals = 0;
    // Raised by every fake step that hands out a handle and lowered by close_file. Zero at the end
    // means that opens and closes balance; a handle closed twice would show as a negative count.
    int open_handles = 0;
    InterruptCleanup cleanup = nullptr;
    bool held = false;
};
// The steps are free functions without a context argument, so the world they act on has to be
// global. Each test assigns a fresh World first, or it would inherit the state of the one before.
World g_world;

// Both pointers of the reason stay null here. When a test then finds an action such as "flush" in
// the result, the policy must have put it there, which is what the rows check.
Reason fails(Step step, int code = EIO) noexcept {
    return g_world.failing == step ? Reason{static_cast<unsigned long>(code), nullptr, nullptr}
                                   : kNoFailure;
}

}  // namespace

// The steps, over the world.
namespace wavedemote {

// The directory is set before the planted failure, so a failed look also leaves a place that holds
// one. A missing OUT gives an empty FileId and entry_known false.
Reason look_at_target(const char*, OutputPlace& place, Target& target) noexcept {
    place.directory = 3;
    if (g_world.failing == Step::LookAtTarget) {
        return fails(Step::LookAtTarget, EACCES);
    }
    target.kind = g_world.target_exists ? TargetKind::Regular : TargetKind::Missing;
    target.id = g_world.target_exists ? g_world.target_id : FileId{};
    target.entry_known = g_world.target_exists;
    return kNoFailure;
}
Reason directory_keeps_names(OutputPlace&, bool& keeps) noexcept {
    keeps = g_world.failing == Step::NoUnnamedFileKeepsNames;
    return kNoFailure;
}
Reason may_write_target(OutputPlace&) noexcept { return kNoFailure; }
Temporary make_temporary(OutputPlace&, bool, bool unnamed_only) noexcept {
    const bool no_unnamed = g_world.failing == Step::NoUnnamedFile ||
                            g_world.failing == Step::NoUnnamedFileKeepsNames;
    // Refuses just the call that insists on an unnamed file, and sets the last field of the result
    // to mark this kind of refusal. A second call with unnamed_only false gets past this point and
    // makes a named temporary.
    if (no_unnamed && unnamed_only) {
        return Temporary{Reason{EPERM, nullptr, nullptr}, kNoFile, false, true};
    }
    // A named temporary made in a folder that keeps names could not be removed again:
    // remove_temporary skips it, and the check for a left temporary file would then fail. The
    // NewOutFolderKeepsNames row passes only if the policy does not make one.
    g_world.temporary_kept = g_world.failing == Step::NoUnnamedFileKeepsNames;
    if (g_world.failing == Step::MakeTemporary) {
        return Temporary{fails(Step::MakeTemporary, ENOSPC), kNoFile, false};
    }
    if (g_world.failing == Step::MakeTemporaryRefusesNewFiles) {
        return Temporary{fails(Step::MakeTemporaryRefusesNewFiles, EACCES), kNoFile, false};
    }
    g_world.temporary = true;
    ++g_world.open_handles;
    return Temporary{kNoFailure, kTemporaryHandle, false};
}
// The copy has the same number as the original but counts as a handle of its own, so both have to
// be closed before open_handles is back at 0.
Reason duplicate_handle(FileHandle handle, FileHandle& copy) noexcept {
    ++g_world.open_handles;
    copy = handle;
    return kNoFailure;
}
// This separates the two ways make_temporary can fail: EACCES sends the policy to writing in
// place, while ENOSPC from the MakeTemporary step is not taken as a refusal and the open ends as
// NotCreated.
bool refuses_new_files(const Reason& reason) noexcept { return reason.code == EACCES; }
Reason keep_owner_and_mode(FileHandle, const FileId&, OutputPlace&) noexcept {
    // The tool's own reason, not a system error, stands for an entry that changed. The rows expect
    // NotCreated for it, but NotWritten for the plain EPERM below.
    if (g_world.failing == Step::KeepOwnerAndModeReplaced) {
        return tool_reason("it was replaced while it was looked at");
    }
    return fails(Step::KeepOwnerAndMode, EPERM);
}
OpenedFile open_in_place(OutputPlace&) noexcept {
    OpenedFile file;
    // Two handles come from one open, one for writing and one for cutting the file, and both must
    // be closed. The equal ids say that the name still leads to the file that was opened.
    g_world.open_handles += 2;
    file.handle = kInPlaceHandle;
    file.discard = kCutHandle;
    file.opened = g_world.target_id;
    file.entry = g_world.target_id;
    return file;
}
OpenedFile open_standard_output(const FileId&) noexcept {
    OpenedFile file;
    file.why = Reason{EBADF, nullptr, nullptr};
    return file;
}
Reason open_direct(const char*, FileHandle&) noexcept { return Reason{ENXIO, nullptr, nullptr}; }
Reason cut_file(FileHandle handle) noexcept {
    // Only a cut through the discard handle shows in the world, as "cut". A cut through another
    // handle succeeds without a trace.
    if (handle == kCutHandle) {
        g_world.target = "cut";
    }
    return kNoFailure;
}
void cut_back(FileHandle, long long) noexcept {}
Reason name_temporary(FileHandle, OutputPlace&) noexcept { return kNoFailure; }
Reason identify_entry(OutputPlace&, FileId& id) noexcept {
    // The entry changes at the moment it is asked for, as if another program had acted between the
    // open and the commit. With EntryReplaced the id goes from kOld to kOther, so the commit must
    // refuse and leave "other" in place; with kInput it must report SameFile.
    if (g_world.failing == Step::EntryReplaced) {
        g_world.target = "other";
        g_world.target_id = kOther;
    } else if (g_world.failing == Step::EntryBecameInput || g_world.failing == Step::NameTaken) {
        g_world.target_id = g_world.failing == Step::NameTaken ? kOther : kInput;
        g_world.target = "other";
    }
    id = g_world.target.empty() ? FileId{} : g_world.target_id;
    return kNoFailure;
}
Reason look_at_standard_output(OutputPlace&, Target&) noexcept { return Reason{EBADF, nullptr, nullptr}; }
Reason open_standard_output_direct(FileHandle&) noexcept { return Reason{EBADF, nullptr, nullptr}; }
Reason rename_temporary(OutputPlace&, bool) noexcept {
    const Reason why = fails(Step::Rename);
    // Success moves the data to the final name and uses up the temporary in one go. On failure
    // both stay as they were, so the policy still has to remove the temporary file.
    if (!why.failed()) {
        g_world.target = g_world.temporary_data;
        g_world.temporary = false;
    }
    return why;
}
Reason name_new_output(FileHandle, OutputPlace&, bool) noexcept {
    // EEXIST is the code entry_taken recognises. The temporary is left in the world, so the policy
    // has to remove it after losing the name.
    if (g_world.failing == Step::NameTaken) {
        g_world.target = "other";
        return Reason{EEXIST, nullptr, nullptr};
    }
    const Reason why = fails(Step::NameNewOutput);
    if (!why.failed()) {
        g_world.target = g_world.temporary_data;
        g_world.temporary = false;
    }
    return why;
}
bool entry_taken(const Reason& reason) noexcept { return reason.code == EEXIST; }
Reason close_file(FileHandle handle) noexcept {
    // The count drops even when the close reports a failure: the handle is gone either way and
    // must not be closed again.
    --g_world.open_handles;
    return handle == kTemporaryHandle || handle == kInPlaceHandle ? fails(Step::CloseAtCommit)
                                                                  : kNoFailure;
}
void remove_temporary(OutputPlace&) noexcept {
    if (g_world.temporary && !g_world.temporary_kept) {
        g_world.temporary = false;
        ++g_world.temporary_removals;
    }
}
void remove_entry_if(OutputPlace&, const FileId& written) noexcept {
    // The id is compared first, so an entry that another program put under the name survives the
    // clean-up.
    if (same_file(written, g_world.target_id)) {
        g_world.target = "";
    }
}
void release_place(OutputPlace& place) noexcept { place.directory = -1; }
Reason flush_data(FileHandle) noexcept { return fails(Step::FlushData); }
Reason flush_file_system_of(FileHandle) noexcept { return kNoFailure; }
Reason flush_folder_entries(const char*) noexcept { return kNoFailure; }

// The clean-up is stored instead of being tied to a signal, so that a test can call it directly
// and look at its return value.
void install_interrupt_cleanup(InterruptCleanup cleanup) noexcept { g_world.cleanup = cleanup; }
void hold_interrupts() noexcept { g_world.held = true; }
void release_interrupts() noexcept { g_world.held = false; }
bool interrupt_waiting() noexcept { return g_world.failing == Step::InterruptWaiting; }
bool interrupts_run_beside() noexcept { return false; }

}  // namespace wavedemote

namespace {

struct Row {
    const char* name;
    bool target_exists;
    Step failing;
    OutputOpen opened;
    // Where the open does not succeed, no commit is made and this field is not compared; those
    // rows carry Commit::Done as a filler.
    Commit committed;     // when opened
    const char* remains;  // what the final name holds at the end
    const char* action = nullptr;  // the step the reason names; none where nothing failed
};

// GoogleTest finds this overload through the argument's type and prints the row's name in
// messages, where it would otherwise dump the struct's bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Writes "new" as the conversion would, through the output's handle.
void write_conversion(PendingOutput& output) {
    // Data in a temporary stays invisible under the final name until a rename or naming step
    // copies it to target. In place, it is there at once, which is why "new" can appear before the
    // commit.
    if (output.file.handle == kTemporaryHandle) {
        g_world.temporary_data = "new";
    } else {
        g_world.target = "new";
    }
}

class PendingOutputTest : public ::testing::TestWithParam<Row> {};

// Each row runs open, write, commit and two discards, then looks at the world. With CloseAtCommit,
// for example, "new" goes into the temporary, the close fails, no rename follows, and the final
// name still holds "old".
TEST_P(PendingOutputTest, OutIsCompleteOrAsItWas) {
    const Row& row = GetParam();
    g_world = World{};
    g_world.failing = row.failing;
    g_world.target_exists = row.target_exists;
    g_world.target = row.target_exists ? "old" : "";
    // One static object serves all rows, so open_output also has to cope with whatever state an
    // earlier row left in it.
    static PendingOutput output;
    OutputRequest request;
    request.path = "out.raw";
    request.input = kInput;
    const OpenResult opened = open_output(request, output);
    EXPECT_EQ(opened.outcome, row.opened);
    if (opened.outcome == OutputOpen::Opened) {
        write_conversion(output);
        const CommitResult committed = commit_output(kInput, output, true);
        EXPECT_EQ(committed.outcome, row.committed);
        // The equality works both ways: these three outcomes must come without a reason, and each
        // other outcome must bring one.
        EXPECT_EQ(committed.outcome == Commit::Done || committed.outcome == Commit::SameFile ||
                      committed.outcome == Commit::Interrupted,
                  !committed.why.failed());
        // Every failure names its step.
        EXPECT_STREQ(committed.why.action, row.action);
        // Harmless after the commit, and twice.
        discard_output(output);
        discard_output(output);
    } else {
        EXPECT_EQ(opened.outcome == OutputOpen::SameFile, !opened.why.failed());
        // Two null pointers count as equal for EXPECT_STREQ, so a row without an action demands
        // that the reason names none.
        EXPECT_STREQ(opened.why.action, row.action);
    }
    EXPECT_EQ(g_world.target, row.remains);
    EXPECT_FALSE(g_world.temporary) << "a temporary file was left";
    EXPECT_LE(g_world.temporary_removals, 1);
    EXPECT_EQ(g_world.open_handles, 0) << "a handle was left open";
    EXPECT_FALSE(g_world.held) << "interrupts were left held";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Steps, PendingOutputTest, ::testing::Values(
    //   name                       OUT?   the step that fails                 open                     commit               remains, step named
    Row{"NothingFails",              true,  Step::None,                         OutputOpen::Opened,     Commit::Done,       "new"},
    Row{"NewOutNothingFails",        false, Step::None,                         OutputOpen::Opened,     Commit::Done,       "new"},
    Row{"LookAtTarget",              true,  Step::LookAtTarget,                 OutputOpen::NotCreated, Commit::Done,       "old", "open"},
    Row{"MakeTemporary",             true,  Step::MakeTemporary,                OutputOpen::NotCreated, Commit::Done,       "old", "create a temporary file beside"},
    Row{"KeepOwnerAndMode",          true,  Step::KeepOwnerAndMode,             OutputOpen::NotWritten, Commit::Done,       "old", "keep the mode of"},
    Row{"ReplacedBeforeKeepingMode", true,  Step::KeepOwnerAndModeReplaced,     OutputOpen::NotCreated, Commit::Done,       "old", "keep the mode of"},
    Row{"FlushBeforeCommit",         true,  Step::FlushData,                    OutputOpen::Opened,     Commit::Failed,     "old", "flush"},
    Row{"CloseAtCommit",             true,  Step::CloseAtCommit,                OutputOpen::Opened,     Commit::Failed,     "old", "write"},
    Row{"EntryReplacedMeanwhile",    true,  Step::EntryReplaced,                OutputOpen::Opened,     Commit::NotCreated, "other", "replace"},
    Row{"EntryBecameInput",          true,  Step::EntryBecameInput,             OutputOpen::Opened,     Commit::SameFile,   "other"},
    Row{"Rename",                    true,  Step::Rename,                       OutputOpen::Opened,     Commit::Failed,     "old", "replace"},
    Row{"InterruptWaitsAtCommit",    true,  Step::InterruptWaiting,             OutputOpen::Opened,     Commit::Interrupted,"old"},
    Row{"NewOutNamed",               false, Step::NameNewOutput,                OutputOpen::Opened,     Commit::Failed,     "", "create"},
    Row{"NewOutNameTaken",           false, Step::NameTaken,                    OutputOpen::Opened,     Commit::NotCreated, "other", "create"},
    // A new OUT where it cannot be linked straight from an unnamed file: a
    // named temporary, except in a folder that would keep its name forever.
    Row{"NewOutNoUnnamedFile",       false, Step::NoUnnamedFile,                OutputOpen::Opened,     Commit::Done,       "new"},
    Row{"NewOutFolderKeepsNames",    false, Step::NoUnnamedFileKeepsNames,      OutputOpen::NotCreated, Commit::Done,       "", "create a temporary file beside"},
    // A folder that refuses new files: OUT written in place; a failed
    // close cuts it and removes its name.
    Row{"InPlace",                   true,  Step::MakeTemporaryRefusesNewFiles, OutputOpen::Opened,     Commit::Done,       "new"}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });
// clang-format on

// The interrupt clean-up undoes an output in flight, and once one is
// committed says so, so that the process ends with status 0.
TEST(PendingOutputInterrupt, CleanupRemovesTheTemporaryThenSeesTheCommit) {
    g_world = World{};
    static PendingOutput output;
    OutputRequest request;
    request.path = "out.raw";
    request.input = kInput;
    discard_outputs_on_interrupt();
    ASSERT_NE(g_world.cleanup, nullptr);
    ASSERT_EQ(open_output(request, output).outcome, OutputOpen::Opened);
    ASSERT_TRUE(g_world.temporary);
    // False means nothing was committed. The clean-up has to remove the temporary by itself,
    // before any discard runs.
    EXPECT_FALSE(g_world.cleanup());
    EXPECT_FALSE(g_world.temporary) << "the clean-up left the temporary file";
    EXPECT_EQ(g_world.target, "old");
    // The normal discard may still follow the clean-up. It finds no temporary file, so the removal
    // count stays at 1.
    discard_output(output);
    EXPECT_EQ(g_world.temporary_removals, 1);

    // The same output is opened again after its discard, which shows that its slot and state can
    // be reused.
    ASSERT_EQ(open_output(request, output).outcome, OutputOpen::Opened);
    write_conversion(output);
    ASSERT_EQ(commit_output(kInput, output, false).outcome, Commit::Done);
    EXPECT_TRUE(g_world.cleanup());
    EXPECT_EQ(g_world.target, "new");
}

// Every slot taken: the next output is refused, nothing made.
TEST(PendingOutputInterrupt, OutputsBeyondTheSlotsAreRefused) {
    g_world = World{};
    g_world.target_exists = false;
    g_world.target = "";
    // One output more than there are slots, so the last one is the one refused. They are distinct
    // objects because all of them are open at the same time.
    static PendingOutput outputs[kInterruptSlots + 1];
    OutputRequest request;
    request.path = "out.raw";
    request.input = kInput;
    for (std::size_t i = 0; i < kInterruptSlots; ++i) {
        ASSERT_EQ(open_output(request, outputs[i]).outcome, OutputOpen::Opened) << i;
    }
    const OpenResult refused = open_output(request, outputs[kInterruptSlots]);
    EXPECT_EQ(refused.outcome, OutputOpen::NotCreated);
    EXPECT_TRUE(refused.why.failed());
    EXPECT_STREQ(refused.why.action, "create");
    // Discarding one output gives its slot back, so the open that was refused now succeeds with
    // the same object.
    discard_output(outputs[0]);
    EXPECT_EQ(open_output(request, outputs[kInterruptSlots]).outcome, OutputOpen::Opened);
    // The first output is discarded a second time here. The zero count below shows that this
    // closes nothing twice and that the refused open left no handle behind.
    for (PendingOutput& output : outputs) {
        discard_output(output);
    }
    EXPECT_EQ(g_world.open_handles, 0);
}

}  // namespace
