// The tensor arrays of one run of the flow reference: TensorArrayV3 makes one, the other ops read
// and write it through its handle. The flow tensors they pass on carry no value; they only order
// a read after the writes it depends on, which the reference's dataflow already does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/tf/graph.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/tf/tensor.h"

namespace velkor::testing {

class TensorArrays {
public:
    // Whether `op_type` is a tensor array op run here.
    static bool runs(const std::string& op_type);

    // Runs a tensor array op on its data inputs. Error naming the node for what TensorFlow
    // refuses: an index out of range, an element written twice, read twice from an array that
    // clears what it reads, or never written where its shape is not known, a type or shape that
    // does not fit the array.
    std::vector<tf::Tensor> run(const tf::NodeDef& node, const std::vector<const tf::Tensor*>& inputs);

    struct Element {
        tf::Tensor value;
        bool written = false;
        bool cleared = false;
    };
    struct Array {
        std::string node;  // that made it, for messages
        tf::DataType dtype;
        tf::StaticShape element_shape;  // from the attribute, and from the writes where shapes are identical
        bool dynamic_size;
        bool clear_after_read;
        bool identical_element_shapes;
        std::vector<Element> elements;
    };

private:
    std::vector<Array> arrays_;  // a handle holds its array's position here
};

}  // namespace velkor::testing
