// Reading back the bandwidth report that `velkor run` prints with BANDWIDTH_REPORT.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velkor::testing {

using Regions = std::map<std::string, int64_t>;

struct BandwidthTables {
    std::vector<std::vector<std::string>> cmds;  // per command: cmd, op, estimate, read, write
    Regions read, write;                         // the totals table, "total" included
    int64_t not_estimated = 0;                   // commands the model has no estimate for
};

// "DATA 10, WEIGHT 4" -> {DATA: 10, WEIGHT: 4}
Regions region_bytes(const std::string& text);

// The rows of the per-command and per-region tables, and the count of the commands without an
// estimate.
BandwidthTables parse_bandwidth_report(const std::string& output);

}  // namespace velkor::testing
