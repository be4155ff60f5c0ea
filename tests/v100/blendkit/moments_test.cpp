// The merged moments op: begin names and member lists, the set-up that takes the sub-graph's
// place, the reduction planner, and the commands decoded from the image and run on host data.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_family.h"
#include "velkor/common/config.h"
#include "velkor/v100/blendkit.h"
#include "velkor/v100/runwright.h"

namespace velkor::v100::blendkit {
namespace {

using namespace ::velkor::testing::v100;
using ::velkor::testing::error_of;
using nativebridge::decode_commands;
using nativebridge::DecodedCmd;

constexpr int64_t L = LIMITED_DOWN_SAMPLE_UNIT_SIZE;

TEST(MomentsMatch, BeginNamesGiveTheMergeName) {
    const struct {
        const char* name;
        const char* merge_name;
    } cases[] = {
        {"bn/moments/sufficient_statistics/Sub", "bn/moments/"},
        {"moments/sufficient_statistics/Sub", "moments/"},
        {"bn/moments_12/sufficient_statistics/Sub", "bn/moments_12/"},
        {"a/moments/b/moments_1/sufficient_statistics/Sub", "a/moments/b/moments_1/"},
        {"a/moments_1/sufficient_statistics/Sub/moments/sufficient_statistics/Sub", "a/moments_1/sufficient_statistics/Sub/moments/"},
        {"bn/xmoments/sufficient_statistics/Sub", "bn/xmoments/"},
        {"bn/moments/sufficient_statistics/Sub_1", "bn/moments/"},
        {"bn/Moments/sufficient_statistics/Sub", ""},
        {"bn/moments_/sufficient_statistics/Sub", ""},
        {"bn/moments_1a/sufficient_statistics/Sub", ""},
        {"bn/moments/sufficient_statistics/SquaredDifference", ""},
        {"bn/moments/sufficient_statistics", ""},
        {"", ""},
    };
    CompileContext ctx;
    const std::regex pattern{std::string(OpsMoments::PATTERN_STR)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpsMoments::match_begin_op(*new_op(ctx, "Sub", c.name)), c.merge_name);
    }
    // The hand-written matcher answers as the pattern does, matched from the first character.
    const char* const parts[] = {"moments", "moments_", "moments_7", "moments_12x", "x", "/", "sufficient_statistics",
                                 "Sub", "/sufficient_statistics/Sub"};
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        std::string name;
        for (int k = std::uniform_int_distribution<int>(1, 6)(rng); k > 0; --k)
            name += parts[std::uniform_int_distribution<size_t>(0, std::size(parts) - 1)(rng)];
        std::smatch m;
        const std::string want = std::regex_search(name, m, pattern, std::regex_constants::match_continuous)
                                     ? m[1].str() + m[2].str() + "/"
                                     : "";
        ASSERT_EQ(OpsMoments::match_begin_op(*new_op(ctx, "Sub", name)), want) << name;
    }
}

// The ops TensorFlow makes for tf.nn.moments(x, axes) with its shift, the data's mean, under
// `scope`: x -> mean (Mean) -> StopGradient, then the fifteen members, and readers of the
// results after them.
struct MomentsGraph {
    explicit MomentsGraph(const Shape& data = {2, 3}, const std::vector<double>& axes = {1},
                          const std::string& sub_type = "Sub", std::string scope = "bn/moments/")
        : MomentsGraph(std::make_unique<CompileContext>(fixture_settings()), nullptr, data, axes, sub_type, std::move(scope)) {}
    // In the context of a driver's compile.
    explicit MomentsGraph(CompileContext& driver_ctx) : MomentsGraph(nullptr, &driver_ctx, {2, 3}, {1}, "Sub", "bn/moments/") {}

