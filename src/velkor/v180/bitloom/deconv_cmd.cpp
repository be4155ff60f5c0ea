// The deconvolution command "deconv": the conv2d layout with the filter's channel axes swapped.
// Its column unit follows DATA_COMPRESS_ENABLE for the command and the image alike.
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/mac_cmd.h"

namespace velkor::v180::bitloom {

CmdResult DeConvCmd::gen_cmd(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    return gen_conv_layout_cmd(attrs, ctx, true);
}

WeightImage DeConvCmd::update_weights(const CmdAttrs& attrs, const EncoderContext& ctx) const {
    const std::vector<int64_t>& weight_shape = shape_attr(attrs, "weight_shape", 4);
    const LentValues lent = attrs.get_values("weight_value");
    const int64_t height = weight_shape[0], width = weight_shape[1];
    const int64_t out_channel = weight_shape[2], in_channel = weight_shape[3];
    check_filter_values(lent.size(), weight_shape);

    // [H][W][O][I] -> [H][W][I][O], each filter turned by 180 degrees; read from the source,
    // written to a separate copy of the same width, which the image is then laid out from.
    return std::visit(
        [&](auto value) {
            std::vector<std::remove_const_t<typename decltype(value)::element_type>> hwio(value.size());
            for (int64_t i = 0; i < height; ++i)
                for (int64_t j = 0; j < width; ++j)
                    for (int64_t c = 0; c < in_channel; ++c)
                        for (int64_t o = 0; o < out_channel; ++o) {
                            const int64_t si = height - 1 - i, sj = width - 1 - j;
                            hwio[static_cast<size_t>(((i * width + j) * in_channel + c) * out_channel + o)] =
                                value[static_cast<size_t>(((si * width + sj) * out_channel + o) * in_channel + c)];
                        }
            CmdAttrs turned = attrs;
            turned.set("weight_value", LentValues{std::span<const typename decltype(hwio)::value_type>(hwio)});
            return mac_weight_image(height, width, in_channel, out_channel, ctx.data_compress_col_unit(), turned, ctx);
        },
        lent.numbers);
}

}  // namespace velkor::v180::bitloom
