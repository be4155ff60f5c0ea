// The text form of a node, which error messages quote: written as TensorFlow writes it, for
// every kind of value and for fields the schema does not name.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "velkor/tf/graph.h"

namespace velkor::tf {
namespace {

NodeDef node_of_every_value() {
    NodeDef n;
    n.set_name("a\"b\n\\c\x01");
    n.set_op("Const");
    n.add_input("^ctl");
    n.set_device("/cpu:0");
    auto& attr = *n.mutable_attr();
    const float inf = std::numeric_limits<float>::infinity();
    auto* list = attr["list"].mutable_list();
    for (float f : {inf, -inf, std::nanf(""), 1e-45f, 3.4028235e38f, 123456789.0f, -0.0f, 0.1f}) list->add_f(f);
    list->add_s(std::string("\0\x7f\x80", 3));
    list->add_i(-2);
    list->add_b(false);
    list->add_type(DT_INT8);
    list->add_type(static_cast<DataType>(99));
    list->add_shape()->add_dim()->set_size(-1);
    auto* func = list->add_func();
    func->set_name("f");
    (*func->mutable_attr())["z"].set_b(true);
    (*func->mutable_attr())["k"].set_i(3);
    auto* t = attr["tensor"].mutable_tensor();
    t->set_dtype(DT_HALF);
    t->mutable_tensor_shape()->set_unknown_rank(true);
    t->set_tensor_content(std::string("\0\x3c", 2));
    t->add_half_val(15360);
    t->add_double_val(0.1);
    t->add_double_val(1e300);
    t->add_int64_val(-9000000000LL);
    t->add_string_val("s\t1");
    t->add_uint32_val(4000000000u);
    t->add_uint64_val(18000000000000000000ull);
    attr["zero"].set_i(0);
    attr["empty"].set_s("");
    attr["unset"];
    attr["unnamed_type"].set_type(static_cast<DataType>(77));
    return n;
}

// A node named "u" followed by fields NodeDef does not have, of every wire type.
NodeDef node_with_unknown_fields() {
    NodeDef named;
    named.set_name("u");
    std::string wire = named.SerializeAsString();
    auto put = [&](uint64_t v) {
        for (; v >= 0x80; v >>= 7) wire += static_cast<char>(v | 0x80);
        wire += static_cast<char>(v);
    };
    auto put_bytes = [&](int field, const std::string& bytes) {
        put((field << 3) | 2);
        put(bytes.size());
        wire += bytes;
    };
    put_bytes(6, std::string("\x0a\x05" "conv1" "\x10\x96\x01", 10));  // a message of a string and a varint
    put((7 << 3) | 0);
    put(300);
    put((8 << 3) | 5);
    wire += std::string("\x01\x02\x03\x04", 4);
    put((9 << 3) | 1);
    wire += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    put_bytes(10, "");
    put((11 << 3) | 3);  // a group
    put((1 << 3) | 0);
    put(5);
    put((11 << 3) | 4);
    put_bytes(12, std::string("\x00\x08\x01", 3));  // a zero tag: not a message
    std::string deep = "x";                          // messages nested deeper than the text form reads
    for (int k = 0; k < 11; ++k) deep = std::string(1, static_cast<char>((1 << 3) | 2)) + static_cast<char>(deep.size()) + deep;
    put_bytes(13, deep);
    put((1 << 3) | 0);  // the name's number with a varint: not the name
    put(7);
    NodeDef node;
    EXPECT_TRUE(node.ParseFromString(wire));
    return node;
}

TEST(NodeText, WritesEveryKindOfValueAsTensorFlowDoes) {
    EXPECT_EQ(node_text(node_of_every_value()),
              R"(name: "a\"b\n\\c\001"
op: "Const"
input: "^ctl"
device: "/cpu:0"
attr {
  key: "empty"
  value {
    s: ""
  }
}
attr {
  key: "list"
  value {
    list {
      s: "\000\177\200"
      i: -2
      f: inf
      f: -inf
      f: nan
      f: 1.40129846e-45
      f: 3.40282347e+38
      f: 123456792
      f: -0
      f: 0.1
      b: false
      type: DT_INT8
      type: 99
      shape {
        dim {
          size: -1
        }
      }
      func {
        name: "f"
        attr {
          key: "k"
          value {
            i: 3
          }
        }
        attr {
          key: "z"
          value {
            b: true
          }
        }
      }
    }
  }
}
attr {
  key: "tensor"
  value {
    tensor {
      dtype: DT_HALF
      tensor_shape {
        unknown_rank: true
      }
      tensor_content: "\000<"
      double_val: 0.1
      double_val: 1e+300
      string_val: "s\t1"
      int64_val: -9000000000
      half_val: 15360
      uint32_val: 4000000000
      uint64_val: 18000000000000000000
    }
  }
}
attr {
  key: "unnamed_type"
  value {
    type: 77
  }
}
attr {
  key: "unset"
  value {
  }
}
attr {
  key: "zero"
  value {
    i: 0
  }
}
)");
}

TEST(NodeText, WritesFieldsTheSchemaDoesNotNameByNumber) {
    EXPECT_EQ(node_text(node_with_unknown_fields()),
              R"(name: "u"
6 {
  1: "conv1"
  2: 150
}
7: 300
8: 0x04030201
9: 0x0807060504030201
10: ""
11 {
  1: 5
}
12: "\000\010\001"
13 {
  1 {
    1 {
      1 {
        1 {
          1 {
            1 {
              1 {
                1 {
                  1 {
                    1: "\n\001x"
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}
1: 7
)");
}

}  // namespace
}  // namespace velkor::tf
