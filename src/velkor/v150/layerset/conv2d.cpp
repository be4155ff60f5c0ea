// OpsConv2DBase: attributes, output geometry and limits, the steps of the normal convolution
// (weights, scratch, command), weight and FLOP counts, and the four op classes.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset/conv2d.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/mac_weights.h"
#include "velkor/v180/costcount.h"

namespace velkor::v150::layerset {

namespace {

v180::costcount::FlopsAttrs flops_attrs(const OpsConv2DBase& op, const char* weight_format) {
    return {
        {"strides", op.strides().value_or(std::vector<int64_t>{})},
        {"padding", std::vector<int64_t>{op.pad_top(), op.pad_bottom(), op.pad_left(), op.pad_right()}},
        {"weight_format", std::string(weight_format)},
        // The shape steps accept NHWC data only.
        {"data_format", op.data_format().value_or("")},
    };
}

}  // namespace

std::string bytes_literal(const std::string& bytes) {
    std::string text = "b'";
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '\'') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            text += fmt::format("\\x{:02x}", c);
        } else {
            text += static_cast<char>(c);
        }
    }
    text += '\'';
    return text;
}

OpsConv2DBase::OpsConv2DBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}

// Fields are read in order and set as soon as read; the first missing attribute stops the
// reading, and dilations then default to 1.
void OpsConv2DBase::_parse_attrs() {
    auto find = [&](const char* key) -> const tf::AttrValue* {
        auto it = attrs_.find(key);
        return it == attrs_.end() ? nullptr : &it->second;
    };
    auto ints = [](const tf::AttrValue& attr) {
        return std::vector<int64_t>(attr.list().i().begin(), attr.list().i().end());
    };
    dilations_ = {1, 1, 1, 1};
    const tf::AttrValue* attr = find("padding");
    if (!attr) return;
    padding_ = attr->s();
    if (!(attr = find("strides"))) return;
    strides_ = ints(*attr);
    if (!(attr = find("data_format"))) return;
    data_format_ = attr->s();
    if (!(attr = find("dilations"))) return;
    dilations_ = ints(*attr);
}

const std::string& OpsConv2DBase::required_padding() const {
    if (!padding_) error("{} has no attribute \"padding\"", name_);
    return *padding_;
}

const std::vector<int64_t>& OpsConv2DBase::required_strides() const {
    if (!strides_) error("{} has no attribute \"strides\"", name_);
    return *strides_;
}

void OpsConv2DBase::check_data_format(fmt::format_string<const std::string&> message) const {
    if (!data_format_) error("{} has no attribute \"data_format\"", name_);
    if (*data_format_ != "NHWC") error(message, name_);
}

Conv2DInfo conv2d_geometry(const Shape& data_shape, const Shape& weight_shape, const std::vector<int64_t>& strides,
                           const std::string& padding, const std::vector<int64_t>& dilations,
                           const std::string& conv2d_type) {
    if (weight_shape.size() < 4 || data_shape.size() < 3 || strides.size() < 3 || dilations.size() < 3)
        error<ValueError>("conv2d_geometry: data {}, filter {}, strides [{}] or dilations [{}] too short",
                          shape_text(data_shape), shape_text(weight_shape), fmt::join(strides, ", "),
                          fmt::join(dilations, ", "));
    int64_t out_channel = 0;
    if (conv2d_type == "Conv2D")
        out_channel = weight_shape[3];
    else if (conv2d_type == "DepthwiseConv2dNative")
        out_channel = weight_shape[2] * weight_shape[3];
    else
        bug("Unsupported conv2d type \"{}\"", conv2d_type);
    const int64_t d_h = dilations[1], d_w = dilations[2];
    const int64_t filter_height = (d_h - 1) * (weight_shape[0] - 1) + weight_shape[0];
    const int64_t filter_width = (d_w - 1) * (weight_shape[1] - 1) + weight_shape[1];
    const int64_t batch = data_shape[0], in_height = data_shape[1], in_width = data_shape[2];
    const int64_t s_height = strides[1], s_width = strides[2];
    if (s_height == 0 || s_width == 0)
        error<ValueError>("conv2d_geometry: strides [{}] hold 0", fmt::join(strides, ", "));

    Conv2DInfo info;
    int64_t out_height = 0, out_width = 0;
    if (padding == "SAME") {
        out_height = ceil_div(in_height, s_height);
        out_width = ceil_div(in_width, s_width);
        const int64_t pad_along_height = std::max<int64_t>(0, (out_height - 1) * s_height + filter_height - in_height);
        const int64_t pad_along_width = std::max<int64_t>(0, (out_width - 1) * s_width + filter_width - in_width);
        // An odd total puts the extra position at the bottom and at the right.
        info.pads = {pad_along_height / 2, pad_along_height - pad_along_height / 2, pad_along_width / 2,
                     pad_along_width - pad_along_width / 2};
    } else if (padding == "VALID") {
        out_height = ceil_div(in_height - filter_height + 1, s_height);
        out_width = ceil_div(in_width - filter_width + 1, s_width);
    } else {
        error<ValueError>("conv2d_geometry: padding {} is neither SAME nor VALID", bytes_literal(padding));
    }
    info.shape = {batch, out_height, out_width, out_channel};
    return info;
}

