// File helpers: whole-file reads, and writes that never leave a half-written file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velkor/common/shown.h"

namespace velkor {

// An input is read whole, so it must end and fit: a regular file (not a device, a pipe, a socket
// or a directory) of at most `max_bytes`. `what` names it in messages (the key that gives the
// path), `bound` says where the limit comes from; with `config`, the settings that set the key
// `what` (the configuration), a refusal ends with where it was given (", at line 2 of cfg.yaml").
// With `bound_is_key`, `bound` is the key of the setting that gives the limit, and a refusal of
// the size says where each of the two was given.
struct InputBound {
    std::string_view what = "file";
    uint64_t max_bytes = UINT64_MAX;
    std::string_view bound = "";
    const SettingSource* config = nullptr;
    bool bound_is_key = false;
};

// The whole file as bytes; an Error naming `bound.what` and the path when it cannot be read,
// is no regular file, or holds more than `bound.max_bytes`.
std::string read_file_bytes(const std::string& path, const InputBound& bound = {});

// Bytes that hold key material: wiped before they are freed.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::string& bytes() { return bytes_; }

private:
    std::string bytes_;
};

// An input opened as read_file_bytes opens it, and refused with the same errors, read piece
// by piece: a reader that consumes it as it comes need not hold a whole copy of it.
class FileReader {
public:
    FileReader(const std::string& path, const InputBound& bound);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    // The size the file stated when it was opened.
    uint64_t stated_size() const { return stated_; }
    // Up to `size` bytes at `data`, fewer only at the end of the file; the Error of
    // read_file_bytes on a read error or once more than the bound has come in.
    size_t read(char* data, size_t size);

private:
    int fd_;
    std::string path_;
    InputBound bound_;
    uint64_t stated_ = 0, done_ = 0;
};

// Why `path` cannot be read as an input within `bound`, or nullopt when it can; the reason
// does not repeat the path ("it is a FIFO, not a regular file").
std::optional<std::string> input_file_fault(const std::string& path, const InputBound& bound);

// The bound of a key file: 64 KiB (a PEM private key is far smaller).
InputBound key_file_bound();
// Reads the key file at `path` (the path MODEL_DECRYPT_KEY gives, resolved) within key_file_bound()
// into `pem`, whose room for the bound and a byte more is set aside before the first byte comes
// in: the string never grows, so no block it gave up holds a piece of the key. Why it cannot be
// read or holds nothing ("it is a FIFO, not a regular file"), or nullopt.
std::optional<std::string> read_key_file(const std::string& path, SecretBytes& pem);

namespace detail {
struct Place;      // an output's folder and entry, as its check found them
struct Temporary;  // a file being written and what it will replace
}  // namespace detail

// A name of a file as a folder that ignores case and Unicode normalisation takes it: each character
// canonically decomposed (NFD, Hangul syllables into their jamo), simply case-folded ("É" and "é"
// give "e" and U+0301, "ẞ" gives "ß", which stays apart from "ss"), and each run of combining
// marks in canonical order. Two names are one entry there where their keys are equal. Bytes that
// are no UTF-8 stay as they are.
std::string folded_name(std::string_view name);

