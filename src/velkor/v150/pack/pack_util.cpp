#include "velkor/v150/pack/pack_util.h"

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor::v150::pack {

const std::vector<RecordKey> SUMMARY_KEYS = {
    {"mcu_content_len", RecordKind::Int},    {"data_content_len", RecordKind::Int},
    {"cmd_content_len", RecordKind::Int},    {"data_in_len", RecordKind::Int},
    {"data_out_len", RecordKind::Int},       {"tmp_content_len", RecordKind::Int},
    {"weight_content_len", RecordKind::Int}, {"npu_size", RecordKind::Int},
    {"total_size", RecordKind::Int},         {"mcu_types", RecordKind::Texts},
};

std::vector<RecordKey> packer_keys(const std::vector<const char*>& images) {
    std::vector<RecordKey> keys = SUMMARY_KEYS;
    for (const char* key : {"version", "pb_md5", "npu_unit", "model_info"}) keys.push_back({key, RecordKind::Text});
    for (const char* key : images) keys.push_back({key, RecordKind::Bytes});
    return keys;
}

void check_record(const InfoRecord& info, const std::vector<RecordKey>& keys) {
    for (const auto& [key, kind] : keys) {
        switch (kind) {
            case RecordKind::Int:
                if (info.get_int(key) < 0)
                    bug("info record key {} is negative ({})", key, info.get_int(key));
                break;
            case RecordKind::Text: info.get_text(key); break;
            case RecordKind::Bytes: info.image_size(key); break;
            case RecordKind::Texts: info.get_texts(key); break;
        }
    }
}

size_t checked_image_size(const InfoRecord& info, const std::string& key) {
    const size_t size = info.image_size(key);
    const int64_t stated = info.get_int(key + "_len");
    if (stated != static_cast<int64_t>(size)) bug("info record {}_len is {} but {} holds {} bytes", key, stated, key, size);
    return size;
}

const std::vector<IoEntry>& checked_entries(const std::vector<IoEntry>& entries) {
    for (const IoEntry& entry : entries) {
        for (int64_t dim : entry.shape)
            if (dim < 0) bug("op {} has the unknown shape {}", entry.name, shape_text(entry.shape));
        if (entry.offset < 0) bug("op {} has no data address to pack", entry.name);
    }
    return entries;
}

namespace {

// Decodes one UTF-8 sequence at `i`, advancing `i`; an invalid sequence gives U+FFFD and
// consumes one byte.
char32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + extra >= text.size()) {  // truncated sequence
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
            const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        }
    }
    return out + "\"";
}

std::string json_string_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_string(items[i]);
    return out + "]";
}

}  // namespace velkor::v150::pack
