// Convolutions: plain, depthwise, fused with a following add, transposed, and the helper that
// turns an NCHW result back into NHWC. Included through velkor/v100/ops.h.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// One spatial axis of a convolution or pooling window: the output extent and the pads before
// and after the input. SAME pads split the total, the odd row or column going after; VALID has
// none. An output of 0 or less is left to the caller to refuse.
struct AxisWindow {
    int64_t out = 0;
    int64_t pad_before = 0;
    int64_t pad_after = 0;
    int64_t pad_total() const { return pad_before + pad_after; }
};
// `kernel` is the dilated extent; `padding` "SAME" or "VALID" (any other is a "[BUG] ": the ops
// check it first).
AxisWindow conv_window(int64_t in, int64_t kernel, int64_t stride, std::string_view padding);
// The windows of a plane's height and width, each axis's {height, width} given; an output of
// less than one along either is an "[ERROR] " naming the op and `what` slides over the plane.
struct PlaneWindow {
    AxisWindow h, w;
};
using PlaneExtents = std::array<int64_t, 2>;
PlaneWindow plane_window(const OpsBase& op, std::string_view what, PlaneExtents in, PlaneExtents kernel, PlaneExtents stride,
                         std::string_view padding);

// What the ops of these families check of their node attributes, each an "[ERROR] " naming the op
// and its type: a padding of SAME or VALID, a data format of NHWC or NCHW, four strides (or
// window entries) of at least 1.
void check_padding(const OpsBase& op, const std::string& padding);
void check_data_format(const OpsBase& op, const std::string& data_format);
void check_four(const OpsBase& op, const char* what, const std::vector<int64_t>& values);
// The node's "dilations" all 1 (TensorFlow's default when it has none): the op reads its kernel
// undilated, so a node that spreads it is refused rather than compiled to another result.
void check_dilations(const OpsBase& op);
// The op dump's text of a byte-string attribute: b'NHWC'.
std::string bytes_text(const std::string& value);
// A shape of at most four entries as the four dimensions a builder takes, trailing entries 0.
std::array<CTYPES_INT, 4> dims4(const Shape& shape);
// An NHWC shape (or stride list) in N, C, H, W order.
Shape nchw_of(const Shape& nhwc);

// Where a convolution reads its input once the input is staged: the op's blocks, the scratch it
// booked (common offset for its record, -1 without scratch; bytes), the bytes of the staging
// commands, the operand the convolution reads and the append flag of the convolution command.
struct StagedInput {
    AddrTriple at;
    int64_t record_common_offs = -1;
    int64_t common_size = 0;
    int64_t npu_size = 0;
    int64_t input_addr_type = 0;
    int64_t input_addr = -1;
    bool need_append = false;
};

// The flags of one tap of a convolution done as matrix multiplies: for every position of the
// input framed by the pads, batch by batch, row by row, whether the tap reads it (NORMAL) or not
// (SKIP), and whether it lies in the frame (the _ZERO forms).
struct BatchFlagsArgs {
    int64_t begin_h, begin_w;  // the grid position the tap reads for output (0, 0)
    int64_t b;                 // batches
    int64_t o_h, o_w;          // output height and width
    int64_t i_h, i_w;          // input height and width, without pads
    int64_t s_h, s_w;          // strides
    int64_t p_t, p_b, p_l, p_r;
};

// Where the matrix multiplies of a convolution read and write, and how the filter walks.
struct FcContext {
    int64_t in_cpu_type = 0;
    int64_t in_cpu_offs = -1;
    int64_t out_cpu_type = 0;
    int64_t out_cpu_offs = -1;
    int64_t npu_offs = -1;
    bool need_append = false;
    int64_t stride_h = 1, stride_w = 1;
    int64_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
    int64_t dilation_h = 1, dilation_w = 1;
};
// The command bytes the matrix multiplies took, and the rows of one batch of the input and of
// the output.
struct FcResult {
    int64_t npu_size = 0;
    int64_t one_batch_fc_data_row = 0;
    int64_t one_batch_fc_out_row = 0;
};

