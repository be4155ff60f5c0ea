// The C-source packer: settings comment, constants, I/O structures, byte arrays.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/heap.h"
#include "velkor/common/run_files.h"
#include "velkor/v150/byteutil.h"
#include "velkor/v150/pack.h"
#include "velkor/v150/pack/pack_util.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::pack {

namespace {

const std::string kRule = " * " + std::string(79, '=') + "\n";

bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every character outside [a-zA-Z0-9_] becomes "_".
std::string replace_non_ident(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (!is_ident_char(c) || static_cast<unsigned char>(c) >= 0x80) c = '_';
    return out;
}

// The words C (up to C23, with GNU's own) keeps for itself: a field of that name would not
// compile, so it takes a trailing "_".
bool is_c_keyword(std::string_view name) {
    static const std::set<std::string_view> keywords = {
        "alignas",   "alignof",  "asm",      "auto",          "bool",           "break",        "case",
        "char",      "const",    "constexpr", "continue",     "default",        "do",           "double",
        "else",      "enum",     "extern",   "false",         "float",          "for",          "goto",
        "if",        "inline",   "int",      "long",          "nullptr",        "register",     "restrict",
        "return",    "short",    "signed",   "sizeof",        "static",         "static_assert", "struct",
        "switch",    "thread_local", "true", "typedef",       "typeof",         "typeof_unqual", "union",
        "unsigned",  "void",     "volatile", "while",         "_Alignas",       "_Alignof",     "_Atomic",
        "_BitInt",   "_Bool",    "_Complex", "_Decimal128",   "_Decimal32",     "_Decimal64",   "_Generic",
        "_Imaginary", "_Noreturn", "_Static_assert", "_Thread_local",
    };
    return keywords.count(name) != 0;
}

// Text as the inside of a C string literal: quotes, backslashes, control characters and
// bytes outside ASCII escaped (octal, which never swallows a following digit beyond three),
// and "??" broken so that no trigraph can form.
std::string c_string_body(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '?':
                out += !out.empty() && out.back() == '?' ? "\\?" : "?";
                continue;
            default: break;
        }
        if (u < 0x20 || u >= 0x7F)
            out += fmt::format("\\{:03o}", u);
        else
            out += c;
    }
    return out;
}

// Text inside the settings comment: one line, and nothing in it can end the comment or open
// a nested one.
std::string comment_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const char prev = out.empty() ? '\0' : out.back();
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7F)
            out += fmt::format("\\{:03o}", u);
        else if ((c == '/' && prev == '*') || (c == '*' && prev == '/') || (c == '?' && prev == '?'))
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

// A setting's value as the settings comment shows it.
std::string setting_text(const std::string& key) {
    const Config& cfg = config();
    const KeySpec* spec = find_key(key);
    if (!spec) bug("configuration key {} is not declared", key);
    switch (spec->type) {
        case KeyType::Bool: return cfg.get_bool(key) ? "True" : "False";
        case KeyType::Int: return std::to_string(cfg.get_int(key));
        case KeyType::String: return cfg.get_string(key);
        case KeyType::StringList: return json_string_list(cfg.get_strings(key));
        case KeyType::NameOrIndexList: {
            // Positions stay integers: [0] is not ["0"].
            std::string text;
            for (const NameOrIndex& entry : cfg.get_names_or_indices(key)) {
                if (!text.empty()) text += ", ";
                const int64_t* position = std::get_if<int64_t>(&entry);
                text += position ? std::to_string(*position) : json_string(std::get<std::string>(entry));
            }
            return "[" + text + "]";
        }
        default: bug("configuration key {} has no text form in the C source", key);
    }
}

int64_t cacheline_size() { return check_cacheline_size(config().get_int("CACHELINE_SIZE")); }

// One input or output as the structures declare it.
struct Field {
    std::string op_name;
    std::string entry_name;  // the configured name, else the op's
    const char* setting = nullptr;  // the list that gives it, when one does
    size_t position = 0;            // in its list
    std::string name;        // the C field name
    Shape shape;
    const char* type = "npu_data_t";
    int64_t offset = 0;  // where the commands read or write it in its area
    int64_t bytes = 0;
};

