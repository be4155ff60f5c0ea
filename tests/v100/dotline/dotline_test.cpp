#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v100/dotline.h"

namespace velkor::v100::dotline {
namespace {

using namespace std::chrono_literals;

class Indicator : public ::testing::Test {
protected:
    void SetUp() override {
        SubInfo::exit();
        SubInfo::period = 100ms;
    }
    void TearDown() override {
        SubInfo::shutdown();
        SubInfo::period = 1000ms;
    }
};

TEST_F(Indicator, ExitAndStopBeforeAnyStart) {
    ::testing::internal::CaptureStdout();
    SubInfo::exit();
    EXPECT_FALSE(SubInfo::is_running());
    SubInfo::stop_print_info();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
    EXPECT_EQ(SubInfo::info_snapshot().state, SubInfo::IDLE);
    EXPECT_FALSE(SubInfo::is_running());
}

TEST_F(Indicator, DotsThenOneLineBreakThenNothing) {
    ::testing::internal::CaptureStdout();
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    std::this_thread::sleep_for(350ms);
    SubInfo::stop_print_info();
    const auto started = std::chrono::steady_clock::now();
    SubInfo::exit();
    // Exit does not wait out the dots' period; the bound is loose for loaded machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    std::this_thread::sleep_for(150ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A loaded machine prints fewer dots in the same time, never more.
    ASSERT_GE(out.size(), 2u);
    EXPECT_LE(out.size(), 6u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find_first_not_of('.'), out.size() - 1);
    EXPECT_FALSE(SubInfo::is_running());
}

TEST_F(Indicator, OnceWritesOnceAndRestartsAfterExit) {
    ::testing::internal::CaptureStdout();
    SubInfo::set_and_start_info(SubInfo::ONCE, "abc");
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(SubInfo::info_snapshot().state, SubInfo::IDLE);
    SubInfo::set_and_start_info(7, "x");  // an unknown state prints nothing
    std::this_thread::sleep_for(250ms);
    SubInfo::exit();
    SubInfo::exit();  // the second call returns at once
    SubInfo::set_and_start_info(SubInfo::ONCE, "!");
    EXPECT_TRUE(SubInfo::is_running());
    std::this_thread::sleep_for(250ms);
    SubInfo::shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc!\n");
}

TEST_F(Indicator, NoDotBeforeOnePeriod) {
    SubInfo::period = 10s;
    ::testing::internal::CaptureStdout();
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    std::this_thread::sleep_for(50ms);  // the thread has looked at the state
    SubInfo::shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find('.'), std::string::npos);
}

TEST_F(Indicator, AMessageAfterTheDotsStartsOnItsOwnLine) {
    ::testing::internal::CaptureStdout();
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    std::this_thread::sleep_for(250ms);
    SubInfo::set_and_start_info(SubInfo::IDLE, ".");
    std::cout << "[ERROR] one\n" << std::flush;
    std::cout << "\n" << std::flush;  // a line already ended gets no second break
    SubInfo::set_and_start_info(SubInfo::ONCE, ".");
    std::this_thread::sleep_for(150ms);
    std::cout << "\nafter" << std::flush;
    SubInfo::shutdown();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const size_t first = out.find_first_not_of('.');
    ASSERT_GT(first, 0u) << out;
    EXPECT_EQ(out.substr(first), "\n[ERROR] one\n\n.\nafter");
}

TEST_F(Indicator, DotsWaitWhileAMessageLineIsOpen) {
    ::testing::internal::CaptureStdout();
    SubInfo::set_and_start_info(SubInfo::IDLE, ".");
    std::cout << "[ERROR] two" << std::flush;
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    std::this_thread::sleep_for(250ms);
    std::cout << " ends here\n" << std::flush;
    std::this_thread::sleep_for(150ms);
    SubInfo::shutdown();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.rfind("[ERROR] two ends here\n", 0), 0u) << out;
    EXPECT_GT(out.size(), std::string("[ERROR] two ends here\n").size()) << "the dots resume after the line";
}

// A process that ends on an error prints its message after shutdown: the row of dots ends
// first, and nothing follows.
TEST_F(Indicator, ShutdownEndsTheRowAndPrintsNothingMore) {
    ::testing::internal::CaptureStdout();
    SubInfo::set_and_start_info(SubInfo::CONTINUE, "x");
    std::this_thread::sleep_for(150ms);
    SubInfo::shutdown();
    std::cout << "[ERROR] last\n" << std::flush;
    std::this_thread::sleep_for(150ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const size_t first = out.find_first_not_of('x');
    ASSERT_GT(first, 0u) << out;
    EXPECT_EQ(out.substr(first), "\n[ERROR] last\n");
    EXPECT_FALSE(SubInfo::is_running());
}

// A thread that cannot start (no room for its stack) stops the run with an error that says so,
// and leaves no indicator half started. Run in a child whose address space ends a little past
// what it holds.
TEST_F(Indicator, AThreadThatCannotStartIsAnError) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "the sanitizers start threads their own way, in terabytes of address space";
#endif
    const pid_t child = fork();
    if (child == 0) {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        const uint64_t bytes = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + (uint64_t{2} << 20);
        const rlimit small{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &small) != 0) _exit(3);
        // The stacks of threads that ended are kept for new ones: threads that wait take them all.
        std::promise<void> never;
        const std::shared_future<void> wait = never.get_future().share();
        std::vector<std::thread> holders;
        try {
            for (int i = 0; i < 1000; ++i) holders.emplace_back([wait] { wait.wait(); });
        } catch (const std::system_error&) {
        }
        try {
            SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
        } catch (const Error& e) {
            _exit(std::string(e.what()) == "[ERROR] a thread could not start (the progress indicator): Resource temporarily unavailable" &&
                          !SubInfo::is_running()
                      ? 0
                      : 1);
        } catch (...) {
            _exit(2);
        }
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: another exception, 3: no limit, 4: the thread started";
}

}  // namespace
}  // namespace velkor::v100::dotline
