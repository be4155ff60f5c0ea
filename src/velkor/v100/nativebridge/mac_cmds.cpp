// Multiply-accumulate commands: matrix multiplies over flagged rows, convolutions (plain and
// depthwise, with or without an addend) and pools. Dimensions of four are N, C, H, W.
#include <fmt/format.h>

#include "command.h"
#include "velkor/common/error.h"

namespace velkor::v100::nativebridge {

// Host values of an NPU_ADDR operand, then the row flags (one byte per data row), follow the
// command in a block of `block_words`.
const FieldTable& MATMUL_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        matrix_fields("data", 2),
        matrix_fields("weight", 5),
        matrix_fields("out", 8),
        address_fields("flags", 11),  // kind 0: no flags, every data row is read
        word_field("compress", 12),   // compression allowed; the weights stay plain
        word_field("block_words", 13),
    });
    return table;
}

// As a matrix multiply; the product is added to the addend.
const FieldTable& MATMUL_ADD_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        matrix_fields("data", 2),
        matrix_fields("weight", 5),
        matrix_fields("out", 8),
        matrix_fields("addend", 11),
        address_fields("flags", 14),
        word_field("compress", 15),
        word_field("block_words", 16),
    });
    return table;
}

const FieldTable& CONV_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        array4d_fields("input", 2),
        array4d_fields("filter", 7),
        four_fields("stride", 12),
        array4d_fields("output", 16),
        word_field("block_words", 21),
    });
    return table;
}

// As a convolution; the addend is added to the result.
const FieldTable& CONV_ADD_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        array4d_fields("input", 2),
        array4d_fields("filter", 7),
        four_fields("stride", 12),
        array4d_fields("addend", 16),
        array4d_fields("output", 21),
        word_field("block_words", 26),
    });
    return table;
}

// The output window of every image and channel lies at (top, left) of a plane of
// plane_height x plane_width; the rest of the plane is left as it is. A maximum ignores the
// pads, an average divides by the samples of the input under the window.
const FieldTable& POOL_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        array4d_fields("input", 2),
        four_fields("ksize", 7),
        four_fields("stride", 11),
        array4d_fields("output", 15),
        word_field("pool_type", 20),
        word_field("plane_height", 21),
        word_field("plane_width", 22),
        word_field("top", 23),
        word_field("left", 24),
        word_field("pad_top", 25),
        word_field("pad_bottom", 26),
        word_field("pad_left", 27),
        word_field("pad_right", 28),
    });
    return table;
}

namespace {

int64_t write_matrix_multiply(NativeImage& image, std::string_view builder, CmdKind kind, const CmdMatrix& data,
                              const CmdMatrix& weight, const CmdMatrix& out, const CmdMatrix* addend,
                              const CmdContent& content, const std::vector<uint8_t>* batch_flags, bool compress) {
    CmdChain chain(image, builder, content);
    if (data.cols != weight.rows || out.cols != weight.cols)
        bug("{}: {} x {} times {} x {} into {} x {}", builder, data.rows, data.cols, weight.rows, weight.cols,
            out.rows, out.cols);
    if (addend && (addend->rows != out.rows || addend->cols != out.cols))
        bug("{}: a {} x {} addend to a {} x {} product", builder, addend->rows, addend->cols, out.rows, out.cols);
    int64_t rows_read = data.rows;
    if (batch_flags) {
        if (static_cast<int64_t>(batch_flags->size()) != data.rows)
            bug("{}: {} row flags for {} data rows", builder, batch_flags->size(), data.rows);
        rows_read = 0;
        for (uint8_t flag : *batch_flags) {
            if (flag > BATCH_FLAGS_SKIP_ZERO) bug("{}: row flag {}", builder, flag);
            if (!(flag & BATCH_FLAGS_SKIP)) ++rows_read;
        }
    }
    if (out.rows != rows_read) bug("{}: {} rows read into {} output rows", builder, rows_read, out.rows);

    Command& cmd = chain.add(kind);
    cmd.read("data", data);
    cmd.read("weight", weight);
    cmd.write("out", out);
    if (addend) cmd.read("addend", *addend);
    if (batch_flags) {
        cmd.set("flags_kind", NPU_ADDR);
        cmd.set("flags_offs", cmd.embed(*batch_flags));
    }
    cmd.set("compress", compress ? 1 : 0);
    return chain.write();
}

void set_four(Command& cmd, std::string_view name, const std::array<CTYPES_INT, 4>& values, std::string_view what) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 1) bug("{}: {} [{}, {}, {}, {}]", cmd.builder(), what, values[0], values[1], values[2], values[3]);
        cmd.set(fmt::format("{}_d{}", name, i), values[i]);
    }
}

