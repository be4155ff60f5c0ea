// Reductions: the sum of a vector, block reductions of a matrix, and the maximum of a vector
// by chained down-sample steps.
#include <vector>

#include "command.h"
#include "velkor/common/checked.h"
#include "velkor/common/error.h"

namespace velkor::v100::nativebridge {

const FieldTable& SUMALL_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("src", 2),
        vector_fields("dst", 4),
        word_field("scale", 6),  // float32 bits; the sum is multiplied by it
    });
    return table;
}

// Each destination element takes its block of (src_rows / dst_rows) x (src_cols / dst_cols)
// source elements.
const FieldTable& BLOCK_REDUCE_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        matrix_fields("src", 2),
        matrix_fields("dst", 5),
    });
    return table;
}

// One step of a maximum: every run of LIMITED_DOWN_SAMPLE_UNIT_SIZE source elements gives one
// destination element. The steps between the first and the last work in a scratch block of
// the command area, embedded behind the first step.
const FieldTable& DOWN_SAMPLE_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("src", 2),
        vector_fields("dst", 4),
        word_field("block_words", 6),
    });
    return table;
}

int64_t NativeImage::zudnn_sumall(const CmdVector& src, const CmdVector& dst, double scale, const CmdContent& content) {
    CmdChain chain(*this, "zudnn_sumall", content);
    if (dst.count != 1) bug("zudnn_sumall: {} output elements, a sum is one", dst.count);
    Command& cmd = chain.add(CmdKind::SumAll);
    cmd.read("src", src);
    cmd.write("dst", dst);
    cmd.set("scale", scalar_bits(scale));
    return chain.write();
}

namespace {

int64_t write_block_reduce(NativeImage& image, std::string_view builder, CmdKind kind, const CmdMatrix& src,
                           const CmdMatrix& dst, const CmdContent& content) {
    CmdChain chain(image, builder, content);
    if (src.rows <= 0 || src.cols <= 0 || dst.rows <= 0 || dst.cols <= 0 || src.rows % dst.rows != 0 ||
        src.cols % dst.cols != 0 || src.cols / dst.cols > LIMITED_DOWN_SAMPLE_UNIT_SIZE)
        bug("{}: {} x {} into {} x {}; blocks must divide the source and be at most {} wide", builder, src.rows,
            src.cols, dst.rows, dst.cols, LIMITED_DOWN_SAMPLE_UNIT_SIZE);
    Command& cmd = chain.add(kind);
    cmd.read("src", src);
    cmd.write("dst", dst);
    return chain.write();
}

}  // namespace

int64_t NativeImage::zudnn_sum(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content) {
    return write_block_reduce(*this, "zudnn_sum", CmdKind::Sum, src, dst, content);
}

int64_t NativeImage::zudnn_mean(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content) {
    return write_block_reduce(*this, "zudnn_mean", CmdKind::Mean, src, dst, content);
}

int64_t NativeImage::zudnn_max(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content) {
    return write_block_reduce(*this, "zudnn_max", CmdKind::Max, src, dst, content);
}

int64_t NativeImage::zudnn_min(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content) {
    return write_block_reduce(*this, "zudnn_min", CmdKind::Min, src, dst, content);
}

int64_t NativeImage::zudnn_get_down_sample_cmd_num(int64_t n) {
    if (n <= 0) bug("zudnn_get_down_sample_cmd_num: {} elements", n);
    int64_t steps = 1;
    for (int64_t left = n; left > LIMITED_DOWN_SAMPLE_UNIT_SIZE; left = ceil_div(left, LIMITED_DOWN_SAMPLE_UNIT_SIZE))
        ++steps;
    return steps;
}

int64_t NativeImage::zudnn_one_max(const CmdVector& src, const CmdVector& dst, const CmdContent& content) {
    CmdChain chain(*this, "zudnn_one_max", content);
    if (src.count <= 0) bug("zudnn_one_max: src count {}", src.count);
    if (dst.count != 1) bug("zudnn_one_max: {} output elements, a maximum is one", dst.count);
    const int64_t steps = zudnn_get_down_sample_cmd_num(src.count);
    int64_t scratch = -1;
    int64_t count = src.count;
    for (int64_t step = 0; step < steps; ++step) {
        Command& cmd = chain.add(CmdKind::DownSampleMax);
        const int64_t reduced = ceil_div(count, LIMITED_DOWN_SAMPLE_UNIT_SIZE);
        if (step == 0) {
            cmd.read("src", src);
        } else {
            cmd.set("src_kind", NPU_ADDR);
            cmd.set("src_offs", scratch);
            cmd.set("src_count", count);
        }
        if (step + 1 == steps) {
            cmd.write("dst", dst);
        } else {
            if (step == 0) scratch = cmd.embed(std::vector<uint8_t>(static_cast<size_t>(reduced * float_size()), 0));
            cmd.set("dst_kind", NPU_ADDR);
            cmd.set("dst_offs", scratch);
            cmd.set("dst_count", reduced);
        }
        count = reduced;
    }
    return chain.write();
}

}  // namespace velkor::v100::nativebridge
