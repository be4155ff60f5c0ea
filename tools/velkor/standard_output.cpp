#include "standard_output.h"

#include <cerrno>
#include <iostream>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "velkor/common/fileio.h"

namespace velkor::tools {

namespace {
// Written out in pieces this large, or at a flush.
constexpr size_t kPendingLimit = size_t{64} << 10;

// Holds descriptor `fd` on /dev/null, so that no file opened later takes its number.
void hold_on_null(int fd) {
    const int held = ::open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
    }
}
}  // namespace

StandardOutput::StandardOutput() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) closed_from_start_ = true;
        hold_on_null(fd);
    }
    lines_ = !closed_from_start_ && ::isatty(STDOUT_FILENO);
    replaced_ = std::cout.rdbuf(this);
}

StandardOutput::~StandardOutput() {
    sync();
    std::cout.rdbuf(replaced_);
}

std::streambuf::int_type StandardOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    take(&ch, 1);
    return c;
}

std::streamsize StandardOutput::xsputn(const char* s, std::streamsize n) {
    if (n > 0) take(s, static_cast<size_t>(n));
    return n;
}

int StandardOutput::sync() {
    std::lock_guard<std::mutex> hold(lock_);
    write_pending();
    return fault_ ? -1 : 0;
}

int StandardOutput::fault() {
    std::lock_guard<std::mutex> hold(lock_);
    write_pending();
    return fault_;
}

int StandardOutput::close(std::string_view last) {
    std::lock_guard<std::mutex> hold(lock_);
    write_pending();
    if (!last.empty() && closed_from_start_ && !fault_) fault_ = EBADF;
    write_bytes(last.data(), last.size());
    if (!closed_ && !closed_from_start_) {
        if (::close(STDOUT_FILENO) != 0 && !fault_) fault_ = errno;
        hold_on_null(STDOUT_FILENO);
    }
    closed_ = true;
    return fault_;
}

void StandardOutput::take(const char* s, size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    // Once a write failed, the rest would only fail the same way.
    if (closed_from_start_ && !fault_) fault_ = EBADF;
    if (fault_ || closed_) return;
    try {
        pending_.append(s, n);
    } catch (const std::bad_alloc&) {
        // No room to hold it: written at once, as the message that memory ran out must be.
        write_pending();
        write_bytes(s, n);
        return;
    }
    if (pending_.size() >= kPendingLimit || (lines_ && std::string_view(s, n).find('\n') != std::string_view::npos))
        write_pending();
}

void StandardOutput::write_pending() {
    write_bytes(pending_.data(), pending_.size());
    pending_.clear();
}

void StandardOutput::write_bytes(const char* s, size_t n) {
    size_t done = 0;
    while (!fault_ && !closed_ && done < n) {
        const ssize_t written = ::write(STDOUT_FILENO, s + done, n - done);
        // A signal that waits for the files ends the process rather than wait for a reader.
        if (written < 0 && errno == EINTR && !SignalsHeld::signal_waiting()) continue;
        if (written < 0) fault_ = errno;
        else done += static_cast<size_t>(written);
    }
}

}  // namespace velkor::tools
