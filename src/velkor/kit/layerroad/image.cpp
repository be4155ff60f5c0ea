// What the drivers' images share: blocks in their element format and the compile's time stamp.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "velkor/common/error.h"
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

// Checks that `codes`, a block of `op` in element format `format`, lie in the format's range.
template <typename Code>
void check_block(const OpsBase& op, v180::numkit::Format format, std::span<const Code> codes, const char* what) {
    const v180::numkit::FormatRow& row = v180::numkit::format_row(format);
    // Codes kept at a type no wider than the format's range need no check.
    if (static_cast<int64_t>(std::numeric_limits<Code>::min()) >= row.min &&
        static_cast<int64_t>(std::numeric_limits<Code>::max()) <= row.max)
        return;
    for (const Code code : codes) {
        const auto v = static_cast<int64_t>(code);
        if (v < row.min || v > row.max) bug("{} {} holds {}, outside the range of {}", what, op.name(), v, format);
    }
}

// Codes converted a run at a time: the room for one run, made at the first block that needs it
// and shared by the blocks of one image. Not on the stack: 16 KiB there took a small stack whole.
class RunBuffer {
public:
    static constexpr size_t kRun = 8192;
    uint8_t* get() {
        if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(2 * kRun);  // written before it is read
        return bytes_.get();
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
};

// Gives `codes`, a block in element format `format`, little-endian to `sink`: codes kept at the
// format's own width as they lie, others converted a run at a time.
template <typename Code>
void write_block(std::span<const Code> codes, v180::numkit::Format format, RunBuffer& buffer,
                 const v150::pack::BlockImage::Sink& sink) {
    const bool own_width = format == v180::numkit::Format::Int8
                               ? sizeof(Code) == 1
                               : sizeof(Code) == 2 && std::endian::native == std::endian::little;
    if (own_width) {
        sink({reinterpret_cast<const uint8_t*>(codes.data()), codes.size_bytes()});
        return;
    }
    constexpr size_t kRun = RunBuffer::kRun;
    uint8_t* const run = buffer.get();
    for (size_t first = 0; first < codes.size(); first += kRun) {
        const auto part = codes.subspan(first, std::min(kRun, codes.size() - first));
        uint8_t* out = run;
        if (format == v180::numkit::Format::Int8) {
            for (const Code code : part) *out++ = static_cast<uint8_t>(code);
        } else {
            for (const Code code : part) {
                const auto word = static_cast<uint16_t>(static_cast<int64_t>(code));
                *out++ = static_cast<uint8_t>(word);
                *out++ = static_cast<uint8_t>(word >> 8);
            }
        }
        sink({run, static_cast<size_t>(out - run)});
    }
}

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

v150::pack::BlockImage weight_blocks(OpList consts, OpList ro_blocks, const char* const_addr_error) {
    BlockList lists[] = {{std::move(consts), false, const_addr_error}, {std::move(ro_blocks), true, "ro addr error"}};
    // Every block is checked before the image takes any: one that fails half-way leaves every op
    // as it was.
    size_t size = 0;
    for (BlockList& list : lists) {
        std::ranges::stable_sort(list.ops, std::less<>(), [&](const OpsBase* op) { return list.offset(op); });
        for (const OpsBase* op : list.ops) {
            if (list.offset(op) != static_cast<int64_t>(size)) bug("{} {}", op->name(), list.addr_error);
            // A constant's codes made from its value are checked here and taken below: made once.
            if (!list.read_only) op->keep_hard_value();
            const v180::numkit::Format format = list.format(op);
            if (format == v180::numkit::Format::Fp32)
                error("{} {} has format {}, which the weight image cannot hold", list.what(), op->name(), format);
            const auto bytes = static_cast<size_t>(v180::numkit::format_row(format).bytes);
            list.visit(op, [&](auto codes) {
                check_block(*op, format, codes, list.what());
                size += codes.size() * bytes;
            });
        }
    }
    // The constants' codes go over to the image, which writes them out as they are kept; a
    // read-only block stays with its op, and the image keeps a copy.
    v150::pack::BlockImage image;
    const auto buffer = std::make_shared<RunBuffer>();
    for (const BlockList& list : lists)
        for (OpsBase* op : list.ops) {
            const v180::numkit::Format format = list.format(op);
            auto codes = std::make_shared<const v180::numkit::StoredCodes>(list.read_only ? *op->ro_hard_value
                                                                                          : op->take_hard_value());
            const auto bytes = static_cast<size_t>(v180::numkit::format_row(format).bytes);
            image.add(codes->size() * bytes, [codes, format, buffer](const v150::pack::BlockImage::Sink& sink) {
                codes->visit([&](auto span) { write_block(span, format, *buffer, sink); });
            });
        }
    return image;
}

}  // namespace velkor::kit::layerroad
