#include "velkor/common/error.h"

#include <new>

#include "velkor/common/shown.h"

namespace velkor {

std::string failure_text(std::string_view message) {
    std::string text = has_failure_prefix(message) ? "" : "[BUG] ";
    append_model_name(text, message);
    return text;
}

std::string failure_text(const std::exception& e, std::string_view step) {
    if (dynamic_cast<const std::bad_alloc*>(&e))
        return step.empty() ? std::string("[ERROR] out of memory") : fmt::format("[ERROR] out of memory while {}", step);
    if (const auto* whole = dynamic_cast<const FailureText*>(&e)) return failure_text(whole->text());
    return failure_text(e.what());
}

}  // namespace velkor
