// Op-info records: written once per op, their input slots resolved at once or left as holes,
// then patched when every record is written.
#include <iterator>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::v100::nativebridge {

namespace {

// [length, index, type_id, cpu_type, cpu_offs, npu_offs, n_inputs, shape_len, attr_size]
constexpr int64_t RECORD_HEAD_WORDS = 9;
constexpr uint32_t HOLE = 0xFFFFFFFF;

bool is_cpu_kind(int64_t kind) { return kind == CPU_IN_ADDR || kind == CPU_OUT_ADDR || kind == CPU_COMMON_ADDR; }

uint32_t as_word(int64_t value) { return static_cast<uint32_t>(static_cast<int32_t>(value)); }

}  // namespace

const NativeImage::RecordSpan* NativeImage::record_at(int64_t offset) const {
    auto it = records_.upper_bound(offset);
    if (it == records_.begin()) return nullptr;
    --it;
    return offset < it->first + it->second.length ? &it->second : nullptr;
}

void NativeImage::zudnn_writeop(const CmdCommonOp& op) {
    const int64_t n = op.input_ops_len;
    if (n != static_cast<int64_t>(op.input_ops_id_para.size()))
        bug("zudnn_writeop: {} inputs with {} ids", n, op.input_ops_id_para.size());
    if (n > MAX_INPUT_OPS_NUM) bug("zudnn_writeop: {} inputs, a record has {} slots", n, MAX_INPUT_OPS_NUM);
    if (op.shape_len != static_cast<int64_t>(op.shape_para.size()))
        bug("zudnn_writeop: shape length {} with {} entries", op.shape_len, op.shape_para.size());
    if (op.attr_size != 4 * static_cast<int64_t>(op.attr_para.size()))
        bug("zudnn_writeop: attr_size {} for {} private words", op.attr_size, op.attr_para.size());
    if (op.index < 0 || op.index > INT32_MAX) bug("zudnn_writeop: index {}", op.index);
    if (op.type_id < 0 || op.type_id > UINT32_MAX) bug("zudnn_writeop: type id {}", op.type_id);
    if (!is_cpu_kind(op.cpu_type)) bug("zudnn_writeop: address kind {}", op.cpu_type);
    if (op.cpu_offs < -1 || op.cpu_offs >= AREA_LIMIT) bug("zudnn_writeop: cpu offset {}", op.cpu_offs);
    if (op.npu_offs < -1 || op.npu_offs >= AREA_LIMIT) bug("zudnn_writeop: npu offset {}", op.npu_offs);
    for (CTYPES_INT id : op.input_ops_id_para)
        if (id < 0) bug("zudnn_writeop: input id {}", id);

    const int64_t words = RECORD_HEAD_WORDS + 2 * n + op.shape_len + static_cast<int64_t>(op.attr_para.size());
    const int64_t offset = static_cast<int64_t>(op_info_.size()) * 4;
    check_area_end("op-info", offset + words * 4);

    RecordSpan span;
    span.length = words * 4;
    span.slots = offset + (RECORD_HEAD_WORDS + n) * 4;
    span.attr_begin = offset + (RECORD_HEAD_WORDS + 2 * n + op.shape_len) * 4;
    span.attr_end = offset + span.length;
    // Written straight onto the image, which every check above has passed.
    const uint32_t head[RECORD_HEAD_WORDS] = {as_word(words),    as_word(op.index),    static_cast<uint32_t>(op.type_id),
                                              as_word(op.cpu_type), as_word(op.cpu_offs), as_word(op.npu_offs),
                                              as_word(n),        as_word(op.shape_len), as_word(op.attr_size)};
    op_info_.insert(op_info_.end(), std::begin(head), std::end(head));
    for (CTYPES_INT id : op.input_ops_id_para) op_info_.push_back(as_word(id));
    span.holes.reserve(op.input_ops_id_para.size());
    for (CTYPES_INT id : op.input_ops_id_para) {
        const auto written = record_of_.find(id);
        span.holes.push_back(written == record_of_.end());
        op_info_.push_back(written == record_of_.end() ? HOLE : as_word(written->second));
    }
    for (CTYPES_INT d : op.shape_para) op_info_.push_back(as_word(d));
    op_info_.insert(op_info_.end(), op.attr_para.begin(), op.attr_para.end());

    // Records follow each other: each one's place in the map is its end.
    records_.emplace_hint(records_.end(), offset, std::move(span));
    record_of_[op.index] = offset;
    last_record_ = offset;
}

