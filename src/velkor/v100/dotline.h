// The progress indicator: one background thread per process that writes a short text to
// standard output once a second while a compile runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace velkor::v100::dotline {

class SubInfo {
public:
    static constexpr int IDLE = 0;      // print nothing
    static constexpr int ONCE = 1;      // print the text at the next cycle, then go idle
    static constexpr int CONTINUE = 2;  // print the text every cycle

    struct Info {
        int state = IDLE;
        std::string data;
    };

    SubInfo() = delete;

    // Starts the thread when none runs, then stores state and text under the lock.
    static void set_and_start_info(int state, const std::string& data);
    // Goes idle and closes the row with one line break.
    static void stop_print_info();
    // Stops the thread and waits for it; prints nothing itself.
    static void exit();
    // For a process that is ending: goes idle, ends a row of dots left open with one line
    // break (the process's last message then starts a line of its own), then stops the thread,
    // so no joinable thread reaches process exit and nothing prints after the last message.
    static void shutdown();
    // The body of the indicator thread.
    static void print_dotline();

    // A copy of the shared record (for tests and diagnostics).
    static Info info_snapshot();
    static bool is_running() { return isThreadRuning.load(); }

    // One cycle's length; tests shorten it.
    static std::chrono::milliseconds period;

private:
    static Info info;
    static std::mutex lockId;
    static std::atomic<bool> isThreadRuning;
    static std::thread threadId;
    // Wakes a sleeping cycle early when the thread is told to end.
    static std::mutex sleepLock;
    static std::condition_variable wake;
};

}  // namespace velkor::v100::dotline
