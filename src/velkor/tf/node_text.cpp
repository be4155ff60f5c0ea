// The text form of a node, as TensorFlow prints one. The schema is compiled for the lite
// runtime, which registers no descriptors at start-up and so has no reflection to print with:
// the node is printed from its own serialized bytes, which hold the fields in number order and
// then the fields the schema does not name, as the text form lists them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/stubs/strutil.h>

#include "velkor/tf/graph.h"

namespace velkor::tf {
namespace {

enum class Kind { Int32, Int64, UInt32, UInt64, Bool, DataType, Float, Double, String, Message, Map };

struct Schema;

struct FieldSpec {
    int number;
    const char* name;
    Kind kind;
    const Schema* schema = nullptr;  // a Message's fields, or a Map entry's value
    bool repeated = false;           // a scalar that may come as a packed run
};

struct Schema {
    std::vector<FieldSpec> fields;
    const FieldSpec* find(uint64_t number) const {
        for (const FieldSpec& field : fields)
            if (static_cast<uint64_t>(field.number) == number) return &field;
        return nullptr;
    }
};

extern const Schema kAttrValue;

const Schema kDim = {{{1, "size", Kind::Int64}, {2, "name", Kind::String}}};
const Schema kShape = {{{2, "dim", Kind::Message, &kDim}, {3, "unknown_rank", Kind::Bool}}};
const Schema kTensor = {{{1, "dtype", Kind::DataType},
                         {2, "tensor_shape", Kind::Message, &kShape},
                         {3, "version_number", Kind::Int32},
                         {4, "tensor_content", Kind::String},
                         {5, "float_val", Kind::Float, nullptr, true},
                         {6, "double_val", Kind::Double, nullptr, true},
                         {7, "int_val", Kind::Int32, nullptr, true},
                         {8, "string_val", Kind::String},
                         {9, "scomplex_val", Kind::Float, nullptr, true},
                         {10, "int64_val", Kind::Int64, nullptr, true},
                         {11, "bool_val", Kind::Bool, nullptr, true},
                         {12, "dcomplex_val", Kind::Double, nullptr, true},
                         {13, "half_val", Kind::Int32, nullptr, true},
                         {16, "uint32_val", Kind::UInt32, nullptr, true},
                         {17, "uint64_val", Kind::UInt64, nullptr, true}}};
const Schema kNameAttrList = {{{1, "name", Kind::String}, {2, "attr", Kind::Map, &kAttrValue}}};
const Schema kListValue = {{{2, "s", Kind::String},
                            {3, "i", Kind::Int64, nullptr, true},
                            {4, "f", Kind::Float, nullptr, true},
                            {5, "b", Kind::Bool, nullptr, true},
                            {6, "type", Kind::DataType, nullptr, true},
                            {7, "shape", Kind::Message, &kShape},
                            {8, "tensor", Kind::Message, &kTensor},
                            {9, "func", Kind::Message, &kNameAttrList}}};
const Schema kAttrValue = {{{1, "list", Kind::Message, &kListValue},
                            {2, "s", Kind::String},
                            {3, "i", Kind::Int64},
                            {4, "f", Kind::Float},
                            {5, "b", Kind::Bool},
                            {6, "type", Kind::DataType},
                            {7, "shape", Kind::Message, &kShape},
                            {8, "tensor", Kind::Message, &kTensor},
                            {9, "placeholder", Kind::String},
                            {10, "func", Kind::Message, &kNameAttrList}}};
const Schema kNodeDef = {{{1, "name", Kind::String},
                          {2, "op", Kind::String},
                          {3, "input", Kind::String},
                          {4, "device", Kind::String},
                          {5, "attr", Kind::Map, &kAttrValue}}};

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Nested unknown fields are read as a message at most this deep, as the text form does; the
// groups of a message's own fields as deep as a parse takes them.
constexpr int kUnknownDepth = 10;
constexpr int kGroupDepth = 100;

// One field read off the wire.
struct WireField {
    uint64_t number = 0;
    uint32_t type = 0;
    uint64_t value = 0;         // varint, fixed32 or fixed64
    std::string_view bytes;     // length-delimited
    std::vector<WireField> group;
};

// Reads wire bytes; every read says whether the bytes held what it asked for.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
    bool done() const { return at_ == bytes_.size(); }