void NativeImage::zudnn_cmd_get_vacancy_info(VacancyInfo& info) const {
    if (last_record_ < 0) bug("zudnn_cmd_get_vacancy_info: no record written yet");
    const RecordSpan& span = records_.at(last_record_);
    info.op_offset = static_cast<CTYPES_INT>(last_record_);
    info.op_input_ops_index.fill(0);
    for (size_t i = 0; i < span.holes.size(); ++i) info.op_input_ops_index[i] = span.holes[i] ? 1 : 0;
    info.op_input_ops_base_offset = static_cast<CTYPES_INT>(span.slots);
    info.op_attr_offset = static_cast<CTYPES_INT>(span.attr_begin);
}

void NativeImage::zudnn_cmd_fill_vacancy_data(const VacancyData& data) {
    const int64_t n = data.op_input_ops_num;
    if (n < 0 || n > MAX_INPUT_OPS_NUM) bug("zudnn_cmd_fill_vacancy_data: {} input slots", n);
    // Every target is checked before the first word changes.
    for (int64_t i = 0; i < n; ++i) {
        const int64_t at = data.op_offset_addr[static_cast<size_t>(i)];
        if (at == -1) continue;
        const RecordSpan* span = record_at(at);
        const int64_t slot = span ? (at - span->slots) / 4 : -1;
        if (!span || at < span->slots || (at - span->slots) % 4 != 0 || slot >= static_cast<int64_t>(span->holes.size()) ||
            !span->holes[static_cast<size_t>(slot)])
            bug("zudnn_cmd_fill_vacancy_data: slot {} aims at byte {}, which is no hole of a record", i, at);
        const int64_t value = data.op_input_ops_offset[static_cast<size_t>(i)];
        if (value != -1 && !records_.contains(value))
            bug("zudnn_cmd_fill_vacancy_data: slot {} gets {}, which names no record", i, value);
    }
    const int64_t size = data.op_attr_size, at = data.op_attr_offset;
    if (size != 0) {
        const RecordSpan* span = record_at(at);
        if (size < 0 || size % 4 != 0 || size > 4 * MAX_INPUT_OPS_NUM || !span || at < span->attr_begin ||
            at % 4 != 0 || at + size > span->attr_end)
            bug("zudnn_cmd_fill_vacancy_data: {} bytes at byte {} are not private words of a record", size, at);
    }

    for (int64_t i = 0; i < n; ++i) {
        const int64_t at_slot = data.op_offset_addr[static_cast<size_t>(i)];
        if (at_slot != -1) op_info_[static_cast<size_t>(at_slot / 4)] = as_word(data.op_input_ops_offset[static_cast<size_t>(i)]);
    }
    for (int64_t w = 0; w < size / 4; ++w)
        op_info_[static_cast<size_t>(at / 4 + w)] = as_word(data.op_attr[static_cast<size_t>(w)]);
}

std::vector<DecodedOpInfo> decode_op_info(std::span<const uint32_t> image) {
    std::vector<DecodedOpInfo> records;
    size_t pos = 0;
    while (pos < image.size()) {
        if (pos + RECORD_HEAD_WORDS > image.size()) bug("decode_op_info: a record head at word {} runs past the end", pos);
        const auto head = image.subspan(pos, RECORD_HEAD_WORDS);
        const size_t length = head[0], n = head[6], shape_len = head[7], attr_words = head[8] / 4;
        if (length != RECORD_HEAD_WORDS + 2 * n + shape_len + attr_words || pos + length > image.size())
            bug("decode_op_info: the record at word {} of {} words is inconsistent", pos, length);
        DecodedOpInfo record;
        record.offset = static_cast<int64_t>(pos) * 4;
        record.index = head[1];
        record.type_id = head[2];
        record.cpu_type = head[3];
        record.cpu_offs = static_cast<int32_t>(head[4]);
        record.npu_offs = static_cast<int32_t>(head[5]);
        auto at = image.begin() + static_cast<std::ptrdiff_t>(pos + RECORD_HEAD_WORDS);
        auto take = [&](size_t count) {
            const auto first = at;
            at += static_cast<std::ptrdiff_t>(count);
            return std::make_pair(first, at);
        };
        auto [ids_begin, ids_end] = take(n);
        for (auto it = ids_begin; it != ids_end; ++it) record.input_ids.push_back(static_cast<int32_t>(*it));
        auto [slots_begin, slots_end] = take(n);
        record.input_offsets.assign(slots_begin, slots_end);
        auto [shape_begin, shape_end] = take(shape_len);
        for (auto it = shape_begin; it != shape_end; ++it) record.shape.push_back(static_cast<int32_t>(*it));
        auto [attrs_begin, attrs_end] = take(attr_words);
        record.attrs.assign(attrs_begin, attrs_end);
        records.push_back(std::move(record));
        pos += length;
    }
    return records;
}

}  // namespace velkor::v100::nativebridge
