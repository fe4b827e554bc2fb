// The benchmark runner: generates synthetic areas of 10k, 100k and 1M
// messages, runs `quentor -l`, `-lr` and `-la` on a fresh copy of each, and
// an I/O floor (a reader that does nothing but read each frame's 266 bytes
// and its control information, as the area pass must), and prints wall time,
// peak memory and the ratios against the targets.
//
//   quentor_bench_run <quentor binary> [work directory] [largest count]
//   quentor_bench_run --generate <base name> <messages> <seed>
//
// Peak memory is the child's largest anonymous resident memory (heap and
// stack, sampled every millisecond; mapped file pages do not count) minus
// that of a quentor run on an empty area, divided by the message count. A quentor run holds the
// base lock from the data file's open to the end of the pass, so its wall time bounds the lock hold
// time. Files are read and written through the page cache, warm from the copy.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "area_generator.h"
#include "platform/platform.h"
#include "squish/squish_records.h"

namespace {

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

std::string g_self;  // this program, for --spawn and --floor

// Forks and runs argv in `cwd` with its standard output in `out_path`;
// waits for it and fills the wall time, ru_maxrss and exit code.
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

// Runs argv in `cwd` through --spawn; wall time, ru_maxrss, exit code and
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

// The fastest of `rounds` runs; memory of the same run.
Measure best_of(int rounds, const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& fresh_from = "", const std::string& fresh_to = "");

bool copy_file(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY);
    if (in < 0)
        return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buffer(1 << 22);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    close(in);
    // Written through to the disk, so that a run's flush carries only what
    // the run itself wrote.
    ok = ok && fsync(out) == 0;
    return close(out) == 0 && ok;
}

bool fresh_copy(const std::string& from_base, const std::string& to_base) {
    return copy_file(from_base + ".sqi", to_base + ".sqi") &&
           copy_file(from_base + ".sqd", to_base + ".sqd");
}

Measure best_of(int rounds, const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& fresh_from, const std::string& fresh_to) {
    Measure best;
    for (int r = 0; r < rounds; ++r) {
        if (!fresh_from.empty() && !fresh_copy(fresh_from, fresh_to)) {
            fprintf(stdout, "cannot copy %s\n", fresh_from.c_str());
            exit(1);
        }
        Measure m = run_child(argv, cwd);
        if (r == 0 || m.seconds < best.seconds)
            best = m;
    }
    return best;
}

// ---- The I/O floor ----------------------------------------------------------

// Reads the index whole, then for each entry the frame's 266 bytes and its
// control information, each with one positioned read. Prints the bytes read.
int io_floor(const char* base) {
    std::string index_name = std::string(base) + ".sqi";
    std::string data_name = std::string(base) + ".sqd";
    FileHandle index = file_open(index_name.c_str(), FILE_READ);
    FileHandle data = file_open(data_name.c_str(), FILE_READ);
    uint64_t size = 0;
    if (!file_is_open(index) || !file_is_open(data) || !file_size(index, &size))
        return 1;
    uint8_t* entries = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(size) + 1));
    if (!entries ||
        file_read_at(index, entries, static_cast<size_t>(size), 0) != static_cast<long>(size))
        return 1;
    static uint8_t control[1 << 16];
    uint8_t frame[FRAME_READ_SIZE];
    uint64_t total = 0, checksum = 0;
    for (uint64_t e = 0; e + INDEX_ENTRY_SIZE <= size; e += INDEX_ENTRY_SIZE) {
        uint32_t offset = load_u32(entries + e);
        if (file_read_at(data, frame, FRAME_READ_SIZE, offset) !=
            static_cast<long>(FRAME_READ_SIZE))
            return 1;
        uint32_t length = load_u32(frame + FRAME_CONTROL_LENGTH);
        if (length > sizeof control)
            return 1;
        if (file_read_at(data, control, length, uint64_t{offset} + FRAME_READ_SIZE) !=
            static_cast<long>(length))
            return 1;
        total += FRAME_READ_SIZE + length;
        checksum += frame[FRAME_HEADER_SIZE + HEADER_REPLY_TO] + (length ? control[length - 1] : 0);
    }
    console_print("%llu bytes, checksum %llu\n", static_cast<unsigned long long>(total),
                  static_cast<unsigned long long>(checksum));
    mem_free(entries);
    file_close(&index);
    file_close(&data);
    return 0;
}

