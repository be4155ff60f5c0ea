#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/aliasbook.h"

namespace velkor::v180::aliasbook {
namespace {

using v150::layerset::OpArena;
using v150::layerset::OpsBase;
using v150::layerset::RefManager;

// The identity of an op of no class.
constexpr v150::layerset::OpTraits NO_CLASS{"", 0, v150::layerset::Device::None, ""};

class RefManagerTest : public ::testing::Test {
protected:
    OpsBase* op(const std::string& name, RefMode mode = RefMode::NoRef) {
        OpsBase* o = arena.make<OpsBase>(NO_CLASS, name, v150::layerset::AttrMap{}, ctx);
        o->ref_mode = mode;
        return o;
    }
    std::vector<std::string> names(const std::vector<OpsBase*>& ops) {
        std::vector<std::string> out;
        for (auto* o : ops) out.push_back(o ? o->name() : "null");
        return out;
    }
    std::string name(const OpsBase* o) { return o ? o->name() : "null"; }
    std::vector<std::string> chain_names(const OpsBase* key) {
        const RefManager::Chain* c = book.chain(key);
        return c ? names(*c) : std::vector<std::string>{};
    }

    v150::layerset::OpContext ctx;
    RefManager& book = ctx.aliasbook;
    OpArena arena;
};

TEST_F(RefManagerTest, WorkedExampleQueries) {
    OpsBase* Z = op("Z");
    OpsBase* A = op("A", RefMode::OptiValueRef);
    OpsBase* B = op("B", RefMode::ValueRef);
    OpsBase* C = op("C", RefMode::ShapeValueRef);
    book.add_op(A, Z);
    book.add_op(B, A);
    book.add_op(C, B);
    EXPECT_EQ(chain_names(A), (std::vector<std::string>{"Z"}));
    EXPECT_EQ(chain_names(B), (std::vector<std::string>{"A", "Z"}));
    EXPECT_EQ(chain_names(C), (std::vector<std::string>{"B", "A", "Z"}));

    struct Query {
        const char* what;
        OpsBase* (RefManager::*fn)(const OpsBase*) const;
        OpsBase* arg;
        const char* expected;
    };
    const Query queries[] = {
        {"target C", &RefManager::get_target_op, C, "Z"},
        {"prev C", &RefManager::get_prev_target_op, C, "B"},
        {"shape C", &RefManager::get_target_shape_op, C, "B"},
        {"value C", &RefManager::get_target_value_op, C, "A"},
        {"size C", &RefManager::get_target_size_op, C, "A"},
        {"addr C", &RefManager::get_target_addr_op, C, "A"},
        {"value B", &RefManager::get_target_value_op, B, "A"},
        {"value A", &RefManager::get_target_value_op, A, "Z"},
        {"target Z", &RefManager::get_target_op, Z, "null"},
        {"prev Z", &RefManager::get_prev_target_op, Z, "null"},
        {"shape Z", &RefManager::get_target_shape_op, Z, "null"},
        {"value Z", &RefManager::get_target_value_op, Z, "null"},
    };
    for (const auto& q : queries) EXPECT_EQ(name((book.*q.fn)(q.arg)), q.expected) << q.what;

    EXPECT_EQ(names(book.get_ref_ops(Z)), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(names(book.get_ref_ops(A)), (std::vector<std::string>{"B", "C"}));
    EXPECT_TRUE(book.get_ref_ops(C).empty());
    EXPECT_EQ(book.get_value_mode_ref_num(Z), 2);
    EXPECT_EQ(book.get_value_mode_ref_num(A), 1);
    EXPECT_EQ(book.get_value_mode_ref_num(C), 0);

    OpsBase* F = op("F");
    book.replace_op(F, A);
    EXPECT_EQ(book.chain(A), nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, c] : book.ref_ops()) keys.push_back(key->name());
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "C", "F"}));
    EXPECT_EQ(chain_names(B), (std::vector<std::string>{"F", "Z"}));
    EXPECT_EQ(chain_names(C), (std::vector<std::string>{"B", "F", "Z"}));
    EXPECT_EQ(chain_names(F), (std::vector<std::string>{"Z"}));
}

