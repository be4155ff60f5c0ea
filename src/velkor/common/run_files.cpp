#include "velkor/common/run_files.h"

#include <vector>

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor {

namespace {

// A file the run reads; `secret` hides its path from messages (a mangled key may stand there).
struct RunInput {
    std::string what;
    std::string path;
    bool secret = false;
};

std::vector<RunInput> run_inputs(const Config& cfg) {
    std::vector<RunInput> inputs;
    for (const char* key : {"MODEL_FILE", "SCALE_FILE", "IN_FEATS_FILE"})
        if (!cfg.get_string(key).empty()) inputs.push_back({key, cfg.get_path(key)});
    const std::string& key_setting = cfg.get_string("MODEL_DECRYPT_KEY");
    if (!key_setting.empty() && !holds_pem_text(key_setting))
        inputs.push_back({"MODEL_DECRYPT_KEY", cfg.resolve(key_setting), true});
    if (!cfg.source_file().empty()) inputs.push_back({"the configuration file", cfg.source_file()});
    // Opened by the drawing module at each histogram: an input like the model.
    if (cfg.get_bool("SAVE_HIST")) inputs.push_back({"the font of the SAVE_HIST histograms' labels", VELKOR_DRAW_FONT});
    return inputs;
}

}  // namespace

InputBound model_file_bound(const Config* cfg) { return {"MODEL_FILE", uint64_t{2} << 30, "2 GiB, the most a graph file holds", cfg}; }
InputBound scale_file_bound(const Config* cfg) { return {"SCALE_FILE", uint64_t{256} << 20, "256 MiB", cfg}; }
InputBound features_file_bound(const Config& cfg) {
    return {"IN_FEATS_FILE", static_cast<uint64_t>(cfg.get_int("IN_FEATS_MAX_SIZE")), "IN_FEATS_MAX_SIZE", &cfg, true};
}

std::string input_path(const Config& cfg, const std::string& key) {
    if (cfg.get_string(key).empty()) error("{} is not set: it names the file to read{}", key, cfg.given_at(key));
    return cfg.get_path(key);
}

std::string present_input_path(const Config& cfg, const std::string& key) {
    if (cfg.get_string(key).empty()) error("{} is empty: it names the file to read{}", key, cfg.given_at(key));
    return cfg.get_path(key);
}

namespace {

std::string output_setting(const Config& cfg, const std::string& key) {
    if (cfg.get_string(key).empty()) error("{} is empty: it names the file to write{}", key, cfg.given_at(key));
    return cfg.get_path(key);
}

}  // namespace

std::string output_path(const Config& cfg, const std::string& key) {
    const std::string path = output_setting(cfg, key);
    check_output_path(cfg, path, key);
    return path;
}

OutputPlace checked_output(const Config& cfg, const std::string& key) { return output_place(cfg, output_setting(cfg, key), key); }

OutputPlace output_place(const Config& cfg, const std::string& path, const std::string& what) {
    if (auto place = RunOutputs::checked(path, what)) return std::move(*place);
    return check_output_path(cfg, path, what);
}

OutputPlace check_output_path(const Config& cfg, const std::string& path, const std::string& what) {
    try {
        // A path read among key material is described; `what` may name no key.
        const auto hidden_of = [&](const std::string& name) { return find_key(name) && cfg.hidden(name); };
        const bool hidden = hidden_of(what);
        const std::vector<RunInput> inputs = run_inputs(cfg);
        // `by_bytes`: only the bytes tell the two for one file.
        const auto overwrites = [&](const RunInput& input, bool by_bytes = false) {
            const std::string_view how = by_bytes ? "holds the bytes of" : "is";
            const std::string_view why = by_bytes ? ", as the same file seen through another mount would" : "";
            if (input.secret) error("{} {} the key file of {}{}: writing it would overwrite an input", what, how, input.what, why);
            error("{} {} {} {} {}{}: writing it would overwrite an input", what, shown_path(path, hidden), how, input.what,
                  shown_path(input.path, hidden_of(input.what)), why);
        };
        const FileIdentity output(path);
        for (const RunInput& input : inputs)
            if (input.what != what && output.same_as(input.path)) overwrites(input);
        OutputPlace place = writable_target(path, what, hidden);
        // One file wherever the folder ignores case, whatever inode each spelling is given there.
        for (const RunInput& input : inputs)
            if (input.what != what && place.named_alike(input.path)) overwrites(input);
        // One file shown again by a mount that no table describes (a folder through FUSE) is told
        // by its bytes alone.
        for (const RunInput& input : inputs)
            if (input.what != what && output.holds_bytes_of(input.path)) overwrites(input, true);
        if (const auto other = RunOutputs::claim(place))
            error("{} and {} are one file: one would replace the other", *other, RunOutputs::Output{what, path, hidden}.text());
        return place;
    } catch (const Error& e) {
        // A key's path is refused with where the key was given; another output is no setting.
        if (!find_key(what)) throw;
        throw Error(e.text() + cfg.given_at(what));
    }
}

void check_output_folder(const Config& cfg, const std::string& key) {
    const std::string folder = cfg.get_string(key).empty() ? std::string(".") : cfg.get_path(key);
    if (const auto fault = output_folder_fault(folder, key, cfg.hidden(key))) error("{}{}", *fault, cfg.given_at(key));
}

}  // namespace velkor
