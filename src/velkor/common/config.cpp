#include "velkor/common/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>
#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"

namespace velkor {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void bad_value(const std::string& key, KeyType type, const std::string& why) {
    error("configuration key {}: expected {}{}", key, key_type_name(type),
          why.empty() ? "" : ", " + why);
}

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
    case KeyType::Node: return "";
    }
    return "";
}

// What a value's tag says it is. A quoted scalar is a text, as one tagged !!str; any tag but
// those of the core schema is refused naming the key.
enum class Tagged { Nothing, Text, Int, Float, Bool, Null, Seq, Map };

constexpr std::string_view kCoreTags = "tag:yaml.org,2002:";

// A tag as a file writes it: !!int, !frob.
std::string tag_text(const std::string& tag) {
    return tag.starts_with(kCoreTags) ? "!!" + tag.substr(kCoreTags.size()) : tag;
}

Tagged tag_of(const YAML::Node& node, const std::string& key) {
    const std::string& tag = node.Tag();
    if (tag.empty() || tag == "?") return Tagged::Nothing;
    if (tag == "!") return Tagged::Text;
    static constexpr std::string_view kCore = kCoreTags;
    static constexpr std::pair<std::string_view, Tagged> kTags[] = {
        {"str", Tagged::Text}, {"int", Tagged::Int}, {"float", Tagged::Float}, {"bool", Tagged::Bool},
        {"null", Tagged::Null}, {"seq", Tagged::Seq}, {"map", Tagged::Map}};
    if (tag.starts_with(kCore))
        for (const auto& [name, tagged] : kTags)
            if (std::string_view(tag).substr(kCore.size()) == name) return tagged;
    error("configuration key {}: its value is tagged {}, and only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map "
          "are read",
          key, tag_text(tag));
}

// A scalar read as `T` where its tag lets it be one; none where it is not one.
template <typename T>
std::optional<T> scalar_value(const YAML::Node& node, const std::string& key) {
    if (!node.IsScalar()) return std::nullopt;
    const Tagged tag = tag_of(node, key);
    bool fits = tag == Tagged::Nothing;
    if constexpr (std::is_same_v<T, bool>) fits |= tag == Tagged::Bool;
    else if constexpr (std::is_same_v<T, int64_t>) fits |= tag == Tagged::Int;
    else if constexpr (std::is_same_v<T, double>) fits |= tag == Tagged::Int || tag == Tagged::Float;
    else fits |= tag == Tagged::Text;
    T value{};
    if (!fits || !YAML::convert<T>::decode(node, value)) return std::nullopt;
    return value;
}

// What a file holds where a value was expected: "a list", "a text (\"out\")", ...
std::string found_text(const YAML::Node& node, const std::string& key) {
    if (!node.IsDefined() || node.IsNull()) return "nothing";
    if (node.IsSequence()) return "a list";
    if (node.IsMap()) return "a map";
    std::string kind = "a text";
    if (scalar_value<bool>(node, key)) kind = "a boolean";
    else if (scalar_value<double>(node, key)) kind = "a number";
    if (is_secret_key(key)) return kind;
    return kind == "a text" ? fmt::format("{} (\"{}\")", kind, node.Scalar()) : fmt::format("{} ({})", kind, node.Scalar());
}

// `node` with its tags checked against what it holds, and a value tagged !!null made nothing.
YAML::Node with_tags(const YAML::Node& node, const std::string& key) {
    const Tagged tag = tag_of(node, key);
    const bool fits = [&] {
        switch (tag) {
        case Tagged::Nothing:
        case Tagged::Text: return node.IsScalar() || node.IsNull();
        case Tagged::Int: return scalar_value<int64_t>(node, key).has_value();
        case Tagged::Float: return scalar_value<double>(node, key).has_value();
        case Tagged::Bool: return scalar_value<bool>(node, key).has_value();
        case Tagged::Null: return node.IsNull() || (node.IsScalar() && (node.Scalar().empty() || node.Scalar() == "~" ||
                                                                       node.Scalar() == "null" || node.Scalar() == "Null" ||
                                                                       node.Scalar() == "NULL"));
        case Tagged::Seq: return node.IsSequence();
        case Tagged::Map: return node.IsMap();
        }
        return false;
    }();
    if (!fits && !(tag == Tagged::Nothing || tag == Tagged::Text))
        error("configuration key {}: a value tagged {} is {}", key, tag_text(node.Tag()),
              found_text(node.IsScalar() ? YAML::Node(node.Scalar()) : node, key));
    if (tag == Tagged::Null) return YAML::Node();
    if (node.IsSequence()) {
        YAML::Node out(YAML::NodeType::Sequence);
        for (const auto& item : node) out.push_back(with_tags(item, key));
        return out;
    }
    if (node.IsMap()) {
        YAML::Node out(YAML::NodeType::Map);
        for (const auto& entry : node) out.force_insert(with_tags(entry.first, key), with_tags(entry.second, key));
        return out;
    }
    return node;
}

