// One file's job in the tree run's form, on this system: prepared, then
// committed or discarded, with what is left in the folder each time.
#include "campaign/file_job.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/interrupts.h"

using namespace wavedemote;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/wavedemote-job.XXXXXX";
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        fs::copy_file(fs::path(WAVEDEMOTE_EXAMPLES_DIR) / "transient.raw", root_ / "in.raw");
        expected_ = read_all(fs::path(WAVEDEMOTE_EXAMPLES_DIR) / "transient.expected.raw");
        input_ = (root_ / "in.raw").string();
        output_ = (root_ / "out.raw").string();
        job_ = std::make_unique<FileJob>();
        job_->input_path = input_.c_str();
        job_->output_path = output_.c_str();
        job_->tree = true;
        job_->durability = Durability::Batched;
    }
    void TearDown() override { fs::remove_all(root_); }

    // The names in the folder besides IN.
    std::size_t others() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root_)) {
            count += entry.path().filename() != "in.raw" ? 1u : 0u;
        }
        return count;
    }

    fs::path root_;
    std::string expected_;
    std::string input_;
    std::string output_;
    std::unique_ptr<FileJob> job_;
    std::unique_ptr<ConversionBuffers> buffers_ = std::make_unique<ConversionBuffers>();
};

TEST_F(FileJobTest, PreparedOutputHasNoNameUntilItsCommit) {
    for (const Durability durability : {Durability::Batched, Durability::Flush}) {
        job_->durability = durability;
        fs::remove(root_ / "out.raw");
        ASSERT_EQ(prepare_file(*job_, *buffers_).outcome, FileOutcome::Converted);
        EXPECT_FALSE(fs::exists(root_ / "out.raw"));
        if (durability == Durability::Batched) {
            EXPECT_FALSE(flush_file_system(*job_).failed());
        }
        const FileResult committed = commit_file(*job_);
        EXPECT_EQ(committed.outcome, FileOutcome::Converted);
        EXPECT_FALSE(committed.why.failed());
        EXPECT_EQ(read_all(root_ / "out.raw"), expected_);
        EXPECT_EQ(others(), 1u) << "a temporary file was left";
        discard_file(*job_);  // harmless after the commit
        EXPECT_EQ(read_all(root_ / "out.raw"), expected_);
    }
    EXPECT_FALSE(flush_folder(root_.c_str()).failed());
}

TEST_F(FileJobTest, DiscardedJobLeavesNothingAndTwiceIsHarmless) {
    ASSERT_EQ(prepare_file(*job_, *buffers_).outcome, FileOutcome::Converted);
    discard_file(*job_);
    discard_file(*job_);
    EXPECT_EQ(others(), 0u);
}

// The tree run writes no output in place and none direct: each would be a
// file that a crash leaves partial under OUT's name.
TEST_F(FileJobTest, TreeRunRefusesWhatItCouldNotReplace) {
    // A FIFO as OUT: the tree run would write it as it is.
    ASSERT_EQ(::mkfifo((root_ / "fifo.raw").c_str(), 0600), 0);
    const std::string fifo = (root_ / "fifo.raw").string();
    job_->output_path = fifo.c_str();
    const FileResult result = prepare_file(*job_, *buffers_);
    EXPECT_EQ(result.outcome, FileOutcome::NotCreated);
    EXPECT_FALSE(result.reason_names_input);
    EXPECT_TRUE(result.why.failed());
    EXPECT_EQ(others(), 1u) << "only the FIFO";
}

// Another run under --update made OUT between the look and the commit: as
// new as IN, so the file is up to date, and that OUT stays.
TEST_F(FileJobTest, NewOutMadeMeanwhileUnderUpdateIsUpToDate) {
    for (const bool update : {true, false}) {
        fs::remove(root_ / "out.raw");
        job_->update = update;
        ASSERT_EQ(prepare_file(*job_, *buffers_).outcome, FileOutcome::Converted);
        std::ofstream(root_ / "out.raw") << "theirs";
        const FileResult result = commit_file(*job_);
        EXPECT_EQ(result.outcome, update ? FileOutcome::UpToDate : FileOutcome::NotCreated);
        EXPECT_EQ(read_all(root_ / "out.raw"), "theirs");
        EXPECT_EQ(others(), 1u);
    }
}

// Another run under --update made OUT after the tree run found it missing
// but before the job opened it: as new as IN, it is up to date and stays,
// where without --update it is converted again.
TEST_F(FileJobTest, OutMadeBeforeTheOpenUnderUpdateIsUpToDate) {
    for (const bool update : {true, false}) {
        SCOPED_TRACE(update ? "--update" : "no --update");
        std::ofstream(root_ / "out.raw") << "theirs";
        job_->update = update;
        const FileResult result = prepare_file(*job_, *buffers_);
        EXPECT_EQ(result.outcome, update ? FileOutcome::UpToDate : FileOutcome::Converted);
        if (!update) {
            ASSERT_FALSE(flush_file_system(*job_).failed());
            EXPECT_EQ(commit_file(*job_).outcome, FileOutcome::Converted);
        }
        EXPECT_EQ(read_all(root_ / "out.raw"), update ? "theirs" : expected_);
        EXPECT_EQ(others(), 1u) << "a temporary file was left";
    }
}

// An interrupt only recorded: the job's next write or commit stops, and the
// job leaves nothing. In a child, since the record stays for the process.
TEST_F(FileJobTest, RecordedInterruptStopsTheJobAndLeavesNothing) {
    for (const bool before_commit : {false, true}) {
        fs::remove(root_ / "out.raw");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            install_interrupt_recorder();
            if (!before_commit) {
                ::raise(SIGINT);
            }
            FileResult result = prepare_file(*job_, *buffers_);
            if (before_commit && result.outcome == FileOutcome::Converted) {
                ::raise(SIGINT);
                result = commit_file(*job_);
            }
            _exit(result.outcome == FileOutcome::Interrupted && interrupt_signal() == SIGINT ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << before_commit;
        EXPECT_EQ(others(), 0u) << before_commit;
    }
}

}  // namespace
