#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/error_of.h"
#include "support/private_keys.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/shown.h"

namespace velkor {
namespace {

using testing::TempDir;
using testing::error_of;

TEST(Config, EveryKeyHasADefaultOfItsType) {
    Config cfg;
    EXPECT_EQ(cfg.get_string("OUTPUT_TYPE"), "c_code");
    EXPECT_EQ(cfg.get_int("OP_FP16_UNIT_CHANNEL"), 64);
    EXPECT_FALSE(cfg.get_bool("SAVE_HIST"));
    EXPECT_TRUE(cfg.get_shape_map("INPUT_OPS").empty());
    EXPECT_TRUE(cfg.get_strings("OUTPUT_OPS").empty());
}

// Whether key `key` reads alike in both configurations.
void expect_same_value(const Config& a, const Config& b, const KeySpec& spec) {
    const std::string key = spec.name;
    switch (spec.type) {
    case KeyType::Bool: EXPECT_EQ(a.get_bool(key), b.get_bool(key)); break;
    case KeyType::Int: EXPECT_EQ(a.get_int(key), b.get_int(key)); break;
    case KeyType::Double: EXPECT_EQ(a.get_double(key), b.get_double(key)); break;
    case KeyType::String:
    case KeyType::Path: EXPECT_EQ(a.get_string(key), b.get_string(key)); break;
    case KeyType::StringList: EXPECT_EQ(a.get_strings(key), b.get_strings(key)); break;
    case KeyType::NameOrIndexList: EXPECT_EQ(a.get_names_or_indices(key), b.get_names_or_indices(key)); break;
    case KeyType::IntList: EXPECT_EQ(a.get_ints(key), b.get_ints(key)); break;
    case KeyType::ShapeMap: EXPECT_EQ(a.get_shape_map(key), b.get_shape_map(key)); break;
    case KeyType::ArrayMap:
    case KeyType::RangeMap: EXPECT_EQ(a.get_array_map(key), b.get_array_map(key)); break;
    case KeyType::NumberMap: EXPECT_EQ(a.get_number_map(key), b.get_number_map(key)); break;
    }
}

// Plain defaults are read without the parser: each must read as its text parsed does.
TEST(Config, DefaultsReadAsTheirYaml) {
    const Config defaults;
    for (const KeySpec& spec : config_keys()) {
        SCOPED_TRACE(spec.name);
        Config parsed;
        parsed.set(spec.name, spec.default_yaml);
        expect_same_value(defaults, parsed, spec);
    }
}

TEST(Config, LoadsTypedValuesInOrderAndResolvesPathsAgainstTheFile) {
    TempDir dir;
    const auto file = dir.write("sub/cfg.yaml",
                                "MODEL_FILE: model.pb\n"
                                "INPUT_OPS: {b: [1, 4], a: [1, 49, 10, 1]}\n"
                                "OUTPUT_OPS: [out]\n"
                                "INPUT_DATA: {b: [0.5, 1, 2, 3]}\n"
                                "OP_INT8_UNIT_CHANNEL: 0x40\n");
    const Config cfg = Config::load_file(file.string());
    EXPECT_EQ(cfg.get_path("MODEL_FILE"), (dir.path() / "sub" / "model.pb").string());
    const auto& inputs = cfg.get_shape_map("INPUT_OPS");
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].first, "b");  // file order, not sorted
    EXPECT_EQ(inputs[1].second, (Shape{1, 49, 10, 1}));
    EXPECT_EQ(cfg.get_array_map("INPUT_DATA")[0].second, (std::vector<double>{0.5, 1, 2, 3}));
    EXPECT_EQ(cfg.get_int("OP_INT8_UNIT_CHANNEL"), 64);
}

TEST(Config, ConfigDirAndAbsolutePaths) {
    TempDir dir;
    const auto file = dir.write("cfg.yaml", "CONFIG_DIR: models\nMODEL_FILE: /abs/m.pb\nOUTPUT_FILE: out.c\n");
    const Config cfg = Config::load_file(file.string());
    EXPECT_EQ(cfg.get_path("MODEL_FILE"), "/abs/m.pb");
    EXPECT_EQ(cfg.get_path("OUTPUT_FILE"), (dir.path() / "models" / "out.c").string());
}

TEST(Config, OverridesAreTypeChecked) {
    TempDir dir;
    const auto file = dir.write("cfg.yaml", "OUTPUT_TYPE: raw\n");
    const Config cfg = Config::load_file(file.string(), {"OUTPUT_TYPE=c_code", "OUTPUT_OPS=[x, y]"});
    EXPECT_EQ(cfg.get_string("OUTPUT_TYPE"), "c_code");
    EXPECT_EQ(cfg.get_strings("OUTPUT_OPS"), (std::vector<std::string>{"x", "y"}));
}

// A plain integer is a position; anything quoted, or not an integer, is a name.
TEST(Config, NamesAndPositionsStayApart) {
    TempDir dir;
    const auto file = dir.write("cfg.yaml", "FP16_OUT_OPS: [0, '1', \"2\", out, 3x, -1]\n");
    const std::vector<NameOrIndex> expected = {int64_t{0}, "1", "2", "out", "3x", int64_t{-1}};
    EXPECT_EQ(Config::load_file(file.string()).get_names_or_indices("FP16_OUT_OPS"), expected);
    EXPECT_EQ(Config::load_file(file.string(), {"FP16_OUT_OPS=[1, '0']"}).get_names_or_indices("FP16_OUT_OPS"),
              (std::vector<NameOrIndex>{int64_t{1}, "0"}));
    for (const char* bad : {"FP16_OUT_OPS: out\n", "FP16_OUT_OPS: [[1]]\n"})
        EXPECT_THROW(Config::load_file(dir.write("bad.yaml", bad).string()), Error) << bad;
}

TEST(Config, RefusesWhatItCannotRead) {
    TempDir dir;
    struct Case {
        std::string text;
        std::vector<std::string> overrides;
        std::string expected;  // a piece of the message
    };
    const Case cases[] = {
        {"NOT_A_KEY: 1\n", {}, "unknown configuration key \"NOT_A_KEY\""},
        {"SAVE_HIST: maybe\n", {}, "SAVE_HIST: expected a boolean"},
        {"OP_FP16_UNIT_CHANNEL: 1.5\n", {}, "OP_FP16_UNIT_CHANNEL: expected an integer"},
        {"INPUT_OPS: [1, 2]\n", {}, "INPUT_OPS"},
        {"INPUT_OPS: {a: [1, x]}\n", {}, "INPUT_OPS"},
        {"OUTPUT_OPS: out\n", {}, "OUTPUT_OPS: expected a list"},
        {"OUTPUT_OPS: [a]]\n", {}, "is malformed"},
        {"- just\n- a list\n", {}, "is not a map"},
        {"", {"NOPE=1"}, "unknown configuration key \"NOPE\""},
    };
    for (const auto& c : cases) {
        const auto file = dir.write("cfg.yaml", c.text);
        try {
            Config::load_file(file.string(), c.overrides);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const Error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("[ERROR] ", 0), 0u) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
    }
    EXPECT_THROW(Config::load_file((dir / "missing.yaml").string()), Error);
    // The command line's fault, not the file's: the command line reports it as a usage error,
    // whatever the file holds or lacks and whatever other override is at fault before it.
    EXPECT_THROW(Config::load_file(dir.write("cfg.yaml", "").string(), {"OUTPUT_TYPE"}), ValueError);
    EXPECT_THROW(Config::load_file((dir / "missing.yaml").string(), {"OUTPUT_TYPE"}), ValueError);
    EXPECT_THROW(Config::load_file(dir.write("bad.yaml", "OUTPUT_OPS: [a]]\n").string(), {"OUTPUT_TYPE"}), ValueError);
    EXPECT_THROW(Config::load_file(dir.write("cfg.yaml", "").string(), {"NOPE=1", "OUTPUT_TYPE"}), ValueError);
}