Conv2DInfo OpsConv2DBase::gen_conv2d_info(const Shape& data_shape, const Shape& weight_shape,
                                          const std::vector<int64_t>& strides, const std::string& padding,
                                          const std::vector<int64_t>& dilations, const std::string& conv2d_type,
                                          const std::string& op_name) {
    auto positive = [](const Shape& shape) { return std::all_of(shape.begin(), shape.end(), [](int64_t d) { return d >= 1; }); };
    if (data_shape.size() != 4 || !positive(data_shape))
        error("{} input0 shape error{}", op_name,
              input_shape_note(data_shape, weight_shape.size() == 4 ? fmt::format("[N, H, W, {}]", weight_shape[2])
                                                                    : std::string("[N, H, W, C]")));
    if (weight_shape.size() != 4 || !positive(weight_shape))
        error("{} input1 shape error: filter shape {}, not four positive dimensions", op_name, shape_text(weight_shape));
    if (data_shape[3] != weight_shape[2])
        error("{} in channel error: data shape {} has {} channels, filter shape {} takes {}", op_name,
              shape_text(data_shape), data_shape[3], shape_text(weight_shape), weight_shape[2]);
    if (conv2d_type != "Conv2D" && conv2d_type != "DepthwiseConv2dNative")
        bug("Unsupported conv2d type \"{}\"", conv2d_type);

    if (strides.size() != 4)
        error("{} strides [{}] must have 4 entries", op_name, fmt::join(strides, ", "));
    const int64_t stride_h = strides[1], stride_w = strides[2];
    if (stride_h > 15 || stride_w > 15)
        error("{} strides H: {}, W: {} should not be larger than 15", op_name, stride_h, stride_w);
    if (stride_h < 1 || stride_w < 1)
        error("{} strides H: {}, W: {} should be at least 1", op_name, stride_h, stride_w);
    if (dilations.size() != 4)
        error("{} dilations [{}] must have 4 entries", op_name, fmt::join(dilations, ", "));
    const int64_t d_h = dilations[1], d_w = dilations[2];
    if (d_h > 15 || d_w > 15)
        error("{} dilation H: {}, W: {} should not be larger than 15", op_name, d_h, d_w);
    if (d_h < 1 || d_w < 1)
        error("{} dilation H: {}, W: {} should be at least 1", op_name, d_h, d_w);
    if (padding != "SAME" && padding != "VALID")
        error("{} padding mode: {} is not supported", op_name, bytes_literal(padding));

    const int64_t height = data_shape[1], width = data_shape[2];
    const int64_t e_h = (d_h - 1) * (weight_shape[0] - 1) + weight_shape[0];
    const int64_t e_w = (d_w - 1) * (weight_shape[1] - 1) + weight_shape[1];
    // A filter wider than its input leaves no output at all.
    if (padding == "VALID" && (e_h > height || e_w > width))
        error("{} VALID padding needs the filter inside the input: filter H: {}, W: {} "
              "(with dilation), input H: {}, W: {}",
              op_name, e_h, e_w, height, width);
    return conv2d_geometry(data_shape, weight_shape, strides, padding, dilations, conv2d_type);
}

