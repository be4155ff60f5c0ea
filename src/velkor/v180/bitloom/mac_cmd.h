// Rules the multiply-accumulate commands (conv2d, deconv, ds_conv2d) and their weight images
// share: format codes, bias presence, requantisation, the weight conversion rule and the MAC
// weight tiling.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/cmd_writer.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {

// One-bit element-format code of the MAC and transpose commands (int16 0, int8 1). Any other
// format is refused with "[BUG] <what> <format> not supported".
int64_t mac_format_code(Format format, std::string_view what);


// A request carries a bias when "bias_value" is present and holds values. The command's bias
// flag and the weight image follow this one rule, so they never disagree.
bool has_bias(const CmdAttrs& attrs);

// An integer-list attribute with at least `min_len` entries.
const std::vector<int64_t>& shape_attr(const CmdAttrs& attrs, const std::string& key, size_t min_len);

// A filter of four positive dimensions whose `count` values fill exactly its shape.
void check_filter_values(size_t count, const std::vector<int64_t>& shape);

// Requantiser parameters from the element formats and scales of `attrs`: 16-bit accumulation
// when the data or the output is "int16" (an "int8" weight scale is then taken / 256), else
// 8-bit; "bias_scale" is read only with a bias.
numkit::ScaleParams mac_scale_params(const CmdAttrs& attrs, bool use_bias);

// The requantiser fields k, scale_a_q, bias_k and scale_b_q, from mac_scale_params.
template <const auto& Fields>
void set_requant_fields(CmdWriter<Fields>& cmd, const CmdAttrs& attrs, bool use_bias) {
    const numkit::ScaleParams params = mac_scale_params(attrs, use_bias);
    cmd.set("k", params.k);
    cmd.set("scale_a_q", params.scale_a_q);
    cmd.set("bias_k", params.bias_k);
    cmd.set("scale_b_q", params.scale_b_q);
}

// Stored form of weight values by their scale: no scale gives half-precision patterns, a scale
// of 0 truncates toward zero (the values are codes already), any other scale quantises to
// `format`.
std::vector<int64_t> convert_weight_values(std::span<const double> values, const CmdAttrs& attrs,
                                           const std::string& scale_key, const std::string& format_key,
                                           const EncoderContext& ctx);

// The rule convert_weight_values applies, taken once for a whole image, and the width its codes
// are stored at.
struct WeightCoding {
    enum class Rule : uint8_t { Half, AsIs, Quant };
    enum class Width : uint8_t { Int8, Int16, Half, Int64 };
    Rule rule = Rule::Half;
    Width width = Width::Half;
    numkit::Quantizer quant{1.0, 16};
};
WeightCoding weight_coding(const CmdAttrs& attrs, const std::string& scale_key, const std::string& format_key);
// The code a scale of 0 keeps: the value truncated toward zero, refused when no integer holds it.
int64_t as_is_code(double v, const std::string& scale_key);

// One pass that lays a weight image out from the values "weight_value" of `attrs` lends and the
// `bias` values it reaches (those of "bias_value" the image holds): `order(put)` calls
// put.weights(i, n, stride) for weights i, i + stride, ... (n of them) and put.bias(b) for bias
// value b, in image order, `total` entries in all; put.tile(i, rows, row_stride, n) stands for
// put.weights(i + r * row_stride, n) for each r below `rows`. Each entry is converted as
// convert_weight_values would (the weights by "weight_scale" and "weight_format", the bias by
// "bias_scale" and "bias_format") and stored at the width of its kind; no copy of the whole
// weight in another form is made.
template <typename Order>
WeightImage write_weight_image(const CmdAttrs& attrs, std::span<const double> bias, size_t total,
                               const EncoderContext& ctx, Order&& order);

// Tiles of a weight matrix of `rows` x `cols` over MAC blocks of `row_unit` x `col_unit`: the
// counts and the size of the last, possibly short, tile in each direction (never 0).
struct MacTiling {
    int64_t row_loop_num = 0;
    int64_t col_loop_num = 0;
    int64_t last_row = 0;
    int64_t last_col = 0;
};
MacTiling mac_tiling(int64_t rows, int64_t cols, int64_t row_unit, int64_t col_unit);

// The refusal of a tile count past its field (`overflow`, the field's own), with what sets the
// tile: `count` rows or columns (`noun`, "row" or "column") in tiles of `unit`, the least unit
// whose count fits, and where the unit was given.
Error tiles_overflow(const Error& overflow, int64_t count, std::string_view noun, const TileUnit& unit,
                     const EncoderContext& ctx, int64_t field_max);