// The convolution ops.
class OpsConv2DBase : public OpsPadBase {
public:
    // The dilation filter_transfer takes when none is given.
    static constexpr std::array<int64_t, 2> DEFAULT_DILATION{1, 1};

    virtual void _parse_attrs();
    bool is_optimized_by_fc() const;
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_conv2d_1x1(bool need_append);
    // One matrix multiply per filter tap from `context.npu_offs` on, the first writing the output,
    // the others adding to it. `i_shape` and `o_shape` are NHWC, `w_shape` the filter's, `w_value`
    // its values in the hardware float format in the filter's order.
    FcResult _calc_conv2d_fc(const Shape& i_shape, const Shape& w_shape, const Shape& o_shape,
                             const HostValues& w_value, const FcContext& context);
    static std::vector<uint8_t> _get_batch_flags(const BatchFlagsArgs& args);
    void _calc_common_addr(bool need_append) override;
    // The filter's values as output channel, input channel, kernel row, kernel column, each kernel
    // turned by 180 degrees with `reverse` and spread apart by `dilation` (rows, columns).
    std::vector<double> filter_transfer(const OpsBase& filter_op, bool reverse = false,
                                        const std::array<int64_t, 2>& dilation = DEFAULT_DILATION) const;
    // The same in the hardware float format, converted once from the filter's own values; with
    // `input_major`, by input channel then output channel.
    HardValues filter_hard_value(const OpsBase& filter_op, bool reverse = false,
                                 const std::array<int64_t, 2>& dilation = DEFAULT_DILATION,
                                 bool input_major = false) const;
    // Called by a pool that writes this op's input: while this op still owes a padded copy of
    // it, it gives the copy up and answers the padded plane [height, width, top, left].
    std::vector<int64_t> padding_optimize();

    // The node's attributes as read; a read that failed leaves its field unset, and a later
    // step that needs it stops with the shared reader's error.
    const std::optional<std::string>& padding_attr() const { return padding_; }
    const std::optional<std::vector<int64_t>>& strides_attr() const { return strides_; }
    const std::optional<std::string>& data_format_attr() const { return data_format_; }
    int64_t dilation_h() const { return dilation_h_; }
    int64_t dilation_w() const { return dilation_w_; }
    bool use_fc() const { return use_fc_; }
    bool need_ds_padding_copy() const { return need_ds_padding_copy_; }
    int64_t nhwc() const { return nhwc_; }

protected:
    OpsConv2DBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsPadBase(traits, std::move(name), std::move(attrs), ctx) {
        resident_mem_ = false;
    }

