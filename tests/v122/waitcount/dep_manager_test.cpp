#include <map>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v122/waitcount.h"
#include "velkor/v150/layerset.h"

namespace velkor::v122::waitcount {
namespace {

using v150::layerset::AttrMap;
using v150::layerset::OpArena;
using v150::layerset::OpContext;
using v150::layerset::RefManager;

// The identity of an op of no class.
constexpr v150::layerset::OpTraits NO_CLASS{"", 0, v150::layerset::Device::None, ""};

// Ops by one-letter name; steps are "add U R" and "merge T R".
class DepManagerTest : public ::testing::Test {
protected:
    OpsBase* op(const std::string& name) {
        auto it = ops.find(name);
        if (it != ops.end()) return it->second;
        return ops[name] = arena.make<OpsBase>(NO_CLASS, name, AttrMap{}, book);
    }
    void run(const std::vector<std::string>& steps) {
        for (const auto& step : steps) {
            std::string kind = step.substr(0, step.find(' '));
            std::string a = step.substr(kind.size() + 1, step.find(' ', kind.size() + 1) - kind.size() - 1);
            std::string b = step.substr(step.rfind(' ') + 1);
            if (kind == "add") deps.add_op(op(a), op(b));
            else deps.merge_op(op(a), op(b));
        }
    }
    std::string names(const OpList& list) {
        std::string text;
        for (auto* o : list) text += o->name();
        return text;
    }

    OpContext book;
    OpArena arena;
    std::map<std::string, OpsBase*> ops;
    DepManager deps;
};

TEST_F(DepManagerTest, WorkedExamplesAndTextForms) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        const char* text;
    };
    const Case cases[] = {
        {"empty", {}, "dependency map:\n\ninv dependency map:\n"},
        {"merge a reference into its target",
         {"add T A", "add R T", "add U R", "merge T R"},
         "dependency map:\nT: [A ]\nU: [T ]\n\ninv dependency map:\nA: [T ]\nT: [U ]\n"},
        {"reading twice", {"add U A", "add U A"}, "dependency map:\nU: [A A ]\n\ninv dependency map:\nA: [U U ]\n"},
        {"target without inputs",
         {"add R T", "add U R", "merge T R"},
         "dependency map:\nU: [T ]\nT: []\n\ninv dependency map:\nT: [U ]\n"},
        {"chain of references merged in list order",
         {"add R T", "add S R", "add U S", "merge T R", "merge T S"},
         "dependency map:\nU: [T ]\nT: []\n\ninv dependency map:\nT: [U ]\n"},
        {"reference nothing reads", {"add R T", "merge T R"}, "dependency map:\nT: []\n\ninv dependency map:\nT: []\n"},
        {"second input of a reference",
         {"add R T", "add R C", "add U R", "merge T R"},
         "dependency map:\nU: [T ]\nT: [C ]\n\ninv dependency map:\nT: [U ]\nC: [T ]\n"},
    };
    for (const auto& c : cases) {
        deps = DepManager{};
        ops.clear();
        run(c.steps);
        EXPECT_EQ(deps.str(), c.text) << c.what;
    }
}

TEST_F(DepManagerTest, QueriesOfUnrecordedOpsAddNothing) {
    EXPECT_TRUE(deps.get_dep_ops(op("X")).empty());
    EXPECT_TRUE(deps.get_inv_dep_ops(op("X")).empty());
    EXPECT_EQ(deps.str(), "dependency map:\n\ninv dependency map:\n");
    run({"add U A", "add U A"});
    EXPECT_EQ(deps.get_inv_dep_ops(op("A")).size(), 2u);
    EXPECT_EQ(names(deps.get_dep_ops(op("U"))), "AA");
}

// What the queries give after merges is what the maps hold, the merged reference's lists gone.
TEST_F(DepManagerTest, QueriesFollowMerges) {
    ASSERT_EQ(op("T")->uid(), 0);
    run({"add T A", "add R T", "add R C", "add U R", "merge T R"});
    EXPECT_EQ(names(deps.get_dep_ops(op("U"))), "T");
    EXPECT_EQ(names(deps.get_dep_ops(op("T"))), "AC");
    EXPECT_EQ(names(deps.get_inv_dep_ops(op("T"))), "U");
    EXPECT_EQ(names(deps.get_inv_dep_ops(op("C"))), "T");
    EXPECT_TRUE(deps.get_dep_ops(op("R")).empty());
    EXPECT_TRUE(deps.get_inv_dep_ops(op("R")).empty());
    // Another compile's ops count their uids from 0 again, as T's: each is still told its own
    // lists.
    OpContext other;
    OpsBase* stranger = arena.make<OpsBase>(NO_CLASS, "S", AttrMap{}, other);
    ASSERT_EQ(stranger->uid(), 0);
    deps.add_op(stranger, op("A"));
    EXPECT_EQ(names(deps.get_dep_ops(stranger)), "A");
    EXPECT_EQ(names(deps.get_dep_ops(op("T"))), "AC");
    EXPECT_EQ(names(deps.get_inv_dep_ops(op("A"))), "TS");
}

TEST_F(DepManagerTest, MergeOfAnOpThatDoesNotReadTheTargetIsABugAndChangesNothing) {
    run({"add R T", "add U R"});
    const std::string before = deps.str();
    EXPECT_THROW(deps.merge_op(op("U"), op("T")), Bug);
    EXPECT_THROW(deps.merge_op(op("A"), op("R")), Bug);
    EXPECT_EQ(deps.str(), before);
}

}  // namespace
}  // namespace velkor::v122::waitcount
