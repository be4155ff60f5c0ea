// The message of the exception a call throws, or "(no error)".
#pragma once

#include <exception>
#include <string>

namespace velkor::testing {

template <class F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace velkor::testing