    // The attributes; one the parse left unset is read again through the shared reader, which
    // says what is wrong with it.
    std::string padding() const;
    std::vector<int64_t> strides() const;
    std::string data_format() const;
    // "[ERROR] <op> <what> must be prepared: ..." unless the filter (input 1) is known at
    // compile time and read by this op alone.
    void check_filter(std::string_view what) const;
    // filter_transfer of `src`, `elem` bytes per value, in the filter op's order and shape.
    std::vector<uint8_t> filter_layout(const OpsBase& filter_op, std::span<const uint8_t> src, size_t elem, bool reverse,
                                       const std::array<int64_t, 2>& dilation, bool input_major = false) const;
    // The filter's shape, checked against its `values` and the dilation.
    const Shape& checked_filter_shape(const OpsBase& filter_op, int64_t values, const std::array<int64_t, 2>& dilation) const;
    // Puts the NCHW input (`input_shape`, without pads) where the convolution reads it: the MCU
    // lays it out padded ("cpu_npu"), or a padded copy, or a copy out of the model-input area
    // for a kernel extent of 1 or an even one, or nothing; books nothing.
    StagedInput stage_input(const Shape& input_shape, bool need_filter_padding, bool need_append);
    // What the command of a plain or merged convolution reads once its input is staged: the
    // staging, the operand it left (its dims grown by the pads for SAME), the filter [O, I, H, W]
    // and its values, and where the command goes.
    struct ConvCommand {
        StagedInput staged;
        std::array<CTYPES_INT, 4> input_dims{};
        Shape filter_shape;
        HardValues filter_data;
        CmdArray4D input() const { return {staged.input_addr_type, staged.input_addr, input_dims}; }
        CmdArray4D filter() const { return {NPU_ADDR, -1, dims4(filter_shape), &filter_data}; }
    };
    // Checks the limits of the command `what` names ("Conv2D", "Conv2DAdd") on the NCHW
    // shapes, re-lays the filter and stages the input.
    ConvCommand prepare_conv_command(std::string_view what, Shape input_shape, const Shape& output_shape,
                                     bool need_append);
    // The convolution command's output operand and content, behind the staging commands.
    CmdArray4D conv_output(const ConvCommand& cmd, const Shape& output_shape) const {
        return {addr_para_.cpu_type, cmd.staged.at.cpu_offs, dims4(output_shape)};
    }
    CmdContent conv_content(const ConvCommand& cmd) {
        return {cmd.staged.at.npu_offs + cmd.staged.npu_size, cmd.staged.need_append, &tail_cmd_offset_};
    }
    // Records and books the output, the staged scratch and the commands.
    void book_staged(const StagedInput& staged);

    std::optional<std::string> padding_;
    std::optional<std::vector<int64_t>> strides_;
    std::optional<std::string> data_format_;
    bool need_ds_padding_copy_ = false;
    bool use_fc_ = false;
    int64_t dilation_h_ = 1;
    int64_t dilation_w_ = 1;
    int64_t nhwc_ = 0;
};

class OpsConv2D : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsConv2D(std::string name, AttrMap attrs, CompileContext& ctx);

protected:
    OpsConv2D(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsConv2DBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsDepthwiseConv2dNative : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsDepthwiseConv2dNative(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
};

// Merged OP: conv2d + add OR conv2d + bias_add, only support NCHW. Its second base, OpsPadBase,
// is an ancestor of OpsConv2D already and adds nothing.
class OpsConv2DAdd : public OpsConv2D {
public:
    static const OpTraits TRAITS;
    OpsConv2DAdd(std::string name, AttrMap attrs, CompileContext& ctx);
    using OpsBase::init;
    using OpsBase::insert;
    // Takes the place of the convolution (material 0) and the add (material 1) in the graph and
    // the op order, with the convolution's settings and the add's shape and value.
    void init(const std::vector<OpsBase*>& material_ops, OpsBase* relative_op, Position position);
    void insert(OpsBase* conv2d_op, OpsBase* add_op);
    // Both answer from the add the op took the place of.
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    const std::string& conv_type() const { return conv_type_; }
    OpsBase* add_op() const { return add_op_; }

private:
    std::string conv_type_;
    OpsBase* add_op_ = nullptr;
};

// The MCU conversion of an NCHW result back to NHWC.
class OpsNCHW2NHWC : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsNCHW2NHWC(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsConv2D_1 : public OpsNCHW2NHWC {
public:
    static const OpTraits TRAITS;
    OpsConv2D_1(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

class OpsConv2DBackpropInput : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsConv2DBackpropInput(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs() override;
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;

    int64_t real_in_height() const { return real_in_height_; }
    int64_t real_in_width() const { return real_in_width_; }
    // Where the first data sample lies in the zero-inserted plane: row and column.
    int64_t offset_h() const { return offset_h_; }
    int64_t offset_w() const { return offset_w_; }

private:
    int64_t real_in_height_ = 0;
    int64_t real_in_width_ = 0;
    int64_t offset_h_ = 0;
    int64_t offset_w_ = 0;
};

}  // namespace velkor::v100::ops