// A field's name as a message tells it: an entry of USER_INPUT_NAMES or USER_OUTPUT_NAMES with
// where it was given, else the op's name.
Told told(const Field& f) {
    return f.setting ? config().told_entry(f.setting, f.position) : Told{shown(f.entry_name), "", concealed(f.entry_name)};
}

// The C name made of a field's name, which holds what that name holds.
std::string shown_field(const Field& f) { return shown(f.name, {.quote = 0, .hidden = told(f).concealed}); }

std::vector<Field> fields_of(const std::vector<IoEntry>& io, const char* setting, const char* kind,
                             const char* list_name) {
    const std::vector<IoEntry>& tensors = checked_entries(io);
    std::vector<std::string> op_names;
    for (const auto& t : tensors) op_names.push_back(t.name);
    const std::vector<std::string> entries = entry_names(op_names, setting, list_name);
    const bool user_names = !config().get_strings(setting).empty();
    std::vector<Field> fields;
    for (size_t i = 0; i < tensors.size(); ++i) {
        Field f;
        f.op_name = op_names[i];
        f.entry_name = entries[i];
        f.setting = user_names ? setting : nullptr;
        f.position = i;
        if (f.entry_name.empty())
            error("the {} at position {} has an empty name{}", kind, i,
                  user_names ? fmt::format(" in {}{}", setting, told(f).place) : "");
        f.name = replace_non_ident(f.entry_name);
        if (is_digit(f.name.front())) f.name = "_" + f.name;
        if (is_c_keyword(f.name)) f.name += "_";
        f.shape = tensors[i].shape;
        // The field declares the element type the driver laid out at the boundary.
        const bool fp32 = tensors[i].format == Format::Fp32;
        f.type = fp32 ? "float" : "npu_data_t";
        f.offset = tensors[i].offset;
        const std::optional<int64_t> bytes = v180::numkit::shape_bytes(f.shape, fp32 ? 4 : 2);
        f.bytes = bytes ? *bytes : v180::numkit::get_shape_bytes(f.shape, fp32 ? 4 : 2, told(f).name);
        fields.push_back(std::move(f));
    }
    return fields;
}

// Two fields of one structure with the same C name would not compile.
void check_unique(const std::vector<const Field*>& fields, const std::string& struct_name) {
    std::map<std::string, const Field*> seen;
    for (const Field* f : fields) {
        const auto [it, fresh] = seen.emplace(f->name, f);
        if (!fresh) {
            const Told second = told(*f);
            error("ops {} and {} both become the field {} of struct {}{}", told(*it->second).name, second.name, shown_field(*f),
                  struct_name, second.place);
        }
    }
}

std::string field_line(const Field& f) {
    std::string line = fmt::format("\t{} {}", f.type, f.name);
    for (int64_t dim : f.shape) line += fmt::format("[{}]", dim);
    return line + ";\n";
}

// A structure laid over areas, each field where the commands read or write it: fields in the
// order of their offsets; fields that start at one place (an output that is a view of another)
// as the members of one union; the bytes of an area that no field declares (a tensor's reserved
// tail, a half-precision output in `in_out`, what follows the last field) as byte arrays. So a
// C user finds every field at its place, and the structure is as long as its areas. Fields that
// overlap from different places cannot be declared so: an "[ERROR] " naming both.
class StructLayout {
public:
    explicit StructLayout(std::string name) : name_(std::move(name)) {}

