#include "velkor/common/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <streambuf>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/node/convert.h>
#include <yaml-cpp/node/impl.h>
#include <yaml-cpp/node/node.h>
#include <yaml-cpp/parser.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"

namespace velkor {
namespace fs = std::filesystem;

namespace {

// How far the YAML library may read past the last value it reported. Its scanner holds what it
// reads ahead as tokens of a few hundred bytes each: a list inside brackets inside brackets is
// read to its closing bracket before its first value is reported, so a few megabytes of
// brackets would cost gigabytes before any value could be refused. No configuration needs
// more: a PEM key is a few kilobytes, and a long list written under its key is reported value
// by value.
constexpr size_t kReadAhead = 256 * 1024;
constexpr std::string_view kReadAheadText = "256 KiB";

// Every key's value, INPUT_DATA's numbers aside, is kept: 100,000 entries of the per-weight
// settings take 300,000 nodes.
constexpr int64_t kMaxNodes = 1000000;

// ---------------------------------------------------------------------------------------------
// Text in messages.

// The code point of the UTF-8 sequence at `at`, and its length; a lone byte (0xFFFFFFFF) where it
// is none.
std::pair<uint32_t, size_t> utf8_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || lead > 0xf4 || at + length > text.size()) return {0xffffffffu, 1};
    uint32_t code = lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80) return {0xffffffffu, 1};
        code = (code << 6) | (byte(k) & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode's are no UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return {0xffffffffu, 1};
    return {code, length};
}

// The key or the name a user wrote, as close to their text as a message can show it: a space at
// its end, a letter of another alphabet, a zero-width space are told apart from what they look like.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (size_t at = 0; at < text.size();) {
        const auto [code, length] = utf8_at(text, at);
        const char c = text[at];
        at += length;
        if (code == 0xffffffffu) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else if (code == '"' || code == '\\') out += '\\', out += c;
        else if (code == '\n') out += "\\n";
        else if (code == '\t') out += "\\t";
        else if (code == '\r') out += "\\r";
        else if (code >= 0x20 && code < 0x7f) out += c;
        else if (code <= 0xffff) out += fmt::format("\\u{:04X}", code);
        else out += fmt::format("\\U{:08X}", code);
    }
    return out;
}

// What the key table calls the key nearest to `name`, when a small edit reaches it: a letter
// more, less or replaced, two at most, or another case; empty when none does.
std::string nearest_key(std::string_view name) {
    // Edits are counted between code points, so that a letter of another alphabet is one.
    std::vector<uint32_t> typed;
    for (size_t at = 0; at < name.size() && typed.size() <= 64;) {
        const auto [code, length] = utf8_at(name, at);
        typed.push_back(code < 0x80 ? static_cast<uint32_t>(std::toupper(static_cast<int>(code))) : code);
        at += length;
    }
    if (typed.empty() || typed.size() > 64) return "";
    std::string best;
    size_t best_edits = 3;
    std::vector<size_t> row, previous;
    for (const KeySpec& spec : config_keys()) {
        const std::string_view known = spec.name;
        previous.resize(known.size() + 1);
        row.resize(known.size() + 1);
        for (size_t j = 0; j <= known.size(); ++j) previous[j] = j;
        for (size_t i = 1; i <= typed.size(); ++i) {
            row[0] = i;
            for (size_t j = 1; j <= known.size(); ++j)
                row[j] = std::min({previous[j] + 1, row[j - 1] + 1,
                                   previous[j - 1] + (typed[i - 1] == static_cast<unsigned char>(known[j - 1]) ? 0 : 1)});
            std::swap(row, previous);
        }
        // Two edits are small only in a name long enough not to be another word.
        const size_t edits = previous[known.size()];
        if (edits < best_edits && (edits < 2 || known.size() >= 6)) best_edits = edits, best = spec.name;
    }
    return best;
}

[[noreturn]] void unknown_key(std::string_view name) {
    const std::string nearest = nearest_key(name);
    error("unknown configuration key {}{}", shown(name), nearest.empty() ? "" : " (did you mean " + nearest + "?)");
}

// A line of `text` for messages: the line that holds byte `at`, counted from 1.
int line_at(std::string_view text, size_t at) {
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
}

// ---------------------------------------------------------------------------------------------
// The text itself. A configuration is UTF-8: the library would decode UTF-16 and UTF-32 by rules
// its reader does not share with any message here, and a NUL byte ends a text in C. `what` names
// the text in messages ("configuration file cfg.yaml", "configuration key MEMINFO: its value").

std::string_view utf8_body(std::string_view text, const std::string& what) {
    static constexpr std::pair<std::string_view, const char*> kMarks[] = {
        {std::string_view("\x00\x00\xfe\xff", 4), "UTF-32BE"}, {std::string_view("\xff\xfe\x00\x00", 4), "UTF-32LE"},
        {"\xfe\xff", "UTF-16BE"}, {"\xff\xfe", "UTF-16LE"}};
    for (const auto& [mark, encoding] : kMarks)
        if (text.starts_with(mark)) error("{} starts with the byte-order mark of {}: a configuration is UTF-8 text", what, encoding);
    // The mark of UTF-8 is taken off once, before anything reads the text, so that every
    // position and line any check gives is one of the same text.
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '\0')
            error("{} holds a NUL byte at line {} (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text",
                  what, line_at(text, at));
        const auto [code, length] = utf8_at(text, at);
        if (code == 0xffffffffu)
            error("{} holds a byte that is no UTF-8 at line {}: a configuration is UTF-8 text", what, line_at(text, at));
        at += length;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Tags and scalars.

// What a value's tag says it is. A quoted scalar is a text, as one tagged !!str; any tag but
// those of the core schema is refused naming the key.
enum class Tagged { Nothing, Text, Int, Float, Bool, Null, Seq, Map };

constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";

// A tag as a file writes it: !!int, !frob.
std::string tag_text(const std::string& tag) {
    return tag.starts_with(kCoreTags) ? "!!" + tag.substr(kCoreTags.size()) : tag;
}

