// The binary container packer.
#include <string_view>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pack/pack_util.h"

namespace velkor::v150::pack {

namespace {

// Members copied unchanged from the record, in the record's member order.
const std::pair<const char*, RecordKind> kCopiedMembers[] = {
    {"cmd_content_len", RecordKind::Int},  {"weight_content_len", RecordKind::Int},
    {"data_content_len", RecordKind::Int}, {"mcu_content_len", RecordKind::Int},
    {"data_in_len", RecordKind::Int},      {"data_out_len", RecordKind::Int},
    {"tmp_content_len", RecordKind::Int},  {"version", RecordKind::Text},
    {"pb_md5", RecordKind::Text},          {"npu_unit", RecordKind::Text},
    {"total_size", RecordKind::Int},       {"npu_size", RecordKind::Int},
    {"model_info", RecordKind::Text},
};

std::string op_entries(const std::vector<IoEntry>& entries, int io_type) {
    std::string text = "[";
    bool first = true;
    for (const IoEntry& t : checked_entries(entries)) {
        std::string shape;
        for (size_t i = 0; i < t.shape.size(); ++i) shape += fmt::format("{}{}", i ? ", " : "", t.shape[i]);
        text += fmt::format(R"({}{{"io_type": {}, "op_name": {}, "op_id": {}, "data_addr": {}, "shape": [{}], "shape_len": {}}})",
                            first ? "" : ", ", io_type, json_string(t.name), t.id, t.offset, shape, t.shape.size());
        first = false;
    }
    return text + "]";
}

// The check field: a fixed all-ones marker, whatever the content.
constexpr std::string_view kCrc = "\xFF\xFF\xFF\xFF";

std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string PackHeadJsonBinary::_pack_json(const InfoRecord& info, const std::vector<IoEntry>& inputs,
                                           const std::vector<IoEntry>& outputs) const {
    std::string text = "{\"input_ops\": " + op_entries(inputs, 0);
    text += ", \"output_ops\": " + op_entries(outputs, 1);
    text += fmt::format(", \"input_num\": {}, \"output_num\": {}", inputs.size(), outputs.size());
    for (const auto& [key, kind] : kCopiedMembers) {
        const std::string value =
            kind == RecordKind::Int ? std::to_string(info.get_int(key)) : json_string(info.get_text(key));
        text += fmt::format(", \"{}\": {}", key, value);
    }
    return text + "}";
}

void PackHeadJsonBinary::package(const Parcel& parcel) {
    const InfoRecord& info = parcel.head;
    // The images in the order they are written. The weight-cache image, when there is one, is
    // loaded from behind the MCU image: the record's "tmp_content_len" tells the reader whether
    // it is there.
    const std::vector<const char*> images = {"cmd_content", "weight_content", "mcu_content", "tmp_content"};
    // Every key this packer reads, the summary's included, so that a record that lacks one
    // stops the compile before anything is written.
    check_record(info, packer_keys(images));
    const std::string json = _pack_json(info, parcel.inputs, parcel.outputs);
    if (json.size() > 0xFFFFFFFFu)
        error("the container's JSON record of {} bytes exceeds the 32-bit length field",
              json.size());

    std::string head = "NPUB";
    const auto json_len = static_cast<uint32_t>(json.size());
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(json_len >> shift));
    head += json;
    head.push_back('\0');
    uint64_t total = head.size() + kCrc.size();
    for (const char* key : images) total += checked_image_size(info, key);

    // Written piece by piece: a whole copy of the container would stand beside the images.
    // Where the session's check, before the compile began, found it.
    AtomicFile file(checked_output(config(), "OUTPUT_FILE"));
    file.reserve(total);
    file.write(head);
    // An image kept whole goes out in one write, and so does each large block of one kept as
    // pieces: cut into chunks, they would cost a system call each and spare no copy.
    for (const char* key : images)
        info.write_image(key, kImageChunk, [&](std::span<const uint8_t> bytes) { file.write(as_text(bytes)); });
    file.write(kCrc);
    file.commit();
    print_parcel_len(info);
}

}  // namespace velkor::v150::pack