int64_t write_convolution(NativeImage& image, std::string_view builder, CmdKind kind, const CmdArray4D& input,
                          const CmdArray4D& filter, const std::array<CTYPES_INT, 4>& strides,
                          const CmdArray4D* addend, const CmdArray4D& output, const CmdContent& content) {
    CmdChain chain(image, builder, content);
    Command& cmd = chain.add(kind);
    cmd.read("input", input);
    cmd.read("filter", filter);
    set_four(cmd, "stride", strides, "strides");
    if (addend) cmd.read("addend", *addend);
    cmd.write("output", output);
    return chain.write();
}

}  // namespace

int64_t NativeImage::zudnn_matmul(const CmdMatrix& data, const CmdMatrix& weight, const CmdMatrix& out,
                                  const CmdContent& content, const std::vector<uint8_t>* batch_flags, bool compress) {
    return write_matrix_multiply(*this, "zudnn_matmul", CmdKind::MatMul, data, weight, out, nullptr, content,
                                 batch_flags, compress);
}

int64_t NativeImage::zudnn_matmul_add(const CmdMatrix& data, const CmdMatrix& weight, const CmdMatrix& out,
                                      const CmdMatrix& addend, const CmdContent& content,
                                      const std::vector<uint8_t>* batch_flags, bool compress) {
    return write_matrix_multiply(*this, "zudnn_matmul_add", CmdKind::MatMulAdd, data, weight, out, &addend, content,
                                 batch_flags, compress);
}

int64_t NativeImage::zudnn_conv2d(const CmdArray4D& input, const CmdArray4D& filter,
                                  const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& output,
                                  const CmdContent& content) {
    return write_convolution(*this, "zudnn_conv2d", CmdKind::Conv2D, input, filter, strides, nullptr, output, content);
}

int64_t NativeImage::zudnn_depthwise_conv2d(const CmdArray4D& input, const CmdArray4D& filter,
                                            const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& output,
                                            const CmdContent& content) {
    return write_convolution(*this, "zudnn_depthwise_conv2d", CmdKind::DepthwiseConv2D, input, filter, strides,
                             nullptr, output, content);
}

int64_t NativeImage::zudnn_conv2d_add(const CmdArray4D& input, const CmdArray4D& filter,
                                      const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& addend,
                                      const CmdArray4D& output, const CmdContent& content) {
    return write_convolution(*this, "zudnn_conv2d_add", CmdKind::Conv2DAdd, input, filter, strides, &addend, output,
                             content);
}

int64_t NativeImage::zudnn_depthwise_conv2d_add(const CmdArray4D& input, const CmdArray4D& filter,
                                                const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& addend,
                                                const CmdArray4D& output, const CmdContent& content) {
    return write_convolution(*this, "zudnn_depthwise_conv2d_add", CmdKind::DepthwiseConv2DAdd, input, filter,
                             strides, &addend, output, content);
}

int64_t NativeImage::zudnn_pool(const CmdArray4D& input, const std::array<CTYPES_INT, 4>& ksize,
                                const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& output,
                                int64_t pool_type, const CmdBiasInfo& bias_info, const CmdContent& content,
                                const PoolPads& pads) {
    CmdChain chain(*this, "zudnn_pool", content);
    if (pool_type != POOL_MAX && pool_type != POOL_AVG) bug("zudnn_pool: pool type {}", pool_type);
    const auto& [height, width, top, left] = bias_info;
    if (top < 0 || left < 0 || top + output.dims[2] > height || left + output.dims[3] > width)
        bug("zudnn_pool: a {} x {} window at row {}, column {} of a {} x {} plane", output.dims[2], output.dims[3], top,
            left, height, width);
    if (pads.top < 0 || pads.bottom < 0 || pads.left < 0 || pads.right < 0)
        bug("zudnn_pool: pads {}, {}, {}, {}", pads.top, pads.bottom, pads.left, pads.right);
    Command& cmd = chain.add(CmdKind::Pool);
    cmd.read("input", input);
    set_four(cmd, "ksize", ksize, "window");
    set_four(cmd, "stride", strides, "strides");
    cmd.write("output", output);
    cmd.set("pool_type", pool_type);
    cmd.set("plane_height", height);
    cmd.set("plane_width", width);
    cmd.set("top", top);
    cmd.set("left", left);
    cmd.set("pad_top", pads.top);
    cmd.set("pad_bottom", pads.bottom);
    cmd.set("pad_left", pads.left);
    cmd.set("pad_right", pads.right);
    return chain.write();
}

}  // namespace velkor::v100::nativebridge
