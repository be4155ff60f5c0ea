#include "velkor/common/config.h"

#include <algorithm>
#include <atomic>
#include <bit>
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
#include "velkor/common/key_material.h"
#include "velkor/common/utf8.h"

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

// `place`: where the key was given, as a message ends.
[[noreturn]] void unknown_key(std::string_view name, bool hidden = false, const std::string& place = "") {
    const bool described = concealed(name, hidden);
    const std::string nearest = described ? "" : nearest_key(name);
    error("unknown configuration key {}{}{}", shown(name, {.hidden = described, .judged = true}),
          nearest.empty() ? "" : " (did you mean " + nearest + "?)", place);
}

// What one reading of a text has seen of key material: a text after an armour line that opens a
// block ("-----BEGIN ...") and before the line that closes it is part of the key, whatever it holds,
// as the lines of a PEM body that lost their indentation are.
class KeyBlock {
public:
    // Whether `text`, read next, falls inside a block; it may open or close one.
    bool inside(std::string_view text) {
        const bool was = open_;
        if (text.find("-----") != std::string_view::npos) {
            const size_t begin = text.rfind("-----BEGIN"), end = text.rfind("-----END");
            if (begin != std::string_view::npos && (end == std::string_view::npos || end < begin)) open_ = true;
            else if (end != std::string_view::npos) open_ = false;
        }
        return was;
    }

private:
    bool open_ = false;
};

// Where a reading's texts come from, as its messages end: a line of a file, a --set, or neither
// (a default, a value set in memory).
std::string place_text(KeyPlace::From from, const std::string* file, int line) {
    if (from == KeyPlace::From::File && file) return fmt::format(", at line {} of {}", line, shown_path(*file));
    if (from == KeyPlace::From::Override) return ", in --set";
    return "";
}

struct Origin {
    KeyPlace::From from = KeyPlace::From::Memory;
    const std::string* file = nullptr;
    std::string at(int line) const { return place_text(from, file, line); }
};

// Runs `check`, a check the compile makes too with the same message, and ends its message with
// where the value was given, `place()`, made only for a refusal.
template <class P, class F>
void placed(const P& place, F&& check) {
    try {
        check();
    } catch (const Error& e) {
        throw Error(e.text() + place());
    }
}

// ---------------------------------------------------------------------------------------------
// The text itself. A configuration is UTF-8: the library would decode UTF-16 and UTF-32 by rules
// its reader does not share with any message here, and a NUL byte ends a text in C. The text is
// checked a block at a time as it comes in, before the parser reads it, so that a refusal costs
// what was read up to the fault. `what` names the text in messages ("configuration file
// cfg.yaml", "configuration key MEMINFO: its value").

constexpr std::string_view kUtf8Mark = "\xef\xbb\xbf";

// `text` without the byte-order mark of UTF-8 at its start, if it has one.
std::string_view without_utf8_mark(std::string_view text) {
    return text.starts_with(kUtf8Mark) ? text.substr(kUtf8Mark.size()) : text;
}

// What a reading's messages call its text ("configuration file cfg.yaml"), made for a refusal only.
using TextName = std::function<std::string()>;

class Utf8Check {
public:
    // `place`: for a value read alone (a --set), where it was given, which ends its messages in
    // place of a line: none for a file, whose messages tell the line.
    explicit Utf8Check(TextName what, TextName place = {}) : what_(std::move(what)), place_(std::move(place)) {}

    // The start of the text, at least its first 6 bytes or all of it: the length of the mark of
    // UTF-8 there, which is taken off once before anything reads the text, so that every position
    // and line any check gives is one of the same text. The library would take a second one off
    // as well, unseen.
    size_t mark_length(std::string_view start) const {
        static constexpr std::pair<std::string_view, const char*> kMarks[] = {
            {std::string_view("\x00\x00\xfe\xff", 4), "UTF-32BE"}, {std::string_view("\xff\xfe\x00\x00", 4), "UTF-32LE"},
            {"\xfe\xff", "UTF-16BE"}, {"\xff\xfe", "UTF-16LE"}};
        for (const auto& [mark, encoding] : kMarks)
            if (start.starts_with(mark))
                error("{} starts with the byte-order mark of {}: a configuration is UTF-8 text{}", what_(), encoding, place());
        const std::string_view body = without_utf8_mark(start);
        if (without_utf8_mark(body).size() < body.size())
            error("{} starts with the byte-order mark of UTF-8 twice: one is taken off, and a configuration is UTF-8 text after it{}",
                  what_(), place());
        return start.size() - body.size();
    }

    // Checks `text` from `at` on, counting its lines; where the checked bytes end: at the end of
    // `text`, or, where `more` follows it, at a sequence that `text` ends inside of.
    size_t check(std::string_view text, size_t at, bool more) {
        while (at < text.size()) {
            const auto c = static_cast<unsigned char>(text[at]);
            if (c == '\n') ++lines_;
            if (c == '\0')
                error("{} holds a NUL byte{} (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text{}",
                      what_(), at_line(), place());
            if (c < 0x80) {
                ++at;
                continue;
            }
            const auto [code, length] = utf8_at(text, at);
            if (code == 0xffffffffu) {
                const size_t needed = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
                if (more && at + needed > text.size()) break;
                error("{} holds a byte that is no UTF-8{}: a configuration is UTF-8 text{}", what_(), at_line(), place());
            }
            at += length;
        }
        return at;
    }

private:
    std::string at_line() const { return place_ ? "" : fmt::format(" at line {}", lines_ + 1); }
    std::string place() const { return place_ ? place_() : ""; }

    TextName what_;
    TextName place_;
    int64_t lines_ = 0;  // line breaks among the bytes checked
};

// ---------------------------------------------------------------------------------------------
// Tags and scalars.

// What a value's tag says it is. A quoted scalar is a text, as one tagged !!str; any tag but
// those of the core schema (Other) is refused naming the key.
enum class Tagged { Nothing, Text, Int, Float, Bool, Null, Seq, Map, Other };

constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";

// A tag as a file writes it: !!int, !frob.
std::string tag_text(const std::string& tag) {
    return tag.starts_with(kCoreTags) ? "!!" + tag.substr(kCoreTags.size()) : tag;
}

Tagged tag_of(const std::string& tag) {
    if (tag.empty() || tag == "?") return Tagged::Nothing;
    if (tag == "!") return Tagged::Text;
    static constexpr std::pair<std::string_view, Tagged> kTags[] = {
        {"str", Tagged::Text}, {"int", Tagged::Int}, {"float", Tagged::Float}, {"bool", Tagged::Bool},
        {"null", Tagged::Null}, {"seq", Tagged::Seq}, {"map", Tagged::Map}};
    if (tag.starts_with(kCoreTags))
        for (const auto& [name, tagged] : kTags)
            if (std::string_view(tag).substr(kCoreTags.size()) == name) return tagged;
    return Tagged::Other;
}

// Whether `tag` leaves a node as the file writes it or says it is `core` ("str", "map"): the
// only tags a key, a name or the root map takes.
bool plain_or_tagged(const std::string& tag, std::string_view core) {
    return tag.empty() || tag == "?" || tag == "!" || (tag.starts_with(kCoreTags) && std::string_view(tag).substr(kCoreTags.size()) == core);
}

bool null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// A scalar as a number, read one way for every key, list and map. An integer is a sign (+ or -,
// or none) and then 0x and hexadecimal digits, 0 and octal digits, or decimal digits: a leading
// zero makes it octal, as the YAML library reads integers (010 is 8). Anything else the library
// reads as a double is a real number (1.5, 1e3, .inf, .nan, and 08, which is no octal). An integer
// is a number of either kind, of the same value wherever it stands.
struct Number {
    enum class Form : uint8_t { None, Integer, Real };
    Form form = Form::None;
    int64_t integer = 0;           // of an Integer
    double real = 0;               // of either
    const char* beyond = nullptr;  // what a number too large to hold is beyond: "a 64-bit integer", "double precision"
};

