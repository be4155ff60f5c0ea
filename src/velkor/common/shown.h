// How a message shows a text that a user or a model gave: one form, below everything that makes
// messages (the configuration, the file helpers, the roads).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velkor {

// How a message shows a text a user gave. Small enough to be passed in registers: a form passed
// in memory costs the calling function a frame pointer, which its loops miss.
struct ShownAs {
    char quote = '"';     // '\'' in a list of names written as Python writes one; 0 for a number or a path
    uint32_t most = 80;   // bytes shown before the cut
    bool hidden = false;  // read among key material: described, whatever it holds
    bool path = false;    // past `most`, its start and its end: a file stays recognisable by its name
    bool judged = false;  // `hidden` is concealed()'s verdict on it already, which a long text costs to ask again
};
static_assert(sizeof(ShownAs) <= 16);
// The one form in which a message shows a text a user gave (a key, a name, a value of the
// configuration, a path, a --set, a library's message about them): quoted, with anything but
// printable ASCII escaped (\n, \u0000, \u0415, \u202E; a byte that is no UTF-8 as \xc3), and past
// `most` bytes cut between characters, its whole length given ("/a/b...x/model.pb (100061 bytes)"
// for a path). A text that may be key material, or that was read among such text, is described
// instead: "(a text of 64 bytes that may be key material)". It may be one by its form (an armour
// line "-----BEGIN ...", base64 that looks drawn at random rather than written, a run closed by
// padding: may_be_key_material) or as it holds a piece of a key known as such (KnownKeyMaterial:
// the one the configuration holds).
std::string shown(std::string_view text, ShownAs as = {});
// A path as shown() shows one: unquoted, its start and its end, and a space at either edge escaped
// as \u0020, as nothing else shows where such a path starts or ends ("/tmp/x/\u0020").
inline std::string shown_path(std::string_view path, bool hidden = false) {
    return shown(path, {.quote = 0, .hidden = hidden, .path = true});
}
// Whether shown() describes `text` rather than show it.
bool concealed(std::string_view text, bool hidden = false);

// What a message about a setting may tell of it: whether its value was read among key material,
// and where it was given, as a message ends (", at line 2 of cfg.yaml"; empty where it was not
// given). The configuration answers for its keys; code below it asks through this.
class SettingSource {
public:
    virtual bool hidden(std::string_view key) const = 0;
    virtual std::string given_at(std::string_view key) const = 0;

protected:
    ~SettingSource() = default;
};

// Where `keys` were given, for a message about them together: " (FLOAT_SIZE at line 3 of
// cfg.yaml, CTYPES_FLOAT in --set)"; empty where none was given, or without `source`.
std::string given_at(const SettingSource* source, std::initializer_list<std::string_view> keys);

// A name the model gave (a node's name, an op's type, a tensor's name) as every line shows it:
// whole and unquoted, printable ASCII as it stands, anything else escaped as shown() escapes it
// ("\u001B", "\u202E", "\u0415", "\xc3"). Its backslash stays as it is, so that a text shown once
// passes again unchanged: failure_text shows a failure's whole line so, names and all. Formatted
// where it goes: fmt::format("{} is not folded", model_name(op->name())); a column of names pads
// model_name_text().
struct ModelName {
    std::string_view text;
};
inline ModelName model_name(std::string_view name) { return {name}; }
// Whether a name shows as it stands: every real graph's do, at the cost of this scan alone.
inline bool printable_ascii(std::string_view text) {
    bool other = false;
    for (const char c : text) other |= static_cast<unsigned char>(c - 0x20) > 0x5e;
    return !other;
}
// `name` as model_name() shows it, appended to `out`.
void append_model_name(std::string& out, std::string_view name);
// The same as a text of its own: a cell of a table, sized by what it shows.
std::string model_name_text(std::string_view name);

}  // namespace velkor

// Written straight into the line being formatted, "{}" alone: a column of names pads
// model_name_text(), which keeps the code of every line that shows a name small.
template <>
struct fmt::formatter<velkor::ModelName> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <class Context>
    auto format(velkor::ModelName name, Context& ctx) const {
        if (velkor::printable_ascii(name.text)) return std::copy(name.text.begin(), name.text.end(), ctx.out());
        const std::string shown = velkor::model_name_text(name.text);
        return std::copy(shown.begin(), shown.end(), ctx.out());
    }
};
