// Checks that a call fails with one error type and exactly one message.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace velkor::v180::bitloom {

template <typename E, typename F>
void expect_error(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace velkor::v180::bitloom
