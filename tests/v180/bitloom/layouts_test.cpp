// Every command layout: its shape (fields inside the words, no overlap, the common header) and
// golden words packed from the layout's own worked examples.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/compile_probe.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/active_cmd.h"
#include "velkor/v180/bitloom/bn_cmd.h"
#include "velkor/v180/bitloom/control_cmd.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/element_wise_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"
#include "velkor/v180/bitloom/pool_cmd.h"
#include "velkor/v180/bitloom/reduce_cmd.h"

namespace velkor::v180::bitloom {
namespace {

using Words = std::vector<uint32_t>;

struct Layout {
    const char* name;
    const FieldTable& table;
    int64_t ins_num;
    const char* cmd_type;  // the command-type row the kind emits
    size_t fields;         // number of fields the layout lists
};

const Layout kLayouts[] = {
    {"MCU_CMD_LIST", MCU_CMD_LIST, MCU_INS_NUM, "mcu", 7},
    {"TIME_CMD_LIST", TIME_CMD_LIST, TIME_INS_NUM, "time", 5},
    {"MATMUL_CMD_LIST", MATMUL_CMD_LIST, MATMUL_INS_NUM, "fc", 23},
    {"TRANSPOSE_CMD_LIST", TRANSPOSE_CMD_LIST, TRANSPOSE_INS_NUM, "transpose", 15},
    {"CONV2D_CMD_LIST", CONV2D_CMD_LIST, CONV2D_INS_NUM, "conv2d", 37},
    {"DECONV_CMD_LIST", DECONV_CMD_LIST, DECONV_INS_NUM, "deconv", 37},
    {"DS_CONV2D_CMD_LIST", DS_CONV2D_CMD_LIST, DS_CONV2D_INS_NUM, "ds_conv2d", 45},
    {"ELEMENT_WISE_CMD_LIST", ELEMENT_WISE_CMD_LIST, ELEMENT_WISE_INS_NUM, "op", 24},
    {"TENSOR_SCALAR_CMD_LIST", TENSOR_SCALAR_CMD_LIST, TENSOR_SCALAR_INS_NUM, "op", 21},
    {"TENSOR_VECTOR_CMD_LIST", TENSOR_VECTOR_CMD_LIST, TENSOR_VECTOR_INS_NUM, "op", 24},
    {"TENSOR_TENSOR_CMD_LIST", TENSOR_TENSOR_CMD_LIST, TENSOR_TENSOR_INS_NUM, "op", 25},
    {"ACTIVE_CMD_LIST", ACTIVE_CMD_LIST, ACTIVE_INS_NUM, "op", 28},
    {"BN_CMD_LIST", BN_CMD_LIST, BN_INS_NUM, "op", 26},
    {"POOL_CMD_LIST", POOL_CMD_LIST, POOL_INS_NUM, "op", 23},
    {"REDUCE_CMD_LIST", REDUCE_CMD_LIST, REDUCE_INS_NUM, "op", 22},
    {"COPY_CMD_LIST", COPY_CMD_LIST, COPY_INS_NUM, "op", 19},
    {"FILL_CMD_LIST", FILL_CMD_LIST, FILL_INS_NUM, "op", 18},
    {"FP16TOFP32_CMD_LIST", FP16TOFP32_CMD_LIST, FP16TOFP32_INS_NUM, "op", 16},
    {"FP32TOINT16_CMD_LIST", FP32TOINT16_CMD_LIST, FP32TOINT16_INS_NUM, "op", 18},
    {"FP32TOINT8_CMD_LIST", FP32TOINT8_CMD_LIST, FP32TOINT8_INS_NUM, "op", 18},
    {"INT16TOFP32_CMD_LIST", INT16TOFP32_CMD_LIST, INT16TOFP32_INS_NUM, "op", 18},
    {"INT8TOFP32_CMD_LIST", INT8TOFP32_CMD_LIST, INT8TOFP32_INS_NUM, "op", 18},
    {"FP16TOINT16_CMD_LIST", FP16TOINT16_CMD_LIST, FP16TOINT16_INS_NUM, "op", 19},
    {"FP16TOINT8_CMD_LIST", FP16TOINT8_CMD_LIST, FP16TOINT8_INS_NUM, "op", 19},
    {"Int16TOFp16_CMD_LIST", Int16TOFp16_CMD_LIST, Int16TOFp16_INS_NUM, "op", 19},
    {"Int8TOFp16_CMD_LIST", Int8TOFp16_CMD_LIST, Int8TOFp16_INS_NUM, "op", 19},
};

// The word map every op-unit kind follows: one position per field name.
const FieldTable kOpWordMap = {
    {"next_addr_mode", {0, 17, 17}}, {"addr_mode", {0, 16, 16}},     {"clr_cache1", {0, 9, 9}},
    {"clr_cache0", {0, 8, 8}},       {"clr_cache", {0, 8, 8}},       {"op_type", {0, 7, 0}},
    {"next_cmd_addr", {1, 31, 0}},   {"data0_addr", {2, 31, 0}},     {"data_addr", {2, 31, 0}},
    {"data1_addr", {3, 31, 0}},      {"data2_addr", {4, 31, 0}},     {"out_addr", {5, 31, 0}},
    {"out_format", {6, 30, 29}},     {"in0_format", {6, 28, 27}},    {"in_format", {6, 28, 27}},
    {"in1_format", {6, 26, 25}},     {"in2_format", {6, 24, 23}},    {"pool_mode", {6, 22, 22}},
    {"format_proc_mode", {6, 21, 19}}, {"tensor_proc_mode", {6, 18, 15}}, {"tensor_tensor_proc_mode", {6, 14, 13}},
    {"tensor_vector_proc_mode", {6, 12, 11}}, {"reduce_mode", {6, 10, 9}}, {"reduce_axis", {6, 8, 7}},
    {"active_mode", {6, 6, 4}},      {"proc_type", {6, 3, 0}},       {"height", {7, 31, 20}},
    {"width", {7, 19, 8}},           {"channel", {7, 7, 0}},         {"in_c_stride", {8, 31, 16}},
    {"out_c_stride", {8, 15, 0}},    {"in_wc_stride", {9, 23, 0}},   {"out_wc_stride", {10, 23, 0}},
    {"relu_max_value", {11, 27, 24}}, {"pool_height", {11, 23, 20}}, {"pool_width", {11, 19, 16}},
    {"para", {11, 15, 0}},           {"para2", {12, 31, 16}},        {"para3", {12, 15, 0}},
    {"out_scale", {13, 31, 0}},      {"in0_scale", {14, 31, 0}},     {"in_scale", {14, 31, 0}},
    {"in1_scale", {15, 31, 0}},      {"in2_scale", {16, 31, 0}},
};

TEST(Layouts, OpUnitKindsFollowTheOneWordMap) {
    for (const Layout& layout : kLayouts) {
        if (std::string(layout.cmd_type) != "op") continue;
        SCOPED_TRACE(layout.name);
        for (const auto& [name, field] : layout.table) {
            const Field* mapped = kOpWordMap.find(name);
            ASSERT_NE(mapped, nullptr) << name;
            // The float16-to-float32 mode is the one field narrower than the map: bit 19 alone.
            const int end_bit = &layout.table == &FP16TOFP32_CMD_LIST && name == "format_proc_mode" ? 19 : mapped->end_bit;
            EXPECT_EQ(field.word, mapped->word) << name;
            EXPECT_EQ(field.end_bit, end_bit) << name;
            EXPECT_EQ(field.begin_bit, mapped->begin_bit) << name;
        }
    }
}

TEST(Layouts, FieldsFitTheirWordsWithoutOverlap) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        EXPECT_EQ(layout.table.size(), layout.fields);
        EXPECT_EQ(layout.ins_num, CmdAssist::get_cmd_length_by_name(layout.cmd_type));
        std::vector<uint32_t> used(static_cast<size_t>(layout.ins_num), 0);
        std::vector<std::string> names;
        for (const auto& [name, field] : layout.table) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(std::find(names.begin(), names.end(), name) == names.end()) << "duplicate field";
            names.push_back(name);
            ASSERT_GE(field.word, 0);
            ASSERT_LT(field.word, layout.ins_num);
            ASSERT_LE(0, field.begin_bit);
            ASSERT_LE(field.begin_bit, field.end_bit);
            ASSERT_LE(field.end_bit, 31);
            const uint32_t mask = static_cast<uint32_t>(((uint64_t{1} << field.width()) - 1) << field.begin_bit);
            EXPECT_EQ(used[field.word] & mask, 0u) << "overlaps another field";
            used[field.word] |= mask;
        }
        // The common header: the compact flag the chain functions set is the table's own
        // next-address mode, and the type code sits in bits 7..0.
        const struct { const char* name; Field where; } header[] = {
            {"op_type", {0, 7, 0}}, {"addr_mode", {0, 16, 16}}, {"next_addr_mode", {0, 17, 17}},
            {"next_cmd_addr", {1, 31, 0}},
        };
        for (const auto& h : header) {
            const Field* field = layout.table.find(h.name);
            ASSERT_NE(field, nullptr) << h.name;
            EXPECT_EQ(field->word, h.where.word) << h.name;
            EXPECT_EQ(field->end_bit, h.where.end_bit) << h.name;
            EXPECT_EQ(field->begin_bit, h.where.begin_bit) << h.name;
        }
    }
}

