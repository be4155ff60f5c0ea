#include "velkor/tf/logging.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace velkor::tf::logging {

namespace {

std::mutex sink_mutex;

Sink& current_sink() {
    static Sink sink;
    return sink;
}

}  // namespace

void info(const std::string& message) {
    std::lock_guard lock(sink_mutex);
    if (current_sink()) current_sink()(message);
    // One write per line: the progress dots, written from their own thread, must not land
    // between the prefix and the message.
    else std::cerr << ("[INFO] " + message + "\n") << std::flush;
}

ScopedSink::ScopedSink(Sink sink) {
    std::lock_guard lock(sink_mutex);
    previous_ = std::exchange(current_sink(), std::move(sink));
}

ScopedSink::~ScopedSink() {
    std::lock_guard lock(sink_mutex);
    current_sink() = std::move(previous_);
}

}  // namespace velkor::tf::logging
