// The fully-connected command "fc": a batch of data rows times a tiled weight matrix.
#include "velkor/v180/bitloom/matmul_cmd.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const CmdLayout MATMUL_CMD_LIST = {"fc", 64, MATMUL_INS_NUM, {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"weight_addr", {3, 31, 0}},
    {"out_addr", {4, 31, 0}},
    {"w_total_row", {5, 31, 16}},
    {"w_total_col", {5, 15, 0}},
    {"w_row_loop_num", {6, 31, 24}},
    {"w_col_loop_num", {6, 23, 16}},
    {"w_last_row", {6, 15, 8}},
    {"w_last_col", {6, 7, 0}},
    {"batch", {7, 31, 24}},
    {"add_bias", {7, 23, 23}},
    {"k", {7, 15, 12}},
    {"bias_k", {7, 11, 8}},
    {"data_format", {7, 2, 2}},
    {"weight_format", {7, 1, 1}},
    {"out_format", {7, 0, 0}},
    {"scale_a_q", {8, 31, 16}},
    {"scale_b_q", {8, 15, 0}},
}};

}  // namespace velkor::v180::bitloom
