#include <map>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/graftkit.h"

namespace velkor::v180::graftkit {
namespace {

using v150::layerset::AttrMap;
using v180::numkit::Format;
using v150::layerset::OpArena;
using v150::layerset::OpContext;
using v150::layerset::RefManager;

// The identity of an op of no class.
constexpr v150::layerset::OpTraits NO_CLASS{"", 0, v150::layerset::Device::None, ""};

// A small graph written as "consumer: producer producer ..." lines; links both ways.
class OpsOperTest : public ::testing::Test {
protected:
    OpsBase* op(const std::string& name) {
        auto it = ops.find(name);
        if (it != ops.end()) return it->second;
        return ops[name] = arena.make<OpsBase>(NO_CLASS, name, AttrMap{}, book);
    }
    void link(const std::string& consumer, const std::vector<std::string>& producers) {
        for (const auto& p : producers) {
            op(consumer)->input_ops().push_back(op(p));
            op(p)->output_ops().push_back(op(consumer));
        }
    }
    std::string names(const std::vector<OpsBase*>& list) {
        std::string text;
        for (auto* o : list) text += (text.empty() ? "" : " ") + o->name();
        return text;
    }
    std::string ins(const std::string& name) { return names(op(name)->input_ops()); }
    std::string outs(const std::string& name) { return names(op(name)->output_ops()); }

    OpContext book;
    OpArena arena;
    std::map<std::string, OpsBase*> ops;
};

TEST_F(OpsOperTest, AppendInPlaceTakesOverEveryConsumer) {
    op("src")->format = Format::Int8;
    OpsOper::append_op(op("src"), op("new"), false);
    EXPECT_EQ(outs("new"), "");
    EXPECT_EQ(ins("new"), "src");
    EXPECT_EQ(outs("src"), "new");
    EXPECT_EQ(op("new")->format, Format::Int8);

    link("A", {"x", "x2"});
    link("B", {"x"});
    OpsOper::append_op(op("x"), op("cv"), false);
    EXPECT_EQ(outs("cv"), "A B");
    EXPECT_EQ(ins("A"), "cv x2");
    EXPECT_EQ(ins("B"), "cv");
    EXPECT_EQ(outs("x"), "cv");
}

TEST_F(OpsOperTest, AppendInPlaceMovesEveryInputThatReadTheSource) {
    // C reads s at inputs 0 and 1 but s lists C once: both inputs move, and the links agree.
    op("C")->set_input_ops({op("s"), op("s")});
    op("s")->set_output_ops({op("C")});
    OpsOper::append_op(op("s"), op("n"), false);
    EXPECT_EQ(ins("C"), "n n");
    EXPECT_EQ(outs("n"), "C C");
    EXPECT_EQ(outs("s"), "n");

    // Listed twice, read twice.
    link("D", {"t", "t"});
    OpsOper::append_op(op("t"), op("m"), false);
    EXPECT_EQ(ins("D"), "m m");
    EXPECT_EQ(outs("m"), "D D");
}

TEST_F(OpsOperTest, AppendInPlaceRefusesAConsumerThatDoesNotReadTheSource) {
    link("A", {"s"});
    op("s")->output_ops().push_back(op("stranger"));
    EXPECT_THROW(OpsOper::append_op(op("s"), op("n"), false), Bug);
    EXPECT_EQ(ins("A"), "s");
    EXPECT_EQ(outs("s"), "A stranger");
    EXPECT_EQ(ins("n"), "");
}

TEST_F(OpsOperTest, AppendBesideAddsOneMoreConsumer) {
    link("A", {"out"});
    link("B", {"out"});
    op("out")->format = Format::Int16;
    OpsOper::append_op(op("out"), op("copy"), true);
    EXPECT_EQ(outs("out"), "A B copy");
    EXPECT_EQ(ins("A"), "out");
    EXPECT_EQ(ins("copy"), "out");
    EXPECT_EQ(outs("copy"), "");
    EXPECT_EQ(op("copy")->format, Format::Int16);
}

TEST_F(OpsOperTest, ReplaceSplicesTheFusedOpAtTheSamePositions) {
    link("A", {"P", "Q"});
    link("B", {"A", "R"});
    link("S", {"B"});
    link("T", {"w", "B"});
    OpsOper::replace_ops({op("A"), op("B")}, {op("P"), op("Q"), op("R")}, op("B")->output_ops(), op("F"));
    EXPECT_EQ(outs("P"), "F");
    EXPECT_EQ(outs("Q"), "F");
    EXPECT_EQ(outs("R"), "F");
    EXPECT_EQ(ins("S"), "F");
    EXPECT_EQ(ins("T"), "w F");
    EXPECT_EQ(ins("A"), "P Q");
    EXPECT_EQ(outs("B"), "S T");
    EXPECT_EQ(ins("F"), "P Q R");
    EXPECT_EQ(outs("F"), "S T");
}

TEST_F(OpsOperTest, ReplaceWithAProducerFeedingTwoChainOps) {
    link("A", {"P"});
    link("B", {"A", "P"});
    link("S", {"B"});
    OpsOper::replace_ops({op("A"), op("B")}, {op("P")}, {op("S")}, op("F"));
    EXPECT_EQ(outs("P"), "F F");
    EXPECT_EQ(ins("F"), "P");
}

TEST_F(OpsOperTest, ReplaceRefusesAChainWhoseInnerOpFeedsAnOpOutsideIt) {
    link("A", {"P"});
    link("B", {"A"});
    link("X", {"A"});
    link("S", {"B"});
    try {
        OpsOper::replace_ops({op("A"), op("B")}, {op("P")}, {op("S")}, op("F"));
        ADD_FAILURE() << "no error";
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] replace_ops: A also feeds X, outside the fused chain");
    }
    EXPECT_EQ(outs("P"), "A");
    EXPECT_EQ(ins("S"), "B");
    EXPECT_EQ(ins("F"), "");
}

TEST_F(OpsOperTest, ReplaceRefusesMissingLinksBeforeChangingAnything) {
    // P feeds A at two inputs but lists it once.
    op("A")->set_input_ops({op("P"), op("P")});
    op("P")->set_output_ops({op("A")});
    link("S", {"A"});
    EXPECT_THROW(OpsOper::replace_ops({op("A")}, {op("P"), op("P")}, {op("S")}, op("F")), Bug);
    EXPECT_EQ(outs("P"), "A");
    EXPECT_EQ(ins("S"), "A");
}

}  // namespace
}  // namespace velkor::v180::graftkit
