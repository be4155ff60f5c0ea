// The image record: command image, weight image and the info record handed to the packers.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/version.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/runwright.h"

namespace velkor::v180::runwright {

using v150::pack::Bytes;
using v150::pack::InfoRecord;

namespace {

template <typename T>
void put(Bytes& out, T value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Appends one block in the op's element format and returns its byte length.
int64_t append_block(Bytes& image, const OpsBase& op, const v150::layerset::HardValue& values, const char* what) {
    // A compressed weight is 16-bit words whatever its element format, stored as half-precision
    // bit patterns are.
    const numkit::Format format = op.weights_compress_info() ? numkit::Format::Fp16 : op.format;
    if (format == numkit::Format::Fp32)
        error("{} {} has format {}, which the weight image cannot hold", what, op.name(), format);
    const numkit::FormatRow& row = numkit::format_row(format);
    for (int64_t v : values) {
        if (v < row.min || v > row.max) bug("{} {} holds {}, outside the range of {}", what, op.name(), v, format);
        if (format == numkit::Format::Int8) put(image, static_cast<int8_t>(v));
        else if (format == numkit::Format::Int16) put(image, static_cast<int16_t>(v));
        else put(image, static_cast<uint16_t>(v));
    }
    return static_cast<int64_t>(values.size()) * row.bytes;
}

int64_t round8(int64_t n) { return (n + 7) / 8 * 8; }

std::string time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("({}{:02}{:02}{:02}{:02}{:02})", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::unique_ptr<v150::pack::Parcel> OpsManager::pack_into_parcel() {
    const Config& cfg = config();

    // Command image, ops in command-offset order.
    OpList by_cmd = ops_;
    std::stable_sort(by_cmd.begin(), by_cmd.end(), [](const OpsBase* a, const OpsBase* b) { return a->cmd_addr < b->cmd_addr; });
    Bytes cmd_content;
    for (const OpsBase* op : by_cmd)
        for (uint32_t word : op->cmd) put(cmd_content, word);

    // Weight image: the constants back to back from 0, then the read-only blocks.
    Bytes weight_content;
    int64_t offset = 0;
    OpList const_ops = _get_const_ops(ops_);
    // Reserved at once: a growing image would stand in memory two or three times over.
    int64_t image_size = 0;
    for (const OpsBase* op : const_ops) image_size += op->size();
    for (const OpsBase* op : ops_) image_size += std::max<int64_t>(op->ro_size, 0);
    weight_content.reserve(static_cast<size_t>(image_size) + 8);  // and the padding to 8 bytes
    std::stable_sort(const_ops.begin(), const_ops.end(), [](const OpsBase* a, const OpsBase* b) { return a->data_addr < b->data_addr; });
    for (const OpsBase* op : const_ops) {
        if (op->data_addr != offset) bug("{} const addr error", op->name());
        const std::optional<v150::layerset::HardValue> stored = op->hard_value_copy();
        if (!stored) bug("constant {} has no stored value", op->name());
        offset += append_block(weight_content, *op, *stored, "constant");
    }
    OpList ro_ops;
    for (OpsBase* op : ops_)
        if (op->ro_size > 0) ro_ops.push_back(op);
    std::stable_sort(ro_ops.begin(), ro_ops.end(), [](const OpsBase* a, const OpsBase* b) { return a->ro_addr < b->ro_addr; });
    for (const OpsBase* op : ro_ops) {
        if (op->ro_addr != offset) bug("{} ro addr error", op->name());
        if (!op->ro_hard_value.has_value()) bug("{} has no stored read-only block", op->name());
        offset += append_block(weight_content, *op, *op->ro_hard_value, "read-only block of");
    }
    const int64_t weight_content_len = round8(static_cast<int64_t>(weight_content.size()));
    // The stated length is what the runtime loads: the image is padded to it.
    weight_content.resize(static_cast<size_t>(weight_content_len), 0);

    InfoRecord info;
    info.set("version", std::string(VERSION));
    info.set("pb_md5", pb_md5_);
    info.set("compress", int64_t{cfg.get_bool("COMPRESS_ENABLE")});
    info.set("debug_info_enable", int64_t{cfg.get_bool("DEBUG_INFO_ENABLE")});
    info.set("mcu_content", mcuslots_.get_fw_content());
    info.set("mcu_content_len", memplan_->get_addr("MCU"));
    const auto cmd_content_len = static_cast<int64_t>(cmd_content.size());
    info.set("cmd_content", std::move(cmd_content));
    info.set("cmd_content_len", cmd_content_len);
    info.set("weight_content", std::move(weight_content));
    info.set("weight_content_len", weight_content_len);
    info.set("data_content_len", round8(memplan_->get_addr("DATA")));
    info.set("data_in_len", memplan_->get_addr("DATA_IN"));
    info.set("data_out_len", memplan_->get_addr("DATA_OUT"));
    // This road keeps no weight cache: its image is empty.
    info.set("tmp_content", Bytes{});
    info.set("tmp_content_len", memplan_->get_addr("WEIGHT_CACHE"));
    const int64_t npu_size = info.get_int("cmd_content_len") + info.get_int("data_content_len") +
                             info.get_int("mcu_content_len") + info.get_int("tmp_content_len") +
                             info.get_int("weight_content_len");
    info.set("npu_size", npu_size);
    info.set("total_size", npu_size + info.get_int("data_in_len") + info.get_int("data_out_len"));
    const auto& fw_types = mcuslots_.get_used_fw_types();
    info.set("mcu_types", std::vector<std::string>(fw_types.begin(), fw_types.end()));
    const std::string& model_info = cfg.get_string("MODEL_INFO");
    info.set("model_info", model_info.empty() ? time_stamp() : model_info + " " + time_stamp());
    info.set("npu_unit", cfg.get_string("NPU_UNIT"));

    return std::make_unique<v150::pack::Parcel>(std::move(info), _get_input_ops(ops_), _get_output_ops(ops_));
}

}  // namespace velkor::v180::runwright