// Where a file is written, as its check found it: the folder its path led to, past every link,
// held open from the check on, and the name of its entry there. A file made for it lands in that
// folder under that name, whatever the path has come to mean since and wherever the folder has
// been moved, and replaces the entry there as an entry: one that became a link is not followed.
// The folders of the places alive are held once each, however many files go in them.
class OutputPlace {
public:
    // As the run names it.
    const std::string& path() const;
    // Whether `path` (a file the run reads), or a link on its way to its file, is an entry of this
    // place's folder under this place's name but for case and Unicode normalisation (folded_name):
    // one file, on a folder that ignores them. The folder is this one by device and inode, or one
    // whose path on disk (MountTable: the root of its mount joined to its path below the mount's
    // point, and an overlay's layers), past links and "..", is this folder's but for case and
    // normalisation in any component (such a file system may give each spelling of a folder an inode
    // of its own, and a bind mount or an overlay shows a folder under another path). Where the mount
    // table cannot tell (no /proc), a folder of the same file system, or an overlay and another, is
    // this one. Opens the folder of each name alike by its path, and holds nothing open after.
    bool named_alike(const std::string& path) const;

private:
    friend class AtomicFile;
    friend class RunOutputs;
    friend OutputPlace writable_target(const std::string& path, std::string_view what, bool hidden);
    explicit OutputPlace(std::shared_ptr<const detail::Place> place) : place_(std::move(place)) {}
    std::shared_ptr<const detail::Place> place_;
};

// An existing `path` must be a regular file, or a symbolic link to one: the file to write in
// its place (the link's target, so the link stays a link). A link to a file that does not
// exist yet gives that file. Either way the folder it lies in must exist and take new files,
// and no step of the way may name an open descriptor (/dev/stdout, /dev/fd/1, /proc/self/fd/1):
// a file renamed over one would land on whatever the descriptor points at. A file there must be
// one the process may replace: not a mount point, immutable or append-only, nor in an append-only
// folder, nor another user's in a sticky folder of another user. The place it gives holds the
// folder, opened once past the links, and the checks of the folder and of the file there look
// through that descriptor. Error naming `what` and the path for anything else, a folder that
// cannot be opened too; `hidden`: the path was read among key material, and is described.
OutputPlace writable_target(const std::string& path, std::string_view what, bool hidden = false);
// Why no file can be made in `folder`, which the setting `what` names, said of it ("SAVE_HIST_DIR h
// does not exist", "... is not a folder", "... takes no new files: Read-only file system", "cannot
// open SAVE_HIST_DIR h: Too many open files"), or nullopt when one can; `hidden`: as writable_target.
std::optional<std::string> output_folder_fault(const std::string& folder, std::string_view what, bool hidden = false);

// Whether two paths name one file, after symbolic links, ".." and hard links; two paths that do
// not exist yet are compared by where they would be, and one that does is never one that does not.
bool same_file(const std::string& a, const std::string& b);
// The file at one path, looked up once and compared with other paths by same_file's rule: a
// path checked against several others is not looked up again for each.
class FileIdentity {
public:
    explicit FileIdentity(std::string path);
    bool same_as(const std::string& other) const;
    // Whether the regular file at `other`, of another file system, holds this one's bytes: both
    // exist, of one size that is not zero, with the same bytes. It is what one file shown again
    // through a mount that no table describes (a folder through FUSE) looks like; only files of
    // one size are read.
    bool holds_bytes_of(const std::string& other) const;

private:
    std::string path_;
    int fault_ = 0;  // errno of the lookup, 0 when the file exists
    uint64_t device_ = 0, inode_ = 0, size_ = 0;
    bool regular_ = false;
};

// Installs, once per process, what AtomicFile needs when a signal ends the process: every signal
// whose default action ends it removes the named temporary files first, and then ends it as it
// would have (a signal the process was started ignoring, or one it handles already, is left so),
// or, where the default action is ignored (the first process of a PID namespace), exits with 128
// and the signal's number; one that comes while signals are held (SignalsHeld) waits until the
// hold ends, a fault the process meets itself apart (a fault signal sent by another process waits
// too); SIGXFSZ is ignored, so that a write past the file size limit fails with EFBIG as an error
// of its own. The handler runs on a stack of its own in the calling thread (and in the threads that
// take a SignalStack), so that a stack overflow still removes the named files. The signals are the
// program's: the program calls it, first thing, when it wants this (the command line does); a
// library that set them on its first file would take them from a host that sets its own later, as
// a fuzzer does its timer's.
void handle_terminating_signals();

