#include "velkor/common/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <filesystem>
#include <set>
#include <sstream>
#include <streambuf>
#include <string_view>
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

// What a file holds where a value was expected: "a list", "a text (\"out\")", ...
std::string found_text(const YAML::Node& node, const std::string& key) {
    if (!node.IsDefined() || node.IsNull()) return "nothing";
    if (node.IsSequence()) return "a list";
    if (node.IsMap()) return "a map";
    std::string kind = "a text";
    bool flag = false;
    double number = 0;
    if (node.Tag() != "!") {  // a quoted value is always a text
        if (YAML::convert<bool>::decode(node, flag)) kind = "a boolean";
        else if (YAML::convert<double>::decode(node, number)) kind = "a number";
    }
    if (is_secret_key(key)) return kind;
    return kind == "a text" ? fmt::format("{} (\"{}\")", kind, node.Scalar()) : fmt::format("{} ({})", kind, node.Scalar());
}

// A value of the wrong type: what the key takes, an example, and what was found (`where`: the
// entry it was found in, if any).
[[noreturn]] void bad_type(const std::string& key, KeyType type, const YAML::Node& found, const std::string& where = "") {
    error("configuration key {}: expected {}, as in {}: {}, but found {}{}", key, key_type_name(type), key,
          type_example(type), found_text(found, key), where.empty() ? "" : " " + where);
}

template <typename T>
T scalar_as(const YAML::Node& node, const std::string& key, KeyType type, const std::string& where = "") {
    if (!node.IsScalar()) bad_type(key, type, node, where);
    try {
        return node.as<T>();
    } catch (const YAML::Exception&) {
        bad_type(key, type, node, where);
    }
}

int64_t int_of(const YAML::Node& node, const std::string& key, KeyType type) {
    return scalar_as<int64_t>(node, key, type);
}

double double_of(const YAML::Node& node, const std::string& key, KeyType type) {
    return scalar_as<double>(node, key, type);
}

Config::Value parse_value(const KeySpec& spec, const YAML::Node& node) {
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
            int64_t index = 0;
            if (item.IsScalar() && item.Tag() != "!" && YAML::convert<int64_t>::decode(item, index))
                out.emplace_back(index);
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

// A word, number or path that YAML reads as itself: no null, and of letters, digits and "_./",
// with "-" past the first place (where it would open a list or a document marker), and not
// opening with "..." (which ends a document).
bool plain_scalar(std::string_view text) {
    return !text.empty() && text != "null" && text != "Null" && text != "NULL" && text.front() != '-' &&
           !text.starts_with("...") &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-';
           });
}

