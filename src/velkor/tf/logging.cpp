#include "velkor/tf/logging.h"

#include <utility>

namespace velkor::tf {

namespace {
LogSink& info_sink() {
    static LogSink sink;
    return sink;
}
}  // namespace

void log_info(const std::string& message) {
    if (info_sink()) info_sink()(message);
}

LogSink set_info_log(LogSink sink) { return std::exchange(info_sink(), std::move(sink)); }

}  // namespace velkor::tf
