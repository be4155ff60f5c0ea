// The op dump as golden text: a full block and an empty one, and the forms of a value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;

TEST(OpDump, GoldenBlocks) {
    CompileContext ctx;
    TestOp* in = placed_op(ctx, "Placeholder", "in");
    TestOp* weights = placed_op(ctx, "Const", "weights");
    TestRefOp* fc = placed_op<TestRefOp>(ctx, "MatMul", "fc/MatMul");
    TestOp* out = placed_op(ctx, "Relu", "out");
    TestOp* lonely = placed_op(ctx, "TensorArrayScatterV3", "lonely", Device::CpuNpuCpu);
    link(in, fc), link(weights, fc), link(fc, out);
    fc->reference_register(weights);
    fc->set_float_value({1.0, 2.5, -3.0, 4.0, 5.0, 6.0});
    fc->set_shape(Shape{1, 28, 28, 16});
    fc->assign_exe_info(ExeInfo::Exe);
    fc->set_priv_attr({1, 32, 255});
    fc->set_extra_info("note");
    fc->set_cpu_type(CPU_COMMON_ADDR);
    fc->addr_para().record(64, -1, 16, 12, 0, 16);
    fc->tail_cmd_offset() = 16;
    lonely->set_io_type(IoType::FakeOut);

    EXPECT_EQ(fc->str() + lonely->str(),
              "========================================================================\n"
              "name: 2    fc/MatMul\n"
              "type: 19   MatMul       io_type:          exe: exe      prepared: False res_mem: True\n"
              "shape: [1, 28, 28, 16]  device: npu       value: [1.0, 2.5, -3.0, 4.0, 5.0, '...']\n"
              "ref_op: weights 1\n"
              "input:\n"
              "      0    in\n"
              "      1    weights\n"
              "output:\n"
              "      3    out\n"
              "attr: 0x1, 0x20, 0xff, \n"
              "extra_info: note\n"
              "cpu_offs:  0x40           common_offs:  0x-1           npu_offs:  0x10      \n"
              "cpu_size:  0xc            common_size:  0x0            npu_size:  0x10      \n"
              "cpu_type:    3            tail_offset:  0x10           next_npu:  0x-1      \n"
              "exp_offs:  0x-1           expand_size:  0x-1      \n"
              "========================================================================\n"
              "========================================================================\n"
              "name: 4    lonely\n"
              "type: 57   TensorArrayScatterV3 io_type: fake_out exe: unknown  prepared: False res_mem: True\n"
              "shape: None             device: cpu_npu_cpu value: None\n"
              "input:\n"
              "output:\n"
              "cpu_offs:  0x-1           common_offs:  0x-1           npu_offs:  0x-1      \n"
              "cpu_size:  0x0            common_size:  0x0            npu_size:  0x0       \n"
              "cpu_type:    0            tail_offset:  0x-1           next_npu:  0x-1      \n"
              "exp_offs:  0x-1           expand_size:  0x-1      \n"
              "========================================================================\n");

    // Not in the op order: no dump.
    TestOp* loose = new_op(ctx, "Relu", "loose");
    EXPECT_EQ(velkor::testing::error_of([&] { loose->str(); }), "[BUG] loose is not in the op order");
}

TEST(OpDump, ValueForms) {
    const struct {
        tf::Tensor value;
        std::string text;
    } cases[] = {
        {tf::Tensor::from_doubles(tf::DT_FLOAT, {5}, {1, 2, 3, 4, 0.5}), "[1.0, 2.0, 3.0, 4.0, 0.5]"},
        {tf::Tensor(tf::DT_FLOAT, {0}), "[]"},
        {tf::Tensor::from_doubles(tf::DT_FLOAT, {2, 3}, {1, 2, 3, 4, 5, 6}), "[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]"},
        {tf::Tensor::from_doubles(tf::DT_FLOAT, {7, 1}, {1, 2, 3, 4, 5, 6, 7}),
         "[[1.0], [2.0], [3.0], [4.0], [5.0], '...']"},
        {tf::Tensor::from_int64s(tf::DT_INT32, {2}, {-1, 7}), "[-1, 7]"},
        {tf::Tensor::from_int64s(tf::DT_BOOL, {2}, {1, 0}), "[True, False]"},
        {tf::Tensor::from_doubles(tf::DT_FLOAT, {}, {1e-05}), "1e-05"},
    };
    CompileContext ctx;
    TestOp* op = placed_op(ctx, "Const", "k");
    for (const auto& [value, text] : cases) {
        op->set_value_tensor(value);
        const std::string dump = op->str();
        const size_t at = dump.find(" value: ") + 8;
        EXPECT_EQ(dump.substr(at, dump.find('\n', at) - at), text);
    }
}

}  // namespace
}  // namespace velkor::v100::ops
