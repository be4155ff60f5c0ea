// The shared real models the end-to-end tests read (../shared/models): their file, the input
// they are cut at with its shape, and the output they are read up to.
#pragma once

#include <cstdint>

#include "velkor/common/types.h"

namespace velkor::testing {

struct RealModel {
    const char* file;
    const char* input;
    Shape shape;
    const char* output;
};

// The values one sample of the model's input holds.
inline int64_t sample_size(const RealModel& model) {
    int64_t count = 1;
    for (const int64_t dim : model.shape) count *= dim;
    return count;
}

inline const RealModel DNN_S{"DNN_S.pb", "Reshape", {1, 250}, "add"};
inline const RealModel CNN_S{"CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "add_4"};
// Up to its last convolution block.
inline const RealModel DS_CNN_S{"DS_CNN_S.pb", "Reshape_1", {1, 49, 10, 1}, "MobileNet/conv_ds_4/pw_batch_norm/Relu"};

}  // namespace velkor::testing
