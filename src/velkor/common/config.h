// The configuration: one object, loaded once from a YAML file whose keys are the attribute
// names the modules read. Every key is declared once, with its type, default and meaning, in
// config_keys.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velkor/common/shown.h"
#include "velkor/common/types.h"

namespace velkor {

class KnownKeyMaterial;

// An entry that names an item, or gives its position in a list.
using NameOrIndex = std::variant<std::string, int64_t>;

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
    ArrayMap,    // ordered map: name -> list of single-precision numbers, streamed as it is read
    NumberMap,   // ordered map: name -> number
    RangeMap,    // ordered map: name -> [min, max], kept as an ArrayMap
};

// The roads a compile takes: the driver of each generation; v120 is `velkor quant` only.
namespace roads {
constexpr unsigned v180 = 1, v150 = 2, v100 = 4, v120 = 8;
constexpr unsigned all = v180 | v150 | v100 | v120;
}  // namespace roads
// "v180, v150" for the roads of `mask`, in that order; "none" for none.
std::string roads_text(unsigned mask);
// The road of a GENERATION value; 0 for a value that names none.
unsigned road_of(std::string_view generation);

// A key's value as the configuration keeps it.
using ConfigValue = std::variant<bool, int64_t, double, std::string, std::vector<std::string>,
                                 std::vector<NameOrIndex>, std::vector<int64_t>, ShapeMap, ArrayMap, NumberMap>;

struct KeySpec {
    const char* name;
    KeyType type;
    const char* default_yaml;  // the default, written as YAML
    unsigned roads;            // the roads whose code reads the key
    const char* doc;
    // The range of an Int key's values.
    int64_t min = INT64_MIN;
    int64_t max = INT64_MAX;
    // The values a String key accepts; any value when empty. Views, as every text of the table
    // is: the table is made by the compiler, and a process neither builds nor destroys it.
    std::span<const char* const> choices = {};
    // A rule of the key's values beyond type and range, applied wherever the key is set, whatever
    // the road: the rule the compile applies where it uses the value, with its message (`hidden`:
    // the value was read among key material, and its message may not show it).
    void (*rule)(const char* key, const ConfigValue& value, bool hidden) = nullptr;
    // The roads that read the key but can honour no value of it but its default, and why.
    unsigned default_only = 0;
    const char* default_only_why = "";
};

// Rules of the key table that the compile applies again where it uses a value.
// A tile unit of the MAC array or the transpose unit: 1 to 255.
int64_t tile_unit(std::string_view key, int64_t unit);
// Why `ratio` prunes no weight properly (a percentage at least 0, below 100); empty when it does.
std::string prune_ratio_fault(double ratio);
// Why `min_max` is no weight range [min, max] of finite numbers with min not above max; empty
// when it is one.
std::string weight_range_fault(const std::vector<double>& min_max);
// C_CODE_PREFIX: letters, digits and _, not starting with a digit.
void check_c_code_prefix(const std::string& prefix, bool hidden = false);
// CACHELINE_SIZE: a positive power of two.
int64_t check_cacheline_size(int64_t size);

// Where a key's value was given, for messages.
struct KeyPlace {
    enum class From : uint8_t { Memory, File, Override };
    From from = From::Memory;
    int line = 0;                  // of the key, in a file
    std::vector<int> entry_lines;  // of each name of a map or item of a list, in a file
    std::vector<size_t> hidden;    // the entries read among key material, in order
};

// A name of the configuration as a message tells it: shown (shown()), and where it was given, as
// a message ends (", at line 9 of cfg.yaml", ", in --set"; empty where it was set in memory).
struct Told {
    std::string name;
    std::string place;
    bool concealed = false;  // the name is described: a text made from it is key material too
};

// The one table of configuration keys, in documentation order.
std::span<const KeySpec> config_keys();
const KeySpec* find_key(std::string_view name);
// Keys whose values are never shown, not even in errors about them.
bool is_secret_key(std::string_view key);
// Whether a MODEL_DECRYPT_KEY setting is the key's PEM text, not the path of a file holding it.
bool holds_pem_text(std::string_view setting);
const char* key_type_name(KeyType type);

class Config final : public SettingSource {
public:
    using Value = ConfigValue;

    // Every key at its default; CONFIG_DIR is the current directory.
    Config();

