// Rules the multiply-accumulate commands (conv2d, deconv, ds_conv2d) and their weight images
// share: format codes, bias presence, requantisation, the weight conversion rule and the MAC
// weight tiling.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/cmd_writer.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// One-bit element-format code of the MAC and transpose commands (int16 0, int8 1). Any other
// format is refused with "[BUG] <what> <format> not supported".
int64_t mac_format_code(Format format, std::string_view what);

// The requantiser fields k, scale_a_q, bias_k and scale_b_q, from mac_scale_params.
void set_requant_fields(CmdWriter& cmd, const CmdAttrs& attrs, bool use_bias);

// A request carries a bias when "bias_value" is present and holds values. The command's bias
// flag and the weight image follow this one rule, so they never disagree.
bool has_bias(const CmdAttrs& attrs);

// An integer-list attribute with at least `min_len` entries.
const std::vector<int64_t>& shape_attr(const CmdAttrs& attrs, const std::string& key, size_t min_len);

// A filter of four positive dimensions whose values fill exactly its shape.
void check_filter_values(std::span<const double> values, const std::vector<int64_t>& shape);

// Requantiser parameters from the element formats and scales of `attrs`: 16-bit accumulation
// when the data or the output is "int16" (an "int8" weight scale is then taken / 256), else
// 8-bit; "bias_scale" is read only with a bias.
numkit::ScaleParams mac_scale_params(const CmdAttrs& attrs, bool use_bias);

// Stored form of weight values by their scale: no scale gives half-precision patterns, a scale
// of 0 truncates toward zero (the values are codes already), any other scale quantises to
// `format`.
std::vector<int64_t> convert_weight_values(std::span<const double> values, const CmdAttrs& attrs,
                                           const std::string& scale_key, const std::string& format_key,
                                           const EncoderContext& ctx);

// Tiles of a weight matrix of `rows` x `cols` over MAC blocks of `row_unit` x `col_unit`: the
// counts and the size of the last, possibly short, tile in each direction (never 0).
struct MacTiling {
    int64_t row_loop_num = 0;
    int64_t col_loop_num = 0;
    int64_t last_row = 0;
    int64_t last_col = 0;
};
MacTiling mac_tiling(int64_t rows, int64_t cols, int64_t row_unit, int64_t col_unit);

// Column unit of the conv2d command and of its weight image, by the request's element formats:
// 16-bit tiles as soon as one format is "int16", else 8-bit tiles for "int8" weights. The one
// rule for both keeps the command's tiling and the image order in step.
int64_t conv2d_col_unit(const CmdAttrs& attrs, const EncoderContext& ctx);

// Weight image of a filter held as [H][W][I][O] (row-major): per filter tap, tiles of up to
// ROW_UNIT input channels by `col_unit` output channels, each flattened input channel outer;
// the bias slice of output tile m follows tile (0, 0, 0, m). Short tiles keep their size.
WeightImage mac_weight_image(std::span<const double> hwio, int64_t height, int64_t width, int64_t in_channel,
                             int64_t out_channel, int64_t col_unit, const CmdAttrs& attrs, const EncoderContext& ctx);

}  // namespace velkor::v180::bitloom
