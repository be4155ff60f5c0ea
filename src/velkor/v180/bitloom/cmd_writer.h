// One command being built: zero words of its layout's length, written field by field through the
// layout's table, with the header filled from the layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// Marks an encoder; holds nothing.
struct BaseCmd {};

class CmdWriter {
public:
    // Command `index` of a run of commands of `layout` that starts at `cmd_addr`: its type code,
    // the full form, the cache cleared on the run's first command (where the layout has the
    // flag), and the address right behind the command as the next one.
    CmdWriter(const CmdLayout& layout, int64_t cmd_addr, int64_t index = 0)
        : layout_(layout), words_(static_cast<size_t>(layout.ins_num), 0) {
        set("op_type", layout.type_id);
        set("next_addr_mode", 0);
        set("addr_mode", 0);
        if (layout.find("clr_cache")) set("clr_cache", index == 0 ? 1 : 0);
        set("next_cmd_addr", cmd_addr + layout.ins_num * numkit::UINT_SIZE * (index + 1));
    }

    void set(std::string_view field, int64_t value) { CmdAssist::set_cmd_domain(layout_, field, value, words_); }
    std::vector<uint32_t> take() { return std::move(words_); }
    // The command as an encoder returns it: its type name and its words.
    CmdResult result() { return {{std::string(layout_.name)}, take()}; }

private:
    const CmdLayout& layout_;
    std::vector<uint32_t> words_;
};

}  // namespace velkor::v180::bitloom
