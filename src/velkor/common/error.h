// The error model shared by every module.
#pragma once

#include <stdexcept>
#include <string>

namespace velkor {

// An unsupported model or configuration; the text starts "[ERROR] ".
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An internal inconsistency; the text starts "[BUG] ".
class Bug : public std::runtime_error {
public:
    explicit Bug(const std::string& message) : std::runtime_error(message) {}
};

// A value of the right type but the wrong content.
class ValueError : public std::invalid_argument {
public:
    explicit ValueError(const std::string& message) : std::invalid_argument(message) {}
};

// A value or a model element of the wrong kind.
class TypeError : public std::logic_error {
public:
    explicit TypeError(const std::string& message) : std::logic_error(message) {}
};

// An operation the system deliberately does not offer.
class NotImplementedError : public std::logic_error {
public:
    explicit NotImplementedError(const std::string& message) : std::logic_error(message) {}
};

// Ends the process with `code` once the stack has unwound; the message was already printed.
struct ProcessExit {
    int code = 1;
};

// Throws Bug for a "[BUG] " message and Error for anything else.
[[noreturn]] void fail(const std::string& message);

// The assertion of the system: `message` is only built when the condition fails.
#define VELKOR_ASSERT(cond, message)                 \
    do {                                             \
        if (!(cond)) ::velkor::fail((message));      \
    } while (false)

}  // namespace velkor