// An override in the wrong form may be a key pasted by mistake: it is quoted only in part, and
// never when it holds a PEM block or the configured key.
TEST(Config, AnOverrideInTheWrongFormNeverShowsAKey) {
    TempDir dir;
    const auto file = dir.write("cfg.yaml", "MODEL_DECRYPT_KEY: secret-key-path.pem\n");
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B==\n-----END PRIVATE KEY-----\n";
    const struct {
        std::string override_text, message;
    } cases[] = {
        {"OUTPUT_TYPE", "[ERROR] override \"OUTPUT_TYPE\" is not KEY=VALUE"},
        {std::string(50, 'A'), "[ERROR] override \"" + std::string(40, 'A') + "...\" (50 bytes) is not KEY=VALUE"},
        {std::string(90, 'B') + "=1", "[ERROR] unknown configuration key \"" + std::string(80, 'B') + "...\" (90 bytes), in --set"},
        {"MODEL_DECRYPT_KEY:" + pem, "[ERROR] an override names no configuration key (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)"},
        {pem, "[ERROR] an override names no configuration key (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)"},
        {"MODEL_DECRYPT_KEY: -----BEGIN PRIVATE KEY-----", "[ERROR] an override is not KEY=VALUE (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)"},
        {"secret-key-path.pem", "[ERROR] an override is not KEY=VALUE (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { Config::load_file(file.string(), {c.override_text}); }), c.message);
    EXPECT_EQ(Config::load_file(file.string(), {"MODEL_DECRYPT_KEY=k.pem"}).get_string("MODEL_DECRYPT_KEY"), "k.pem");
    // A file at fault after its key still hides it: the override is refused first, not shown.
    const auto broken = dir.write("broken.yaml", "MODEL_DECRYPT_KEY: secret-key-path.pem\nOUTPUT_OPS: [a]]\n");
    EXPECT_EQ(error_of([&] { Config::load_file(broken.string(), {"secret-key-path.pem"}); }),
              "[ERROR] an override is not KEY=VALUE (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)");
}

// A key the configuration holds, in the file or by --set, before or after the text at fault: no
// 16 characters of its body reach another message, a piece too short for the form of key
// material (20 and 30 characters of a line, as a value and as an override without "=") included.
TEST(Config, NoPieceOfTheConfiguredKeyReachesAnotherMessage) {
    const std::vector<testing::PrivateKey> keys = testing::make_private_keys(1, "RSA in PKCS#8");
    if (keys.empty()) GTEST_SKIP() << "no openssl";
    const std::string& key = keys[0].text;
    const std::vector<std::string> lines = testing::body_lines(key);
    const std::string piece = lines[1].substr(20, 20), pasted = lines[2].substr(0, 30);
    std::string in_file = "MODEL_DECRYPT_KEY: |\n", body;
    std::istringstream text(key);
    for (std::string line; std::getline(text, line);) in_file += "  " + line + "\n";
    for (const std::string& line : lines) body += line;
    const std::string described = "found a text of 20 bytes that may be key material";
    const std::string hidden = "[ERROR] an override is not KEY=VALUE (it is not shown: it may hold key material; give a key as MODEL_DECRYPT_KEY=VALUE)";
    const std::string by_set = "MODEL_DECRYPT_KEY=" + key;
    const struct {
        const char* name;
        std::string file;  // none: no file there
        std::vector<std::string> overrides;
        std::string message;
    } cases[] = {
        {"a piece after the key", in_file + "MEMINFO: " + piece + "\n", {},
         fmt::format("{}, at line {} of", described, std::count(in_file.begin(), in_file.end(), '\n') + 1)},
        {"a piece before the key", "MEMINFO: " + piece + "\n" + in_file, {}, described + ", at line 1 of"},
        {"a piece in the file, the key by --set", "MEMINFO: " + piece + "\n", {by_set}, described + ", at line 1 of"},
        {"a piece by --set before the key", "", {"MEMINFO=" + piece, by_set}, described + ", in --set"},
        {"a line pasted as an override, the key in the file", in_file, {pasted}, hidden},
        {"a line pasted as an override, the key after the file's fault", "MEMINFO: maybe\n" + in_file, {pasted}, hidden},
        {"a line pasted as an override, the key by --set, no file", "none", {pasted, by_set}, hidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.file == "none" ? (dir / "missing.yaml").string() : dir.write("cfg.yaml", c.file).string();
        const std::string message = error_of([&] { Config::load_file(path, c.overrides); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        size_t leaked = 0;
        for (size_t at = 0; at + 16 <= body.size(); ++at) leaked += message.find(body.substr(at, 16)) != std::string::npos;
        EXPECT_EQ(leaked, 0u) << message;
    }
    // Without the key the piece is a text like any other.
    TempDir dir;
    EXPECT_NE(error_of([&] { Config::load_file(dir.write("cfg.yaml", "MEMINFO: " + piece + "\n").string()); }).find("(\"" + piece + "\")"),
              std::string::npos);
}

// A key given as the path of its file is known as one given inline is, whenever the file can be
// read: LF or CRLF, in the file or by --set, absolute or found against the CONFIG_DIR the reading
// ends with, given before or after the key, and when the file's fault comes before it.
TEST(Config, AKeyGivenByItsFileIsKnownToEveryMessage) {
    const std::vector<testing::PrivateKey> keys = testing::make_private_keys(2, "EC in PKCS#8");
    if (keys.empty()) GTEST_SKIP() << "no openssl";
    const std::string& key = keys[0].text;
    std::string crlf, body;
    for (const char c : key) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& line : testing::body_lines(key)) body += line;
    const std::string piece = body.substr(70, 20), described = "found a text of 20 bytes that may be key material";
    TempDir dir;
    const std::string absolute = dir.write("abs/key.pem", key).string();
    const struct {
        const char* name;
        std::string key_file, key_text;  // relative to the configuration's folder
        std::string file;
        std::vector<std::string> overrides;
        std::string message;
    } cases[] = {
        {"LF, in the file", "key.pem", key, "MODEL_DECRYPT_KEY: key.pem\nMEMINFO: " + piece + "\n", {}, described + ", at line 2 of"},
        {"CRLF, in the file", "key.pem", crlf, "MODEL_DECRYPT_KEY: key.pem\nMEMINFO: " + piece + "\n", {}, described + ", at line 2 of"},
        {"absolute, in the file", "", "", "MODEL_DECRYPT_KEY: " + absolute + "\nMEMINFO: " + piece + "\n", {}, described + ", at line 2 of"},
        {"after the file's fault", "key.pem", key, "MEMINFO: " + piece + "\nMODEL_DECRYPT_KEY: key.pem\n", {}, described + ", at line 1 of"},
        {"against a CONFIG_DIR given after the fault", "keys/key.pem", crlf,
         "MODEL_DECRYPT_KEY: key.pem\nMEMINFO: " + piece + "\nCONFIG_DIR: keys\n", {}, described + ", at line 2 of"},
        {"against a CONFIG_DIR given before", "keys/key.pem", key, "CONFIG_DIR: keys\nMODEL_DECRYPT_KEY: key.pem\nMEMINFO: " + piece + "\n", {},
         described + ", at line 3 of"},
        {"by --set, the piece in the file", "key.pem", key, "MEMINFO: " + piece + "\n", {"MODEL_DECRYPT_KEY=key.pem"}, described + ", at line 1 of"},
        {"by --set, against the CONFIG_DIR of --set", "keys/key.pem", crlf, "MEMINFO: " + piece + "\n",
         {"MODEL_DECRYPT_KEY=key.pem", "CONFIG_DIR=keys"}, described + ", at line 1 of"},
        {"by --set, the piece by --set", "", "", "MEMINFO: true\n", {"MEMINFO=" + piece, "MODEL_DECRYPT_KEY=" + absolute}, described + ", in --set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        if (!c.key_file.empty()) work.write(c.key_file, c.key_text);
        const std::string message = error_of([&] { Config::load_file(work.write("cfg.yaml", c.file).string(), c.overrides); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        for (size_t at = 0; at + 16 <= body.size(); ++at) ASSERT_EQ(message.find(body.substr(at, 16)), std::string::npos) << message;
    }

    // The key known once the file is read is the one the decryption reads: under the last
    // CONFIG_DIR, whichever was known first.
    const std::string other_piece = testing::body_lines(keys[1].text)[1].substr(8, 20);
    TempDir work;
    work.write("first/key.pem", key);
    work.write("last/key.pem", keys[1].text);
    {
        const Config cfg = Config::load_file(work.write("cfg.yaml", "CONFIG_DIR: first\nMODEL_DECRYPT_KEY: key.pem\n").string(), {"CONFIG_DIR=last"});
        EXPECT_EQ(cfg.resolve("key.pem"), (work / "last/key.pem").string());
        EXPECT_TRUE(concealed(other_piece));
        EXPECT_FALSE(concealed(piece));
    }
    EXPECT_FALSE(concealed(other_piece)) << "known only while the configuration lives";
    EXPECT_EQ(error_of([] { Config::load_file("", {"MODEL_DECRYPT_KEY=key.pem"}); }), "[ERROR] the configuration file's path is empty");
    // A file that cannot be read makes no key known and is no fault of the reading.
    for (const char* setting : {"missing.pem", "first"}) {
        SCOPED_TRACE(setting);
        const std::string path = work.write("cfg.yaml", std::string("MODEL_DECRYPT_KEY: ") + setting + "\nMEMINFO: " + piece + "\n").string();
        EXPECT_NE(error_of([&] { Config::load_file(path); }).find("(\"" + piece + "\")"), std::string::npos);
    }
}

// A file in a folder of words is named as it stands where a message ends with a line of it.
TEST(Config, AFileDeepInFoldersOfWordsIsNamedAsItStands) {
    TempDir dir;
    const std::filesystem::path folder = dir / "home_me/Models/KeywordSpotting/Experiments/Run2/Checkpoints/Frozen";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "cfg.yaml").string();
    std::ofstream(path) << "MEMINFO: maybe\n";
    EXPECT_EQ(error_of([&] { Config::load_file(path); }),
              "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"maybe\"), at line 1 of " +
                  path.substr(0, 40) + "..." + path.substr(path.size() - 40) + fmt::format(" ({} bytes)", path.size()));
}

// yaml-cpp takes a quote left open at the end of the file as closed there.
TEST(Config, AQuoteLeftOpenIsMalformed) {
    TempDir dir;
    const struct {
        std::string text, value_or_message;
    } cases[] = {
        {"NPU_UNIT: \"abc\n", "the value quoted with \" at line 1 has no closing quote"},
        {"MODEL_INFO: x\nNPU_UNIT: 'it''s\n\n", "the value quoted with ' at line 2 has no closing quote"},
        {"NPU_UNIT: \"a\\\"b\"\n", "a\"b"},
        {"NPU_UNIT: 'it''s'\n", "it's"},
        {"NPU_UNIT: a\"b\n", "a\"b"},
    };
    for (const auto& c : cases) {
        const auto file = dir.write("cfg.yaml", c.text);
        const std::string message = error_of([&] { Config::load_file(file.string()); });
        if (message == "(no error)")
            EXPECT_EQ(Config::load_file(file.string()).get_string("NPU_UNIT"), c.value_or_message) << c.text;
        else
            EXPECT_EQ(message, "[ERROR] configuration file " + file.string() + " is malformed: " + c.value_or_message);
    }
}

// A value of the wrong type is reported as what was found, beside the form the key takes.
TEST(Config, TypeErrorsSayWhatWasFoundAndShowTheForm) {
    TempDir dir;
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"INPUT_OPS: [Reshape_1]\n",
         "[ERROR] configuration key INPUT_OPS: expected a map of names to lists of integers, as in INPUT_OPS: "
         "{name: [1, 49, 10, 1]}, but found a list, at line 1 of cfg.yaml"},
        {"OUTPUT_OPS: add_4\n",
         "[ERROR] configuration key OUTPUT_OPS: expected a list of texts, as in OUTPUT_OPS: [name1, name2], but found "
         "a text (\"add_4\"), at line 1 of cfg.yaml"},
        {"INPUT_OPS: {x: 5}\n", "INPUT_OPS: {name: [1, 49, 10, 1]}, but found a number (5) for \"x\""},
        {"INPUT_OPS: {x: [1, a]}\n", "but found a text (\"a\") in the shape of \"x\""},
        {"SAVE_HIST: maybe\n", "SAVE_HIST: expected a boolean, as in SAVE_HIST: true, but found a text (\"maybe\")"},
        {"SAVE_HIST:\n", "SAVE_HIST: expected a boolean, as in SAVE_HIST: true, but found nothing"},
        {"MAC_UNIT: 1.5\n", "MAC_UNIT: expected an integer, as in MAC_UNIT: 16, but found a number (1.5)"},
        {"OUTPUT_OPS: [[a]]\n", "OUTPUT_OPS: [name1, name2], but found a list in the list"},
        {"INPUT_DATA: {x: [true]}\n", "but found a boolean (true) in the values of \"x\""},
        // A key that is never shown is not shown here either.
        {"MODEL_DECRYPT_KEY: {secret: 1}\n", "MODEL_DECRYPT_KEY: expected a text, as in MODEL_DECRYPT_KEY: name, but found a map"},
        // A text key with a closed set of values names them.
        {"QUANT_METHOD: minmx\n",
         "[ERROR] configuration key QUANT_METHOD: expected one of minmax, kld, aciq, aciq_mse, got \"minmx\", at line 1 of cfg.yaml"},
        {"QUANT_METHOD:\n", "QUANT_METHOD: expected one of minmax, kld, aciq, aciq_mse, got \"\""},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write("cfg.yaml", c.text).string();
        std::string message = testing::error_of([&] { Config::load_file(path); });
        if (const size_t at = message.find(path); at != std::string::npos) message.replace(at, path.size(), "cfg.yaml");
        if (std::string_view(c.message).starts_with("[ERROR] ")) EXPECT_EQ(message, c.message) << c.text;
        else EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    for (const char* method : {"minmax", "kld", "aciq", "aciq_mse"})
        EXPECT_EQ(Config::load_file(dir.write("cfg.yaml", std::string("QUANT_METHOD: ") + method + "\n").string())
                      .get_string("QUANT_METHOD"),
                  method);
}

// A list of INPUT_DATA is checked as it opens, against the INPUT_OPS and GENERATION the compile
// will see, so a refused one is read no further (none reaches its "abc"). One whose checks are
// not known yet, that an override replaces, or on a road that does not compile its values is
// loaded as it is and left to the compile.
TEST(Config, InputDataIsCheckedAsItIsRead) {
    TempDir dir;
    const std::string inputs = "INPUT_OPS: {x: [1, 2]}\n";
    const std::string not_an_input = "[ERROR] config INPUT_DATA error, \"nope\" is not one of INPUT_OPS";
    const std::string too_many = "[ERROR] \"x\": INPUT_DATA holds more than the 2 values its shape [1, 2] holds";
    const struct {
        std::string text;
        std::vector<std::string> overrides;
        std::string message;
    } cases[] = {
        {inputs + "INPUT_DATA: {x: [1, 2], nope: [1, abc]}\n", {}, not_an_input},
        {"INPUT_DATA: {nope: [1, abc]}\n", {"INPUT_OPS={x: [1, 2]}"}, not_an_input},
        {"GENERATION: v100\n" + inputs + "INPUT_DATA: {x: [1, 2, 3, abc]}\n", {}, too_many},
        {inputs + "INPUT_DATA:\n  x:\n    - 1\n    - 2\n    - 3\n    - abc\n", {"GENERATION=v100"}, too_many},
        // The override that does not parse is what is refused.
        {inputs + "INPUT_DATA: {nope: [1]}\n", {"INPUT_OPS=[x]"}, "[ERROR] configuration key INPUT_OPS: expected a map"},
        {"INPUT_DATA: {nope: [1]}\n" + inputs, {}, ""},
        {inputs + "INPUT_DATA: {nope: [1]}\n", {"INPUT_DATA={x: [1, 2]}"}, ""},
        {inputs + "INPUT_DATA: {x: [1, 2, 3]}\n", {}, ""},
        {inputs + "INPUT_DATA: {x: [1, 2, 3]}\nGENERATION: v100\n", {}, ""},
        {inputs + "INPUT_DATA: {x: [1, 2, 3]}\n", {"GENERATION=v100", "GENERATION=v180"}, ""},
        {"GENERATION: v100\nINPUT_OPS: {x: [-1, 2]}\nINPUT_DATA: {x: [1, 2, 3]}\n", {}, ""},
        {"GENERATION: v100\n" + inputs + "INPUT_DATA: {x: [1, 2]}\n", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = dir.write("cfg.yaml", c.text).string();
        const std::string message = error_of([&] { Config::load_file(file, c.overrides); });
        if (!c.message.empty()) {
            EXPECT_EQ(message.substr(0, c.message.size()), c.message);
            continue;
        }
        ASSERT_EQ(message, "(no error)");
        EXPECT_FALSE(Config::load_file(file, c.overrides).get_array_map("INPUT_DATA").empty());
    }
    // On a road that reads no INPUT_DATA its values count among the file's, as every value does;
    // the road that compiles them bounds them by their input's shape alone.
    std::string million = "0";
    for (int i = 0; i < 1000000; ++i) million += ",0";
    const std::string data = "INPUT_OPS: {x: [1, 1000001]}\nINPUT_DATA: {x: [" + million + "]}\n";
    const std::string unread = dir.write("cfg.yaml", data).string();
    EXPECT_EQ(error_of([&] { Config::load_file(unread); }),
              "[ERROR] configuration file " + unread + " holds more than 1000000 values at line 2, more than any configuration");
    EXPECT_EQ(Config::load_file(dir.write("cfg.yaml", "GENERATION: v100\n" + data).string()).get_array_map("INPUT_DATA")[0].second.size(),
              1000001u);
}

// A value is read as the YAML library reports it: a list or a map its key cannot hold is refused
// as it opens, and an unknown key before its value is read, however deep the value nests;
// brackets in quotes, comments, block scalars and multi-line plain texts are text.
TEST(Config, ValuesAreShapedAsTheyOpen) {
    const std::pair<std::string, const char*> loads[] = {
        {"DEEP: [[[[[[[[[[[[[[]]]]]]]]]]]]]]\n", "[ERROR] unknown configuration key \"DEEP\", at line 1 of cfg.yaml"},
        {"DEEP:\n  a:\n    b:\n      c:\n        d:\n          e:\n            f: [1]\n", "[ERROR] unknown configuration key \"DEEP\", at line 1 of cfg.yaml"},
        {"MODEL_INFO: " + std::string(100000, '[') + "\n",
         "[ERROR] configuration key MODEL_INFO: expected a text, as in MODEL_INFO: name, but found a list, at line 1 of cfg.yaml"},
        {"MODEL_INFO:\n  - a: |\n    b: [[[[[[[[[[]]]]]]]]]]\n",
         "[ERROR] configuration key MODEL_INFO: expected a text, as in MODEL_INFO: name, but found a list, at line 2 of cfg.yaml"},
        {"OUTPUT_OPS: [a, [b]]\n",
         "[ERROR] configuration key OUTPUT_OPS: expected a list of texts, as in OUTPUT_OPS: [name1, name2], but found a list in the "
         "list, at line 1 of cfg.yaml"},
        {"INPUT_OPS: {x: [1, [2]]}\n", "but found a list in the shape of \"x\""},
        {"INPUT_OPS: {[x]: [1]}\n", "but found a list as a name"},
        {"INPUT_DATA: {x: {y: 1}}\n", "but found a map for \"x\""},
        {"? [MEMINFO]\n: true\n", "[ERROR] configuration file cfg.yaml: a key at line 1 is not a name"},
        {"- - - - - - - - - - - [x]\n", "[ERROR] configuration file cfg.yaml is not a map of keys"},
        // Text however it reads.
        {"MODEL_INFO: \"[[[[[[[[[[\"\nNPU_UNIT: 'it''s {{{{{{{{{{'\nCORENAME: a[[[[[[[[[[ # [[[[[[[[[[\n", "(no error)"},
        {"MODEL_INFO: \"a [[[[[[[[[\n  [[[[[[[[[ b\"\nNPU_UNIT: x\n", "(no error)"},
        {"MODEL_DECRYPT_KEY: |\n  [[[[[[[[[[[[\n  - - - - - - - - - - x\nMODEL_INFO: >-\n  {{{{{{{{{{{{\nNPU_UNIT: x\n", "(no error)"},
        {"MODEL_INFO: shapes\n  [1, 2] and [3\n  [4 [5 [6 [7 [8 [9 [10\nNPU_UNIT: 1990s and\n  '90s broadcast\nCORENAME: \"[[[[[\"\n", "(no error)"},
        {"# [[[[[[[[[[[[\n---\nNPU_UNIT: x\n...\n# after the end, a comment\n", "(no error)"},
    };
    for (const auto& [text, expected] : loads) {
        SCOPED_TRACE(text.substr(0, 80));
        TempDir dir;
        const std::string path = dir.write("cfg.yaml", text).string();
        std::string message = error_of([&] { Config::load_file(path); });
        if (const size_t at = message.find(path); at != std::string::npos) message.replace(at, path.size(), "cfg.yaml");
        if (std::string_view(expected).starts_with("[ERROR] ") || std::string_view(expected) == "(no error)") EXPECT_EQ(message, expected);
        else EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
}

// What the library reads ahead of the values it reports is bounded: a list inside brackets is
// read to its closing bracket before its first value is reported, and a few megabytes of that
// would cost gigabytes. Read value by value, the same list is any length.
TEST(Config, ReadingAheadOfTheValuesIsBounded) {
    TempDir dir;
    const std::string numbers = [] {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += "0.5, ";
        return text + "1";
    }();
    const std::string inputs = "INPUT_OPS: {x: [1, 100001]}\n";
    for (const std::string& text : {inputs + "INPUT_DATA:\n  x: [" + numbers + "]\n", inputs + "INPUT_DATA: {x: [" + numbers + "]}\n"}) {
        const Config cfg = Config::load_file(dir.write("cfg.yaml", text).string());
        EXPECT_EQ(cfg.get_array_map("INPUT_DATA")[0].second.size(), 100001u);
    }
    // The lines read past the last value are named, not the key being read: blank lines after
    // INPUT_OPS's last value are none of its value.
    const std::pair<std::string, std::string> refused[] = {
        {inputs + "INPUT_DATA: {x: [[" + numbers + "]]}\n", "at line 2"},
        {"{\"INPUT_DATA\": {\"x\": [" + numbers + "]}}\n", "at line 1"},
        {"OUTPUT_OPS: [" + std::string(10000000, '[') + "\n", "at line 1"},
        {"# " + std::string(300000, '#') + "\nMEMINFO: true\n", "at line 1"},
        {inputs + std::string(300000, '\n') + "MEMINFO: true\n", "from line 1 to line 262136"},
        {"MEMINFO: true\n# a\n# " + std::string(300000, '#') + "\n", "from line 1 to line 3"},
    };
    for (const auto& [text, where] : refused) {
        const std::string path = dir.write("cfg.yaml", text).string();
        EXPECT_EQ(error_of([&] { Config::load_file(path); }),
                  "[ERROR] configuration file " + path + ": " + where +
                      ", the YAML library reads more than 256 KiB before it reports a value; no configuration needs that: "
                      "write a long list under its key in block style, an entry a line, not inside other brackets or after \"- \"");
    }
}

// The file reaches the parser a block at a time, each block checked as it comes in: what
// straddles two blocks reads as it stands, a fault past the first is refused at its line, and a
// refusal costs what was read up to it, not the file.
TEST(Config, TheFileIsReadAsTheParserReadsIt) {
    TempDir dir;
    // A text whose third line is `line`, with its byte `at` the first of the second block (64 KiB).
    const auto straddling = [](const std::string& line, size_t at) {
        const std::string first = "MEMINFO: true\n";
        return first + "#" + std::string(65536 - first.size() - 2 - at, '#') + "\n" + line;
    };
    const std::pair<std::string, std::string> loads[] = {
        {straddling("MODEL_INFO: caf\xc3\xa9\n", 16), "caf\xc3\xa9"},
        {straddling("MODEL_INFO: \xe2\x82\xac\n", 13), "\xe2\x82\xac"},
        {straddling("MODEL_INFO: \xe2\x82\xac\n", 14), "\xe2\x82\xac"},
        {straddling("MODEL_INFO: \xf0\x9f\x98\x80\n", 15), "\xf0\x9f\x98\x80"},
        {straddling("MODEL_INFO: \"a\n b\"\n", 16), "a b"},
    };
    for (const auto& [text, model_info] : loads)
        EXPECT_EQ(Config::load_file(dir.write("cfg.yaml", text).string()).get_string("MODEL_INFO"), model_info);
    const std::pair<std::string, std::string> refused[] = {
        {straddling("MODEL_INFO: caf\xe9\n", 16), " holds a byte that is no UTF-8 at line 3: a configuration is UTF-8 text"},
        {straddling(std::string("MODEL_INFO: a\0\n", 15), 13), " holds a NUL byte at line 3 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
        {straddling("MODEL_INFO: \"abc\n", 14), " is malformed: the value quoted with \" at line 3 has no closing quote"},
    };
    for (const auto& [text, message] : refused) {
        const std::string path = dir.write("cfg.yaml", text).string();
        EXPECT_EQ(error_of([&] { Config::load_file(path); }), "[ERROR] configuration file " + path + message);
    }

    // What the process has read from files so far.
    const auto bytes_read = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        for (uint64_t value = 0; io >> key >> value;)
            if (key == "rchar:") return value;
        return uint64_t{0};
    };
    // 4 GiB of a hole after its first line; 32 MB of comments after its keys, refused at the
    // read-ahead bound.
    const std::string sparse = dir.write("sparse.yaml", "MEMINFO: true\n").string();
    std::filesystem::resize_file(sparse, uint64_t{4} << 30);
    std::string comment_lines = "MEMINFO: true\n";
    while (comment_lines.size() < (32u << 20)) comment_lines += "# " + std::string(97, '#') + "\n";
    const std::string comments = dir.write("comments.yaml", comment_lines).string();
    const struct {
        std::string path, message;
        uint64_t least;
    } costs[] = {
        {sparse, " holds a NUL byte at line 2 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text", 0},
        {comments, ": from line 1 to line 2623, the YAML library reads more than 256 KiB before it reports a value", 256u << 10},
    };
    for (const auto& c : costs) {
        const uint64_t before = bytes_read();
        EXPECT_EQ(error_of([&] { Config::load_file(c.path); }).rfind("[ERROR] configuration file " + c.path + c.message, 0), 0u);
        const uint64_t read = bytes_read() - before;
        EXPECT_GE(read, c.least) << c.path;
        EXPECT_LE(read, c.least + (256u << 10)) << c.path;
    }
}

// A configuration is UTF-8: a mark of UTF-8 is taken off before anything reads the text, so that
// every position a check gives is one of the same text; UTF-16 and UTF-32 are refused, with a
// mark or without (their NUL bytes).
TEST(Config, AConfigurationIsUtf8) {
    TempDir dir;
    const std::string bom = "\xef\xbb\xbf";
    const std::string path = dir.write("cfg.yaml", bom + "# Alice's\nMODEL_INFO: \"it's\"\nNPU_UNIT: x\n").string();
    const Config cfg = Config::load_file(path);
    EXPECT_EQ(cfg.get_string("MODEL_INFO"), "it's");
    EXPECT_EQ(cfg.get_string("NPU_UNIT"), "x");
    const auto utf16le = [](const std::string& ascii) {
        std::string out;
        for (char c : ascii) out += c, out += '\0';
        return out;
    };
    const std::pair<std::string, std::string> refused[] = {
        {bom + "MODEL_INFO: \"abc\nOUTPUT_FILE: out.c\n", " is malformed: the value quoted with \" at line 1 has no closing quote"},
        {"\xff\xfe" + utf16le("MEMINFO: true\n"), " starts with the byte-order mark of UTF-16LE: a configuration is UTF-8 text"},
        {"\xfe\xff" + std::string("\0M", 2), " starts with the byte-order mark of UTF-16BE: a configuration is UTF-8 text"},
        {std::string("\xff\xfe\0\0", 4) + "M", " starts with the byte-order mark of UTF-32LE: a configuration is UTF-8 text"},
        {std::string("\0\0\xfe\xff", 4), " starts with the byte-order mark of UTF-32BE: a configuration is UTF-8 text"},
        {utf16le("MEMINFO: true\n"), " holds a NUL byte at line 1 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
        {"MEMINFO: true\nMODEL_INFO: caf\xe9\n", " holds a byte that is no UTF-8 at line 2: a configuration is UTF-8 text"},
    };
    for (const auto& [text, message] : refused) {
        const std::string file = dir.write("cfg.yaml", text).string();
        EXPECT_EQ(error_of([&] { Config::load_file(file); }), "[ERROR] configuration file " + file + message);
    }
    // A value read alone has no lines to tell: by --set, its message ends with where it was given.
    const std::pair<std::string, std::string> values[] = {
        {"caf\xe9", " holds a byte that is no UTF-8: a configuration is UTF-8 text"},
        {std::string("a\0b", 3), " holds a NUL byte (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
        {bom + bom + "x", " starts with the byte-order mark of UTF-8 twice: one is taken off, and a configuration is UTF-8 text after it"},
        {"\xff\xfex", " starts with the byte-order mark of UTF-16LE: a configuration is UTF-8 text"},
    };
    const std::string clean = dir.write("clean.yaml", "MEMINFO: true\n").string();
    for (const auto& entry : values) {
        const std::string& value = entry.first;
        const std::string refused = "[ERROR] configuration key MODEL_INFO: its value" + entry.second;
        EXPECT_EQ(error_of([&] { Config().set("MODEL_INFO", value); }), refused);
        EXPECT_EQ(error_of([&] { Config().apply_override("MODEL_INFO=" + value); }), refused + ", in --set");
        EXPECT_EQ(error_of([&] { Config::load_file(clean, {"MODEL_INFO=" + value}); }), refused + ", in --set");
    }
}

// Every name once, in the root map and in every map of names; a number out of its type's range
// is refused naming the key (and the entry), not read as 0 or as infinity.
TEST(Config, NamesOnceAndNumbersInRange) {
    const std::pair<std::string, std::string> refused[] = {
        {"PRUNE_OPS_RATIO={w: 10, w: 90}", "[ERROR] configuration key PRUNE_OPS_RATIO: \"w\" is given twice"},
        {"WEIGHT_MIN_MAX={w: [0, 1], w: [0, 2]}", "[ERROR] configuration key WEIGHT_MIN_MAX: \"w\" is given twice"},
        {"INPUT_DATA={x: [1], x: [2]}", "[ERROR] configuration key INPUT_DATA: \"x\" is given twice"},
        {"INPUT_OPS={x: [1], x: [2]}", "[ERROR] configuration key INPUT_OPS: \"x\" is given twice"},
        {"INPUT_DATA={x: [1e309]}", "[ERROR] configuration key INPUT_DATA: 1e309 in the values of \"x\" is beyond double precision"},
        {"INPUT_DATA={x: [-1e309]}", "[ERROR] configuration key INPUT_DATA: -1e309 in the values of \"x\" is beyond double precision"},
        {"INPUT_DATA={x: [3.5e38]}", "[ERROR] configuration key INPUT_DATA: 3.5e38 in the values of \"x\" is beyond single precision"},
        {"INPUT_DATA={x: [!!int 1.5]}", "[ERROR] configuration key INPUT_DATA: a value tagged !!int is a number (1.5)"},
        {"INPUT_DATA={!frob x: [1]}", "[ERROR] configuration key INPUT_DATA: the name \"x\" is tagged !frob, and a name is a text"},
        {"INPUT_DATA={!!int 5: [1]}", "[ERROR] configuration key INPUT_DATA: the name \"5\" is tagged !!int, and a name is a text"},
        {"CACHELINE_SIZE=99999999999999999999", "[ERROR] configuration key CACHELINE_SIZE: 99999999999999999999 is beyond a 64-bit integer"},
        {"PRUNE_OPS_RATIO={w: 1e999}", "[ERROR] configuration key PRUNE_OPS_RATIO: 1e999 for \"w\" is beyond double precision"},
        {"WEIGHT_MIN_MAX={w: [-1, 2, 3, 4]}", "[ERROR] WEIGHT_MIN_MAX of \"w\" must be a list [min, max], in --set"},
        {"WEIGHT_MIN_MAX={w: 1}", "[ERROR] WEIGHT_MIN_MAX of \"w\" must be a list [min, max], in --set"},
        {"PRUNE_OPS_RATIO={w: [5]}", "[ERROR] PRUNE_OPS_RATIO of \"w\" must be a percentage, in --set"},
    };
    for (const auto& [assignment, expected] : refused) {
        SCOPED_TRACE(assignment);
        const std::string override_text = assignment;
        EXPECT_EQ(error_of([&] { Config().apply_override(override_text); }).substr(0, expected.size()), expected);
    }
    TempDir dir;
    const std::string path = dir.write("cfg.yaml", "MEMINFO: true\nQUIET: true\nMEMINFO: false\n").string();
    EXPECT_EQ(error_of([&] { Config::load_file(path); }),
              "[ERROR] configuration file " + path + ": key MEMINFO is given more than once, at lines 1 and 3");
    Config cfg;
    cfg.set("INPUT_DATA", "{x: [1e-400, 0100, 3.4e38]}");  // 0100 is octal here too
    EXPECT_EQ(cfg.get_array_map("INPUT_DATA")[0].second, (std::vector<double>{0, 64, 3.4e38}));
    cfg.set("CACHELINE_SIZE", "0100");  // octal, as the YAML library reads integers with a leading zero
    EXPECT_EQ(cfg.get_int("CACHELINE_SIZE"), 64);
}

// Messages show a key or a value as it was written, quoted, with what a terminal would hide
// escaped and a long text cut; an unknown key a small edit away from a known one names it.
TEST(Config, MessagesShowWhatWasWritten) {
    const std::pair<std::string, std::string> keys[] = {
        {"MEMINFO ", "[ERROR] unknown configuration key \"MEMINFO \" (did you mean MEMINFO?)"},
        {"M\xd0\x95MINFO", "[ERROR] unknown configuration key \"M\\u0415MINFO\" (did you mean MEMINFO?)"},
        {"MEM\xe2\x80\x8bINFO", "[ERROR] unknown configuration key \"MEM\\u200BINFO\" (did you mean MEMINFO?)"},
        {"", "[ERROR] unknown configuration key \"\""},
        {"meminfo", "[ERROR] unknown configuration key \"meminfo\" (did you mean MEMINFO?)"},
        {"QUNAT_METHOD", "[ERROR] unknown configuration key \"QUNAT_METHOD\" (did you mean QUANT_METHOD?)"},
        {"FROB", "[ERROR] unknown configuration key \"FROB\""},
        {"A\x1b[2J", "[ERROR] unknown configuration key \"A\\u001B[2J\""},
    };
    TempDir dir;
    for (const auto& [key, expected] : keys) {
        SCOPED_TRACE(key);
        const std::string path = dir.write("cfg.yaml", "\"" + key + "\": true\n").string();
        EXPECT_EQ(error_of([&] { Config::load_file(path); }), expected + ", at line 1 of " + path);
    }
    EXPECT_EQ(error_of([&] { Config().apply_override("MEMINFO =true"); }),
              "[ERROR] unknown configuration key \"MEMINFO \" (did you mean MEMINFO?), in --set");
    const std::string long_text(200000, 'a');
    EXPECT_EQ(error_of([&] { Config().set("MEMINFO", long_text); }),
              "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"" + std::string(80, 'a') +
                  "...\" (200000 bytes))");
    EXPECT_EQ(error_of([&] { Config().set("OUTPUT_OPS", "[" + long_text + "]]"); }),
              "[ERROR] configuration key OUTPUT_OPS: malformed value \"[" + std::string(79, 'a') + "...\" (200003 bytes): illegal flow end");
    // A cut falls between characters, never inside one.
    EXPECT_EQ(shown(std::string(79, 'a') + "\xd0\x95\xd0\x95"), "\"" + std::string(79, 'a') + "...\" (83 bytes)");
}

// Every text a user gives takes one form in a message, whatever it holds: at most 80 of its bytes,
// cut between characters; what a terminal would act on or hide escaped (controls, NUL, C1, bidi
// and zero-width characters, any other letter past ASCII), a byte that is no UTF-8 on its own; key
// material described by its size; a long path by its start and its end.
TEST(Shown, EveryKindOfTextTakesOneForm) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj\n-----END PRIVATE KEY-----\n";
    const std::string line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
    std::string deep = "/models";
    while (deep.size() < 300) deep += "/deeper";
    deep += "/dnn.pb";
    const struct {
        const char* what;
        std::string text;
        ShownAs as;
        std::string shown;
    } cases[] = {
        {"plain", "add_4", {}, "\"add_4\""},
        {"100,000 letters", std::string(100000, 'n'), {}, "\"" + std::string(80, 'n') + "...\" (100000 bytes)"},
        {"bidi", "ab\xe2\x80\xae" "cd", {}, "\"ab\\u202Ecd\""},
        {"zero-width", "ab\xe2\x80\x8b" "cd", {}, "\"ab\\u200Bcd\""},
        {"C1 control", "ab\xc2\x9b" "2Jcd", {}, "\"ab\\u009B2Jcd\""},
        {"NUL", std::string("ab\0cd", 5), {}, "\"ab\\u0000cd\""},
        {"controls", "a\tb\nc\x1b[2J\x7f", {}, "\"a\\tb\\nc\\u001B[2J\\u007F\""},
        {"half a character", "caf\xc3", {.quote = 0}, "caf\\xc3"},
        {"half a character at the cut", std::string(79, 'a') + "\xc3\xa9" + std::string(10, 'b'), {}, "\"" + std::string(79, 'a') + "...\" (91 bytes)"},
        {"stray bytes across the cut", std::string(100, '\x80'), {.quote = 0}, [] {
             std::string escapes;
             for (int i = 0; i < 80; ++i) escapes += "\\x80";
             return escapes + "... (100 bytes)";
         }()},
        {"a PEM block", pem, {}, fmt::format("(a text of {} bytes that may be key material)", pem.size())},
        {"a line of a key's body", line, {}, "(a text of 64 bytes that may be key material)"},
        {"read among key material", "Zm9v", {.hidden = true}, "(a text of 4 bytes that may be key material)"},
        // A caller that judged the text already gives the verdict, and it is not asked again.
        {"judged already as shown", line, {.judged = true}, "\"" + line + "\""},
        {"judged already as key material", "Zm9v", {.hidden = true, .judged = true}, "(a text of 4 bytes that may be key material)"},
        {"a short path", "/models/dnn.pb", {.quote = 0, .path = true}, "/models/dnn.pb"},
        {"a long path", deep, {.quote = 0, .path = true},
         deep.substr(0, 40) + "..." + deep.substr(deep.size() - 40) + fmt::format(" ({} bytes)", deep.size())},
        {"a long path cut inside characters", std::string(39, 'a') + "\xd0\x95" + std::string(100, 'b') + "\xd0\x95" + std::string(39, 'c'),
         {.quote = 0, .path = true}, std::string(39, 'a') + "..." + std::string(39, 'c') + " (182 bytes)"},
        {"a path that may be key material", "/keys/" + line, {.quote = 0, .path = true}, "(a text of 70 bytes that may be key material)"},
        // A path has no quotes to show where it starts and ends: a space at either edge is escaped.
        {"a path of one space", " ", {.quote = 0, .path = true}, "\\u0020"},
        {"a path with spaces at its edges", "  /tmp/x/ a b ", {.quote = 0, .path = true}, "\\u0020\\u0020/tmp/x/ a b\\u0020"},
        {"a long path with spaces at its edges", " " + deep + "  ", {.quote = 0, .path = true},
         "\\u0020" + deep.substr(0, 39) + "..." + deep.substr(deep.size() - 38) + "\\u0020\\u0020" + fmt::format(" ({} bytes)", deep.size() + 3)},
        {"a quoted text with a space at its end", "MEMINFO ", {}, "\"MEMINFO \""},
        {"an unquoted text that is no path", " 1 ", {.quote = 0}, " 1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(c.text, c.as), c.shown);
    }
    EXPECT_EQ(shown_path(deep), shown(deep, {.quote = 0, .path = true}));
}

// A number is read one way in every key, list and map: an integer key, a shape, a position of
// FP16_OUT_OPS, a percentage of PRUNE_OPS_RATIO, a bound of WEIGHT_MIN_MAX, a sample of INPUT_DATA;
// a text key keeps it as written. Each column gives the value read, or (after "!") a piece of the
// refusal.
TEST(Config, EveryNumberIsReadOneWayWhereverItStands) {
    using Reader = std::function<std::string(const std::string& form)>;
    const auto kind = [](std::function<std::string(Config&, const std::string&)> read) -> Reader {
        return [read](const std::string& form) {
            Config cfg;
            try {
                return read(cfg, form);
            } catch (const Error& e) {
                return "!" + std::string(e.what());
            }
        };
    };
    const Reader kinds[] = {
        kind([](Config& cfg, const std::string& form) { return cfg.set("WEIGHT_CACHE_SIZE", form), fmt::format("{}", cfg.get_int("WEIGHT_CACHE_SIZE")); }),
        kind([](Config& cfg, const std::string& form) {
            return cfg.set("INPUT_OPS", "{x: [" + form + "]}"), fmt::format("{}", cfg.get_shape_map("INPUT_OPS")[0].second[0]);
        }),
        kind([](Config& cfg, const std::string& form) {
            cfg.set("FP16_OUT_OPS", "[" + form + "]");
            const NameOrIndex& entry = cfg.get_names_or_indices("FP16_OUT_OPS")[0];
            if (const int64_t* position = std::get_if<int64_t>(&entry)) return fmt::format("position {}", *position);
            return "name " + std::get<std::string>(entry);
        }),
        kind([](Config& cfg, const std::string& form) {
            return cfg.set("PRUNE_OPS_RATIO", "{w: " + form + "}"), fmt::format("{}", cfg.get_number_map("PRUNE_OPS_RATIO")[0].second);
        }),
        kind([](Config& cfg, const std::string& form) {
            cfg.set("WEIGHT_MIN_MAX", "{w: [" + form + ", " + form + "]}");
            const std::vector<double>& range = cfg.get_array_map("WEIGHT_MIN_MAX")[0].second;
            return range[0] == range[1] ? fmt::format("{}", range[0]) : "two bounds";
        }),
        kind([](Config& cfg, const std::string& form) {
            return cfg.set("INPUT_DATA", "{x: [" + form + "]}"), fmt::format("{}", cfg.get_array_map("INPUT_DATA")[0].second[0]);
        }),
        kind([](Config& cfg, const std::string& form) { return cfg.set("NPU_UNIT", form), "text " + cfg.get_string("NPU_UNIT"); }),
    };
    const char* const kKinds[] = {"an integer key", "a shape", "FP16_OUT_OPS", "PRUNE_OPS_RATIO", "WEIGHT_MIN_MAX", "INPUT_DATA", "a text key"};
    const std::string big = "99999999999999999999";
    const struct {
        std::string form;
        std::string read[7];  // as kKinds
    } forms[] = {
        {"16", {"16", "16", "position 16", "16", "16", "16", "text 16"}},
        {"-16", {"!at least 0, got -16", "-16", "position -16", "!prune ratio -16 not supported", "-16", "-16", "text -16"}},
        {"+16", {"16", "16", "position 16", "16", "16", "16", "text +16"}},
        {"0", {"0", "0", "position 0", "0", "0", "0", "text 0"}},
        {"0x10", {"16", "16", "position 16", "16", "16", "16", "text 0x10"}},
        {"-0x10", {"!got -16", "-16", "position -16", "!prune ratio -16 not", "-16", "-16", "text -0x10"}},
        {"0X1f", {"31", "31", "position 31", "31", "31", "31", "text 0X1f"}},
        // A leading zero makes an integer octal, wherever it stands.
        {"010", {"8", "8", "position 8", "8", "8", "8", "text 010"}},
        {"-010", {"!got -8", "-8", "position -8", "!prune ratio -8 not", "-8", "-8", "text -010"}},
        {"!!int 0x10", {"16", "16", "position 16", "16", "16", "16", "!but found a number (0x10)"}},
        {"!!int 010", {"8", "8", "position 8", "8", "8", "8", "!but found a number (010)"}},
        {"!!int 1.5", {"!a value tagged !!int is a number (1.5)", "!a value tagged !!int is a number (1.5)",
                       "!a value tagged !!int is a number (1.5)", "!a value tagged !!int is a number (1.5)",
                       "!a value tagged !!int is a number (1.5)", "!a value tagged !!int is a number (1.5)",
                       "!a value tagged !!int is a number (1.5)"}},
        // !!float: a number, read as a real one, which no integer setting takes.
        {"!!float 010", {"!but found a number (010)", "!but found a number (010) in the shape of \"x\"", "!but found a number (010) in the list",
                         "8", "8", "8", "!but found a number (010)"}},
        // No octal, and no integer: a real number as the library reads one.
        {"08", {"!but found a number (08)", "!but found a number (08)", "name 08", "8", "8", "8", "text 08"}},
        {"1.5", {"!but found a number (1.5)", "!but found a number (1.5)", "name 1.5", "1.5", "1.5", "1.5", "text 1.5"}},
        {"-1.5e3", {"!but found a number (-1.5e3)", "!but found a number (-1.5e3)", "name -1.5e3", "!prune ratio -1500 not",
                    "-1500", "-1500", "text -1.5e3"}},
        {".inf", {"!but found a number (.inf)", "!but found a number (.inf)", "name .inf", "!prune ratio inf not",
                  "!must be [min, max] with min not above max", "inf", "text .inf"}},
        {"-.inf", {"!but found a number (-.inf)", "!but found a number (-.inf)", "name -.inf", "!prune ratio -inf not",
                   "!must be [min, max] with min not above max", "-inf", "text -.inf"}},
        {".nan", {"!but found a number (.nan)", "!but found a number (.nan)", "name .nan", "!prune ratio nan not",
                  "!must be [min, max] with min not above max", "nan", "text .nan"}},
        {"1e309", {"!but found a number (1e309)", "!but found a number (1e309)", "name 1e309",
                   "!PRUNE_OPS_RATIO: 1e309 for \"w\" is beyond double precision",
                   "!WEIGHT_MIN_MAX: 1e309 in the values of \"w\" is beyond double precision",
                   "!INPUT_DATA: 1e309 in the values of \"x\" is beyond double precision", "text 1e309"}},
        // An integer beyond 64 bits is refused as one, whatever reads it.
        {big, {"!WEIGHT_CACHE_SIZE: " + big + " is beyond a 64-bit integer", "!: " + big + " in the shape of \"x\" is beyond a 64-bit integer",
               "!: " + big + " in the list is beyond a 64-bit integer", "!: " + big + " for \"w\" is beyond a 64-bit integer",
               "!: " + big + " in the values of \"w\" is beyond a 64-bit integer",
               "!: " + big + " in the values of \"x\" is beyond a 64-bit integer", "text " + big}},
        {"0x8000000000000000", {"!0x8000000000000000 is beyond a 64-bit integer", "!is beyond a 64-bit integer", "!is beyond a 64-bit integer",
                                "!is beyond a 64-bit integer", "!is beyond a 64-bit integer", "!is beyond a 64-bit integer",
                                "text 0x8000000000000000"}},
        {"-0x8000000000000000", {"!at least 0, got -9223372036854775808", "-9223372036854775808", "position -9223372036854775808",
                                 "!prune ratio -9.223372036854776e+18 not", "-9.223372036854776e+18", "-9.223372036854776e+18",
                                 "text -0x8000000000000000"}},
        // Forms the library reads as no number are texts everywhere.
        {"0o20", {"!but found a text (\"0o20\")", "!but found a text (\"0o20\")", "name 0o20", "!PRUNE_OPS_RATIO of \"w\" must be a percentage",
                  "!WEIGHT_MIN_MAX of \"w\" must be a list [min, max]", "!but found a text (\"0o20\")", "text 0o20"}},
        {"1_000", {"!but found a text (\"1_000\")", "!but found a text (\"1_000\")", "name 1_000", "!must be a percentage",
                   "!must be a list [min, max]", "!but found a text (\"1_000\")", "text 1_000"}},
    };
    for (const auto& row : forms)
        for (size_t k = 0; k < std::size(kinds); ++k) {
            SCOPED_TRACE(row.form + " in " + kKinds[k]);
            const std::string read = kinds[k](row.form);
            const std::string& expected = row.read[k];
            if (!expected.starts_with("!")) EXPECT_EQ(read, expected);
            else EXPECT_TRUE(read.starts_with("![ERROR] ") && read.find(expected.substr(1)) != std::string::npos) << read;
        }
}

// A tag says what a value is: the value is read as that, or refused.
TEST(Config, TagsAreHonouredOrRefused) {
    Config cfg;
    cfg.set("MEMINFO", "!!bool true");
    cfg.set("CACHELINE_SIZE", "!!int 32");
    cfg.set("NPU_UNIT", "!!str 64");
    cfg.set("MODEL_INFO", "!!null");
    cfg.set("OUTPUT_OPS", "!!seq [a]");
    cfg.set("INPUT_OPS", "!!map {x: [1, 2]}");
    cfg.set("FP16_OUT_OPS", "[!!str 0, !!int 1]");
    EXPECT_TRUE(cfg.get_bool("MEMINFO"));
    EXPECT_EQ(cfg.get_int("CACHELINE_SIZE"), 32);
    EXPECT_EQ(cfg.get_string("NPU_UNIT"), "64");
    EXPECT_EQ(cfg.get_string("MODEL_INFO"), "");
    EXPECT_EQ(cfg.get_strings("OUTPUT_OPS"), std::vector<std::string>{"a"});
    EXPECT_EQ(cfg.get_shape_map("INPUT_OPS"), (ShapeMap{{"x", {1, 2}}}));
    EXPECT_EQ(cfg.get_names_or_indices("FP16_OUT_OPS"), (std::vector<NameOrIndex>{std::string("0"), int64_t{1}}));
    const std::pair<const char*, const char*> refused[] = {
        {"MEMINFO=!!str true", "configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"true\")"},
        {"MEMINFO=\"true\"", "configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"true\")"},
        {"CACHELINE_SIZE=!!float 64", "configuration key CACHELINE_SIZE: expected an integer, as in CACHELINE_SIZE: 16, but found a number (64)"},
        {"NPU_UNIT=!!int 5", "configuration key NPU_UNIT: expected a text, as in NPU_UNIT: name, but found a number (5)"},
        {"OUTPUT_OPS=!!map [a]", "configuration key OUTPUT_OPS: a value tagged !!map is a list"},
        {"MEMINFO=!!bool yes please", "configuration key MEMINFO: a value tagged !!bool is a text (\"yes please\")"},
        {"MODEL_INFO=!frob x", "configuration key MODEL_INFO: its value is tagged !frob, and only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map are read"},
        {"INPUT_OPS={x: [1, !!binary AA]}", "configuration key INPUT_OPS: its value is tagged !!binary"},
    };
    for (const auto& [assignment, expected] : refused) {
        SCOPED_TRACE(assignment);
        // A named copy: clang 14 captures no structured binding in a lambda.
        const std::string override_text = assignment;
        const std::string message = error_of([&] { Config().apply_override(override_text); });
        EXPECT_EQ(message.rfind(std::string("[ERROR] ") + expected, 0), 0u) << message;
    }
}

TEST(Config, ReadingAnUndeclaredKeyOrTheWrongTypeIsABug) {
    Config cfg;
    EXPECT_THROW(cfg.get_int("NO_SUCH_KEY"), Bug);
    EXPECT_THROW(cfg.get_int("OUTPUT_TYPE"), Bug);
}

TEST(Config, ScopeInstallsAndRestores) {
    Config changed;
    changed.set("OP_FP16_UNIT_CHANNEL", "32");
    {
        ConfigScope scope(changed);
        EXPECT_EQ(config().get_int("OP_FP16_UNIT_CHANNEL"), 32);
    }
    EXPECT_EQ(config().get_int("OP_FP16_UNIT_CHANNEL"), 64);
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

// The README's key table is the user's reference: every key the program reads is in it.
TEST(Config, EveryKeyIsDocumentedInTheReadme) {
    const std::string readme = read_file_bytes(std::string(VELKOR_SOURCE_DIR) + "/README.md");
    for (const auto& key : config_keys())
        EXPECT_NE(readme.find(std::string("| `") + key.name + "` |"), std::string::npos) << key.name;
}

}  // namespace
}  // namespace velkor