// A value of the wrong type: what the key takes, an example, and what was found (`where`: the
// entry it was found in, if any).
[[noreturn]] void bad_type(const std::string& key, KeyType type, const YAML::Node& found, const std::string& where = "") {
    error("configuration key {}: expected {}, as in {}: {}, but found {}{}", key, key_type_name(type), key,
          type_example(type), found_text(found, key), where.empty() ? "" : " " + where);
}

template <typename T>
T scalar_as(const YAML::Node& node, const std::string& key, KeyType type, const std::string& where = "") {
    const std::optional<T> value = scalar_value<T>(node, key);
    if (!value) bad_type(key, type, node, where);
    return *value;
}

int64_t int_of(const YAML::Node& node, const std::string& key, KeyType type) {
    return scalar_as<int64_t>(node, key, type);
}

double double_of(const YAML::Node& node, const std::string& key, KeyType type) {
    return scalar_as<double>(node, key, type);
}

Config::Value parse_typed(const KeySpec& spec, const YAML::Node& node) {
    const std::string key = spec.name;
    const KeyType type = spec.type;
    switch (type) {
    case KeyType::Bool:
        return scalar_as<bool>(node, key, type);
    case KeyType::Int: {
        const int64_t value = int_of(node, key, type);
        if (value < spec.min || value > spec.max)
            bad_value(key, type,
                      spec.max == INT64_MAX ? fmt::format("at least {}, got {}", spec.min, value)
                                            : fmt::format("from {} to {}, got {}", spec.min, spec.max, value));
        return value;
    }
    case KeyType::Double:
        return double_of(node, key, type);
    case KeyType::String:
    case KeyType::Path: {
        if (node.IsNull() && spec.choices.empty()) return std::string();
        const std::string text = node.IsNull() ? std::string() : scalar_as<std::string>(node, key, type);
        // A misspelt choice would otherwise quietly pick some other behaviour.
        if (!spec.choices.empty() && std::find(spec.choices.begin(), spec.choices.end(), text) == spec.choices.end())
            error("configuration key {}: expected one of {}, got \"{}\"", key, fmt::join(spec.choices, ", "), text);
        return text;
    }
    case KeyType::StringList: {
        std::vector<std::string> out;
        if (node.IsNull()) return out;
        if (!node.IsSequence()) bad_type(key, type, node);
        for (const auto& item : node) out.push_back(scalar_as<std::string>(item, key, type, "in the list"));
        return out;
    }
    case KeyType::NameOrIndexList: {
        std::vector<NameOrIndex> out;
        if (node.IsNull()) return out;
        if (!node.IsSequence()) bad_type(key, type, node);
        for (const auto& item : node) {
            // A quoted scalar is always a name, so an output called "0" stays apart from position 0.
            if (const auto position = scalar_value<int64_t>(item, key); position && tag_of(item, key) != Tagged::Text)
                out.emplace_back(*position);
            else
                out.emplace_back(scalar_as<std::string>(item, key, type, "in the list"));
        }
        return out;
    }
    case KeyType::IntList: {
        std::vector<int64_t> out;
        if (node.IsNull()) return out;
        if (!node.IsSequence()) bad_type(key, type, node);
        for (const auto& item : node) out.push_back(scalar_as<int64_t>(item, key, type, "in the list"));
        return out;
    }
    case KeyType::ShapeMap: {
        ShapeMap out;
        if (node.IsNull()) return out;
        if (!node.IsMap()) bad_type(key, type, node);
        for (const auto& entry : node) {
            const auto name = scalar_as<std::string>(entry.first, key, type, "as a name");
            const std::string where = fmt::format("for \"{}\"", name);
            if (!entry.second.IsSequence()) bad_type(key, type, entry.second, where);
            Shape shape;
            for (const auto& dim : entry.second) shape.push_back(scalar_as<int64_t>(dim, key, type, "in the shape of \"" + name + "\""));
            for (const auto& [seen, unused] : out)
                if (seen == name) bad_value(key, type, fmt::format("\"{}\" given twice", name));
            out.emplace_back(name, std::move(shape));
        }
        return out;
    }
    case KeyType::ArrayMap: {
        ArrayMap out;
        if (node.IsNull()) return out;
        if (!node.IsMap()) bad_type(key, type, node);
        for (const auto& entry : node) {
            const auto name = scalar_as<std::string>(entry.first, key, type, "as a name");
            if (!entry.second.IsSequence()) bad_type(key, type, entry.second, fmt::format("for \"{}\"", name));
            std::vector<double> values;
            for (const auto& v : entry.second) values.push_back(scalar_as<double>(v, key, type, "in the values of \"" + name + "\""));
            out.emplace_back(name, std::move(values));
        }
        return out;
    }
    case KeyType::Node:
        return YAML::Clone(node);
    }
    bug("unknown configuration key type");
}

