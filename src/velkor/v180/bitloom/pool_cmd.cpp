// The pooling op-unit kind: max and average pooling over windows that step by their own size.
#include "velkor/v180/bitloom/pool_cmd.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const CmdLayout POOL_CMD_LIST = op_unit_layout({
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in_format", {6, 28, 27}},
    {"pool_mode", {6, 22, 22}},
    {"proc_type", {6, 3, 0}},
    {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},
    {"channel", {7, 7, 0}},
    {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},
    {"in_wc_stride", {9, 23, 0}},
    {"out_wc_stride", {10, 23, 0}},
    {"pool_height", {11, 23, 20}},
    {"pool_width", {11, 19, 16}},
    {"para", {11, 15, 0}},
    {"out_scale", {13, 31, 0}},
    {"in_scale", {14, 31, 0}},
});

}  // namespace velkor::v180::bitloom
