// SPDX-License-Identifier: Apache-2.0
// Files checked in parallel and handed on in the order of their names.
#ifndef VMANGLE_TOOL_PARALLEL_CHECK_H
#define VMANGLE_TOOL_PARALLEL_CHECK_H

#include "names.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tool {

// The stream a checking thread reads its files through: opened once and pointed at each file in turn,
// since fopen and fclose take a lock of the C library's that all streams share, on which the threads
// would queue for small files. Before the stream is pointed at the next file, what it buffered of the
// last is dropped (a flush ends the C library's knowledge of where the stream stands, so the rewind
// that starts each of the library's passes cannot reuse a buffer of the old file's bytes for the new
// file's start). Where no other thread opens or closes descriptors in the thread's table (`own_table`),
// the stream's descriptor is closed before the next file is opened, which then takes its number, the
// lowest free: two system calls fewer a file than opening beside it and moving the new descriptor over.
class Input {
public:
    explicit Input(bool own_table) : own_table_(own_table) {}
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input()
    {
        if (fp_) std::fclose(fp_);  // closed_: its number is still free, nothing opened in the table since
    }

    // open opens `name` for reading, "-" being standard input, which `stdin_is_list` refuses; when it
    // cannot, it sets `*what` and `*err` to why and returns nullptr.
    FILE* open(const char* name, bool stdin_is_list, const char** what, int* err);

private:
    const bool own_table_;
    bool closed_ = false;  // the stream's descriptor is closed, its number free
    FILE* fp_ = nullptr;
    char buf_[4096];
};

// A line of a file that --warn names: one that starts as a digest line does but is not one, or one
// that holds a zero byte, after which the digest covers nothing of its piece.
struct Warning {
    unsigned long line;
    const char* what;
};

// One file's check, from its name to what is printed of it, which waits for its turn.
struct Job {
    std::string name;
    std::vector<Names::Report> list_reports;  // faults of the list met before this name
    const char* what = nullptr;               // the file could not be opened or read: why, with `err`
    int err = 0;
    int result = 0;  // MD5VerifyDigest's result for verify
    bool other_way = false;
    std::vector<Warning> warnings;  // of --warn and --strict, in the order of the lines
    unsigned char digest[16];
    unsigned char found_digest[16];
    int found = 0;

    // reset makes this the job of `file`, as a new one would be, keeping the room that its name
    // already has: the reading thread fills a job for each name.
    void reset(const char* file);
};

// missing tells whether the file of `job` could not be opened because it does not exist.
bool missing(const Job& job);

// What checks a file, and what takes each checked file in turn.
using Work = std::function<void(Job& job, Input& in)>;
using Print = std::function<void(const Job& job)>;

// check_files checks each file of `files` with `work` and hands it to `print`, in the order of the
// names. With more than one of `jobs` (0: one per online processor), threads check the files ahead of
// the one being printed, at most a small window of them, so that a list of any length takes the
// memory of the window; what is printed, the list's faults among it, is what one job prints.
void check_files(long jobs, Names& files, const Work& work, const Print& print);

}  // namespace tool

#endif
