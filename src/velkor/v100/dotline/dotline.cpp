#include "velkor/v100/dotline.h"

#include <iostream>
#include <memory>
#include <streambuf>
#include <system_error>

#include "velkor/common/error.h"
#include "velkor/common/fileio.h"

namespace velkor::v100::dotline {

namespace {

// Standard output while the indicator runs: anything written by another thread after the
// dots first ends their row, so no message starts on the dots' line; and the dots wait while
// another writer has a line open, so they never land inside a message. One lock makes each
// check and its write one step, since the two threads race from the first cycle.
class RowBreaker : public std::streambuf {
public:
    explicit RowBreaker(std::streambuf* inner) : inner_(inner) {}
    std::streambuf* inner() const { return inner_; }
    static thread_local bool writing_dots;

    // Ends a row of dots that nothing else will end, so that what the process prints next
    // starts a line of its own.
    void end_dots_row() {
        std::lock_guard<std::mutex> hold(lock_);
        if (!dots_open_) return;
        inner_->sputc('\n');
        last_ = '\n';
        dots_open_ = false;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        std::lock_guard<std::mutex> hold(lock_);
        if (!before_write(ch)) return c;
        last_ = ch;
        return inner_->sputc(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= 0) return n;
        std::lock_guard<std::mutex> hold(lock_);
        if (!before_write(s[0])) return n;
        last_ = s[n - 1];
        return inner_->sputn(s, n);
    }
    int sync() override { return inner_->pubsync(); }

private:
    // False when the text must not be written now (dots while a message line is open).
    bool before_write(char first) {
        if (writing_dots) {
            if (!dots_open_ && last_ != '\n') return false;
            dots_open_ = true;
            return true;
        }
        if (dots_open_ && first != '\n') inner_->sputc('\n');
        dots_open_ = false;
        return true;
    }

    std::streambuf* inner_;
    std::mutex lock_;
    bool dots_open_ = false;
    char last_ = '\n';
};

thread_local bool RowBreaker::writing_dots = false;

std::unique_ptr<RowBreaker> row_breaker;

void install_row_breaker() {
    if (row_breaker) return;
    std::cout.flush();
    row_breaker = std::make_unique<RowBreaker>(std::cout.rdbuf());
    std::cout.rdbuf(row_breaker.get());
}

void remove_row_breaker() {
    if (!row_breaker) return;
    std::cout.flush();
    if (std::cout.rdbuf() == row_breaker.get()) std::cout.rdbuf(row_breaker->inner());
    row_breaker.reset();
}

}  // namespace

SubInfo::Info SubInfo::info;
std::mutex SubInfo::lockId;
std::atomic<bool> SubInfo::isThreadRuning{false};
std::thread SubInfo::threadId;
std::mutex SubInfo::sleepLock;
std::condition_variable SubInfo::wake;
std::chrono::milliseconds SubInfo::period{1000};

void SubInfo::print_dotline() {
    // The thread runs while the run's files are named: a fault here must still remove them.
    const SignalStack own_stack;
    RowBreaker::writing_dots = true;
    // The first dot after one period: a compile shorter than that shows none.
    const auto first_dot = std::chrono::steady_clock::now() + period;
    while (true) {
        {
            std::lock_guard<std::mutex> hold(lockId);
            if (info.state == ONCE) {
                info.state = IDLE;
                std::cout << info.data << std::flush;
            } else if (info.state == CONTINUE && std::chrono::steady_clock::now() >= first_dot) {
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
        install_row_breaker();
        try {
            threadId = std::thread(&SubInfo::print_dotline);
        } catch (const std::system_error& e) {
            // No thread to spare (a limit on threads or on memory): the run cannot go on.
            isThreadRuning.store(false);
            remove_row_breaker();
            error("a thread could not start (the progress indicator): {}", e.code().message());
        }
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
    remove_row_breaker();
}

void SubInfo::shutdown() {
    {
        std::lock_guard<std::mutex> hold(lockId);
        info.state = IDLE;
    }
    // Idle under the lock, the thread prints no more dots: the row they left open ends here.
    if (row_breaker) row_breaker->end_dots_row();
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
