// The benchmark runner behind `make bench`. For each message base format it
// generates synthetic areas, links fresh copies with `quentor -l`, `-lr` and
// `-la`, and sets quentor's time against the I/O floor of the same result
// (io_floor.h): the least I/O that turns the area into what quentor made of
// it, measured with the base's pages in the same state.
//
//   quentor_bench_run <quentor binary> [work directory] [largest count] [rounds] [format]
//   quentor_bench_run --floor <work base> <linked base> [format [page state]]
//   quentor_bench_run --generate <base name> <messages> <seed> [JAM]
//
// Sizes: 1M messages, then 2M for the growth (both when the largest count
// allows; a largest count below 1M measures that count alone, for a quick
// look). A format (Squish, JAM or MSG) measures that format alone, for a
// quick look at one of them. Page states (PageState below): just written, read back, cold. For
// 1M (or the smaller count) and each run (-l, -lr, -la), every step on a
// fresh copy of the generated area, its pages put in the state measured:
//   1. quentor links a copy, timed: the linked copy everything is checked
//      against and the floor is planned from;
//   then `rounds` times, in each page state in turn:
//   2. quentor again, timed;
//   3. the floor, against the linked copy (planned untimed), timed;
//   4. in the first round, the reference floor programs (limit.c, limitx.c
//      with COLD for cold pages; over the .jdx and .jhr for JAM), when they
//      are built and the run changed the data file alone: the same floor
//      measured by the programs that define it, printed beside the runner's
//      own;
//   5. the area pass in-process with a timing record (PassTimings): how long
//      its steps take (load, parse, link, write, flush) and how long it holds
//      the base lock.
// After every step the copy must equal the linked copy byte for byte, in
// every file of the area; a difference ends the benchmark. For 2M messages
// only quentor runs, for the growth from 1M to 2M: each of its runs right
// after the run of the same kind and page state on 1M (steps 1 and 2), so
// that the two sizes meet the same state of the machine and its disk, and
// checked against a copy of its own that quentor linked. JAM areas are the Squish
// areas of the same counts and seeds written as JAM (jam_generator.h), so
// that the JAM runs can be set against the Squish runs of the same messages.
//
// quentor's time is the wall time of the binary from fork to exit, the best
// of its runs in a page state (`rounds` of them, 2 by default; as many
// floors and passes in-process, the best of each). Its
// memory is its largest anonymous resident memory (heap and stack, sampled
// every millisecond; mapped file pages do not count) minus that of a run on
// an empty area, divided by the message count, the largest of its runs. A
// fresh copy is written through to the disk before it is used, so that a
// run's flush carries only what the run wrote.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "area_generator.h"
#include "io_floor.h"
#include "jam/jam_area_pass.h"
#include "jam_generator.h"
#include "main/area_dispatch.h"
#include "main/options.h"
#include "msg_bench.h"
#include "msgbase/pass_options.h"
#include "msgbase/pass_timings.h"
#include "platform/platform.h"
#include "squish/area_pass.h"

