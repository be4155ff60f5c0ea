// Data movement: constant data, vector and matrix copies, slices and broadcasts.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command.h"
#include "velkor/common/error.h"

namespace velkor::v100::nativebridge {

const FieldTable& TWO_VECTOR_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        vector_fields("src", 2),
        vector_fields("dst", 4),
    });
    return table;
}

// The source plane is copied into the destination plane with its first element at row `top`,
// column `left`; the destination's other elements are left as they are.
const FieldTable& MATRIX_COPY_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        matrix_fields("src", 2),
        matrix_fields("dst", 5),
        word_field("top", 8),
        word_field("left", 9),
    });
    return table;
}

// Variable words behind the fixed ones: the input's dims, the output's dims, then the begin,
// end and step entries of each sliced axis, signed.
const FieldTable& SLICE_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        address_fields("input", 2),
        word_field("input_rank", 3),
        address_fields("output", 4),
        word_field("output_rank", 5),
        word_field("axes", 6),
    });
    return table;
}

// Variable words: the source's dims, then the destination's; dimensions align from the last.
const FieldTable& BROADCAST_CMD_LIST() {
    static const FieldTable table = cmd_fields({
        address_fields("src", 2),
        word_field("src_rank", 3),
        address_fields("dst", 4),
        word_field("dst_rank", 5),
    });
    return table;
}

void NativeImage::zudnn_const(const CmdVector& vector) {
    const auto [kind, offs, count, values] = vector;
    if (kind != CPU_COMMON_ADDR) bug("zudnn_const: kind {}, constant data goes to CPU_COMMON_ADDR", kind);
    if (offs < 0) bug("zudnn_const: offset {}", offs);
    if (count <= 0) bug("zudnn_const: count {}", count);
    if (!values) bug("zudnn_const: no values");
    if (!values.fits(float_size()))
        bug("zudnn_const: {}-byte values, the image's floats have {} bytes", values.elem_size(), float_size());
    if (values.size() != count) bug("zudnn_const: count {} disagrees with its {} values", count, values.size());
    const int64_t end = offs + count * float_size();
    check_area_end("CPU_COMMON", end);
    // Two constants on one range would leave one of them wrong at load time.
    auto next = const_ranges_.upper_bound(offs);
    if (next != const_ranges_.end() && next->first < end)
        bug("zudnn_const: [{}, {}) overlaps the constant at [{}, {})", offs, end, next->first, next->second);
    if (next != const_ranges_.begin() && std::prev(next)->second > offs)
        bug("zudnn_const: [{}, {}) overlaps the constant at [{}, {})", offs, end, std::prev(next)->first,
            std::prev(next)->second);
    if (static_cast<int64_t>(data_.size()) < end) data_.resize(static_cast<size_t>(end), 0);
    values.write(std::span<uint8_t>(data_).subspan(static_cast<size_t>(offs), static_cast<size_t>(end - offs)), float_format());
    const_ranges_.emplace(offs, end);
}

int64_t write_vector_to_vector(NativeImage& image, std::string_view builder, CmdKind kind, const CmdVector& src,
                               const CmdVector& dst, const CmdContent& content) {
    CmdChain chain(image, builder, content);
    if (src.count != dst.count) bug("{}: {} elements into {}", builder, src.count, dst.count);
    Command& cmd = chain.add(kind);
    cmd.read("src", src);
    cmd.write("dst", dst);
    return chain.write();
}

int64_t NativeImage::zudnn_vector_copy(const CmdVector& src, const CmdVector& dst, const CmdContent& content) {
    return write_vector_to_vector(*this, "zudnn_vector_copy", CmdKind::VectorCopy, src, dst, content);
}

int64_t NativeImage::zudnn_matrix_copy(const CmdMatrix& src, const CmdMatrix& dst, int64_t top, int64_t left,
                                       const CmdContent& content) {
    CmdChain chain(*this, "zudnn_matrix_copy", content);
    if (top < 0 || left < 0 || top + src.rows > dst.rows || left + src.cols > dst.cols)
        bug("zudnn_matrix_copy: a {} x {} plane at row {}, column {} of a {} x {} plane", src.rows, src.cols, top,
            left, dst.rows, dst.cols);
    Command& cmd = chain.add(CmdKind::MatrixCopy);
    cmd.read("src", src);
    cmd.write("dst", dst);
    cmd.set("top", top);
    cmd.set("left", left);
    return chain.write();
}

namespace {

// Begin, end and step of a slice travel as plain vectors: kind 0 at offset 0.
void check_slice_vector(std::string_view name, const CmdTensor& vector) {
    if (vector.kind != 0 || vector.offs != 0 || vector.values)
        bug("zudnn_slice: {} is a plain vector, kind 0 at offset 0 without values", name);
    if (vector.rank != static_cast<int64_t>(vector.dims.size()))
        bug("zudnn_slice: {} rank {} with {} entries", name, vector.rank, vector.dims.size());
}

}  // namespace

int64_t NativeImage::zudnn_slice(const CmdTensor& input, const CmdTensor& output, const CmdTensor& begin,
                                 const CmdTensor& end, const CmdTensor& step, const CmdContent& content) {
    CmdChain chain(*this, "zudnn_slice", content);
    check_slice_vector("begin", begin);
    check_slice_vector("end", end);
    check_slice_vector("step", step);
    const size_t axes = begin.dims.size();
    if (end.dims.size() != axes || step.dims.size() != axes || axes == 0 || axes > input.dims.size())
        bug("zudnn_slice: begin, end and step of {}, {} and {} axes for an input of rank {}", axes, end.dims.size(),
            step.dims.size(), input.dims.size());
    if (std::find(step.dims.begin(), step.dims.end(), 0) != step.dims.end())
        bug("zudnn_slice: step [{}]", fmt::join(step.dims, ", "));
    Command& cmd = chain.add(CmdKind::Slice, input.dims.size() + output.dims.size() + 3 * axes);
    cmd.tensor_address("input", input, false);
    cmd.tensor_address("output", output, true);
    cmd.set("input_rank", input.rank);
    cmd.set("output_rank", output.rank);
    cmd.set("axes", static_cast<int64_t>(axes));
    size_t i = 0;
    for (const auto* dims : {&input.dims, &output.dims, &begin.dims, &end.dims, &step.dims})
        for (CTYPES_INT d : *dims) cmd.set_extra(i++, d);
    return chain.write();
}

int64_t NativeImage::zudnn_broadcast(const CmdTensor& src, const CmdTensor& dst, const CmdContent& content) {
    CmdChain chain(*this, "zudnn_broadcast", content);
    const size_t n = src.dims.size(), m = dst.dims.size();
    bool fits = n <= m;
    for (size_t i = 0; fits && i < n; ++i) {
        const CTYPES_INT s = src.dims[n - 1 - i], d = dst.dims[m - 1 - i];
        fits = s == d || s == 1;
    }
    if (!fits) bug("zudnn_broadcast: [{}] does not broadcast to [{}]", fmt::join(src.dims, ", "), fmt::join(dst.dims, ", "));
    Command& cmd = chain.add(CmdKind::Broadcast, n + m);
    cmd.tensor_address("src", src, false);
    cmd.tensor_address("dst", dst, true);
    cmd.set("src_rank", src.rank);
    cmd.set("dst_rank", dst.rank);
    size_t i = 0;
    for (const auto* dims : {&src.dims, &dst.dims})
        for (CTYPES_INT d : *dims) cmd.set_extra(i++, d);
    return chain.write();
}

}  // namespace velkor::v100::nativebridge
