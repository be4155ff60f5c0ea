// Tensor arrays: the descriptor and buffer of the array op, the binding of writes and scatters,
// the scatter's helper chain, the read's value copy, and the size, port and gather ops.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::decode_op_info;
using velkor::testing::error_of;

// An array of a constant size, its flow port, and ops a test links to it.
struct ArrayFixture {
    CompileContext ctx;
    TestOp* size = placed_op(ctx, "Const", "n");
    OpsTensorArrayV3* array = ctx.make<OpsTensorArrayV3>("ta");
    OpsTensorArrayV3_1* port = ctx.make<OpsTensorArrayV3_1>("ta:1");

    explicit ArrayFixture(double n, AttrMap attrs = {}) {
        if (attrs.size() != 0) array = ctx.make<OpsTensorArrayV3>("ta2", attrs);
        size->set_float_value({n}, Shape{});
        size->set_prepared(true);
        size->assign_exe_info(ExeInfo::Exe);
        array->gen_op_id(), port->gen_op_id();
        link(size, array), link(array, port);
        array->assign_exe_info(ExeInfo::Exe);
        port->assign_exe_info(ExeInfo::Exe);
    }
    // A run-time op of `shape`.
    TestOp* tensor(const std::string& name, const Shape& shape, Device device = Device::Npu) {
        TestOp* op = placed_op(ctx, "Identity", name, device);
        op->set_shape(shape);
        op->set_size(get_shape_num(shape) * 2);
        op->assign_exe_info(ExeInfo::Exe);
        return op;
    }
    template <class T>
    T* placed(const std::string& name, const std::vector<OpsBase*>& inputs) {
        T* op = ctx.make<T>(name);
        op->gen_op_id();
        for (OpsBase* input : inputs) link(input, op);
        op->assign_exe_info(ExeInfo::Exe);
        return op;
    }
};

TEST(TensorArrayOps, DescriptorShapeAndBuffer) {
    struct Case {
        double n;
        Shape element;
        Shape shape;
        int64_t size_floats;
        std::vector<uint32_t> priv;
    };
    const Case cases[] = {
        {3, {2, 4}, {5}, 25, {2, 4}},
        {0, {3}, {2}, 1, {3}},
        {4, {}, {6}, 5, {}},  // scalar elements
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ArrayFixture f(c.n);
        ASSERT_TRUE(f.array->gen_shape());
        ASSERT_TRUE(f.port->gen_shape());
        EXPECT_EQ(f.array->shape(), c.shape);
        EXPECT_EQ(f.port->shape(), c.shape);
        EXPECT_EQ(f.port->ref_op(), f.array);
        EXPECT_EQ(f.array->size(), 0);
        EXPECT_FALSE(f.array->element_shape());
        f.array->set_element_shape(c.element);

        f.array->confirm_cpu_addr_type();
        f.array->analyze_cmd_level();
        EXPECT_EQ(f.array->cmd_level(), CmdLevel::WriteOpDataAndCmd);
        f.array->write_op_data();
        f.array->write_op_cmd(true);
        EXPECT_EQ(f.array->size(), c.size_floats * 2);
        EXPECT_EQ(f.port->size(), c.size_floats * 2);
        EXPECT_EQ(f.array->priv_attr(), c.priv);
        EXPECT_EQ(f.array->addr_para().cpu_size, c.size_floats * 2);
        EXPECT_EQ(f.ctx.addr.get_all_addr().CPU_COMMON_OFFS, c.size_floats * 2);
        // Only the count is data: n in binary16 at the buffer's start.
        const std::vector<uint8_t>& data = f.ctx.image.data_image();
        const std::vector<double> count{c.n};
        const auto header = nativebridge::float32_to_floattype(count, nativebridge::Format::Fp16);
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data[0], header.bytes[0]);
        EXPECT_EQ(data[1], header.bytes[1]);
        EXPECT_TRUE(f.ctx.image.command_image().empty());

        // The port names the buffer and writes nothing.
        f.port->confirm_cpu_addr_type();
        f.port->write_op_cmd(true);
        EXPECT_EQ(f.port->addr_para().cpu_offs, f.array->addr_para().cpu_offs);
        EXPECT_EQ(f.port->addr_para().cpu_size, c.size_floats * 2);
        EXPECT_EQ(f.port->addr_para().npu_offs, -1);
        EXPECT_EQ(f.port->tail_cmd_offset(), -1);

        // The size folds to the count whatever was written.
        auto* size_op = f.placed<OpsTensorArraySizeV3>("size", {f.array, f.port});
        ASSERT_TRUE(size_op->gen_shape());
        size_op->prepare_content();
        EXPECT_EQ(size_op->shape(), Shape{});
        EXPECT_EQ(size_op->size(), 2);
        EXPECT_EQ(size_op->value()->to_doubles(), std::vector<double>{c.n});
    }
}

