// Standard output of the command line, written so that a command can tell whether it arrived.
#pragma once

#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace velkor::tools {

// Stands under std::cout while it lives, and keeps the error of the first write that failed:
// a report lost on a full device or a closed descriptor makes the command fail, not succeed.
// Descriptors 0 to 2 found closed are held on /dev/null, so that no file the command opens
// takes their number and receives what was meant for them.
class StandardOutput : public std::streambuf {
public:
    StandardOutput();
    ~StandardOutput() override;
    StandardOutput(const StandardOutput&) = delete;
    StandardOutput& operator=(const StandardOutput&) = delete;

    // Writes out what is pending; the errno of the first failed write so far, or 0.
    int fault();
    // The same, then closes the descriptor, whose close may report the last of the errors;
    // what is written after it is dropped. `last`, the run's last words, goes after what is
    // pending in a write of its own: a reader sees it whole or not at all (on a pipe, up to 4 KiB).
    // A write that a signal interrupts while it waits (SignalsHeld) gives up, with EINTR.
    int close(std::string_view last = {});

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void take(const char* s, size_t n);
    void write_pending();
    void write_bytes(const char* s, size_t n);

    std::streambuf* replaced_;
    std::mutex lock_;
    std::string pending_;
    bool lines_ = false;            // a terminal is shown each line as it ends
    bool closed_from_start_ = false;
    bool closed_ = false;
    int fault_ = 0;
};

}  // namespace velkor::tools