Config::Value parse_value(const KeySpec& spec, const YAML::Node& node) {
    Config::Value value = parse_typed(spec, node);
    if (spec.rule) spec.rule(spec.name, value);
    return value;
}

// Finds the first alias of a document's events, and the key of the root map it stands under.
// An alias shares its anchor's node: nested, a few hundred bytes reach billions of values by
// any walk of the tree, so none is read at all.
class AliasFinder : public YAML::EventHandler {
public:
    std::optional<YAML::Mark> alias;
    std::string key;  // of the root map, where the alias is; empty when the alias is a key

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { node_done(""); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        alias = mark;
        if (depth_ == 1 && at_key_) key.clear();
        throw Found{};
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override { node_done(value); }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override { ++depth_; }
    void OnSequenceEnd() override { --depth_, node_done(""); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        if (++depth_ == 1) at_key_ = true;
    }
    void OnMapEnd() override { --depth_, node_done(""); }

    struct Found {};

private:
    // A node of the root map ends: a key, then its value, by turns.
    void node_done(const std::string& scalar) {
        if (depth_ != 1) return;
        if (at_key_) key = scalar;
        at_key_ = !at_key_;
    }
    int depth_ = 0;
    bool at_key_ = false;
};

// Where `text`'s first document holds an alias; the document parsed already.
std::optional<AliasFinder> find_alias(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    AliasFinder finder;
    try {
        parser.HandleNextDocument(finder);
    } catch (const AliasFinder::Found&) {
        return finder;
    }
    return std::nullopt;
}

// A default of the key table that YAML reads as itself, read without it: no null, and of letters, digits and "_./",
// with "-" past the first place (where it would open a list or a document marker), and not
// opening with "..." (which ends a document).
bool plain_scalar(std::string_view text) {
    return !text.empty() && text != "null" && text != "Null" && text != "NULL" && text.front() != '-' &&
           !text.starts_with("...") &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
           });
}

// No key of ours nests deeper than three levels. The YAML library's reader recurses once per
// level, and takes time that grows faster than the text with the depth: a text nested deeper
// than this is refused before it sees it.
constexpr int kMaxNesting = 8;