void OpsConv2DBase::store_conv2d_info(const std::string& conv2d_type) {
    const std::vector<int64_t>& strides = required_strides();
    const std::string& padding = required_padding();
    Conv2DInfo info = gen_conv2d_info(*input_ops_[0]->shape(), *input_ops_[1]->shape(), strides, padding, dilations_,
                                      conv2d_type, name_);
    shape_ = std::move(info.shape);
    pads_ = info.pads;
    size_ = shape_size();
}

std::string OpsConv2DBase::conv_extra_info() const {
    // Put together piece by piece: every convolution makes it each time it is shaped, and
    // formatting it cost several times as much.
    std::string text = bytes_literal(data_format_.value_or(""));
    text += ", strides: [";
    if (strides_)
        for (size_t i = 0; i < strides_->size(); ++i) {
            if (i) text += ", ";
            char digits[24];
            text.append(digits, std::to_chars(digits, digits + sizeof digits, (*strides_)[i]).ptr);
        }
    text += "], ";
    text += bytes_literal(padding_.value_or(""));
    return text;
}

bool OpsConv2DBase::use_ds_optimized() const {
    const Shape& filter = *input_ops_.at(1)->shape();
    return filter.at(2) == 1 && pads_[0] == 0 && pads_[1] == 0 && pads_[2] == 0 && pads_[3] == 0;
}

void OpsConv2DBase::check_channels_fit(CmdKind kind,
                                       std::initializer_list<std::pair<const char*, int64_t>> fields) const {
    const Shape& filter = *input_ops_[1]->shape();
    for (const auto& [field, channels] : fields) {
        const int64_t limit = v180::bitloom::field_max(kind, field);
        if (channels > limit)
            error("{} ({}): filter shape {} has {} channels where its command holds at most {}",
                  name_, type_, shape_text(filter), channels, limit);
    }
}

bool OpsConv2DBase::conv2d_gen_shape() {
    check_data_format("{} data format error");
    if (!input_op_shape_prepared()) return false;
    // The data and filter are read below; fewer inputs cannot be shaped.
    if (input_ops_.size() < 2) error("{} input num error", name_);
    const Shape& data_shape = *input_ops_[0]->shape();
    if (data_shape.empty()) error("{} input0 shape error{}", name_, input_shape_note(data_shape, "[N, H, W, C]"));
    if (data_shape[0] >= 256)
        error("Conv2D input op0 batch {} not supported,             batch should less than 256, op {}",
              data_shape[0], name_);
    if (!input_ops_[1]->is_content_prepared()) error("{} Conv2D input op1 must be prepared", name_);
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} input num error", name_);

    store_conv2d_info("Conv2D");
    const Shape& filter = *input_ops_[1]->shape();
    const int64_t k_h = filter[0], k_w = filter[1];
    const std::vector<int64_t>& strides = *strides_;
    if (use_ds_optimized()) {
        if (checked_mul(k_h, k_w).value_or(INT64_MAX) > 49)
            error("{} when Conv2D input_channel is 1, filter height * width should <= 49", name_);
        if (k_h > 11 || k_w > 11)
            error("{} when Conv2D input_channel is 1, filter height and width should <= 11", name_);
        if (strides[1] > 4 || strides[2] > 4)
            error("{} when Conv2D input_channel is 1, strides must <= 4", name_);
        cmd_op = CmdKind::DepthwiseConv2d;
    } else {
        if (k_h > 15 || k_w > 15)
            error("{} filter H: {}, W: {} should not be larger than 15", name_, k_h, k_w);
        check_channels_fit(CmdKind::Conv2D, {{"in_channel", filter[2]}, {"out_channel", filter[3]}});
        cmd_op = CmdKind::Conv2D;
    }
    extra_info_ = conv_extra_info();
    merge_width_channel_ = k_w == strides[2] && data_shape[2] % strides[2] == 0 && dilations_[1] == dilations_[2] &&
                           dilations_[1] == 1 && pads_[2] == pads_[3] && pads_[2] == 0;
    return true;
}

bool OpsConv2DBase::lays_out(const OpsBase* input) const { return mac_lays_out(*this, input); }

