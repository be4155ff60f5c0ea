// The graph stand-in's log: notices of the graph passes (a node left as it was, and why), apart
// from the reports on standard output. Lines go to standard error unless a sink is installed.
#pragma once

#include <functional>
#include <string>

namespace velkor::tf::logging {

void info(const std::string& message);

using Sink = std::function<void(const std::string& message)>;

// Sends the log lines to `sink` for a scope (tests read them), then restores the previous sink.
class ScopedSink {
public:
    explicit ScopedSink(Sink sink);
    ~ScopedSink();
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    Sink previous_;
};

}  // namespace velkor::tf::logging