    MomentsGraph(std::unique_ptr<CompileContext> own, CompileContext* outer, const Shape& data,
                 const std::vector<double>& axes, const std::string& sub_type, std::string scope)
        : owned(std::move(own)), ctx(outer ? *outer : *owned), scope(std::move(scope)) {
        Shape kept, reduced = data;
        for (size_t k = 0; k < data.size(); ++k) {
            const bool gone = std::find(axes.begin(), axes.end(), static_cast<double>(k)) != axes.end() ||
                              std::find(axes.begin(), axes.end(), static_cast<double>(k) - data.size()) != axes.end();
            if (!gone) kept.push_back(data[k]);
            reduced[k] = gone ? 1 : data[k];
        }
        x = runtime_input(ctx, "x", data, 0, CPU_IN_ADDR);
        auto* shift_axes = known_ints(ctx, this->scope + "mean/reduction_indices", axes);
        shift = add("Mean", this->scope + "mean", {x, shift_axes}, reduced);
        auto* stop = add("StopGradient", this->scope + "StopGradient", {shift}, reduced);
        auto* sub = member(sub_type, "sufficient_statistics/Sub", {x, stop}, data);
        auto* sq = member("SquaredDifference", "sufficient_statistics/SquaredDifference", {x, stop}, data);
        auto* count = member("Const", "sufficient_statistics/Const", {}, {});
        auto* mean_ri = member("Const", "sufficient_statistics/mean_ss/reduction_indices", {}, {int64_t(axes.size())});
        mean_ri->set_value_tensor(tf::Tensor::from_doubles(tf::DT_INT32, {int64_t(axes.size())}, axes));
        mean_ri->set_prepared(true);
        auto* mean_ss = member("Sum", "sufficient_statistics/mean_ss", {sub, mean_ri}, kept);
        auto* var_ri = member("Const", "sufficient_statistics/var_ss/reduction_indices", {}, {int64_t(axes.size())});
        auto* var_ss = member("Sum", "sufficient_statistics/var_ss", {sq, var_ri}, kept);
        auto* shape = member("Shape", "Shape", {mean_ss}, {int64_t(kept.size())});
        auto* reshape = member("Reshape", "Reshape", {stop, shape}, kept);
        auto* divisor = member("Reciprocal", "normalize/divisor", {count}, {});
        auto* shifted = member("Mul", "normalize/shifted_mean", {mean_ss, divisor}, kept);
        auto* mul = member("Mul", "normalize/Mul", {var_ss, divisor}, kept);
        auto* square = member("Square", "normalize/Square", {shifted}, kept);
        mean_op = member("Add", "normalize/mean", {shifted, reshape}, kept);
        var_op = member("Sub", "normalize/variance", {mul, square}, kept);
        both = add("Add", "bn/both", {mean_op, var_op}, kept);
        twice = add("Mul", "bn/twice", {mean_op, mean_op}, kept);
    }

    TestOp* add(const std::string& type, const std::string& name, const std::vector<OpsBase*>& inputs, const Shape& shape) {
        TestOp* op = placed_op(ctx, type, name, Device::Npu, static_cast<int64_t>(inputs.size()));
        for (OpsBase* input : inputs) link(input, op);
        op->set_shape(shape);
        op->set_size(get_shape_num(shape) * ctx.settings.FLOAT_SIZE);
        op->assign_exe_info(ExeInfo::Exe);
        return op;
    }
    TestOp* member(const std::string& type, const std::string& suffix, const std::vector<OpsBase*>& inputs, const Shape& shape) {
        TestOp* op = add(type, scope + suffix, inputs, shape);
        members.push_back(op);
        return op;
    }
    std::vector<OpsBase*> material() const { return OpsMoments::get_material_ops(scope, ctx.OPS_SEQUENCE.ops()); }
    // The merged op, set up on the full member list.
    OpsMoments* merged() {
        auto* op = ctx.make<OpsMoments>(scope);
        op->init(material());
        return op;
    }

    std::unique_ptr<CompileContext> owned;
    CompileContext& ctx;
    std::string scope;
    TestOp* x = nullptr;
    TestOp* shift = nullptr;
    std::vector<TestOp*> members;
    TestOp* mean_op = nullptr;
    TestOp* var_op = nullptr;
    TestOp* both = nullptr;
    TestOp* twice = nullptr;
};