// An encoder names a field through a handle of its writer's layout, found when compiling: a
// misspelled name, or a field of another layout, is no handle, so the encoder does not build.
template <const auto& Fields, velkor::testing::LiteralText Name>
concept NamesHandle =
    requires { typename velkor::testing::ConstantProbe<(typename CmdWriter<Fields>::Handle(Name.text), 0)>; };

static_assert(NamesHandle<ACTIVE_FIELDS, "relu_max_value">);
static_assert(!NamesHandle<ACTIVE_FIELDS, "relu_max_valu">);
static_assert(NamesHandle<ACTIVE_FIELDS, "next_addr_mode">, "the shared opening rows are the layout's own");
static_assert(NamesHandle<ACTIVE_FIELDS, "out_wc_stride">, "so are the shared tile rows");
static_assert(!NamesHandle<ACTIVE_FIELDS, "clr_cache">, "its cache flag is split in two");
static_assert(NamesHandle<POOL_FIELDS, "clr_cache">);
static_assert(!NamesHandle<POOL_FIELDS, "in0_format">);
static_assert(!NamesHandle<FP16TOFP32_FIELDS, "in_scale">, "float16 to float32 has no scales");
static_assert(NamesHandle<FP32TOINT16_FIELDS, "in_scale">);
static_assert(!NamesHandle<TIME_FIELDS, "clr_cache">);
static_assert(NamesHandle<CONV2D_FIELDS, "padding_right">);
static_assert(!NamesHandle<CONV2D_FIELDS, "padding_rigth">);

