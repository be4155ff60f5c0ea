// The configuration: one object, loaded once from a YAML file whose keys are the attribute
// names the modules read. Every key is declared once, with its type, default and meaning, in
// config_keys.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "velkor/common/types.h"

namespace velkor {

enum class KeyType {
    Bool,
    Int,
    Double,
    String,
    Path,        // text; relative values resolve against CONFIG_DIR
    StringList,  // list of texts
    NameOrIndexList,  // list of texts and integers: an unquoted integer is a position
    IntList,     // list of integers
    ShapeMap,    // ordered map: name -> list of integers
    ArrayMap,    // ordered map: name -> list of numbers
    Node,        // free-form YAML, read by the module that owns the key
};

struct KeySpec {
    const char* name;
    KeyType type;
    const char* default_yaml;  // the default, written as YAML
    const char* doc;
    // The range of an Int key's values.
    int64_t min = INT64_MIN;
    int64_t max = INT64_MAX;
    // The values a String key accepts; any value when empty.
    std::vector<std::string> choices = {};
};

// The one table of configuration keys, in documentation order.
const std::vector<KeySpec>& config_keys();
const KeySpec* find_key(std::string_view name);
// Keys whose values are never shown, not even in errors about them.
bool is_secret_key(const std::string& key);
const char* key_type_name(KeyType type);

// An entry that names an item, or gives its position in a list.
using NameOrIndex = std::variant<std::string, int64_t>;

class Config {
public:
    using Value = std::variant<bool, int64_t, double, std::string, std::vector<std::string>,
                               std::vector<NameOrIndex>, std::vector<int64_t>, ShapeMap, ArrayMap, YAML::Node>;

    // Every key at its default; CONFIG_DIR is the current directory.
    Config();

    // Reads `path`, then applies each "KEY=VALUE" override (VALUE is YAML). Errors are Error
    // with an "[ERROR] " text naming the file or the key.
    static Config load_file(const std::string& path, const std::vector<std::string>& overrides = {});

    // Sets one key from YAML text, type-checked.
    void set(const std::string& key, const std::string& yaml_text);
    void set_node(const std::string& key, const YAML::Node& node);
    // "KEY=VALUE" form of the command line.
    void apply_override(const std::string& assignment);

    bool get_bool(std::string_view key) const;
    int64_t get_int(std::string_view key) const;
    double get_double(std::string_view key) const;
    const std::string& get_string(std::string_view key) const;
    const std::vector<std::string>& get_strings(std::string_view key) const;
    const std::vector<NameOrIndex>& get_names_or_indices(std::string_view key) const;
    const std::vector<int64_t>& get_ints(std::string_view key) const;
    const ShapeMap& get_shape_map(std::string_view key) const;
    const ArrayMap& get_array_map(std::string_view key) const;
    const YAML::Node& get_node(std::string_view key) const;
    // A Path key resolved against CONFIG_DIR (an absolute value stands alone).
    std::string get_path(std::string_view key) const;
    // Any path text resolved against CONFIG_DIR.
    std::string resolve(const std::string& path) const;

    // The file the configuration was loaded from; empty for one built in memory.
    const std::string& source_file() const { return source_file_; }

    // The configuration every module reads.
    static const Config& current();
    static void install(Config config);

private:
    const Value& value(std::string_view key, KeyType type) const;
    // Where the value of `spec`'s key is kept; the table is made when the first key is set.
    std::optional<Value>& value_of(const KeySpec& spec);
    // The keys set, by the place of their spec in config_keys(); empty until one is set. Reads
    // name their keys all through a run, some once per op: a search by text cost each of them
    // as much again as finding the key's spec.
    std::vector<std::optional<Value>> values_;
    std::string source_file_;
};

// Gives `handler` the events the YAML library's parser gives for `text` and returns true, when
// `text` is "KEY: value" lines of plain words, numbers and paths, or of lists and maps of those
// on one line; false, having given nothing, for any other text.
bool plain_yaml_events(const std::string& text, YAML::EventHandler& handler);

// Shorthand for Config::current().
inline const Config& config() { return Config::current(); }

// Installs a configuration for a scope (tests, nested tools) and restores the previous one.
class ConfigScope {
public:
    explicit ConfigScope(Config config);
    ~ConfigScope();
    ConfigScope(const ConfigScope&) = delete;
    ConfigScope& operator=(const ConfigScope&) = delete;

private:
    Config previous_;
};

}  // namespace velkor
