// The class statements of the v100 op classes: which class's operation a call on an op reaches,
// the bases that make an op one of a family, and the class constants.
#include <type_traits>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/ops.h"

namespace velkor::v100::ops {
namespace {

// The class that declares the member a pointer to member points to.
template <class T>
struct DeclaringClass;
template <class C, class M>
struct DeclaringClass<M C::*> {
    using type = C;
};

// A call of `op` on a `Class` reaches the operation that `Owner` declares: name lookup finds it
// there, and for a virtual operation that is the final overrider of a `Class` object.
#define EXPECT_REACHES(Class, op, Owner)                                                           \
    static_assert(std::is_same_v<DeclaringClass<decltype(&Class::op)>::type, Owner>, #Class "::" #op \
                  " reaches " #Owner "'s")

TEST(ClassStatements, EachCallReachesTheOperationOfItsClass) {
    // Division: OpsMcuTwoInputs first, OpsArith's arithmetic by convolution as shared functions
    // it calls on itself; RealDiv adds only its constructor.
    EXPECT_REACHES(OpsDiv, prepare_content, OpsMcuTwoInputs);
    EXPECT_REACHES(OpsDiv, gen_shape, OpsDiv);
    EXPECT_REACHES(OpsDiv, _calc_common_addr, OpsDiv);
    EXPECT_REACHES(OpsDiv, remove_unused_ops, OpsDiv);
    EXPECT_REACHES(OpsDiv, zu_expand_ops, OpsDiv);
    EXPECT_REACHES(OpsDiv, set_next_exec_addr, OpsBase);
    EXPECT_REACHES(OpsRealDiv, prepare_content, OpsMcuTwoInputs);
    EXPECT_REACHES(OpsRealDiv, gen_shape, OpsDiv);
    EXPECT_REACHES(OpsRealDiv, zu_expand_ops, OpsDiv);
    EXPECT_REACHES(OpsRealDiv, value, OpsBase);
    static_assert(std::is_invocable_v<decltype(&OpsArith::_optimize_by_conv), OpsDiv&>);
    static_assert(std::is_invocable_v<decltype(&OpsArith::_calc_by_conv), OpsRealDiv&, bool>);
    static_assert(std::is_invocable_v<decltype(&OpsArith::_get_conv_para_list), OpsDiv&>);
    static_assert(!std::is_base_of_v<OpsArith, OpsDiv> && std::is_base_of_v<OpsMcuTwoInputs, OpsRealDiv>);

    // Convolution plus add: its own six, the convolution base's, the padded copy of OpsPadBase.
    EXPECT_REACHES(OpsConv2DAdd, gen_shape, OpsConv2DAdd);
    EXPECT_REACHES(OpsConv2DAdd, prepare_content, OpsConv2DAdd);
    EXPECT_REACHES(OpsConv2DAdd, _calc_common_addr, OpsConv2DAdd);
    static_assert(requires(OpsConv2DAdd& op, OpsBase* conv, OpsBase* add) { op.insert(conv, add); });
    static_assert(requires(OpsConv2DAdd& op, std::vector<OpsBase*> material) {
        op.init(material, nullptr, Position::After);
    });
    EXPECT_REACHES(OpsConv2DAdd, _parse_attrs, OpsConv2DBase);
    EXPECT_REACHES(OpsConv2DAdd, is_optimized_by_fc, OpsConv2DBase);
    EXPECT_REACHES(OpsConv2DAdd, zu_expand_ops, OpsConv2DBase);
    EXPECT_REACHES(OpsConv2DAdd, _calc_conv2d_1x1, OpsConv2DBase);
    EXPECT_REACHES(OpsConv2DAdd, filter_transfer, OpsConv2DBase);
    EXPECT_REACHES(OpsConv2DAdd, padding_optimize, OpsConv2DBase);
    EXPECT_REACHES(OpsConv2DAdd, _padding_copy, OpsPadBase);
    EXPECT_REACHES(OpsConv2DAdd, fill_vacancy_data, OpsBase);
    static_assert(std::is_base_of_v<OpsConv2D, OpsConv2DAdd> && std::is_base_of_v<OpsPadBase, OpsConv2DAdd>);

    // A loop frame's entry: an alias through OpsIdentity and OpsRefSkipBase.
    EXPECT_REACHES(OpsEnter, gen_shape, OpsRefSkipBase);
    EXPECT_REACHES(OpsEnter, prepare_content, OpsRefSkipBase);
    EXPECT_REACHES(OpsEnter, _calc_prepared_addr, OpsRefSkipBase);
    EXPECT_REACHES(OpsEnter, _calc_common_addr, OpsRefSkipBase);
    EXPECT_REACHES(OpsEnter, content_prepared, OpsRefBase);
    EXPECT_REACHES(OpsEnter, value, OpsRefBase);
    EXPECT_REACHES(OpsEnter, hard_value, OpsRefBase);
    EXPECT_REACHES(OpsEnter, shape, OpsRefBase);
    EXPECT_REACHES(OpsEnter, size, OpsRefBase);
    EXPECT_REACHES(OpsEnter, _calc_mcu_addr, OpsRefBase);
    EXPECT_REACHES(OpsEnter, extra_attr, OpsRefBase);
    EXPECT_REACHES(OpsEnter, do_extra_func, OpsRefBase);
    EXPECT_REACHES(OpsEnter, analyze_cmd_level, OpsBase);
    EXPECT_REACHES(OpsExit, set_exe_info, OpsExit);
    EXPECT_REACHES(OpsStopGradient, set_exe_info, OpsBase);

    // The per-output op of a split: own steps, the alias's size. The views: the steps of the
    // view base, which answers the referenced op's size.
    EXPECT_REACHES(OpsSplit_1, gen_shape, OpsSplit_1);
    EXPECT_REACHES(OpsSplit_1, prepare_content, OpsSplit_1);
    EXPECT_REACHES(OpsSplit_1, _calc_common_addr, OpsSplit_1);
    EXPECT_REACHES(OpsSplit_1, size, OpsRefBase);
    EXPECT_REACHES(OpsSplit_1, zu_expand_ops, OpsBase);
    EXPECT_REACHES(OpsSqueeze, _parse_attrs, OpsSqueeze);
    EXPECT_REACHES(OpsSqueeze, gen_shape, OpsViewBase);
    EXPECT_REACHES(OpsSqueeze, _calc_prepared_addr, OpsViewBase);
    EXPECT_REACHES(OpsSqueeze, size, OpsViewBase);
    EXPECT_REACHES(OpsSqueeze, write_op_cmd, OpsBase);
    EXPECT_REACHES(OpsReshape, size, OpsViewBase);
    EXPECT_REACHES(OpsExpandDims, prepare_content, OpsViewBase);
    static_assert(std::is_base_of_v<OpsRefBase, OpsViewBase>);

    // The conversion helpers are no convolutions or pools.
    static_assert(std::is_base_of_v<OpsNCHW2NHWC, OpsConv2D_1> && !std::is_base_of_v<OpsConv2DBase, OpsConv2D_1>);
    static_assert(std::is_base_of_v<OpsNCHW2NHWC, OpsMaxPool_1> && !std::is_base_of_v<OpsPoolBase, OpsMaxPool_1>);
    EXPECT_REACHES(OpsAvgPool_1, gen_shape, OpsNCHW2NHWC);
}

// The names the op classes use from the modules below them resolve in the op layer: the 35
// native builders, the 11 records handed to them, 18 constants and 4 numeric helpers.
TEST(ClassStatements, NamesTheOpClassesUse) {
#define BUILDER(name) static_assert(std::is_member_function_pointer_v<decltype(&NativeImage::name)>, #name);
    BUILDER(zudnn_add) BUILDER(zudnn_arith_by_conv) BUILDER(zudnn_broadcast) BUILDER(zudnn_cmd_fill_vacancy_data)
    BUILDER(zudnn_cmd_get_vacancy_info) BUILDER(zudnn_cmd_has_maclaurin_para) BUILDER(zudnn_cmd_update_next_cmd_offset)
    BUILDER(zudnn_const) BUILDER(zudnn_conv2d) BUILDER(zudnn_conv2d_add) BUILDER(zudnn_depthwise_conv2d)
    BUILDER(zudnn_depthwise_conv2d_add) BUILDER(zudnn_divscalar) BUILDER(zudnn_maclaurin) BUILDER(zudnn_matmul)
    BUILDER(zudnn_matmul_add) BUILDER(zudnn_matrix_copy) BUILDER(zudnn_max) BUILDER(zudnn_mcu) BUILDER(zudnn_mean)
    BUILDER(zudnn_min) BUILDER(zudnn_mul) BUILDER(zudnn_one_max) BUILDER(zudnn_onemultipilier) BUILDER(zudnn_pool)
    BUILDER(zudnn_slice) BUILDER(zudnn_square) BUILDER(zudnn_sub) BUILDER(zudnn_subscalar) BUILDER(zudnn_sum)
    BUILDER(zudnn_sumall) BUILDER(zudnn_vector_copy) BUILDER(zudnn_writeop)
#undef BUILDER
    static_assert(std::is_function_v<decltype(NativeImage::zudnn_get_down_sample_cmd_num)>);
    static_assert(std::is_function_v<decltype(zudnn_float_32_to_16)>);
    static_assert(std::is_class_v<CmdContent> && std::is_class_v<CmdVector> && std::is_class_v<CmdMatrix> &&
                  std::is_class_v<CmdTensor> && std::is_class_v<CmdArray4D> && std::is_class_v<CmdCommonOp> &&
                  std::is_class_v<CmdBiasInfo> && std::is_class_v<MaclaurinParaHead> &&
                  std::is_class_v<MaclaurinPara> && std::is_class_v<VacancyInfo> && std::is_class_v<VacancyData>);
    static_assert(MACLARIN_PARA_LEN >= 12 && MACLARIN_SPAN_LEN >= 4 && MAX_INPUT_OPS_NUM == 32);
    static_assert(BATCH_FLAGS_NORMAL != BATCH_FLAGS_NORMAL_ZERO && BATCH_FLAGS_SKIP != BATCH_FLAGS_SKIP_ZERO);
    static_assert(CPU_IN_ADDR != CPU_OUT_ADDR && CPU_COMMON_ADDR != NPU_ADDR && LIMITED_CONV2D_COL_BIAS == 65535 &&
                  LIMITED_DOWN_SAMPLE_UNIT_SIZE == 64 && POOL_AVG != POOL_MAX && EXP_BITS == 5);
    static_assert(std::is_integral_v<CTYPES_INT> && std::is_integral_v<CTYPES_UINT>);
    EXPECT_EQ(get_shape_num({2, 3}), 6);
    EXPECT_TRUE(need_broadcast({3}, {2, 3}));
    EXPECT_EQ(get_broadcast_shape({2, 1}, {3}), (Shape{2, 3}));
    const std::vector<double> one{1.0};
    EXPECT_EQ(float32_to_floattype(one, v180::numkit::Format::Fp16).bytes.size(), 2u);
}

TEST(ClassStatements, ClassConstants) {
    EXPECT_EQ(OpsSoftmaxAndLogBefore::SOFTMAX_UP_LIMIT, 11.0);
    EXPECT_EQ(OpsSoftmaxAndLogMcu::BIAS_NUM, 9.0);
    EXPECT_EQ(OpsConv2DBase::DEFAULT_DILATION, (std::array<int64_t, 2>{1, 1}));
    static_assert(OpsSoftmaxAndLog::FITTINT_MAP.para_len == 12 && OpsSoftmaxAndLog::FITTINT_MAP.span[3] == 11);
}

#undef EXPECT_REACHES

}  // namespace
}  // namespace velkor::v100::ops
