// One command being built: zero words of the kind's length, written field by field through the
// kind's table.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/v180/bitloom.h"

namespace velkor::v180::bitloom {

class CmdWriter {
public:
    CmdWriter(const FieldTable& table, int64_t ins_num) : table_(table), words_(static_cast<size_t>(ins_num), 0) {}

    void set(std::string_view field, int64_t value) { CmdAssist::set_cmd_domain(table_, field, value, words_); }
    std::vector<uint32_t> take() { return std::move(words_); }

private:
    const FieldTable& table_;
    std::vector<uint32_t> words_;
};

}  // namespace velkor::v180::bitloom
