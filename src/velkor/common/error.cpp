#include "velkor/common/error.h"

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

}  // namespace velkor
