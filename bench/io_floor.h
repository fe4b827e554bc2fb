// The I/O floor of a linking run: the least I/O that turns an area into the
// result of that run. Read the index whole and the data file through 1 MiB
// windows (what any linker must read), store exactly the bytes that the run
// changed in the data file and nothing else (through a shared mapping of
// it), then flush the data file. When the run changed bytes of the index too
// (the hashes of readdressed replies under -a), they are stored the same
// way, and the index is flushed as well.
//
// The bytes that changed come from a copy that the run linked: the floor is
// planned by comparing the unlinked data file with the linked one (untimed),
// and afterwards the floor's copy equals the linked one byte for byte.
#ifndef QUENTOR_BENCH_IO_FLOOR_H
#define QUENTOR_BENCH_IO_FLOOR_H

#include <stdint.h>

#include <string>
#include <vector>

// A maximal run of bytes that differ between the two data files.
struct ChangedRange {
    uint64_t at;
    uint64_t length;
};

struct FloorPlan {
    std::vector<ChangedRange> ranges;
    uint64_t changed_bytes = 0;
    std::vector<ChangedRange> index_ranges;  // empty: the index is not written
    uint64_t index_changed_bytes = 0;
};

// Compares the data file before linking with the linked one. False (with a
// message in *error) when either cannot be read or their sizes differ.
bool plan_floor(const std::string& data_before, const std::string& data_linked, FloorPlan* plan,
                std::string* error);

// Adds the bytes that differ between the index before linking and the
// linked one to the plan.
bool plan_index_floor(const std::string& index_before, const std::string& index_linked,
                      FloorPlan* plan, std::string* error);

// Seconds of each step, and of the whole.
struct FloorTimes {
    double read = 0;
    double write = 0;
    double flush = 0;
    double total = 0;
};

// Runs the floor on the area whose files are `index` and `data` (unlinked),
// storing the planned ranges from `data_linked` (and those of the index from
// `index_linked`). The clock runs from the
// opening of the files to the end of the flush. False (with a message) when
// a step fails; the caller checks that the data file now equals the linked
// one.
bool run_floor(const std::string& index, const std::string& data, const std::string& data_linked,
               const FloorPlan& plan, FloorTimes* times, std::string* error,
               const std::string& index_linked = "");

#endif
