// The files one run reads and writes, as the configuration names them: what a run writes is
// never a file it reads, never a device or a pipe, and every input is bounded.
#pragma once

#include <cstdint>
#include <string>

#include "velkor/common/config.h"
#include "velkor/common/fileio.h"

namespace velkor {

// Bounds of the inputs a run reads whole: a graph file holds at most 2 GiB (what protobuf
// parses), a scale file 256 MiB (millions of records), a features file IN_FEATS_MAX_SIZE; a key
// file's, 64 KiB, is beside its reader in fileio.h, which the configuration reads it by too.
// With `cfg`, a refusal ends with where the key was given.
InputBound model_file_bound(const Config* cfg = nullptr);
InputBound scale_file_bound(const Config* cfg = nullptr);
InputBound features_file_bound(const Config& cfg);

// The path of input `key` (MODEL_FILE, IN_FEATS_FILE); an Error naming the key when it is not set.
// The refusals of these functions end with where the key was given.
std::string input_path(const Config& cfg, const std::string& key);
// The path of input `key` where a run reads its file only if it is there (SCALE_FILE on `run`);
// an Error naming the key when it is set empty, which names no file, as output_path's does.
std::string present_input_path(const Config& cfg, const std::string& key);

// The path a run writes under `key` (OUTPUT_FILE, SCALE_FILE), once check_output_path let it
// through and recorded its place for the writer (output_place); an Error naming the key when it is
// not set.
std::string output_path(const Config& cfg, const std::string& key);
// The place the writer of `key` writes at, in a run that called output_path for it before it
// began: output_place of its path.
OutputPlace checked_output(const Config& cfg, const std::string& key);

// Refuses `path`, written by the run as `what` (a key, or what the run makes there), when it
// is a file the run reads (MODEL_FILE, SCALE_FILE, IN_FEATS_FILE, the key file of
// MODEL_DECRYPT_KEY, the configuration file, with SAVE_HIST the font of the histograms' labels;
// `what` itself excepted; in any spelling, a hard link too, an entry whose path on disk is the
// output's but for case and Unicode normalisation in any component, through any mounts:
// OutputPlace::named_alike, and an existing file of another file system that holds its bytes, as
// one shown again through FUSE does: FileIdentity::holds_bytes_of), is there and no regular file
// nor a symbolic link to one, or takes the entry of another output the open run checked before,
// or one named alike (RunOutputs::claim), which the message names first.
// Else the place it is written at, its folder held open from here on (writable_target), recorded
// in the open run.
OutputPlace check_output_path(const Config& cfg, const std::string& path, const std::string& what);
// Where the run writes `path` as `what`: the place the open run's check recorded for it, so that
// the file goes where the check found it however long ago that was; where none did (outside a
// run), checked now.
OutputPlace output_place(const Config& cfg, const std::string& path, const std::string& what);

// Refuses the folder `key` names (SAVE_HIST_DIR; empty, the working directory), which the run
// makes files in, when it could make none there: checked before the work, as output_path is.
void check_output_folder(const Config& cfg, const std::string& key);

}  // namespace velkor