namespace {

// ---- Formats ------------------------------------------------------------------

// What the benchmark needs of a message base format: its files, which of
// them the floor reads whole (the index) and which through the window and
// stores into (the data file; under -a a Squish run also changes the index,
// whose changes the floor then stores too), its
// generator of synthetic areas and its area pass.
struct BenchFormat {
    const char* name;
    const char* files[5];  // extensions, null-terminated
    const char* index;
    const char* data;
    bool (*generate)(const std::string& base_name, uint32_t messages, uint64_t seed,
                     GeneratedArea* area, std::string* error);
    bool (*run_pass)(const char* dir_prefix, const char* area_name, PassFlags flags,
                     PassTimings* timings);
    // The reference floor programs built from the floor's C sources (for
    // pages as they are, and for cold pages); empty when they are not built.
    const char* reference;
    const char* reference_cold;
};

#ifndef QUENTOR_LIMIT
#define QUENTOR_LIMIT ""
#define QUENTOR_LIMIT_COLD ""
#define QUENTOR_LIMIT_JAM ""
#define QUENTOR_LIMIT_JAM_COLD ""
#endif

const BenchFormat FORMATS[] = {
    {"Squish",
     {".sqi", ".sqd", nullptr},
     ".sqi",
     ".sqd",
     generate_area,
     run_area_pass,
     QUENTOR_LIMIT,
     QUENTOR_LIMIT_COLD},
    // The same areas as JAM: the .jhr is the data file, the .jdx the index.
    {"JAM",
     {".jhr", ".jdx", ".jdt", ".jlr", nullptr},
     ".jdx",
     ".jhr",
     generate_jam_area,
     run_jam_area_pass,
     QUENTOR_LIMIT_JAM,
     QUENTOR_LIMIT_JAM_COLD},
};

// ---- Processes ------------------------------------------------------------------

struct Measure {
    double seconds = 0;
    long max_rss_kb = 0;
    int exit_code = -1;
    std::string out;
};

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string read_whole(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    return text;
}

std::string g_self;  // this program, for --spawn

// Forks and runs argv in `cwd` with its standard output in `out_path`;
// waits for it and fills the wall time, peak memory and exit code.
void fork_exec_wait(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& out_path, Measure* m) {
    double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            _exit(127);
        dup2(fd, 1);
        close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The memory the program allocates is its anonymous resident memory
    // (heap and stack), sampled every millisecond until it ends; pages of
    // files it maps for I/O are resident too, but are not counted.
    int status = 0;
    long peak_anon_kb = 0;
    std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (FILE* f = fopen(status_path.c_str(), "r")) {
            char line[256];
            while (fgets(line, sizeof line, f)) {
                long kb = 0;
                if (sscanf(line, "RssAnon: %ld kB", &kb) == 1 && kb > peak_anon_kb)
                    peak_anon_kb = kb;
            }
            fclose(f);
        }
        usleep(1000);
    }
    m->seconds = now_seconds() - start;
    m->max_rss_kb = peak_anon_kb;
    m->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --spawn <result file> <output file> <directory> <program> <arguments...>:
// runs in a freshly started copy of this program, so that the measured
// child is forked from a small process. (A forked child starts with its
// parent's resident pages, and they count in its ru_maxrss even after exec.)
int spawn_and_measure(int argc, char** argv) {
    std::vector<std::string> target(argv + 5, argv + argc);
    Measure m;
    fork_exec_wait(target, argv[4], argv[3], &m);
    FILE* f = fopen(argv[2], "w");
    if (!f)
        return 1;
    fprintf(f, "%.6f %ld %d\n", m.seconds, m.max_rss_kb, m.exit_code);
    return fclose(f) == 0 ? 0 : 1;
}

// Runs argv in `cwd` through --spawn; wall time, peak memory, exit code and
// standard output of the child.
Measure run_child(const std::vector<std::string>& argv, const std::string& cwd) {
    std::string result_path = cwd + "/child-result.txt";
    std::string out_path = cwd + "/child-output.txt";
    std::vector<std::string> spawn = {g_self, "--spawn", result_path, out_path, cwd};
    spawn.insert(spawn.end(), argv.begin(), argv.end());
    Measure launcher;
    fork_exec_wait(spawn, cwd, cwd + "/spawn-output.txt", &launcher);
    Measure m;
    std::string result = read_whole(result_path);
    if (launcher.exit_code != 0 ||
        sscanf(result.c_str(), "%lf %ld %d", &m.seconds, &m.max_rss_kb, &m.exit_code) != 3)
        m.exit_code = -1;
    m.out = read_whole(out_path);
    unlink(result_path.c_str());
    unlink(out_path.c_str());
    unlink((cwd + "/spawn-output.txt").c_str());
    return m;
}

// ---- Files ------------------------------------------------------------------------

// Copies a file and writes the copy through to the disk.
bool copy_file(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    struct stat st;
    bool ok = fstat(in, &st) == 0;
    std::vector<char> buffer;
    for (off_t done = 0; ok && done < st.st_size;) {
        ssize_t n =
            copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(st.st_size - done), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // No copy in the kernel here: through a buffer.
            buffer.resize(1 << 22);
            ssize_t got = pread(in, buffer.data(), buffer.size(), done);
            ok = got > 0 && pwrite(out, buffer.data(), static_cast<size_t>(got), done) == got;
            done += got;
            continue;
        }
        ok = n > 0;
        done += n;
    }
    close(in);
    ok = ok && fsync(out) == 0;
    return close(out) == 0 && ok;
}

std::string file_of(const std::string& base, const char* extension) {
    return base + extension;
}

bool fresh_copy(const BenchFormat& f, const std::string& from_base, const std::string& to_base) {
    for (const char* const* e = f.files; *e != nullptr; ++e)
        if (!copy_file(file_of(from_base, *e), file_of(to_base, *e)))
            return false;
    return true;
}

void remove_area(const BenchFormat& f, const std::string& base) {
    for (const char* const* e = f.files; *e != nullptr; ++e)
        unlink(file_of(base, *e).c_str());
}

// Whether two files hold the same bytes; false also when one cannot be read.
bool same_file(const std::string& a, const std::string& b) {
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sa, sb;
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
                sa.st_size == sb.st_size;
    size_t size = same ? static_cast<size_t>(sa.st_size) : 0;
    if (same && size > 0) {
        void* pa = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fa, 0);
        void* pb = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fb, 0);
        same = pa != MAP_FAILED && pb != MAP_FAILED && memcmp(pa, pb, size) == 0;
        if (pa != MAP_FAILED)
            munmap(pa, size);
        if (pb != MAP_FAILED)
            munmap(pb, size);
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return same;
}

// The first file of the area that differs between the two copies, or null.
const char* differing_file(const BenchFormat& f, const std::string& a, const std::string& b) {
    for (const char* const* e = f.files; *e != nullptr; ++e)
        if (!same_file(file_of(a, *e), file_of(b, *e)))
            return *e;
    return nullptr;
}

// ---- The pass in-process -------------------------------------------------------------

std::string g_console;

long capture_console(const char* text, size_t length) {
    g_console.append(text, length);
    return static_cast<long>(length);
}

struct PassRun {
    PassTimings t = {};
    bool ok = false;  // the status is "OK" or "Nothing to do"
    std::string out;  // what the pass printed: the link counters and the status
};

// The pass flags of a run's options ("-l", "-lr", "-la"), as quentor sets them.
PassFlags flags_of(const char* options) {
    RunOptions parsed;
    memset(&parsed, 0, sizeof parsed);
    const char* argv[] = {"quentor", options};
    parse_options(2, argv, &parsed);
    return pass_flags(parsed.flags);
}