TEST(MomentsMatch, MemberListsAreAllOrNothing) {
    {
        MomentsGraph g;
        // The fixed order, whatever the list's.
        std::vector<OpsBase*> list = g.ctx.OPS_SEQUENCE.ops();
        std::reverse(list.begin(), list.end());
        const std::vector<OpsBase*> material = OpsMoments::get_material_ops("bn/moments/", list);
        ASSERT_EQ(material.size(), 15u);
        for (size_t k = 0; k < 15; ++k) EXPECT_EQ(material[k]->name(), "bn/moments/" + std::string(OpsMoments::MOMENTS_MERGED_NAMES[k]));
        EXPECT_EQ(OpsMoments::get_material_ops("bn/moments/", {}), std::vector<OpsBase*>{});
        EXPECT_EQ(OpsMoments::get_material_ops("", list), std::vector<OpsBase*>{});
    }
    for (size_t missing = 0; missing < 15; ++missing) {
        MomentsGraph g;
        std::vector<OpsBase*> list = g.ctx.OPS_SEQUENCE.ops();
        std::erase(list, g.members[missing]);
        EXPECT_EQ(OpsMoments::get_material_ops("bn/moments/", list), std::vector<OpsBase*>{}) << missing;
    }
    {
        // The count folded into its reciprocal at load: the constant divisor stands in for it.
        MomentsGraph g;
        std::vector<OpsBase*> list = g.ctx.OPS_SEQUENCE.ops();
        std::erase(list, g.members[2]);
        g.members[9]->input_ops().clear();
        g.members[9]->set_float_value({0.5}, Shape{});
        g.members[9]->set_prepared(true);
        const std::vector<OpsBase*> material = OpsMoments::get_material_ops("bn/moments/", list);
        ASSERT_EQ(material.size(), 15u);
        EXPECT_EQ(material[2], g.members[9]);
        EXPECT_EQ(material[9], g.members[9]);
    }
    {
        // Of two ops of one name the earlier is taken: a stray one in front spoils the sub-graph.
        MomentsGraph g;
        std::vector<OpsBase*> list = g.ctx.OPS_SEQUENCE.ops();
        TestOp* stray = new_op(g.ctx, "Sub", "bn/moments/sufficient_statistics/Sub");
        list.insert(list.begin(), stray);
        EXPECT_EQ(OpsMoments::get_material_ops("bn/moments/", list), std::vector<OpsBase*>{});
        list.erase(list.begin());
        list.push_back(stray);
        EXPECT_EQ(OpsMoments::get_material_ops("bn/moments/", list).at(0), g.members[0]);
    }
    // Sub-graphs that keep their ops: the merged op would compute something else.
    const struct {
        const char* what;
        std::function<void(MomentsGraph&)> spoil;
        std::string sub_type = "Sub";
    } spoilt[] = {
        {"begin op no Sub", [](MomentsGraph&) {}, "AddV2"},
        {"member read outside", [](MomentsGraph& g) { g.add("Neg", "spy", {g.members[4]}, {2}); }},
        {"member reads outside", [](MomentsGraph& g) { link(g.both, g.members[11]); }},
        {"shift no mean of the data", [](MomentsGraph& g) { g.shift->input_ops()[0] = g.both; }},
        {"shift over other axes",
         [](MomentsGraph& g) { static_cast<TestOp*>(g.shift->input_ops()[1])->set_value_tensor(tf::Tensor::from_doubles(tf::DT_INT32, {1}, {0})); }},
        {"result read before the variance",
         [](MomentsGraph& g) {
             TestOp* early = new_op(g.ctx, "Neg", "early");
             g.ctx.OPS_SEQUENCE.insert(3, early);
             link(g.mean_op, early);
         }},
        {"result is a model output", [](MomentsGraph& g) { g.var_op->set_io_type(IoType::Out); }},
        {"result viewed by a model output",
         [](MomentsGraph& g) {
             TestOp* view = g.add("Identity", "view", {g.mean_op}, *g.mean_op->shape());
             view->reference_register(g.mean_op);
             view->set_io_type(IoType::Out);
         }},
        {"already folded", [](MomentsGraph& g) { g.members[0]->set_prepared(true); }},
    };
    for (const auto& c : spoilt) {
        SCOPED_TRACE(c.what);
        MomentsGraph g({2, 3}, {1}, c.sub_type);
        c.spoil(g);
        EXPECT_EQ(g.material(), std::vector<OpsBase*>{});
    }
}