// ---- The runner -------------------------------------------------------------

struct Row {
    uint32_t messages;
    const char* what;
    Measure m;
};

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

// The counters of the area line: the text between the area name and "OK".
std::string counters_of(const std::string& out) {
    size_t head = out.find(": area: ");
    if (head == std::string::npos)
        return "?";
    std::string rest = out.substr(head + 8);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
        rest.pop_back();
    return rest;
}

const char* verdict(bool ok) {
    return ok ? "met" : "NOT MET";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && strcmp(argv[1], "--spawn") == 0)
        return spawn_and_measure(argc, argv);
    if (argc == 3 && strcmp(argv[1], "--floor") == 0)
        return io_floor(argv[2]);
    if (argc == 5 && strcmp(argv[1], "--generate") == 0) {
        // Only writes an area: --generate <base name> <messages> <seed>.
        GeneratedArea generated;
        std::string error;
        bool ok = generate_area(argv[2], static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)),
                                strtoull(argv[4], nullptr, 0), &generated, &error);
        if (!ok)
            fprintf(stdout, "%s\n", error.c_str());
        return ok ? 0 : 1;
    }
    if (argc < 2) {
        fprintf(stdout,
                "usage: quentor_bench_run <quentor binary> [work directory] [largest count]\n");
        return 2;
    }
    std::string quentor = absolute(argv[1]);
    std::string self = self_path(argv[0]);
    g_self = self;
    std::string work = argc >= 3 ? absolute(argv[2]) : directory_of(self) + "/../bench-work";
    uint32_t largest = argc >= 4 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 1000000;
    mkdir(work.c_str(), 0755);
    std::string master = work + "/master";
    std::string area = work + "/area";
    std::string empty = work + "/empty";

    // The baseline: a run that loads nothing.
    for (const char* ext : {".sqi", ".sqd"}) {
        FILE* f = fopen((empty + ext).c_str(), "wb");
        if (!f) {
            fprintf(stdout, "cannot write in %s\n", work.c_str());
            return 1;
        }
        fclose(f);
    }
    Measure baseline = best_of(3, {quentor, "-l", "empty"}, work);
    if (baseline.exit_code != 0 || baseline.out.find("Nothing to do") == std::string::npos) {
        fprintf(stdout, "%s does not run (exit code %d): %s\n", quentor.c_str(), baseline.exit_code,
                baseline.out.c_str());
        return 1;
    }
    long baseline_kb = baseline.max_rss_kb;
    fprintf(stdout, "quentor: %s\nwork directory: %s\nbaseline (empty area): %ld KiB peak\n\n",
            quentor.c_str(), work.c_str(), baseline_kb);
    fflush(stdout);

    std::vector<uint32_t> sizes;
    for (uint32_t n : {10000u, 100000u, 1000000u})
        if (n <= largest)
            sizes.push_back(n);
    const char* const modes[] = {"-l", "-lr", "-la"};
    std::vector<Row> rows;

    fprintf(stdout, "%9s  %-9s  %9s  %10s  %9s  %8s  %s\n", "messages", "run", "wall s", "peak KiB",
            "bytes/msg", "x floor", "area line");
    for (uint32_t n : sizes) {
        GeneratedArea generated;
        std::string error;
        double t0 = now_seconds();
        if (!generate_area(master, n, 0xA11CE + n, &generated, &error)) {
            fprintf(stdout, "%s\n", error.c_str());
            return 1;
        }
        fprintf(stdout,
                "-- %u messages: %u replies, %u orphans, %u before their parent, %u prelinked, "
                "%u full, %u to All; %.1f MB data (generated in %.1f s)\n",
                n, generated.replies, generated.orphans, generated.early, generated.prelinked,
                generated.full, generated.to_all, static_cast<double>(generated.data_bytes) / 1e6,
                now_seconds() - t0);
        int rounds = n >= 1000000 ? 2 : 3;
        // Warm the cache the same way for every run.
        if (!fresh_copy(master, area))
            return 1;
        Measure floor = best_of(rounds, {self, "--floor", master}, work);
        if (floor.exit_code != 0) {
            fprintf(stdout, "the I/O floor failed on %u messages\n", n);
            return 1;
        }
        rows.push_back({n, "I/O floor", floor});
        for (const char* mode : modes) {
            Measure m = best_of(rounds, {quentor, mode, "area"}, work, master, area);
            rows.push_back({n, mode, m});
            if (m.exit_code != 0 || m.out.find(" OK\n") == std::string::npos) {
                fprintf(stdout, "quentor %s failed on %u messages (exit code %d): %s\n", mode, n,
                        m.exit_code, m.out.c_str());
                return 1;
            }
        }
        for (const Row& r : rows) {
            if (r.messages != n)
                continue;
            bool is_floor = strcmp(r.what, "I/O floor") == 0;
            double per_message = static_cast<double>(r.m.max_rss_kb - baseline_kb) * 1024.0 / n;
            char per_message_text[32] = "-";
            if (!is_floor)
                snprintf(per_message_text, sizeof per_message_text, "%.1f", per_message);
            fprintf(stdout, "%9u  %-9s  %9.3f  %10ld  %9s  %8.2f  %s\n", n, r.what, r.m.seconds,
                    r.m.max_rss_kb, per_message_text, r.m.seconds / floor.seconds,
                    is_floor ? "" : counters_of(r.m.out).c_str());
            if (r.m.exit_code != 0)
                fprintf(stdout, "   exit code %d\n", r.m.exit_code);
        }
        fflush(stdout);
        unlink((area + ".sqi").c_str());
        unlink((area + ".sqd").c_str());
        unlink((master + ".sqi").c_str());
        unlink((master + ".sqd").c_str());
    }
    unlink((empty + ".sqi").c_str());
    unlink((empty + ".sqd").c_str());
    rmdir(work.c_str());

    // Targets.
    auto find = [&](uint32_t n, const char* what) -> const Measure* {
        for (const Row& r : rows)
            if (r.messages == n && strcmp(r.what, what) == 0)
                return &r.m;
        return nullptr;
    };
    fprintf(stdout, "\nTargets\n");
    uint32_t top = sizes.empty() ? 0 : sizes.back();
    const Measure* floor_top = find(top, "I/O floor");
    const Measure* link_top = find(top, "-l");
    if (floor_top && link_top)
        fprintf(stdout, "  -l on %u messages within 2x the I/O floor: %.2fx  %s\n", top,
                link_top->seconds / floor_top->seconds,
                verdict(link_top->seconds <= 2 * floor_top->seconds));
    for (const char* mode : modes) {
        const Measure* big = find(1000000, mode);
        const Measure* mid = find(100000, mode);
        if (big && mid)
            fprintf(stdout, "  %-3s time(1M)/time(100k) at most 11: %.2f  %s\n", mode,
                    big->seconds / mid->seconds, verdict(big->seconds <= 11 * mid->seconds));
    }
    for (const char* mode : modes) {
        const Measure* m = find(top, mode);
        if (!m)
            continue;
        double per_message = static_cast<double>(m->max_rss_kb - baseline_kb) * 1024.0 / top;
        fprintf(stdout, "  %-3s peak memory at most 400 bytes/message: %.1f  %s\n", mode,
                per_message, verdict(per_message <= 400));
    }
    for (const char* mode : modes) {
        const Measure* m = find(top, mode);
        if (!m)
            continue;
        fprintf(stdout,
                "  %-3s base lock held at most %.3f s (whole run, reading, linking, writing and "
                "flushing) on %u messages, target under 5 s: %s\n",
                mode, m->seconds, top, verdict(top < 1000000 || m->seconds < 5));
    }
    return 0;
}