    // One area of `area_len` bytes, placed behind the areas added before; `fields` lie in it.
    void add_area(std::vector<const Field*> fields, int64_t area_len, const char* area) {
        std::stable_sort(fields.begin(), fields.end(),
                         [](const Field* a, const Field* b) { return a->offset < b->offset; });
        const int64_t base = size_;
        const Field* previous = nullptr;
        for (const Field* f : fields) {
            if (f->offset + f->bytes > area_len)
                bug("{} ends at byte {} of the {} area, which holds {}", told(*f).name, f->offset + f->bytes, area,
                    area_len);
            if (previous && f->offset == previous->offset) {
                members_.back().fields.push_back(f);
                size_ = std::max(size_, base + f->offset + f->bytes);
                continue;
            }
            if (base + f->offset < size_)
                error("{} and {} share bytes of the {} area from different offsets ({} and {}): struct {} cannot "
                      "declare both",
                      told(*previous).name, told(*f).name, area, previous->offset, f->offset, name_);
            pad_to(base + f->offset);
            members_.push_back({{f}});
            size_ += f->bytes;
            previous = f;
        }
        pad_to(base + area_len);
    }

    std::string text(const std::string& prefix) const {
        std::set<std::string> names;
        for (const Member& m : members_)
            for (const Field* f : m.fields) names.insert(f->name);
        std::string text = fmt::format("struct {}{} {{\n", prefix, name_);
        for (const Member& m : members_) {
            if (m.fields.size() == 1) {
                text += field_line(*m.fields[0]);
            } else if (!m.fields.empty()) {
                text += "\tunion {\n";
                for (const Field* f : m.fields) text += '\t', text += field_line(*f);
                text += "\t};\n";
            } else {
                // Named after where it starts; a field of that name keeps it.
                std::string pad = fmt::format("_pad_{}", m.offset);
                while (names.count(pad)) pad += "_";
                text += fmt::format("\tunsigned char {}[{}];\n", pad, m.bytes);
            }
        }
        return text;
    }

private:
    // Fields that start at one place, or (none) padding of `bytes` from `offset`.
    struct Member {
        std::vector<const Field*> fields;
        int64_t offset = 0;
        int64_t bytes = 0;
    };

    void pad_to(int64_t offset) {
        if (offset <= size_) return;
        members_.push_back({{}, size_, offset - size_});
        size_ = offset;
    }

    std::string name_;
    std::vector<Member> members_;
    int64_t size_ = 0;
};

}  // namespace

std::string PackCCode::_pack_c(std::string content, const InfoRecord& info,
                               const std::vector<IoEntry>& input_entries,
                               const std::vector<IoEntry>& output_entries, const std::string& prefix) const {
    const Config& cfg = config();

    content += "/*\n" + kRule + " * Auto-generated by Velkor\n" + kRule + " * \n * Configuration settings:\n";
    std::vector<std::pair<std::string, std::string>> settings = {
        {"CORENAME", "CORENAME"},         {"COMPRESS", "COMPRESS_ENABLE"},
        {"CONV2D_COMPRESS", "CONV2D_COMPRESS_ENABLE"}, {"FP16_OUT_OPS", "FP16_OUT_OPS"},
        {"WEIGHT_CACHE_SIZE", "WEIGHT_CACHE_SIZE"},   {"FUSE_BN", "FUSE_BN"},
        {"FUSE_BIASADD", "FUSE_BIASADD"},
    };
    for (const char* key : {"EXCLUDE_COMPRESS_OPS", "EXCLUDE_CONV2D_COMPRESS_OPS", "EXCLUDE_FUSE_BN_OPS"})
        if (!cfg.get_strings(key).empty()) settings.emplace_back(key, key);
    for (const auto& [label, key] : settings)
        content += fmt::format(" *   {:<22} : {}\n", label, comment_text(setting_text(key)));
    content += " * \n" + kRule + " */\n";

    content += fmt::format("const unsigned int {}total_size = {};\n", prefix, info.get_int("total_size"));
    content += fmt::format("const unsigned int {}npu_size = {};\n", prefix, info.get_int("npu_size"));
    for (const char* key : {"version", "pb_md5", "npu_unit", "model_info"})
        content += fmt::format("const char *{}{} = \"{}\";\n", prefix, key, c_string_body(info.get_text(key)));
    content += "\n";

    const std::vector<Field> inputs = fields_of(input_entries, "USER_INPUT_NAMES", "input", "input_ops");
    const std::vector<Field> outputs = fields_of(output_entries, "USER_OUTPUT_NAMES", "output", "output_ops");

    std::vector<const Field*> input_fields, output_fields, in_out_fields;
    for (const auto& f : inputs) input_fields.push_back(&f);
    for (const auto& f : outputs) output_fields.push_back(&f);
    in_out_fields = input_fields;
    for (size_t i = 0; i < outputs.size(); ++i)
        if (output_entries[i].format != Format::Fp16) in_out_fields.push_back(&outputs[i]);
    check_unique(input_fields, prefix + "input");
    check_unique(output_fields, prefix + "output");
    check_unique(in_out_fields, prefix + "in_out");

    // The input structure is the input area, the output structure the output area, and in_out
    // the input area followed by the output area.
    const int64_t in_len = info.get_int("data_in_len"), out_len = info.get_int("data_out_len");
    StructLayout input("input"), output("output"), in_out("in_out");
    input.add_area(input_fields, in_len, "input");
    output.add_area(output_fields, out_len, "output");
    in_out.add_area(input_fields, in_len, "input");
    in_out.add_area({in_out_fields.begin() + static_cast<std::ptrdiff_t>(input_fields.size()), in_out_fields.end()},
                    out_len, "output");

    const std::string packed = "} __attribute__ ((packed));\n";
    content += "typedef unsigned short npu_data_t;\n\n";
    content += input.text(prefix) + packed + "\n";
    content += output.text(prefix) + packed + "\n";
    content += in_out.text(prefix) + packed + "\n\n";
    return content;
}

