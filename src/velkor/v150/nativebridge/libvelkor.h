// The native helper library's own symbols (private to the binding).
#pragma once

#include <cstdint>

extern "C" {
int32_t zudnn_para_32_to_16(const uint32_t* input, uint16_t* output, int32_t count, int32_t exp_bits);
int32_t zudnn_para_16_to_32(const uint16_t* input, uint32_t* output, int32_t count, int32_t exp_bits);
uint16_t half_float16_add(uint16_t a, uint16_t b);
uint16_t half_float16_sub(uint16_t a, uint16_t b);
uint16_t half_float16_mul(uint16_t a, uint16_t b);
uint16_t half_float16_div(uint16_t a, uint16_t b);
}
