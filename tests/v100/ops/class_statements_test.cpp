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

    // The per-output op of a split, and the squeeze view: own steps, the alias's size.
    EXPECT_REACHES(OpsSplit_1, gen_shape, OpsSplit_1);
    EXPECT_REACHES(OpsSplit_1, prepare_content, OpsSplit_1);
    EXPECT_REACHES(OpsSplit_1, _calc_common_addr, OpsSplit_1);
    EXPECT_REACHES(OpsSplit_1, size, OpsRefBase);
    EXPECT_REACHES(OpsSplit_1, zu_expand_ops, OpsBase);
    EXPECT_REACHES(OpsSqueeze, _parse_attrs, OpsSqueeze);
    EXPECT_REACHES(OpsSqueeze, gen_shape, OpsSqueeze);
    EXPECT_REACHES(OpsSqueeze, _calc_prepared_addr, OpsSqueeze);
    EXPECT_REACHES(OpsSqueeze, size, OpsRefBase);
    EXPECT_REACHES(OpsSqueeze, write_op_cmd, OpsBase);
    EXPECT_REACHES(OpsReshape, size, OpsReshape);

    // The conversion helpers are no convolutions or pools.
    static_assert(std::is_base_of_v<OpsNCHW2NHWC, OpsConv2D_1> && !std::is_base_of_v<OpsConv2DBase, OpsConv2D_1>);
    static_assert(std::is_base_of_v<OpsNCHW2NHWC, OpsMaxPool_1> && !std::is_base_of_v<OpsPoolBase, OpsMaxPool_1>);
    EXPECT_REACHES(OpsAvgPool_1, gen_shape, OpsNCHW2NHWC);
}

TEST(ClassStatements, ClassConstants) {
    EXPECT_EQ(OpsSoftmaxAndLogBefore::SOFTMAX_UP_LIMIT, 11.0);
    EXPECT_EQ(OpsSoftmaxAndLogMcu::BIAS_NUM, 9.0);
    EXPECT_EQ(OpsConv2DBase::DEFAULT_DILATION, (std::array<int64_t, 2>{1, 1}));
    static_assert(OpsSoftmaxAndLog::FITTINT_MAP.para_len == 12 && OpsSoftmaxAndLog::FITTINT_MAP.span[3] == 11);
}

}  // namespace
}  // namespace velkor::v100::ops
