// A compile driver with hand-built op lists: a test op whose size, scratch, read-only block,
// commands and format the test sets, and helpers to link ops and read the driver's output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/runwright.h"

namespace velkor::v180::runwright {

using aliasbook::RefMode;
using numkit::Format;
using v150::layerset::AttrMap;
using v150::layerset::HardValue;
using v150::layerset::McuRecord;

class TestOp : public OpsBase {
public:
    TestOp(std::string name, v150::layerset::OpContext& book, std::string type)
        : OpsBase(v150::layerset::OpTraits{type, 0, v150::layerset::Device::Npu, ""}, std::move(name), AttrMap{},
                  book) {
        format = Format::Int16;
    }

    // Ready once every input has a shape, unless the test says it never is.
    bool gen_shape() override {
        ++gen_shape_calls;
        if (never_ready || !input_op_shape_prepared()) return false;
        if (!shape_) shape_ = Shape{1};
        return true;
    }
    void prepare_content() override { ++prepare_calls; }
    void write_op_cmd(const bitloom::EncoderContext&) override {
        cmd = commands;
        cmd_type = command_types;
    }
    int64_t get_weights_num() const override { return weights; }
    int64_t get_flops() const override { return flops; }

    // The output block: `bytes` long.
    TestOp* sized(int64_t bytes) {
        size_ = bytes;
        shape_ = Shape{bytes};
        return this;
    }
    // A constant: its stored elements in `element_format`, sized as that format holds them.
    TestOp* constant(HardValue values, Format element_format) {
        format = element_format;
        shape_ = Shape{static_cast<int64_t>(values.size())};
        size_ = format_bytes(static_cast<int64_t>(values.size()));
        set_hard_value(std::move(values));
        is_content_prepared_ = true;
        return this;
    }
    TestOp* prepared() {
        is_content_prepared_ = true;
        return this;
    }
    TestOp* io(IoType io_type) {
        io_type_ = io_type;
        return this;
    }
    // Commands of kind "mcu" (4 words in full form), one per payload word.
    TestOp* mcu_commands(const std::vector<uint32_t>& payloads) {
        for (uint32_t p : payloads) {
            commands.insert(commands.end(), {2u, 0u, p, p});
            command_types.push_back("mcu");
        }
        return this;
    }

    bool never_ready = false;
    int gen_shape_calls = 0;
    int prepare_calls = 0;
    std::vector<uint32_t> commands;
    std::vector<std::string> command_types;
    int64_t weights = 0;
    int64_t flops = 0;
};

// Captures standard output for the lifetime of the object.
class Stdout {
public:
    Stdout() { ::testing::internal::CaptureStdout(); }
    ~Stdout() {
        if (!taken_) ::testing::internal::GetCapturedStdout();
    }
    std::string text() {
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

template <typename E, typename F>
std::string error_text(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error of the expected type";
    return "";
}

class DriverTest : public ::testing::Test {
protected:
    TestOp* op(const std::string& name, const std::string& type = "Test") {
        return driver.arena().make<TestOp>(name, driver.op_context(), type);
    }
    // `consumer` reads `producers`, in order.
    static void link(OpsBase* consumer, const std::vector<OpsBase*>& producers) {
        for (OpsBase* p : producers) {
            consumer->input_ops().push_back(p);
            p->output_ops().push_back(consumer);
        }
    }
    // `ref` shares `target`'s memory at `offset`.
    void refer(OpsBase* ref, OpsBase* target, RefMode mode = RefMode::ShapeValueRef, int64_t offset = 0) {
        driver.aliasbook().add_op(ref, target);
        ref->ref_mode = mode;
        ref->ref_addr_offset = offset;
    }
    OpList& ops() { return driver.mutable_ops(); }
    // The ops the parcel's entries stand for, by number; and the numbers of `list`.
    static std::vector<int64_t> entry_ids(const std::vector<kit::drivecontract::IoEntry>& entries) {
        std::vector<int64_t> ids;
        for (const auto& entry : entries) ids.push_back(entry.id);
        return ids;
    }
    static std::vector<int64_t> uids(const OpList& list) {
        std::vector<int64_t> ids;
        for (const OpsBase* op : list) ids.push_back(op->uid());
        return ids;
    }
    std::vector<std::string> names(const OpList& list) const {
        std::vector<std::string> result;
        for (const OpsBase* o : list) result.push_back(o->name());
        return result;
    }

    // Installs `settings` for the rest of the test.
    void configure(const std::vector<std::pair<std::string, std::string>>& settings) {
        Config cfg;
        cfg.set("CONFIG_DIR", dir.path().string());
        for (const auto& [key, value] : settings) cfg.set(key, value);
        scope_.reset();
        scope_ = std::make_unique<ConfigScope>(std::move(cfg));
    }

    // Writes a model whose placeholders stand in `graph_order` and whose outputs are Identity
    // nodes of the placeholders in turn; every placeholder must feed an output.
    std::string write_model(const std::vector<std::string>& graph_order, const std::vector<std::string>& outputs) {
        EXPECT_GE(outputs.size(), graph_order.size());
        tf::GraphBuilder b;
        for (const auto& name : graph_order) b.placeholder(name, tf::DT_FLOAT, Shape{1, 4});
        for (size_t i = 0; i < outputs.size(); ++i)
            b.op("Identity", outputs[i], {graph_order[i % graph_order.size()]}).attr("T", tf::DT_FLOAT);
        const auto path = (dir / "model.pb").string();
        b.write(path);
        return path;
    }
    // Reads such a model, so the driver knows the inputs' graph order.
    void read_model(const std::vector<std::string>& graph_order, const std::vector<std::string>& outputs) {
        driver.parse_pb(write_model(graph_order, outputs));
    }

    testing::TempDir dir;
    OpsManager driver;

private:
    std::unique_ptr<ConfigScope> scope_;
};

}  // namespace velkor::v180::runwright