void OpsConv2DBase::prepare_content() {
    if (input_content_prepared(input_ops_))
        error("{} ({}): every input is a compile-time constant; a constant convolution is "
              "not folded",
              name_, type_);
}

const OpsConv2DBase* OpsConv2DBase::image_owner(bool has_biasadd) const {
    const auto owner_bias = [](const OpsBase& consumer) -> std::optional<const OpsBase*> {
        const auto* owner = dynamic_cast<const OpsConv2DBase*>(&consumer);
        if (!owner || !owner->lays_out_weights_) return std::nullopt;
        return owner->input_num_ == 3 ? &owner->bias_op() : nullptr;
    };
    return static_cast<const OpsConv2DBase*>(shared_image_owner(*this, filter_op(), has_biasadd ? &bias_op() : nullptr,
                                                                owner_bias, {"filter", "convolutions"}));
}

void OpsConv2DBase::check_same_image(const OpsConv2DBase& owner) const {
    // What the weight image depends on: the path, the shapes, and the formats and scales.
    const std::string differs =
        owner.cmd_op != cmd_op ? "command kind"
                               : first_difference(cmd_attrs_, owner.cmd_attrs_,
                                                  {"weight_shape", "weight_layout", "data_format", "weight_format",
                                                   "out_format", "bias_format", "weight_scale", "bias_scale",
                                                   "compress_enable"});
    if (!differs.empty())
        error("{} ({}): its filter {} is laid out already by {} ({}) with another {}; "
              "convolutions share a filter only when they lay it out alike (same path, shapes, "
              "formats and scales)",
              name_, type_, filter_op().name(), owner.name_, owner.type_, differs);
}

Value OpsConv2DBase::bias_values(const OpsConv2DBase* owner) const {
    // A bias laid out already was emptied; its values stay in the attributes of its owner.
    return owner ? owner->cmd_attrs_.get_doubles("bias_value") : *bias_op().value();
}

CmdAttrs OpsConv2DBase::quant_attrs(bool has_biasadd) const {
    return mac_quant_attrs(*this, *input_ops_.at(0), filter_op(), has_biasadd ? &bias_op() : nullptr);
}

void OpsConv2DBase::add_attrs(const CmdAttrs& attrs) {
    for (const auto& [key, value] : attrs.entries()) cmd_attrs_.set(key, value);
}

void OpsConv2DBase::store_weight_image(bool has_biasadd, std::span<const double> min_max,
                                       const std::function<void()>& check_compress_fit, const ImageCheck& after_image,
                                       const EncoderContext& ctx) {
    lays_out_weights_ = true;
    store_mac_weight_image(filter_op(), has_biasadd ? &bias_op() : nullptr, *cmd_op, cmd_attrs_, min_max,
                           check_compress_fit, after_image, ctx);
}

void OpsConv2DBase::check_bias_count(int64_t channels) const {
    const std::optional<Value>& bias = bias_op().value();
    if (!bias || static_cast<int64_t>(bias->size()) != channels)
        error("{} ({}): its bias {} must hold one value per output channel ({})", name_,
              type_, bias_op().name(), channels);
}

void OpsConv2DBase::conv2d_update_weights(bool has_biasadd, const EncoderContext& ctx) {
    OpsBase& filter = filter_op();
    // A filter another convolution laid out already keeps that image; this op only checks it
    // would lay it out alike and takes the image for its command.
    const OpsConv2DBase* owner = image_owner(has_biasadd);
    if (!filter.value_count()) error("{} ({}): its filter {} has no value", name_, type_, filter.name());
    if (owner) {
        conv2d_lay_out(has_biasadd, owner, {}, ctx);
        return;
    }
    lay_out_checked(context().settings(), filter, [&] { check_weight_values(*this, filter, "filter"); },
                    [&](const ImageCheck& after_image) { conv2d_lay_out(has_biasadd, nullptr, after_image, ctx); });
}