Tagged tag_of(const std::string& tag, const std::string& key) {
    if (tag.empty() || tag == "?") return Tagged::Nothing;
    if (tag == "!") return Tagged::Text;
    static constexpr std::pair<std::string_view, Tagged> kTags[] = {
        {"str", Tagged::Text}, {"int", Tagged::Int}, {"float", Tagged::Float}, {"bool", Tagged::Bool},
        {"null", Tagged::Null}, {"seq", Tagged::Seq}, {"map", Tagged::Map}};
    if (tag.starts_with(kCoreTags))
        for (const auto& [name, tagged] : kTags)
            if (std::string_view(tag).substr(kCoreTags.size()) == name) return tagged;
    error("configuration key {}: its value is tagged {}, and only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map "
          "are read",
          key, escaped(tag_text(tag)));
}

// Whether `tag` leaves a node as the file writes it or says it is `core` ("str", "map"): the
// only tags a key, a name or the root map takes.
bool plain_or_tagged(const std::string& tag, std::string_view core) {
    return tag.empty() || tag == "?" || tag == "!" || (tag.starts_with(kCoreTags) && std::string_view(tag).substr(kCoreTags.size()) == core);
}

bool null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Where a number `text` holds more than a double: 1e309. yaml-cpp reads it as no number at all,
// and the reading of plain decimals would make it 0.
bool past_double(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    return std::isinf(std::strtod(copy.c_str(), &end)) && end == copy.c_str() + copy.size();
}

// Scalars read as the YAML library reads them, through one node kept for them all: a node made
// for each would cost an allocation per value.
class Scalars {
public:
    // The scalar `text` of tag `tag` read as `T`, where the tag lets it be one; none where it is
    // not one, or where it is a number beyond what `T` holds (take_range_fault says which).
    template <typename T>
    std::optional<T> read(const std::string& tag, std::string_view text, const std::string& key) {
        const Tagged tagged = tag_of(tag, key);
        bool fits = tagged == Tagged::Nothing;
        if constexpr (std::is_same_v<T, bool>) fits |= tagged == Tagged::Bool;
        else if constexpr (std::is_same_v<T, int64_t>) fits |= tagged == Tagged::Int;
        else if constexpr (std::is_same_v<T, double>) fits |= tagged == Tagged::Int || tagged == Tagged::Float;
        else fits |= tagged == Tagged::Text;
        if (!fits) return std::nullopt;
        if constexpr (std::is_same_v<T, std::string>) {
            return std::string(text);
        } else {
            return decoded<T>(text, key);
        }
    }

    // What a file holds where a value was expected: "a text (\"out\")", "a number (5)".
    std::string found(const std::string& tag, std::string_view text, const std::string& key) {
        std::string kind = "a text";
        if (read<bool>(tag, text, key)) kind = "a boolean";
        else if (tag_of(tag, key) != Tagged::Text && (read<double>(tag, text, key) || take_range_fault())) kind = "a number";
        if (is_secret_key(key)) return kind;
        if (kind == "a text") return kind + " (" + shown(text) + ")";
        return fmt::format("{} ({})", kind, text);
    }

private:
    template <typename T>
    std::optional<T> decoded(std::string_view text, const std::string& key) {
        // Plain decimals and the two plain booleans are read as they stand; anything else as the
        // library reads it.
        if constexpr (std::is_same_v<T, bool>) {
            if (text == "true" || text == "false") return text == "true";
        } else {
            const size_t sign = text.starts_with("-") ? 1 : 0;
            const bool decimal = text.size() > sign && std::isdigit(static_cast<unsigned char>(text[sign]));
            // A leading zero makes an integer octal to the library: 0100 is 64.
            const bool octal = std::is_same_v<T, int64_t> && decimal && text[sign] == '0' && text.size() > sign + 1;
            T value{};
            const char* end = text.data() + text.size();
            if (decimal && !octal) {
                const auto read = std::from_chars(text.data(), end, value);
                if (read.ptr == end && read.ec == std::errc()) return value;
                if (read.ptr == end && read.ec == std::errc::result_out_of_range) {
                    if constexpr (std::is_same_v<T, int64_t>) range_fault_ = "a 64-bit integer";
                    else if (past_double(text)) range_fault_ = "double precision";
                    if (range_fault_) return std::nullopt;
                }
            }
        }
        if (!node_) node_.emplace(YAML::NodeType::Scalar);
        *node_ = std::string(text);
        T value{};
        if (!YAML::convert<T>::decode(*node_, value)) return std::nullopt;
        return value;
    }

    std::optional<YAML::Node> node_;  // made at the first value that needs the library
    const char* range_fault_ = nullptr;

public:
    // What the number last refused as no `T` is beyond ("double precision"), once; null when it
    // was no number.
    const char* take_range_fault() { return std::exchange(range_fault_, nullptr); }
};

// A value of each type as a configuration file writes it.
const char* type_example(KeyType type) {
    switch (type) {
    case KeyType::Bool: return "true";
    case KeyType::Int: return "16";
    case KeyType::Double: return "0.5";
    case KeyType::String: return "name";
    case KeyType::Path: return "dir/file";
    case KeyType::StringList: return "[name1, name2]";
    case KeyType::NameOrIndexList: return "[name, 0]";
    case KeyType::IntList: return "[1, 2]";
    case KeyType::ShapeMap: return "{name: [1, 49, 10, 1]}";
    case KeyType::ArrayMap: return "{name: [0.5, 1.0]}";
    case KeyType::NumberMap: return "{name: 50}";
    case KeyType::RangeMap: return "{name: [-1.0, 1.0]}";
    }
    return "";
}

// A value of the wrong type: what the key takes, an example, and what was found (`where`: the
// entry it was found in, if any).
[[noreturn]] void bad_type(const std::string& key, KeyType type, const std::string& found, const std::string& where = "") {
    error("configuration key {}: expected {}, as in {}: {}, but found {}{}", key, key_type_name(type), key,
          type_example(type), found, where.empty() ? "" : " " + where);
}

[[noreturn]] void bad_value(const std::string& key, KeyType type, const std::string& why) {
    error("configuration key {}: expected {}{}", key, key_type_name(type), why.empty() ? "" : ", " + why);
}

// ---------------------------------------------------------------------------------------------
// One key's value, built from the parser's events as they come. A list or a map that the key's
// type cannot hold is refused as it opens, before anything in it is read: no value nests deeper
// than its key's form (three levels at most), and none is built as a tree first.