TEST(MomentsSetup, TakesThePlaceOfTheSubGraph) {
    MomentsGraph g;
    auto* alias_a = new_op(g.ctx, "Reshape", "alias_a");
    auto* alias_b = new_op(g.ctx, "Reshape", "alias_b");
    alias_a->reference_register(g.mean_op);
    alias_b->reference_register(g.mean_op);
    const std::vector<OpsBase*> sub_inputs = g.members[0]->input_ops();
    const size_t var_at = *g.ctx.OPS_SEQUENCE.position(g.var_op);
    g.members[0]->assign_exe_info(ExeInfo::WaitExe);

    auto* merged = g.merged();
    OpsBase* mean_out = merged->expand_mean_op();
    OpsBase* var_out = merged->expand_var_op();
    EXPECT_EQ(merged->type(), "Moments");
    EXPECT_EQ(merged->type_id(), 8002);
    EXPECT_EQ(merged->input_num(), 3);
    EXPECT_EQ(mean_out->name(), "bn/moments/_mean");
    EXPECT_EQ(var_out->name(), "bn/moments/_variance");
    EXPECT_EQ(mean_out->type_id(), 8003);
    EXPECT_EQ(var_out->type_id(), 8004);
    // Placement: directly behind the variance node, the output ops behind it.
    EXPECT_EQ(g.ctx.OPS_SEQUENCE.position(merged), var_at + 1);
    EXPECT_EQ(g.ctx.OPS_SEQUENCE.position(mean_out), var_at + 2);
    EXPECT_EQ(g.ctx.OPS_SEQUENCE.position(var_out), var_at + 3);
    EXPECT_EQ(g.ctx.OPS_SEQUENCE.position(g.both), var_at + 4);
    // Links: the begin op's inputs and the axes; the readers' slots of both results re-pointed,
    // a reader of the mean in two slots in both.
    std::vector<OpsBase*> inputs = sub_inputs;
    inputs.push_back(g.members[3]);
    EXPECT_EQ(merged->input_ops(), inputs);
    EXPECT_EQ(g.members[0]->input_ops(), sub_inputs);
    EXPECT_EQ(merged->output_ops(), (std::vector<OpsBase*>{mean_out, var_out}));
    EXPECT_EQ(g.both->input_ops(), (std::vector<OpsBase*>{mean_out, var_out}));
    EXPECT_EQ(g.twice->input_ops(), (std::vector<OpsBase*>{mean_out, mean_out}));
    EXPECT_EQ(mean_out->input_ops(), std::vector<OpsBase*>{merged});
    EXPECT_EQ(mean_out->output_ops(), (std::vector<OpsBase*>{g.both, g.twice, g.twice}));
    EXPECT_EQ(var_out->output_ops(), std::vector<OpsBase*>{g.both});
    g.mean_op->output_ops().clear();
    EXPECT_EQ(mean_out->output_ops().size(), 3u);
    // The mean node's aliases follow its output op; the variance node had none.
    EXPECT_EQ(mean_out->ops_ref_self(), (std::vector<OpsBase*>{alias_a, alias_b}));
    EXPECT_EQ(alias_a->ref_op(), mean_out);
    EXPECT_TRUE(g.mean_op->ops_ref_self().empty());
    EXPECT_TRUE(var_out->ops_ref_self().empty());
    // Shapes and states.
    EXPECT_EQ(mean_out->shape(), Shape{2});
    EXPECT_EQ(var_out->size(), 2 * g.ctx.settings.FLOAT_SIZE);
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(merged->gen_shape());
        EXPECT_EQ(merged->shape(), Shape{});
        EXPECT_EQ(merged->size(), 0);
    }
    EXPECT_EQ(merged->exe_info(), ExeInfo::WaitExe);
    EXPECT_EQ(mean_out->exe_info(), ExeInfo::Unknown);
    EXPECT_TRUE(merged->need_expand());
    for (int k = 0; k < 2; ++k) EXPECT_EQ(merged->zu_expand_ops(), (std::vector<OpsBase*>{mean_out, var_out}));
    EXPECT_FALSE(merged->need_expand());
}

TEST(MomentsSetup, TheDriversMergeDropsTheAbsorbedOps) {
    Config cfg;
    cfg.set("NRE", "false");
    Config::install(cfg);
    runwright::OpsManager driver;
    driver.start_compile();
    MomentsGraph g(driver.ctx());
    OpsBase* stop = g.members[0]->input_ops()[1];
    OpsBase* indices = g.members[3];
    driver.merge_ops();
    Config::install(Config());

    const std::vector<OpsBase*>& order = driver.ops();
    const auto merged = std::find_if(order.begin(), order.end(), [](const OpsBase* op) { return op->type() == "Moments"; });
    ASSERT_NE(merged, order.end());
    EXPECT_EQ(names_of(order), (std::vector<std::string>{"x", "bn/moments/mean/reduction_indices", "bn/moments/mean",
                                                         "bn/moments/StopGradient",
                                                         "bn/moments/sufficient_statistics/mean_ss/reduction_indices",
                                                         "bn/moments/", "bn/moments/_mean", "bn/moments/_variance",
                                                         "bn/both", "bn/twice"}));
    // The producers feed the merged op once per slot where the absorbed ops stood; the axes
    // stay as its input.
    EXPECT_EQ(g.x->output_ops(), (std::vector<OpsBase*>{g.shift, *merged}));
    EXPECT_EQ(stop->output_ops(), std::vector<OpsBase*>{*merged});
    EXPECT_EQ(indices->output_ops(), std::vector<OpsBase*>{*merged});
    EXPECT_EQ((*merged)->input_ops(), (std::vector<OpsBase*>{g.x, stop, indices}));
    for (const OpsBase* member : g.members) {
        if (member == indices) continue;
        EXPECT_TRUE(member->input_ops().empty() && member->output_ops().empty()) << member->name();
    }
}

