#include "velkor/common/error.h"

#include <new>

namespace velkor {

std::string failure_text(std::string_view message) {
    std::string text = has_failure_prefix(message) ? "" : "[BUG] ";
    text.reserve(text.size() + message.size());
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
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