namespace {

// Bytes of an image turned into text at a time, at most kImageChunk: a large image never stands
// in memory as text. Each byte takes six characters, so pieces of a megabyte held several
// megabytes of text, the largest share of a compile's peak. Each piece costs a write, and the
// buffer its text is made in is fresh memory, its pages about as dear as the writes. The text of
// up to 512 KB of images (about 3 MB) mostly cost 0.1-0.4 ms less in 32 KB pieces than in 64 KB
// ones; that of a megabyte of images cost least in 64 KB pieces.
size_t xxd_piece(uint64_t image_bytes) {
    constexpr uint64_t kSmallImages = uint64_t{512} << 10;
    return image_bytes <= kSmallImages ? kImageChunk / 2 : kImageChunk;
}

// The file the text of an image's pieces goes to, and where that text is made on its way: one
// buffer for every array of the file, made once and never cleared. The part of it that the
// images' text will reach is made resident in one call, which costs less than a fault per page.
// Each piece's text starts where the file's copy of it runs fastest (AtomicFile::aligned_start).
class PieceWriter {
public:
    PieceWriter(AtomicFile& file, size_t piece, size_t largest_image)
        : file_(file), piece_(piece), text_(new char[byteutil::xxd_buffer_size(piece) + AtomicFile::kWriteAlign]) {
        fault_in(text_.get(), byteutil::xxd_buffer_size(std::min(piece, largest_image)) + AtomicFile::kWriteAlign);
    }
    size_t piece() const { return piece_; }
    void write(std::string_view text) { file_.write(text); }
    void write_xxd(std::span<const uint8_t> piece, size_t first) {
        if (piece.size() > piece_) bug("a piece of {} bytes for a text buffer made for {}", piece.size(), piece_);
        char* start = text_.get() + file_.aligned_start(text_.get());
        file_.write({start, static_cast<size_t>(byteutil::xxd(piece, start, first) - start)});
    }

private:
    AtomicFile& file_;
    size_t piece_;
    std::unique_ptr<char[]> text_;
};

// The declaration of one C array with its initial bytes, appended to `text`; with `out`, the
// text so far goes to its file, and the bytes go to it piece by piece. `write_bytes` gives the
// array's `size` bytes to its sink in spans of at most the writer's piece.
void append_array(std::string& text, const std::string& array_name, size_t size,
                  const std::function<void(const BlockImage::Sink&)>& write_bytes, int64_t binary_data_len,
                  bool has_const, PieceWriter* out = nullptr) {
    if (binary_data_len != static_cast<int64_t>(size))
        bug("array {} declared with {} bytes but given {}", array_name, binary_data_len, size);
    std::string name = array_name;
    if (!name.empty() && is_digit(name.front())) name = "_" + name;
    name = replace_non_ident(name);
    if (has_const) text += "const ";
    // ISO C has no array of size 0: an empty image is one zero byte that nothing reads.
    if (size == 0) {
        text += fmt::format("unsigned char {}[1] __attribute__ ((aligned({}))) = {{0}};\n", name, cacheline_size());
        return;
    }
    text += fmt::format("unsigned char {}[{}] __attribute__ ((aligned({}))) = {{", name, binary_data_len, cacheline_size());
    if (out) {
        out->write(text);
        text.clear();
    }
    size_t first = 0;
    write_bytes([&](std::span<const uint8_t> piece) {
        if (out)
            out->write_xxd(piece, first);
        else
            byteutil::xxd(piece, text, first);
        first += piece.size();
    });
    text += "\n};\n";
}

void append_array(std::string& text, const std::string& array_name, const Bytes& binary_data, int64_t binary_data_len,
                  bool has_const) {
    append_array(
        text, array_name, binary_data.size(),
        [&](const BlockImage::Sink& sink) { kit::drivecontract::write_in_chunks(binary_data, kImageChunk, sink); },
        binary_data_len, has_const);
}

}  // namespace