// Packs `values` into a zero command of `layout` and checks the words; decoding gives the
// values back.
void expect_packed(const FieldTable& table, int64_t ins_num,
                   const std::vector<std::pair<std::string, int64_t>>& values, const Words& expected) {
    Words cmd(static_cast<size_t>(ins_num), 0);
    for (const auto& [name, value] : values) CmdAssist::set_cmd_domain(table, name, value, cmd);
    EXPECT_EQ(cmd, expected);
    for (const auto& [name, value] : decode_cmd(table, cmd)) {
        int64_t written = 0;
        for (const auto& [set_name, set_value] : values)
            if (set_name == name) written = set_value;
        EXPECT_EQ(value, static_cast<uint32_t>(written)) << name;
    }
}

// Word 0 of each MAC-array and transpose kind as its encoder writes it, and in the compact form.
TEST(Layouts, HeaderWordOfEveryKind) {
    const struct {
        const char* name;
        const FieldTable& table;
        int64_t ins_num;
        int64_t type_id;
        int64_t clr_cache;
        uint32_t word0;
    } cases[] = {
        {"fc", MATMUL_CMD_LIST, MATMUL_INS_NUM, 64, 1, 0x140},
        {"conv2d", CONV2D_CMD_LIST, CONV2D_INS_NUM, 65, 1, 0x141},
        {"ds_conv2d", DS_CONV2D_CMD_LIST, DS_CONV2D_INS_NUM, 66, 1, 0x142},
        {"transpose", TRANSPOSE_CMD_LIST, TRANSPOSE_INS_NUM, 67, 1, 0x143},
        {"deconv", DECONV_CMD_LIST, DECONV_INS_NUM, 68, 1, 0x144},
        {"mcu", MCU_CMD_LIST, MCU_INS_NUM, 2, 1, 0x102},
        {"op", COPY_CMD_LIST, COPY_INS_NUM, 1, 1, 0x101},
        {"op", FILL_CMD_LIST, FILL_INS_NUM, 1, 0, 0x001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Words cmd(static_cast<size_t>(c.ins_num), 0);
        CmdAssist::set_cmd_domain(c.table, "op_type", c.type_id, cmd);
        CmdAssist::set_cmd_domain(c.table, "clr_cache", c.clr_cache, cmd);
        CmdAssist::set_cmd_domain(c.table, "next_cmd_addr", 0x20000000 + 4 * c.ins_num, cmd);
        EXPECT_EQ(cmd[0], c.word0);
        EXPECT_EQ(CmdAssist::get_cmd_name_by_id(c.type_id), c.name);
        const Words compact = remove_next_addr(cmd);
        EXPECT_EQ(compact.size(), cmd.size() - 1);
        EXPECT_EQ(compact[0], c.word0 | 0x20000);
        EXPECT_EQ(CmdAssist::get_cmd_domain(c.table, "next_addr_mode", compact), 1u);
    }
}

TEST(Layouts, MacArrayGoldenWords) {
    // fc: int8 data and weights, int16 output; a 49-row weight in tiles of 16 rows.
    expect_packed(MATMUL_CMD_LIST, MATMUL_INS_NUM,
                  {{"op_type", 64}, {"clr_cache", 1}, {"next_cmd_addr", 0x20000024}, {"data_addr", 0x10000000},
                   {"weight_addr", 0x60000000}, {"out_addr", 0x10000100}, {"w_total_row", 49}, {"w_total_col", 1},
                   {"w_row_loop_num", 4}, {"w_col_loop_num", 1}, {"w_last_row", 1}, {"w_last_col", 1}, {"batch", 255},
                   {"add_bias", 1}, {"k", 15}, {"bias_k", 3}, {"data_format", 1}, {"weight_format", 1},
                   {"out_format", 0}, {"scale_a_q", 0xFFFF}, {"scale_b_q", 0x1234}},
                  {0x140, 0x20000024, 0x10000000, 0x60000000, 0x10000100, 0x00310001, 0x04010101, 0xFF80F306,
                   0xFFFF1234});
    // transpose of int8 data: bit 31 of word 5.
    expect_packed(TRANSPOSE_CMD_LIST, TRANSPOSE_INS_NUM,
                  {{"op_type", 67}, {"clr_cache", 1}, {"next_cmd_addr", 28}, {"data_addr", 0x10000000},
                   {"out_addr", 0x10000400}, {"row_loop_num", 3}, {"col_loop_num", 3}, {"data_format", 1},
                   {"batch", 2}, {"last_row", 6}, {"last_col", 1}, {"total_row", 70}, {"total_col", 33}},
                  {0x143, 28, 0x10000000, 0x10000400, 0x00030003, 0x80020601, 0x00460021});
    // conv2d: a 1x1 filter, stride and dilation 1, no padding; int16 input, int8 filter and output.
    expect_packed(CONV2D_CMD_LIST, CONV2D_INS_NUM,
                  {{"op_type", 65}, {"clr_cache", 1}, {"next_cmd_addr", 48}, {"in_channel", 17}, {"out_channel", 32},
                   {"w_row_loop_num", 2}, {"w_col_loop_num", 1}, {"w_last_row", 1}, {"w_last_col", 32},
                   {"data_height", 7}, {"data_width", 9}, {"batch", 1}, {"data_format", 0}, {"weight_format", 1},
                   {"out_format", 1}, {"dilation_height", 1}, {"dilation_width", 1}, {"filter_height", 1},
                   {"filter_width", 1}, {"stride_height", 1}, {"stride_width", 1}, {"out_height", 7},
                   {"out_width", 9}},
                  {0x141, 48, 0, 0, 0, 0x00110020, 0x02010120, 0x00070009, 0x01031111, 0x11000000, 0x00070009, 0});
    // deconv: the same layout under its own type code; a 3x3 filter with padding 1 all round.
    expect_packed(DECONV_CMD_LIST, DECONV_INS_NUM,
                  {{"op_type", 68}, {"clr_cache", 1}, {"filter_height", 3}, {"filter_width", 3},
                   {"padding_top", 1}, {"padding_bottom", 1}, {"padding_left", 1}, {"padding_right", 1},
                   {"stride_height", 2}, {"stride_width", 2}, {"k", 4}, {"bias_k", 5}},
                  {0x144, 0, 0, 0, 0, 0, 0, 0, 0x00000033, 0x22451111, 0, 0});
    // ds_conv2d: all int8, a 6x6 plane padded by 1, 16-row tiles of a 3x3 filter at stride 1.
    expect_packed(DS_CONV2D_CMD_LIST, DS_CONV2D_INS_NUM,
                  {{"op_type", 66}, {"clr_cache", 1}, {"next_cmd_addr", 56}, {"in_unit_height", 16},
                   {"in_unit_width", 16}, {"in_last_height", 8}, {"in_last_width", 8}, {"out_unit_height", 14},
                   {"out_unit_width", 14}, {"out_last_height", 6}, {"out_last_width", 6},
                   {"in_stride_unit_height", 14}, {"in_stride_unit_width", 14}, {"out_stride_unit_height", 14},
                   {"out_stride_unit_width", 14}, {"in_height", 8}, {"in_width", 8}, {"add_bias", 1},
                   {"data_format", 1}, {"weight_format", 1}, {"out_format", 1}, {"batch", 1}, {"channel", 8},
                   {"out_height", 6}, {"out_width", 6}, {"k", 2}, {"bias_k", 1}, {"multi_channel", 2},
                   {"filter_height", 3}, {"filter_width", 3}, {"stride_height", 1}, {"stride_width", 1},
                   {"height_loop_num", 1}, {"width_loop_num", 1}, {"padding_right", 1}, {"padding_left", 2},
                   {"padding_bottom", 3}, {"padding_top", 4}, {"scale_a_q", 0x100}, {"scale_b_q", 0x80}},
                  {0x142, 56, 0, 0, 0, 0x10100808, 0x0E0E0606, 0x0E0E0E0E, 0x00080008, 0x87010008, 0x00060006,
                   0x21023311, 0x01011234, 0x01000080});
}

TEST(Layouts, OpUnitGoldenWords) {
    // tensor-scalar "Maximum" (mode 7) on int16 data: proc_type 6 and the scalar in para.
    expect_packed(TENSOR_SCALAR_CMD_LIST, TENSOR_SCALAR_INS_NUM,
                  {{"op_type", 1}, {"clr_cache", 1}, {"next_cmd_addr", 68}, {"data_addr", 0x10000000},
                   {"out_addr", 0x10000080}, {"out_format", 2}, {"in_format", 2}, {"tensor_proc_mode", 7},
                   {"proc_type", 6}, {"height", 1}, {"width", 2}, {"channel", 64}, {"in_c_stride", 64},
                   {"out_c_stride", 64}, {"in_wc_stride", 128}, {"out_wc_stride", 128}, {"para", 0x3C00},
                   {"out_scale", 0x3F800000}, {"in_scale", 0x3F000000}},
                  {0x101, 68, 0x10000000, 0, 0, 0x10000080, 0x50038006, 0x00100240, 0x00400040, 128, 128, 0x3C00, 0,
                   0x3F800000, 0x3F000000, 0, 0});
    // activation "Relu" capped at 6 (Relu6) and pooling "AvgPool" 2x2 with its half-precision area.
    expect_packed(ACTIVE_CMD_LIST, ACTIVE_INS_NUM,
                  {{"op_type", 1}, {"clr_cache0", 1}, {"active_mode", 1}, {"proc_type", 0}, {"relu_max_value", 6}},
                  {0x101, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0x06000000, 0, 0, 0, 0, 0});
    expect_packed(POOL_CMD_LIST, POOL_INS_NUM,
                  {{"op_type", 1}, {"pool_mode", 1}, {"proc_type", 1}, {"pool_height", 2}, {"pool_width", 2},
                   {"para", 0x4400}},
                  {1, 0, 0, 0, 0, 0, 0x00400001, 0, 0, 0, 0, 0x00224400, 0, 0, 0, 0, 0});
    // batch norm: three inputs, both cache-clear flags; reduction "Max" along the width.
    expect_packed(BN_CMD_LIST, BN_INS_NUM,
                  {{"op_type", 1}, {"clr_cache0", 1}, {"clr_cache1", 1}, {"data2_addr", 0x60000010},
                   {"in2_format", 2}, {"proc_type", 8}, {"in2_scale", 0x40000000}},
                  {0x301, 0, 0, 0, 0x60000010, 0, 0x01000008, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40000000});
    expect_packed(REDUCE_CMD_LIST, REDUCE_INS_NUM,
                  {{"op_type", 1}, {"reduce_mode", 1}, {"reduce_axis", 1}, {"proc_type", 3}, {"para", 0x4700}},
                  {1, 0, 0, 0, 0, 0, 0x00000283, 0, 0, 0, 0, 0x4700, 0, 0, 0, 0, 0});
    // element-wise "Sub", tensor-vector "Div" and the reversed tensor-scalar reading the scalar.
    expect_packed(ELEMENT_WISE_CMD_LIST, ELEMENT_WISE_INS_NUM,
                  {{"op_type", 1}, {"clr_cache0", 1}, {"clr_cache1", 1}, {"in0_format", 1}, {"in1_format", 2},
                   {"out_format", 0}, {"tensor_tensor_proc_mode", 1}, {"proc_type", 5}, {"in1_scale", 0x3E800000}},
                  {0x301, 0, 0, 0, 0, 0, 0x0C002005, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E800000, 0});
    expect_packed(TENSOR_VECTOR_CMD_LIST, TENSOR_VECTOR_INS_NUM,
                  {{"op_type", 1}, {"tensor_vector_proc_mode", 3}, {"proc_type", 4}},
                  {1, 0, 0, 0, 0, 0, 0x00001804, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    expect_packed(TENSOR_TENSOR_CMD_LIST, TENSOR_TENSOR_INS_NUM,
                  {{"op_type", 1}, {"data0_addr", 0x80000000}, {"tensor_tensor_proc_mode", 3}, {"proc_type", 5},
                   {"para", 0x3C00}},
                  {1, 0, 0x80000000, 0, 0, 0, 0x00006005, 0, 0, 0, 0, 0x3C00, 0, 0, 0, 0, 0});
}

TEST(Layouts, McuAndTimeGoldenWords) {
    expect_packed(MCU_CMD_LIST, MCU_INS_NUM,
                  {{"op_type", 2}, {"clr_cache", 1}, {"next_cmd_addr", 0x50}, {"struct_addr", 0x120}, {"sub_id", 0xFFFF}},
                  {0x102, 0x50, 0x120, 0xFFFF});
    expect_packed(TIME_CMD_LIST, TIME_INS_NUM, {{"op_type", 3}, {"next_cmd_addr", 12}, {"time_id", 0x1005}},
                  {3, 12, 0x1005});
}

}  // namespace
}  // namespace velkor::v180::bitloom
