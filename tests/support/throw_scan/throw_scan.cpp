// Linked into every test program: each exception of the library's own error types is looked at
// as it is thrown, and one whose message starts neither "[ERROR] " nor "[BUG] " fails the
// program, naming the test that made it and the message. Whatever the suite drives the library
// through, every error path it reaches is scanned, caught or not.
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/common/error.h"

// AddressSanitizer takes the throw hook for itself; the sanitizer build goes without the scan
// (the build defines VELKOR_THROW_SCAN_OFF there, and wraps no throw).
#ifndef VELKOR_THROW_SCAN_OFF

namespace velkor::testing {
namespace {

std::mutex scan_lock;
std::vector<std::string> unprefixed;

template <class E>
const std::exception* as_library_error(void* thrown, const std::type_info& type) {
    return type == typeid(E) ? static_cast<const std::exception*>(static_cast<E*>(thrown)) : nullptr;
}

void scan(void* thrown, const std::type_info& type) {
    const std::exception* e = nullptr;
    for (auto* as : {&as_library_error<Error>, &as_library_error<Bug>, &as_library_error<ValueError>,
                     &as_library_error<TypeError>, &as_library_error<NotImplementedError>})
        if (!e) e = as(thrown, type);
    if (!e || has_failure_prefix(e->what())) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::lock_guard<std::mutex> hold(scan_lock);
    unprefixed.push_back((test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("(no test)")) +
                         ": " + e->what());
}

class ThrowScan : public ::testing::Environment {
public:
    void TearDown() override {
        std::lock_guard<std::mutex> hold(scan_lock);
        for (const std::string& message : unprefixed)
            ADD_FAILURE() << "the library threw a message without \"[ERROR] \" or \"[BUG] \": " << message;
    }
};

const bool registered = (::testing::AddGlobalTestEnvironment(new ThrowScan), true);

}  // namespace
}  // namespace velkor::testing

// The test programs link with --wrap=__cxa_throw: every throw of the library reaches this first,
// whether the C++ runtime is linked in or shared.
extern "C" [[noreturn]] void __real___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
    velkor::testing::scan(thrown, *type);
    __real___cxa_throw(thrown, type, destroy);
}

#endif
