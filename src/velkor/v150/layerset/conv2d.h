// Convolution ops: Conv2D and DepthwiseConv2dNative with their bias-add forms under one base
// that holds every convolution step, and the SpaceToBatchND / BatchToSpaceND reshuffles that
// surround a dilated convolution until the fusion rules fold them.
#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velkor/v150/layerset/ops_base.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v150::layerset {

using v180::bitloom::CmdResult;

// Output geometry of one convolution: the NHWC output shape and the pads, top, bottom, left,
// right.
struct Conv2DInfo {
    Shape shape;
    std::array<int64_t, 4> pads{};
};

// Bytes as a byte-string literal, as messages and the op dump show node attributes: b'SAME'.
std::string bytes_literal(const std::string& bytes);

// The geometry alone of a "Conv2D" or "DepthwiseConv2dNative": output [N, H, W, C] and the pads
// (top, bottom, left, right) that "SAME" or "VALID" implies, the filter dilated; no limit is
// checked ("VALID" over a filter larger than its input gives an extent of 0 or less). A
// ValueError for another padding kind, a zero stride or lists too short to read.
Conv2DInfo conv2d_geometry(const Shape& data_shape, const Shape& weight_shape, const std::vector<int64_t>& strides,
                           const std::string& padding, const std::vector<int64_t>& dilations,
                           const std::string& conv2d_type);

class OpsConv2DBase : public OpsBase {
public:
    // Output shape and pads of a "Conv2D" or "DepthwiseConv2dNative" of data [N, H, W, C] and
    // filter [H, W, in, out|multiplier] within the commands' limits; `op_name` names the op in
    // the messages.
    static Conv2DInfo gen_conv2d_info(const Shape& data_shape, const Shape& weight_shape,
                                      const std::vector<int64_t>& strides, const std::string& padding,
                                      const std::vector<int64_t>& dilations, const std::string& conv2d_type,
                                      const std::string& op_name);
    // Scratch bytes of a convolution on the depthwise path.
    static int64_t ds_acquire_tmp_size(const OpsBase& weight_op, const OpsConv2DBase& out_op);
    // The depthwise command, bracketed by transposes where the layouts differ.
    static CmdResult dswrite_op_cmd(const OpsBase& data_op, const OpsBase& weight_op, OpsConv2DBase& out_op,
                                    const EncoderContext& ctx);

    // A convolution is never folded at compile time.
    void prepare_content() override;
    bool lays_out(const OpsBase* input) const override;

    // The node's attributes, bytes and lists as the graph holds them; unset when the node
    // lacks them. The dilation rules rewrite dilations and padding of the op they build.
    const std::optional<std::string>& padding() const { return padding_; }
    void set_padding(std::string padding) { padding_ = std::move(padding); }
    const std::optional<std::vector<int64_t>>& strides() const { return strides_; }
    const std::optional<std::string>& data_format() const { return data_format_; }
    std::vector<int64_t>& dilations() { return dilations_; }
    const std::vector<int64_t>& dilations() const { return dilations_; }

    // Set by the shape step.
    int64_t pad_top() const { return pads_[0]; }
    int64_t pad_bottom() const { return pads_[1]; }
    int64_t pad_left() const { return pads_[2]; }
    int64_t pad_right() const { return pads_[3]; }
    bool merge_width_channel() const { return merge_width_channel_; }
    // One input channel and no padding: the convolution runs as depthwise commands.
    bool use_ds_optimized() const;

    using OpsBase::get_weights_num;
    int64_t get_weights_num(bool has_biasadd) const;
    int64_t get_conv2d_flops(bool has_biasadd) const { return conv_flops(has_biasadd, false); }
    int64_t get_ds_conv2d_flops(bool has_biasadd) const { return conv_flops(has_biasadd, true); }

protected:
    OpsConv2DBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);

    bool conv2d_gen_shape();
    // Filter channels that the fields of command `cmd_name` must hold, checked from the shape
    // before any weight is read.
    void check_channels_fit(CmdKind kind, std::initializer_list<std::pair<const char*, int64_t>> fields) const;
    void conv2d_update_weights(bool has_biasadd, const EncoderContext& ctx);
    void conv2d_acquire_tmp_size();
    void conv2d_write_op_cmd(const EncoderContext& ctx);
    bool ds_conv2d_gen_shape();
    void ds_conv2d_update_weights(bool has_biasadd, const EncoderContext& ctx);
    void ds_conv2d_acquire_tmp_size();
    void ds_conv2d_write_op_cmd(const EncoderContext& ctx);

    void _parse_attrs();

