// The binding to the native helper library: six typed entry points for half-precision
// conversion and arithmetic. The library is our own binary16 code, linked in.
#pragma once

#include <cstdint>

namespace velkor::v150::nativebridge {

// Element types of the buffers exchanged with the library.
using CTYPES_INT = int32_t;
using CTYPES_UINT = uint32_t;

// binary32 encodings -> binary16 encodings, `count` elements; returns a status the callers ignore.
CTYPES_INT zudnn_float_32_to_16(const CTYPES_UINT* input, uint16_t* output, CTYPES_INT count, CTYPES_INT exp_bits);
// binary16 encodings -> binary32 encodings.
CTYPES_INT zudnn_float_16_to_32(const uint16_t* input, CTYPES_UINT* output, CTYPES_INT count, CTYPES_INT exp_bits);

// Half-precision arithmetic; the first argument is the left operand.
uint16_t zudnn_fp16_add(uint16_t a, uint16_t b);
uint16_t zudnn_fp16_sub(uint16_t a, uint16_t b);
uint16_t zudnn_fp16_mul(uint16_t a, uint16_t b);
uint16_t zudnn_fp16_div(uint16_t a, uint16_t b);

}  // namespace velkor::v150::nativebridge
