// The error model shared by every module.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velkor {

// A failure's text, whole: what() ends at the first NUL byte, which a name from a model may hold.
class FailureText {
public:
    explicit FailureText(std::string text) : text_(std::move(text)) {}
    virtual ~FailureText() = default;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// An unsupported model or configuration; the text starts "[ERROR] ".
class Error : public std::runtime_error, public FailureText {
public:
    explicit Error(const std::string& message) : std::runtime_error(message), FailureText(message) {}
};

// An internal inconsistency; the text starts "[BUG] ".
class Bug : public std::runtime_error, public FailureText {
public:
    explicit Bug(const std::string& message) : std::runtime_error(message), FailureText(message) {}
};

// A value of the right type but the wrong content.
class ValueError : public std::invalid_argument, public FailureText {
public:
    explicit ValueError(const std::string& message) : std::invalid_argument(message), FailureText(message) {}
};

// A value or a model element of the wrong kind.
class TypeError : public std::logic_error, public FailureText {
public:
    explicit TypeError(const std::string& message) : std::logic_error(message), FailureText(message) {}
};

// An operation the system deliberately does not offer.
class NotImplementedError : public std::logic_error, public FailureText {
public:
    explicit NotImplementedError(const std::string& message) : std::logic_error(message), FailureText(message) {}
};

// Ends the process with `code` once the stack has unwound; the message was already printed.
struct ProcessExit {
    int code = 1;
};

// Whether a failure's text keeps the promise made to the user: it starts "[ERROR] " or
// "[BUG] ", or it is one of the two road failures that come after the "[ERROR] " line of each
// fault they sum up.
inline bool has_failure_prefix(std::string_view message) {
    return message.starts_with("[ERROR] ") || message.starts_with("[BUG] ") ||
           message == "Some op types are not supported!" || message == "Some input_ops are mismatch!";
}

// The text to print for a failure, on one line: a message that does not keep the promise is a
// fault of the program and says so, and the whole line is shown as model_name() shows a name
// ("\n", "\u0000", "\u202E", "\u0415", "\xc3"), so that a name of the model that a message holds
// as it stands shows as on every other line, and what was shown already passes unchanged. Texts a
// user gave are shown (shown()) before they are part of a message.
std::string failure_text(std::string_view message);
// The same for an exception, its text whole; one that reports memory running out is no fault of
// the program but of its limits: "[ERROR] out of memory", with `step` ("while compiling the model") when given.
std::string failure_text(const std::exception& e, std::string_view step = {});

// Throws "[ERROR] " and the formatted text: an Error, or `E` where the caller's contract names
// another kind (error<ValueError>(...)).
template <class E = Error, class... Args>
[[noreturn]] void error(fmt::format_string<Args...> format, Args&&... args) {
    throw E("[ERROR] " + fmt::format(format, std::forward<Args>(args)...));
}

// Throws "[BUG] " and the formatted text: a Bug, or `E` (bug<NotImplementedError>(...)).
template <class E = Bug, class... Args>
[[noreturn]] void bug(fmt::format_string<Args...> format, Args&&... args) {
    throw E("[BUG] " + fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velkor
