#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/common/shown.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {

Format default_format() { return config().get_bool("DATA_COMPRESS_ENABLE") ? Format::Int8 : Format::Int16; }

void update_format(const std::vector<OpsBase*>& ops) {
    const Format format = default_format();
    for (OpsBase* op : ops) op->format = format;
}

namespace {

// Scale records are flat; anything nested deeper is not one, and is refused while parsing.
constexpr int kMaxScaleFileDepth = 8;
// A bad record is quoted in a message up to this many characters.
constexpr size_t kQuoteLength = 60;

std::string quote_record(const nlohmann::json& item) { return shown(item.dump(), {.quote = 0, .most = kQuoteLength}); }

// How deep `text` nests arrays and objects (strings skipped), counted no further than `limit` + 1.
// A scan of its own: the parser's callback, which could count as it goes, walks every earlier
// record again at the end of each one, and a file of many records would cost their square.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// One record's fields as read, before the checks every record meets.
struct ReadRecord {
    ScaleRecord record;
    bool id_given = false;
    std::string format;
};

// The records of a file written as calibrations write them, read straight from its text: a list
// of flat records whose texts hold no escape and no byte outside printable ASCII, and whose
// values are texts and JSON numbers. Anything else (an odd type, a missing or repeated field,
// another value, a number out of range, text that is not JSON) is left to the document's
// reading, which words the message.
//
// The text's closing NUL ends every scan, as any NUL does: none is a space, a digit or a
// character a text may hold, so no scan tests for the end, and one that meets a NUL inside the
// file stops short of its end, which is then refused.
class WrittenRecords {
public:
    explicit WrittenRecords(const std::string& text) : at_(text.c_str()), end_(text.c_str() + text.size()) {}

    std::optional<std::vector<ReadRecord>> read() {
        std::vector<ReadRecord> records;
        // Room for a record per brace, and for no more than the text could hold: grown as they
        // came, the list was copied and faulted in again at each doubling.
        constexpr std::string_view kShortest = R"({"name":"","scale":0,"format":""})";
        records.reserve(std::min(count_of('{'), static_cast<size_t>(end_ - at_) / kShortest.size()));
        if (!skip('[')) return std::nullopt;
        if (!skip(']')) {
            do {
                if (!record(records.emplace_back())) return std::nullopt;
            } while (skip(','));
            if (!skip(']')) return std::nullopt;
        }
        space();
        if (at_ != end_) return std::nullopt;
        return records;
    }

private:
    enum Field : unsigned { kOther = 0, kName = 1, kId = 2, kScale = 4, kMax = 8, kFormat = 16 };