// Scalars read as the YAML library reads them, through one node kept for them all: a node made
// for each would cost an allocation per value.
class Scalars {
public:
    Number number(std::string_view text) {
        Number number;
        const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
        const bool negative = sign && text[0] == '-';
        std::string_view digits = text.substr(sign ? 1 : 0);
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16, digits.remove_prefix(2);
        else if (digits.size() > 1 && digits[0] == '0') base = 8, digits.remove_prefix(1);
        const char* end = text.data() + text.size();
        if (!digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0]))) {
            uint64_t magnitude = 0;
            const auto read = std::from_chars(digits.data(), end, magnitude, base);
            if (read.ptr == end) {
                number.form = Number::Form::Integer;
                constexpr uint64_t kHalf = uint64_t{1} << 63;  // the magnitude of INT64_MIN
                if (read.ec != std::errc() || magnitude > (negative ? kHalf : kHalf - 1)) {
                    number.beyond = "a 64-bit integer";
                    return number;
                }
                number.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
                number.real = static_cast<double>(number.integer);
                return number;
            }
        }
        const auto real = [&](double value) {
            number.form = Number::Form::Real;
            number.real = value;
            return number;
        };
        // Plain decimals as they stand (the library reads them with a stream, at many times the
        // cost), and told beyond a double where they are: the library reads 1e309 as no number.
        const size_t lead = sign ? 1 : 0;
        if (text.size() > lead && (std::isdigit(static_cast<unsigned char>(text[lead])) || text[lead] == '.')) {
            double value = 0;
            const auto read = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), end, value);
            if (read.ptr == end && read.ec == std::errc()) return real(value);
            if (read.ptr == end && read.ec == std::errc::result_out_of_range) {
                // Too small to hold is 0 (or the nearest denormal), as the library reads it.
                value = std::strtod(std::string(text).c_str(), nullptr);
                if (!std::isinf(value)) return real(value);
                number.form = Number::Form::Real;
                number.beyond = "double precision";
                return number;
            }
        }
        if (!node_) node_.emplace(YAML::NodeType::Scalar);
        *node_ = std::string(text);
        double value = 0;
        if (YAML::convert<double>::decode(*node_, value)) return real(value);
        return number;
    }

    // The scalar `text` of tag `tag` read as `T`, where the tag lets it be one; none where it is
    // not one, or where it is a number beyond what `T` holds (take_range_fault says which).
    template <typename T>
    std::optional<T> read(const std::string& tag, std::string_view text) {
        const Tagged tagged = tag_of(tag);
        bool fits = tagged == Tagged::Nothing;
        if constexpr (std::is_same_v<T, bool>) fits |= tagged == Tagged::Bool;
        else if constexpr (std::is_same_v<T, int64_t>) fits |= tagged == Tagged::Int;
        else if constexpr (std::is_same_v<T, double>) fits |= tagged == Tagged::Int || tagged == Tagged::Float;
        else fits |= tagged == Tagged::Text;
        if (!fits) return std::nullopt;
        if constexpr (std::is_same_v<T, std::string>) {
            return std::string(text);
        } else if constexpr (std::is_same_v<T, bool>) {
            // The two plain booleans as they stand; anything else as the library reads it.
            if (text == "true" || text == "false") return text == "true";
            if (!node_) node_.emplace(YAML::NodeType::Scalar);
            *node_ = std::string(text);
            bool value = false;
            if (!YAML::convert<bool>::decode(*node_, value)) return std::nullopt;
            return value;
        } else {
            const Number read = number(text);
            if (std::is_same_v<T, int64_t> && read.form != Number::Form::Integer) return std::nullopt;
            if (read.beyond) range_fault_ = read.beyond;
            if (read.beyond || read.form == Number::Form::None) return std::nullopt;
            if constexpr (std::is_same_v<T, int64_t>) return read.integer;
            else return read.real;
        }
    }

    // What a file holds where a value was expected: "a text (\"out\")", "a number (5)"; `hidden`:
    // it was read among key material.
    std::string found(const std::string& tag, std::string_view text, const std::string& key, bool hidden = false) {
        std::string kind = "a text";
        if (read<bool>(tag, text)) kind = "a boolean";
        else if (tag_of(tag) != Tagged::Text && number(text).form != Number::Form::None) kind = "a number";
        if (is_secret_key(key)) return kind;
        if (concealed(text, hidden)) return fmt::format("{} of {} bytes that may be key material", kind, text.size());
        if (kind == "a text") return kind + " (" + shown(text) + ")";
        return fmt::format("{} ({})", kind, shown(text, {.quote = 0}));
    }

private:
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
// entry it was found in, if any; `place`: where it was given).
[[noreturn]] void bad_type(const std::string& key, KeyType type, const std::string& found, const std::string& where,
                           const std::string& place) {
    error("configuration key {}: expected {}, as in {}: {}, but found {}{}{}", key, key_type_name(type), key,
          type_example(type), found, where.empty() ? "" : " " + where, place);
}

// ---------------------------------------------------------------------------------------------
// One key's value, built from the parser's events as they come. A list or a map that the key's
// type cannot hold is refused as it opens, before anything in it is read: no value nests deeper
// than its key's form (three levels at most), and none is built as a tree first.

// How the values of a list of INPUT_DATA are bounded, asked as it opens: on the road that compiles
// them into the model, by its input's shape when it is known; on a road that reads none of them,
// as every other value is (each counts among the file's values).
struct ListBound {
    bool counted = false;
    std::optional<int64_t> most;
    Shape shape;  // that `most` is the element count of
};
// `hidden`: the list's name was read among key material, and a message may not show it.
using ListCheck = std::function<ListBound(const std::string& name, bool hidden)>;

