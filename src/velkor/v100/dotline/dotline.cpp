#include "velkor/v100/dotline.h"

#include <iostream>

namespace velkor::v100::dotline {

SubInfo::Info SubInfo::info;
std::mutex SubInfo::lockId;
std::atomic<bool> SubInfo::isThreadRuning{false};
std::thread SubInfo::threadId;
std::mutex SubInfo::sleepLock;
std::condition_variable SubInfo::wake;
std::chrono::milliseconds SubInfo::period{1000};

void SubInfo::print_dotline() {
    while (true) {
        {
            std::lock_guard<std::mutex> hold(lockId);
            if (info.state == ONCE) {
                info.state = IDLE;
                std::cout << info.data << std::flush;
            } else if (info.state == CONTINUE) {
                std::cout << info.data << std::flush;
            }
        }
        if (!isThreadRuning.load()) return;
        std::unique_lock<std::mutex> sleeping(sleepLock);
        wake.wait_for(sleeping, period, [] { return !isThreadRuning.load(); });
    }
}

void SubInfo::set_and_start_info(int state, const std::string& data) {
    if (!isThreadRuning.load()) {
        if (threadId.joinable()) threadId.join();  // an indicator that ended on its own
        isThreadRuning.store(true);
        threadId = std::thread(&SubInfo::print_dotline);
    }
    std::lock_guard<std::mutex> hold(lockId);
    info.state = state;
    info.data = data;
}

void SubInfo::stop_print_info() {
    {
        std::lock_guard<std::mutex> hold(lockId);
        info.state = IDLE;
    }
    std::cout << "\n";
}

void SubInfo::exit() {
    if (isThreadRuning.load()) {
        {
            std::lock_guard<std::mutex> sleeping(sleepLock);
            isThreadRuning.store(false);
        }
        wake.notify_all();
    }
    if (threadId.joinable()) threadId.join();
}

void SubInfo::shutdown() {
    {
        std::lock_guard<std::mutex> hold(lockId);
        info.state = IDLE;
    }
    exit();
}

SubInfo::Info SubInfo::info_snapshot() {
    std::lock_guard<std::mutex> hold(lockId);
    return info;
}

}  // namespace velkor::v100::dotline

namespace velkor::v100::dotline {
namespace {
// Last line of defence: whatever path ends the process, the indicator thread is joined first.
struct JoinAtExit {
    ~JoinAtExit() { SubInfo::shutdown(); }
} join_at_exit;
}  // namespace
}  // namespace velkor::v100::dotline