private:
    // FLOPs by the FLOPs model: HWIO filters for a convolution, HWCM for a depthwise one.
    int64_t conv_flops(bool has_biasadd, bool depthwise) const;
    // The attribute field, or an error naming the op and the attribute.
    const std::string& required_padding() const;
    const std::vector<int64_t>& required_strides() const;
    // `message` names the op with its one field.
    void check_data_format(fmt::format_string<const std::string&> message) const;
    // Runs gen_conv2d_info on the inputs and stores shape, pads and size.
    void store_conv2d_info(const std::string& conv2d_type);
    std::string conv_extra_info() const;
    // The convolution that laid out this op's filter already, or none. A filter laid out by an
    // op of another kind, or with another bias, and a bias laid out with another filter are
    // refused: their values are that op's image by now.
    const OpsConv2DBase* image_owner(bool has_biasadd) const;
    // Refuses `owner`'s filter image unless this op, with its attributes set, would lay the
    // filter out the same way.
    void check_same_image(const OpsConv2DBase& owner) const;
    // The bias values of the command: the bias op's, or `owner`'s copy once it was laid out.
    Value bias_values(const OpsConv2DBase* owner) const;
    void check_bias_count(int64_t channels) const;
    // Element formats and scales of data, weights, bias and output, checked before anything
    // is written and added behind the weight entries.
    CmdAttrs quant_attrs(bool has_biasadd) const;
    void add_attrs(const CmdAttrs& attrs);
    // The command's attributes and the filter's image, the filter's values checked before or
    // by `after_image` (see lay_out_checked); an `owner` that laid the filter out keeps its image.
    void conv2d_lay_out(bool has_biasadd, const OpsConv2DBase* owner,
                        const std::function<void(size_t finite)>& after_image, const EncoderContext& ctx);
    // Lays the filter (with the bias inside) out as store_mac_weight_image does.
    void store_weight_image(bool has_biasadd, std::span<const double> min_max,
                            const std::function<void()>& check_compress_fit,
                            const std::function<void(size_t finite)>& after_image, const EncoderContext& ctx);
    OpsBase& filter_op() const { return *input_ops_.at(1); }
    OpsBase& bias_op() const { return *input_ops_.at(2); }

    std::optional<std::string> padding_;
    std::optional<std::vector<int64_t>> strides_;
    std::optional<std::string> data_format_;
    std::vector<int64_t> dilations_;
    std::array<int64_t, 4> pads_{};
    bool merge_width_channel_ = false;
    // A depthwise op whose output lies outside DATA keeps the channel-major copy of its input
    // in its scratch area, behind the depthwise result, instead of in its output area.
    bool ds_input_in_scratch_ = false;
    // This op laid out its filter's image; a convolution that shares the filter takes it.
    bool lays_out_weights_ = false;
};

class OpsConv2D : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsConv2D(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override { return conv2d_gen_shape(); }
    void update_weights(const EncoderContext& ctx) override { conv2d_update_weights(false, ctx); }
    void acquire_tmp_size(const EncoderContext&) override { conv2d_acquire_tmp_size(); }
    void write_op_cmd(const EncoderContext& ctx) override { conv2d_write_op_cmd(ctx); }
    int64_t get_weights_num() const override { return OpsConv2DBase::get_weights_num(false); }
    int64_t get_flops() const override { return get_conv2d_flops(false); }
};

class OpsConv2DBiasAdd : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsConv2DBiasAdd(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override { return conv2d_gen_shape(); }
    void update_weights(const EncoderContext& ctx) override { conv2d_update_weights(true, ctx); }
    void acquire_tmp_size(const EncoderContext&) override { conv2d_acquire_tmp_size(); }
    void write_op_cmd(const EncoderContext& ctx) override { conv2d_write_op_cmd(ctx); }
    int64_t get_weights_num() const override { return OpsConv2DBase::get_weights_num(true); }
    int64_t get_flops() const override { return get_conv2d_flops(true); }
};

class OpsDepthwiseConv2dNative : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsDepthwiseConv2dNative(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override { return ds_conv2d_gen_shape(); }
    void update_weights(const EncoderContext& ctx) override { ds_conv2d_update_weights(false, ctx); }
    void acquire_tmp_size(const EncoderContext&) override { ds_conv2d_acquire_tmp_size(); }
    void write_op_cmd(const EncoderContext& ctx) override { ds_conv2d_write_op_cmd(ctx); }
    int64_t get_weights_num() const override { return OpsConv2DBase::get_weights_num(false); }
    int64_t get_flops() const override { return get_ds_conv2d_flops(false); }
};

class OpsDepthwiseConv2dBiasAdd : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsDepthwiseConv2dBiasAdd(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override { return ds_conv2d_gen_shape(); }
    void update_weights(const EncoderContext& ctx) override { ds_conv2d_update_weights(true, ctx); }
    void acquire_tmp_size(const EncoderContext&) override { ds_conv2d_acquire_tmp_size(); }
    void write_op_cmd(const EncoderContext& ctx) override { ds_conv2d_write_op_cmd(ctx); }
    int64_t get_weights_num() const override { return OpsConv2DBase::get_weights_num(true); }
    int64_t get_flops() const override { return get_ds_conv2d_flops(true); }
};

// Inputs: data, block shape, paddings. Shaped so the graph can be checked; never run.
class OpsSpaceToBatchND : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSpaceToBatchND(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override;
    int64_t get_flops() const override;
};

// Inputs: data, block shape, crops. Shaped so the graph can be checked; never run.
class OpsBatchToSpaceND : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsBatchToSpaceND(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override;
    int64_t get_flops() const override;
};

}  // namespace velkor::v150::layerset