TEST(MomentsSetup, OutputOpsAreShapedByTheMergedOp) {
    CompileContext ctx(fixture_settings());
    auto* mean_out = ctx.make<OpsMomentsMean>("m_mean");
    auto* var_out = ctx.make<OpsMomentsVariance>("m_variance");
    EXPECT_EQ(error_of([&] { mean_out->gen_shape(Shape{4}); }), "[BUG] MomentsMean input_ops error!");
    EXPECT_EQ(mean_out->shape(), std::nullopt);
    EXPECT_EQ(mean_out->size(), 0);
    link(new_op(ctx, "Add", "a"), var_out);
    link(new_op(ctx, "Add", "b"), var_out);
    EXPECT_EQ(error_of([&] { var_out->gen_shape(Shape{4}); }), "[BUG] MomentsVariance input_ops error!");

    link(new_op(ctx, "Add", "c"), mean_out);
    const struct {
        Shape shape;
        int64_t size;
    } cases[] = {{{1, 1, 1, 64}, 128}, {{}, 2}, {{3, 0}, 2}};
    for (const auto& c : cases) {
        Shape given = c.shape;
        EXPECT_TRUE(mean_out->gen_shape(given));
        given.push_back(9);
        EXPECT_EQ(mean_out->shape(), c.shape);
        EXPECT_EQ(mean_out->size(), c.size);
        // The driver's own shape pass leaves the shape as the merged op gave it.
        EXPECT_TRUE(mean_out->gen_shape());
        EXPECT_EQ(mean_out->shape(), c.shape);
    }
    mean_out->write_op_cmd(false);
    EXPECT_TRUE(ctx.image.command_image().empty());
}

TEST(MomentsPlanner, SimplifyAndStepsOfTheWorkedExamples) {
    using Plan = OpsMoments::CalcShape;
    const struct {
        Shape shape;
        std::vector<int64_t> axes;
        Shape data_shape;
        std::vector<int64_t> indices;
    } simplified[] = {
        {{2, 3, 4, 5, 6}, {1, 2, 4}, {2, 12, 5, 6}, {1, 3}},
        {{2, 3, 4}, {2, 0, 1, 1}, {24}, {0}},
        {{4, 5}, {0}, {4, 5}, {0}},
        {{4, 5}, {1}, {4, 5}, {1}},
        {{8, 1, 3}, {1}, {8, 1, 3}, {1}},
        {{2, 3}, {-1, 5}, {6}, {}},
        {{2, 3, 4}, {}, {24}, {}},
        {{}, {0}, {}, {}},
    };
    for (const auto& c : simplified) {
        SCOPED_TRACE(shape_text(c.shape));
        EXPECT_EQ(OpsMoments::simplify(c.shape, c.axes), std::make_pair(c.data_shape, c.indices));
    }
    const Plan unsupported{};
    const struct {
        Shape shape;
        std::vector<int64_t> indices;
        Plan plan;
    } steps[] = {
        {{24}, {0}, {Shape{1}, {}, 1, 24, 1, 1, 1}},
        {{4, 5}, {0}, {Shape{1, 5}, {}, 5, 4, 5, 1, 1}},
        {{2, 6, 3, L}, {1, 3}, {Shape{2, 1, 3, 1}, {}, 3 * L, 12, 3, 2, 1}},
        {{2, L + 1, 3, 4}, {1, 3}, {Shape{2, 1, 3, 1}, {}, 12, 2 * (L + 1), 3, 2, 1}},
        {{2, L + 1, 3, L + 1}, {1, 3}, {Shape{2, L + 1, 3, 1}, {1}, 1, 6 * (L + 1) * (L + 1), 1, 6 * (L + 1), 0}},
        {{2, L + 1, 3, 1}, {1}, unsupported},
        {{8, L + 1, 3}, {1}, unsupported},
        {{8, L + 1, 1}, {1}, {Shape{8, 1, 1}, {}, 1, 8 * (L + 1), 1, 8, 1}},
        // Three outer axes of [N, H, W, C]: within the limit, or C = 1; the last axis alone.
        {{L, 8}, {0}, {Shape{1, 8}, {}, 8, L, 8, 1, 1}},
        {{L + 1, 8}, {0}, unsupported},
        {{L + 1, 1}, {0}, {Shape{1, 1}, {}, 1, L + 1, 1, 1, 1}},
        {{100, 7}, {1}, {Shape{100, 1}, {}, 1, 700, 1, 100, 1}},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(shape_text(c.shape));
        const Shape shape = c.shape;
        EXPECT_EQ(OpsMoments::get_calc_shape(shape, c.indices), c.plan);
        EXPECT_EQ(shape, c.shape);
    }
}