    size_t count_of(char c) const {
        size_t count = 0;
        for (const char* p = at_; (p = static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end_ - p)))); ++p)
            ++count;
        return count;
    }
    static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
    // Each scan steps a local cursor and stores it once: stepping the member itself made every
    // character wait for the store of the one before.
    void space() {
        const char* p = at_;
        while (is_space(*p)) ++p;
        at_ = p;
    }
    bool skip(char c) {
        space();
        if (*at_ != c) return false;
        ++at_;
        return true;
    }
    // The first byte of the eight at `p` that ends a text or may not stand in one (a quote, a
    // backslash, a control character, a byte past ASCII), or 8. A flag can be false only above
    // a true one, so the lowest is exact.
    static unsigned first_stop(const char* p) {
        constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const auto zero_byte = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        const uint64_t stops = zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) |
                               ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
        return stops ? static_cast<unsigned>(std::countr_zero(stops)) / 8 : 8;
    }
    std::optional<std::string_view> text() {
        if (!skip('"')) return std::nullopt;
        const char* const first = at_;
        const char* p = first;
        // Eight bytes at a time while eight lie before the closing NUL; the last few one by one.
        for (unsigned stop = 8; stop == 8 && end_ - p >= 8; p += stop) stop = first_stop(p);
        for (; *p != '"'; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
        }
        at_ = p + 1;
        return std::string_view(first, static_cast<size_t>(p - first));
    }
    // A JSON number's text, and whether it is a whole number (no fraction, no exponent).
    std::optional<std::pair<std::string_view, bool>> number() {
        space();
        const char* const first = at_;
        const char* p = first;
        const auto digits = [&] {
            const char* const from = p;
            while (is_digit(*p)) ++p;
            return p - from;
        };
        if (*p == '-') ++p;
        const char* const lead = p;
        if (!digits() || (*lead == '0' && p - lead > 1)) return std::nullopt;
        bool whole = true;
        if (*p == '.') {
            ++p;
            whole = false;
            if (!digits()) return std::nullopt;
        }
        if (*p == 'e' || *p == 'E') {
            ++p;
            whole = false;
            if (*p == '+' || *p == '-') ++p;
            if (!digits()) return std::nullopt;
        }
        at_ = p;
        return std::pair{std::string_view(first, static_cast<size_t>(p - first)), whole};
    }
    static Field field_of(std::string_view key) {
        switch (key.size()) {
            case 2: return key == "id" ? kId : kOther;
            case 3: return key == "max" ? kMax : kOther;
            case 4: return key == "name" ? kName : kOther;
            case 5: return key == "scale" ? kScale : kOther;
            case 6: return key == "format" ? kFormat : kOther;
            default: return kOther;
        }
    }
    bool record(ReadRecord& read) {
        if (!skip('{')) return false;
        unsigned seen = 0;
        if (!skip('}')) {
            do {
                const std::optional<std::string_view> key = text();
                if (!key || !skip(':')) return false;
                const Field field = field_of(*key);
                if (seen & field) return false;  // the document keeps the last of two: its path decides
                seen |= field;
                if (!value(field, read)) return false;
            } while (skip(','));
            if (!skip('}')) return false;
        }
        return (seen & (kName | kScale | kFormat)) == (kName | kScale | kFormat);
    }
    bool value(Field field, ReadRecord& read) {
        space();
        if (*at_ == '"') {
            const std::optional<std::string_view> value = text();
            if (!value || field == kId || field == kScale || field == kMax) return false;
            if (field == kName) read.record.name = *value;
            if (field == kFormat) read.format = *value;
            return true;
        }
        const auto number = this->number();
        if (!number || field == kName || field == kFormat) return false;
        // Named apart, not bound: a lambda may not capture a structured binding in every compiler
        // the sanitizer builds take.
        const std::string_view digits = number->first;
        const bool whole = number->second;
        const auto read_as = [&](auto& into) {
            const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), into);
            return fault == std::errc() && end == digits.data() + digits.size();
        };
        if (field == kId) {
            read.id_given = true;
            return whole && read_as(read.record.id);
        }
        // A whole number is the integer it spells, widened ("-0" is 0); any other number, the
        // double nearest to it.
        double value = 0;
        if (whole) {
            int64_t integer = 0;
            if (!read_as(integer)) return false;
            value = static_cast<double>(integer);
        } else if (!read_as(value) || !std::isfinite(value)) {
            return false;
        }
        if (field == kScale) read.record.scale = value;
        if (field == kMax) read.record.max = value;
        return true;
    }

    const char* at_;
    const char* const end_;
};

// The checks every record meets, in file order, whichever way it was read.
class RecordChecks {
public:
    // For `count` records, as many as add() is given.
    explicit RecordChecks(const std::string& path, size_t count) : path_(path), slots_(table_size(count)) {
        records_.reserve(count);
        ids_given_.reserve(count);
    }

