// A second driver on the shared road: its own model decoding, graph rewrite, output ops and
// weight-cache step, every other step as the base runs it.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/kit/layerroad.h"
#include "velkor/v180/graftkit.h"

namespace velkor::kit::layerroad {
namespace {

std::string xored(std::string bytes) {
    for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
    return bytes;
}

class HalfDriver : public DriverBase {
public:
    HalfDriver() : DriverBase({}) {}
    std::unique_ptr<v150::pack::Parcel> pack_into_parcel() override { bug("no image in this test"); }
    std::vector<v180::numkit::ScaleRecord> quant_ops(const ArrayMap&) override { bug("no calibration in this test"); }

    mutable std::vector<std::string> steps;

protected:
    OpsBase* make_copy(const std::string& name) {
        return ops_ctx_.arena.make<v150::layerset::OpsCopy>(name, v150::layerset::AttrMap{}, ops_ctx_);
    }

    v122::graphpolish::ModelReading model_reading() const override {
        v122::graphpolish::ModelReading reading = DriverBase::model_reading();
        reading.decode = xored;
        return reading;
    }
    tf::GraphDef rewrite_graph(tf::GraphDef graph) const override {
        steps.push_back("rewrite " + std::to_string(graph.node_size()));
        return DriverBase::rewrite_graph(std::move(graph));
    }
    void set_formats() override { steps.push_back("formats"); }
    // Every input is copied once before any op reads it.
    void insert_input_conversions() override {
        steps.push_back("inputs " + std::to_string(ops_.size()));
        OpList inputs;
        for (OpsBase* op : ops_)
            if (op->type() == "Placeholder") inputs.push_back(op);
        for (OpsBase* input : inputs) {
            OpsBase* copy = make_copy(input->name() + "_copy");
            v180::graftkit::OpsOper::append_op(input, copy, false);
            ops_.insert(std::find(ops_.begin(), ops_.end(), input) + 1, copy);
        }
    }
    // The outputs leave as half precision: a copy under each output's name.
    void append_output_conversions() override {
        steps.push_back("outputs");
        OpList outputs;
        for (OpsBase* op : ops_)
            if (op->name() == "y") outputs.push_back(op);
        for (OpsBase* output : outputs) {
            OpsBase* copy = make_copy(output->name());
            copy->set_io_type(IoType::SeparateOut);
            v180::graftkit::OpsOper::append_op(output, copy, true);
            ops_.push_back(copy);
            copy->gen_shape();
        }
    }
    void choose_weight_cache() override { steps.push_back("cache"); }
    void choose_layout() override {
        steps.push_back("layout");
        DriverBase::choose_layout();
    }
};

class DriverBaseTest : public ::testing::Test {
protected:
    // x -> y (Identity), written XOR-ed; returns the plain bytes.
    std::string write_model() {
        tf::GraphBuilder g;
        const auto x = g.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
        g.op("Identity", "y", {x}).attr("T", tf::DT_FLOAT);
        const auto plain_path = (dir / "plain.pb").string();
        g.write(plain_path);
        std::ifstream in(plain_path, std::ios::binary);
        const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream((dir / "model.pb").string(), std::ios::binary) << xored(plain);
        return plain;
    }
    void configure(const std::string& model_file) {
        Config cfg;
        cfg.set("CONFIG_DIR", dir.path().string());
        cfg.set("MODEL_FILE", model_file);
        cfg.set("INPUT_OPS", "{x: [1, 8]}");
        cfg.set("OUTPUT_OPS", "[y]");
        scope_.reset();
        scope_ = std::make_unique<ConfigScope>(std::move(cfg));
    }

    testing::TempDir dir;
    std::unique_ptr<ConfigScope> scope_;
};

TEST_F(DriverBaseTest, ADerivedDriverRunsTheRoadThroughItsOwnSteps) {
    const std::string plain = write_model();
    configure("model.pb");
    HalfDriver driver;
    driver.process_ops();

    EXPECT_EQ(driver.steps, (std::vector<std::string>{"rewrite 2", "formats", "inputs 2", "outputs", "cache", "layout"}));
    std::vector<std::string> ops;
    for (const OpsBase* op : driver.ops()) ops.push_back(op->name() + ":" + op->type() + ":" + std::string(v150::memplan::io_type_name(op->io_type())));
    EXPECT_EQ(ops, (std::vector<std::string>{"x:Placeholder:in", "x_copy:copy:", "y:Identity:",
                                             "y:copy:separate_out"}));
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::DataIn), 16);
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::DataOut), 16);
    EXPECT_FALSE(driver.ops().back()->cmd.empty());
    // The digest is of the decoded bytes: the plain model's.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    EXPECT_EQ(driver.pb_md5(), hex);
}

TEST_F(DriverBaseTest, AMissingModelIsNamedUnderTheDriversSetting) {
    configure("absent.pb");
    HalfDriver driver;
    const std::string path = (dir / "absent.pb").string();
    try {
        driver.process_ops();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] MODEL_FILE can't be found: " + path);
    }
    EXPECT_TRUE(driver.steps.empty());
}

}  // namespace
}  // namespace velkor::kit::layerroad