TEST_F(RefManagerTest, ChainsAreSnapshotsAndReRegistrationKeepsKeyOrder) {
    OpsBase* A = op("A");
    OpsBase* B = op("B", RefMode::ValueRef);
    OpsBase* C = op("C", RefMode::ValueRef);
    OpsBase* X = op("X");
    book.add_op(C, B);  // before B registers
    book.add_op(B, A);
    EXPECT_EQ(chain_names(C), (std::vector<std::string>{"B"}));
    EXPECT_EQ(name(book.get_target_op(C)), "B");
    for (auto fn : {&RefManager::get_target_op, &RefManager::get_prev_target_op, &RefManager::get_target_shape_op,
                    &RefManager::get_target_value_op})
        EXPECT_EQ(name((book.*fn)(B)), "A");

    book.add_op(B, X);
    EXPECT_EQ(chain_names(B), (std::vector<std::string>{"X"}));
    EXPECT_EQ(book.ref_ops().begin()->first, C);
    EXPECT_EQ(std::prev(book.ref_ops().end())->first, B);
}

TEST_F(RefManagerTest, ShapeAndAttributeSearchesReadModesAtQueryTime) {
    struct Case {
        std::vector<RefMode> chain_modes;
        int shape_index, value_index;
    };
    const Case cases[] = {
        {{RefMode::ValueRef, RefMode::NoRef}, 0, 0},
        {{RefMode::ShapeValueRef, RefMode::OptiValueRef, RefMode::NoRef}, 1, 1},
        {{RefMode::ShapeValueRef, RefMode::NoRef}, 0, 0},
        {{RefMode::ValueRef, RefMode::ValueRef, RefMode::NoRef}, 0, 0},
    };
    for (const auto& c : cases) {
        RefManager local;
        std::vector<OpsBase*> members;
        for (size_t i = 0; i < c.chain_modes.size(); ++i)
            members.push_back(op("m" + std::to_string(i), c.chain_modes[i]));
        for (size_t i = members.size() - 1; i-- > 0;) local.add_op(members[i], members[i + 1]);
        OpsBase* key = op("key", RefMode::ShapeValueRef);
        local.add_op(key, members[0]);
        EXPECT_EQ(local.get_target_shape_op(key), members[c.shape_index]);
        EXPECT_EQ(local.get_target_value_op(key), members[c.value_index]);
        if (c.chain_modes.size() == 3 && c.chain_modes[1] == RefMode::ValueRef) {
            members[1]->ref_mode = RefMode::OptiValueRef;
            EXPECT_EQ(local.get_target_value_op(key), members[1]);
        }
    }
}

TEST_F(RefManagerTest, ReplaceOpOfNonKeyAndOfKeyWithOldChain) {
    OpsBase* M = op("M");
    OpsBase* R = op("R", RefMode::ValueRef);
    OpsBase* F = op("F");
    book.add_op(R, M);
    book.replace_op(F, M);
    EXPECT_EQ(chain_names(R), (std::vector<std::string>{"F"}));
    EXPECT_EQ(book.chain(M), nullptr);
    EXPECT_EQ(book.chain(F), nullptr);

    OpsBase* P = op("P");
    OpsBase* Q = op("Q");
    OpsBase* G = op("G", RefMode::ValueRef);
    OpsBase* H = op("H", RefMode::ValueRef);
    book.add_op(G, P);  // G: [P], key order R, G
    book.add_op(H, Q);  // H: [Q], key order R, G, H
    book.replace_op(G, H);
    EXPECT_EQ(chain_names(G), (std::vector<std::string>{"Q"}));
    std::vector<std::string> keys;
    for (const auto& [key, c] : book.ref_ops()) keys.push_back(key->name());
    EXPECT_EQ(keys, (std::vector<std::string>{"R", "G"}));

    book.replace_op(op("nobody"), op("nowhere"));  // changes nothing
    EXPECT_EQ(book.ref_ops().size(), 2u);
}

TEST_F(RefManagerTest, ALoopingChainIsRefused) {
    OpsBase* A = op("A");
    OpsBase* B = op("B");
    EXPECT_THROW(book.add_op(A, A), Bug);
    book.add_op(B, A);
    EXPECT_THROW(book.add_op(A, B), Bug);
}

}  // namespace
}  // namespace velkor::v180::aliasbook