    void add(ReadRecord read) {
        const size_t index = records_.size();
        ScaleRecord& record = read.record;
        ids_given_.push_back(read.id_given);
        if (record.scale < 0)
            error("SCALE_FILE {}: scale of {} must be a non-negative number", shown_path(path_), shown(record.name, {.quote = 0}));
        const std::optional<Format> parsed = numkit::parse_format(read.format);
        if (!parsed || parsed == Format::Fp32)
            error("SCALE_FILE {}: format {} of {} not supported", shown_path(path_), shown(read.format, {.quote = 0}),
                  shown(record.name, {.quote = 0}));
        record.format = *parsed;
        // A tensor may be listed twice (an input is both a layer and a boundary), but two records
        // that disagree leave its scale to chance.
        if (const std::optional<size_t> seen = first_of(record.name, index)) {
            const ScaleRecord& other = records_[*seen];
            if (other.scale != record.scale || other.format != record.format)
                error("SCALE_FILE {}: record {} names {} ({}) with scale {} and format {}, but {} has another record "
                      "with scale {} and format {} ({})",
                      shown_path(path_), index, shown(record.name, {.quote = 0}), id_text(record, index), float_text(record.scale),
                      record.format, shown(record.name, {.quote = 0}), float_text(other.scale), other.format, id_text(other, *seen));
        }
        records_.push_back(std::move(record));
    }

    std::vector<ScaleRecord> take() { return std::move(records_); }

private:
    // The first record of each name, found at once: a model of many ops has as many records.
    // An open table of record indices beside their names' hashes, at most half full: no name is
    // copied, and a look-up mostly reads one slot (a map of names cost as much as reading the
    // file's text).
    struct Slot {
        size_t hash = 0;
        size_t index = kNone;
    };
    static constexpr size_t kNone = SIZE_MAX;

    static size_t table_size(size_t count) {
        size_t size = 16;
        while (size < 2 * count) size *= 2;
        return size;
    }
    // The record that first had `name`, or none, `index` then entered as its first.
    std::optional<size_t> first_of(std::string_view name, size_t index) {
        const size_t mask = slots_.size() - 1;
        if (2 * (index + 1) > slots_.size()) bug("a scale file has more records than the {} counted", slots_.size() / 2);
        const size_t hash = std::hash<std::string_view>{}(name);
        for (size_t s = hash & mask;; s = (s + 1) & mask) {
            Slot& slot = slots_[s];
            if (slot.index == kNone) {
                slot = {hash, index};
                return std::nullopt;
            }
            if (slot.hash == hash && records_[slot.index].name == name) return slot.index;
        }
    }

    std::string id_text(const ScaleRecord& record, size_t index) const {
        return ids_given_[index] ? fmt::format("id {}", record.id) : std::string("no id");
    }

    const std::string& path_;
    std::vector<ScaleRecord> records_;
    std::vector<Slot> slots_;
    std::vector<bool> ids_given_;  // a record need not carry an id
};

// The records of a file that is not plain, through its document.
std::vector<ScaleRecord> read_scale_document(const std::string& path, const std::string& text) {
    // Only here can a file nest deeper than a list of flat records.
    if (nesting_depth(text, kMaxScaleFileDepth) > kMaxScaleFileDepth)
        error("SCALE_FILE {} nests values more than {} deep", shown_path(path), kMaxScaleFileDepth);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        error("SCALE_FILE {} is not JSON: {}", shown_path(path), shown(e.what(), {.quote = 0}));
    }
    if (!doc.is_array()) error("SCALE_FILE {} must hold a list of scale records", shown_path(path));
    RecordChecks checks(path, doc.size());
    for (size_t index = 0; index < doc.size(); ++index) {
        const auto& item = doc[index];
        const auto bad = [&](const std::string& why) {
            return Error(fmt::format("[ERROR] SCALE_FILE {}: record {} {}: {}", shown_path(path), index, quote_record(item), why));
        };
        if (!item.is_object()) throw bad("not a record of name, id, scale, max and format");
        // Every field is checked for its type and range before it is converted.
        const auto field = [&](const char* key, bool required) -> const nlohmann::json* {
            const auto it = item.find(key);
            if (it == item.end()) {
                if (required) throw bad(fmt::format("\"{}\" is missing", key));
                return nullptr;
            }
            return &*it;
        };
        const auto text_field = [&](const char* key) {
            const nlohmann::json* value = field(key, true);
            if (!value->is_string()) throw bad(fmt::format("\"{}\" must be a text", key));
            return value->get<std::string>();
        };
        const auto number_field = [&](const char* key, bool required) {
            const nlohmann::json* value = field(key, required);
            if (!value) return 0.0;
            if (!value->is_number()) throw bad(fmt::format("\"{}\" must be a number", key));
            const double number = value->get<double>();
            if (!std::isfinite(number)) throw bad(fmt::format("\"{}\" must be finite", key));
            return number;
        };
        ReadRecord read;
        read.record.name = text_field("name");
        read.id_given = item.contains("id");
        if (const nlohmann::json* id = field("id", false)) {
            if (id->is_number_unsigned() ? id->get<uint64_t>() > uint64_t{INT64_MAX} : !id->is_number_integer())
                throw bad("\"id\" must be a 64-bit integer");
            read.record.id = id->get<int64_t>();
        }
        read.record.scale = number_field("scale", true);
        read.record.max = number_field("max", false);
        read.format = text_field("format");
        checks.add(std::move(read));
    }
    return checks.take();
}

}  // namespace

