// Element-wise commands: two vectors into a third, a vector and a scalar, and the arithmetic
// by convolution of a broadcast operand.
#include <bit>

#include "command.h"
#include "velkor/common/error.h"

namespace velkor::v100::nativebridge {

const FieldTable& THREE_VECTOR_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("a", 2),
        vector_fields("b", 4),
        vector_fields("out", 6),
    });
    return table;
}

// The scalar of a division or subtraction is float32 bits; the factor of a one-multiplier
// command a hardware float.
const FieldTable& SCALAR_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("src", 2),
        word_field("scalar", SCALAR_WORD),
        vector_fields("dst", 5),
    });
    return table;
}

// One block of col x row x arith data elements against the arith x 10 filter elements in
// scratch: each of the arith expand values applies to a run of col elements, row times.
const FieldTable& ARITH_BY_CONV_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("data", 2),
        vector_fields("scratch", 4),
        word_field("col", 6),
        word_field("row", 7),
        word_field("arith", 8),
        vector_fields("out", 9),
    });
    return table;
}

// The float32 encoding of a scalar operand.
uint32_t scalar_bits(double value) { return v180::numkit::float_to_uint(value); }

namespace {

int64_t write_elementwise(NativeImage& image, std::string_view builder, CmdKind kind, const CmdVector& a,
                          const CmdVector& b, const CmdVector& out, const CmdContent& content) {
    CmdChain chain(image, builder, content);
    if (a.count != out.count || b.count != out.count)
        bug("{}: {} and {} elements into {}", builder, a.count, b.count, out.count);
    Command& cmd = chain.add(kind);
    cmd.read("a", a);
    cmd.read("b", b);
    cmd.write("out", out);
    return chain.write();
}

int64_t write_scalar(NativeImage& image, std::string_view builder, CmdKind kind, const CmdVector& src,
                     uint32_t scalar, const CmdVector& dst, const CmdContent& content) {
    CmdChain chain(image, builder, content);
    if (src.count != dst.count) bug("{}: {} elements into {}", builder, src.count, dst.count);
    Command& cmd = chain.add(kind);
    cmd.read("src", src);
    cmd.set("scalar", scalar);
    cmd.write("dst", dst);
    return chain.write();
}

}  // namespace

int64_t NativeImage::zudnn_add(const CmdVector& a, const CmdVector& b, const CmdVector& out, const CmdContent& content) {
    return write_elementwise(*this, "zudnn_add", CmdKind::Add, a, b, out, content);
}

int64_t NativeImage::zudnn_sub(const CmdVector& a, const CmdVector& b, const CmdVector& out, const CmdContent& content) {
    return write_elementwise(*this, "zudnn_sub", CmdKind::Sub, a, b, out, content);
}

int64_t NativeImage::zudnn_mul(const CmdVector& a, const CmdVector& b, const CmdVector& out, const CmdContent& content) {
    return write_elementwise(*this, "zudnn_mul", CmdKind::Mul, a, b, out, content);
}

int64_t NativeImage::zudnn_square(const CmdVector& src, const CmdVector& dst, const CmdContent& content) {
    return write_vector_to_vector(*this, "zudnn_square", CmdKind::Square, src, dst, content);
}

int64_t NativeImage::zudnn_onemultipilier(const CmdVector& src, uint32_t factor, const CmdVector& dst,
                                          const CmdContent& content) {
    if (float_size() < 4 && factor >> (8 * float_size()) != 0)
        bug("zudnn_onemultipilier: factor 0x{:x} is wider than a {}-byte float", factor, float_size());
    return write_scalar(*this, "zudnn_onemultipilier", CmdKind::OneMultiplier, src, factor, dst, content);
}

int64_t NativeImage::zudnn_divscalar(const CmdVector& src, double scalar, const CmdVector& dst,
                                     const CmdContent& content) {
    return write_scalar(*this, "zudnn_divscalar", CmdKind::DivScalar, src, scalar_bits(scalar), dst, content);
}

int64_t NativeImage::zudnn_subscalar(const CmdVector& src, double scalar, const CmdVector& dst,
                                     const CmdContent& content) {
    return write_scalar(*this, "zudnn_subscalar", CmdKind::SubScalar, src, scalar_bits(scalar), dst, content);
}

int64_t NativeImage::zudnn_arith_by_conv(const CmdVector& data, const CmdVector& scratch,
                                         const std::array<CTYPES_INT, 3>& params, const CmdVector& out,
                                         const CmdContent& content) {
    CmdChain chain(*this, "zudnn_arith_by_conv", content);
    const auto [col, row, arith] = params;
    if (col <= 0 || row <= 0 || arith <= 0 || int64_t{col} * row * arith != data.count || out.count != data.count ||
        scratch.count != int64_t{arith} * 10)
        bug("zudnn_arith_by_conv: col {}, row {}, arith {} with {} data, {} scratch and {} output elements", col, row,
            arith, data.count, scratch.count, out.count);
    Command& cmd = chain.add(CmdKind::ArithByConv);
    cmd.read("data", data);
    cmd.read("scratch", scratch);
    cmd.set("col", col);
    cmd.set("row", row);
    cmd.set("arith", arith);
    cmd.write("out", out);
    return chain.write();
}

}  // namespace velkor::v100::nativebridge
