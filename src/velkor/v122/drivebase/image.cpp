// What the drivers' images share: blocks in their element format and the compile's time stamp.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v122/drivebase.h"

namespace velkor::v122::drivebase {

namespace {

template <typename T>
void put(v150::pack::Bytes& out, T value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Appends `values`, a block of `op` in element format `format`.
void append_block(v150::pack::Bytes& image, const OpsBase& op, v180::numkit::Format format,
                  const v150::layerset::HardValue& values, const char* what) {
    // A compressed weight is 16-bit words whatever its element format, stored as half-precision
    // bit patterns are.
    if (op.weights_compress_info()) format = v180::numkit::Format::Fp16;
    if (format == v180::numkit::Format::Fp32)
        error("{} {} has format {}, which the weight image cannot hold", what, op.name(), format);
    const v180::numkit::FormatRow& row = v180::numkit::format_row(format);
    for (int64_t v : values) {
        if (v < row.min || v > row.max) bug("{} {} holds {}, outside the range of {}", what, op.name(), v, format);
        if (format == v180::numkit::Format::Int8) put(image, static_cast<int8_t>(v));
        else if (format == v180::numkit::Format::Int16) put(image, static_cast<int16_t>(v));
        else put(image, static_cast<uint16_t>(v));
    }
}

// "(YYYYMMDDhhmmss)", the year without padding.
std::string time_stamp(const std::tm& local) {
    return fmt::format("({}{:02}{:02}{:02}{:02}{:02})", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

v150::pack::Bytes cmd_image(const OpList& ops) {
    OpList by_cmd = ops;
    std::stable_sort(by_cmd.begin(), by_cmd.end(), [](const OpsBase* a, const OpsBase* b) { return a->cmd_addr < b->cmd_addr; });
    v150::pack::Bytes cmd_content;
    for (const OpsBase* op : by_cmd)
        for (uint32_t word : op->cmd) put(cmd_content, word);
    return cmd_content;
}

void append_blocks(v150::pack::Bytes& image, OpList ops, bool read_only, const char* addr_error) {
    const auto offset = [read_only](const OpsBase* op) { return read_only ? op->ro_addr : op->data_addr; };
    std::ranges::stable_sort(ops, std::less<>(), offset);
    // Reserved at once: a growing image would stand in memory two or three times over.
    int64_t size = static_cast<int64_t>(image.size());
    for (const OpsBase* op : ops) size += std::max<int64_t>(read_only ? op->ro_size : op->size(), 0);
    image.reserve(static_cast<size_t>(size) + 8);  // and the padding to 8 bytes
    for (const OpsBase* op : ops) {
        if (offset(op) != static_cast<int64_t>(image.size())) bug("{} {}", op->name(), addr_error);
        // A constant's stored form is widened for the copy only, not kept so on the op.
        std::optional<v150::layerset::HardValue> widened;
        if (!read_only) widened = op->hard_value_copy();
        const std::optional<v150::layerset::HardValue>& values = read_only ? op->ro_hard_value : widened;
        if (!values.has_value()) bug("{} has no stored {}", op->name(), read_only ? "read-only block" : "value");
        append_block(image, *op, read_only ? op->ro_format.value_or(op->format) : op->format, *values,
                     read_only ? "read-only block of" : "constant");
    }
}

void close_info_record(v150::pack::InfoRecord& info, const std::vector<std::string>& mcu_types,
                       const std::string& model_info, const std::tm& local) {
    const int64_t npu_size = info.get_int("cmd_content_len") + info.get_int("data_content_len") +
                             info.get_int("mcu_content_len") + info.get_int("tmp_content_len") +
                             info.get_int("weight_content_len");
    info.set("npu_size", npu_size);
    info.set("total_size", npu_size + info.get_int("data_in_len") + info.get_int("data_out_len"));
    info.set("mcu_types", mcu_types);
    const std::string stamp = time_stamp(local);
    info.set("model_info", model_info.empty() ? stamp : model_info + " " + stamp);
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace velkor::v122::drivebase