// How many values a list of INPUT_DATA may hold, asked as it opens.
struct ListBound {
    int64_t most;
    Shape shape;  // that `most` is the element count of
};
using ListCheck = std::function<std::optional<ListBound>(const std::string& name)>;

class ValueReader {
public:
    ValueReader(const KeySpec& spec, Scalars& scalars, ListCheck check)
        : spec_(spec), key_(spec.name), scalars_(scalars), check_(std::move(check)) {
        switch (spec.type) {
        case KeyType::StringList: value_ = std::vector<std::string>(); break;
        case KeyType::NameOrIndexList: value_ = std::vector<NameOrIndex>(); break;
        case KeyType::IntList: value_ = std::vector<int64_t>(); break;
        case KeyType::ShapeMap: value_ = ShapeMap(); break;
        case KeyType::ArrayMap:
        case KeyType::RangeMap: value_ = ArrayMap(); break;
        case KeyType::NumberMap: value_ = NumberMap(); break;
        default: break;
        }
    }

    // Whether the next event falls among INPUT_DATA's numbers, which are not counted as nodes.
    bool among_samples() const { return spec_.type == KeyType::ArrayMap && depth_ == 2; }

    // The events of the value; each returns true once the value is whole.
    bool scalar(const std::string& tag, const std::string& text) {
        if (depth_ == 1 && at_name_ && map_kind()) return entry_name(tag, text), false;
        const Tagged tagged = tag_of(tag, key_);
        if (tagged == Tagged::Null) {
            if (!null_text(text)) error("configuration key {}: a value tagged !!null is {}", key_, scalars_.found("?", text, key_));
            return null();
        }
        if (tagged == Tagged::Seq || tagged == Tagged::Map)
            error("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), scalars_.found("?", text, key_));
        // A tag must hold what it says, whatever the key.
        if ((tagged == Tagged::Int && !scalars_.read<int64_t>(tag, text, key_)) ||
            (tagged == Tagged::Float && !scalars_.read<double>(tag, text, key_)) ||
            (tagged == Tagged::Bool && !scalars_.read<bool>(tag, text, key_)))
            error("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), scalars_.found("?", text, key_));
        if (depth_ == 0) return top_scalar(tag, text);
        if (list_kind()) return list_item(tag, text), false;
        if (spec_.type == KeyType::NumberMap) return number_entry(tag, text), false;
        if (depth_ == 1 && spec_.type == KeyType::RangeMap) not_a_range();
        if (depth_ == 1) bad_type(key_, spec_.type, scalars_.found(tag, text, key_), where());
        return entry_item(tag, text), false;
    }

    bool null() {
        if (depth_ == 0) {
            switch (spec_.type) {
            case KeyType::String:
            case KeyType::Path:
                if (spec_.choices.empty()) return value_ = std::string(), true;
                return top_scalar("?", "");
            case KeyType::Bool:
            case KeyType::Int:
            case KeyType::Double: bad_type(key_, spec_.type, "nothing");
            default: return true;  // an empty list or map
            }
        }
        if (spec_.type == KeyType::NumberMap && !at_name_) not_a_percentage();
        if (spec_.type == KeyType::RangeMap && !at_name_) not_a_range();
        bad_type(key_, spec_.type, "nothing", where());
    }

    void open(bool map, const std::string& tag) {
        const Tagged tagged = tag_of(tag, key_);
        const char* found = map ? "a map" : "a list";
        if ((tagged != Tagged::Nothing && tagged != Tagged::Text && tagged != (map ? Tagged::Map : Tagged::Seq)))
            error("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), found);
        const bool expected = depth_ == 0 ? (map ? map_kind() : list_kind())
                                          : depth_ == 1 && !at_name_ && !map && map_kind() && spec_.type != KeyType::NumberMap;
        if (!expected) {
            if (depth_ == 1 && !at_name_ && spec_.type == KeyType::NumberMap) not_a_percentage();
            if (depth_ >= 1 && !at_name_ && spec_.type == KeyType::RangeMap) not_a_range();
            bad_type(key_, spec_.type, found, depth_ == 0 ? "" : where());
        }
        if (++depth_ == 2) open_entry();
    }

    bool close() {
        if (--depth_ == 1) close_entry();
        return depth_ == 0;
    }

    Config::Value take() { return std::move(value_); }

private:
    bool list_kind() const {
        return spec_.type == KeyType::StringList || spec_.type == KeyType::NameOrIndexList || spec_.type == KeyType::IntList;
    }
    bool map_kind() const {
        return spec_.type == KeyType::ShapeMap || spec_.type == KeyType::ArrayMap || spec_.type == KeyType::RangeMap ||
               spec_.type == KeyType::NumberMap;
    }
    // The entry an event falls in, for messages.
    std::string where() const {
        if (list_kind()) return "in the list";
        if (at_name_) return "as a name";
        if (depth_ == 1) return "for " + shown(name_);
        return (spec_.type == KeyType::ShapeMap ? "in the shape of " : "in the values of ") + shown(name_);
    }
    template <typename T>
    T read(const std::string& tag, std::string_view text) {
        const std::optional<T> value = scalars_.read<T>(tag, text, key_);
        if (value) return *value;
        const std::string place = depth_ == 0 ? "" : " " + where();
        if (const char* beyond = scalars_.take_range_fault()) error("configuration key {}: {}{} is beyond {}", key_, text, place, beyond);
        bad_type(key_, spec_.type, scalars_.found(tag, text, key_), depth_ == 0 ? "" : where());
    }
    // A number of a per-weight setting: none where the text is no number; refused where it is
    // one beyond a double.
    std::optional<double> weight_number(const std::string& tag, std::string_view text) {
        const std::optional<double> value = scalars_.read<double>(tag, text, key_);
        if (const char* beyond = scalars_.take_range_fault()) error("configuration key {}: {} for {} is beyond {}", key_, text, shown(name_), beyond);
        return value;
    }

    bool top_scalar(const std::string& tag, std::string_view text) {
        switch (spec_.type) {
        case KeyType::Bool: value_ = read<bool>(tag, text); break;
        case KeyType::Int: {
            const int64_t value = read<int64_t>(tag, text);
            if (value < spec_.min || value > spec_.max)
                bad_value(key_, spec_.type,
                          spec_.max == INT64_MAX ? fmt::format("at least {}, got {}", spec_.min, value)
                                                 : fmt::format("from {} to {}, got {}", spec_.min, spec_.max, value));
            value_ = value;
            break;
        }
        case KeyType::Double: value_ = read<double>(tag, text); break;
        case KeyType::String:
        case KeyType::Path: {
            std::string value = read<std::string>(tag, text);
            // A misspelt choice would otherwise quietly pick some other behaviour.
            if (!spec_.choices.empty() && std::find(spec_.choices.begin(), spec_.choices.end(), value) == spec_.choices.end())
                error("configuration key {}: expected one of {}, got {}", key_, fmt::join(spec_.choices, ", "),
                      is_secret_key(key_) ? "a text" : shown(value));
            value_ = std::move(value);
            break;
        }
        default: bad_type(key_, spec_.type, scalars_.found(tag, text, key_));
        }
        return true;
    }

    void list_item(const std::string& tag, const std::string& text) {
        if (auto* names = std::get_if<std::vector<std::string>>(&value_)) return names->push_back(read<std::string>(tag, text));
        if (auto* numbers = std::get_if<std::vector<int64_t>>(&value_)) return numbers->push_back(read<int64_t>(tag, text));
        // A quoted scalar is always a name, so an output called "0" stays apart from position 0.
        auto& items = std::get<std::vector<NameOrIndex>>(value_);
        if (tag_of(tag, key_) != Tagged::Text) {
            if (const auto position = scalars_.read<int64_t>(tag, text, key_)) return items.emplace_back(*position), void();
            if (const char* beyond = scalars_.take_range_fault()) error("configuration key {}: {} in the list is beyond {}", key_, text, beyond);
        }
        items.emplace_back(read<std::string>(tag, text));
    }

    void entry_name(const std::string& tag, const std::string& text) {
        if (!plain_or_tagged(tag, "str"))
            error("configuration key {}: the name {} is tagged {}, and a name is a text", key_, shown(text), escaped(tag_text(tag)));
        if (!names_.insert(text).second) error("configuration key {}: {} is given twice", key_, shown(text));
        name_ = text;
        at_name_ = false;
    }

    void number_entry(const std::string& tag, const std::string& text) {
        const std::optional<double> ratio = weight_number(tag, text);
        if (!ratio) not_a_percentage();
        const std::string fault = prune_ratio_fault(*ratio);
        if (!fault.empty()) error("{} of {}: {}", key_, name_, fault);
        std::get<NumberMap>(value_).emplace_back(name_, *ratio);
        at_name_ = true;
    }
    [[noreturn]] void not_a_percentage() const { error("{} of {} must be a percentage", key_, name_); }
    [[noreturn]] void not_a_range() const { error("{} of {} must be a list [min, max]", key_, name_); }

    void open_entry() {
        if (auto* shapes = std::get_if<ShapeMap>(&value_)) return shapes->emplace_back(name_, Shape()), void();
        if (spec_.type == KeyType::ArrayMap && check_) bound_ = check_(name_);
        std::get<ArrayMap>(value_).emplace_back(name_, std::vector<double>());
    }

    void entry_item(const std::string& tag, const std::string& text) {
        if (auto* shapes = std::get_if<ShapeMap>(&value_)) return shapes->back().second.push_back(read<int64_t>(tag, text));
        std::vector<double>& values = std::get<ArrayMap>(value_).back().second;
        if (spec_.type == KeyType::RangeMap) {
            const std::optional<double> bound = weight_number(tag, text);
            if (!bound || values.size() == 2) not_a_range();
            return values.push_back(*bound);
        }
        if (bound_ && static_cast<int64_t>(values.size()) == bound_->most)
            error("{}: {} holds more than the {} values its shape {} holds", name_, key_, bound_->most, shape_text(bound_->shape));
        const double value = read<double>(tag, text);
        // The samples are single precision.
        if (beyond_single_precision(value))
            error("configuration key {}: {} in the values of {} is beyond single precision", key_, text, shown(name_));
        values.push_back(value);
    }

    void close_entry() {
        at_name_ = true;
        bound_.reset();
        if (spec_.type != KeyType::RangeMap) return;
        const std::string fault = weight_range_fault(std::get<ArrayMap>(value_).back().second);
        if (!fault.empty()) error("{} of {} {}", key_, name_, fault);
    }

    const KeySpec& spec_;
    const std::string key_;
    Scalars& scalars_;
    ListCheck check_;
    Config::Value value_;
    int depth_ = 0;        // lists and maps open
    bool at_name_ = true;  // in a map: the next scalar is an entry's name
    std::string name_;     // of the entry being read
    std::unordered_set<std::string> names_;
    std::optional<ListBound> bound_;  // of the list being read
};

// ---------------------------------------------------------------------------------------------
// The reading of a text: the YAML library's parser, its events handed to a reader of ours, and
// what the parser may read ahead of them bounded.

// The text as the parser reads it, a piece at a time, never more than kReadAhead past the
// position of the last event.
class BoundedText : public std::streambuf {
public:
    struct TooFar {};
    explicit BoundedText(std::string_view text) : text_(text) {
        char* begin = const_cast<char*>(text_.data());  // only ever read
        setg(begin, begin, begin);
    }
    void reported(size_t position) { reported_ = std::max(reported_, position); }
    size_t last_reported() const { return reported_; }

protected:
    int_type underflow() override {
        const size_t at = static_cast<size_t>(gptr() - text_.data());
        if (at >= text_.size()) return traits_type::eof();
        const size_t bound = reported_ + kReadAhead;
        if (at >= bound) throw TooFar{};
        char* begin = const_cast<char*>(text_.data());
        setg(begin, begin + at, begin + std::min({text_.size(), bound, at + 4096}));
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string_view text_;
    size_t reported_ = 0;
};

// What every reading of a text refuses, wherever the text comes from: an alias (it shares its
// anchor's node: a few hundred bytes of nested aliases reach billions of values by any walk of
// the tree), a quoted scalar without its closing quote, more than kMaxNodes values.
class TextEvents : public YAML::EventHandler {
public:
    TextEvents(std::string_view text, BoundedText& bounded) : text_(text), bounded_(bounded) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

protected:
    // An event at `mark`; `counted` when it makes a node that the configuration keeps.
    void event(const YAML::Mark& mark, bool counted) {
        if (mark.pos >= 0) bounded_.reported(static_cast<size_t>(mark.pos));
        if (counted && ++nodes_ > kMaxNodes) too_many(mark.line + 1);
    }
    virtual void too_many(int line) const = 0;

    // yaml-cpp takes a quoted value that runs on to the end of the text as ended there; it is not.
    // Whether it is closed is the quoted scalar's own rule: a double quote ends it unless
    // escaped by a backslash, a single quote unless doubled.
    std::optional<char> unclosed_quote(const YAML::Mark& mark) const {
        if (mark.pos < 0) return std::nullopt;
        size_t at = static_cast<size_t>(mark.pos);
        // The mark stands at the scalar's tag or anchor, if it has any.
        while (at < text_.size() && (text_[at] == '!' || text_[at] == '&')) {
            while (at < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at]))) ++at;
            while (at < text_.size() && std::isspace(static_cast<unsigned char>(text_[at]))) ++at;
        }
        if (at >= text_.size() || (text_[at] != '"' && text_[at] != '\'')) return std::nullopt;
        const char quote = text_[at];
        for (size_t i = at + 1; i < text_.size(); ++i) {
            if (quote == '"' && text_[i] == '\\') ++i;
            else if (text_[i] == quote && quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') ++i;
            else if (text_[i] == quote) return std::nullopt;
        }
        return quote;
    }

    std::string_view text_;
    BoundedText& bounded_;
    int64_t nodes_ = 0;
};

// A document after the first: where it starts.
class SecondDocument : public YAML::EventHandler {
public:
    struct Found {
        int line;
    };
    void OnDocumentStart(const YAML::Mark& mark) override { throw Found{mark.line + 1}; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// How a reading names its text in messages.
struct TextMessages {
    std::function<std::string(int line)> second_document;
    std::function<std::string(int line)> read_too_far;
    std::function<std::string(const YAML::Exception&)> malformed;
};

// Hands the first document of `text` to `events` and refuses a second one.
void read_text(BoundedText& bounded, YAML::EventHandler& events, std::string_view text, const TextMessages& messages) {
    std::istream in(&bounded);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(events);
        SecondDocument second;
        try {
            parser.HandleNextDocument(second);
        } catch (const SecondDocument::Found& found) {
            error("{}", messages.second_document(found.line));
        }
    } catch (const BoundedText::TooFar&) {
        error("{}", messages.read_too_far(line_at(text, bounded.last_reported())));
    } catch (const YAML::Exception& e) {
        error("{}", messages.malformed(e));
    }
}

const char* const kReadAheadHint =
    "no configuration needs that: write a long list under its key in block style, an entry a line, not inside other "
    "brackets or after \"- \"";

// A configuration file: a map of keys, each value handed on as it is whole.
class FileEvents : public TextEvents {
public:
    using Store = std::function<void(const KeySpec& spec, Config::Value value)>;
    using Check = std::function<std::optional<ListBound>(const std::string& key, const std::string& name)>;
    FileEvents(std::string_view text, BoundedText& bounded, const std::string& path, Store store, Check check)
        : TextEvents(text, bounded), path_(path), store_(std::move(store)), check_(std::move(check)),
          seen_(config_keys().size()) {}

    // The key whose value is being read, if any.
    const char* key() const { return value_ ? spec_->name : nullptr; }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        event(mark, !value_ || !value_->among_samples());
        if (value_) return done(value_->null());
        if (root_ == Root::Before) return void(root_ = Root::After);  // an empty document
        not_a_name(mark);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        error("configuration file {}: {} holds an alias (*name) at line {}, and aliases are not accepted", path_,
              value_ ? std::string("key ") + spec_->name : std::string("a key"), mark.line + 1);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        event(mark, !value_ || !value_->among_samples());
        if (const std::optional<char> quote = unclosed_quote(mark))
            error("configuration file {} is malformed: the value quoted with {} at line {} has no closing quote", path_, *quote,
                  mark.line + 1);
        if (value_) return done(value_->scalar(tag, value));
        if (root_ != Root::InMap) not_a_map();
        key_named(mark, tag, value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true);
        if (value_) return value_->open(false, tag);
        if (root_ != Root::InMap) not_a_map();
        not_a_name(mark);
    }
    void OnSequenceEnd() override { done(value_->close()); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true);
        if (value_) return value_->open(true, tag);
        if (root_ != Root::Before) not_a_name(mark);
        if (!plain_or_tagged(tag, "map"))
            error("configuration file {}: its map of keys is tagged {}, and a configuration is a map", path_, escaped(tag_text(tag)));
        root_ = Root::InMap;
    }
    void OnMapEnd() override {
        if (value_) return done(value_->close());
        root_ = Root::After;
    }

private:
    enum class Root { Before, InMap, After };

    void too_many(int line) const override {
        error("configuration file {} holds more than {} values at line {}, more than any configuration", path_, kMaxNodes, line);
    }
    [[noreturn]] void not_a_map() const { error("configuration file {} is not a map of keys", path_); }
    [[noreturn]] void not_a_name(const YAML::Mark& mark) const {
        error("configuration file {}: a key at line {} is not a name", path_, mark.line + 1);
    }

    void key_named(const YAML::Mark& mark, const std::string& tag, const std::string& name) {
        // A key is a name: plain, quoted or !!str.
        if (!plain_or_tagged(tag, "str"))
            error("configuration file {}: the key {} at line {} is tagged {}, and a key is a name", path_, shown(name),
                  mark.line + 1, escaped(tag_text(tag)));
        const KeySpec* spec = find_key(name);
        if (!spec) unknown_key(name);
        const auto at = static_cast<size_t>(spec - config_keys().data());
        if (seen_[at]) error("configuration file {}: key {} is given more than once", path_, spec->name);
        seen_[at] = true;
        spec_ = spec;
        value_.emplace(*spec, scalars_, [this, spec](const std::string& entry) { return check_(spec->name, entry); });
    }

    void done(bool whole) {
        if (!whole) return;
        store_(*spec_, value_->take());
        value_.reset();
    }

    const std::string& path_;
    Store store_;
    Check check_;
    std::vector<bool> seen_;  // by the key's place in the table
    Root root_ = Root::Before;
    const KeySpec* spec_ = nullptr;
    std::optional<ValueReader> value_;
    Scalars scalars_;
};

// One key's value as a text of its own (`--set`).
class ValueEvents : public TextEvents {
public:
    ValueEvents(std::string_view text, BoundedText& bounded, const KeySpec& spec)
        : TextEvents(text, bounded), spec_(spec), value_(spec, scalars_, {}) {}