TEST(TensorArrayOps, RefusalsNameTheOp) {
    struct Case {
        double n;
        bool dynamic;
        const char* message;
    };
    const Case cases[] = {
        {2.5, false, "[ERROR] ta TensorArrayV3 size 2.5 is not a non-negative integer"},
        {-1, false, "[ERROR] ta TensorArrayV3 size -1 is not a non-negative integer"},
        {3, true, "[ERROR] ta2 TensorArrayV3 dynamic size is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        AttrMap attrs;
        if (c.dynamic) attrs["dynamic_size"].set_b(true);
        ArrayFixture f(c.n, attrs);
        EXPECT_EQ(error_of([&] { f.array->gen_shape(); }), c.message);
    }
    ArrayFixture f(3);
    f.size->set_prepared(false);
    EXPECT_EQ(error_of([&] { f.array->gen_shape(); }), "[ERROR] ta TensorArrayV3 input op0 must be prepared");

    // Nothing wrote before the read, the gather or the data step: no element shape to use.
    f.size->set_prepared(true);
    ASSERT_TRUE(f.array->gen_shape());
    TestOp* index = f.tensor("i", {});
    auto* read = f.placed<OpsTensorArrayReadV3>("read", {f.array, index, f.port});
    f.port->gen_shape();
    EXPECT_EQ(error_of([&] { read->gen_shape(); }),
              "[ERROR] read reads tensor array ta before any write sets its element shape");
    f.array->confirm_cpu_addr_type();
    EXPECT_EQ(error_of([&] { f.array->write_op_data(); }),
              "[ERROR] ta reads tensor array ta before any write sets its element shape");
    read->input_ops().pop_back();
    EXPECT_EQ(error_of([&] { read->gen_shape(); }), "[ERROR] read TensorArrayReadV3 input_ops error!");
}

TEST(TensorArrayOps, IndicesKnownAtCompileTimeNameElementsOfTheArray) {
    struct Case {
        const char* kind;
        std::vector<double> index;  // empty: known at run time only
        const char* message;
    };
    const char* const kAccepted = "(no error)";
    const Case cases[] = {
        {"read", {2}, kAccepted},
        {"read", {3}, "[ERROR] op TensorArrayReadV3 index out of range: 3 is not in [0, 3), the elements of tensor array ta"},
        {"read", {}, kAccepted},
        {"write", {-1}, "[ERROR] op TensorArrayWriteV3 index out of range: -1 is not in [0, 3), the elements of tensor array ta"},
        {"scatter", {2, 0}, kAccepted},
        {"scatter", {0, 3}, "[ERROR] op TensorArrayScatterV3 index out of range: 3 is not in [0, 3), the elements of tensor array ta"},
        {"gather", {1, 7}, "[ERROR] op TensorArrayGatherV3 index out of range: 7 is not in [0, 3), the elements of tensor array ta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.index.size()));
        ArrayFixture f(3);
        ASSERT_TRUE(f.array->gen_shape());
        ASSERT_TRUE(f.port->gen_shape());
        f.array->set_element_shape({2});
        const bool many = std::string(c.kind) == "scatter" || std::string(c.kind) == "gather";
        TestOp* index = f.tensor("i", many ? Shape{2} : Shape{});
        if (!c.index.empty()) {
            index->set_float_value(c.index, many ? Shape{2} : Shape{});
            index->set_prepared(true);
        }
        OpsBase* op = nullptr;
        if (std::string(c.kind) == "read") op = f.placed<OpsTensorArrayReadV3>("op", {f.array, index, f.port});
        if (std::string(c.kind) == "gather") op = f.placed<OpsTensorArrayGatherV3>("op", {f.array, index, f.port});
        if (std::string(c.kind) == "write")
            op = f.placed<OpsTensorArrayWriteV3>("op", {f.array, index, f.tensor("v", {2}), f.port});
        if (std::string(c.kind) == "scatter")
            op = f.placed<OpsTensorArrayScatterV3>("op", {f.array, index, f.tensor("v", {2, 2}), f.port});
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(error_of([&] { op->prepare_content(); }), c.message);
    }
}

TEST(TensorArrayOps, WritesAndScattersBindOneElementShape) {
    struct Case {
        const char* first;  // "write" or "scatter"
        Shape first_value;
        const char* second;
        Shape second_value;
        const char* message;  // "" when the second binds
    };
    const Case cases[] = {
        {"write", {2, 3}, "write", {2, 3}, ""},
        {"write", {2, 3}, "write", {3, 2}, "[ERROR] w2 TensorArray write error: write op with different shape"},
        {"write", {2, 3}, "scatter", {7, 2, 3}, ""},
        {"write", {2, 3}, "scatter", {7, 3}, "[ERROR] w2 TensorArrayScatterV3 error: write op with different shape"},
        // A scalar element is a shape of its own, not "unset".
        {"write", {}, "write", {4}, "[ERROR] w2 TensorArray write error: write op with different shape"},
        {"scatter", {5}, "write", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        ArrayFixture f(8);
        ASSERT_TRUE(f.array->gen_shape());
        ASSERT_TRUE(f.port->gen_shape());
        const auto writer = [&](const char* kind, const std::string& name, const Shape& value, OpsBase* flow) -> OpsBase* {
            TestOp* v = f.tensor(name + "_v", value);
            if (std::string(kind) == "write")
                return f.placed<OpsTensorArrayWriteV3>(name, {f.array, f.tensor(name + "_i", {}), v, flow});
            return f.placed<OpsTensorArrayScatterV3>(name, {f.array, f.tensor(name + "_i", {value.at(0)}), v, flow});
        };
        OpsBase* w1 = writer(c.first, "w1", c.first_value, f.port);
        ASSERT_TRUE(w1->gen_shape());
        EXPECT_EQ(w1->ref_op(), f.array);
        EXPECT_EQ(w1->shape(), f.array->shape());
        OpsBase* w2 = writer(c.second, "w2", c.second_value, w1);
        if (*c.message) {
            EXPECT_EQ(error_of([&] { w2->gen_shape(); }), c.message);
            EXPECT_EQ(w2->ref_op(), nullptr);
        } else {
            EXPECT_TRUE(w2->gen_shape());
            EXPECT_TRUE(w2->gen_shape());  // a second pass registers nothing twice
            EXPECT_EQ(f.array->ops_ref_self(), (std::vector<OpsBase*>{f.port, w1, w2}));
        }
    }

    ArrayFixture f(8);
    f.array->gen_shape(), f.port->gen_shape();
    auto* scatter = f.placed<OpsTensorArrayScatterV3>("s", {f.array, f.tensor("i", {4}), f.tensor("v", {5, 2}), f.port});
    EXPECT_EQ(error_of([&] { scatter->gen_shape(); }), "[ERROR] s TensorArrayScatterV3 input shape is not match");
}

TEST(TensorArrayOps, AScatterExpandsIntoAChainOfRowHelpers) {
    ArrayFixture f(3);
    ASSERT_TRUE(f.array->gen_shape());
    ASSERT_TRUE(f.port->gen_shape());
    TestOp* indices = f.tensor("idx", {3});
    TestOp* value = f.tensor("val", {3, 2, 4});
    value->set_resident(false);
    TestOp* other = f.tensor("other", {});
    link(f.port, other);
    auto* scatter = f.placed<OpsTensorArrayScatterV3>("N", {f.array, indices, value, f.port});
    TestOp* read_after = f.tensor("after", {});
    link(scatter, read_after);
    ASSERT_TRUE(scatter->gen_shape());
    // The array keeps addresses into the value: its block stays for the whole run.
    EXPECT_TRUE(value->resident_mem());
    EXPECT_EQ(f.array->element_shape(), (Shape{2, 4}));

    const std::vector<OpsBase*> helpers = scatter->zu_expand_ops();
    EXPECT_EQ(names_of(helpers), (std::vector<std::string>{"N", "N:1", "N:2"}));
    EXPECT_FALSE(scatter->need_expand());
    const auto& order = f.ctx.OPS_SEQUENCE.ops();
    const auto at = *f.ctx.OPS_SEQUENCE.position(scatter);
    EXPECT_EQ((std::vector<OpsBase*>(order.begin() + at - 3, order.begin() + at)), helpers);
    // The flow runs port, N, N:1, N:2, scatter; the data inputs feed the scatter and every helper.
    EXPECT_EQ(helpers[0]->input_ops(), (std::vector<OpsBase*>{f.array, indices, value, f.port}));
    EXPECT_EQ(helpers[1]->input_ops()[3], helpers[0]);
    EXPECT_EQ(helpers[2]->input_ops()[3], helpers[1]);
    EXPECT_EQ(helpers[0]->output_ops(), std::vector<OpsBase*>{helpers[1]});
    EXPECT_EQ(helpers[2]->output_ops(), std::vector<OpsBase*>{scatter});
    EXPECT_EQ(scatter->input_ops(), (std::vector<OpsBase*>{f.array, indices, value, helpers[2]}));
    EXPECT_EQ(f.port->output_ops(), (std::vector<OpsBase*>{other, helpers[0]}));
    EXPECT_EQ(value->output_ops(), (std::vector<OpsBase*>{scatter, helpers[0], helpers[1], helpers[2]}));
    for (size_t k = 0; k < 3; ++k) {
        auto* helper = static_cast<OpsTensorArrayScatterV3_1*>(helpers[k]);
        EXPECT_EQ(helper->aux(), static_cast<int64_t>(k));
        EXPECT_EQ(helper->shape(), (Shape{2, 4}));
        EXPECT_EQ(helper->priv_attr(), std::vector<uint32_t>{0xFFFFFFFF});
    }

    // Each helper is one MCU command of type 5009 carrying its row; the scatter writes none.
    value->addr_para().record(0, -1, -1, 48, 0, 0);
    for (OpsBase* op : order) op->confirm_cpu_addr_type();
    f.array->write_op_data();
    for (OpsBase* op : helpers) {
        op->analyze_cmd_level();
        op->write_op_cmd(true);
        op->write_op_info();
    }
    scatter->write_op_cmd(true);
    const auto cmds = decode_commands(f.ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 3u);
    for (const auto& cmd : cmds) EXPECT_EQ(cmd.field("type_id"), 5009u);
    const auto records = decode_op_info(f.ctx.image.op_info_image());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].attrs, std::vector<uint32_t>{2});
    EXPECT_EQ(records[2].input_ids.size(), 4u);

    // No rows: nothing to save.
    ArrayFixture g(3);
    g.array->gen_shape(), g.port->gen_shape();
    auto* empty = g.placed<OpsTensorArrayScatterV3>("E", {g.array, g.tensor("i", {0}), g.tensor("v", {0, 2}), g.port});
    ASSERT_TRUE(empty->gen_shape());
    EXPECT_TRUE(empty->zu_expand_ops().empty());
    EXPECT_EQ(empty->input_ops()[3], g.port);
}

TEST(TensorArrayOps, AReadCopiesItsElementForNpuReaders) {
    struct Case {
        const char* what;
        std::vector<Device> consumers;
        bool copy;
    };
    const Case cases[] = {
        {"cpu readers only", {Device::Cpu, Device::Cpu}, false},
        {"one of three on cpu_npu", {Device::Cpu, Device::CpuNpu, Device::Cpu}, true},
        {"one on the npu", {Device::Npu}, true},
        {"no reader", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArrayFixture f(4);
        f.array->gen_shape(), f.port->gen_shape();
        auto* write = f.placed<OpsTensorArrayWriteV3>("w", {f.array, f.tensor("i", {}), f.tensor("v", {1, 6}), f.port});
        ASSERT_TRUE(write->gen_shape());
        auto* read = f.placed<OpsTensorArrayReadV3>("r", {f.array, f.tensor("j", {}), write});
        std::vector<OpsBase*> readers;
        for (size_t k = 0; k < c.consumers.size(); ++k) {
            readers.push_back(f.tensor("c" + std::to_string(k), {1, 6}, c.consumers[k]));
            link(read, readers.back());
        }
        ASSERT_TRUE(read->gen_shape());
        EXPECT_EQ(read->shape(), (Shape{1, 6}));
        EXPECT_EQ(read->size(), 0);
        EXPECT_EQ(read->ref_op(), nullptr);
        const std::vector<OpsBase*> made = read->zu_expand_ops();
        EXPECT_TRUE(read->zu_expand_ops().empty());  // a second run adds no second copy
        if (!c.copy) {
            EXPECT_TRUE(made.empty());
            continue;
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0]->name(), "r(value_copy)");
        EXPECT_EQ(made[0]->shape(), (Shape{1, 6}));
        EXPECT_EQ(made[0]->size(), 12);
        EXPECT_EQ(read->output_ops(), made);
        for (OpsBase* reader : readers) EXPECT_EQ(reader->input_ops(), made);

        // The write shares the array's block and books its command only; so does the read.
        for (OpsBase* op : f.ctx.OPS_SEQUENCE.ops()) op->confirm_cpu_addr_type();
        f.array->write_op_data();
        write->write_op_cmd(true);
        read->write_op_cmd(true);
        EXPECT_EQ(write->addr_para().cpu_offs, f.array->addr_para().cpu_offs);
        EXPECT_EQ(write->addr_para().cpu_size, f.array->addr_para().cpu_size);
        EXPECT_EQ(read->addr_para().cpu_offs, -1);
        const auto cmds = decode_commands(f.ctx.image.command_image());
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].field("type_id"), 55u);
        EXPECT_EQ(cmds[1].field("type_id"), 56u);
    }
}

TEST(TensorArrayOps, AGatherTakesItsIndicesCountAndTheElementShape) {
    struct Case {
        Shape indices, element, shape;
        int64_t size;
    };
    const Case cases[] = {
        {{3}, {2, 3}, {3, 2, 3}, 36},
        {{4}, {}, {4}, 8},
        {{0}, {5}, {0, 5}, 2},  // no element counts as one for the size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shape_text(c.shape));
        ArrayFixture f(4);
        f.array->gen_shape(), f.port->gen_shape();
        f.array->set_element_shape(c.element);
        auto* gather = f.placed<OpsTensorArrayGatherV3>("g", {f.array, f.tensor("i", c.indices), f.port});
        ASSERT_TRUE(gather->gen_shape());
        EXPECT_EQ(gather->shape(), c.shape);
        EXPECT_EQ(gather->size(), c.size);
        gather->prepare_content();
        EXPECT_FALSE(gather->content_prepared());
    }
}

}  // namespace
}  // namespace velkor::v100::ops