    bool varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 70 && at_ < bytes_.size(); shift += 7) {
            const auto byte = static_cast<uint8_t>(bytes_[at_++]);
            if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }
    bool fixed(int size, uint64_t& value) {
        if (bytes_.size() - at_ < static_cast<size_t>(size)) return false;
        value = 0;
        for (int i = 0; i < size; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
        at_ += static_cast<size_t>(size);
        return true;
    }
    bool length_delimited(std::string_view& out) {
        uint64_t length = 0;
        if (!varint(length)) return false;
        length &= 0xffffffffu;  // a length is read as 32 bits
        if (bytes_.size() - at_ < length) return false;
        out = bytes_.substr(at_, length);
        at_ += length;
        return true;
    }

    // The fields up to the end of the bytes (`end_group` 0), or up to the end-group tag of field
    // `end_group`; false when the bytes are not such a sequence.
    bool fields(std::vector<WireField>& out, uint64_t end_group, int depth) {
        while (!done()) {
            uint64_t tag = 0;
            if (!varint(tag) || tag > 0xffffffffu || tag == 0) return false;
            WireField field;
            field.number = tag >> 3;
            field.type = static_cast<uint32_t>(tag & 7);
            switch (field.type) {
            case kVarint:
                if (!varint(field.value)) return false;
                break;
            case kFixed64:
                if (!fixed(8, field.value)) return false;
                break;
            case kFixed32:
                if (!fixed(4, field.value)) return false;
                break;
            case kLengthDelimited:
                if (!length_delimited(field.bytes)) return false;
                break;
            case kStartGroup:
                if (depth <= 0 || !fields(field.group, field.number, depth - 1)) return false;
                break;
            case kEndGroup:
                return end_group != 0 && field.number == end_group;
            default:
                return false;
            }
            out.push_back(std::move(field));
        }
        return end_group == 0;
    }

private:
    std::string_view bytes_;
    size_t at_ = 0;
};

class TextPrinter {
public:
    std::string text;

    void message(std::string_view bytes, const Schema& schema) {
        std::vector<WireField> fields;
        WireReader(bytes).fields(fields, 0, kGroupDepth);
        std::vector<const WireField*> unknown;
        for (size_t i = 0; i < fields.size(); ++i) {
            const FieldSpec* spec = schema.find(fields[i].number);
            if (spec && fields[i].type != wire_type(*spec)) spec = nullptr;  // read as unknown, as a parse does
            if (!spec) {
                unknown.push_back(&fields[i]);
            } else if (spec->kind == Kind::Map) {
                size_t end = i;
                while (end < fields.size() && fields[end].number == fields[i].number) ++end;
                map_entries(*spec, std::span(fields).subspan(i, end - i));
                i = end - 1;
            } else {
                known(*spec, fields[i]);
            }
        }
        for (const WireField* field : unknown) unknown_field(*field, kUnknownDepth);
    }

private:
    std::string indent_;

    void open(std::string_view name) {
        text += fmt::format("{}{} {{\n", indent_, name);
        indent_ += "  ";
    }
    void close() {
        indent_.resize(indent_.size() - 2);
        text += indent_ + "}\n";
    }
    void line(std::string_view name, std::string_view value) { text += fmt::format("{}{}: {}\n", indent_, name, value); }
    static std::string quoted(std::string_view bytes) { return "\"" + google::protobuf::CEscape(std::string(bytes)) + "\""; }