// A stack of the calling thread's own for the signal handler while it lives, where
// handle_terminating_signals was called and the thread has none yet (the sanitizers give every
// thread theirs): a thread the program starts takes one first, so that a fault it meets where its
// stack ran out still removes the named temporary files.
class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    void* mapped_;
};

// While one lives (the outermost of those nested), a terminating signal that another process sends
// waits; when it goes, the first that came ends the process. A run's commit holds them, and the
// command line from the write of its success line on, so that a line that says the run succeeded
// is followed by its files in place.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    // Whether a signal waits: a write it interrupted (a success line a full pipe holds back)
    // gives up rather than wait for a reader, so that the signal ends the process without it.
    static bool signal_waiting();
};

// Writes `bytes` to a temporary file beside `path` (beside the target of a link), which replaces
// that file at the commit (see AtomicFile). A `path` that writable_target refuses is refused here
// too; `what` names the file in messages.
void write_file_atomic(const std::string& path, std::string_view bytes, std::string_view what = "file");
// The same at a place checked before.
void write_file_atomic(const OutputPlace& place, std::string_view bytes);

// The same, a piece at a time: what is written goes to a temporary file beside `path`, and
// commit() flushes it to its disk and puts it in place of `path`, whole. While a RunOutputs is
// open, commit() only flushes the finished file and hands it to it, and the file replaces `path`
// when the run commits. Dropped without commit(), or with the run, the temporary file goes and
// `path` stays as it was.
//
// Where the file system allows, and /proc/self/fd can link it, the temporary file has no name
// until it is put in place: it is linked straight under `path` when there is no file there, and
// otherwise under a fresh name that is renamed over `path` at once, so a killed process leaves
// nothing beside it but in that step. Otherwise it is named from the start (`.<name>.` and six
// letters, cut to fit the file system's longest name); a signal removes it where
// handle_terminating_signals was called.
// Every step goes through the descriptor of the folder its place holds, which the files of one
// folder share: the file lands in, or goes from, the folder that was checked, wherever it has been
// moved meanwhile, and any name the folder takes can be replaced, however long its path.
class AtomicFile {
public:
    // At the place writable_target finds for `path` now.
    explicit AtomicFile(const std::string& path, std::string_view what = "file");
    // At a place checked before (a run's output, checked before the work).
    explicit AtomicFile(const OutputPlace& place);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The file will hold about `bytes` bytes: the file system may set their room aside at once,
    // which costs less than finding it page by page as they are written and again when the
    // file is renamed into place. Room left over is given back at commit.
    void reserve(uint64_t bytes);
    void write(std::string_view bytes);
    void commit();

    // Bytes made ready for the next write() are best placed at buffer + aligned_start(buffer),
    // as aligned in a cache line as their place in the file: the kernel copies them into its page
    // cache as they lie, and on some processors that copy runs several times slower where its
    // destination lies a little past its source, modulo a page. The offset is below
    // kWriteAlign, the room to keep spare.
    static constexpr size_t kWriteAlign = 64;
    size_t aligned_start(const void* buffer) const {
        return (written_ - reinterpret_cast<uintptr_t>(buffer)) % kWriteAlign;
    }

private:
    std::string path_;
    std::unique_ptr<detail::Temporary> file_;
    uint64_t reserved_ = 0, written_ = 0;
};