// The first line of `text` whose nesting passes kMaxNesting, found in one pass: flow levels are
// the open brackets outside quotes and comments, block levels the sequences and maps open at
// the line's indentation. None when every line nests within it.
std::optional<int> too_deep_line(std::string_view text) {
    struct Block {
        size_t column;
        bool sequence;
    };
    std::vector<Block> blocks;
    int flow = 0;
    char quote = 0;             // of a quoted scalar still open at the end of a line
    std::optional<size_t> literal;  // indentation of the line that opened a block scalar
    int line_number = 0;
    const auto deep = [&] { return static_cast<int>(blocks.size()) + flow > kMaxNesting; };
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        size_t at = line.find_first_not_of(' ');
        if (at == std::string_view::npos || line[at] == '\r') continue;  // blank
        // A block scalar's lines are text, however they read, while they are indented past
        // the line that opened it.
        if (literal) {
            if (at > *literal) continue;
            literal.reset();
        }
        const bool block_line = flow == 0 && quote == 0;
        const size_t indent = at;
        const auto open_block = [&](size_t column, bool sequence) {
            // A sequence may sit at its map key's own column; a map entry closes all that
            // stood at or past its column.
            while (!blocks.empty() && (blocks.back().column > column ||
                                       (blocks.back().column == column && (!sequence || blocks.back().sequence))))
                blocks.pop_back();
            blocks.push_back({column, sequence});
        };
        if (block_line) {
            if (line[at] == '#') continue;
            // Entries of block sequences (and complex keys) opened on this line.
            while (at < line.size() && (line[at] == '-' || line[at] == '?') &&
                   (at + 1 == line.size() || line[at + 1] == ' ' || line[at + 1] == '\r')) {
                open_block(at, true);
                if (deep()) return line_number;
                at = line.find_first_not_of(' ', at + 1);
                if (at == std::string_view::npos) at = line.size();
            }
        }
        const size_t content = at;
        bool map_opened = false;
        bool value_start = true;  // where a quote, a bracket or a block scalar may open
        for (; at < line.size(); ++at) {
            const char c = line[at];
            if (quote == '"') {
                if (c == '\\') ++at;
                else if (c == '"') quote = 0;
                continue;
            }
            if (quote == '\'') {
                if (c == '\'' && at + 1 < line.size() && line[at + 1] == '\'') ++at;
                else if (c == '\'') quote = 0;
                continue;
            }
            const bool blank_before = at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t';
            if (c == '#' && blank_before) break;
            if (c == ' ' || c == '\t' || c == '\r') continue;
            const bool ends_word = at + 1 == line.size() || line[at + 1] == ' ' || line[at + 1] == '\t' ||
                                   line[at + 1] == '\r' || (flow > 0 && (line[at + 1] == ',' || line[at + 1] == ']' || line[at + 1] == '}'));
            if ((c == '"' || c == '\'') && value_start) {
                quote = c;
            } else if ((c == '[' || c == '{') && (value_start || flow > 0)) {
                ++flow;
                if (deep()) return line_number;
                continue;
            } else if ((c == ']' || c == '}') && flow > 0) {
                --flow;
            } else if (c == ',' && flow > 0) {
                value_start = true;
                continue;
            } else if (c == ':' && ends_word) {
                if (flow == 0 && block_line && !map_opened) {
                    map_opened = true;
                    open_block(content, false);
                    if (deep()) return line_number;
                }
                value_start = true;
                continue;
            } else if ((c == '|' || c == '>') && value_start && flow == 0) {
                literal = indent;
                break;
            } else if ((c == '!' || c == '&') && value_start) {
                // A tag or an anchor: the value starts after it.
                while (at + 1 < line.size() && line[at + 1] != ' ' && line[at + 1] != '\t') ++at;
                continue;
            }
            value_start = false;
        }
    }
    return std::nullopt;
}

YAML::Node parse_yaml_text(const std::string& key, const std::string& text) {
    if (too_deep_line(text)) error("configuration key {}: its value nests deeper than {} levels", key, kMaxNesting);
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(text);
    } catch (const YAML::Exception& e) {
        if (is_secret_key(key)) error("configuration key {}: malformed value: {}", key, e.msg);
        error("configuration key {}: malformed value \"{}\": {}", key, text, e.msg);
    }
    if (documents.size() > 1) error("configuration key {}: its value holds a second document, and a value is one", key);
    if (find_alias(text)) error("configuration key {}: its value holds an alias (*name), and aliases are not accepted", key);
    return documents.empty() ? YAML::Node() : documents.front();
}

// yaml-cpp takes a quoted value that runs on to the end of the file as ended there; it is not.
bool quote_closes(const std::string& text, size_t open) {
    const char quote = text[open];
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            return true;
        }
    }
    return false;
}

// The text of a file, read by the parser where it lies rather than from a copy.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(const std::string& text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
};