    // The value; nothing when the text held none.
    Config::Value take() {
        if (!whole_) value_.null();
        return value_.take();
    }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { event(mark, !value_.among_samples()), whole_ = value_.null(); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        error("configuration key {}: its value holds an alias (*name), and aliases are not accepted", spec_.name);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        event(mark, !value_.among_samples());
        if (unclosed_quote(mark)) error("configuration key {}: malformed value {}: a quote is not closed", spec_.name, shown(text_));
        whole_ = value_.scalar(tag, value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true), value_.open(false, tag);
    }
    void OnSequenceEnd() override { whole_ = value_.close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true), value_.open(true, tag);
    }
    void OnMapEnd() override { whole_ = value_.close(); }

private:
    void too_many(int) const override {
        error("configuration key {}: its value holds more than {} values, more than any configuration", spec_.name, kMaxNodes);
    }

    const KeySpec& spec_;
    Scalars scalars_;
    ValueReader value_;
    bool whole_ = false;
};

Config::Value read_value(const KeySpec& spec, const std::string& text) {
    const std::string key = spec.name;
    const std::string_view body = utf8_body(text, "configuration key " + key + ": its value");
    BoundedText bounded(body);
    ValueEvents events(body, bounded, spec);
    const TextMessages messages{
        [&](int) { return fmt::format("configuration key {}: its value holds a second document, and a value is one", key); },
        [&](int) { return fmt::format("configuration key {}: the YAML library reads more than {} of its value before it reports what it holds; {}",
                                      key, kReadAheadText, kReadAheadHint); },
        [&](const YAML::Exception& e) {
            if (is_secret_key(key)) return fmt::format("configuration key {}: malformed value: {}", key, e.msg);
            return fmt::format("configuration key {}: malformed value {}: {}", key, shown(body), e.msg);
        }};
    read_text(bounded, events, body, messages);
    return events.take();
}

