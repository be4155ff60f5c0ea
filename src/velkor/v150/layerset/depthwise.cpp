// The depthwise steps of OpsConv2DBase: shape and limits, weight image, scratch sizes, and the
// command list that brackets the channel-major depthwise command with transposes.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset/conv2d.h"

namespace velkor::v150::layerset {

namespace {

// Input channels C and channel multiplier M of a depthwise filter [H, W, C, M].
struct DsChannels {
    int64_t c = 0;
    int64_t m = 0;
};

DsChannels ds_channels(const OpsBase& weight_op) {
    const Shape& shape = *weight_op.shape();
    return {shape.at(2), shape.at(3)};
}

// The relative address of `op`'s output, in the region of its I/O type.
int64_t output_addr(const OpsBase& op) { return get_relative_addr(get_addr_type(op.io_type()), op.data_addr); }

}  // namespace

bool OpsConv2DBase::ds_conv2d_gen_shape() {
    check_data_format("{} DepthwiseConv2dNative data format must be NHWC");
    if (!input_op_shape_prepared()) return false;
    if (input_ops_.size() < 2) error("{} input num error", name_);
    const Shape& data_shape = *input_ops_[0]->shape();
    if (data_shape.empty()) error("{} input0 shape error{}", name_, input_shape_note(data_shape, "[N, H, W, C]"));
    if (data_shape[0] >= 256)
        error("Depthwise input op0 batch {} not supported,             batch should less than 256, op {}",
              data_shape[0], name_);
    if (!input_ops_[1]->is_content_prepared())
        error("{} DepthwiseConv2dNative input op1 must be prepared", name_);
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} input num error", name_);
    const std::string& padding = required_padding();
    // The v150 road rewrites an undilated SAME one as an explicit Pad and a VALID convolution
    // first; a dilated one (a folded dilation chain) it cannot, and the command has no dilation.
    const bool dilated = dilations_.size() == 4 && (dilations_[1] != 1 || dilations_[2] != 1);
    if (padding == "SAME" && !dilated)
        error("{} padding mode: {} is not supported: the v180 depthwise command pads nothing; v150 "
              "(--generation v150) pads a SAME depthwise convolution explicitly",
              name_, bytes_literal(padding));
    if (padding != "VALID")
        error("{} padding mode: {} is not supported", name_, bytes_literal(padding));

    store_conv2d_info("DepthwiseConv2dNative");
    if (pads_[0] != 0 || pads_[1] != 0 || pads_[2] != 0 || pads_[3] != 0)
        error("{} DepthwiseConv2dNative padding is not supported", name_);
    const Shape& filter = *input_ops_[1]->shape();
    check_channels_fit(CmdKind::DepthwiseConv2d, {{"channel", filter[2]}});
    if (checked_mul(filter[0], filter[1]).value_or(INT64_MAX) > 49)
        error("{} DepthwiseConv2dNative filter height * width should <= 49", name_);
    if (filter[0] > 11 || filter[1] > 11)
        error("{} DepthwiseConv2dNative filter height and width should <= 11", name_);
    if ((*strides_)[1] > 4 || (*strides_)[2] > 4)
        error("{} DepthwiseConv2dNative strides must <= 4", name_);
    cmd_op = CmdKind::DepthwiseConv2d;
    extra_info_ = conv_extra_info();
    return true;
}

void OpsConv2DBase::ds_conv2d_update_weights(bool has_biasadd, const EncoderContext& ctx) {
    OpsBase& filter = filter_op();
    const OpsConv2DBase* owner = image_owner(has_biasadd);
    if (!filter.value_count()) error("{} ({}): its filter {} has no value", name_, type_, filter.name());
    if (!owner) check_weight_values(*this, filter, "filter");
    const DsChannels ch = ds_channels(filter);
    if (has_biasadd && !owner) {
        check_bias_count(ch.c * ch.m);
        check_weight_values(*this, bias_op(), "bias");
    }
    const CmdAttrs quant = quant_attrs(has_biasadd);

    const Shape& data = *input_ops_.at(0)->shape();
    const Shape& out = *shape_;
    cmd_attrs_.set("data_shape", Shape{data.at(0), data.at(3), data.at(1), data.at(2)});
    cmd_attrs_.set("weight_shape", *filter.shape());
    cmd_attrs_.set("weight_layout", std::string("HWCM"));
    cmd_attrs_.set("out_shape", Shape{out.at(0), out.at(3), out.at(1), out.at(2)});
    if (has_biasadd) cmd_attrs_.set("bias_value", bias_values(owner));
    cmd_attrs_.set("compress_enable", false);
    add_attrs(quant);
    if (owner) {
        check_same_image(*owner);
        return;
    }
    cmd_attrs_.set("weight_value", *filter.lend_values());
    // Depthwise filters are never compressed.
    store_weight_image(has_biasadd, {}, {}, {}, ctx);
}

