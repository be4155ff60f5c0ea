// Padded copies: each plane of an NCHW input into a plane grown by the pads.
#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

int64_t OpsPadBase::_padding_copy(const AddrDict& addr_dict, int64_t npu_offs, const Shape& input_shape,
                                  bool need_append) {
    if (input_shape.size() < 4) bug("{}: _padding_copy of the rank-{} shape {}", name_, input_shape.size(), shape_text(input_shape));
    const int64_t batch = input_shape[0], in_channel = input_shape[1];
    const int64_t cp_in_height = input_shape[2], cp_in_width = input_shape[3];
    const int64_t cp_out_height = cp_in_height + pad_top_ + pad_bottom_;
    const int64_t cp_out_width = cp_in_width + pad_left_ + pad_right_;
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    int64_t npu_size = 0;
    bool append = need_append;
    for (int64_t i = 0; i < batch; ++i) {
        for (int64_t j = 0; j < in_channel; ++j) {
            const int64_t p = i * in_channel + j;
            const nativebridge::CmdMatrix src{addr_dict.INPUT_ADDR_TYPE,
                                              addr_dict.INPUT_ADDR + p * cp_in_height * cp_in_width * float_size,
                                              cp_in_height, cp_in_width, nullptr};
            const nativebridge::CmdMatrix dst{addr_dict.OUTPUT_ADDR_TYPE,
                                              addr_dict.OUTPUT_ADDR + p * cp_out_height * cp_out_width * float_size,
                                              cp_out_height, cp_out_width, nullptr};
            npu_size += image().zudnn_matrix_copy(src, dst, pad_top_, pad_left_,
                                                  {npu_offs + npu_size, append, &tail_cmd_offset_});
            append = true;
        }
    }
    return npu_size;
}

}  // namespace velkor::v100::ops