// An override that is not KEY=VALUE may be a key pasted in the wrong form: it is quoted only
// in part, and not at all when it may hold key material (a PEM block, or the configured key).
constexpr size_t kOverrideQuoteLength = 40;

bool may_hold_key(const std::string& text, const std::string& key_setting) {
    return text.find("-----BEGIN") != std::string::npos ||
           (!key_setting.empty() && text.find(key_setting) != std::string::npos);
}

std::string shortened(const std::string& text) {
    return text.size() > kOverrideQuoteLength ? text.substr(0, kOverrideQuoteLength) + "..." : text;
}

// The keys the overrides will set that a file's INPUT_DATA is checked against, read before the
// file: the settings in force after it.
struct Overrides {
    explicit Overrides(const std::vector<std::string>& assignments) {
        for (const std::string& assignment : assignments) {
            const auto eq = assignment.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = assignment.substr(0, eq);
            if (key != "INPUT_DATA" && key != "INPUT_OPS" && key != "GENERATION") continue;
            keys.insert(key);
            // One that does not parse is refused once the file is read.
            try {
                if (key != "INPUT_DATA") config.set(key, assignment.substr(eq + 1));
            } catch (const Error&) {
                parsed = false;
            }
        }
    }
    bool sets(const std::string& key) const { return keys.count(key) > 0; }