// Runs the multiply, block-mean and subtract commands of `cmds` on memory that holds `inputs`
// (kind -> byte offset -> values); answers `count` elements at `offs` of `kind`.
std::vector<double> run_moments_commands(const std::vector<DecodedCmd>& cmds,
                                         const std::map<int64_t, std::map<int64_t, std::vector<double>>>& inputs,
                                         int64_t kind, int64_t offs, int64_t count, int64_t float_size) {
    std::map<int64_t, std::map<int64_t, double>> memory;  // kind -> element -> value
    for (const auto& [k, blocks] : inputs)
        for (const auto& [at, values] : blocks)
            for (size_t i = 0; i < values.size(); ++i) memory[k][at / float_size + static_cast<int64_t>(i)] = values[i];
    const auto read = [&](int64_t k, int64_t element) {
        const auto it = memory[k].find(element);
        if (it == memory[k].end()) throw std::runtime_error(fmt::format("read of unwritten element {} of kind {}", element, k));
        return it->second;
    };
    const auto where = [&](const DecodedCmd& c, const std::string& name) {
        return std::pair<int64_t, int64_t>{c.field(name + "_kind"), c.field(name + "_offs") / float_size};
    };
    for (const DecodedCmd& c : cmds) {
        if (c.name == "mean") {
            const auto [sk, so] = where(c, "src");
            const auto [dk, dof] = where(c, "dst");
            const int64_t rows = c.field("src_rows"), cols = c.field("src_cols");
            const int64_t out_rows = c.field("dst_rows"), out_cols = c.field("dst_cols");
            const int64_t bh = rows / out_rows, bw = cols / out_cols;
            for (int64_t r = 0; r < out_rows; ++r)
                for (int64_t q = 0; q < out_cols; ++q) {
                    double sum = 0;
                    for (int64_t y = 0; y < bh; ++y)
                        for (int64_t x = 0; x < bw; ++x) sum += read(sk, so + (r * bh + y) * cols + q * bw + x);
                    memory[dk][dof + r * out_cols + q] = sum / static_cast<double>(bh * bw);
                }
            continue;
        }
        const auto [ak, ao] = where(c, "a");
        const auto [bk, bo] = where(c, "b");
        const auto [ok, oo] = where(c, "out");
        for (int64_t i = 0; i < c.field("a_count"); ++i)
            memory[ok][oo + i] = c.name == "mul" ? read(ak, ao + i) * read(bk, bo + i) : read(ak, ao + i) - read(bk, bo + i);
    }
    std::vector<double> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(read(kind, offs / float_size + i));
    return out;
}

// A merged op over data of `data` reduced over `axes`, its inputs placed: the data in the input
// area at 0, its mean in the common area at 0.
struct EmittedMoments {
    EmittedMoments(const Shape& data, const std::vector<double>& axes) : g(data, axes) {
        op = g.merged();
        g.shift->set_cpu_type(CPU_COMMON_ADDR);
        g.shift->addr_para().record(0, -1, -1, g.shift->size(), 0, 0);
        g.ctx.addr.assign_size({.CPU_COMMON_SIZE = g.shift->size(), .CPU_COMMON_OFFS = 0});
        // The merged op reads the shift through the stop-gradient, which passes it on.
        OpsBase* stop = op->input_ops()[1];
        stop->addr_para().set_cpu_type(CPU_COMMON_ADDR);
        stop->addr_para().record(0, -1, -1, g.shift->size(), 0, 0);
        op->confirm_cpu_addr_type();
    }
    std::vector<DecodedCmd> emit(bool need_append = true) {
        op->write_op_cmd(need_append);
        return decode_commands(g.ctx.image.command_image());
    }
    MomentsGraph g;
    OpsMoments* op;
};