std::string PackCCode::_xxd_i(const std::string& array_name, const Bytes& binary_data, int64_t binary_data_len,
                              bool has_const) const {
    std::string text;
    append_array(text, array_name, binary_data, binary_data_len, has_const);
    return text;
}

void PackCCode::package(const Parcel& parcel) {
    const InfoRecord& info = parcel.head;
    const std::vector<const char*> images = {"cmd_content", "weight_content", "tmp_content", "mcu_content"};
    check_record(info, packer_keys(images));
    const std::string prefix = config().get_string("C_CODE_PREFIX");
    check_c_code_prefix(prefix);
    const int64_t align = cacheline_size();

    std::string text = _pack_c("", info, parcel.inputs, parcel.outputs, prefix);
    // Where the session's check, before the compile began, found it.
    AtomicFile file(checked_output(config(), "OUTPUT_FILE"));
    // About the file's size: the text so far, each image's bytes as text (a bound a little above
    // it) and the few declarations around them; what is left over is given back at commit.
    uint64_t text_size = text.size() + 1024, image_bytes = 0;
    size_t largest_image = 0;
    for (const char* key : images) {
        const size_t size = checked_image_size(info, key);
        image_bytes += size;
        largest_image = std::max(largest_image, size);
        text_size += byteutil::xxd_buffer_size(size);
    }
    file.reserve(text_size);
    PieceWriter pieces(file, xxd_piece(image_bytes), largest_image);
    const auto array = [&](const std::string& name, const std::string& key) {
        append_array(
            text, prefix + name, checked_image_size(info, key),
            [&](const BlockImage::Sink& sink) {
                info.write_image(key, pieces.piece(), [&](std::span<const uint8_t> bytes) {
                    kit::drivecontract::write_in_chunks(bytes, pieces.piece(), sink);
                });
            },
            info.get_int(key + "_len"), true, &pieces);
    };
    array("cmd_content", "cmd_content");
    array("weight_content", "weight_content");
    if (info.get_int("tmp_content_len") == 0) {
        checked_image_size(info, "tmp_content");  // an image with a zero length must be empty too
        text += fmt::format("unsigned char *{}tmp_content = (void*)0;\n", prefix);
    } else {
        array("tmp_content", "tmp_content");
    }
    array("ops_content", "mcu_content");
    text += fmt::format("unsigned char {}data_content[{}] __attribute__ ((aligned({})));\n", prefix,
                        std::max<int64_t>(info.get_int("data_content_len"), 1), align);

    file.write(text);
    file.commit();
    print_parcel_len(info);
}

}  // namespace velkor::v150::pack