// Writes `tiles`, the tiles of `count` rows or columns (`noun`) in `unit`, into `field` of `cmd`,
// refused as tiles_overflow says when it does not fit.
template <class Writer>
void set_tiles(Writer& cmd, typename Writer::Handle field, int64_t tiles, int64_t count, std::string_view noun,
               const TileUnit& unit, const EncoderContext& ctx) {
    try {
        cmd.set(field, tiles);
    } catch (const Error& overflow) {
        throw tiles_overflow(overflow, count, noun, unit, ctx, field.row().field.max());
    }
}

// Column unit of the conv2d command and of its weight image, by the request's element formats:
// 16-bit tiles as soon as one format is "int16", else 8-bit tiles for "int8" weights. The one
// rule for both keeps the command's tiling and the image order in step.
TileUnit conv2d_col_tile(const CmdAttrs& attrs, const EncoderContext& ctx);

// Weight image of a filter held as [H][W][I][O] (row-major): per filter tap, tiles of up to
// ROW_UNIT input channels by `col_unit` output channels, each flattened input channel outer;
// the bias slice of output tile m follows tile (0, 0, 0, m). Short tiles keep their size.
// The filter is the one "weight_value" of `attrs` holds.
WeightImage mac_weight_image(int64_t height, int64_t width, int64_t in_channel, int64_t out_channel, int64_t col_unit,
                             const CmdAttrs& attrs, const EncoderContext& ctx);

namespace detail {

// The writer of write_weight_image for weights of element type T stored as Code.
template <typename Code, typename T>
class ImageSink {
public:
    ImageSink(std::span<const T> weights, const WeightCoding& coding, const std::vector<uint16_t>& halves,
              const std::vector<int64_t>& bias_codes, std::span<const double> bias, size_t total, bool keep_values)
        : weights_(weights), coding_(coding), halves_(halves), bias_codes_(bias_codes), bias_(bias), keep_(keep_values) {
        // Room for all at once, grown as codes come: zeroing the whole image first would write
        // it twice.
        codes_.reserve(total);
        if (keep_) values_.reserve(total);
    }
    // Converts weights [first, first + n) in their own order, for weights() to copy from: a
    // tiling that takes a few values of each of many rows then reads memory in order.
    void block(size_t first, size_t n) {
        if (coding_.rule != WeightCoding::Rule::Quant) return;
        block_.resize(n);
        block_first_ = first;
        const T* in = weights_.data() + first;
        coding_.quant.codes(in, 1, n, block_.data());
        // The block is in the cache now: looking at it here spares the caller a pass of its own
        // over memory.
        if (numkit::all_finite(std::span<const T>(in, n))) finite_ += n;
    }
    // Weights first, first + stride, ... (`n` of them), in image order: the rule is taken once
    // for the whole run.
    void weights(size_t first, size_t n, size_t stride = 1) {
        const T* in = weights_.data() + first;
        if (stride == 1 && first >= block_first_ && first - block_first_ + n <= block_.size()) {
            append(block_.data() + (first - block_first_), n);
            keep_run(in, n, stride);
            return;
        }
        Code* out = room(n);
        switch (coding_.rule) {
            case WeightCoding::Rule::Quant: coding_.quant.codes(in, stride, n, out); break;
            case WeightCoding::Rule::Half:
                for (size_t k = 0; k < n; ++k) out[k] = static_cast<Code>(halves_[first + k * stride]);
                break;
            case WeightCoding::Rule::AsIs:
                for (size_t k = 0; k < n; ++k)
                    out[k] = static_cast<Code>(as_is_code(static_cast<double>(in[k * stride]), "weight_scale"));
                break;
        }
        keep_run(in, n, stride);
    }
    // Runs of `n` weights at first, first + row_stride, ... (`rows` of them), one after another:
    // a tile inside the last block() is copied from it run by run.
    void tile(size_t first, size_t rows, size_t row_stride, size_t n) {
        if (rows == 0 || n == 0) return;
        const size_t end = first + (rows - 1) * row_stride + n;
        if (first < block_first_ || end - block_first_ > block_.size()) {
            for (size_t r = 0; r < rows; ++r) weights(first + r * row_stride, n);
            return;
        }
        // Room for the whole tile at once: growing the image run by run cost more than the copies.
        const Code* in = block_.data() + (first - block_first_);
        copy_runs(in, row_stride, rows, n, room(rows * n));
        if (keeping())
            for (size_t r = 0; r < rows; ++r) keep_run(weights_.data() + first + r * row_stride, n, 1);
    }
    void bias(size_t b) {
        *room(1) = static_cast<Code>(bias_codes_[b]);
        keep(bias_[b]);
    }
    WeightImage take() {
        WeightImage image;
        image.count = codes_.size();
        image.head = std::move(head_);
        image.value = std::move(values_);
        image.finite = finite_;
        // Codes that another kind widened to 64 bits narrow again where they can.
        if constexpr (std::is_same_v<Code, int64_t>)
            image.hard_value = StoredCodes(std::vector<int64_t>(std::move(codes_)));
        else
            image.hard_value = StoredCodes(std::move(codes_));
        return image;
    }

private:
    // Room for codes written in place, zeroed first; runs copied one by one are appended.
    Code* room(size_t n) {
        const size_t at = codes_.size();
        codes_.resize(at + n);
        return codes_.data() + at;
    }
    void append(const Code* codes, size_t n) { codes_.insert(codes_.end(), codes, codes + n); }
    // `rows` runs of `n` codes, `stride` apart, one after another into `out`. A run of the usual
    // tile widths is copied as a fixed number of bytes, without a call per run.
    static void copy_runs(const Code* in, size_t stride, size_t rows, size_t n, Code* out) {
        const auto fixed = [&]<size_t kBytes>(std::integral_constant<size_t, kBytes>) {
            for (size_t r = 0; r < rows; ++r, in += stride, out += n) std::memcpy(out, in, kBytes);
        };
        switch (n * sizeof(Code)) {
            case 16: return fixed(std::integral_constant<size_t, 16>{});
            case 32: return fixed(std::integral_constant<size_t, 32>{});
            case 64: return fixed(std::integral_constant<size_t, 64>{});
            default:
                for (size_t r = 0; r < rows; ++r, in += stride, out += n) std::copy_n(in, n, out);
        }
    }
    // Whether a value given to keep() is still kept: every value for compression, else the head's.
    bool keeping() const { return keep_ || head_.size() < IMAGE_HEAD; }
    void keep_run(const T* in, size_t n, size_t stride) {
        for (size_t k = 0; k < n && keeping(); ++k) keep(static_cast<double>(in[k * stride]));
    }
    void keep(double v) {
        if (head_.size() < IMAGE_HEAD) head_.push_back(v);
        if (keep_) values_.push_back(v);
    }
    std::span<const T> weights_;
    const WeightCoding& coding_;
    const std::vector<uint16_t>& halves_;
    const std::vector<int64_t>& bias_codes_;
    std::span<const double> bias_;
    bool keep_;
    std::vector<Code> codes_, block_;
    size_t block_first_ = 0, finite_ = 0;
    std::vector<double> head_, values_;
};

}  // namespace detail