void OpsConv2DBase::ds_conv2d_acquire_tmp_size() {
    const DsChannels ch = ds_channels(filter_op());
    ds_input_in_scratch_ = false;
    if (ch.c > 1) {
        const int64_t data_size = input_ops_.at(0)->size();
        if (get_addr_type(io_type_) != AddrRegion::Data) {
            // An output outside DATA keeps its own size; the channel-major input goes to the
            // scratch area behind the depthwise result.
            ds_input_in_scratch_ = true;
            tmp_size = size() + data_size;
        } else {
            tmp_size = size();
            set_size(std::max(size(), data_size));
        }
    } else if (ch.m > 1) {
        tmp_size = size();
    } else {
        tmp_size = 0;
    }
}

int64_t OpsConv2DBase::ds_acquire_tmp_size(const OpsBase& weight_op, const OpsConv2DBase& out_op) {
    return ds_channels(weight_op).m > 1 ? out_op.size() : 0;
}

CmdResult OpsConv2DBase::dswrite_op_cmd(const OpsBase& data_op, const OpsBase& weight_op, OpsConv2DBase& out_op,
                                        const EncoderContext& ctx) {
    CmdResult result;
    auto append = [&result](CmdResult part) {
        result.names.insert(result.names.end(), part.names.begin(), part.names.end());
        result.words.insert(result.words.end(), part.words.begin(), part.words.end());
    };
    const DsChannels ch = ds_channels(weight_op);
    const int64_t cmd_addr = get_relative_addr(AddrRegion::Cmd, out_op.cmd_addr);
    // The depthwise result always goes to the scratch area in DATA when a transpose follows.
    const int64_t scratch = get_relative_addr(AddrRegion::Data, out_op.tmp_addr);
    const Shape& data_shape = *data_op.shape();
    const Shape& out_shape = *out_op.shape();

    int64_t ds_in = 0, ds_out = 0;
    if (ch.c > 1) {
        const int64_t channel_major =
            out_op.ds_input_in_scratch_ ? get_relative_addr(AddrRegion::Data, out_op.tmp_addr + out_op.size()) : output_addr(out_op);
        CmdAttrs trans{
            {"out_addr", channel_major},
            {"data_addr", output_addr(data_op)},
            {"cmd_addr", cmd_addr},
            {"batch", data_shape.at(0)},
            {"total_row", data_shape.at(1) * data_shape.at(2)},
            {"total_col", data_shape.at(3)},
            {"data_format", out_op.cmd_attrs_.get_format("data_format")},
        };
        append(gen_op_cmd_for(out_op, CmdKind::Transpose, trans, ctx));
        ds_in = channel_major;
        ds_out = scratch;
    } else if (ch.m > 1) {
        ds_in = output_addr(data_op);
        ds_out = scratch;
    } else {
        ds_in = output_addr(data_op);
        ds_out = output_addr(out_op);
    }
    if (out_op.dilations_[1] != 1 || out_op.dilations_[2] != 1)
        error("{} DepthwiseConv2d dilation is not supported", out_op.name());

    CmdAttrs& attrs = out_op.cmd_attrs_;
    const std::vector<int64_t>& strides = out_op.required_strides();
    attrs.set("data_addr", ds_in);
    attrs.set("weight_addr", output_addr(weight_op));
    attrs.set("out_addr", ds_out);
    attrs.set("cmd_addr", cmd_addr);
    attrs.set("stride_height", strides[1]);
    attrs.set("stride_width", strides[2]);
    attrs.set("padding_top", out_op.pads_[0]);
    attrs.set("padding_bottom", out_op.pads_[1]);
    attrs.set("padding_left", out_op.pads_[2]);
    attrs.set("padding_right", out_op.pads_[3]);
    append(gen_op_cmd_for(out_op, CmdKind::DepthwiseConv2d, attrs, ctx));

    if (ch.c * ch.m > 1) {
        CmdAttrs trans{
            {"data_addr", ds_out},
            {"out_addr", output_addr(out_op)},
            {"cmd_addr", cmd_addr},
            {"batch", out_shape.at(0)},
            {"total_row", out_shape.at(3)},
            {"total_col", out_shape.at(1) * out_shape.at(2)},
            {"data_format", attrs.get_format("out_format")},
        };
        append(gen_op_cmd_for(out_op, CmdKind::Transpose, trans, ctx));
    }
    return result;
}

void OpsConv2DBase::ds_conv2d_write_op_cmd(const EncoderContext& ctx) {
    CmdResult result = dswrite_op_cmd(*input_ops_.at(0), filter_op(), *this, ctx);
    cmd_type = std::move(result.names);
    cmd = std::move(result.words);
}

}  // namespace velkor::v150::layerset