void OpsConv2DBase::conv2d_lay_out(bool has_biasadd, const OpsConv2DBase* owner, const ImageCheck& after_image,
                                   const EncoderContext& ctx) {
    OpsBase& filter = filter_op();
    const Shape& filter_shape = *filter.shape();
    const int64_t k_h = filter_shape.at(0), k_w = filter_shape.at(1), ci = filter_shape.at(2), co = filter_shape.at(3);
    if (has_biasadd && !owner) {
        check_bias_count(co);
        check_weight_values(*this, bias_op(), "bias");
    }
    const CmdAttrs quant = quant_attrs(has_biasadd);

    const OpSettings& cfg = context().settings();
    const std::string& weights_name = filter.name();
    if (has_biasadd) cmd_attrs_.set("bias_value", bias_values(owner));
    const Shape& data_shape = *input_ops_[0]->shape();
    if (cmd_op == CmdKind::Conv2D) {
        if (merge_width_channel_) {
            cmd_attrs_.set("weight_shape", Shape{k_h, 1, k_w * ci, co});
            cmd_attrs_.set("weight_layout", std::string("HWIO"));
            cmd_attrs_.set("data_shape", Shape{data_shape.at(0), data_shape.at(1), data_shape.at(2) / k_w, k_w * data_shape.at(3)});
        } else {
            cmd_attrs_.set("weight_shape", filter_shape);
            cmd_attrs_.set("weight_layout", std::string("HWIO"));
            cmd_attrs_.set("data_shape", data_shape);
        }
        cmd_attrs_.set("out_shape", *shape_);
        const bool compress_enable = cfg.conv2d_compress_enable && !cfg.exclude_compress_ops.contains(weights_name) &&
                                     !cfg.exclude_conv2d_compress_ops.contains(weights_name);
        cmd_attrs_.set("compress_enable", compress_enable);
    } else {
        const Shape& out = *shape_;
        cmd_attrs_.set("data_shape", Shape{data_shape.at(0), data_shape.at(3), data_shape.at(1), data_shape.at(2)});
        cmd_attrs_.set("out_shape", Shape{out[0], out[3] * data_shape.at(3), out[1], out[2]});
        cmd_attrs_.set("weight_shape", filter_shape);
        cmd_attrs_.set("weight_layout", std::string("HWCM"));
        cmd_attrs_.set("compress_enable", false);
    }
    add_attrs(quant);
    if (owner) {
        check_same_image(*owner);
        return;
    }

    const std::vector<double> min_max = prepare_weight_values(context().settings(), filter);
    cmd_attrs_.set("weight_value", *filter.lend_values());
    const auto check_compress_fit = [&] {
        const int64_t h = k_h, w = k_w, in = ci + (has_biasadd ? 1 : 0), out = co;
        const int64_t aligned_in = align_to_mac_unit(*this, in), aligned_out = align_to_mac_unit(*this, out);
        const int64_t limit = cfg.compress_max_weight_nums;
        const int64_t dims[] = {h, w, aligned_in, aligned_out};
        const auto num = checked_product(dims);
        if (!num || *num > limit)
            error("{} Conv2D weight num cannot be greater than {}, weight h({}), w({}), ci({}->{}), co({}->{}){}", name_,
                  limit, h, w, in, aligned_in, out, aligned_out, given_at(cfg.config, {"COMPRESS_MAX_WEIGHT_NUMS", "MAC_UNIT"}));
    };
    store_weight_image(has_biasadd, min_max, check_compress_fit, after_image, ctx);
}

void OpsConv2DBase::conv2d_acquire_tmp_size() {
    if (cmd_op == CmdKind::Conv2D)
        tmp_size = 0;
    else
        tmp_size = ds_acquire_tmp_size(filter_op(), *this);
}

