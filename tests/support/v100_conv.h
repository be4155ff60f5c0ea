// Fixture graphs of the v100 window ops (convolutions, pools): inputs of given shapes, placed in
// an area, feeding one op of the class under test, and the stand-in's kernels as references.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/v100_ops.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing::v100 {

// The attributes of a window op: padding, strides, data format, and a pool's ksize.
inline AttrMap window_attrs(const std::string& padding, const std::vector<int64_t>& strides, const std::string& format,
                            const std::vector<int64_t>& ksize = {}) {
    AttrMap attrs;
    attrs["padding"].set_s(padding);
    for (int64_t s : strides) attrs["strides"].mutable_list()->add_i(s);
    attrs["data_format"].set_s(format);
    for (int64_t k : ksize) attrs["ksize"].mutable_list()->add_i(k);
    return attrs;
}

// A plain convolution whose dilation a test sets, as the merged dilated convolution does.
class DilatedTestConv : public OpsConv2D {
public:
    using OpsConv2D::OpsConv2D;
    void set_dilation(int64_t h, int64_t w) { dilation_h_ = h, dilation_w_ = w; }
};

// Float size 4 with float32 elements: embedded values read back exactly.
inline Settings float32_settings() {
    Settings settings = fixture_settings();
    settings.FLOAT_SIZE = 4;
    settings.CTYPES_FLOAT = "float32";
    return settings;
}

// An op of class `T` reading inputs of the given shapes, each placed in the common area one
// behind the other (booked), unless moved.
template <class T>
struct WindowGraph {
    WindowGraph(const std::vector<Shape>& shapes, AttrMap attrs, Settings settings = fixture_settings())
        : ctx(settings) {
        int64_t offs = 0;
        for (size_t i = 0; i < shapes.size(); ++i) {
            TestOp* input = placed_op(ctx, "Placeholder", "in" + std::to_string(i), Device::Npu, 0);
            input->set_shape(shapes[i]);
            input->set_size(get_shape_num(shapes[i]) * ctx.settings.FLOAT_SIZE);
            input->assign_exe_info(ExeInfo::Exe);
            input->set_cpu_type(CPU_COMMON_ADDR);
            input->addr_para().record(offs, -1, -1, input->size(), 0, 0);
            offs += input->size();
            inputs.push_back(input);
        }
        if (offs > 0) ctx.addr.assign_size({.CPU_COMMON_SIZE = offs, .CPU_COMMON_OFFS = {}});
        op = ctx.make<T>("conv", std::move(attrs));
        op->gen_op_id();
        op->assign_exe_info(ExeInfo::Exe);
        for (TestOp* input : inputs) link(input, op);
    }
    // Input `i` a compile-time constant of `values`, in the input's shape.
    void constant(size_t i, const std::vector<double>& values) {
        inputs[i]->set_float_value(values, *inputs[i]->shape());
        inputs[i]->set_prepared(true);
    }
    // Input `i` a model input at offset 0 of the input area.
    void model_input(size_t i) {
        inputs[i]->set_cpu_type(CPU_IN_ADDR);
        inputs[i]->addr_para().record(0, -1, -1, inputs[i]->size(), 0, 0);
    }
    // One booked MCU command at NPU offset 0, as if the op's chain already held it: the op's
    // commands follow it. Returns where they start.
    int64_t command_ahead() {
        const int64_t bytes = ctx.image.zudnn_mcu(1, {0, 0, &op->tail_cmd_offset()}, 0);
        ctx.addr.assign_size({.NPU_SIZE = bytes, .CPU_COMMON_OFFS = {}});
        return bytes;
    }
    std::vector<::velkor::v100::nativebridge::DecodedCmd> emit(bool need_append = true) {
        op->confirm_cpu_addr_type();
        op->write_op_cmd(need_append);
        return ::velkor::v100::nativebridge::decode_commands(ctx.image.command_image());
    }

    CompileContext ctx;
    std::vector<TestOp*> inputs;
    T* op;
};

