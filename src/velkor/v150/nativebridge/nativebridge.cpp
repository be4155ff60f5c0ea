#include "velkor/v150/nativebridge.h"

#include "libvelkor.h"

namespace velkor::v150::nativebridge {

CTYPES_INT zudnn_float_32_to_16(const CTYPES_UINT* input, uint16_t* output, CTYPES_INT count, CTYPES_INT exp_bits) {
    return zudnn_para_32_to_16(input, output, count, exp_bits);
}
CTYPES_INT zudnn_float_16_to_32(const uint16_t* input, CTYPES_UINT* output, CTYPES_INT count, CTYPES_INT exp_bits) {
    return zudnn_para_16_to_32(input, output, count, exp_bits);
}
uint16_t zudnn_fp16_add(uint16_t a, uint16_t b) { return half_float16_add(a, b); }
uint16_t zudnn_fp16_sub(uint16_t a, uint16_t b) { return half_float16_sub(a, b); }
uint16_t zudnn_fp16_mul(uint16_t a, uint16_t b) { return half_float16_mul(a, b); }
uint16_t zudnn_fp16_div(uint16_t a, uint16_t b) { return half_float16_div(a, b); }

}  // namespace velkor::v150::nativebridge
