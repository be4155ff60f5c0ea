// What the drivers' images share: blocks in their element format and the compile's time stamp.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/heap.h"
#include "velkor/kit/layerroad.h"

namespace velkor::kit::layerroad {

namespace {

template <typename T>
void put(v150::pack::Bytes& out, T value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The element format a block of `op` is written in: a compressed weight is 16-bit words whatever
// its element format, stored as half-precision bit patterns are.
v180::numkit::Format block_format(const OpsBase& op, v180::numkit::Format format) {
    return op.weights_compress_info() ? v180::numkit::Format::Fp16 : format;
}

// Writes `codes`, a block of `op` in element format `format`, little-endian at `out`; returns
// where it ends.
template <typename Code>
uint8_t* write_block(uint8_t* out, const OpsBase& op, v180::numkit::Format format, std::span<const Code> codes,
                     const char* what) {
    const v180::numkit::FormatRow& row = v180::numkit::format_row(format);
    // Codes kept at a type no wider than the format's range need no check.
    if (static_cast<int64_t>(std::numeric_limits<Code>::min()) < row.min ||
        static_cast<int64_t>(std::numeric_limits<Code>::max()) > row.max)
        for (const Code code : codes) {
            const auto v = static_cast<int64_t>(code);
            if (v < row.min || v > row.max) bug("{} {} holds {}, outside the range of {}", what, op.name(), v, format);
        }
    if (format == v180::numkit::Format::Int8) {
        for (const Code code : codes) *out++ = static_cast<uint8_t>(code);
        return out;
    }
    if constexpr (sizeof(Code) == 2 && std::endian::native == std::endian::little) {
        // An empty constant's span may hold no pointer at all, which memcpy may not be given.
        if (!codes.empty()) std::memcpy(out, codes.data(), codes.size_bytes());
        return out + codes.size_bytes();
    }
    for (const Code code : codes) {
        const auto word = static_cast<uint16_t>(static_cast<int64_t>(code));
        *out++ = static_cast<uint8_t>(word);
        *out++ = static_cast<uint8_t>(word >> 8);
    }
    return out;
}

// The image size from which the heap's free pages go back before the image is written and again
// once it holds the codes.
constexpr size_t kReturnPagesFrom = 256 << 10;

// One list of blocks (constants, or `read_only` blocks) as the image takes them.
struct BlockList {
    OpList ops;
    bool read_only;
    const char* addr_error;
    const char* what() const { return read_only ? "read-only block of" : "constant"; }
    int64_t offset(const OpsBase* op) const { return read_only ? op->ro_addr : op->data_addr; }
    v180::numkit::Format format(const OpsBase* op) const {
        return block_format(*op, read_only ? op->ro_format.value_or(op->format) : op->format);
    }
    // Calls `f` with the block's stored codes as they are kept.
    template <typename F>
    void visit(const OpsBase* op, F&& f) const {
        const bool found = read_only ? (op->ro_hard_value ? (op->ro_hard_value->visit(f), true) : false)
                                     : op->visit_hard_value(f);
        if (!found) bug("{} has no stored {}", op->name(), read_only ? "read-only block" : "value");
    }
};

}  // namespace

v150::pack::Bytes cmd_image(const OpList& ops) {
    OpList by_cmd = ops;
    std::stable_sort(by_cmd.begin(), by_cmd.end(), [](const OpsBase* a, const OpsBase* b) { return a->cmd_addr < b->cmd_addr; });
    v150::pack::Bytes cmd_content;
    for (const OpsBase* op : by_cmd)
        for (uint32_t word : op->cmd) put(cmd_content, word);
    return cmd_content;
}

v150::pack::Bytes weight_blocks(OpList consts, OpList ro_blocks, const char* const_addr_error) {
    BlockList lists[] = {{std::move(consts), false, const_addr_error}, {std::move(ro_blocks), true, "ro addr error"}};
    // Sized once, with the room the packers' padding to 8 bytes takes: a growing image would
    // stand in memory two or three times over.
    size_t size = 0;
    for (BlockList& list : lists) {
        std::ranges::stable_sort(list.ops, std::less<>(), [&](const OpsBase* op) { return list.offset(op); });
        for (const OpsBase* op : list.ops) {
            const int64_t bytes = v180::numkit::format_row(list.format(op)).bytes;
            list.visit(op, [&](auto codes) { size += codes.size() * static_cast<size_t>(bytes); });
        }
    }
    v150::pack::Bytes image;
    image.reserve(size + 8);
    // The weights' float form, freed when they were quantised, lies in holes between their codes
    // that the image may not fit in: their pages go back before the image's are touched. Placed
    // first, the image keeps a hole it does fit in. A small image is not worth the later faults
    // of the pages handed back.
    if (size >= kReturnPagesFrom) return_free_pages();
    image.resize(size);
    uint8_t* out = image.data();
    for (const BlockList& list : lists)
        for (const OpsBase* op : list.ops) {
            if (list.offset(op) != out - image.data()) bug("{} {}", op->name(), list.addr_error);
            const v180::numkit::Format format = list.format(op);
            if (format == v180::numkit::Format::Fp32)
                error("{} {} has format {}, which the weight image cannot hold", list.what(), op->name(), format);
            list.visit(op, [&](auto codes) { out = write_block(out, *op, format, codes, list.what()); });
        }
    // Only a whole image takes the codes over: one that fails half-way leaves every op as it was.
    for (OpsBase* op : lists[0].ops) op->hand_over_hard_value();
    // Their pages too: the output is written beside the image alone.
    if (size >= kReturnPagesFrom) return_free_pages();
    return image;
}

}  // namespace velkor::kit::layerroad
