// The merged PReLU op: its name patterns (against the regular expressions they stand for), the
// member list and when a scope is not taken, how it takes the members' place, and its
// polynomial commands read back from the image, with the table evaluated.
#include <bit>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/v100/blendkit.h"
#include "velkor/v180/numkit.h"

namespace velkor::v100::blendkit {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

// The PReLU sub-graph of one scope as the graph builder lists it: x [N, C, H, W] feeds Neg and
// Relu_1; Neg -> Relu -> Neg_1 -> transpose (to NHWC) -> mul by alpha -> transpose_1 -> add,
// which Relu_1 also feeds; "out" reads the add.
struct PreluScope {
    explicit PreluScope(const Shape& data, const Shape& alpha_shape, std::vector<double> alphas, std::string scope = "prelu",
                        Settings settings = fixture_settings())
        : ctx(std::move(settings)) {
        x = op("Identity", "x", {});
        x->set_shape(data);
        x->set_size(get_shape_num(data) * ctx.settings.FLOAT_SIZE);
        x->set_cpu_type(CPU_COMMON_ADDR);
        x->addr_para().record(0, -1, -1, x->size(), 0, 0);
        alpha = op("Const", scope + "/alpha", {});
        alpha->set_float_value(alphas, alpha_shape);
        TestOp* relu = nullptr;  // placed after the Neg it reads, listed before it as the worked example does
        relu = new_op(ctx, "Relu", scope + "/Relu");
        relu->gen_op_id();
        neg = op("Neg", scope + "/Neg", {x});
        neg->set_shape(data);
        link(neg, relu);
        relu_1 = op("Relu", scope + "/Relu_1", {x});
        TestOp* neg_1 = op("Neg", scope + "/Neg_1", {relu});
        TestOp* perm = op("Const", scope + "/transpose/perm", {});
        perm->set_float_value({0, 2, 3, 1}, Shape{4});
        transpose = op("Transpose", scope + "/transpose", {neg_1, perm});
        TestOp* mul = op("Mul", scope + "/mul", {transpose, alpha});
        TestOp* perm_1 = op("Const", scope + "/transpose_1/perm", {});
        perm_1->set_float_value({0, 3, 1, 2}, Shape{4});
        transpose_1 = op("Transpose", scope + "/transpose_1", {mul, perm_1});
        add = op("Add", scope + "/add", {relu_1, transpose_1});
        out = op("Identity", "out", {add});
        for (OpsBase* o : ctx.OPS_SEQUENCE.ops()) o->assign_exe_info(ExeInfo::Exe);
    }
    TestOp* op(const std::string& type, const std::string& name, const std::vector<OpsBase*>& inputs) {
        return placed_reading(ctx, type, name, inputs);
    }
    std::vector<OpsBase*> ops() const { return ctx.OPS_SEQUENCE.ops(); }
    std::vector<OpsBase*> material() const {
        return OpsPrelu::get_material_ops(OpsPrelu::match_begin_op(*neg), ops());
    }
    OpsPrelu* merge() {
        const std::vector<OpsBase*> members = material();
        if (members.empty()) return nullptr;
        OpsPrelu* merged = ctx.make<OpsPrelu>(members.back()->name());
        merged->init(members);
        return merged;
    }