// The names of decoded commands, in image order.
inline std::vector<std::string> command_names(const std::vector<::velkor::v100::nativebridge::DecodedCmd>& cmds) {
    std::vector<std::string> names;
    for (const auto& c : cmds) names.emplace_back(c.name);
    return names;
}

// The four words of a command's operand or field group `name` (`name`_d0 to `name`_d3).
inline std::vector<uint32_t> operand_dims(const ::velkor::v100::nativebridge::DecodedCmd& cmd, const std::string& name) {
    std::vector<uint32_t> dims;
    for (int i = 0; i < 4; ++i) dims.push_back(cmd.field(name + "_d" + std::to_string(i)));
    return dims;
}

// `count` bytes of a command's embedded block, from the NPU offset `at`; `base` is the NPU offset
// of the block's first byte.
inline std::vector<uint8_t> block_bytes(const ::velkor::v100::nativebridge::DecodedCmd& c, uint32_t base, uint32_t at, size_t count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.block.data());
    return {bytes + (at - base), bytes + (at - base) + count};
}

// `count` float32 values of a command's block from the NPU offset `at` (float32 settings).
inline std::vector<double> block_floats(const ::velkor::v100::nativebridge::DecodedCmd& c, uint32_t base, uint32_t at, size_t count) {
    const std::vector<uint8_t> bytes = block_bytes(c, base, at, count * 4);
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, bytes.data() + i * 4, 4);
        values[i] = v;
    }
    return values;
}

// What the matrix multiplies of a convolution on the matrix road compute, replayed from their
// commands: each tap's flagged rows of `x` (NHWC, rows of `in_c`; the frame reads zero) times its
// embedded [in_c, out_c] weights, added into `out_rows` rows of `out_c`; per tap, the input rows
// it walked and the output rows it wrote. Float32 settings.
struct FcReplay {
    std::vector<double> y;
    std::vector<int64_t> interior, written;
};
inline FcReplay replay_fc_taps(const std::vector<::velkor::v100::nativebridge::DecodedCmd>& cmds,
                               const std::vector<double>& x, int64_t in_c, int64_t out_c, int64_t out_rows) {
    FcReplay r;
    r.y.assign(static_cast<size_t>(out_rows * out_c), 0.0);
    for (const auto& cmd : cmds) {
        const uint32_t base = cmd.field("weight_offs");
        const std::vector<double> tap = block_floats(cmd, base, base, static_cast<size_t>(in_c * out_c));
        const std::vector<uint8_t> flags = block_bytes(cmd, base, cmd.field("flags_offs"), cmd.field("data_rows"));
        int64_t interior = 0, out_row = 0;
        for (uint8_t flag : flags) {
            const bool zero = flag & 1, sampled = !(flag & 2);
            const int64_t row = zero ? -1 : interior++;
            if (!sampled) continue;
            for (int64_t o = 0; o < out_c && out_row < out_rows; ++o)
                for (int64_t i = 0; i < in_c && row >= 0; ++i)
                    r.y[static_cast<size_t>(out_row * out_c + o)] +=
                        x[static_cast<size_t>(row * in_c + i)] * tap[static_cast<size_t>(i * out_c + o)];
            ++out_row;
        }
        r.interior.push_back(interior);
        r.written.push_back(out_row);
    }
    return r;
}

// One node of the stand-in on float inputs, NHWC.
inline tf::Tensor run_window_node(const std::string& type, const std::vector<tf::Tensor>& inputs,
                                  const std::vector<int64_t>& strides, const std::string& padding,
                                  const std::vector<int64_t>& dilations = {}, const std::vector<int64_t>& ksize = {}) {
    tf::NodeDef node;
    node.set_name("reference");
    node.set_op(type);
    auto& attrs = *node.mutable_attr();
    attrs["T"].set_type(tf::DT_FLOAT);
    attrs["padding"].set_s(padding);
    for (int64_t s : strides) attrs["strides"].mutable_list()->add_i(s);
    for (int64_t d : dilations) attrs["dilations"].mutable_list()->add_i(d);
    for (int64_t k : ksize) attrs["ksize"].mutable_list()->add_i(k);
    return tf::run_node(node, inputs)[0];
}

}  // namespace velkor::testing::v100