// The files one run writes, all or nothing. While a RunOutputs is open, every file committed
// through AtomicFile or write_file_atomic is only made ready; commit() puts them all in place,
// and a RunOutputs closed without it removes the temporary files and nothing else: every file
// the run would have replaced stays as it was. A run calls commit() last, once everything that
// can fail has run. Every file is flushed to its disk as it is made ready, so only the links, the
// closes and the renames can fail after it: that error says which files were put in place
// already, the failing one among them where only its close after its link failed, and they stay,
// whole. The line that says the run succeeded goes with the files: it is said last, and only by a
// run that commits.
class RunOutputs {
public:
    RunOutputs();
    ~RunOutputs();
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // Puts every file made ready in place, in the order they were made; inside another open
    // RunOutputs, hands them to it instead. The outermost first looks again at every target
    // (check_targets), and puts none in place where one is refused. A signal that comes while the
    // files are put in place ends the process once they are all in place.
    void commit();
    // Looks again at each folder a file made ready goes in and at the entry it is to replace,
    // through the folder its check holds, never by its path: an Error naming the output where the
    // folder takes no new files now (its file system turned read-only, say) or the rename could not
    // replace the entry (a folder, a file of another kind, a mount point, one replacement_fault
    // refuses). A regular file, a symbolic link (replaced as an entry) and no entry at all are
    // fine. The command line calls it before it writes the line that says the run succeeded.
    void check_targets() const;
    // The files put in place by commit(), as the run named them.
    const std::vector<std::string>& written() const { return written_; }

    // The text that ends the run's standard output once it has succeeded ("Compile OK.\n\n"),
    // kept by the innermost open RunOutputs and handed on with its files. The outermost writes it
    // to standard output once its files are in place, unless the program took it first (the
    // command line writes it, closes standard output and checks it, then commits); outside any
    // RunOutputs it is written at once.
    static void say_last(std::string_view text);
    std::string take_last_words();

    // Gives every file made ready that still holds a descriptor a name of its own and closes
    // the descriptor, for an open that found none left; false when none held one.
    static bool release_descriptors();

    // An output as its place names it: what it is (a key, or what the run makes there) and its
    // path, `hidden` where that was read among key material; its text for messages,
    // "OUTPUT_FILE out.c", is made only for one.
    struct Output {
        std::string what, path;
        bool hidden = false;
        std::string text() const;
        bool operator==(const Output&) const = default;
    };

    // Records in the innermost open RunOutputs that the run writes the output of `place` there
    // (writable_target gives what it is and its path), and gives the text of the other output an
    // open run recorded before that takes the same entry: the same name but for case and Unicode
    // normalisation (folded_name: one entry on a folder that ignores them) in the same folder (by
    // device and inode, which the place's descriptor keeps from passing to another folder, or by a
    // path on disk that is the same but for case and normalisation in any component, as
    // OutputPlace::named_alike compares folders, only for names alike), however its path is spelt
    // and whatever mounts it is reached through. Two entries that are
    // one file (hard links) are two outputs: each is replaced by its own rename. An output recorded
    // again is no other; outside any RunOutputs nothing is recorded. A hash lookup per open run:
    // the outputs of a run are told apart in time linear in their number.
    static std::optional<std::string> claim(const OutputPlace& place);
    // The place an open run recorded for the output `what` at `path` (claim), where its file is
    // to be made; nullopt where none did.
    static std::optional<OutputPlace> checked(const std::string& path, const std::string& what);

private:
    friend class AtomicFile;
    friend OutputPlace writable_target(const std::string& path, std::string_view what, bool hidden);
    // Takes `file` into the innermost open RunOutputs; false when none is open.
    static bool take(std::unique_ptr<detail::Temporary>& file);
    // Has ready files give up their descriptors, and take names, until no more hold one than are
    // allowed now: a folder opened since leaves fewer for the libraries.
    static void hold_within_allowance();
    // Under outputs_lock: how many ready files of the open runs hold a descriptor, and has them
    // take names until at most `keep` do; whether any gave its descriptor up.
    static size_t descriptors_held();
    static bool name_ready_files(size_t keep);

    RunOutputs* outer_;
    std::vector<std::unique_ptr<detail::Temporary>> ready_;
    std::vector<std::string> written_;
    std::string last_words_;
    // folded name -> the outputs named so
    std::unordered_map<std::string, std::vector<OutputPlace>> entries_;
    std::unordered_map<std::string, OutputPlace> places_;  // path and what -> the output's place
};

}  // namespace velkor