// How many values a list of numbers may hold, asked as it opens.
struct ListBound {
    int64_t most;
    Shape shape;  // that `most` is the element count of
};

// A configuration file read as its parser's events: each entry of the root map is handed on as it
// ends, its key a name and its value a YAML node, except the value of a key of names to lists of
// numbers (INPUT_DATA), whose numbers are read one by one into their lists: a node kept for each
// of a sample's values would cost hundreds of bytes apiece. Each of those lists is checked as it
// opens (`check` may refuse its name, or bound its length), so a list that is refused is not
// read to its end. Refuses an alias (it shares its anchor's node: a few hundred bytes of nested
// aliases reach billions of values by any walk of the tree), a key that is no name and a quoted
// value without its closing quote.
class FileEvents : public YAML::EventHandler {
public:
    using Entry = std::function<void(const std::string& key, const YAML::Node& value, ArrayMap* numbers)>;
    using ListCheck = std::function<std::optional<ListBound>(const std::string& key, const std::string& name)>;
    FileEvents(const std::string& text, const std::string& path, Entry entry, ListCheck check)
        : text_(text), path_(path), entry_(std::move(entry)), check_(std::move(check)) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override {
        if (numbers_) return number_node(mark, YAML::Node());
        add(YAML::Node(), mark);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        error("configuration file {}: {} holds an alias (*name) at line {}, and aliases are not accepted", path_,
              stack_.empty() && at_key_ ? std::string("a key") : "key " + key_, mark.line + 1);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        check_closed(mark);
        if (numbers_) return number_scalar(mark, tag, value);
        YAML::Node node(value);
        node.SetTag(tag);
        add(node, mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        if (numbers_) return numbers_open(mark, YAML::NodeType::Sequence, tag);
        open(mark, YAML::NodeType::Sequence, tag);
    }
    void OnSequenceEnd() override {
        if (numbers_) return numbers_close();
        close();
    }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, YAML::EmitterStyle::value) override {
        if (numbers_) return numbers_open(mark, YAML::NodeType::Map, tag);
        if (!root_seen_) {
            root_seen_ = in_root_ = at_key_ = true;
            return;
        }
        if (stack_.empty() && in_root_ && !at_key_ && numbers_key()) {
            tagged(YAML::NodeType::Map, tag);
            numbers_.emplace();
            numbers_depth_ = 1;
            return;
        }
        open(mark, YAML::NodeType::Map, tag);
    }
    void OnMapEnd() override {
        if (numbers_) return numbers_close();
        if (stack_.empty()) {
            in_root_ = false;
            return;
        }
        close();
    }

private:
    struct Frame {
        YAML::Node node;
        std::optional<YAML::Node> key;
    };

