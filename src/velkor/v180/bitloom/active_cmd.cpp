// The activation op-unit kind: Relu (with an upper bound), Sigmoid, Tanh, Selu and two-input PRelu.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom/active_cmd.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

const OpUnitLayout<ACTIVE_FIELDS> ACTIVE_CMD_LIST;

namespace {

// SELU's scale, and its scale times alpha, as the Selu command carries them.
constexpr double SELU_SCALE = 1.0507009873554805;
constexpr double SELU_SCALE_ALPHA = 1.7580993408473768;

int64_t calc_type_id(const std::string& calc_type) {
    if (calc_type == "PRelu") return 0;
    if (calc_type == "Relu") return 1;
    if (calc_type == "Sigmoid") return 2;
    if (calc_type == "Tanh") return 3;
    if (calc_type == "Selu") return 4;
    bug("calc_type {} not supported", calc_type);
}

// The fields of every tile of a request that do not depend on the tile's operands.
void set_active_fields(CmdWriter<ACTIVE_FIELDS>& cmd, int64_t mode, int64_t relu_max_value, int64_t height, int64_t width,
                       int64_t channel) {
    cmd.set("active_mode", mode);
    cmd.set("proc_type", 0);
    set_dense_tile(cmd, height, width, channel);
    cmd.set("relu_max_value", relu_max_value);
}

}  // namespace

CmdResult ActiveCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext&) const {
    const int64_t cmd_addr = attrs.get_int("cmd_addr");
    const int64_t length = numkit::get_shape_num(attrs.get_ints("shape"));
    const std::string& calc_type = attrs.get_text("calc_type");
    const int64_t mode = calc_type_id(calc_type);

    // PRelu: input 1 holds one slope per element of input 0, walked at the same offsets.
    if (mode == 0) {
        const OpOperand in0(attrs, "data0", "in0_format");
        const OpOperand in1(attrs, "data1", "in1_format");
        const OpOperand out(attrs, "out", "out_format");
        const int64_t relu_max_value = attrs.get_int("relu_max_value");
        auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
            CmdWriter cmd(ACTIVE_CMD_LIST, cmd_addr, index);
            set_two_input_operands(cmd, index, offset, in0, in1, out);
            set_active_fields(cmd, mode, relu_max_value, height, width, channel);
            return cmd.take();
        };
        return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
    }

    const OpOperand in0(attrs, "data", "in0_format");
    const OpOperand out(attrs, "out", "out_format");
    // Only Relu has an upper bound; the other kinds ignore the key even when it is there.
    const int64_t relu_max_value = calc_type == "Relu" ? attrs.get_int("relu_max_value") : 0;
    const bool selu = calc_type == "Selu";
    auto gen_one_cmd = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        CmdWriter cmd(ACTIVE_CMD_LIST, cmd_addr, index);
        cmd.set("clr_cache0", index == 0 ? 1 : 0);  // input 1 is not read
        set_operand<IN0_SLOT>(cmd, in0, offset);
        set_operand<OUT_SLOT>(cmd, out, offset);
        set_active_fields(cmd, mode, relu_max_value, height, width, channel);
        cmd.set("para", numkit::scalar_float32_to_float16(selu ? SELU_SCALE : 0.0));
        cmd.set("para2", numkit::scalar_float32_to_float16(selu ? SELU_SCALE_ALPHA : 0.0));
        cmd.set("para3", numkit::scalar_float32_to_float16(selu ? -SELU_SCALE_ALPHA : 0.0));
        return cmd.take();
    };
    return OPCmd::gen_op_flat_cmd(length, gen_one_cmd);
}

}  // namespace velkor::v180::bitloom
