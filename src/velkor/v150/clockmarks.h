// Time-measurement cursors: an op's commands wrapped in a begin and an end time command, and
// the table that matches cursor ids with op names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velkor/v180/bitloom.h"

namespace velkor::v150::clockmarks {

class TimeManager {
public:
    static constexpr int64_t BEGIN_CURSOR_BASE = 4096;
    static constexpr int64_t END_CURSOR_BASE = 8192;

    // `cmd` between a begin and an end time command (both full form, built for address 0),
    // and `name` registered under the next id. A cursor id that does not fit its field stops
    // the compile with nothing registered.
    std::vector<uint32_t> insert_time_cursor(const std::vector<uint32_t>& cmd, const std::string& name,
                                             const v180::bitloom::EncoderContext& ctx);

    // Prints "TIME_ID: OP_NAME" and one "<id right-aligned in 7>: <name>" line per wrapped op.
    void dump_ops() const;
    std::string time_table() const;

    // Id -> op name, in the order of wrapping.
    const std::vector<std::pair<int64_t, std::string>>& time_ops() const { return time_ops_; }

private:
    void register_op(const std::string& name);

    std::vector<std::pair<int64_t, std::string>> time_ops_;
    int64_t id_ = 1;
};

}  // namespace velkor::v150::clockmarks