    // Reads `path`, then applies each "KEY=VALUE" override (VALUE is YAML). Errors are Error
    // with an "[ERROR] " text naming the file or the key, but an override that is not KEY=VALUE,
    // a ValueError whatever the file holds or lacks. Once all is read, a key set away from its
    // default is refused where the road of GENERATION reads it but cannot honour it, and gets a
    // "[WARN] " line where that road does not read it at all. The key MODEL_DECRYPT_KEY holds is
    // known to every message of the reading, wherever it is given (KnownKeyMaterial).
    static Config load_file(const std::string& path, const std::vector<std::string>& overrides = {});

    // Sets one key from YAML text, type-checked.
    void set(const std::string& key, const std::string& yaml_text) { set(key, yaml_text, KeyPlace::From::Memory); }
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
    // An ArrayMap or RangeMap key.
    const ArrayMap& get_array_map(std::string_view key) const;
    const NumberMap& get_number_map(std::string_view key) const;
    // A Path key resolved against CONFIG_DIR (an absolute value stands alone).
    std::string get_path(std::string_view key) const;
    // Any path text resolved against CONFIG_DIR.
    std::string resolve(const std::string& path) const;

    // The file the configuration was loaded from; empty for one built in memory.
    const std::string& source_file() const { return source_file_; }
    // The KEY=VALUE overrides it was loaded with, in order.
    const std::vector<std::string>& overrides() const { return overrides_; }

    // Entry `entry` of a list or map key (a name, or a list's item) as a message tells it.
    Told told_entry(std::string_view key, size_t entry) const;
    // The first entry of the key named `name`; a name the key does not hold is told as shown()
    // shows any text, with no place.
    Told told_name(std::string_view key, std::string_view name) const;
    // Where the key was given, as a message ends; empty for a key not set, or set in memory.
    std::string given_at(std::string_view key) const override;
    // Whether the value of a text key was read among key material: a message describes it, as
    // shown() does with `hidden`, whatever it holds (a path made of it too).
    bool hidden(std::string_view key) const override;

    // The configuration every module reads.
    static const Config& current();
    static void install(Config config);

private:
    // load_file's reading of the file and the overrides into this configuration.
    void read_file(const std::string& path, const std::vector<std::string>& overrides);
    // Refuses the first override that is not KEY=VALUE, hidden where it repeats the key given so far.
    void check_override_forms(const std::vector<std::string>& overrides) const;
    const Value& value(std::string_view key, KeyType type) const;
    void set(const std::string& key, const std::string& yaml_text, KeyPlace::From from);
    // Keeps `value` as the value of `spec`'s key, given at `place`.
    void keep(const KeySpec& spec, Value value, KeyPlace place);
    // Makes the key MODEL_DECRYPT_KEY gives known, from its text or the file it names.
    void know_key();
    std::string entry_place(const KeyPlace& place, size_t entry) const;
    const KeyPlace* place_of(std::string_view key) const;
    // Refuses a key set away from its default that the road of GENERATION cannot honour; warns
    // of one that road does not read.
    void check_road() const;
    // Where the value of `spec`'s key is kept; the table is made when the first key is set.
    std::optional<Value>& value_of(const KeySpec& spec);
    // The keys set, by the place of their spec in config_keys(); empty until one is set. Reads
    // name their keys all through a run, some once per op: a search by text cost each of them
    // as much again as finding the key's spec.
    std::vector<std::optional<Value>> values_;
    std::vector<KeyPlace> places_;  // beside values_, for the keys set
    std::string source_file_;
    std::vector<std::string> overrides_;
    // The folder of the file read_file reads, while it reads it: a relative CONFIG_DIR is taken
    // from there once the file is read.
    std::string file_dir_;
    // The key MODEL_DECRYPT_KEY gives, its PEM text or the text of the file it names, known to
    // every message while this configuration or a copy of it lives.
    std::shared_ptr<const KnownKeyMaterial> key_material_;
};

// Config::told_name of `cfg`, the configuration that may give the name; without one, the name as
// shown() shows any text.
Told told_name(const Config* cfg, std::string_view key, std::string_view name);
// Config::given_at of `cfg`; empty without one.
std::string given_at(const Config* cfg, std::string_view key);
// The given_at of shown.h for `cfg`'s keys.
std::string given_at(const Config* cfg, std::initializer_list<std::string_view> keys);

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