    Config config;
    std::set<std::string> keys;
    bool parsed = true;
};

template <class E = Error>
[[noreturn]] void hidden_override(const std::string& why) {
    error<E>("an override {} (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)", why);
}

// A default that YAML reads as a plain scalar of itself: no null, of letters, digits and "_./",
// with "-" past the first place (where it would open a list or a document marker), and not
// opening with "..." (which ends a document).
bool plain_scalar(std::string_view text) {
    return !text.empty() && !null_text(text) && text.front() != '-' && !text.starts_with("...") &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
           });
}

void apply_rule(const KeySpec& spec, const Config::Value& value) {
    if (spec.rule) spec.rule(spec.name, value);
}

// A key's default as its YAML text reads. Nearly all are a plain word or decimal, or an empty
// list or map: those are handed to the reader of values as the parser would hand them on, as
// the parser takes microseconds to start for each, which every run would pay for every key.
// The test of the defaults holds each to what its text parses to.
Config::Value default_value(const KeySpec& spec) {
    const std::string_view text = spec.default_yaml;
    Scalars scalars;
    ValueReader reader(spec, scalars, {});
    if (text.empty() || text == "[]" || text == "{}") {
        const bool list = text == "[]";
        if (!text.empty()) reader.open(!list, "?"), reader.close();
        else reader.null();
    } else if (plain_scalar(text)) {
        reader.scalar("?", std::string(text));
    } else {
        return read_value(spec, spec.default_yaml);
    }
    Config::Value value = reader.take();
    apply_rule(spec, value);
    return value;
}

// Read once, by the key's place in the table: every configuration starts from the same
// defaults, and none is edited in place.
const std::vector<Config::Value>& default_values() {
    static const std::vector<Config::Value> defaults = [] {
        std::vector<Config::Value> values;
        values.reserve(config_keys().size());
        for (const auto& spec : config_keys()) values.push_back(default_value(spec));
        return values;
    }();
    return defaults;
}

// A refused value as the file writes it, for the keys whose values may be told.
std::string value_text(const Config::Value& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (const int64_t* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
    if (const std::string* text = std::get_if<std::string>(&value)) return *text;
    return "as set";
}

constexpr std::pair<unsigned, const char*> kRoadNames[] = {
    {roads::v180, "v180"}, {roads::v150, "v150"}, {roads::v100, "v100"}, {roads::v120, "v120"}};

Config& installed() {
    static Config instance;
    return instance;
}

}  // namespace

