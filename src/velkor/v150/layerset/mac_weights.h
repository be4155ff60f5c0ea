// The weight images of the multiply-accumulate op families (convolutions and fully-connected
// ops): their element formats and scales, a weight shared by two ops, the per-weight settings
// of the configuration, and laying the image out through the command module.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// "data_format", "weight_format", "out_format" (and "bias_format") and the matching scales,
// in this order: data from `data_op`, output from `op` itself, weights and bias from
// their constants. The MAC commands have int8/int16 codes only, the bias lies inside the
// weight image and so shares its format, and every scale must be known; each refusal is an
// "[ERROR] " naming `op`.
CmdAttrs mac_quant_attrs(const OpsBase& op, const OpsBase& data_op, const OpsBase& weight_op, const OpsBase* bias_op);

// Whether `op`, a MAC op whose input 1 is its weights and whose third input (when it has one) is
// its bias, lays the constant `input` out in its weight image: its weights, when they are a
// compile-time constant and the op is not folded, and their bias.
bool mac_lays_out(const OpsBase& op, const OpsBase* input);

// How the messages about a constant shared by two ops of one family call the constant and the
// family: "filter" and "convolutions", "weight" and "fully-connected ops".
struct SharedImageWords {
    const char* constant;
    const char* family;
};
// For each consumer of `weight`: none when it is not an op of `op`'s family that laid the
// weight out, else the bias it laid out with (nullptr for none).
using ImageOwnerBias = std::function<std::optional<const OpsBase*>(const OpsBase& consumer)>;
// The op of `op`'s family that laid `weight` out already (with `bias`, nullptr for none), or
// nullptr while nobody has. A weight laid out with another bias or by an op of another family,
// and a bias laid out with another weight, are refused naming `op`: their values are that op's
// image by now.
const OpsBase* shared_image_owner(const OpsBase& op, const OpsBase& weight, const OpsBase* bias,
                                  const ImageOwnerBias& owner_bias, SharedImageWords words);

// The first of `keys` that `a` and `b` hold differently (one holds it and the other not, or the
// values differ), empty when they agree: two ops that share a constant must lay it out alike.
std::string first_difference(const CmdAttrs& a, const CmdAttrs& b, std::initializer_list<const char*> keys);

// The values of the constant `weights` as its image takes them, where they are kept: pruned by its
// PRUNE_OPS_RATIO entry, their histogram saved under SAVE_HIST. Returns its WEIGHT_MIN_MAX entry,
// which compression reads.
std::vector<double> prepare_weight_values(const OpSettings& settings, OpsBase& weights);

// The values of `values`, of `shape` (at least two dimensions), with every matrix of its last
// two turned, kept in `copy` at their own width.
using TurnedCopy = std::variant<std::monostate, std::vector<float>, std::vector<double>>;
v180::bitloom::LentValues turned_matrices(v180::bitloom::LentValues values, const Shape& shape, TurnedCopy& copy);

// `n` rounded up to MAC_UNIT, as the compression limit counts weights; a MAC_UNIT so large that
// the rounded count leaves 64 bits is refused naming the key and `op`.
int64_t align_to_mac_unit(const OpsBase& op, int64_t n);

// Has the command module lay `weights` out with the command `kind` of `cmd_attrs`, whose
// "weight_value" lends the values (dropped once laid out) and "bias_value" holds those of `bias`
// (nullptr for none). `weights` keeps the image as its stored form, and `bias`, inside it now,
// is emptied. `after_image`, when given, is called as soon as the image is made, with the count
// of weights its writer saw finite. Under "compress_enable" the image becomes mask words then
// compressed words (with `min_max`) once `check_compress_fit` has let it through.
using ImageCheck = std::function<void(size_t finite)>;
void store_mac_weight_image(OpsBase& weights, OpsBase* bias, CmdKind kind, CmdAttrs& cmd_attrs,
                            std::span<const double> min_max, const std::function<void()>& check_compress_fit,
                            const ImageCheck& after_image, const EncoderContext& ctx);

// Has `lay_out` lay the weights out with `check`, the check of their values: `lay_out` hands the
// ImageCheck it gets on to store_mac_weight_image. Where the image's writer looks at every value
// as it converts it (integer codes, neither pruned nor plotted before), `check` runs only when
// the writer saw a value that is not finite, when `lay_out` fails or when it made no image, so
// that it refuses as if it had run first; elsewhere it runs first, and `lay_out` gets none.
void lay_out_checked(const OpSettings& settings, const OpsBase& weights, const std::function<void()>& check,
                     const std::function<void(const ImageCheck&)>& lay_out);

}  // namespace velkor::v150::layerset