    CompileContext ctx;
    TestOp *x, *alpha, *neg, *relu_1, *transpose, *transpose_1, *add, *out;
};

// ---- Names --------------------------------------------------------------------------------

TEST(PreluMatch, BeginNamesAndMembers) {
    struct Begin {
        const char* name;
        const char* merge_name;
    };
    const Begin begins[] = {
        {"PReLU3/Neg", "PReLU3"},
        {"model/prelu/neg", "model/prelu"},
        {"a/prelu/b/prelu7/Neg", "a/prelu/b/prelu7"},
        {"prelu/Neg/x", "prelu"},
        {"net.v2/prelu1/Neg", "net.v2/prelu1"},
        {"prelu/Neg_1", ""},
        {"prelu/Negx", ""},
        {"myprelu/Neg", ""},
        {"prelu_2/Neg", ""},
        {"prelu", ""},
    };
    for (const Begin& b : begins) {
        CompileContext ctx;
        EXPECT_EQ(OpsPrelu::match_begin_op(*new_op(ctx, "Neg", b.name)), b.merge_name) << b.name;
    }

    struct Member {
        const char* merge_name;
        const char* name;
        bool member;
    };
    const Member members[] = {
        {"prelu", "prelu/Neg", true},        {"prelu", "PRELU/alpha", true},   {"prelu", "prelu-x/add", true},
        {"prelu", "prelu", true},            {"prelu", "prelu1/Neg", false},   {"prelu", "prelu_x/Neg", false},
        {"prelu", "x/prelu/Neg", false},     {"", "prelu/Neg", false},
        // A dot in a scope is a dot: the merge name is escaped before it becomes a pattern.
        {"net.v2/prelu", "net.v2/prelu/add", true}, {"net.v2/prelu", "netXv2/prelu/add", false},
    };
    for (const Member& m : members)
        EXPECT_EQ(OpsPrelu::_is_member(m.merge_name, m.name), m.member) << m.merge_name << " / " << m.name;
}

// The hand-written matchers give what the patterns they stand for give, on names built from
// the pieces the patterns turn on.
TEST(PreluMatch, MatchersAgreeWithTheirPatterns) {
    const std::vector<std::string> heads = {"", "a/", "PReLU/", "prelu/b/", "x.y/", "a\nb/", "my"};
    const std::vector<std::string> scopes = {"prelu", "PRELU", "prelu12", "prelu_", "prel"};
    const std::vector<std::string> words = {"alpha", "Neg", "NEG", "Neg_1", "add", "addx", "transpose", "transpose_1", "Relu_1", "relu_12"};
    const std::vector<std::string> tails = {"", "/x", "_1", "-y", ":0", "1"};
    std::vector<std::string> names;
    for (const auto& h : heads)
        for (const auto& s : scopes)
            for (const auto& w : words)
                for (const auto& t : tails) {
                    names.push_back(h + s + "/" + w + t);
                    names.push_back(h + s + "/" + h + "prelu/" + w + t);
                }
    const PreluPattern patterns[] = {OpsPrelu::ALPHA_PATTERN_STR, OpsPrelu::BEGIN_PATTERN_STR, OpsPrelu::END_PATTERN_STR,
                                     OpsPrelu::TRANSPOSE_PATTERN_STR, OpsPrelu::RELU_PATTERN_STR};
    for (const PreluPattern& p : patterns) {
        const std::regex re(std::string(p.str), std::regex::ECMAScript | std::regex::icase);
        for (const std::string& name : names) {
            std::smatch m;
            const std::string want = std::regex_search(name, m, re, std::regex_constants::match_continuous) ? m[1].str() : "";
            ASSERT_EQ(OpsPrelu::_match_op(p, name), want) << p.str << " on " << name;
        }
    }
    for (const std::string merge_name : {"prelu", "a/prelu12", "x.y/PReLU", "prelu/b/prelu"}) {
        const std::string escaped = std::regex_replace(merge_name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        std::string text(OpsPrelu::MERGE_PATTERN_STR);
        text.replace(text.find("%s"), 2, escaped);
        const std::regex re(text, std::regex::ECMAScript | std::regex::icase);
        for (const std::string& name : names) {
            std::smatch m;
            const bool want = std::regex_search(name, m, re, std::regex_constants::match_continuous) && !m[1].str().empty();
            ASSERT_EQ(OpsPrelu::_is_member(merge_name, name), want) << merge_name << " on " << name;
        }
    }
}

// ---- Members ------------------------------------------------------------------------------

TEST(PreluMatch, MemberOrder) {
    PreluScope g({1, 3, 4, 4}, {3}, {0.25, 0.25, 0.5});
    EXPECT_EQ(names_of(g.material()),
              (std::vector<std::string>{"prelu/alpha", "prelu/Neg", "prelu/Relu_1", "prelu/Relu", "prelu/Neg_1",
                                        "prelu/transpose/perm", "prelu/transpose", "prelu/mul", "prelu/transpose_1/perm",
                                        "prelu/transpose_1", "prelu/add"}));
    // A second op fitting the alpha pattern stays among the middle entries.
    PreluScope read({1, 3, 4, 4}, {1, 1, 3}, {0.25, 0.25, 0.5});
    TestOp* alpha_read = read.op("Identity", "prelu/alpha/read", {read.alpha});
    alpha_read->set_shape(Shape{1, 1, 3});
    const std::vector<OpsBase*> members = read.material();
    ASSERT_EQ(members.size(), 12u);
    EXPECT_EQ(members[0], read.alpha);
    EXPECT_EQ(members.back(), read.add);
}

// Scopes that compile op by op: the list is empty, nothing changes.
TEST(PreluMatch, ScopesNotTaken) {
    struct Case {
        const char* what;
        Shape data, alpha;
        std::function<void(PreluScope&)> change;
    };
    // `op` gives its place in the order to an op of `type` named `name`.
    const auto swap_in = [](PreluScope& g, TestOp* op, const std::string& type, const std::string& name) {
        TestOp* twin = new_op(g.ctx, type, name);
        twin->set_shape(op->shape());
        twin->set_value_tensor(op->value());
        g.ctx.OPS_SEQUENCE.insert(*g.ctx.OPS_SEQUENCE.position(op), twin);
        g.ctx.OPS_SEQUENCE.remove(op);
    };
    const auto drop_types = [](PreluScope& g, std::vector<std::string> types) {
        for (OpsBase* o : g.ops())
            if (std::find(types.begin(), types.end(), o->type()) != types.end() && o != g.alpha) g.ctx.OPS_SEQUENCE.remove(o);
    };
    const Case cases[] = {
        {"alpha count is not the channel count", {1, 3, 4, 4}, {4}, {}},
        {"alpha broadcast along another axis", {1, 3, 4, 4}, {3, 1, 1}, {}},
        {"alpha of rank 2", {1, 3, 4, 4}, {1, 3}, {}},
        {"data of rank 2", {3, 4}, {4}, {}},
        {"alpha not a constant", {1, 3, 4, 4}, {3}, [&](PreluScope& g) { swap_in(g, g.alpha, "Identity", "prelu/alpha"); }},
        {"only the four types", {1, 3, 4, 4}, {3},
         [&](PreluScope& g) {
             drop_types(g, {"Const", "Transpose"});
             g.ctx.OPS_SEQUENCE.remove(g.alpha);
         }},
        {"the plain form", {1, 3, 4, 4}, {3}, [&](PreluScope& g) { drop_types(g, {"Const", "Transpose"}); }},
        {"transpose_1 without transpose", {1, 3, 4, 4}, {3}, [&](PreluScope& g) { g.ctx.OPS_SEQUENCE.remove(g.transpose); }},
        {"Relu and Relu_2, no Relu_1", {1, 3, 4, 4}, {3}, [&](PreluScope& g) { swap_in(g, g.relu_1, "Relu", "prelu/Relu_2"); }},
        {"permutations swapped", {1, 3, 4, 4}, {3},
         [&](PreluScope& g) { std::swap(g.transpose->input_ops()[1], g.transpose_1->input_ops()[1]); }},
        {"a member read outside the scope", {1, 3, 4, 4}, {3}, [&](PreluScope& g) { g.op("Identity", "tap", {g.relu_1}); }},
        {"a Neg without a shape (a branch that never runs)", {1, 3, 4, 4}, {3},
         [&](PreluScope& g) { g.neg->set_shape(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreluScope g(c.data, c.alpha, std::vector<double>(static_cast<size_t>(get_shape_num(c.alpha)), 0.5));
        ASSERT_EQ(OpsPrelu::match_begin_op(*g.neg), "prelu");
        if (c.change) c.change(g);
        EXPECT_TRUE(g.material().empty());
    }
    CompileContext ctx;
    EXPECT_TRUE(OpsPrelu::get_material_ops("", {new_op(ctx, "Neg", "prelu/Neg")}).empty());
}

// ---- Taking the members' place ---------------------------------------------------------------

TEST(PreluOp, TakesThePlaceOfItsMembers) {
    PreluScope g({1, 16, 8, 8}, {16}, std::vector<double>(16, 0.125));
    // Data consumers: Neg, U, Relu_1, V, and the Neg again; a second reader W of the add reads
    // it twice.
    TestOp* u = g.op("Identity", "u", {g.x});
    std::vector<OpsBase*>& data_consumers = g.x->output_ops();
    data_consumers = {g.neg, u, g.relu_1, u, g.neg};
    TestOp* w = g.op("Identity", "w", {g.add});
    w->input_ops().push_back(g.add);
    g.neg->assign_exe_info(ExeInfo::WaitExe);
    const std::vector<OpsBase*> begin_inputs = g.neg->input_ops();
    OpsPrelu* merged = g.merge();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->type_id(), 8008);
    EXPECT_EQ(merged->input_num(), 1);
    EXPECT_EQ(merged->device(), Device::Npu);
    EXPECT_EQ(merged->alpha_op(), g.alpha);
    EXPECT_EQ(merged->begin_op(), g.neg);
    EXPECT_EQ(merged->input_ops(), begin_inputs);
    EXPECT_EQ(merged->output_ops(), (std::vector<OpsBase*>{g.out, w}));
    EXPECT_EQ(merged->exe_info(), ExeInfo::WaitExe);
    EXPECT_EQ(g.x->output_ops(), (std::vector<OpsBase*>{u, u, merged}));
    EXPECT_EQ(g.out->input_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(w->input_ops(), (std::vector<OpsBase*>{merged, g.add})) << "the first entry only";
    // Right behind the add; the members stay in the order.
    const auto& order = g.ctx.OPS_SEQUENCE;
    EXPECT_EQ(*order.position(merged), *order.position(g.add) + 1);
    EXPECT_TRUE(order.position(g.neg));
    // Lists of its own, and the shape of the data as it is now.
    g.neg->input_ops().clear();
    g.add->output_ops().clear();
    EXPECT_EQ(merged->input_ops().size(), 1u);
    EXPECT_EQ(merged->output_ops().size(), 2u);
    EXPECT_EQ(merged->shape(), (Shape{1, 16, 8, 8}));
    EXPECT_EQ(merged->size(), 2048);
    g.x->set_shape(Shape{2, 16, 8, 8});
    EXPECT_TRUE(merged->gen_shape());
    EXPECT_EQ(merged->size(), 4096);
}

// An op that views the add's result (an Identity that is a model output) views the merged op's.
TEST(PreluOp, ViewsOfTheAddFollowTheMergedOp) {
    PreluScope g({1, 3, 4, 4}, {3}, {0.25, -0.5, 2.0});
    g.out->reference_register(g.add);
    OpsPrelu* merged = g.merge();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(g.out->ref_op(), merged);
    EXPECT_EQ(merged->ops_ref_self(), std::vector<OpsBase*>{g.out});
    EXPECT_TRUE(g.add->ops_ref_self().empty());
}

// ---- Commands -----------------------------------------------------------------------------

// One command per plane; the table of an alpha travels with its first command in the image.
TEST(PreluOp, CommandsPlaneByPlane) {
    PreluScope g({2, 3, 4, 4}, {3}, {0.25, 0.25, 0.5});
    g.x->addr_para().record(4096, -1, -1, g.x->size(), 0, 0);
    OpsPrelu* merged = g.merge();
    ASSERT_NE(merged, nullptr);
    const std::vector<DecodedCmd> cmds = write_and_decode(g.ctx, {merged}, false);
    ASSERT_EQ(cmds.size(), 6u);
    const AddrPara& own = merged->addr_para();
    const int64_t f = g.ctx.settings.FLOAT_SIZE;
    for (size_t k = 0; k < cmds.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(cmds[k].name, "maclaurin");
        EXPECT_EQ(cmds[k].field("src_offs"), 4096u + k * 16 * f);
        EXPECT_EQ(cmds[k].field("src_count"), 16u);
        EXPECT_EQ(cmds[k].field("dst_kind"), static_cast<uint32_t>(own.cpu_type));
        EXPECT_EQ(cmds[k].field("dst_offs"), static_cast<uint32_t>(own.cpu_offs + static_cast<int64_t>(k) * 16 * f));
        EXPECT_EQ(cmds[k].field("use_limit"), 0u);
        if (k + 1 < cmds.size()) {
            EXPECT_EQ(cmds[k].field("next_cmd_offs"), static_cast<uint32_t>(cmds[k + 1].offset));
        }
    }
    const std::vector<bool> sent = {true, false, true, false, false, false};
    for (size_t k = 0; k < cmds.size(); ++k) EXPECT_EQ(!cmds[k].block.empty(), sent[k]) << k;
    EXPECT_EQ(cmds[1].field("table_offs"), cmds[0].field("table_offs"));
    EXPECT_EQ(cmds[5].field("table_offs"), cmds[2].field("table_offs"));
    EXPECT_EQ(own.npu_offs, cmds[0].offset);
    EXPECT_EQ(merged->tail_cmd_offset(), cmds[5].offset);
    EXPECT_EQ(own.cpu_size, 2 * 3 * 16 * f);
    EXPECT_EQ(own.common_offs, -1);
    EXPECT_EQ(own.common_size, 0);
    EXPECT_EQ(own.npu_size, static_cast<int64_t>(g.ctx.image.command_image().size()) * 4 - cmds[0].offset);
}

// The table a command carries, evaluated as the NPU does: alpha x below 0 and x from 0 on, up
// to the largest value of the hardware float format.
TEST(PreluOp, TableEvaluatesThePrelu) {
    for (int64_t float_size : {2, 4}) {
        SCOPED_TRACE(float_size);
        Settings settings = fixture_settings();
        settings.FLOAT_SIZE = float_size;
        settings.CTYPES_FLOAT = float_size == 4 ? "float32" : "uint16";
        const std::vector<double> alphas = {0.25, -1.5, 0.0};
        PreluScope g({1, 3, 2, 2}, {3}, alphas, "net/PReLU2", settings);
        OpsPrelu* merged = g.merge();
        ASSERT_NE(merged, nullptr);
        const std::vector<DecodedCmd> cmds = write_and_decode(g.ctx, {merged});
        ASSERT_EQ(cmds.size(), 3u);
        const double largest = float_size == 4 ? std::numeric_limits<float>::max() : 65504.0;
        for (size_t c = 0; c < alphas.size(); ++c) {
            SCOPED_TRACE(c);
            // [type id, index, para_len, reserved, span x 4, p_value x 36]
            const std::vector<uint32_t>& t = cmds[c].block;
            ASSERT_EQ(t.size(), 4u + MACLARIN_SPAN_LEN + 3 * MACLARIN_PARA_LEN);
            EXPECT_EQ(t[0], 8008u);
            EXPECT_EQ(std::bit_cast<float>(t[1]), static_cast<float>(alphas[c]));
            EXPECT_EQ(t[2], static_cast<uint32_t>(MACLARIN_PARA_LEN));
            std::vector<double> span;
            for (size_t i = 0; i < MACLARIN_SPAN_LEN; ++i)
                span.push_back(float_size == 4 ? std::bit_cast<float>(t[4 + i]) : v180::numkit::scalar_float16_to_float32(t[4 + i]));
            EXPECT_EQ(span, (std::vector<double>{-largest, 0.0, 0.0, largest}));
            const auto eval = [&](double x) {
                size_t segment = 0;
                while (segment < 2 && x >= span[segment + 1]) ++segment;
                double y = 0;
                for (size_t k = MACLARIN_PARA_LEN; k-- > 0;)
                    y = y * x + std::bit_cast<float>(t[4 + MACLARIN_SPAN_LEN + segment * MACLARIN_PARA_LEN + k]);
                return y;
            };
            for (double x : {-largest, -1000.0, -3.5, -1e-3, 0.0, 1e-3, 2.0, 777.0, largest}) {
                const double want = x >= 0 ? x : alphas[c] * x;
                EXPECT_DOUBLE_EQ(eval(x), want) << x;
            }
        }
    }
}

// What stops the emitter before it writes: an alpha that is no number, and slopes that are not
// one per channel (which the matching never hands it).
TEST(PreluOp, RefusesBeforeItWrites) {
    PreluScope g({1, 2, 2, 2}, {2}, {0.5, std::nan("")});
    OpsPrelu* merged = g.merge();
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(error_of([&] { write_and_decode(g.ctx, {merged}); }),
              "[ERROR] prelu/add Prelu alpha 1 of prelu/alpha is nan, not a finite number");

    PreluScope four({1, 3, 4, 4}, {4}, {0.5, 0.5, 0.5, 0.5});
    std::vector<OpsBase*> members = {four.alpha, four.neg, four.relu_1, four.add};
    OpsPrelu* forced = four.ctx.make<OpsPrelu>("forced");
    forced->init(members);
    EXPECT_EQ(error_of([&] { write_and_decode(four.ctx, {forced}); }),
              "[ERROR] forced Prelu shape is not equal. data: [1, 3, 4, 4], alpha: [4]");
    EXPECT_TRUE(g.ctx.image.command_image().empty());
    EXPECT_TRUE(four.ctx.image.command_image().empty());
}

}  // namespace
}  // namespace velkor::v100::blendkit
