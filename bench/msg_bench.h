// The *.MSG row of the benchmark: a *.MSG area of 65,535 messages, the most
// its 16-bit numbers allow, linked by quentor and set against the time of
// reading all its files once.
#ifndef QUENTOR_BENCH_MSG_BENCH_H
#define QUENTOR_BENCH_MSG_BENCH_H

#include <string>
#include <vector>

// What the runner measured of one run of a program.
struct MsgChildRun {
    double seconds = 0;  // wall time
    long peak_kb = 0;    // largest anonymous resident memory
    int exit_code = -1;
    std::string out;  // standard output
};

typedef MsgChildRun (*MsgRunChild)(const std::vector<std::string>& argv, const std::string& cwd);

// Generates the area in `work`, measures and prints the row. False, with
// the reason printed, when a step fails or a run's bytes differ.
bool msg_bench_row(const std::string& quentor, const std::string& work, int rounds,
                   MsgRunChild run_child);

#endif