std::string shown(std::string_view text, size_t most) {
    if (text.size() <= most) return "\"" + escaped(text) + "\"";
    // Cut where a character starts.
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return fmt::format("\"{}...\" ({} bytes)", escaped(text.substr(0, cut)), text.size());
}

std::string roads_text(unsigned mask) {
    std::vector<std::string> names;
    for (const auto& [road, name] : kRoadNames)
        if (mask & road) names.emplace_back(name);
    return names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "));
}

unsigned road_of(std::string_view generation) {
    for (const auto& [road, name] : kRoadNames)
        if (generation == name) return road;
    return 0;
}

int64_t tile_unit(std::string_view key, int64_t unit) {
    // The last-tile fields that can reach a unit are 8 bits wide, and a unit of 0 tiles nothing.
    if (unit < 1 || unit > 255) error("{} {} not supported: a tile unit is 1 to 255", key, unit);
    return unit;
}

std::string prune_ratio_fault(double ratio) {
    // A negative count would select from the wrong end of the ranking; a count that reaches the
    // number of entries leaves no threshold at all.
    if (ratio >= 0.0 && ratio < 100.0) return "";
    return fmt::format("prune ratio {} not supported: it must be at least 0 and below 100", ratio);
}

std::string weight_range_fault(const std::vector<double>& min_max) {
    if (min_max.size() == 2 && std::isfinite(min_max[0]) && std::isfinite(min_max[1]) && min_max[0] <= min_max[1]) return "";
    return "must be [min, max] with min not above max";
}

void check_c_code_prefix(const std::string& prefix) {
    // Every identifier of the C source starts with it.
    bool valid = prefix.empty() || !std::isdigit(static_cast<unsigned char>(prefix.front()));
    for (char c : prefix) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_') && static_cast<unsigned char>(c) < 0x80;
    if (!valid)
        error("C_CODE_PREFIX {} is not a valid C identifier prefix (letters, digits and _, not starting with a digit)", shown(prefix));
}

int64_t check_cacheline_size(int64_t size) {
    if (size <= 0 || (size & (size - 1)) != 0) error("CACHELINE_SIZE {} must be a positive power of two", size);
    return size;
}

const char* key_type_name(KeyType type) {
    switch (type) {
    case KeyType::Bool: return "a boolean";
    case KeyType::Int: return "an integer";
    case KeyType::Double: return "a number";
    case KeyType::String: return "a text";
    case KeyType::Path: return "a path";
    case KeyType::StringList: return "a list of texts";
    case KeyType::NameOrIndexList: return "a list of names or positions";
    case KeyType::IntList: return "a list of integers";
    case KeyType::ShapeMap: return "a map of names to lists of integers";
    case KeyType::ArrayMap: return "a map of names to lists of numbers";
    case KeyType::NumberMap: return "a map of names to numbers";
    case KeyType::RangeMap: return "a map of names to ranges [min, max]";
    }
    return "?";
}

const KeySpec* find_key(std::string_view name) {
    // Keys are read all through a run, some once per op: found by hash, not by a walk of the table.
    static const std::unordered_map<std::string_view, const KeySpec*> by_name = [] {
        std::unordered_map<std::string_view, const KeySpec*> keys;
        for (const auto& spec : config_keys()) keys.emplace(spec.name, &spec);
        return keys;
    }();
    const auto found = by_name.find(name);
    return found != by_name.end() ? found->second : nullptr;
}

// A configuration holds the keys set in it; the others read their default.
Config::Config() = default;

void Config::set(const std::string& key, const std::string& yaml_text) {
    const KeySpec* spec = find_key(key);
    if (!spec) unknown_key(key);
    Value value = read_value(*spec, yaml_text);
    apply_rule(*spec, value);
    value_of(*spec) = std::move(value);
}

void Config::apply_override(const std::string& assignment) {
    const auto eq = assignment.find('=');
    const std::string& key_setting = get_string("MODEL_DECRYPT_KEY");
    const bool secret = may_hold_key(assignment, key_setting);
    // A ValueError: the command line is at fault, not the configuration.
    if (eq == std::string::npos || eq == 0) {
        if (secret) hidden_override<ValueError>("is not KEY=VALUE");
        error<ValueError>("override \"{}\" is not KEY=VALUE", shortened(assignment));
    }
    const std::string key = assignment.substr(0, eq);
    if (!find_key(key)) {
        if (secret) hidden_override("names no configuration key");
        unknown_key(key);
    }
    set(key, assignment.substr(eq + 1));
}

