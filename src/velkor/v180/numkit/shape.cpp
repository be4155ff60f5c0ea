#include <ostream>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::numkit {

namespace {
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
}  // namespace

bool need_broadcast(const Shape& input_shape, const Shape& shape) {
    Shape extended = input_shape;
    if (input_shape.size() != shape.size()) {
        const auto diff_len = static_cast<int64_t>(shape.size()) - static_cast<int64_t>(input_shape.size());
        extended.assign(diff_len > 0 ? diff_len : 0, 1);
        extended.insert(extended.end(), input_shape.begin(), input_shape.end());
    }
    for (size_t i = 0; i < shape.size(); ++i)
        if (extended[i] != shape[i]) return true;
    return false;
}

Shape get_broadcast_shape(const Shape& shape0, const Shape& shape1) {
    const Shape& longer = shape0.size() >= shape1.size() ? shape0 : shape1;
    const Shape& shorter = shape0.size() >= shape1.size() ? shape1 : shape0;
    const size_t diff_len = longer.size() - shorter.size();
    Shape result(longer.begin(), longer.begin() + diff_len);
    for (size_t i = 0; i < shorter.size(); ++i) {
        const int64_t a = longer[i + diff_len];
        const int64_t b = shorter[i];
        // As TensorFlow broadcasts: a dimension of 1 stretches; an empty one (0) meets only 1 or 0.
        if (a != b && a != 1 && b != 1) error<ValueError>("broadcasting error");
        result.push_back(a == 1 ? b : a);
    }
    return result;
}

int64_t get_shape_num(const Shape& shape) {
    if (shape.empty()) return 1;
    for (int64_t dim : shape)
        if (dim < 0) error("shape {} has a negative dimension", shape_text(shape));
    const int64_t shape_num = element_count(shape, "tensor");
    return shape_num == 0 ? 1 : shape_num;
}

std::optional<int64_t> shape_bytes(const Shape& shape, int64_t element_size) {
    int64_t count = 1;
    for (const int64_t dim : shape) {
        const std::optional<int64_t> next = dim < 0 ? std::nullopt : checked_mul(count, dim);
        if (!next) return std::nullopt;
        count = *next;
    }
    return checked_mul(std::max<int64_t>(count, 1), element_size);
}

int64_t get_shape_bytes(const Shape& shape, int64_t element_size, std::string_view owner) {
    if (const auto bytes = shape_bytes(shape, element_size)) return *bytes;
    for (int64_t dim : shape)
        if (dim < 0) error("{}: shape {} has a negative dimension", owner, shape_text(shape));
    const int64_t count = std::max<int64_t>(element_count(shape, owner), 1);
    if (const auto bytes = checked_mul(count, element_size)) return *bytes;
    error("{}: shape {} needs more bytes than a 64-bit size holds", owner, shape_text(shape));
}

Shape simplify_shape(const Shape& shape) {
    size_t first = 0;
    while (first < shape.size() && shape[first] == 1) ++first;
    if (first == shape.size()) return {1};
    return Shape(shape.begin() + first, shape.end());
}

int64_t align_4B(int64_t x) { return ceil_align(x, 4); }
int64_t align_8B(int64_t x) { return ceil_align(x, 8); }

int64_t ceil_align(int64_t x, int64_t y) {
    if (y == 0) bug<ValueError>("ceil_align: step of 0");
    int64_t end;
    if (__builtin_add_overflow(x, y - 1, &end))
        error("size {} aligned to {} does not fit in a 64-bit size", x, y);
    return mul_or_fail(floor_div(end, y), y, fmt::format("size {} aligned to {}", x, y));
}

std::optional<Format> parse_format(std::string_view name) {
    for (const FormatRow& row : FORMATS)
        if (row.name == name) return row.format;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Format format) { return out << format_name(format); }

int64_t get_format_size(Format data_format) {
    if (data_format == Format::Fp32) error("format {} not supported", data_format);
    return format_row(data_format).bytes;
}

int64_t get_op_unit_channel(const std::vector<Format>& formats, const UnitChannels& units) {
    int64_t min_unit_channel = 128;
    for (Format format : formats) {
        int64_t unit_channel = 0;
        switch (format) {
            case Format::Int16: unit_channel = units.int16; break;
            case Format::Int8: unit_channel = units.int8; break;
            case Format::Fp16: unit_channel = units.fp16; break;
            case Format::Fp32: error("format {} not supported", format);
        }
        if (min_unit_channel > unit_channel) min_unit_channel = unit_channel;
    }
    return min_unit_channel;
}

int64_t get_op_unit_channel(const std::vector<Format>& formats) {
    const Config& cfg = config();
    return get_op_unit_channel(formats, {cfg.get_int("OP_FP16_UNIT_CHANNEL"), cfg.get_int("OP_INT8_UNIT_CHANNEL"),
                                         cfg.get_int("OP_INT16_UNIT_CHANNEL")});
}

}  // namespace velkor::v180::numkit
