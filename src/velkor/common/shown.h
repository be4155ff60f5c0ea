// How a message shows a text that a user or a model gave: one form, below everything that makes
// messages (the configuration, the file helpers, the roads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor {

// How a message shows a text a user gave. Small enough to be passed in registers: a form passed
// in memory costs the calling function a frame pointer, which its loops miss.
struct ShownAs {
    char quote = '"';     // '\'' in a list of names written as Python writes one; 0 for a number or a path
    uint32_t most = 80;   // bytes shown before the cut
    bool hidden = false;  // read among key material: described, whatever it holds
    bool path = false;    // past `most`, its start and its end: a file stays recognisable by its name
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
// A path as shown() shows one: unquoted, its start and its end.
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

}  // namespace velkor
