#include "velkor/common/error.h"

#include <new>

#include "velkor/common/utf8.h"

namespace velkor {

namespace {

// Characters that a terminal acts on, or shows as nothing: the C1 controls, the marks, embeddings,
// overrides and isolates of bidirectional text, zero-width characters, the line and paragraph
// separators and the byte-order mark.
bool acts_unseen(uint32_t code) {
    return (code >= 0x80 && code <= 0x9f) || code == 0x061c || (code >= 0x200b && code <= 0x200f) ||
           (code >= 0x2028 && code <= 0x202e) || (code >= 0x2060 && code <= 0x2064) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0xfeff;
}

}  // namespace

std::string failure_text(std::string_view message) {
    std::string text = has_failure_prefix(message) ? "" : "[BUG] ";
    text.reserve(text.size() + message.size());
    for (size_t at = 0; at < message.size();) {
        const char c = message[at];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // What a message shows of a user's text is escaped already (shown()); a name of the
            // model a message shows as it stands keeps its letters, and loses what would act on
            // the terminal or hide.
            const auto [code, length] = utf8_at(message, at);
            if (code == kNoUtf8) text += fmt::format("\\x{:02x}", byte);
            else if (acts_unseen(code)) text += fmt::format("\\u{:04X}", code);
            else text.append(message.substr(at, length));
            at += length;
            continue;
        }
        ++at;
        if (byte >= 0x20 && byte != 0x7f) text += c;
        else if (c == '\n') text += "\\n";
        else if (c == '\r') text += "\\r";
        else if (c == '\t') text += "\\t";
        else text += fmt::format("\\x{:02x}", byte);
    }
    return text;
}

std::string failure_text(const std::exception& e, std::string_view step) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return step.empty() ? std::string("[ERROR] out of memory") : fmt::format("[ERROR] out of memory while {}", step);
    if (const auto* whole = dynamic_cast<const FailureText*>(&e)) return failure_text(whole->text());
    return failure_text(e.what());
}

}  // namespace velkor