std::vector<ScaleRecord> read_scale_file(const std::string& path, const InputBound& bound) {
    const std::string text = read_file_bytes(path, bound);
    // Every refusal of what the file holds ends with where it was given.
    try {
        // A file as calibrations write it is read straight from its text: the document of a
        // model's records costs several times the model's parse.
        std::optional<std::vector<ReadRecord>> written = WrittenRecords(text).read();
        if (!written) return read_scale_document(path, text);
        RecordChecks checks(path, written->size());
        for (ReadRecord& read : *written) checks.add(std::move(read));
        return checks.take();
    } catch (const Error& refused) {
        throw Error(refused.text() + (bound.config ? bound.config->given_at(bound.what) : std::string()));
    }
}

void apply_scale_records(const std::vector<OpsBase*>& ops, const numkit::ScaleIndex& records) {
    numkit::ScaleIndex::Near near;
    for (OpsBase* op : ops) {
        const ScaleRecord* found = records.find(op->name(), near);
        // The outputs of a node ("split:1") are recorded under the node's name.
        if (const size_t port = op->name().find(':'); !found && port != std::string::npos)
            found = records.find(std::string_view(op->name()).substr(0, port), near);
        if (!found) continue;
        const ScaleRecord& record = *found;
        // Data are divided by their scale on the way in and multiplied on the way out:
        // a scale of 0 would compile to a model that outputs nothing but zeros.
        if (record.scale == 0 && op->type() != "Const" && record.format != Format::Fp16)
            error("SCALE_FILE {}: {} ({}) has scale 0; quantised data need a positive scale{}",
                  shown_path(config().get_path("SCALE_FILE")), model_name(op->name()), op->type(),
                  config().given_at("SCALE_FILE"));
        op->scale = record.scale;
        op->format = record.format;
        op->scale_recorded = true;
    }
}

void quantise_constants(const std::vector<OpsBase*>& const_ops) {
    for (OpsBase* op : const_ops) {
        if (op->weights_processed() || !numkit::is_integer(op->format)) continue;
        if (!op->value_count()) bug("constant {} has no value", op->name());
        v150::layerset::check_weight_values(*op, *op, "value");
        const int bits = numkit::format_row(op->format).bits;
        const double scale = require_scale(*op);
        std::optional<numkit::StoredCodes> quantised;
        op->visit_values([&](auto values) { quantised = numkit::quantise(values, scale, bits); });
        const auto count = static_cast<int64_t>(quantised->size());
        op->set_hard_value(std::move(*quantised));
        // An empty constant stores nothing, whatever its shape.
        op->set_size(op->format_bytes(count));
    }
}

double require_scale(const OpsBase& op) {
    if (!op.scale)
        error("{} needs a scale: {}", v150::layerset::named_tensor(op).name(), v150::layerset::missing_scale(op));
    return *op.scale;
}

}  // namespace velkor::v180::ops