    void check_closed(const YAML::Mark& mark) const {
        if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return;
        const char first = text_[static_cast<size_t>(mark.pos)];
        if ((first == '"' || first == '\'') && !quote_closes(text_, static_cast<size_t>(mark.pos)))
            error("configuration file {} is malformed: the value quoted with {} at line {} has no closing quote", path_, first,
                  mark.line + 1);
    }
    void open(const YAML::Mark& mark, YAML::NodeType::value type, const std::string& tag) {
        if (stack_.empty()) starts_root_node(mark);
        stack_.push_back({YAML::Node(type), std::nullopt});
        stack_.back().node.SetTag(tag);
    }
    // A list or map of a key of numbers, read without a node: its tag is checked as a node's.
    void tagged(YAML::NodeType::value type, const std::string& tag) const {
        YAML::Node node(type);
        node.SetTag(tag);
        with_tags(node, key_);
    }
    void close() {
        YAML::Node node = std::move(stack_.back().node);
        stack_.pop_back();
        add(node, YAML::Mark());
    }
    // A root node starting: a key must be a name.
    void starts_root_node(const YAML::Mark& mark) {
        if (!in_root_) {
            if (root_seen_) return;
            error("configuration file {} is not a map of keys", path_);
        }
        if (at_key_) error("configuration file {}: a key at line {} is not a name", path_, mark.line + 1);
    }
    void add(const YAML::Node& node, const YAML::Mark& mark) {
        if (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.node.IsSequence()) top.node.push_back(node);
            else if (!top.key) top.key = node;
            else top.node.force_insert(*top.key, node), top.key.reset();
            return;
        }
        if (!in_root_) {
            // The whole document is this one node: nothing, or not a map.
            if (!node.IsNull()) error("configuration file {} is not a map of keys", path_);
            root_seen_ = true;
            return;
        }
        if (at_key_) {
            if (!node.IsScalar()) error("configuration file {}: a key at line {} is not a name", path_, mark.line + 1);
            key_ = node.Scalar();
        } else {
            entry_(key_, node, nullptr);
        }
        at_key_ = !at_key_;
    }

    bool numbers_key() const {
        const KeySpec* spec = find_key(key_);
        return spec && spec->type == KeyType::ArrayMap;
    }
    // Inside the map of a key of names to numbers: depth 1 is the map, 2 a list of numbers.
    [[noreturn]] void not_numbers(const YAML::Node& found) const {
        if (numbers_depth_ == 1) bad_type(key_, KeyType::ArrayMap, found, at_name_ ? "as a name" : fmt::format("for \"{}\"", name_));
        bad_type(key_, KeyType::ArrayMap, found, fmt::format("in the values of \"{}\"", name_));
    }
    void numbers_open(const YAML::Mark&, YAML::NodeType::value type, const std::string& tag) {
        tagged(type, tag);
        if (numbers_depth_ != 1 || at_name_ || type != YAML::NodeType::Sequence) not_numbers(YAML::Node(type));
        bound_ = check_(key_, name_);
        numbers_->emplace_back(name_, std::vector<double>());
        numbers_depth_ = 2;
    }
    void add_number(double number) {
        std::vector<double>& values = numbers_->back().second;
        if (bound_ && static_cast<int64_t>(values.size()) == bound_->most)
            error("{}: {} holds more than the {} values its shape {} holds", name_, key_, bound_->most, shape_text(bound_->shape));
        values.push_back(number);
    }
    void numbers_close() {
        if (numbers_depth_ == 2) {
            numbers_depth_ = 1;
            at_name_ = true;
            return;
        }
        ArrayMap numbers = std::move(*numbers_);
        numbers_.reset();
        entry_(key_, YAML::Node(), &numbers);
        at_key_ = true;
    }
    void number_node(const YAML::Mark&, const YAML::Node& found) { not_numbers(found); }
    void number_scalar(const YAML::Mark&, const std::string& tag, const std::string& value) {
        if (numbers_depth_ == 1 && at_name_) {
            name_ = value;
            at_name_ = false;
            return;
        }
        // A plain decimal number is read as it stands; anything else as the YAML library reads it.
        double number = 0;
        const char* end = value.data() + value.size();
        const bool plain = numbers_depth_ == 2 && tag == "?" && !value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-');
        if (plain && std::from_chars(value.data(), end, number).ptr == end && std::isfinite(number)) return add_number(number);
        scratch_ = value;
        scratch_.SetTag(tag);
        if (numbers_depth_ == 1) not_numbers(scratch_);
        add_number(scalar_as<double>(scratch_, key_, KeyType::ArrayMap, fmt::format("in the values of \"{}\"", name_)));
    }

    const std::string& text_;
    const std::string& path_;
    Entry entry_;
    ListCheck check_;
    std::vector<Frame> stack_;
    bool root_seen_ = false, in_root_ = false, at_key_ = false;
    std::string key_;
    // The lists of numbers being read, with the name and depth of where the reading is.
    std::optional<ArrayMap> numbers_;
    int numbers_depth_ = 0;
    bool at_name_ = true;
    std::string name_;
    std::optional<ListBound> bound_;  // of the list being read
    YAML::Node scratch_;  // one node for every number in turn
};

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