    // A scalar value as the text form writes it.
    static std::string scalar(Kind kind, uint64_t raw) {
        switch (kind) {
        case Kind::Int32:
            return std::to_string(static_cast<int32_t>(raw));
        case Kind::Int64:
            return std::to_string(static_cast<int64_t>(raw));
        case Kind::UInt32:
            return std::to_string(static_cast<uint32_t>(raw));
        case Kind::UInt64:
            return std::to_string(raw);
        case Kind::Bool:
            return raw ? "true" : "false";
        case Kind::DataType: {
            const auto value = static_cast<int32_t>(raw);
            return DataType_IsValid(value) ? DataType_Name(static_cast<DataType>(value)) : std::to_string(value);
        }
        case Kind::Float: {
            float value;
            const auto bits = static_cast<uint32_t>(raw);
            std::memcpy(&value, &bits, sizeof value);
            return std::isnan(value) ? "nan" : google::protobuf::SimpleFtoa(value);
        }
        case Kind::Double: {
            double value;
            std::memcpy(&value, &raw, sizeof value);
            return std::isnan(value) ? "nan" : google::protobuf::SimpleDtoa(value);
        }
        default:
            return "";
        }
    }

    static bool fixed_width(Kind kind) { return kind == Kind::Float || kind == Kind::Double; }

    // The wire type a field of `spec` comes in, packed for a repeated scalar.
    static uint32_t wire_type(const FieldSpec& spec) {
        if (spec.repeated || spec.kind == Kind::String || spec.kind == Kind::Message || spec.kind == Kind::Map)
            return kLengthDelimited;
        if (spec.kind == Kind::Float) return kFixed32;
        return spec.kind == Kind::Double ? kFixed64 : kVarint;
    }

    void known(const FieldSpec& spec, const WireField& field) {
        if (spec.kind == Kind::Message) {
            open(spec.name);
            message(field.bytes, *spec.schema);
            close();
        } else if (spec.kind == Kind::String) {
            line(spec.name, quoted(field.bytes));
        } else if (field.type == kLengthDelimited) {  // a packed run of scalars
            WireReader reader(field.bytes);
            uint64_t raw = 0;
            while (!reader.done() && (fixed_width(spec.kind) ? reader.fixed(spec.kind == Kind::Float ? 4 : 8, raw) : reader.varint(raw)))
                line(spec.name, scalar(spec.kind, raw));
        } else {
            line(spec.name, scalar(spec.kind, field.value));
        }
    }

    // Map entries in the order of their keys.
    void map_entries(const FieldSpec& spec, std::span<const WireField> entries) {
        struct Entry {
            std::string_view key, value;
        };
        std::vector<Entry> sorted;
        for (const WireField& entry : entries) {
            std::vector<WireField> parts;
            WireReader(entry.bytes).fields(parts, 0, 1);
            Entry e;
            for (const WireField& part : parts) (part.number == 1 ? e.key : e.value) = part.bytes;
            sorted.push_back(e);
        }
        std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        for (const Entry& e : sorted) {
            open(spec.name);
            line("key", quoted(e.key));
            open("value");
            message(e.value, *spec.schema);
            close();
            close();
        }
    }

    // A field the schema does not name, by its number: a length-delimited one that reads as
    // fields is printed as a message of them.
    void unknown_field(const WireField& field, int depth) {
        const std::string number = std::to_string(field.number);
        switch (field.type) {
        case kVarint:
            line(number, std::to_string(field.value));
            break;
        case kFixed32:
            line(number, fmt::format("0x{:08x}", field.value));
            break;
        case kFixed64:
            line(number, fmt::format("0x{:016x}", field.value));
            break;
        case kStartGroup:
            open(number);
            for (const WireField& inner : field.group) unknown_field(inner, depth - 1);
            close();
            break;
        case kLengthDelimited: {
            std::vector<WireField> inner;
            if (!field.bytes.empty() && depth > 0 && WireReader(field.bytes).fields(inner, 0, depth)) {
                open(number);
                for (const WireField& f : inner) unknown_field(f, depth - 1);
                close();
            } else {
                line(number, quoted(field.bytes));
            }
            break;
        }
        default:
            break;
        }
    }
};

}  // namespace

std::string node_text(const NodeDef& node) {
    TextPrinter printer;
    printer.message(node.SerializeAsString(), kNodeDef);
    return printer.text;
}

}  // namespace velkor::tf