YAML::Node parse_yaml_text(const std::string& key, const std::string& text) {
    // Most values given on the command line are a method, a number, a flag or a path: read as
    // they are, without two parses for a word that can hold no alias, and without the YAML
    // scanner's set-up, which costs as much as reading the whole configuration file.
    if (plain_scalar(text)) return YAML::Node(text);
    YAML::Node node;
    try {
        node = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        if (is_secret_key(key)) error("configuration key {}: malformed value: {}", key, e.msg);
        error("configuration key {}: malformed value \"{}\": {}", key, text, e.msg);
    }
    if (find_alias(text)) error("configuration key {}: its value holds an alias (*name), and aliases are not accepted", key);
    return node;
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

// A configuration file as nearly every one is written: "KEY: value" lines, each value a plain
// word, number or path, or a list or map of those on the same line, with blank lines and lines
// of comment between. The YAML library's scanner sets itself up on first use at about a tenth
// of a millisecond, as much as a whole calibration of a small model spends on its features.
// One pass checks the form and gives nothing; a second gives the events as they are read, so
// that a long list of numbers is never held as events.
class PlainLines {
public:
    PlainLines(const std::string& text, YAML::EventHandler* handler) : text_(text), handler_(handler) {}

    // The events of the whole text to the handler, or false at the first thing outside that form.
    bool read() {
        if (!std::all_of(text_.begin(), text_.end(), [](char c) { return c == '\n' || (c >= ' ' && c <= '~'); }))
            return false;
        bool entries = false;
        while (at_ < text_.size()) {
            if (text_[at_] == '\n') {
                next_line();
            } else if (text_[at_] == '#') {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            } else {
                if (!entries && handler_) {
                    handler_->OnDocumentStart(mark());
                    handler_->OnMapStart(mark(), "?", YAML::NullAnchor, YAML::EmitterStyle::Block);
                }
                entries = true;
                if (!entry()) return false;
            }
        }
        if (entries && handler_) {
            handler_->OnMapEnd();
            handler_->OnDocumentEnd();
        }
        return entries;
    }

private:
    static bool word_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-' || c == '+';
    }
    char peek() const { return at_ < text_.size() ? text_[at_] : '\n'; }
    YAML::Mark mark(size_t at) const {
        YAML::Mark m;
        m.pos = static_cast<int>(at);
        m.line = line_;
        m.column = static_cast<int>(at - line_start_);
        return m;
    }
    YAML::Mark mark() const { return mark(at_); }
    void next_line() {
        ++at_;
        ++line_;
        line_start_ = at_;
    }
    void skip_spaces() {
        while (peek() == ' ') ++at_;
    }

    // KEY: value, at the start of a line, to its end.
    bool entry() {
        const size_t start = at_;
        if (!std::isalpha(static_cast<unsigned char>(peek())) && peek() != '_') return false;
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') ++at_;
        if (!word(start) || peek() != ':') return false;
        ++at_;
        if (peek() != ' ') return false;  // nothing after the key is a null
        skip_spaces();
        if (!value()) return false;
        if (peek() != '\n') return false;  // trailing blanks, a comment, anything more
        if (at_ < text_.size()) next_line();
        return true;
    }

    // The scalar from `start` to here: one that YAML reads as that same text.
    bool word(size_t start) {
        const std::string_view text(text_.data() + start, at_ - start);
        if (text.empty() || text == "null" || text == "Null" || text == "NULL") return false;
        // A dash with a blank after it opens a list entry; one before a digit is a sign.
        if (text[0] == '-' && (text.size() == 1 || !std::isdigit(static_cast<unsigned char>(text[1])))) return false;
        if (handler_) handler_->OnScalar(mark(start), "?", YAML::NullAnchor, std::string(text));
        return true;
    }

    bool value() {
        if (peek() == '[' || peek() == '{') return collection(peek() == '{');
        const size_t start = at_;
        while (word_char(peek())) ++at_;
        return word(start);
    }

    // A list or map on one line.
    bool collection(bool map) {
        const char close = map ? '}' : ']';
        if (handler_) {
            if (map) handler_->OnMapStart(mark(), "?", YAML::NullAnchor, YAML::EmitterStyle::Flow);
            else handler_->OnSequenceStart(mark(), "?", YAML::NullAnchor, YAML::EmitterStyle::Flow);
        }
        ++at_;
        skip_spaces();
        while (peek() != close) {
            if (map) {
                const size_t start = at_;
                while (word_char(peek())) ++at_;
                if (!word(start) || peek() != ':') return false;
                ++at_;
                if (peek() != ' ') return false;
                skip_spaces();
            }
            if (!value()) return false;
            skip_spaces();
            if (peek() == close) break;
            if (peek() != ',') return false;
            ++at_;
            skip_spaces();
            if (peek() == close) return false;  // a comma with nothing after it
        }
        ++at_;
        if (handler_) {
            if (map) handler_->OnMapEnd();
            else handler_->OnSequenceEnd();
        }
        return true;
    }

    const std::string& text_;
    YAML::EventHandler* handler_;
    size_t at_ = 0, line_start_ = 0;
    int line_ = 0;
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
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        if (numbers_) return numbers_open(mark, YAML::NodeType::Sequence);
        open(mark, YAML::NodeType::Sequence);
    }
    void OnSequenceEnd() override {
        if (numbers_) return numbers_close();
        close();
    }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        if (numbers_) return numbers_open(mark, YAML::NodeType::Map);
        if (!root_seen_) {
            root_seen_ = in_root_ = at_key_ = true;
            return;
        }
        if (stack_.empty() && in_root_ && !at_key_ && numbers_key()) {
            numbers_.emplace();
            numbers_depth_ = 1;
            return;
        }
        open(mark, YAML::NodeType::Map);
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
    void open(const YAML::Mark& mark, YAML::NodeType::value type) {
        if (stack_.empty()) starts_root_node(mark);
        stack_.push_back({YAML::Node(type), std::nullopt});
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
    void numbers_open(const YAML::Mark&, YAML::NodeType::value type) {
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

Config& installed() {
    static Config instance;
    return instance;
}

}  // namespace

bool plain_yaml_events(const std::string& text, YAML::EventHandler& handler) {
    if (!PlainLines(text, nullptr).read()) return false;
    PlainLines(text, &handler).read();
    return true;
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
    value_of(*spec) = parse_value(*spec, node);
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
    FileEvents events(text, path, entry, check);
    if (!plain_yaml_events(text, events)) {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        try {
            YAML::Parser parser(in);
            parser.HandleNextDocument(events);
        } catch (const YAML::Exception& e) {
            error("configuration file {} is malformed: {}", path, e.what());
        }
    }
    for (const auto& assignment : overrides) cfg.apply_override(assignment);
    // A relative CONFIG_DIR means relative to the file.
    const fs::path dir = cfg.get_string("CONFIG_DIR");
    cfg.value_of(config_dir) = (dir.is_absolute() ? dir : file_dir / dir).lexically_normal().string();
    return cfg;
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