PassRun run_in_process(const BenchFormat& f, const std::string& dir, const char* area,
                       const char* options) {
    PassRun r;
    g_console.clear();
    platform_calls.console_write = capture_console;
    r.ok = f.run_pass((dir + "/").c_str(), area, flags_of(options), &r.t);
    platform_restore_defaults();
    r.out = g_console;
    return r;
}

double seconds_between(uint64_t from, uint64_t to) {
    return static_cast<double>(to - from) * 1e-9;
}

// ---- Page states ---------------------------------------------------------------------

// What the page cache holds of a base's files when a run begins. A fresh
// copy is written through to the disk first, so that a run's flush carries
// only what the run wrote; the copy's pages are then
//   just written: left as the copy made them;
//   read back:    dropped, then each file read whole once (as a reader, a
//                 backup or an earlier pass leaves them);
//   cold:         dropped (as after a reboot).
struct PageState {
    const char* name;
    bool dropped;
    bool read_back;
};
const PageState STATES[] = {
    {"just written", false, false},
    {"read back", true, true},
    {"cold", true, false},
};
constexpr int STATE_COUNT = 3;

// Puts the files of the area at `base` into `state`. False when a file
// cannot be flushed, dropped or read.
bool settle(const BenchFormat& f, const std::string& base, const PageState& state) {
    if (!state.dropped)
        return true;
    std::vector<char> buffer(state.read_back ? size_t{8} << 20 : 0);
    for (const char* const* e = f.files; *e != nullptr; ++e) {
        int fd = open(file_of(base, *e).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
        for (ssize_t got = 1; ok && state.read_back && got > 0;) {
            got = read(fd, buffer.data(), buffer.size());
            ok = got >= 0 || errno == EINTR;
        }
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// ---- Results ----------------------------------------------------------------------------

const char* const RUNS[] = {"-l", "-lr", "-la"};
constexpr int RUN_COUNT = 3;

struct RunResult {
    const char* options = "";
    Measure best;      // quentor's fastest run
    long peak_kb = 0;  // its largest peak over the runs
    int runs = 0;
    bool have_floor = false;
    FloorTimes floor;  // the fastest floor
    bool have_reference = false;
    FloorTimes reference;  // the fastest run of the reference floor program
    size_t ranges = 0;
    uint64_t changed_bytes = 0;
    bool have_pass = false;
    PassTimings pass = {};  // the in-process pass that held the lock the shortest
};

struct SizeResult {
    uint32_t messages = 0;
    RunResult runs[STATE_COUNT][RUN_COUNT];
};

double per_message(long peak_kb, long baseline_kb, uint32_t messages) {
    return static_cast<double>(peak_kb - baseline_kb) * 1024.0 / messages;
}

double lock_seconds(const PassTimings& t) {
    return seconds_between(t.locked, t.released);
}

// The area line's counters and status: what follows the area name on the
// last line quentor printed.
std::string counters_of(const std::string& out) {
    std::string line = out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    size_t start = line.rfind('\n');
    if (start != std::string::npos)
        line = line.substr(start + 1);
    size_t name_end = line.rfind(": ");
    return name_end == std::string::npos ? "?" : line.substr(name_end + 2);
}

const char* verdict(bool ok) {
    return ok ? "met" : "NOT MET";
}

struct Bench {
    const BenchFormat* format;
    std::string quentor;
    std::string work;
    std::string master, linked, copy;  // base names in `work`
    long baseline_kb = 0;
    int rounds = 2;  // runs of each kind in each page state
    // The area of twice the size, for the growth: quentor alone, each of its
    // runs right after the run of the same kind and state on this area, so
    // that both meet the same state of the machine and its disk. Null when
    // there is none.
    Bench* growth = nullptr;
    SizeResult* growth_result = nullptr;
};

bool fail(const std::string& text) {
    fprintf(stdout, "%s\n", text.c_str());
    fflush(stdout);
    return false;
}

// A fresh copy of the generated area at `base`, its pages in `state`.
bool prepare(Bench* b, const std::string& base, const PageState& state) {
    if (!fresh_copy(*b->format, b->master, base) || !settle(*b->format, base, state))
        return fail("cannot copy " + b->master + " or set its pages " + state.name);
    return true;
}

// One timed quentor run on a fresh copy at `base` (the area "area" or
// "linked" in the work directory), its pages in `state`.
bool quentor_run(Bench* b, const char* options, const std::string& base, const char* area_name,
                 const PageState& state, RunResult* r) {
    if (!prepare(b, base, state))
        return false;
    Measure m = run_child({b->quentor, options, area_name}, b->work);
    if (m.exit_code != 0 || m.out.find(" OK\n") == std::string::npos)
        return fail(std::string("quentor ") + options + " failed (exit code " +
                    std::to_string(m.exit_code) + "): " + m.out);
    if (r->runs == 0 || m.seconds < r->best.seconds)
        r->best = m;
    r->peak_kb = std::max(r->peak_kb, m.max_rss_kb);
    ++r->runs;
    return true;
}

bool check_same(Bench* b, const char* step) {
    if (const char* differs = differing_file(*b->format, b->copy, b->linked))
        return fail(std::string(step) + ": the " + differs +
                    " file differs from the copy quentor linked");
    return true;
}

// The reference floor program on a fresh copy in `state`: the program for
// cold pages drops them itself once it has planned its stores. Its figures
// are read from the line it prints; afterwards the copy must equal the
// linked one.
bool reference_run(Bench* b, const PageState& state, RunResult* r) {
    const BenchFormat& f = *b->format;
    const bool cold = state.dropped && !state.read_back;
    if (!prepare(b, b->copy, cold ? STATES[0] : state))
        return false;
    Measure m = run_child({cold ? f.reference_cold : f.reference, b->copy, b->linked}, b->work);
    FloorTimes t;
    const char* figures = strstr(m.out.c_str(), "; read ");
    if (m.exit_code != 0 || figures == nullptr ||
        sscanf(figures, "; read %lf s, write %lf s, flush %lf s, total %lf s", &t.read, &t.write,
               &t.flush, &t.total) != 4)
        return fail("the reference floor failed (exit code " + std::to_string(m.exit_code) +
                    "): " + m.out);
    if (!check_same(b, "the reference floor"))
        return false;
    if (!r->have_reference || t.total < r->reference.total)
        r->reference = t;
    r->have_reference = true;
    return true;
}

// One run (-l, -lr or -la) in every page state: quentor links a fresh copy
// (the linked copy everything else is checked against), then, round by
// round and state by state, quentor again, the floor (planned untimed from
// the linked copy), the reference floor program and the pass in-process;
// for a growth size quentor alone.
bool measure_run(Bench* b, int run, bool full, SizeResult* s) {
    const char* options = RUNS[run];
    for (int st = 0; st < STATE_COUNT; ++st)
        s->runs[st][run].options = options;
    if (!quentor_run(b, options, b->linked, "linked", STATES[0], &s->runs[0][run]))
        return false;
    Bench* g = b->growth;
    if (g != nullptr) {
        for (int st = 0; st < STATE_COUNT; ++st)
            b->growth_result->runs[st][run].options = options;
        if (!quentor_run(g, options, g->linked, "glinked", STATES[0],
                         &b->growth_result->runs[0][run]))
            return false;
    }
    const BenchFormat& f = *b->format;
    FloorPlan plan;
    bool index_changed = false;
    if (full) {
        std::string error;
        if (!plan_floor(file_of(b->master, f.data), file_of(b->linked, f.data), &plan, &error))
            return fail("floor: " + error);
        // The index may change too (the hashes of readdressed replies); the
        // floor then stores its changes as well. No other file may change.
        for (const char* const* e = f.files; *e != nullptr; ++e) {
            if (strcmp(*e, f.data) == 0 ||
                same_file(file_of(b->master, *e), file_of(b->linked, *e)))
                continue;
            if (strcmp(*e, f.index) != 0)
                return fail(std::string("quentor changed the ") + *e +
                            " file: the floor covers the data file and the index only");
            index_changed = true;
            if (!plan_index_floor(file_of(b->master, f.index), file_of(b->linked, f.index), &plan,
                                  &error))
                return fail("floor: " + error);
        }
        for (int st = 0; st < STATE_COUNT; ++st) {
            s->runs[st][run].ranges = plan.ranges.size();
            s->runs[st][run].changed_bytes = plan.changed_bytes;
        }
    }
    const std::string index_linked = index_changed ? file_of(b->linked, f.index) : "";
    // The reference program stores into the data file alone.
    const bool reference = full && !index_changed && f.reference[0] != '\0';
    for (int k = 0; k < b->rounds; ++k) {
        for (int st = 0; st < STATE_COUNT; ++st) {
            const PageState& state = STATES[st];
            RunResult* r = &s->runs[st][run];
            if ((k > 0 || st > 0) &&
                (!quentor_run(b, options, b->copy, "area", state, r) || !check_same(b, options)))
                return false;
            if (g != nullptr && (k > 0 || st > 0) &&
                (!quentor_run(g, options, g->copy, "garea", state,
                              &b->growth_result->runs[st][run]) ||
                 !check_same(g, options)))
                return false;
            if (!full)
                continue;
            std::string error;
            FloorTimes t;
            if (!prepare(b, b->copy, state))
                return false;
            if (!run_floor(file_of(b->copy, f.index), file_of(b->copy, f.data),
                           file_of(b->linked, f.data), plan, &t, &error, index_linked))
                return fail("floor: " + error);
            if (!check_same(b, "the floor"))
                return false;
            if (!r->have_floor || t.total < r->floor.total)
                r->floor = t;
            r->have_floor = true;
            if (reference && k == 0 && !reference_run(b, state, r))
                return false;
            if (!prepare(b, b->copy, state))
                return false;
            PassRun p = run_in_process(f, b->work, "area", options);
            std::string expected = counters_of(s->runs[0][run].best.out);
            if (!p.ok || p.out != expected)
                return fail(std::string("the pass in-process printed \"") + p.out +
                            "\", quentor \"" + expected + "\"");
            if (!check_same(b, "the pass in-process"))
                return false;
            if (!r->have_pass || lock_seconds(p.t) < lock_seconds(r->pass))
                r->pass = p.t;
            r->have_pass = true;
        }
    }
    return true;
}

void print_runs(const Bench& b, const SizeResult& s, int st) {
    fprintf(stdout, "  %s\n  %-4s %8s %8s %7s %9s %8s %8s %8s %9s %9s  %s\n", STATES[st].name,
            "run", "floor s", "ref s", "fl/ref", "quentor s", "x floor", "lock s", "x floor",
            "peak KiB", "bytes/msg", "area line");
    for (const RunResult& r : s.runs[st]) {
        char floor[16] = "-", ref[16] = "-", fl_ref[16] = "-", ratio[16] = "-", lock[16] = "-",
             lock_ratio[16] = "-";
        if (r.have_floor) {
            snprintf(floor, sizeof floor, "%.3f", r.floor.total);
            snprintf(ratio, sizeof ratio, "%.2f", r.best.seconds / r.floor.total);
        }
        if (r.have_reference) {
            snprintf(ref, sizeof ref, "%.3f", r.reference.total);
            if (r.have_floor)
                snprintf(fl_ref, sizeof fl_ref, "%.2f", r.floor.total / r.reference.total);
        }
        if (r.have_pass) {
            snprintf(lock, sizeof lock, "%.3f", lock_seconds(r.pass));
            if (r.have_floor)
                snprintf(lock_ratio, sizeof lock_ratio, "%.2f",
                         lock_seconds(r.pass) / r.floor.total);
        }
        fprintf(stdout, "  %-4s %8s %8s %7s %9.3f %8s %8s %8s %8ld %9.1f  %s\n", r.options, floor,
                ref, fl_ref, r.best.seconds, ratio, lock, lock_ratio, r.peak_kb,
                per_message(r.peak_kb, b.baseline_kb, s.messages), counters_of(r.best.out).c_str());
    }
}

// The steps of the in-process pass beside the floor's: seconds, the multiple
// of the floor's own step where it has one, and the share of the floor's
// whole time (the shares add up to the lock's multiple).
void print_phases(const SizeResult& s, int st) {
    for (const RunResult& r : s.runs[st]) {
        if (!r.have_pass || !r.have_floor)
            continue;
        const PassTimings& t = r.pass;
        double reading = static_cast<double>(t.reading) * 1e-9;
        double load = seconds_between(t.locked, t.indexed) + reading;
        double parse = seconds_between(t.indexed, t.parsed) - reading;
        struct {
            const char* name;
            double pass;
            double floor;  // negative: the floor has no such step
        } rows[] = {
            {"load", load, r.floor.read},
            {"parse", parse, -1},
            {"link", seconds_between(t.parsed, t.linked), -1},
            {"write", seconds_between(t.linked, t.written), r.floor.write},
            {"flush", seconds_between(t.written, t.flushed), r.floor.flush},
            {"lock held", lock_seconds(t), r.floor.total},
        };
        fprintf(stdout,
                "  %-3s  %-9s %8s %8s %10s %13s   (%zu ranges, %llu bytes changed by quentor)\n",
                r.options, "step", "floor s", "pass s", "x its step", "x floor total", r.ranges,
                static_cast<unsigned long long>(r.changed_bytes));
        for (const auto& row : rows) {
            char floor[16] = "-", ratio[16] = "-";
            if (row.floor >= 0) {
                snprintf(floor, sizeof floor, "%.3f", row.floor);
                snprintf(ratio, sizeof ratio, "%.2f", row.floor > 0 ? row.pass / row.floor : 0.0);
            }
            fprintf(stdout, "       %-9s %8s %8.3f %10s %13.2f\n", row.name, floor, row.pass, ratio,
                    row.pass / r.floor.total);
        }
    }
}

// Generates the area of `messages` messages at b->master and prints what it
// holds.
bool generate_master(Bench* b, uint32_t messages, const char* what) {
    GeneratedArea g;
    std::string error;
    double t0 = now_seconds();
    if (!b->format->generate(b->master, messages, 0xA11CE + messages, &g, &error))
        return fail(error);
    fprintf(stdout,
            "\n== %s, %u messages: %u replies, %u orphans, %u before their parent, %u prelinked, "
            "%u full, %u to All; %.1f MB data (generated in %.1f s)%s\n",
            b->format->name, messages, g.replies, g.orphans, g.early, g.prelinked, g.full, g.to_all,
            static_cast<double>(g.data_bytes) / 1e6, now_seconds() - t0, what);
    fflush(stdout);
    return true;
}

void remove_areas(const Bench& b) {
    remove_area(*b.format, b.master);
    remove_area(*b.format, b.linked);
    remove_area(*b.format, b.copy);
}

// Measures the area of `messages` messages (with the floor when `full`),
// and, with b->growth, the area of b->growth_result->messages beside it.
bool measure_size(Bench* b, uint32_t messages, bool full, SizeResult* s) {
    s->messages = messages;
    Bench* growth = b->growth;
    if (growth != nullptr &&
        !generate_master(growth, b->growth_result->messages,
                         "; quentor only, each run right after the same run on the smaller area"))
        return false;
    if (!generate_master(b, messages, full ? "" : "; quentor only"))
        return false;
    double t1 = now_seconds();
    for (int k = 0; k < RUN_COUNT; ++k)
        if (!measure_run(b, k, full, s))
            return false;
    for (int st = 0; st < STATE_COUNT; ++st) {
        print_runs(*b, *s, st);
        if (full)
            print_phases(*s, st);
    }
    if (growth != nullptr) {
        fprintf(stdout, "  %s, %u messages (runs interleaved with the ones above)\n",
                b->format->name, b->growth_result->messages);
        for (int st = 0; st < STATE_COUNT; ++st)
            print_runs(*growth, *b->growth_result, st);
        remove_areas(*growth);
    }
    fprintf(stdout, "  (measured in %.1f s; every result equals the copy quentor linked)\n",
            now_seconds() - t1);
    fflush(stdout);
    remove_areas(*b);
    return true;
}

const SizeResult* size_of(const std::vector<SizeResult>& sizes, uint32_t n) {
    for (const SizeResult& s : sizes)
        if (s.messages == n)
            return &s;
    return nullptr;
}

// quentor's time over the floor's, at most `limit`.
void print_ratio(const char* state, const RunResult& r, double limit) {
    double ratio = r.best.seconds / r.floor.total;
    fprintf(stdout, "  %-12s %-3s quentor %.3f s / floor %.3f s = %.2fx, at most %.2fx: %s", state,
            r.options, r.best.seconds, r.floor.total, ratio, limit, verdict(ratio <= limit));
}

void print_targets(const Bench& b, const std::vector<SizeResult>& sizes) {
    const SizeResult* one = size_of(sizes, 1000000);
    const SizeResult* two = size_of(sizes, 2000000);
    const bool squish = strcmp(b.format->name, "Squish") == 0;
    fprintf(stdout, "\nTargets (%s, 1000000 messages, flush included)\n", b.format->name);
    if (one == nullptr) {
        fprintf(stdout, "  not measured: the largest count is below 1000000\n");
        return;
    }
    for (int st = 0; st < STATE_COUNT; ++st) {
        const char* state = STATES[st].name;
        for (const RunResult& r : one->runs[st]) {
            if (!r.have_floor || !r.have_pass)
                return;
            bool plain = strcmp(r.options, "-l") == 0;
            if (!squish && !plain)
                continue;
            print_ratio(state, r, !squish ? 3.0 : plain ? 1.5 : 1.7);
            double ratio = r.best.seconds / r.floor.total;
            if (plain)
                fprintf(stdout, "; stretch %.2fx: %s", squish ? 1.25 : 2.0,
                        verdict(ratio <= (squish ? 1.25 : 2.0)));
            fprintf(stdout, "\n");
        }
        // The lock's target is Squish's; for JAM the figure alone.
        for (const RunResult& r : one->runs[st]) {
            double ratio = lock_seconds(r.pass) / r.floor.total;
            fprintf(stdout, "  %-12s %-3s base lock held %.3f s / floor %.3f s = %.2fx", state,
                    r.options, lock_seconds(r.pass), r.floor.total, ratio);
            if (squish)
                fprintf(stdout, ", at most 1.50x: %s", verdict(ratio <= 1.5));
            fprintf(stdout, "\n");
        }
        for (int k = 0; k < RUN_COUNT; ++k) {
            const RunResult& r = one->runs[st][k];
            if (two == nullptr) {
                fprintf(stdout, "  %-12s %-3s growth time(2M)/time(1M): not measured\n", state,
                        r.options);
                continue;
            }
            // The growth's target is Squish's; for JAM the figure alone.
            double growth = two->runs[st][k].best.seconds / r.best.seconds;
            fprintf(stdout, "  %-12s %-3s growth time(2M)/time(1M) = %.3f s / %.3f s = %.2f", state,
                    r.options, two->runs[st][k].best.seconds, r.best.seconds, growth);
            if (squish)
                fprintf(stdout, ", at most 2.10: %s", verdict(growth <= 2.1));
            fprintf(stdout, "\n");
        }
    }
    for (int k = 0; k < RUN_COUNT; ++k) {
        long peak = 0, peak_two = 0;
        for (int st = 0; st < STATE_COUNT; ++st) {
            peak = std::max(peak, one->runs[st][k].peak_kb);
            if (two != nullptr)
                peak_two = std::max(peak_two, two->runs[st][k].peak_kb);
        }
        double heap = per_message(peak, b.baseline_kb, one->messages);
        fprintf(stdout, "  %-3s heap %.1f bytes/message, at most 250: %s", RUNS[k], heap,
                verdict(heap <= 250));
        if (two != nullptr)
            fprintf(stdout, " (at 2M: %.1f)", per_message(peak_two, b.baseline_kb, two->messages));
        fprintf(stdout, "\n");
    }
}

// The JAM runs against the Squish runs of the same areas: at most 1.2 times
// their time at 1M messages with the pages just written.
void print_format_comparison(const std::vector<std::vector<SizeResult>>& by_format) {
    if (by_format.size() < 2)
        return;
    fprintf(stdout, "\nTargets (JAM against Squish, the same areas)\n");
    for (const SizeResult& jam : by_format[1]) {
        const SizeResult* squish = size_of(by_format[0], jam.messages);
        if (squish == nullptr)
            continue;
        for (int st = 0; st < STATE_COUNT; ++st)
            for (int k = 0; k < RUN_COUNT; ++k) {
                double j = jam.runs[st][k].best.seconds, q = squish->runs[st][k].best.seconds;
                fprintf(stdout, "  %-12s %-3s %u messages: JAM %.3f s / Squish %.3f s = %.2fx",
                        STATES[st].name, RUNS[k], jam.messages, j, q, j / q);
                if (jam.messages == 1000000 && st == 0)
                    fprintf(stdout, ", at most 1.20x: %s", verdict(j / q <= 1.2));
                fprintf(stdout, "\n");
            }
    }
}

// The rows of the summary: `quentor -l` on 1M messages against the floor in
// each page state, for each format, with the floor's own figure beside the
// reference program's.
void print_summary(const std::vector<std::vector<SizeResult>>& by_format) {
    fprintf(stdout,
            "\nSummary: quentor -l, 1000000 messages, against the floor in the same page state\n"
            "  %-6s %-12s %9s %8s %8s %7s %7s  %s\n",
            "format", "pages", "quentor s", "floor s", "ref s", "ratio", "target", "");
    for (size_t fi = 0; fi < by_format.size(); ++fi) {
        const SizeResult* one = size_of(by_format[fi], 1000000);
        if (one == nullptr)
            continue;
        const double target = fi == 0 ? 1.5 : 3.0;
        for (int st = 0; st < STATE_COUNT; ++st) {
            const RunResult& r = one->runs[st][0];
            if (!r.have_floor)
                continue;
            char ref[16] = "-";
            if (r.have_reference)
                snprintf(ref, sizeof ref, "%.3f", r.reference.total);
            double ratio = r.best.seconds / r.floor.total;
            fprintf(stdout, "  %-6s %-12s %9.3f %8.3f %8s %6.2fx %6.2fx  %s\n", FORMATS[fi].name,
                    STATES[st].name, r.best.seconds, r.floor.total, ref, ratio, target,
                    verdict(ratio <= target));
        }
    }
}

std::string self_path(const char* argv0) {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        return buffer;
    }
    return argv0;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// --floor <work base> <linked base> [format [page state]]: the floor alone
// on an area (Squish unless "JAM" is given), as the runner measures it, the
// work copy's pages put in the state named ("just written", the default,
// "read back" or "cold") once the floor is planned; afterwards the work copy
// equals the linked one.
int floor_alone(const std::string& work, const std::string& linked, const char* format,
                const char* state_name) {
    const BenchFormat* chosen = nullptr;
    for (const BenchFormat& format_known : FORMATS)
        if (strcmp(format_known.name, format) == 0)
            chosen = &format_known;
    const PageState* state = nullptr;
    for (const PageState& known : STATES)
        if (strcmp(known.name, state_name) == 0)
            state = &known;
    if (chosen == nullptr || state == nullptr) {
        fprintf(stdout, "floor: no format \"%s\" or page state \"%s\"\n", format, state_name);
        return 2;
    }
    const BenchFormat& f = *chosen;
    FloorPlan plan;
    FloorTimes t;
    std::string error;
    bool index_changed = !same_file(file_of(work, f.index), file_of(linked, f.index));
    if (!plan_floor(file_of(work, f.data), file_of(linked, f.data), &plan, &error) ||
        (index_changed &&
         !plan_index_floor(file_of(work, f.index), file_of(linked, f.index), &plan, &error)) ||
        !settle(f, work, *state) ||
        !run_floor(file_of(work, f.index), file_of(work, f.data), file_of(linked, f.data), plan, &t,
                   &error, index_changed ? file_of(linked, f.index) : "")) {
        fprintf(stdout, "floor: %s\n", error.c_str());
        return 1;
    }
    bool same = same_file(file_of(work, f.data), file_of(linked, f.data)) &&
                same_file(file_of(work, f.index), file_of(linked, f.index));
    fprintf(stdout,
            "floor: %zu ranges, %llu bytes changed; read %.3f s, write %.3f s, flush %.3f s, "
            "total %.3f s%s\n",
            plan.ranges.size(), static_cast<unsigned long long>(plan.changed_bytes), t.read,
            t.write, t.flush, t.total, same ? "" : "; RESULT DIFFERS");
    return same ? 0 : 1;
}

}  // namespace

namespace {

// run_child for the *.MSG row.
MsgChildRun msg_child(const std::vector<std::string>& argv, const std::string& cwd) {
    Measure m = run_child(argv, cwd);
    MsgChildRun r;
    r.seconds = m.seconds;
    r.peak_kb = m.max_rss_kb;
    r.exit_code = m.exit_code;
    r.out = m.out;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // The pass in-process and the floor allocate as they would in a fresh
    // process: every large block a mapping of its own. (Left alone, malloc
    // raises this threshold once the benchmark frees large blocks, and their
    // blocks would then come from the heap, with other addresses, and the
    // read window's address changes how fast the kernel copies into it.)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (argc >= 6 && strcmp(argv[1], "--spawn") == 0)
        return spawn_and_measure(argc, argv);
    if (argc >= 3 && strcmp(argv[1], "--msg") == 0) {
        // Only the *.MSG row: --msg <quentor binary> [work directory] [rounds].
        g_self = self_path(argv[0]);
        std::string work = argc >= 4 ? absolute(argv[3]) : directory_of(g_self) + "/../bench-work";
        mkdir(work.c_str(), 0755);
        bool ok = msg_bench_row(absolute(argv[2]), work, argc >= 5 ? atoi(argv[4]) : 2, msg_child);
        rmdir(work.c_str());
        return ok ? 0 : 1;
    }
    if (argc >= 4 && argc <= 6 && strcmp(argv[1], "--floor") == 0)
        return floor_alone(argv[2], argv[3], argc >= 5 ? argv[4] : FORMATS[0].name,
                           argc >= 6 ? argv[5] : STATES[0].name);
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "--generate") == 0) {
        // Only writes an area: --generate <base name> <messages> <seed> [JAM].
        GeneratedArea generated;
        std::string error;
        const bool jam = argc == 6 && strcmp(argv[5], FORMATS[1].name) == 0;
        bool ok = (jam ? FORMATS[1] : FORMATS[0])
                      .generate(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)),
                                strtoull(argv[4], nullptr, 0), &generated, &error);
        if (!ok)
            fprintf(stdout, "%s\n", error.c_str());
        return ok ? 0 : 1;
    }
    if (argc < 2) {
        fprintf(stdout,
                "usage: quentor_bench_run <quentor binary> [work directory] [largest count] "
                "[rounds] [format]\n"
                "       quentor_bench_run --floor <work base> <linked base> [format [page state]]\n"
                "       quentor_bench_run --generate <base name> <messages> <seed> [JAM]\n"
                "       quentor_bench_run --msg <quentor binary> [work directory] [rounds]\n");
        return 2;
    }
    double started = now_seconds();
    std::string quentor = absolute(argv[1]);
    g_self = self_path(argv[0]);
    std::string work = argc >= 3 ? absolute(argv[2]) : directory_of(g_self) + "/../bench-work";
    uint32_t largest = argc >= 4 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 2000000;
    int rounds = argc >= 5 ? atoi(argv[4]) : 2;
    const char* only = argc >= 6 ? argv[5] : nullptr;
    if (largest == 0 || rounds < 1) {
        fprintf(stdout, "the largest count and the rounds must be positive numbers\n");
        return 2;
    }
    bool known = only == nullptr || strcmp(only, "MSG") == 0;
    for (const BenchFormat& format : FORMATS)
        known = known || strcmp(only, format.name) == 0;
    if (!known) {
        fprintf(stdout, "unknown format %s: Squish, JAM or MSG\n", only);
        return 2;
    }
    mkdir(work.c_str(), 0755);

    fprintf(stdout, "quentor: %s\nwork directory: %s\n", quentor.c_str(), work.c_str());
    std::vector<std::vector<SizeResult>> by_format;
    for (const BenchFormat& format : FORMATS) {
        if (only != nullptr && strcmp(only, format.name) != 0) {
            by_format.emplace_back();  // keeps each format at its own place
            continue;
        }
        Bench b;
        b.format = &format;
        b.quentor = quentor;
        b.work = work;
        b.rounds = rounds;
        b.master = work + "/master";
        b.linked = work + "/linked";
        b.copy = work + "/area";
        std::string empty = work + "/empty";

        // The memory baseline: a run on an empty area, which loads nothing.
        for (const char* const* e = format.files; *e != nullptr; ++e) {
            FILE* f = fopen(file_of(empty, *e).c_str(), "wb");
            if (!f) {
                fprintf(stdout, "cannot write in %s\n", work.c_str());
                return 1;
            }
            fclose(f);
        }
        Measure baseline;
        for (int k = 0; k < 3; ++k) {
            Measure m = run_child({quentor, "-l", "empty"}, work);
            if (m.exit_code != 0 || m.out.find("Nothing to do") == std::string::npos) {
                fprintf(stdout, "%s does not run (exit code %d): %s\n", quentor.c_str(),
                        m.exit_code, m.out.c_str());
                return 1;
            }
            if (k == 0 || m.max_rss_kb < baseline.max_rss_kb)
                baseline = m;
        }
        remove_area(format, empty);
        b.baseline_kb = baseline.max_rss_kb;
        fprintf(stdout, "%s baseline (empty area): %ld KiB peak\n", format.name, b.baseline_kb);

        std::vector<uint32_t> counts;
        if (largest < 1000000)
            counts.push_back(largest);
        for (uint32_t n : {1000000u, 2000000u})
            if (n <= largest)
                counts.push_back(n);
        // 2M, when measured, runs beside 1M: each of its runs right after
        // the same run on 1M, for the growth.
        Bench twice = b;
        twice.master = work + "/gmaster";
        twice.linked = work + "/glinked";
        twice.copy = work + "/garea";
        std::vector<SizeResult> sizes(counts.size());
        for (size_t c = 0; c < counts.size(); ++c)
            sizes[c].messages = counts[c];
        for (size_t c = 0; c < counts.size(); ++c) {
            if (counts[c] == 2000000)
                continue;  // measured beside 1M
            bool paired = counts[c] == 1000000 && c + 1 < counts.size();
            b.growth = paired ? &twice : nullptr;
            b.growth_result = paired ? &sizes[c + 1] : nullptr;
            if (!measure_size(&b, counts[c], counts[c] <= 1000000, &sizes[c]))
                return 1;
        }
        print_targets(b, sizes);
        by_format.push_back(sizes);
    }
    print_format_comparison(by_format);
    print_summary(by_format);
    if ((only == nullptr || strcmp(only, "MSG") == 0) &&
        !msg_bench_row(quentor, work, rounds, msg_child))
        return 1;
    rmdir(work.c_str());
    fprintf(stdout, "\n(benchmark ran %.0f s)\n", now_seconds() - started);
    return 0;
}