template <typename Order>
WeightImage write_weight_image(const CmdAttrs& attrs, std::span<const double> bias, size_t total,
                               const EncoderContext& ctx, Order&& order) {
    const LentValues lent = attrs.get_values("weight_value");
    const WeightCoding coding = weight_coding(attrs, "weight_scale", "weight_format");
    const std::vector<int64_t> bias_codes =
        bias.empty() ? std::vector<int64_t>{} : convert_weight_values(bias, attrs, "bias_scale", "bias_format", ctx);
    WeightCoding::Width width = coding.width;
    if (!bias.empty() && weight_coding(attrs, "bias_scale", "bias_format").width != width) width = WeightCoding::Width::Int64;
    const bool keep_values = attrs.contains("compress_enable") && attrs.get_bool("compress_enable");
    return std::visit(
        [&](auto values) {
            using T = std::remove_const_t<typename decltype(values)::element_type>;
            // Every weight is checked in its own order first, as a conversion of the whole
            // list would, so that a refusal names the first value at fault.
            std::vector<uint16_t> halves;
            if (coding.rule == WeightCoding::Rule::Half) halves = ctx.float32_to_float16(values);
            if (coding.rule == WeightCoding::Rule::AsIs)
                for (const T v : values) as_is_code(static_cast<double>(v), "weight_scale");
            const auto write = [&]<typename Code>(Code) {
                detail::ImageSink<Code, T> sink(values, coding, halves, bias_codes, bias, total, keep_values);
                order(sink);
                return sink.take();
            };
            switch (width) {
                case WeightCoding::Width::Int8: return write(int8_t{});
                case WeightCoding::Width::Int16: return write(int16_t{});
                case WeightCoding::Width::Half: return write(uint16_t{});
                case WeightCoding::Width::Int64: break;
            }
            return write(int64_t{});
        },
        lent.numbers);
}

}  // namespace velkor::v180::bitloom
