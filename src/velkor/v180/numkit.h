// Numeric support: element sizes, alignment, shape arithmetic, half-precision conversion and
// arithmetic, quantisation helpers and weight histograms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <xtensor/xarray.hpp>

#include "velkor/common/types.h"
#include "velkor/v150/nativebridge.h"

namespace velkor::v180::numkit {

using v150::nativebridge::CTYPES_INT;
using v150::nativebridge::CTYPES_UINT;

constexpr int64_t UINT_SIZE = 4;
constexpr int64_t F32_SIZE = 4;
constexpr int64_t F16_SIZE = 2;
constexpr int64_t INT16_SIZE = 2;
constexpr int64_t INT8_SIZE = 1;
// Bytes of one 8-bit and one 16-bit weight element, as the weight cache counts them.
constexpr int64_t S8_SIZE = 1;
constexpr int64_t S16_SIZE = 2;
constexpr int32_t EXP_BITS = 5;

// Shapes.
bool need_broadcast(const Shape& input_shape, const Shape& shape);
Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1);
// Element count: an empty shape and a product of 0 count 1; a negative dimension is an error.
int64_t get_shape_num(const Shape& shape);
Shape simplify_shape(const Shape& shape);
// get_shape_num(shape) * element_size; an "[ERROR] " naming `owner` and the shape when the
// size does not fit in 64 bits.
int64_t get_shape_bytes(const Shape& shape, int64_t element_size, std::string_view owner);

// Alignment (floor division, so negative values round up too).
int64_t align_4B(int64_t x);
int64_t align_8B(int64_t x);
int64_t ceil_align(int64_t x, int64_t y);

int64_t get_format_size(const std::string& data_format);
int64_t get_op_unit_channel(const std::vector<std::string>& formats);

// Half precision, whole arrays (one native call each).
std::vector<uint16_t> float32_to_float16(std::span<const double> values);
std::vector<uint16_t> float32_to_float16(std::span<const float> values);
xt::xarray<uint16_t> float32_to_float16(const xt::xarray<double>& values);
// Each element is taken modulo 65536.
std::vector<float> float16_to_float32(std::span<const int64_t> values);
std::vector<float> float16_to_float32(std::span<const uint16_t> values);

// Half precision, single values. Half-precision arguments use their low 16 bits.
uint16_t scalar_float32_to_float16(double f_v);
double scalar_float16_to_float32(int64_t f_v);
uint32_t float_to_uint(double float_value);
uint16_t float16_add(int64_t x, int64_t y);
uint16_t float16_sub(int64_t x, int64_t y);
uint16_t float16_mul(int64_t x, int64_t y);
uint16_t float16_div(int64_t x, int64_t y);

// Quantisation.
std::vector<int64_t> float32_to_quant(std::span<const double> value, double scale, int bits);
// "fp16" gives half-precision encodings; "int8"/"int16" give quantised integers.
std::vector<int64_t> convert_from_float32(std::span<const double> fp32_value, double scale, const std::string& data_format);

struct ScaleRecord {
    std::string name;
    int64_t id = 0;
    double scale = 0.0;
    double max = 0.0;
    std::string format;
};
double get_scale_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_);
std::string get_format_by_id(const std::vector<ScaleRecord>& quant_list, int64_t id_);

// Requantisation parameters of a multiply-accumulate command.
struct ScaleParams {
    int64_t k = 0;
    int64_t scale_a_q = 0;
    int64_t bias_k = 0;
    int64_t scale_b_q = 0;
    bool operator==(const ScaleParams&) const = default;
};
ScaleParams calculate_scale_params(double data_scale, double weight_scale, double bias_scale, double out_scale,
                                   int quant, const std::string& data_format, const std::string& weight_format,
                                   const std::string& out_format, bool use_bias = false);

// One JPEG histogram of a weight, `dir_name`/<safe name>.jpg; `min_max` empty: the data's range.
void save_histgram(std::span<const double> value, const std::string& weight_name,
                   const std::vector<double>& min_max, const std::string& dir_name);
// The file name save_histgram writes for `weight_name` in `dir_name`.
std::string histgram_path(const std::string& weight_name, const std::string& dir_name);

}  // namespace velkor::v180::numkit
