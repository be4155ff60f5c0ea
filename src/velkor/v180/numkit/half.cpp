#include <bit>
#include <cmath>
#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::numkit {

namespace nb = v150::nativebridge;

namespace {

// Half-precision buffers must be 16-bit unsigned; the configuration names their element type.
void check_half_buffer_type(std::string_view type) {
    if (type != "uint16") error<TypeError>("CTYPES_FLOAT is {}, but half-precision buffers are uint16", type);
}
void check_half_buffer_type() { check_half_buffer_type(config().get_string("CTYPES_FLOAT")); }

std::vector<uint16_t> to_half(const std::vector<uint32_t>& u32_data, std::string_view ctypes_float) {
    check_half_buffer_type(ctypes_float);
    std::vector<uint16_t> output_data(u32_data.size(), 0);
    nb::zudnn_float_32_to_16(u32_data.data(), output_data.data(), static_cast<CTYPES_INT>(u32_data.size()), EXP_BITS);
    return output_data;
}

std::vector<float> to_float(const std::vector<uint16_t>& input_data) {
    check_half_buffer_type();
    std::vector<uint32_t> output_data(input_data.size(), 0);
    nb::zudnn_float_16_to_32(input_data.data(), output_data.data(), static_cast<CTYPES_INT>(input_data.size()), EXP_BITS);
    std::vector<float> result;
    result.reserve(output_data.size());
    for (uint32_t bits : output_data) result.push_back(std::bit_cast<float>(bits));
    return result;
}

template <typename T>
std::vector<uint16_t> convert_span(std::span<const T> values, std::string_view ctypes_float) {
    std::vector<uint32_t> u32_data;
    u32_data.reserve(values.size());
    for (T v : values) u32_data.push_back(float_to_uint(static_cast<double>(v)));
    return to_half(u32_data, ctypes_float);
}

std::string_view configured_ctypes_float() { return config().get_string("CTYPES_FLOAT"); }

}  // namespace

std::vector<uint16_t> float32_to_float16(std::span<const double> values) {
    return convert_span(values, configured_ctypes_float());
}
std::vector<uint16_t> float32_to_float16(std::span<const float> values) {
    return convert_span(values, configured_ctypes_float());
}
std::vector<uint16_t> float32_to_float16(std::span<const double> values, std::string_view ctypes_float) {
    return convert_span(values, ctypes_float);
}
std::vector<uint16_t> float32_to_float16(std::span<const float> values, std::string_view ctypes_float) {
    return convert_span(values, ctypes_float);
}

std::vector<float> float16_to_float32(std::span<const int64_t> values) {
    std::vector<uint16_t> input_data;
    input_data.reserve(values.size());
    for (int64_t v : values) input_data.push_back(static_cast<uint16_t>(v & 0xffff));
    return to_float(input_data);
}

std::vector<float> float16_to_float32(std::span<const uint16_t> values) {
    return to_float(std::vector<uint16_t>(values.begin(), values.end()));
}

uint16_t scalar_float32_to_float16(double f_v) { return to_half({float_to_uint(f_v)}, configured_ctypes_float())[0]; }

double scalar_float16_to_float32(int64_t f_v) { return to_float({static_cast<uint16_t>(f_v & 0xffff)})[0]; }

uint32_t float_to_uint(double float_value) {
    if (beyond_single_precision(float_value)) error("value {} is beyond single precision", float_value);
    return std::bit_cast<uint32_t>(static_cast<float>(float_value));
}

uint16_t float16_add(int64_t x, int64_t y) { return nb::zudnn_fp16_add(uint16_t(x & 0xffff), uint16_t(y & 0xffff)); }
uint16_t float16_sub(int64_t x, int64_t y) { return nb::zudnn_fp16_sub(uint16_t(x & 0xffff), uint16_t(y & 0xffff)); }
uint16_t float16_mul(int64_t x, int64_t y) { return nb::zudnn_fp16_mul(uint16_t(x & 0xffff), uint16_t(y & 0xffff)); }
uint16_t float16_div(int64_t x, int64_t y) { return nb::zudnn_fp16_div(uint16_t(x & 0xffff), uint16_t(y & 0xffff)); }

}  // namespace velkor::v180::numkit
