// TensorFlow's log as the graph passes write to it. Info messages reach no output unless a sink
// takes them: TensorFlow's default verbosity hides them as well, and the passes use them for
// routine reasons (why a pattern did not match) that would only crowd the compile's output.
#pragma once

#include <functional>
#include <string>

namespace velkor::tf {

using LogSink = std::function<void(const std::string&)>;

void log_info(const std::string& message);

// Installs the receiver of info messages and returns the one it replaces (empty: dropped).
LogSink set_info_log(LogSink sink);

}  // namespace velkor::tf