TEST(MomentsEmission, CommandsOfTheWorkedExamples) {
    const int64_t F = 2;
    {
        // [2, 3] over [1]: square, one mean step, squared mean, subtraction.
        EmittedMoments m({2, 3}, {1});
        const auto cmds = m.emit(false);
        ASSERT_EQ(cmds.size(), 4u);
        const AddrPara& own = m.op->addr_para();
        const int64_t c0 = own.common_offs;
        EXPECT_EQ(own.npu_offs, 0);
        const auto vector_of = [](const DecodedCmd& c, const char* which) {
            const std::string w = which;
            return std::vector<int64_t>{c.field(w + "_kind"), c.field(w + "_offs"), c.field(w + "_count")};
        };
        EXPECT_EQ(cmds[0].name, "mul");
        EXPECT_EQ(vector_of(cmds[0], "a"), (std::vector<int64_t>{CPU_IN_ADDR, 0, 6}));
        EXPECT_EQ(vector_of(cmds[0], "b"), (std::vector<int64_t>{CPU_IN_ADDR, 0, 6}));
        EXPECT_EQ(vector_of(cmds[0], "out"), (std::vector<int64_t>{CPU_COMMON_ADDR, c0, 6}));
        EXPECT_EQ(cmds[1].name, "mean");
        EXPECT_EQ((std::vector<int64_t>{cmds[1].field("src_offs"), cmds[1].field("src_rows"), cmds[1].field("src_cols"),
                                        cmds[1].field("dst_offs"), cmds[1].field("dst_rows"), cmds[1].field("dst_cols")}),
                  (std::vector<int64_t>{c0, 6, 1, c0 + 6 * F, 2, 1}));
        EXPECT_EQ(cmds[2].name, "mul");
        EXPECT_EQ(vector_of(cmds[2], "a"), (std::vector<int64_t>{CPU_COMMON_ADDR, 0, 2}));
        EXPECT_EQ(vector_of(cmds[2], "out"), (std::vector<int64_t>{CPU_COMMON_ADDR, c0 + 8 * F, 2}));
        EXPECT_EQ(cmds[3].name, "sub");
        EXPECT_EQ(vector_of(cmds[3], "a"), (std::vector<int64_t>{CPU_COMMON_ADDR, c0 + 6 * F, 2}));
        EXPECT_EQ(vector_of(cmds[3], "b"), (std::vector<int64_t>{CPU_COMMON_ADDR, c0 + 8 * F, 2}));
        EXPECT_EQ(vector_of(cmds[3], "out"), (std::vector<int64_t>{CPU_COMMON_ADDR, own.cpu_offs, 2}));
        // One chain, each command where the one before ended.
        for (size_t k = 0; k + 1 < cmds.size(); ++k) EXPECT_EQ(cmds[k].field("next_cmd_offs"), uint32_t(cmds[k + 1].offset));
        EXPECT_EQ(own.common_size, 10 * F);
        EXPECT_EQ(own.cpu_size, 2 * F);
        EXPECT_EQ(own.npu_size, static_cast<int64_t>(m.g.ctx.image.command_image().size() * 4));
        // The booked block holds the scratch and, behind it, the variance.
        EXPECT_EQ(own.cpu_offs, c0 + 10 * F);
        EXPECT_GE(m.g.ctx.addr.get_all_addr().CPU_COMMON_OFFS, own.cpu_offs + 2 * F);
        // The output ops carry the variance in this op's buffer and the mean in the mean input's.
        const OpsBase& var_out = *m.op->expand_var_op();
        const OpsBase& mean_out = *m.op->expand_mean_op();
        EXPECT_EQ(addr_record(var_out), (std::vector<int64_t>{own.cpu_type, own.cpu_offs, c0, -1, 2 * F, 10 * F, 0}));
        EXPECT_EQ(addr_record(mean_out), (std::vector<int64_t>{CPU_COMMON_ADDR, 0, -1, -1, 2 * F, 0, 0}));
        EXPECT_EQ(mean_out.ref_op(), m.op->input_ops()[1]);
    }
    {
        // [4, 3, L + 1] over [0, 2]: two mean steps.
        EmittedMoments m({4, 3, L + 1}, {0, 2});
        const auto cmds = m.emit();
        std::vector<std::string> names;
        for (const auto& c : cmds) names.emplace_back(c.name);
        EXPECT_EQ(names, (std::vector<std::string>{"mul", "mean", "mean", "mul", "sub"}));
        const int64_t c0 = m.op->addr_para().common_offs, N = 12 * (L + 1);
        EXPECT_EQ((std::vector<int64_t>{cmds[1].field("src_rows"), cmds[1].field("src_cols"), cmds[1].field("dst_offs"),
                                        cmds[1].field("dst_rows"), cmds[1].field("dst_cols")}),
                  (std::vector<int64_t>{N, 1, c0 + N * F, 12, 1}));
        EXPECT_EQ((std::vector<int64_t>{cmds[2].field("src_offs"), cmds[2].field("src_rows"), cmds[2].field("src_cols"),
                                        cmds[2].field("dst_offs"), cmds[2].field("dst_rows"), cmds[2].field("dst_cols")}),
                  (std::vector<int64_t>{c0 + N * F, 4, 3, c0 + N * F + 12 * F, 1, 3}));
        EXPECT_EQ(cmds[3].field("out_offs"), uint32_t(c0 + N * F + 15 * F));
        EXPECT_EQ(cmds[4].field("a_offs"), uint32_t(c0 + N * F + 12 * F));
        EXPECT_EQ(m.op->addr_para().common_size, (N + 18) * F);
    }
}

