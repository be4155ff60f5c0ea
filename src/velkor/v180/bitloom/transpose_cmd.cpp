// The transpose command: a batch of row-major matrices, each transposed.
#include "velkor/v180/bitloom/encoders.h"

namespace velkor::v180::bitloom {

// name -> {word, high bit, low bit}
const FieldTable TRANSPOSE_CMD_LIST = {
    {"next_addr_mode", {0, 17, 17}},
    {"addr_mode", {0, 16, 16}},
    {"clr_cache", {0, 8, 8}},
    {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},
    {"data_addr", {2, 31, 0}},
    {"out_addr", {3, 31, 0}},
    {"row_loop_num", {4, 31, 16}},
    {"col_loop_num", {4, 15, 0}},
    {"data_format", {5, 31, 31}},
    {"batch", {5, 23, 16}},
    {"last_row", {5, 15, 8}},
    {"last_col", {5, 7, 0}},
    {"total_row", {6, 31, 16}},
    {"total_col", {6, 15, 0}},
};

}  // namespace velkor::v180::bitloom