Config Config::load_file(const std::string& path, const std::vector<std::string>& overrides) {
    // A path that is there but no file is told by what it is, when it is read.
    std::error_code missing;
    if (!fs::exists(path, missing)) error("configuration file {} not found", path);
    const std::string bytes = read_file_bytes(path, {"configuration file"});
    const std::string_view text = utf8_body(bytes, "configuration file " + path);
    Config cfg;
    cfg.source_file_ = path;
    cfg.overrides_ = overrides;
    const fs::path file_dir = fs::absolute(path).parent_path();
    const KeySpec& config_dir = *find_key("CONFIG_DIR");
    cfg.value_of(config_dir) = file_dir.string();
    const auto store = [&](const KeySpec& spec, Value value) {
        apply_rule(spec, value);
        cfg.value_of(spec) = std::move(value);
    };
    // A list of INPUT_DATA is checked as it opens, against the INPUT_OPS and GENERATION that the
    // compile will see: its name must be one of INPUT_OPS (every road refuses any other), and on
    // v100, which compiles the values into the model, it may hold no more values than that
    // input's shape. A refused list of millions of values then costs no parse of them. Where the
    // file's list is overridden, or what it is checked against is not known yet (given later in
    // the file), or an override of it does not parse, the compile checks it instead.
    const Overrides later(overrides);
    // INPUT_OPS by name, made at the first list: a search of INPUT_OPS per list would cost the
    // product of their counts. INPUT_OPS is read once, before any list it is known to.
    std::unordered_map<std::string_view, const Shape*> input_shapes;
    const auto check = [&](const std::string& key, const std::string& name) -> std::optional<ListBound> {
        if (key != "INPUT_DATA" || later.sets("INPUT_DATA") || !later.parsed) return std::nullopt;
        const auto known = [&](const char* k) -> const Config* {
            return later.sets(k) ? &later.config : cfg.value_of(*find_key(k)) ? &cfg : nullptr;
        };
        const Config* inputs = known("INPUT_OPS");
        if (!inputs) return std::nullopt;
        if (input_shapes.empty())
            for (const auto& [input, shape] : inputs->get_shape_map("INPUT_OPS")) input_shapes.emplace(input, &shape);
        const auto input = input_shapes.find(name);
        if (input == input_shapes.end()) error("config INPUT_DATA error, {} is not one of INPUT_OPS", shown(name));
        const Config* generation = known("GENERATION");
        if (!generation || generation->get_string("GENERATION") != "v100") return std::nullopt;
        const Shape& shape = *input->second;
        const std::optional<int64_t> count = checked_product(shape);
        if (!count || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) return std::nullopt;
        return ListBound{*count, shape};
    };
    BoundedText bounded(text);
    FileEvents events(text, bounded, path, store, check);
    const TextMessages messages{
        [&](int line) { return fmt::format("configuration file {} holds a second document at line {}, and a configuration is one", path, line); },
        [&](int line) {
            return fmt::format("configuration file {}: from line {}{} on, the YAML library reads more than {} before it reports a value; {}",
                               path, line, events.key() ? fmt::format(" ({})", events.key()) : "", kReadAheadText, kReadAheadHint);
        },
        [&](const YAML::Exception& e) { return fmt::format("configuration file {} is malformed: {}", path, e.what()); }};
    read_text(bounded, events, text, messages);
    // A key set twice on the command line is most likely a slip: the last one counts, and says so.
    std::map<std::string, std::pair<int, std::string>> set_by_override;
    for (const auto& assignment : overrides) {
        cfg.apply_override(assignment);
        const auto eq = assignment.find('=');
        auto& [times, last] = set_by_override[assignment.substr(0, eq)];
        ++times, last = assignment.substr(eq + 1);
    }
    for (const auto& [key, given] : set_by_override)
        if (given.first > 1)
            std::cout << fmt::format("[WARN] {} is set {} times by --set; the last one is kept: {}", key, given.first,
                                     is_secret_key(key) ? "(not shown)" : shown(given.second))
                      << std::endl;
    // A relative CONFIG_DIR means relative to the file.
    const fs::path dir = cfg.get_string("CONFIG_DIR");
    cfg.value_of(config_dir) = (dir.is_absolute() ? dir : file_dir / dir).lexically_normal().string();
    cfg.check_road();
    return cfg;
}

void Config::check_road() const {
    const std::string& generation = get_string("GENERATION");
    const unsigned road = road_of(generation);
    if (road == 0) return;  // the drivers' registry refuses it, naming those there are
    for (size_t at = 0; at < values_.size(); ++at) {
        if (!values_[at] || *values_[at] == default_values()[at]) continue;
        const KeySpec& spec = config_keys()[at];
        if (spec.default_only & road)
            error("{} {} is not honoured on the {} road: {}", spec.name, value_text(*values_[at]), generation,
                  spec.default_only_why);
        if (!(spec.roads & road))
            std::cout << fmt::format("[WARN] {} is set, but the {} road does not read it: {} read it", spec.name,
                                     generation, roads_text(spec.roads))
                      << std::endl;
    }
}

const Config::Value& Config::value(std::string_view key, KeyType type) const {
    const KeySpec* spec = find_key(key);
    if (!spec) bug("configuration key {} is not declared", key);
    const bool same = spec->type == type || (type == KeyType::String && spec->type == KeyType::Path) ||
                      (type == KeyType::ArrayMap && spec->type == KeyType::RangeMap);
    if (!same) bug("configuration key {} is {}, read as {}", key, key_type_name(spec->type), key_type_name(type));
    const auto at = static_cast<size_t>(spec - config_keys().data());
    if (at < values_.size() && values_[at]) return *values_[at];
    return default_values()[at];
}

std::optional<Config::Value>& Config::value_of(const KeySpec& spec) {
    if (values_.empty()) values_.resize(config_keys().size());
    return values_[static_cast<size_t>(&spec - config_keys().data())];
}

bool Config::get_bool(std::string_view key) const { return std::get<bool>(value(key, KeyType::Bool)); }
int64_t Config::get_int(std::string_view key) const { return std::get<int64_t>(value(key, KeyType::Int)); }
double Config::get_double(std::string_view key) const { return std::get<double>(value(key, KeyType::Double)); }
const std::string& Config::get_string(std::string_view key) const {
    return std::get<std::string>(value(key, KeyType::String));
}
const std::vector<std::string>& Config::get_strings(std::string_view key) const {
    return std::get<std::vector<std::string>>(value(key, KeyType::StringList));
}
const std::vector<NameOrIndex>& Config::get_names_or_indices(std::string_view key) const {
    return std::get<std::vector<NameOrIndex>>(value(key, KeyType::NameOrIndexList));
}
const std::vector<int64_t>& Config::get_ints(std::string_view key) const {
    return std::get<std::vector<int64_t>>(value(key, KeyType::IntList));
}
const ShapeMap& Config::get_shape_map(std::string_view key) const {
    return std::get<ShapeMap>(value(key, KeyType::ShapeMap));
}
const ArrayMap& Config::get_array_map(std::string_view key) const {
    return std::get<ArrayMap>(value(key, KeyType::ArrayMap));
}
const NumberMap& Config::get_number_map(std::string_view key) const {
    return std::get<NumberMap>(value(key, KeyType::NumberMap));
}

std::string Config::resolve(const std::string& path) const {
    const fs::path p = path;
    if (p.is_absolute()) return p.string();
    const std::string& dir = get_string("CONFIG_DIR");
    return dir.empty() ? p.string() : (fs::path(dir) / p).string();
}

std::string Config::get_path(std::string_view key) const {
    return resolve(std::get<std::string>(value(key, KeyType::Path)));
}

const Config& Config::current() { return installed(); }
void Config::install(Config config) { installed() = std::move(config); }

ConfigScope::ConfigScope(Config config) : previous_(Config::current()) { Config::install(std::move(config)); }
ConfigScope::~ConfigScope() { Config::install(std::move(previous_)); }

}  // namespace velkor
