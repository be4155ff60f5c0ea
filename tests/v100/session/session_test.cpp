#include <filesystem>
#include <iostream>
#include <algorithm>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/heap.h"
#include "velkor/v100/dotline.h"
#include "velkor/v100/session.h"
#include "velkor/v180/ops.h"

#include "support/cli.h"

namespace velkor::v100::session {
namespace {

using velkor::testing::without_dots;

using v150::pack::InfoRecord;
using v180::numkit::Format;
using v150::pack::Pack;
using v150::pack::Parcel;

struct Calls {
    std::vector<std::string> log;
    ArrayMap input_data;
    int drivers_destroyed = 0;
};

class FakeDriver : public CompileDriver {
public:
    FakeDriver(Calls& calls, std::function<void()> on_process) : calls_(calls), on_process_(std::move(on_process)) {}
    ~FakeDriver() override { ++calls_.drivers_destroyed; }
    void process_ops(const ArrayMap& input_data) override {
        calls_.input_data = input_data;
        calls_.log.push_back("process_ops");
        std::cout << "driver report\n";
        if (on_process_) on_process_();
    }
    std::unique_ptr<Parcel> pack_into_parcel() override {
        calls_.log.push_back("pack_into_parcel");
        InfoRecord head;
        head.set("version", std::string("test"));
        auto parcel = std::make_unique<Parcel>();
        parcel->head = head;
        return parcel;
    }
    std::vector<v180::numkit::ScaleRecord> quant_ops(const ArrayMap&) override {
        calls_.log.push_back("quant_ops");
        return {{"in", 0, 0.5, 64, Format::Int8}};
    }
    void close() override { calls_.log.push_back("close"); }

private:
    Calls& calls_;
    std::function<void()> on_process_;
};

class FakePack : public Pack {
public:
    explicit FakePack(Calls& calls) : calls_(calls) {}
    void package(const Parcel& parcel) override {
        calls_.log.push_back("package " + parcel.head.get_text("version"));
        std::cout << "memory report\n";
    }

private:
    Calls& calls_;
};

class SessionTest : public ::testing::Test {
protected:
    void TearDown() override { dotline::SubInfo::shutdown(); }

    Session make(std::function<void()> on_process = {}) {
        return Session([this, on_process] { return std::make_unique<FakeDriver>(calls, on_process); },
                       [this](const std::string& kind) -> std::unique_ptr<Pack> {
                           if (kind != "raw" && kind != "c_code") return nullptr;
                           return std::make_unique<FakePack>(calls);
                       });
    }

    Calls calls;
};

TEST_F(SessionTest, SuccessReportsLastAndKeepsTheIndicatorUntilClose) {
    Config cfg;
    cfg.set("INPUT_DATA", "{x: [1, 2]}");
    ConfigScope scope(cfg);
    ::testing::internal::CaptureStdout();
    Session session = make();
    EXPECT_TRUE(dotline::SubInfo::is_running());
    session.run();
    EXPECT_TRUE(dotline::SubInfo::is_running());
    session.close();
    EXPECT_FALSE(dotline::SubInfo::is_running());
    EXPECT_EQ(without_dots(::testing::internal::GetCapturedStdout()),
              without_dots("driver report\nmemory report\nCompile OK.\n\n"));
    EXPECT_EQ(calls.log, (std::vector<std::string>{"process_ops", "pack_into_parcel", "package test", "close"}));
    ASSERT_EQ(calls.input_data.size(), 1u);
    EXPECT_EQ(calls.input_data[0].second, (std::vector<double>{1, 2}));
}

TEST_F(SessionTest, FailureWritesTheErrorThenExitsWithOne) {
    ::testing::internal::CaptureStdout();
    Session session = make([] { throw Error("[ERROR] conv1 input num error"); });
    try {
        session.run();
        ADD_FAILURE() << "run returned";
    } catch (const ProcessExit& exit) {
        EXPECT_EQ(exit.code, 1);
    }
    EXPECT_EQ(without_dots(::testing::internal::GetCapturedStdout()),
              without_dots("driver report\n[ERROR] conv1 input num error\nError! Now Exit...\n"));
    EXPECT_EQ(calls.log, (std::vector<std::string>{"process_ops", "close"}));
}

TEST_F(SessionTest, OutputTypeIsReadWhenRunRuns) {
    ::testing::internal::CaptureStdout();
    std::vector<std::string> kinds;
    Session session([this] { return std::make_unique<FakeDriver>(calls, std::function<void()>{}); },
                    [this, &kinds](const std::string& kind) -> std::unique_ptr<Pack> {
                        kinds.push_back(kind);
                        return std::make_unique<FakePack>(calls);
                    });
    Config cfg;
    cfg.set("OUTPUT_TYPE", "raw");  // set after the session was created
    ConfigScope scope(cfg);
    session.run();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kinds, std::vector<std::string>{"raw"});
}

TEST_F(SessionTest, ADriverThatEndsTheProcessPassesThroughUntouched) {
    ::testing::internal::CaptureStdout();
    Session session = make([] { throw ProcessExit{1}; });
    EXPECT_THROW(session.run(), ProcessExit);
    EXPECT_EQ(without_dots(::testing::internal::GetCapturedStdout()), "driver report\n");
    EXPECT_EQ(calls.log, (std::vector<std::string>{"process_ops"}));
}

TEST_F(SessionTest, QuantDrivesTheCalibrationRoadAndWritesTheScaleFile) {
    const auto path = std::filesystem::temp_directory_path() / ("session_scales_" + std::to_string(::getpid()) + ".json");
    Config cfg;
    cfg.set("SCALE_FILE", path.string());
    ConfigScope scope(cfg);
    ::testing::internal::CaptureStdout();
    Session session = make();
    const auto records = session.quant();
    session.close();
    const std::string out = without_dots(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].format, Format::Int8);
    EXPECT_EQ(calls.log, (std::vector<std::string>{"quant_ops", "close"}));
    EXPECT_NE(out.find(without_dots("Scale records of 1 tensors written to " + path.string() + "\n")), std::string::npos) << out;
    const auto written = v180::ops::read_scale_file(path.string());
    std::filesystem::remove(path);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].name, "in");
    EXPECT_EQ(written[0].scale, 0.5);
}

TEST_F(SessionTest, ScopeEntryMakesAFreshDriver) {
    ::testing::internal::CaptureStdout();
    Session session = make();
    CompileDriver* first = &session.driver();
    session.enter();
    EXPECT_NE(&session.driver(), first);
    session.exit_scope();
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(dotline::SubInfo::is_running());
}

TEST_F(SessionTest, WhereTheProcessEndsWithTheJobTheDriverIsLeftToItsExit) {
    ::testing::internal::CaptureStdout();
    {
        Session session = make();
        session.close();
    }
    EXPECT_EQ(calls.drivers_destroyed, 1);  // a program that goes on gets the memory back at once
    set_exit_after_job(true);
    {
        Session session = make();
        session.close();
    }
    set_exit_after_job(false);
    EXPECT_EQ(calls.drivers_destroyed, 1);
    destroy_left();
    EXPECT_EQ(calls.drivers_destroyed, 2);
    destroy_left();
    EXPECT_EQ(calls.drivers_destroyed, 2);
    ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velkor::v100::session
