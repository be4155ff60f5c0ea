#include "support/bandwidth_report.h"

#include <regex>
#include <sstream>

namespace velkor::testing {

namespace {

std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> out;
    std::stringstream in(row);
    std::string cell;
    std::getline(in, cell, '|');  // before the first rule
    while (std::getline(in, cell, '|')) {
        const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
        out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return out;
}

}  // namespace

Regions region_bytes(const std::string& text) {
    Regions regions;
    std::stringstream in(text);
    std::string region;
    int64_t bytes = 0;
    while (in >> region >> bytes) {
        regions[region] += bytes;
        in.ignore(1, ',');
    }
    return regions;
}

BandwidthTables parse_bandwidth_report(const std::string& output) {
    BandwidthTables report;
    std::stringstream in(output);
    std::string line;
    int table = 0;
    static const std::regex not_estimated(R"(^No bandwidth estimate for (\d+) command)");
    while (std::getline(in, line)) {
        if (std::smatch m; std::regex_search(line, m, not_estimated)) report.not_estimated = std::stoll(m[1]);
        if (line.find("Estimated bandwidth per command") != std::string::npos) table = 1;
        if (line.find("Estimated bandwidth per memory region") != std::string::npos) table = 2;
        if (line.rfind("| ", 0) != 0) {
            if (table && line.rfind("+", 0) != 0 && line.find("Estimated") == std::string::npos) table = 0;
            continue;
        }
        const auto row = cells(line);
        if (row[0] == "cmd" || row[0] == "region") continue;
        if (table == 1) report.cmds.push_back(row);
        if (table == 2) {
            report.read[row[0]] = std::stoll(row[1]);
            report.write[row[0]] = std::stoll(row[2]);
        }
    }
    return report;
}

}  // namespace velkor::testing