// A key's default as its YAML text reads. Nearly all are a plain word or decimal, or an empty
// list or map: those are read here, as yaml-cpp takes microseconds to parse each and to make
// and free its node, which every run would pay for every key. The test of the defaults holds
// each to what its text parses to; any other text is parsed.
Config::Value default_value(const KeySpec& spec) {
    const std::string_view text = spec.default_yaml;
    const bool word = plain_scalar(text);
    const bool empty_list = text.empty() || text == "[]", empty_map = text.empty() || text == "{}";
    switch (spec.type) {
    case KeyType::Bool:
        if (text == "true" || text == "false") return text == "true";
        break;
    case KeyType::Int: {
        // A leading zero would make yaml-cpp read the digits as octal.
        int64_t value = 0;
        const char* end = text.data() + text.size();
        const auto read = std::from_chars(text.data(), end, value);
        if (word && std::isdigit(static_cast<unsigned char>(text[0])) && (text[0] != '0' || text.size() == 1) &&
            read.ec == std::errc() && read.ptr == end && value >= spec.min && value <= spec.max)
            return value;
        break;
    }
    case KeyType::String:
    case KeyType::Path:
        if ((text.empty() || word) &&
            (spec.choices.empty() || std::find(spec.choices.begin(), spec.choices.end(), text) != spec.choices.end()))
            return std::string(text);
        break;
    case KeyType::StringList:
        if (empty_list) return std::vector<std::string>{};
        break;
    case KeyType::NameOrIndexList:
        if (empty_list) return std::vector<NameOrIndex>{};
        break;
    case KeyType::IntList:
        if (empty_list) return std::vector<int64_t>{};
        break;
    case KeyType::ShapeMap:
        if (empty_map) return ShapeMap{};
        break;
    case KeyType::ArrayMap:
        if (empty_map) return ArrayMap{};
        break;
    case KeyType::Node:
        if (text == "{}" || text == "[]") {
            // As the parser makes it: untagged, written in flow style.
            YAML::Node node(text == "{}" ? YAML::NodeType::Map : YAML::NodeType::Sequence);
            node.SetTag("?");
            node.SetStyle(YAML::EmitterStyle::Flow);
            return parse_value(spec, node);
        }
        break;
    case KeyType::Double: break;
    }
    return parse_value(spec, YAML::Load(spec.default_yaml));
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

bool same_value(const Config::Value& a, const Config::Value& b) {
    if (a.index() != b.index()) return false;
    if (const auto* node = std::get_if<YAML::Node>(&a)) return YAML::Dump(*node) == YAML::Dump(std::get<YAML::Node>(b));
    return a == b;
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

void for_each_weight_setting(const char* key, const YAML::Node& table,
                             const std::function<void(const std::string&, const YAML::Node&)>& visit) {
    if (!table || table.IsNull()) return;
    if (!table.IsMap()) error("{} must map weight names to their settings", key);
    for (const auto& entry : table) {
        const std::optional<std::string> name = scalar_value<std::string>(entry.first, key);
        if (!name) error("{} must map weight names to their settings", key);
        visit(*name, entry.second);
    }
}

double prune_ratio_entry(const std::string& weight_name, const YAML::Node& entry) {
    const std::optional<double> ratio = scalar_value<double>(entry, "PRUNE_OPS_RATIO");
    if (!ratio) error("PRUNE_OPS_RATIO of {} must be a percentage", weight_name);
    const std::string fault = prune_ratio_fault(*ratio);
    if (!fault.empty()) error("PRUNE_OPS_RATIO of {}: {}", weight_name, fault);
    return *ratio;
}

std::vector<double> weight_range_entry(const std::string& weight_name, const YAML::Node& entry) {
    std::vector<double> range;
    if (entry.IsSequence())
        for (const auto& bound : entry) {
            const std::optional<double> value = scalar_value<double>(bound, "WEIGHT_MIN_MAX");
            if (!value) break;
            range.push_back(*value);
        }
    if (!entry.IsSequence() || range.size() != entry.size()) error("WEIGHT_MIN_MAX of {} must be a list [min, max]", weight_name);
    const std::string fault = weight_range_fault(range);
    if (!fault.empty()) error("WEIGHT_MIN_MAX of {} {}", weight_name, fault);
    return range;
}

void prune_ops_ratio_rule(const char* key, const ConfigValue& value) {
    for_each_weight_setting(key, std::get<YAML::Node>(value), prune_ratio_entry);
}

void weight_min_max_rule(const char* key, const ConfigValue& value) {
    for_each_weight_setting(key, std::get<YAML::Node>(value),
                            [](const std::string& name, const YAML::Node& entry) { weight_range_entry(name, entry); });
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
    case KeyType::Node: return "a YAML value";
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

void Config::set_node(const std::string& key, const YAML::Node& node) {
    const KeySpec* spec = find_key(key);
    if (!spec) error("unknown configuration key {}", key);
    value_of(*spec) = parse_value(*spec, with_tags(node, key));
}

void Config::set(const std::string& key, const std::string& yaml_text) {
    if (!find_key(key)) error("unknown configuration key {}", key);
    set_node(key, parse_yaml_text(key, yaml_text));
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
        error("unknown configuration key {}", shortened(key));
    }
    set(key, assignment.substr(eq + 1));
}

Config Config::load_file(const std::string& path, const std::vector<std::string>& overrides) {
    // A path that is there but no file is told by what it is, when it is read.
    std::error_code missing;
    if (!fs::exists(path, missing)) error("configuration file {} not found", path);
    const std::string text = read_file_bytes(path, {"configuration file"});
    Config cfg;
    cfg.source_file_ = path;
    cfg.overrides_ = overrides;
    const fs::path file_dir = fs::absolute(path).parent_path();
    const KeySpec& config_dir = *find_key("CONFIG_DIR");
    cfg.value_of(config_dir) = file_dir.string();
    std::set<std::string> seen;
    const auto entry = [&](const std::string& key, const YAML::Node& value, ArrayMap* numbers) {
        if (!seen.insert(key).second) error("configuration file {}: key {} is given more than once", path, key);
        if (numbers) cfg.value_of(*find_key(key)) = std::move(*numbers);
        else cfg.set_node(key, value);
    };
    // A list of INPUT_DATA is checked as it opens, against the INPUT_OPS and GENERATION that the
    // compile will see: its name must be one of INPUT_OPS (every road refuses any other), and on
    // v100, which compiles the values into the model, it may hold no more values than that
    // input's shape. A refused list of millions of values then costs no parse of them. Where the
    // file's list is overridden, or what it is checked against is not known yet (given later in
    // the file), or an override of it does not parse, the compile checks it instead.
    const Overrides later(overrides);
    const auto check = [&](const std::string& key, const std::string& name) -> std::optional<ListBound> {
        if (key != "INPUT_DATA" || later.sets("INPUT_DATA") || !later.parsed) return std::nullopt;
        const auto known = [&](const char* k) -> const Config* { return later.sets(k) ? &later.config : seen.count(k) ? &cfg : nullptr; };
        const Config* inputs = known("INPUT_OPS");
        if (!inputs) return std::nullopt;
        const ShapeMap& input_ops = inputs->get_shape_map("INPUT_OPS");
        const auto input = std::find_if(input_ops.begin(), input_ops.end(), [&](const auto& in) { return in.first == name; });
        if (input == input_ops.end()) error("config INPUT_DATA error, \"{}\" is not one of INPUT_OPS", name);
        const Config* generation = known("GENERATION");
        if (!generation || generation->get_string("GENERATION") != "v100") return std::nullopt;
        const Shape& shape = input->second;
        const std::optional<int64_t> count = checked_product(shape);
        if (!count || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) return std::nullopt;
        return ListBound{*count, shape};
    };
    if (const std::optional<int> line = too_deep_line(text))
        error("configuration file {} nests deeper than {} levels at line {}", path, kMaxNesting, *line);
    FileEvents events(text, path, entry, check);
    TextBuffer buffer(text);
    std::istream in(&buffer);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(events);
        SecondDocument second;
        try {
            parser.HandleNextDocument(second);
        } catch (const SecondDocument::Found& found) {
            error("configuration file {} holds a second document at line {}, and a configuration is one", path, found.line);
        }
    } catch (const YAML::Exception& e) {
        error("configuration file {} is malformed: {}", path, e.what());
    }
    for (const auto& assignment : overrides) cfg.apply_override(assignment);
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
        if (!values_[at] || same_value(*values_[at], default_values()[at])) continue;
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
    const bool same = spec->type == type || (type == KeyType::String && spec->type == KeyType::Path);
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
const YAML::Node& Config::get_node(std::string_view key) const {
    return std::get<YAML::Node>(value(key, KeyType::Node));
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