void OpsConv2DBase::conv2d_write_op_cmd(const EncoderContext& ctx) {
    if (cmd_op != CmdKind::Conv2D) {
        CmdResult result = dswrite_op_cmd(*input_ops_.at(0), filter_op(), *this, ctx);
        cmd_type = std::move(result.names);
        cmd = std::move(result.words);
        return;
    }
    const OpsBase& data = *input_ops_.at(0);
    const OpsBase& filter = filter_op();
    if (const std::optional<CompressInfo>& info = filter.weights_compress_info()) {
        cmd_attrs_.set("scale", static_cast<int64_t>(info->scale_f16));
        cmd_attrs_.set("bias", static_cast<int64_t>(info->bias_f16));
    }
    cmd_attrs_.set("data_addr", get_relative_addr(get_addr_type(data.io_type()), data.data_addr));
    cmd_attrs_.set("weight_addr", get_relative_addr(get_addr_type(filter.io_type()), filter.data_addr));
    cmd_attrs_.set("out_addr", get_relative_addr(get_addr_type(io_type_), data_addr));
    cmd_attrs_.set("cmd_addr", get_relative_addr(AddrRegion::Cmd, cmd_addr));
    cmd_attrs_.set("dilation_height", dilations_[1]);
    cmd_attrs_.set("dilation_width", dilations_[2]);
    const std::vector<int64_t>& strides = required_strides();
    cmd_attrs_.set("stride_height", strides[1]);
    cmd_attrs_.set("stride_width", merge_width_channel_ ? int64_t{1} : strides[2]);
    cmd_attrs_.set("padding_top", pads_[0]);
    cmd_attrs_.set("padding_bottom", pads_[1]);
    cmd_attrs_.set("padding_left", pads_[2]);
    cmd_attrs_.set("padding_right", pads_[3]);
    cmd_attrs_.set("weight_len", static_cast<int64_t>(filter.value_count().value_or(0)));
    CmdResult result = gen_op_cmd_for(*this, *cmd_op, cmd_attrs_, ctx);
    cmd_type = std::move(result.names);
    cmd = std::move(result.words);
}

int64_t OpsConv2DBase::get_weights_num(bool has_biasadd) const {
    int64_t count = get_shape_num(filter_op().shape().value_or(Shape{}));
    if (has_biasadd) count += get_shape_num(bias_op().shape().value_or(Shape{}));
    return count;
}

int64_t OpsConv2DBase::conv_flops(bool has_biasadd, bool depthwise) const {
    using namespace v180::costcount;
    const std::vector<Shape> input_shapes = {input_ops_.at(0)->shape().value_or(Shape{}), filter_op().shape().value_or(Shape{})};
    const Shape out_shape = shape_.value_or(Shape{});
    const auto attrs = flops_attrs(*this, depthwise ? "HWCM" : "HWIO");
    auto* count = depthwise ? (has_biasadd ? &flops_ds_conv2d_biasadd : &flops_ds_conv2d)
                            : (has_biasadd ? &flops_conv2d_biasadd : &flops_conv2d);
    return count(input_shapes, out_shape, attrs);
}

const OpTraits OpsConv2D::TRAITS{"Conv2D", 2, Device::Npu,
                                 "第2个参数（权重）数值必须编译时确定\n"
                                 "第1个参数的Batch必须小于256\n"
                                 "数据格式只支持NHWC\n"
                                 "input channel为1时，只支持VALID，卷积核H*W<=49，H<=11，W<=11，stride<=4\n"
                                 "input channel不为1时，卷积核H<=15，W<=15，stride<=15"};
OpsConv2D::OpsConv2D(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

const OpTraits OpsConv2DBiasAdd::TRAITS{"Conv2DBiasAdd", 3, Device::Npu, ""};
OpsConv2DBiasAdd::OpsConv2DBiasAdd(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

const OpTraits OpsDepthwiseConv2dNative::TRAITS{"DepthwiseConv2dNative", 2, Device::Npu,
                                                "第2个参数（权重）数值必须编译时确定\n"
                                                "第1个参数的Batch必须小于256\n"
                                                "数据格式只支持NHWC\n"
                                                "卷积核H*W<=49，H<=11，W<=11，stride<=4"};
OpsDepthwiseConv2dNative::OpsDepthwiseConv2dNative(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

const OpTraits OpsDepthwiseConv2dBiasAdd::TRAITS{"DepthwiseConv2dBiasAdd", 3, Device::Npu, ""};
OpsDepthwiseConv2dBiasAdd::OpsDepthwiseConv2dBiasAdd(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

// The op-type table's rows of this family.
FamilyRows conv2d_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsConv2D>("Conv2D", true),
        row<OpsDepthwiseConv2dNative>("DepthwiseConv2dNative", true),
        row<OpsConv2DBiasAdd>("Conv2DBiasAdd", false),
        row<OpsDepthwiseConv2dBiasAdd>("DepthwiseConv2dBiasAdd", false),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
