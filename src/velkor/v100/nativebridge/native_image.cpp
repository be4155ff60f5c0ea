// The image of one compile, the hardware float format and the limits every builder shares.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v150/nativebridge.h"

namespace velkor::v100::nativebridge {

namespace numkit = v180::numkit;

void check_area_end(std::string_view area, int64_t end) {
    if (end > AREA_LIMIT) error("generation v100: {} area exceeds 256 MiB", area);
}

void check_input_ops_num(std::string_view op, int64_t n) {
    if (n > MAX_INPUT_OPS_NUM) error("{} has {} inputs, at most {}", op, n, MAX_INPUT_OPS_NUM);
}

uint32_t HardValues::at(int64_t i) const {
    if (i < 0 || i >= size()) bug("hard value {} of {}", i, size());
    uint32_t bits = 0;
    for (int64_t b = 0; b < elem_size; ++b)
        bits |= uint32_t{bytes[static_cast<size_t>(i * elem_size + b)]} << (8 * b);
    return bits;
}

HardValues HardValues::slice(int64_t begin, int64_t count) const {
    if (begin < 0 || count < 0 || begin + count > size()) bug("hard values [{}, {}) of {}", begin, begin + count, size());
    HardValues part{elem_size, {}};
    part.bytes.assign(bytes.begin() + begin * elem_size, bytes.begin() + (begin + count) * elem_size);
    return part;
}

HardValues float32_to_floattype(std::span<const double> values, Format format) {
    HardValues out{numkit::format_row(format).bytes, {}};
    out.bytes.reserve(values.size() * static_cast<size_t>(out.elem_size));
    auto put = [&](uint32_t bits) {
        for (int64_t b = 0; b < out.elem_size; ++b) out.bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
    };
    if (format == Format::Fp16) {
        for (uint16_t half : numkit::float32_to_float16(values, "uint16")) put(half);
    } else if (format == Format::Fp32) {
        for (double v : values) put(numkit::float_to_uint(v));
    } else {
        bug("float32_to_floattype: {} is no hardware float format", format);
    }
    return out;
}

CTYPES_INT zudnn_float_32_to_16(const CTYPES_UINT* in, uint16_t* out, CTYPES_INT n, CTYPES_INT exp_bits) {
    if (v150::nativebridge::zudnn_float_32_to_16(in, out, n, exp_bits) != 0)
        bug("zudnn_float_32_to_16: exponent width {}, the library knows {}", exp_bits, EXP_BITS);
    return 0;
}

NativeImage::NativeImage(Format float_format) : float_format_(float_format) {
    if (float_format != Format::Fp16 && float_format != Format::Fp32)
        bug("NativeImage: {} is no hardware float format", float_format);
}

int64_t NativeImage::float_size() const { return numkit::format_row(float_format_).bytes; }

}  // namespace velkor::v100::nativebridge
