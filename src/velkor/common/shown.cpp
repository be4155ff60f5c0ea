#include "velkor/common/shown.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "velkor/common/key_material.h"
#include "velkor/common/utf8.h"

namespace velkor {

namespace {

// Where the character that byte `at` falls in starts: `at` itself, or the lead byte of the
// UTF-8 sequence it continues. A byte that is no UTF-8 is a character of its own (escaped alone),
// so that a cut never halves a sequence nor runs back over a run of stray bytes.
size_t character_start(std::string_view text, size_t at) {
    const auto continues = [&](size_t k) { return (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80; };
    if (at >= text.size() || !continues(at)) return at;
    for (size_t lead = at; lead > 0 && at - lead < 3;) {
        if (continues(--lead)) continue;
        const auto [code, length] = utf8_at(text, lead);
        return code != kNoUtf8 && lead + length > at ? lead : at;
    }
    return at;
}

// A character past printable ASCII, or a byte `lead` that starts no UTF-8 (`code` kNoUtf8), as a
// message shows it.
void append_escape(std::string& out, uint32_t code, char lead) {
    const auto to = std::back_inserter(out);
    if (code == kNoUtf8) fmt::format_to(to, "\\x{:02x}", static_cast<unsigned char>(lead));
    else if (code == '\n') out += "\\n";
    else if (code == '\t') out += "\\t";
    else if (code == '\r') out += "\\r";
    else if (code <= 0xffff) fmt::format_to(to, "\\u{:04X}", code);
    else fmt::format_to(to, "\\U{:08X}", code);
}

// Which edges of a text shown unquoted escape their spaces: a path has no quotes to show where it
// starts and ends, so a space there would stand unseen beside the message's own.
struct BlankEdges {
    bool start = false, end = false;
};

// The key or the name a user wrote, as close to their text as a message can show it: a space at
// its end, a letter of another alphabet, a zero-width space are told apart from what they look
// like, and the quote the message puts around it is escaped.
std::string escaped(std::string_view text, char quote, BlankEdges edges = {}) {
    // The spaces at the edges asked for, escaped as \u0020 as any character that cannot be seen.
    size_t first = 0, last = text.size();
    if (edges.start) first = std::min(text.find_first_not_of(' '), text.size());
    if (edges.end) last = std::max(first, text.find_last_not_of(' ') + 1);
    std::string out;
    out.reserve(text.size() + 2);
    for (size_t at = 0; at < text.size();) {
        const auto [code, length] = utf8_at(text, at);
        const char c = text[at];
        const bool edge = at < first || at >= last;
        at += length;
        if ((quote && code == static_cast<unsigned char>(quote)) || code == '\\') out += '\\', out += c;
        else if (code >= 0x20 && code < 0x7f && !edge) out += c;
        else append_escape(out, code, c);
    }
    return out;
}

}  // namespace

bool concealed(std::string_view text, bool hidden) {
    return hidden || may_be_key_material(text) || KnownKeyMaterial::held_in_any(text);
}

std::string shown(std::string_view text, ShownAs as) {
    if (as.judged ? as.hidden : concealed(text, as.hidden)) return fmt::format("(a text of {} bytes that may be key material)", text.size());
    const std::string_view quote(&as.quote, as.quote ? 1 : 0);
    const bool unquoted_path = as.path && !as.quote;
    if (text.size() <= as.most)
        return fmt::format("{0}{1}{0}", quote, escaped(text, as.quote, {unquoted_path, unquoted_path}));
    if (!as.path) {
        const size_t cut = character_start(text, as.most);
        return fmt::format("{0}{1}...{0} ({2} bytes)", quote, escaped(text.substr(0, cut), as.quote), text.size());
    }
    // A path keeps its file's name: half the bytes from its start, half from its end.
    const size_t head = character_start(text, as.most / 2), wanted = text.size() - (as.most - as.most / 2);
    size_t tail = character_start(text, wanted);
    if (tail < wanted) tail += utf8_at(text, tail).second;
    return fmt::format("{0}{1}...{2}{0} ({3} bytes)", quote, escaped(text.substr(0, head), as.quote, {.start = unquoted_path}),
                       escaped(text.substr(tail), as.quote, {.end = unquoted_path}), text.size());
}

std::string given_at(const SettingSource* source, std::initializer_list<std::string_view> keys) {
    std::string text;
    if (!source) return text;
    for (const std::string_view key : keys) {
        const std::string place = source->given_at(key);
        // ", at line 3 of cfg.yaml" as "FLOAT_SIZE at line 3 of cfg.yaml".
        if (!place.empty()) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", key, std::string_view(place).substr(2));
    }
    return text.empty() ? text : " (" + text + ")";
}

void append_model_name(std::string& out, std::string_view name) {
    if (printable_ascii(name)) {
        out += name;
        return;
    }
    out.reserve(out.size() + name.size() + 8);
    for (size_t at = 0; at < name.size();) {
        const auto [code, length] = utf8_at(name, at);
        if (code >= 0x20 && code < 0x7f) out += name[at];
        else append_escape(out, code, name[at]);
        at += length;
    }
}

std::string model_name_text(std::string_view name) {
    std::string out;
    append_model_name(out, name);
    return out;
}

}  // namespace velkor