TEST(MomentsEmission, OnlyTheFirstCommandTakesTheCallersAppendFlag) {
    for (const bool need_append : {true, false}) {
        SCOPED_TRACE(need_append);
        EmittedMoments m({2, 3}, {1});
        // A command the op's tail already names: the first command links to it only when asked.
        int32_t& tail = m.op->tail_cmd_offset();
        const int64_t bytes = m.g.ctx.image.zudnn_mcu(20, CmdContent{0, 0, &tail}, 0);
        memplan::SizeMap booked;
        booked.NPU_SIZE = bytes;
        m.g.ctx.addr.assign_size(booked);
        const auto cmds = m.emit(need_append);
        ASSERT_EQ(cmds.size(), 5u);
        EXPECT_EQ(cmds[0].field("next_cmd_offs"), need_append ? uint32_t(cmds[1].offset) : 0xFFFFFFFFu);
        for (size_t k = 1; k + 1 < cmds.size(); ++k) EXPECT_EQ(cmds[k].field("next_cmd_offs"), uint32_t(cmds[k + 1].offset));
    }
}

TEST(MomentsEmission, CommandsComputeTheVariance) {
    const struct {
        Shape data;
        std::vector<double> axes;
    } cases[] = {{{2, 3}, {1}}, {{4, 3, L + 1}, {0, 2}}, {{2, 5, 3, 4}, {0, 1, 2}}, {{3, 4, 5}, {-1}}, {{6, 2, 70}, {1, 2}}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> dist(-3.0, 3.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data));
        EmittedMoments m(c.data, c.axes);
        const auto cmds = m.emit();
        std::vector<double> x;
        for (int64_t i = 0; i < tf::num_elements(c.data); ++i) x.push_back(dist(rng));
        const std::vector<int64_t> axes = opkit::reduce_axes("m", c.axes, c.data);
        const tf::Tensor data = tf::Tensor::from_doubles(tf::DT_DOUBLE, c.data, x);
        const std::vector<double> mean = opkit::reduce_fold("Mean", data, axes).to_doubles();
        std::vector<double> squares;
        for (double v : x) squares.push_back(v * v);
        const std::vector<double> mean_of_squares =
            opkit::reduce_fold("Mean", tf::Tensor::from_doubles(tf::DT_DOUBLE, c.data, squares), axes).to_doubles();
        const AddrPara& var = m.op->expand_var_op()->addr_para();
        const std::vector<double> got = run_moments_commands(
            cmds, {{CPU_IN_ADDR, {{0, x}}}, {CPU_COMMON_ADDR, {{0, mean}}}}, var.cpu_type, var.cpu_offs,
            static_cast<int64_t>(mean.size()), 2);
        ASSERT_EQ(got.size(), mean.size());
        for (size_t i = 0; i < mean.size(); ++i) EXPECT_NEAR(got[i], mean_of_squares[i] - mean[i] * mean[i], 1e-9) << i;
    }
}

TEST(MomentsEmission, RefusalsComeBeforeAnyCommand) {
    const struct {
        Shape data;
        std::vector<double> axes;
        std::string message;
    } cases[] = {
        {{2, 3}, {}, "[ERROR] bn/moments/ Moments over no axis: the reduction indices "
                     "bn/moments/sufficient_statistics/mean_ss/reduction_indices are empty"},
        {{8, L + 1, 3}, {1}, "[ERROR] bn/moments/ Reduce shape not supported. [8, 65, 3] to []"},
        {{2, 0, 3}, {1}, "[ERROR] bn/moments/ Moments input [2, 0, 3] has a dimension of size 0"},
        {{2, 3}, {2}, "[ERROR] bn/moments/ Reduce axis 2 is out of range for input shape [2, 3]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Sub-graphs that do not qualify are set up by hand: the merged op refuses them itself.
        MomentsGraph g(c.data, {1});
        auto* op = g.merged();
        OpsBase* indices = op->input_ops()[2];
        static_cast<TestOp*>(indices)->set_value_tensor(
            tf::Tensor::from_doubles(tf::DT_INT32, {int64_t(c.axes.size())}, c.axes));
        op->confirm_cpu_addr_type();
        EXPECT_EQ(error_of([&] { op->write_op_cmd(true); }), c.message);
        EXPECT_TRUE(g.ctx.image.command_image().empty());
        EXPECT_EQ(op->addr_para().npu_offs, -1);
    }
}

}  // namespace
}  // namespace velkor::v100::blendkit
