// A set of names answers the same whether it holds a few, compared in turn, or many, hashed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/common/name_set.h"

namespace velkor {
namespace {

TEST(NameSet, AnswersAlikeForFewNamesAndForMany) {
    for (const size_t count : {0u, 1u, 8u, 9u, 1000u}) {
        SCOPED_TRACE(count);
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i) names.push_back("op_" + std::to_string(i));
        // Each name twice, as a list configured twice gives it.
        std::vector<std::string> given = names;
        given.insert(given.end(), names.begin(), names.end());
        const NameSet set(given.begin(), given.end());
        EXPECT_EQ(set.size(), count);
        for (const std::string& name : names) EXPECT_TRUE(set.contains(name)) << name;
        for (const char* other : {"", "op_", "op_1000", "op_0 ", "Op_0"}) EXPECT_FALSE(set.contains(other)) << other;
    }
}

}  // namespace
}  // namespace velkor