class ValueReader {
public:
    // `origin`: where the text comes from; `key_line`: the line of its key, in a file.
    ValueReader(const KeySpec& spec, Scalars& scalars, ListCheck check, Origin origin = {}, int key_line = 0)
        : spec_(spec), key_(spec.name), scalars_(scalars), check_(std::move(check)), origin_(origin) {
        place_.from = origin.from;
        place_.line = key_line;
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

    // Whether the next event falls among INPUT_DATA's numbers, which are not watched for key material.
    bool among_samples() const { return spec_.type == KeyType::ArrayMap && depth_ == 2; }
    // Whether the next event makes a value that counts among the file's values: any but a sample
    // that the road compiles.
    bool counts_next() const { return !among_samples() || bound_.counted; }

    // Where the next event stands: its line in a file, and whether its text was read among key
    // material.
    void at(int line, bool hidden) { line_ = line, hidden_ = hidden; }

    // The events of the value; each returns true once the value is whole.
    bool scalar(const std::string& tag, const std::string& text) {
        if (depth_ == 1 && at_name_ && map_kind()) return entry_name(tag, text), false;
        const Tagged tagged = tag_of(tag);
        if (tagged == Tagged::Other) unknown_tag(tag);
        if (tagged == Tagged::Null) {
            if (!null_text(text)) fail("configuration key {}: a value tagged !!null is {}", key_, found("?", text));
            return null();
        }
        if (tagged == Tagged::Seq || tagged == Tagged::Map) fail("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), found("?", text));
        // A tag must hold what it says, whatever the key.
        if (tagged == Tagged::Int || tagged == Tagged::Float) {
            const Number number = scalars_.number(text);
            if (number.form == Number::Form::None || (tagged == Tagged::Int && number.form != Number::Form::Integer))
                fail("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), found("?", text));
            if (number.beyond) beyond(text, number.beyond);
        }
        if (tagged == Tagged::Bool && !scalars_.read<bool>(tag, text))
            fail("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), found("?", text));
        if (depth_ == 0) return top_scalar(tag, text);
        if (list_kind()) return list_item(tag, text), false;
        if (spec_.type == KeyType::NumberMap) return number_entry(tag, text), false;
        if (depth_ == 1 && spec_.type == KeyType::RangeMap) not_a_range();
        if (depth_ == 1) wrong_type(found(tag, text), where());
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
            case KeyType::Double: wrong_type("nothing");
            default: return true;  // an empty list or map
            }
        }
        if (spec_.type == KeyType::NumberMap && !at_name_) not_a_percentage();
        if (spec_.type == KeyType::RangeMap && !at_name_) not_a_range();
        wrong_type("nothing", where());
    }

    void open(bool map, const std::string& tag) {
        const Tagged tagged = tag_of(tag);
        if (tagged == Tagged::Other) unknown_tag(tag);
        const char* found = map ? "a map" : "a list";
        if ((tagged != Tagged::Nothing && tagged != Tagged::Text && tagged != (map ? Tagged::Map : Tagged::Seq)))
            fail("configuration key {}: a value tagged {} is {}", key_, tag_text(tag), found);
        const bool expected = depth_ == 0 ? (map ? map_kind() : list_kind())
                                          : depth_ == 1 && !at_name_ && !map && map_kind() && spec_.type != KeyType::NumberMap;
        if (!expected) {
            if (depth_ == 1 && !at_name_ && spec_.type == KeyType::NumberMap) not_a_percentage();
            if (depth_ >= 1 && !at_name_ && spec_.type == KeyType::RangeMap) not_a_range();
            wrong_type(found, depth_ == 0 ? "" : where());
        }
        if (++depth_ == 2) open_entry();
    }

    bool close() {
        if (--depth_ == 1) close_entry();
        return depth_ == 0;
    }

    Config::Value take() { return std::move(value_); }
    KeyPlace take_place() { return std::move(place_); }

private:
    bool list_kind() const {
        return spec_.type == KeyType::StringList || spec_.type == KeyType::NameOrIndexList || spec_.type == KeyType::IntList;
    }
    bool map_kind() const {
        return spec_.type == KeyType::ShapeMap || spec_.type == KeyType::ArrayMap || spec_.type == KeyType::RangeMap ||
               spec_.type == KeyType::NumberMap;
    }

    // A fault of the value, at the event being read; fail_at: at `line` of the file.
    template <class... Args>
    [[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) const {
        error("{}{}", fmt::format(format, std::forward<Args>(args)...), origin_.at(line_));
    }
    template <class... Args>
    [[noreturn]] void fail_at(int line, fmt::format_string<Args...> format, Args&&... args) const {
        error("{}{}", fmt::format(format, std::forward<Args>(args)...), origin_.at(line));
    }
    [[noreturn]] void unknown_tag(const std::string& tag) const {
        fail("configuration key {}: its value is tagged {}, and only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map "
             "are read",
             key_, shown(tag_text(tag), {.quote = 0}));
    }
    [[noreturn]] void wrong_type(const std::string& found, const std::string& where = "") const {
        bad_type(key_, spec_.type, found, where, origin_.at(line_));
    }
    [[noreturn]] void beyond(std::string_view text, const char* limit) const {
        fail("configuration key {}: {}{} is beyond {}", key_, shown(text, {.quote = 0}), depth_ == 0 ? "" : " " + where(), limit);
    }
    std::string found(const std::string& tag, std::string_view text) { return scalars_.found(tag, text, key_, hidden_); }
    // The name of the entry being read, as messages show it.
    std::string name() const { return shown(name_, {.hidden = name_hidden_}); }

    // The entry an event falls in, for messages.
    std::string where() const {
        if (list_kind()) return "in the list";
        if (at_name_) return "as a name";
        if (depth_ == 1) return "for " + name();
        return (spec_.type == KeyType::ShapeMap ? "in the shape of " : "in the values of ") + name();
    }
    template <typename T>
    T read(const std::string& tag, std::string_view text) {
        const std::optional<T> value = scalars_.read<T>(tag, text);
        if (value) return *value;
        if (const char* limit = scalars_.take_range_fault()) beyond(text, limit);
        wrong_type(found(tag, text), depth_ == 0 ? "" : where());
    }
    // A number of a per-weight setting: none where the text is no number; refused where it is
    // one too large to hold.
    std::optional<double> weight_number(const std::string& tag, std::string_view text) {
        const std::optional<double> value = scalars_.read<double>(tag, text);
        if (const char* limit = scalars_.take_range_fault()) beyond(text, limit);
        return value;
    }

    bool top_scalar(const std::string& tag, std::string_view text) {
        switch (spec_.type) {
        case KeyType::Bool: value_ = read<bool>(tag, text); break;
        case KeyType::Int: {
            const int64_t value = read<int64_t>(tag, text);
            if (value < spec_.min || value > spec_.max)
                fail("configuration key {}: expected {}, {}", key_, key_type_name(spec_.type),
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
                fail("configuration key {}: expected one of {}, got {}", key_, fmt::join(spec_.choices, ", "),
                     is_secret_key(key_) ? "a text" : shown(value, {.hidden = hidden_}));
            value_ = std::move(value);
            break;
        }
        default: wrong_type(found(tag, text));
        }
        if (hidden_) place_.hidden.push_back(0);
        return true;
    }

    // An entry begins: a name of a map or an item of a list.
    void entry_begins() {
        if (place_.from == KeyPlace::From::File) place_.entry_lines.push_back(line_);
        if (hidden_) place_.hidden.push_back(entries_);
        ++entries_;
    }

    void list_item(const std::string& tag, const std::string& text) {
        entry_begins();
        if (auto* names = std::get_if<std::vector<std::string>>(&value_)) return names->push_back(read<std::string>(tag, text));
        if (auto* numbers = std::get_if<std::vector<int64_t>>(&value_)) return numbers->push_back(read<int64_t>(tag, text));
        // A quoted scalar is always a name, so an output called "0" stays apart from position 0.
        auto& items = std::get<std::vector<NameOrIndex>>(value_);
        if (tag_of(tag) != Tagged::Text) {
            if (const auto position = scalars_.read<int64_t>(tag, text)) return items.emplace_back(*position), void();
            if (const char* limit = scalars_.take_range_fault()) beyond(text, limit);
        }
        items.emplace_back(read<std::string>(tag, text));
    }

    void entry_name(const std::string& tag, const std::string& text) {
        name_ = text;
        name_hidden_ = hidden_;
        name_line_ = line_;
        if (!plain_or_tagged(tag, "str"))
            fail("configuration key {}: the name {} is tagged {}, and a name is a text", key_, name(), shown(tag_text(tag), {.quote = 0}));
        const auto [first, fresh] = names_.emplace(text, line_);
        if (!fresh) {
            if (place_.from == KeyPlace::From::File)
                error("configuration key {}: {} is given twice, at lines {} and {} of {}", key_, name(), first->second, line_, shown_path(*origin_.file));
            fail("configuration key {}: {} is given twice", key_, name());
        }
        entry_begins();
        at_name_ = false;
    }

    void number_entry(const std::string& tag, const std::string& text) {
        const std::optional<double> ratio = weight_number(tag, text);
        if (!ratio) not_a_percentage();
        const std::string fault = prune_ratio_fault(*ratio);
        if (!fault.empty()) fail("{} of {}: {}", key_, name(), fault);
        std::get<NumberMap>(value_).emplace_back(name_, *ratio);
        at_name_ = true;
    }
    [[noreturn]] void not_a_percentage() const { fail("{} of {} must be a percentage", key_, name()); }
    [[noreturn]] void not_a_range() const { fail("{} of {} must be a list [min, max]", key_, name()); }

    void open_entry() {
        if (auto* shapes = std::get_if<ShapeMap>(&value_)) return shapes->emplace_back(name_, Shape()), void();
        // A name read among key material is not checked against INPUT_OPS here, where the check's
        // message would show it; the compile checks it, showing it as such.
        if (spec_.type == KeyType::ArrayMap && check_) placed([&] { return origin_.at(name_line_); }, [&] { bound_ = check_(name_, name_hidden_); });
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
        if (bound_.most && static_cast<int64_t>(values.size()) == *bound_.most)
            fail("{}: {} holds more than the {} values its shape {} holds", name(), key_, *bound_.most, shape_text(bound_.shape));
        const double value = read<double>(tag, text);
        // The samples are single precision.
        if (beyond_single_precision(value)) beyond(text, "single precision");
        values.push_back(value);
    }

    void close_entry() {
        at_name_ = true;
        bound_ = {};
        if (spec_.type != KeyType::RangeMap) return;
        const std::string fault = weight_range_fault(std::get<ArrayMap>(value_).back().second);
        if (!fault.empty()) fail_at(name_line_, "{} of {} {}", key_, name(), fault);
    }

    const KeySpec& spec_;
    const std::string key_;
    Scalars& scalars_;
    ListCheck check_;
    const Origin origin_;
    Config::Value value_;
    KeyPlace place_;
    int depth_ = 0;        // lists and maps open
    bool at_name_ = true;  // in a map: the next scalar is an entry's name
    int line_ = 0;         // of the event being read, in a file
    bool hidden_ = false;  // its text was read among key material
    std::string name_;     // of the entry being read
    bool name_hidden_ = false;
    int name_line_ = 0;
    size_t entries_ = 0;
    std::unordered_map<std::string, int> names_;  // by the line each was given at
    ListBound bound_;                            // of the list being read
};

// ---------------------------------------------------------------------------------------------
// The reading of a text: the YAML library's parser, its events handed to a reader of ours, and
// what the parser may read ahead of them bounded.

// Where a text's bytes come from: up to `size` of them at `data`, fewer only at its end.
using TextSource = std::function<size_t(char* data, size_t size)>;

TextSource text_source(std::string_view text) {
    return [text](char* data, size_t size) mutable {
        const size_t n = std::min(size, text.size());
        std::copy_n(text.data(), n, data);
        text.remove_prefix(n);
        return n;
    };
}

// Room whose bytes are left as they are made: the window's is written by its source before
// anything reads it, and clearing each block first cost a pass over it.
template <class T>
struct Unfilled : std::allocator<T> {
    Unfilled() = default;
    template <class U>
    Unfilled(const Unfilled<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
};

// The text as the parser reads it: taken from its source a block at a time, each block checked
// before the parser sees it, and never more than kReadAhead past the position of the last
// event. Only what the parser has read since that position, and the block it is reading, are
// kept: the quote check looks back at them, and the read-ahead bound keeps them small.
class BoundedText : public std::streambuf {
public:
    // Read too far: from the line of the last event to the line the reading reached.
    struct TooFar {
        int64_t from, to;
    };
    static constexpr size_t kBlock = 64 * 1024;

    // `block`: the most taken from `source` at once (a short text in memory asks for no more);
    // `place`: that of Utf8Check, for a value read alone.
    BoundedText(TextSource source, TextName what, size_t block = kBlock, TextName place = {})
        : source_(std::move(source)), check_(std::move(what), std::move(place)), block_(std::max<size_t>(block, 8)) {
        take_block();
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(check_.mark_length(text())));
        checked_ = check_.check(text(), 0, !ended_);
        setg(window_.data(), window_.data(), window_.data() + std::min(checked_, kReadAhead));
    }

    void reported(const YAML::Mark& mark) {
        if (mark.is_null()) return;
        const uint64_t at = position(mark);
        if (at < reported_) return;
        reported_ = at;
        reported_line_ = mark.line + 1;
        reported_at_line_start_ = mark.column == 0;
    }

    // What the parser has been handed from `mark` on, and whether that runs to the end of the text.
    std::pair<std::string_view, bool> since(const YAML::Mark& mark) const {
        const uint64_t at = position(mark);
        if (at < start_) return {{}, false};  // events come in the order of the text: never met
        const std::string_view kept(window_.data() + (at - start_), window_.data() + checked_);
        return {kept, ended_ && checked_ == window_.size()};
    }

    // Once the parser found tokens after the document that start none, only directives (lines
    // opening with '%'): the line of the first one. That is the first after the document's
    // closing "...", or the line the last event stands at (a value left empty is reported at
    // the token after it); else the last one, as a line of a quoted text may open with '%' too.
    int64_t directive_line() const {
        std::string_view rest(window_.data() + (reported_ - start_), window_.data() + checked_);
        if (reported_at_line_start_ && rest.starts_with('%')) return reported_line_;
        // The rest of the line of the last event is the document's.
        const size_t first_end = rest.find('\n');
        rest.remove_prefix(first_end == std::string_view::npos ? rest.size() : first_end + 1);
        int64_t line = reported_line_ + 1, after_end = 0, last = 0;
        for (bool ended = false; !rest.empty(); ++line) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view text = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (text.starts_with("...") && (text.size() == 3 || std::isspace(static_cast<unsigned char>(text[3]))))
                ended = true, after_end = 0;
            else if (text.starts_with('%')) {
                if (ended && after_end == 0) after_end = line;
                last = line;
            }
        }
        return after_end != 0 ? after_end : last;
    }

protected:
    int_type underflow() override {
        const uint64_t at = read_position();
        if (at >= start_ + checked_ && !ended_) {
            // The parser has read all that came in: what it read before the last event goes.
            const size_t gone = static_cast<size_t>(std::min(reported_, at) - start_);
            window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(gone));
            start_ += gone;
            checked_ -= gone;
            take_block();
            char* const base = window_.data();
            setg(base, base + (at - start_), base + (at - start_));
            checked_ = check_.check(text(), checked_, !ended_);
        }
        char* const base = window_.data();
        const uint64_t available = start_ + checked_;
        if (at >= available) return traits_type::eof();
        const uint64_t bound = reported_ + kReadAhead;
        if (at >= bound) {
            const auto read = window_.begin() + static_cast<std::ptrdiff_t>(reported_ - start_);
            throw TooFar{reported_line_, reported_line_ + std::count(read, read + static_cast<std::ptrdiff_t>(at - 1 - reported_), '\n')};
        }
        setg(base, base + (at - start_), base + (std::min(available, bound) - start_));
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string_view text() const { return {window_.data(), window_.size()}; }

    void take_block() {
        const size_t kept = window_.size();
        window_.resize(kept + block_);
        const size_t n = source_(window_.data() + kept, block_);
        window_.resize(kept + n);
        ended_ = n < block_;
    }

    uint64_t read_position() const { return start_ + static_cast<uint64_t>(gptr() - eback()); }

    // The position of `mark` in the text. The library counts it in an int, which wraps past
    // 2 GiB; it lies within the read-ahead behind what the parser has read.
    uint64_t position(const YAML::Mark& mark) const {
        const uint64_t read = read_position();
        return read - static_cast<uint32_t>(static_cast<uint32_t>(read) - static_cast<uint32_t>(mark.pos));
    }

    TextSource source_;
    Utf8Check check_;
    size_t block_;
    std::vector<char, Unfilled<char>> window_;  // the text from start_ on, as far as it has come in
    uint64_t start_ = 0;     // the position of window_'s first byte in the text
    size_t checked_ = 0;     // how much of window_ is checked: what the parser may read
    bool ended_ = false;     // the source has given all it holds
    uint64_t reported_ = 0;  // the position of the last event
    int64_t reported_line_ = 1;
    bool reported_at_line_start_ = true;
};

// What every reading of a text refuses, wherever the text comes from: an alias (it shares its
// anchor's node: a few hundred bytes of nested aliases reach billions of values by any walk of
// the tree), a quoted scalar without its closing quote, more than kMaxNodes values.
class TextEvents : public YAML::EventHandler {
public:
    explicit TextEvents(BoundedText& bounded) : bounded_(bounded) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

protected:
    // An event at `mark`; `counted` when it makes a node that the configuration keeps.
    void event(const YAML::Mark& mark, bool counted) {
        bounded_.reported(mark);
        if (counted && ++nodes_ > kMaxNodes) too_many(mark.line + 1);
    }
    virtual void too_many(int line) const = 0;

    // yaml-cpp takes a quoted value that runs on to the end of the text as ended there; it is not.
    // Whether it is closed is the quoted scalar's own rule: a double quote ends it unless
    // escaped by a backslash, a single quote unless doubled. The parser has read the scalar
    // whole when it reports it, so its closing quote, if any, is among what it was handed.
    std::optional<char> unclosed_quote(const YAML::Mark& mark) const {
        if (mark.is_null()) return std::nullopt;
        const auto [text, to_the_end] = bounded_.since(mark);
        size_t at = 0;
        // The mark stands at the scalar's tag or anchor, if it has any.
        while (at < text.size() && (text[at] == '!' || text[at] == '&')) {
            while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
            while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        }
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
        const char quote = text[at];
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (quote == '"' && text[i] == '\\') ++i;
            else if (text[i] == quote && quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
            else if (text[i] == quote) return std::nullopt;
        }
        if (!to_the_end) return std::nullopt;
        return quote;
    }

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

// The YAML library's message as it words it, what it quotes of the text shown as every text is.
std::string yaml_fault(const YAML::Exception& e) {
    const std::string why = shown(e.msg, {.quote = 0});
    if (e.mark.is_null()) return why;
    return fmt::format("yaml-cpp: error at line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, why);
}

// How a reading names its text in messages.
struct TextMessages {
    std::function<std::string(int64_t line)> second_document;
    std::function<std::string(int64_t from, int64_t to)> read_too_far;
    std::function<std::string(const YAML::Exception&)> malformed;
};

// Hands the first document of the text to `events` and refuses a second one: a document, or a
// directive, which would open one, after it.
void read_text(BoundedText& bounded, YAML::EventHandler& events, const TextMessages& messages) {
    std::istream in(&bounded);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(events);
        const bool more = static_cast<bool>(parser);
        SecondDocument second;
        try {
            parser.HandleNextDocument(second);
        } catch (const SecondDocument::Found& found) {
            error("{}", messages.second_document(found.line));
        }
        // The library takes directives that no document follows, and drops them.
        if (more) error("{}", messages.second_document(bounded.directive_line()));
    } catch (const BoundedText::TooFar& far) {
        error("{}", messages.read_too_far(far.from, far.to));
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
    using Store = std::function<void(const KeySpec& spec, Config::Value value, KeyPlace place)>;
    using Check = std::function<ListBound(const std::string& key, const std::string& name, bool hidden)>;
    FileEvents(BoundedText& bounded, const std::string& path, Store store, Check check)
        : TextEvents(bounded), path_(path), store_(std::move(store)), check_(std::move(check)),
          seen_(config_keys().size()) {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        event(mark, !value_ || value_->counts_next());
        if (value_) return value_->at(mark.line + 1, false), done(value_->null());
        if (root_ == Root::Before) return void(root_ = Root::After);  // an empty document
        not_a_name(mark);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        error("configuration file {}: {} holds an alias (*name) at line {}, and aliases are not accepted", named(),
              value_ ? std::string("key ") + spec_->name : std::string("a key"), mark.line + 1);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        event(mark, !value_ || value_->counts_next());
        if (const std::optional<char> quote = unclosed_quote(mark))
            error("configuration file {} is malformed: the value quoted with {} at line {} has no closing quote", named(), *quote,
                  mark.line + 1);
        // Samples are not watched for key material: one that holds an armour line is a text,
        // refused at once, and its message checks it as every shown text is checked.
        const bool hidden = value_ && value_->among_samples() ? false : block_.inside(value);
        if (value_) return value_->at(mark.line + 1, hidden), done(value_->scalar(tag, value));
        if (root_ != Root::InMap) not_a_map();
        key_named(mark, tag, value, hidden);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true);
        if (value_) return value_->at(mark.line + 1, false), value_->open(false, tag);
        if (root_ != Root::InMap) not_a_map();
        not_a_name(mark);
    }
    void OnSequenceEnd() override { done(value_->close()); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true);
        if (value_) return value_->at(mark.line + 1, false), value_->open(true, tag);
        if (root_ != Root::Before) not_a_name(mark);
        if (!plain_or_tagged(tag, "map"))
            error("configuration file {}: its map of keys is tagged {}, and a configuration is a map", named(),
                  shown(tag_text(tag), {.quote = 0}));
        root_ = Root::InMap;
    }
    void OnMapEnd() override {
        if (value_) return done(value_->close());
        root_ = Root::After;
    }

private:
    enum class Root { Before, InMap, After };

    void too_many(int line) const override {
        error("configuration file {} holds more than {} values at line {}, more than any configuration", named(), kMaxNodes, line);
    }
    [[noreturn]] void not_a_map() const { error("configuration file {} is not a map of keys", named()); }
    [[noreturn]] void not_a_name(const YAML::Mark& mark) const {
        error("configuration file {}: a key at line {} is not a name", named(), mark.line + 1);
    }

    void key_named(const YAML::Mark& mark, const std::string& tag, const std::string& name, bool hidden) {
        const int line = mark.line + 1;
        // A key is a name: plain, quoted or !!str.
        if (!plain_or_tagged(tag, "str"))
            error("configuration file {}: the key {} at line {} is tagged {}, and a key is a name", named(),
                  shown(name, {.hidden = hidden}), line, shown(tag_text(tag), {.quote = 0}));
        const KeySpec* spec = find_key(name);
        if (!spec) unknown_key(name, hidden, place_text(KeyPlace::From::File, &path_, line));
        const auto at = static_cast<size_t>(spec - config_keys().data());
        if (seen_[at])
            error("configuration file {}: key {} is given more than once, at lines {} and {}", named(), spec->name, seen_[at], line);
        seen_[at] = line;
        spec_ = spec;
        value_.emplace(*spec, scalars_, [this, spec](const std::string& entry, bool hidden) { return check_(spec->name, entry, hidden); },
                       Origin{KeyPlace::From::File, &path_}, line);
    }

    void done(bool whole) {
        if (!whole) return;
        store_(*spec_, value_->take(), value_->take_place());
        value_.reset();
    }

    // The path as messages show it.
    std::string named() const { return shown_path(path_); }

    const std::string& path_;
    Store store_;
    Check check_;
    std::vector<int> seen_;  // the line of each key given, by its place in the table
    KeyBlock block_;
    Root root_ = Root::Before;
    const KeySpec* spec_ = nullptr;
    std::optional<ValueReader> value_;
    Scalars scalars_;
};

// One key's value as a text of its own (`--set`).
class ValueEvents : public TextEvents {
public:
    ValueEvents(std::string_view text, BoundedText& bounded, const KeySpec& spec, Origin origin)
        : TextEvents(bounded), text_(text), spec_(spec), origin_(origin), value_(spec, scalars_, {}, origin) {}

    // The value; nothing when the text held none.
    Config::Value take() {
        if (!whole_) value_.null();
        return value_.take();
    }
    KeyPlace take_place() { return value_.take_place(); }

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { event(mark, value_.counts_next()), whole_ = value_.null(); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        error("configuration key {}: its value holds an alias (*name), and aliases are not accepted{}", spec_.name, origin_.at(0));
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        event(mark, value_.counts_next());
        if (unclosed_quote(mark)) error("configuration key {}: malformed value {}: a quote is not closed", spec_.name, shown(text_));
        value_.at(0, value_.among_samples() ? false : block_.inside(value));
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
        error("configuration key {}: its value holds more than {} values, more than any configuration{}", spec_.name, kMaxNodes,
              origin_.at(0));
    }

    std::string_view text_;
    const KeySpec& spec_;
    const Origin origin_;
    KeyBlock block_;
    Scalars scalars_;
    ValueReader value_;
    bool whole_ = false;
};

// `place`: filled with where the value's entries were given.
Config::Value read_value(const KeySpec& spec, const std::string& text, KeyPlace::From from = KeyPlace::From::Memory,
                         KeyPlace* place = nullptr) {
    const std::string key = spec.name;
    const Origin origin{from};
    BoundedText bounded(text_source(text), [&key] { return "configuration key " + key + ": its value"; },
                        std::min(text.size() + 1, BoundedText::kBlock), [&origin] { return origin.at(0); });
    const std::string_view body = without_utf8_mark(text);
    ValueEvents events(body, bounded, spec, origin);
    const TextMessages messages{
        [&](int64_t) { return fmt::format("configuration key {}: its value holds a second document, and a value is one{}", key, origin.at(0)); },
        [&](int64_t, int64_t) { return fmt::format("configuration key {}: the YAML library reads more than {} of its value before it reports what it holds; {}",
                                      key, kReadAheadText, kReadAheadHint); },
        [&](const YAML::Exception& e) {
            const std::string why = shown(e.msg, {.quote = 0});
            if (is_secret_key(key)) return fmt::format("configuration key {}: malformed value: {}{}", key, why, origin.at(0));
            return fmt::format("configuration key {}: malformed value {}: {}{}", key, shown(body), why, origin.at(0));
        }};
    read_text(bounded, events, messages);
    Config::Value value = events.take();
    if (place) *place = events.take_place();
    return value;
}

// A path as the configuration resolves it against CONFIG_DIR `dir`: an absolute one stands alone.
std::string resolved_against(const std::string& dir, const std::string& path) {
    const fs::path p = path;
    if (p.is_absolute()) return p.string();
    return dir.empty() ? p.string() : (fs::path(dir) / p).string();
}

// The folder of the configuration file at `path`, which a relative CONFIG_DIR is taken from.
fs::path file_folder(const std::string& path) {
    std::error_code unknown;  // an empty path, or no working directory: refused where the file is read
    const fs::path absolute = fs::absolute(path, unknown);
    return (unknown ? fs::path(path) : absolute).parent_path();
}

// CONFIG_DIR as a configuration read from the file in `file_dir` holds it once the file is read:
// `dir`, a relative one taken from that folder.
std::string config_dir_of_file(const fs::path& file_dir, const std::string& dir) {
    const fs::path given = dir;
    return (given.is_absolute() ? given : file_dir / given).lexically_normal().string();
}

// The key of a MODEL_DECRYPT_KEY setting, known to every message while it is held: its PEM text,
// or the text of the key file it names, read as the decryption reads it (against CONFIG_DIR
// `dir`). None for a file that cannot be read: the compile that needs it says why.
std::shared_ptr<const KnownKeyMaterial> known_key(const std::string& setting, const std::string& dir) {
    if (holds_pem_text(setting)) return std::make_shared<const KnownKeyMaterial>(setting);
    if (setting.empty()) return nullptr;
    SecretBytes pem;
    if (read_key_file(resolved_against(dir, setting), pem)) return nullptr;
    return std::make_shared<const KnownKeyMaterial>(pem.bytes());
}

// The texts the overrides give `key`, read before the file: each as its value reads.
std::vector<std::string> texts_set_by(const std::vector<std::string>& overrides, std::string_view key) {
    std::vector<std::string> texts;
    for (const std::string& assignment : overrides) {
        const auto eq = assignment.find('=');
        if (eq == std::string::npos || std::string_view(assignment).substr(0, eq) != key) continue;
        try {
            texts.push_back(std::get<std::string>(read_value(*find_key(key), assignment.substr(eq + 1))));
        } catch (const Error&) {
            // A value that does not read is refused where the override is applied.
        }
    }
    return texts;
}

// CONFIG_DIR as the reading of the file at `path` with `overrides` ends with it, the file giving
// it `in_file` (or none).
std::string final_config_dir(const std::string& path, const std::vector<std::string>& overrides,
                             const std::optional<std::string>& in_file) {
    const std::vector<std::string> set = texts_set_by(overrides, "CONFIG_DIR");
    const fs::path file_dir = file_folder(path);
    return config_dir_of_file(file_dir, !set.empty() ? set.back() : in_file.value_or(file_dir.string()));
}

// The keys the overrides give MODEL_DECRYPT_KEY, read before the file at `path`: each as its value
// reads, a key file found against the CONFIG_DIR they give (the file's folder where they give none).
std::vector<std::shared_ptr<const KnownKeyMaterial>> keys_set_by(const std::string& path, const std::vector<std::string>& overrides) {
    std::vector<std::shared_ptr<const KnownKeyMaterial>> keys;
    const std::vector<std::string> settings = texts_set_by(overrides, "MODEL_DECRYPT_KEY");
    if (settings.empty()) return keys;
    const std::string dir = final_config_dir(path, overrides, std::nullopt);
    for (const std::string& setting : settings)
        if (auto key = known_key(setting, dir)) keys.push_back(std::move(key));
    return keys;
}

// A configuration file as the parser reads it, never whole: a refusal costs what was read up to
// the fault, and a file that states no size (under /proc) is read until the parser stops.
class FileText {
public:
    // `what`: the file as messages name it.
    FileText(const std::string& path, TextName what)
        : file_(path, {"configuration file"}),
          // A block as large as the file, where it states its size: the window holds no more than the file.
          bounded_([this](char* data, size_t size) { return file_.read(data, size); }, std::move(what),
                   file_.stated_size() > 0 && file_.stated_size() < BoundedText::kBlock ? file_.stated_size() + 1 : BoundedText::kBlock) {}
    BoundedText& bounded() { return bounded_; }

private:
    FileReader file_;
    BoundedText bounded_;
};

// The first texts a configuration file gives MODEL_DECRYPT_KEY and CONFIG_DIR, found by the
// parser's events alone, whatever the file holds around them.
class KeySeeker : public TextEvents {
public:
    struct Stop {};
    KeySeeker(BoundedText& bounded, std::optional<std::string>& key, std::optional<std::string>& dir)
        : TextEvents(bounded), key_(key), dir_(dir) {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { event(mark, true), scalar(""); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { event(mark, true), scalar(""); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& text) override {
        event(mark, true), scalar(text);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true), open();
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        event(mark, true), open();
    }
    void OnMapEnd() override { close(); }

private:
    void too_many(int) const override { throw Stop{}; }
    // The root map's entries alternate: a key, then its value.
    void scalar(const std::string& text) {
        if (depth_ != 1) return;
        if (at_key_) {
            named_ = is_secret_key(text) ? &key_ : text == "CONFIG_DIR" ? &dir_ : nullptr;
        } else if (named_) {
            *named_ = text;
            // A key file is found against CONFIG_DIR; PEM text needs none.
            if (key_ && (dir_ || holds_pem_text(*key_))) throw Stop{};
        }
        at_key_ = !at_key_;
    }
    void open() {
        if (depth_ == 1 && at_key_) named_ = nullptr;
        ++depth_;
    }
    void close() {
        if (--depth_ == 1) at_key_ = !at_key_;
    }

    std::optional<std::string>& key_;
    std::optional<std::string>& dir_;
    std::optional<std::string>* named_ = nullptr;  // the text the value being read gives
    int depth_ = 0;
    bool at_key_ = true;
};

// The key the configuration file at `path` gives MODEL_DECRYPT_KEY, where the parser reaches it
// before any fault of its own; a key file found against the CONFIG_DIR the reading ends with, as
// far as the parser reaches.
std::shared_ptr<const KnownKeyMaterial> key_in_file(const std::string& path, const std::vector<std::string>& overrides) {
    std::optional<std::string> key, dir;
    try {
        FileText text(path, [] { return std::string("the configuration file"); });
        KeySeeker seeker(text.bounded(), key, dir);
        const auto none = [](auto&&...) { return std::string(); };
        read_text(text.bounded(), seeker, {none, none, none});
    } catch (const KeySeeker::Stop&) {
    } catch (const Error&) {
        // The fault told already, or one past it.
    }
    return key ? known_key(*key, final_config_dir(path, overrides, dir)) : nullptr;
}

// An override that is not KEY=VALUE may be a key pasted in the wrong form: it is quoted only
// in part, and not at all when it may hold key material (by the check of every text shown, which
// knows the configured key, or as it holds the path of the key file given so far).
constexpr size_t kOverrideQuoteLength = 40;

bool may_hold_key(const std::string& text, const std::string& key_setting) {
    return concealed(text) || (!key_setting.empty() && text.find(key_setting) != std::string::npos);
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

// `place`: where the value was given, from `origin`, and what of it was read among key material.
void apply_rule(const KeySpec& spec, const Config::Value& value, const KeyPlace& place = {}, Origin origin = {}) {
    if (spec.rule) placed([&] { return origin.at(place.line); }, [&] { spec.rule(spec.name, value, !place.hidden.empty()); });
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

// The default of the key at `at` in the table, read the first time any configuration needs it
// and kept: every configuration starts from the same defaults, none is edited in place, and a
// compile reads few keys at their default (reading all of them cost every process more than its
// configuration file). Two threads that meet an unread default both read it; the first one kept
// is the one both use. The kept values live as long as the process, reachable from `kept`.
const Config::Value& default_of(size_t at) {
    static std::atomic<const Config::Value*>* const kept = new std::atomic<const Config::Value*>[config_keys().size()]();
    if (const Config::Value* value = kept[at].load(std::memory_order_acquire)) return *value;
    auto value = std::make_unique<const Config::Value>(default_value(config_keys()[at]));
    const Config::Value* first = nullptr;
    if (kept[at].compare_exchange_strong(first, value.get(), std::memory_order_acq_rel)) return *value.release();
    return *first;
}

// A refused value as the file writes it, for the keys whose values may be told.
std::string value_text(const Config::Value& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (const int64_t* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
    if (const std::string* text = std::get_if<std::string>(&value)) return shown(*text, {.quote = 0});
    return "as set";
}

// The text of entry `entry` of a list or a map; none past its end.
std::optional<std::string> entry_text(const Config::Value& value, size_t entry) {
    return std::visit(
        [&](const auto& held) -> std::optional<std::string> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (entry < held.size()) return held[entry];
            } else if constexpr (std::is_same_v<T, std::vector<NameOrIndex>>) {
                if (entry < held.size())
                    return std::visit([](const auto& item) { return fmt::format("{}", item); }, held[entry]);
            } else if constexpr (std::is_same_v<T, ShapeMap> || std::is_same_v<T, ArrayMap> || std::is_same_v<T, NumberMap>) {
                if (entry < held.size()) return held[entry].first;
            }
            return std::nullopt;
        },
        value);
}

constexpr std::pair<unsigned, const char*> kRoadNames[] = {
    {roads::v180, "v180"}, {roads::v150, "v150"}, {roads::v100, "v100"}, {roads::v120, "v120"}};

Config& installed() {
    static Config instance;
    return instance;
}

}  // namespace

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

void check_c_code_prefix(const std::string& prefix, bool hidden) {
    // Every global name of the C source starts with it.
    bool valid = prefix.empty() || !std::isdigit(static_cast<unsigned char>(prefix.front()));
    for (char c : prefix) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_') && static_cast<unsigned char>(c) < 0x80;
    if (!valid)
        error("C_CODE_PREFIX {} is not a valid C identifier prefix (letters, digits and _, not starting with a digit)",
              shown(prefix, {.hidden = hidden}));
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

// A configuration holds the keys set in it; the others read their default.
Config::Config() = default;

void Config::set(const std::string& key, const std::string& yaml_text, KeyPlace::From from) {
    const KeySpec* spec = find_key(key);
    if (!spec) unknown_key(key, false, place_text(from, nullptr, 0));
    KeyPlace place;
    Value value = read_value(*spec, yaml_text, from, &place);
    apply_rule(*spec, value, place, Origin{from});
    keep(*spec, std::move(value), std::move(place));
}

void Config::keep(const KeySpec& spec, Value value, KeyPlace place) {
    const bool secret = is_secret_key(spec.name);
    // A key file is found against CONFIG_DIR: known anew when that moves.
    const bool moves_key_file = !secret && std::string_view(spec.name) == "CONFIG_DIR" &&
                                !get_string("MODEL_DECRYPT_KEY").empty() && !holds_pem_text(get_string("MODEL_DECRYPT_KEY"));
    value_of(spec) = std::move(value);
    places_[static_cast<size_t>(&spec - config_keys().data())] = std::move(place);
    if (secret || moves_key_file) know_key();
}

void Config::know_key() {
    const std::string& dir = get_string("CONFIG_DIR");
    key_material_ = known_key(get_string("MODEL_DECRYPT_KEY"), file_dir_.empty() ? dir : config_dir_of_file(file_dir_, dir));
}

void Config::check_override_forms(const std::vector<std::string>& overrides) const {
    // A ValueError: the command line is at fault, not the configuration.
    for (const std::string& assignment : overrides) {
        const auto eq = assignment.find('=');
        if (eq != std::string::npos && eq != 0) continue;
        if (may_hold_key(assignment, get_string("MODEL_DECRYPT_KEY"))) hidden_override<ValueError>("is not KEY=VALUE");
        error<ValueError>("override {} is not KEY=VALUE", shown(assignment, {.most = kOverrideQuoteLength}));
    }
}

void Config::apply_override(const std::string& assignment) {
    check_override_forms({assignment});
    const auto eq = assignment.find('=');
    const std::string key = assignment.substr(0, eq);
    if (!find_key(key)) {
        if (may_hold_key(assignment, get_string("MODEL_DECRYPT_KEY"))) hidden_override("names no configuration key");
        unknown_key(key, false, place_text(KeyPlace::From::Override, nullptr, 0));
    }
    set(key, assignment.substr(eq + 1), KeyPlace::From::Override);
}

Config Config::load_file(const std::string& path, const std::vector<std::string>& overrides) {
    // A key given by --set is known to every message of the reading, the file's too, which is
    // read first.
    const std::vector<std::shared_ptr<const KnownKeyMaterial>> given = keys_set_by(path, overrides);
    const auto read = [&] {
        Config cfg;
        try {
            cfg.read_file(path, overrides);
        } catch (const Error&) {
            // The command line's fault is told before the file's, with the key the file gave so far.
            cfg.check_override_forms(overrides);
            throw;
        }
        return cfg;
    };
    // A key the file gives after its fault is known to the fault's message too: where the message
    // holds a piece of it, the file is read again, up to its fault, with the key known.
    std::shared_ptr<const KnownKeyMaterial> later;
    const auto holds_later_key = [&](const FailureText& fault) {
        if (!KnownKeyMaterial::could_hold_one(fault.text())) return false;
        later = key_in_file(path, overrides);
        return later && later->held_in(fault.text());
    };
    try {
        return read();
    } catch (const Error& fault) {
        if (!holds_later_key(fault)) throw;
    } catch (const ValueError& fault) {
        if (!holds_later_key(fault)) throw;
    }
    return read();
}

void Config::read_file(const std::string& path, const std::vector<std::string>& overrides) {
    if (path.empty()) error("the configuration file's path is empty");
    // A path that is there but no file is told by what it is, when it is read.
    std::error_code missing;
    const auto named = [&path] { return shown_path(path); };
    if (!fs::exists(path, missing)) error("configuration file {} not found", named());
    FileText text(path, [&named] { return "configuration file " + named(); });
    BoundedText& bounded = text.bounded();
    Config& cfg = *this;
    cfg.source_file_ = path;
    cfg.overrides_ = overrides;
    const fs::path file_dir = file_folder(path);
    const KeySpec& config_dir = *find_key("CONFIG_DIR");
    cfg.value_of(config_dir) = file_dir.string();
    cfg.file_dir_ = file_dir.string();
    const auto store = [&](const KeySpec& spec, Value value, KeyPlace place) {
        apply_rule(spec, value, place, Origin{KeyPlace::From::File, &path});
        cfg.keep(spec, std::move(value), std::move(place));
    };
    // A list of INPUT_DATA is checked as it opens, against the INPUT_OPS and GENERATION that the
    // compile will see: its name must be one of INPUT_OPS (every road refuses any other), and on
    // v100, which compiles the values into the model, it may hold no more values than that
    // input's shape. A refused list of millions of values then costs no parse of them. Where the
    // file's list is overridden, or what it is checked against is not known yet (given later in
    // the file), or an override of it does not parse, the compile checks it instead. On a road
    // that reads no INPUT_DATA (GENERATION not known to be v100 when the list opens), its values
    // count among the file's values, bounded as every other is.
    const Overrides later(overrides);
    // INPUT_OPS by name, made at the first list: a search of INPUT_OPS per list would cost the
    // product of their counts. INPUT_OPS is read once, before any list it is known to.
    std::unordered_map<std::string_view, const Shape*> input_shapes;
    const auto check = [&](const std::string& key, const std::string& name, bool hidden) -> ListBound {
        if (key != "INPUT_DATA") return {};
        const auto known = [&](const char* k) -> const Config* {
            return later.sets(k) ? &later.config : cfg.value_of(*find_key(k)) ? &cfg : nullptr;
        };
        const Config* generation = known("GENERATION");
        const bool compiled = generation && (find_key(key)->roads & road_of(generation->get_string("GENERATION")));
        ListBound bound;
        bound.counted = !compiled;
        if (later.sets("INPUT_DATA") || !later.parsed) return bound;
        const Config* inputs = known("INPUT_OPS");
        if (!inputs) return bound;
        if (input_shapes.empty())
            for (const auto& [input, shape] : inputs->get_shape_map("INPUT_OPS")) input_shapes.emplace(input, &shape);
        const auto input = input_shapes.find(name);
        if (input == input_shapes.end()) {
            if (hidden) return bound;
            error("config INPUT_DATA error, {} is not one of INPUT_OPS", shown(name));
        }
        if (!compiled) return bound;
        const Shape& shape = *input->second;
        const std::optional<int64_t> count = checked_product(shape);
        if (!count || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) return bound;
        bound.most = *count;
        bound.shape = shape;
        return bound;
    };
    FileEvents events(bounded, path, store, check);
    const TextMessages messages{
        [&](int64_t line) { return fmt::format("configuration file {} holds a second document at line {}, and a configuration is one", named(), line); },
        [&](int64_t from, int64_t to) {
            // Lines, not the key being read: blank lines or a comment after a key's last value
            // are not its value.
            const std::string lines = from == to ? fmt::format("at line {}", from) : fmt::format("from line {} to line {}", from, to);
            return fmt::format("configuration file {}: {}, the YAML library reads more than {} before it reports a value; {}", named(),
                               lines, kReadAheadText, kReadAheadHint);
        },
        [&](const YAML::Exception& e) { return fmt::format("configuration file {} is malformed: {}", named(), yaml_fault(e)); }};
    read_text(bounded, events, messages);
    // A key set twice on the command line is most likely a slip: the last one counts, and says so.
    std::map<std::string, std::pair<int, std::string>> set_by_override;
    cfg.check_override_forms(overrides);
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
    cfg.value_of(config_dir) = config_dir_of_file(file_dir, cfg.get_string("CONFIG_DIR"));
    cfg.file_dir_.clear();
    cfg.check_road();
}

void Config::check_road() const {
    const std::string& generation = get_string("GENERATION");
    const unsigned road = road_of(generation);
    if (road == 0) return;  // the drivers' registry refuses it, naming those there are
    for (size_t at = 0; at < values_.size(); ++at) {
        if (!values_[at] || *values_[at] == default_of(at)) continue;
        const KeySpec& spec = config_keys()[at];
        if (spec.default_only & road)
            error("{} {} is not honoured on the {} road: {}{}", spec.name, value_text(*values_[at]), generation,
                  spec.default_only_why, given_at(spec.name));
        if (!(spec.roads & road))
            std::cout << fmt::format("[WARN] {} is set, but the {} road does not read it: {} {} it", spec.name,
                                     generation, roads_text(spec.roads), std::has_single_bit(spec.roads) ? "reads" : "read")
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
    return default_of(at);
}

std::optional<Config::Value>& Config::value_of(const KeySpec& spec) {
    if (values_.empty()) values_.resize(config_keys().size()), places_.resize(config_keys().size());
    return values_[static_cast<size_t>(&spec - config_keys().data())];
}

const KeyPlace* Config::place_of(std::string_view key) const {
    const KeySpec* spec = find_key(key);
    if (!spec) bug("configuration key {} is not declared", key);
    const auto at = static_cast<size_t>(spec - config_keys().data());
    return at < values_.size() && values_[at] ? &places_[at] : nullptr;
}

std::string Config::entry_place(const KeyPlace& place, size_t entry) const {
    const int line = entry < place.entry_lines.size() ? place.entry_lines[entry] : place.line;
    return place_text(place.from, &source_file_, line);
}

std::string Config::given_at(std::string_view key) const {
    const KeyPlace* place = place_of(key);
    return place ? entry_place(*place, SIZE_MAX) : "";
}

bool Config::hidden(std::string_view key) const {
    const KeyPlace* place = place_of(key);
    return place && !place->hidden.empty();
}

Told Config::told_entry(std::string_view key, size_t entry) const {
    const KeySpec* spec = find_key(key);
    if (!spec) bug("configuration key {} is not declared", key);
    const std::optional<std::string> text = entry_text(value(key, spec->type), entry);
    if (!text) bug("configuration key {} has no entry {}", key, entry);
    const KeyPlace* place = place_of(key);
    if (!place) return {shown(*text), "", concealed(*text)};
    const bool hidden = std::binary_search(place->hidden.begin(), place->hidden.end(), entry);
    return {shown(*text, {.hidden = hidden}), entry_place(*place, entry), concealed(*text, hidden)};
}

Told Config::told_name(std::string_view key, std::string_view name) const {
    const KeySpec* spec = find_key(key);
    if (!spec) bug("configuration key {} is not declared", key);
    const Value& held = value(key, spec->type);
    for (size_t entry = 0;; ++entry) {
        const std::optional<std::string> text = entry_text(held, entry);
        if (!text) return {shown(name), "", concealed(name)};
        if (*text == name) return told_entry(key, entry);
    }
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

std::string Config::resolve(const std::string& path) const { return resolved_against(get_string("CONFIG_DIR"), path); }

std::string Config::get_path(std::string_view key) const {
    return resolve(std::get<std::string>(value(key, KeyType::Path)));
}

Told told_name(const Config* cfg, std::string_view key, std::string_view name) {
    return cfg ? cfg->told_name(key, name) : Told{shown(name), "", concealed(name)};
}

std::string given_at(const Config* cfg, std::string_view key) { return cfg ? cfg->given_at(key) : ""; }

std::string given_at(const Config* cfg, std::initializer_list<std::string_view> keys) {
    return given_at(static_cast<const SettingSource*>(cfg), keys);
}

const Config& Config::current() { return installed(); }
void Config::install(Config config) { installed() = std::move(config); }

ConfigScope::ConfigScope(Config config) : previous_(Config::current()) { Config::install(std::move(config)); }
ConfigScope::~ConfigScope() { Config::install(std::move(previous_)); }

}  // namespace velkor
