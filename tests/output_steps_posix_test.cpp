// Steps of the pending output on POSIX, in this process: what a signal held
// while the plan changes its state means once it is looked for, and what a
// replacement takes over from the entry it replaces.
#include "output/output_steps.h"
#include "system/interrupts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wavedemote;

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Sets every interrupt to `action` and restores the old actions at the end.
class InterruptActions {
public:
    explicit InterruptActions(void (*action)(int)) {
        for (int i = 0; i < 3; ++i) {
            struct sigaction wanted {};
            wanted.sa_handler = action;
            sigemptyset(&wanted.sa_mask);
            ::sigaction(kInterrupts[i], &wanted, &old_[i]);
        }
    }
    ~InterruptActions() {
        for (int i = 0; i < 3; ++i) {
            ::sigaction(kInterrupts[i], &old_[i], nullptr);
        }
    }
    InterruptActions(const InterruptActions&) = delete;
    InterruptActions& operator=(const InterruptActions&) = delete;

private:
    struct sigaction old_[3];
};

// Takes a held signal out of the pending set without handling it.
void take_pending(int signal_number) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    const timespec now{};
    EXPECT_EQ(::sigtimedwait(&set, nullptr, &now), signal_number);
}

}  // namespace

bool nothing_to_undo() noexcept { return false; }

// A handled signal that comes while interrupts are held is looked for
// before the commit, and the run ends by it. An ignored one stays pending
// while it is blocked, but it is no interrupt of this run: a job started
// with `&` by a script (SIGINT), or under nohup (SIGHUP), still commits.
TEST(InterruptHold, OnlyAHandledSignalHeldIsWaiting) {
    for (const auto& [action, waits] : {std::make_pair(SIG_DFL, true), std::make_pair(SIG_IGN, false)}) {
        const InterruptActions actions(action);
        install_interrupt_cleanup(nothing_to_undo);
        for (const int signal_number : kInterrupts) {
            SCOPED_TRACE(::strsignal(signal_number));
            SCOPED_TRACE(waits ? "handled" : "ignored");
            hold_interrupts();
            EXPECT_FALSE(interrupt_waiting());
            ASSERT_EQ(::raise(signal_number), 0);
            EXPECT_EQ(interrupt_waiting(), waits);
            take_pending(signal_number);
            release_interrupts();
        }
    }
}

// Under the tree run's recorder the handler only records: nothing is held
// (no signal mask is changed), and the recorded signal is what waits before
// a commit. In a child, since the record stays for the process.
TEST(InterruptHold, UnderTheRecorderNothingIsHeldAndTheRecordedSignalWaits) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const InterruptActions actions(SIG_DFL);
        install_interrupt_recorder();
        hold_interrupts();
        sigset_t mask;
        bool fine = ::pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGTERM) == 0 &&
                    !interrupt_waiting();
        fine = fine && ::raise(SIGTERM) == 0 && interrupt_signal() == SIGTERM && interrupt_waiting();
        release_interrupts();
        _exit(fine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// OUT's name holds something else than the file looked at (another program
// put it there): a link, whose own bits, 0777, would leave a file anyone may
// write, or another file, whose owner and mode are not the replaced one's.
TEST(KeepOwnerAndMode, RefusesAnEntryThatIsNoLongerTheFileLookedAt) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template = std::string(tmp != nullptr ? tmp : "/tmp") + "/wavedemote-steps.XXXXXX";
    const char* dir = ::mkdtemp(&dir_template[0]);
    ASSERT_NE(dir, nullptr);
    const std::string base(dir);
    const int looked = ::open((base + "/looked").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(looked, 0);
    struct stat looked_status {};
    ASSERT_EQ(::fstat(looked, &looked_status), 0);
    const FileId looked_at{true, static_cast<unsigned long long>(looked_status.st_dev),
                           static_cast<unsigned long long>(looked_status.st_ino)};
    ::close(looked);
    const int temporary = ::open((base + "/temp").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(temporary, 0);

    OutputPlace place;
    place.directory = ::open(dir, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(place.directory, 0);
    std::strcpy(place.name, "out.raw");
    place.temporary[0] = '\0';
    const auto plant_link = [&] {
        return ::symlink("looked", (base + "/out.raw").c_str()) == 0;
    };
    const auto plant_file = [&] {
        const int other = ::open((base + "/out.raw").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        return other >= 0 && ::fchmod(other, 0666) == 0 && ::close(other) == 0;
    };
    for (const auto& [what, plant] :
         {std::make_pair("a link", std::function<bool()>(plant_link)),
          std::make_pair("another file", std::function<bool()>(plant_file))}) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(plant());
        const Reason kept = keep_owner_and_mode(temporary, looked_at, place);
        struct stat status {};
        ASSERT_EQ(::fstat(temporary, &status), 0);
        EXPECT_TRUE(kept.failed());
        EXPECT_EQ(status.st_mode & 07777, 0600u) << "the bits of what is there now were taken";
        ::unlink((base + "/out.raw").c_str());
    }
    // The planted fault's control: the file looked at itself gives its bits.
    ASSERT_EQ(::link((base + "/looked").c_str(), (base + "/out.raw").c_str()), 0);
    EXPECT_FALSE(keep_owner_and_mode(temporary, looked_at, place).failed());
    struct stat status {};
    ASSERT_EQ(::fstat(temporary, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    ::close(temporary);
    ::close(place.directory);
    ::unlink((base + "/temp").c_str());
    ::unlink((base + "/out.raw").c_str());
    ::unlink((base + "/looked").c_str());
    ::rmdir(dir);
}
