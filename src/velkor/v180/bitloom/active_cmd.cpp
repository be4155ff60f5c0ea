// The activation op-unit kind: Relu (with an upper bound), Sigmoid, Tanh, Selu and two-input PRelu.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/active_cmd.h"
#include "velkor/v180/numkit.h"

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

namespace {

// SELU's scale, and its scale times alpha, as the Selu command carries them.
constexpr double SELU_SCALE = 1.0507009873554805;
constexpr double SELU_SCALE_ALPHA = 1.7580993408473768;

// What one request settles before its first tile.
struct ActiveParams {
    int64_t calc_type_id = 0;
    int64_t cmd_addr = 0;
    int64_t out_addr = 0;
    int64_t data0_addr = 0;
    int64_t data1_addr = 0;
    Format out_format = Format::Fp16;
    Format data0_format = Format::Fp16;
    Format data1_format = Format::Fp16;
    double out_scale = 0;
    double data0_scale = 0;
    double data1_scale = 0;
    int64_t relu_max_value = 0;
    double para = 0;
    double para2 = 0;
    double para3 = 0;
};

int64_t calc_type_id(const std::string& calc_type) {
    if (calc_type == "PRelu") return 0;
    if (calc_type == "Relu") return 1;
    if (calc_type == "Sigmoid") return 2;
    if (calc_type == "Tanh") return 3;
    if (calc_type == "Selu") return 4;
    bug("calc_type {} not supported", calc_type);
}

// The tile's address in an operand and the operand's format code in field `format_field`.
int64_t tile_operand(CmdWriter& cmd, const char* format_field, Format format, int64_t base,
                     int64_t offset) {
    cmd.set(format_field, op_format_code(format, format_field));
    return base + offset * op_format_size(format, format_field);
}

// The cache-clear flags of the request's first command: cache 1 only where input 1 is read.
void set_clear_flags(CmdWriter& cmd, int64_t index, bool two_inputs) {
    const int64_t clear = index == 0 ? 1 : 0;
    if (two_inputs) cmd.set("clr_cache1", clear);
    cmd.set("clr_cache0", clear);
}

std::vector<uint32_t> gen_single_one_cmd(const ActiveParams& p, int64_t index, int64_t offset, int64_t height,
                                         int64_t width, int64_t channel) {
    CmdWriter cmd(ACTIVE_CMD_LIST, p.cmd_addr, index);
    const int64_t data0_addr = tile_operand(cmd, "in0_format", p.data0_format, p.data0_addr, offset);
    const int64_t out_addr = tile_operand(cmd, "out_format", p.out_format, p.out_addr, offset);
    set_clear_flags(cmd, index, false);
    cmd.set("data0_addr", data0_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("active_mode", p.calc_type_id);
    cmd.set("proc_type", 0);
    set_dense_tile(cmd, height, width, channel);
    cmd.set("relu_max_value", p.relu_max_value);
    cmd.set("para", numkit::scalar_float32_to_float16(p.para));
    cmd.set("para2", numkit::scalar_float32_to_float16(p.para2));
    cmd.set("para3", numkit::scalar_float32_to_float16(p.para3));
    cmd.set("out_scale", numkit::float_to_uint(p.out_scale));
    cmd.set("in0_scale", numkit::float_to_uint(p.data0_scale));
    return cmd.take();
}

// PRelu: input 1 holds one slope per element of input 0, walked at the same offsets.
std::vector<uint32_t> gen_binary_one_cmd(const ActiveParams& p, int64_t index, int64_t offset, int64_t height,
                                         int64_t width, int64_t channel) {
    CmdWriter cmd(ACTIVE_CMD_LIST, p.cmd_addr, index);
    const int64_t data0_addr = tile_operand(cmd, "in0_format", p.data0_format, p.data0_addr, offset);
    const int64_t data1_addr = tile_operand(cmd, "in1_format", p.data1_format, p.data1_addr, offset);
    const int64_t out_addr = tile_operand(cmd, "out_format", p.out_format, p.out_addr, offset);
    set_clear_flags(cmd, index, true);
    cmd.set("data0_addr", data0_addr);
    cmd.set("data1_addr", data1_addr);
    cmd.set("out_addr", out_addr);
    cmd.set("active_mode", p.calc_type_id);
    cmd.set("proc_type", 0);
    set_dense_tile(cmd, height, width, channel);
    cmd.set("relu_max_value", p.relu_max_value);
    const int64_t un_out_scale = numkit::float_to_uint(p.out_scale);
    const int64_t un_data0_scale = numkit::float_to_uint(p.data0_scale);
    const int64_t un_data1_scale = numkit::float_to_uint(p.data1_scale);
    cmd.set("out_scale", un_out_scale);
    cmd.set("in0_scale", un_data0_scale);
    cmd.set("in1_scale", un_data1_scale);
    return cmd.take();
}

}  // namespace

CmdResult ActiveCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    ActiveParams p;
    p.cmd_addr = attrs.get_int("cmd_addr");
    p.out_addr = attrs.get_int("out_addr");
    const int64_t length = numkit::get_shape_num(attrs.get_ints("shape"));
    const std::string& calc_type = attrs.get_text("calc_type");
    p.calc_type_id = calc_type_id(calc_type);
    const bool prelu = p.calc_type_id == 0;
    if (prelu) {
        p.data0_addr = attrs.get_int("data0_addr");
        p.data1_addr = attrs.get_int("data1_addr");
        p.out_format = attrs.get_format("out_format");
        p.data0_format = attrs.get_format("data0_format");
        p.data1_format = attrs.get_format("data1_format");
        p.out_scale = attrs.get_double("out_scale");
        p.data0_scale = attrs.get_double("data0_scale");
        p.data1_scale = attrs.get_double("data1_scale");
        p.relu_max_value = attrs.get_int("relu_max_value");
    } else {
        p.data0_addr = attrs.get_int("data_addr");
        p.out_format = attrs.get_format("out_format");
        p.data0_format = attrs.get_format("data_format");
        p.out_scale = attrs.get_double("out_scale");
        p.data0_scale = attrs.get_double("data_scale");
        // Only Relu has an upper bound; the other kinds ignore the key even when it is there.
        if (calc_type == "Relu") p.relu_max_value = attrs.get_int("relu_max_value");
        if (calc_type == "Selu") {
            p.para = SELU_SCALE;
            p.para2 = SELU_SCALE_ALPHA;
            p.para3 = -SELU_SCALE_ALPHA;
        }
    }
    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        return prelu ? gen_binary_one_cmd(p, index, offset, height, width, channel)
                     : gen_single_one_cmd(p, index, offset, height, width, channel);
    };
    return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
}

}  // namespace velkor::v180::bitloom
