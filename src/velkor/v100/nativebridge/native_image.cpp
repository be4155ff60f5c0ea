// The image of one compile, the hardware float format and the limits every builder shares.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v150/nativebridge.h"

namespace velkor::v100::nativebridge {

namespace numkit = v180::numkit;

// Images are little-endian: values are copied into them as the host holds them.
static_assert(std::endian::native == std::endian::little);

namespace {
// Elements converted at a time. A short run (a filter's layout hands over runs of kStackChunk) in
// buffers on the stack, small, as a 24 KiB stack takes the frames of a filter's layout and of its
// conversion at once; a longer one (a whole image) kChunk at a time, in buffers made once for it,
// so that the sink of each chunk (an image's writer, a packer's append) is called a quarter as often.
constexpr size_t kStackChunk = 256;
constexpr size_t kChunk = 1024;
}  // namespace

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

namespace {

// Converts `values` into `format` a chunk at a time, through buffers that stay in the cache, and
// hands each chunk's bytes to `emit` in order; `bits_of` gives the float32 bits of one value of
// another type than float.
template <typename T, typename Bits, typename Emit>
void convert_floats(std::span<const T> values, Format format, Bits bits_of, Emit emit) {
    if (values.empty()) return;
    if (format != Format::Fp32 && format != Format::Fp16)
        bug("float32_to_floattype: {} is no hardware float format", format);
    // Float32 values are their own bits: as Fp32 they are handed on in place, and for the
    // half-precision conversion a chunk is copied whole (a call per value kept it from being one copy).
    constexpr bool kFloat32 = std::is_same_v<T, float>;
    if constexpr (kFloat32) {
        if (format == Format::Fp32) return emit(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(uint32_t));
    }
    uint32_t stack_bits[kStackChunk];
    uint16_t stack_halves[kStackChunk];
    uint32_t* bits = stack_bits;
    uint16_t* halves = stack_halves;
    size_t chunk = kStackChunk;
    // Both buffers in one block of bytes, which holds whatever is stored in it.
    std::unique_ptr<std::byte[]> room;
    if (values.size() > kStackChunk) {
        chunk = std::min(kChunk, values.size());
        room = std::make_unique_for_overwrite<std::byte[]>(chunk * (sizeof(uint32_t) + sizeof(uint16_t)));
        bits = reinterpret_cast<uint32_t*>(room.get());
        halves = reinterpret_cast<uint16_t*>(room.get() + chunk * sizeof(uint32_t));
    }
    for (size_t at = 0; at < values.size(); at += chunk) {
        const size_t n = std::min(chunk, values.size() - at);
        if constexpr (kFloat32) {
            std::memcpy(bits, values.data() + at, n * sizeof(uint32_t));
        } else {
            for (size_t i = 0; i < n; ++i) bits[i] = bits_of(values[at + i]);
        }
        if (format == Format::Fp32) {
            emit(reinterpret_cast<const uint8_t*>(bits), n * sizeof(uint32_t));
        } else {
            zudnn_float_32_to_16(bits, halves, static_cast<CTYPES_INT>(n), EXP_BITS);
            emit(reinterpret_cast<const uint8_t*>(halves), n * sizeof(uint16_t));
        }
    }
}

template <typename T, typename Bits>
void write_floats(std::span<const T> values, Format format, uint8_t* out, Bits bits_of) {
    convert_floats(values, format, bits_of, [&out](const uint8_t* bytes, size_t n) {
        std::memcpy(out, bytes, n);
        out += n;
    });
}

}  // namespace

HardValues float32_to_floattype(std::span<const double> values, Format format) {
    HardValues out{numkit::format_row(format).bytes, {}};
    out.bytes.resize(values.size() * static_cast<size_t>(out.elem_size));
    write_floats(values, format, out.bytes.data(), [](double v) { return numkit::float_to_uint(v); });
    return out;
}

HardValues float32_to_floattype(std::span<const float> values, Format format) {
    HardValues out{numkit::format_row(format).bytes, {}};
    out.bytes.resize(values.size() * static_cast<size_t>(out.elem_size));
    HostValues::float32(values).write(out.bytes, format);
    return out;
}

HostValues::HostValues(const HardValues* values) {
    if (!values) return;
    kind_ = Kind::Hard;
    hard_ = values->bytes.data();
    elem_size_ = values->elem_size;
    count_ = values->size();
}

HostValues HostValues::float32(std::span<const float> values) {
    HostValues view;
    view.kind_ = Kind::Float32;
    view.floats_ = values.data();
    view.count_ = static_cast<int64_t>(values.size());
    return view;
}

HostValues HostValues::slice(int64_t begin, int64_t count) const {
    if (begin < 0 || count < 0 || begin + count > count_) bug("host values [{}, {}) of {}", begin, begin + count, count_);
    HostValues part = *this;
    part.count_ = count;
    if (kind_ == Kind::Hard) part.hard_ += begin * elem_size_;
    if (kind_ == Kind::Float32) part.floats_ += begin;
    return part;
}

template <typename Emit>
void HostValues::emit_bytes(Format format, Emit emit) const {
    const int64_t elem = numkit::format_row(format).bytes;
    if (kind_ == Kind::Hard) {
        if (elem_size_ != elem) bug("host values of {} bytes written as {}-byte floats", elem_size_, elem);
        if (count_ > 0) emit(hard_, static_cast<size_t>(count_ * elem));
    } else if (kind_ == Kind::Float32) {
        convert_floats(std::span<const float>(floats_, static_cast<size_t>(count_)), format, nullptr, emit);
    } else if (count_ != 0) {
        bug("host values: none to write");
    }
}

void HostValues::write(std::span<uint8_t> out, Format format) const {
    const int64_t elem = numkit::format_row(format).bytes;
    if (static_cast<int64_t>(out.size()) != count_ * elem)
        bug("host values: {} values of {} bytes into {} bytes", count_, elem, out.size());
    uint8_t* at = out.data();
    emit_bytes(format, [&at](const uint8_t* bytes, size_t n) {
        std::memcpy(at, bytes, n);
        at += n;
    });
}

void HostValues::append_to(std::vector<uint8_t>& out, Format format) const {
    emit_bytes(format, [&out](const uint8_t* bytes, size_t n) { out.insert(out.end(), bytes, bytes + n); });
}

void HostValues::write_to(Format format, const std::function<void(std::span<const uint8_t>)>& sink) const {
    emit_bytes(format, [&sink](const uint8_t* bytes, size_t n) { sink({bytes, n}); });
}

HostValues HostValues::lasting() const {
    HostValues kept = *this;
    kept.lasting_ = kind_ != Kind::None;
    return kept;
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
