// The activation op-unit kind: Relu (with an upper bound), Sigmoid, Tanh, Selu and two-input PRelu.
#include "velkor/v180/bitloom/active_cmd.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const CmdLayout ACTIVE_CMD_LIST = op_unit_layout({
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache1", {0, 9, 9}},
    {"clr_cache0", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data0_addr", {2, 31, 0}},
    {"data1_addr", {3, 31, 0}},
    {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},
    {"in0_format", {6, 28, 27}},
    {"in1_format", {6, 26, 25}},
    {"active_mode", {6, 6, 4}},
    {"proc_type", {6, 3, 0}},
    {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},
    {"channel", {7, 7, 0}},
    {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},
    {"in_wc_stride", {9, 23, 0}},
    {"out_wc_stride", {10, 23, 0}},
    {"relu_max_value", {11, 27, 24}},
    {"para", {11, 15, 0}},
    {"para2", {12, 31, 16}},
    {"para3", {12, 15, 0}},
    {"out_scale", {13, 31, 0}},
    {"in0_scale", {14, 31, 0}},
    {"in1_scale", {15, 31, 0}},
});

}  // namespace velkor::v180::bitloom
