// The *.MSG row of the benchmark (see msg_bench.h).
//
// The area: 65,535 message files as a tosser writes them, each a 190-byte
// header and a text of about 0.5 to 2.5 KB (MSGID, most with a REPLY to one
// of the 200 messages before, a PID line, text lines), a tenth with a zero
// byte behind the text. The floor is the least a linker must do, with the
// page cache warm: list the directory and read every file once (open, read
// it whole, close). quentor is timed from fork to exit, best of `rounds`:
//   -l first    on a fresh copy whose links are all to be made: it writes
//               about every file and flushes them;
//   -l linked   on the linked copy: it reads everything and writes nothing;
//   -lr linked  the same, clearing the links and making them again.
// The pass in-process on a fresh copy tells where the time of a first link
// goes (PassTimings). Every run's files must equal those of the first -l,
// byte for byte.
#include "msg_bench.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "msg/msg_area_pass.h"
#include "msgbase/pass_timings.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t MESSAGES = 65535;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

std::string msgid_of(uint32_t i) {
    char id[64];
    snprintf(id, sizeof id, "2:50%02u/%u.%u %08x", i % 97, i % 1000, i % 7, mix(i));
    return id;
}

bool write_file(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

bool generate(const std::string& dir) {
    mkdir(dir.c_str(), 0755);
    static const char WORDS[] = "the quick brown fox jumps over a lazy dog and then links replies ";
    for (uint32_t i = 1; i <= MESSAGES; ++i) {
        std::string h(190, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(&h[0]);
        snprintf(&h[0], 36, "Author %u", i % 311);
        snprintf(&h[36], 36, "%s", i % 5 == 0 ? "All" : "Some Reader");
        snprintf(&h[72], 72, "Topic %u", i / 40);
        snprintf(&h[144], 20, "%02u Jan 24  12:%02u:%02u", 1 + i % 28, i % 60, i % 59);
        put16(p + 168, i % 1000);
        put16(p + 172, 5000 + i % 97);
        put16(p + 186, 0x0100);
        std::string text = "\x01MSGID: " + msgid_of(i) + "\r";
        uint32_t r = mix(i * 31 + 7);
        if (i > 1 && r % 10 != 0) {
            uint32_t back = 1 + r % std::min<uint32_t>(i - 1, 200);
            text += "\x01REPLY: " + msgid_of(i - back) + "\r";
        }
        text += "\x01PID: bench 1.0\r";
        size_t body = 500 + r % 2000;
        while (text.size() < body)
            text.append(WORDS, sizeof WORDS - 1).append("\r");
        if (r % 10 == 3)
            text.push_back('\0');
        if (!write_file(dir + "/" + std::to_string(i) + ".msg", h + text))
            return false;
    }
    return true;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads one file whole (open, fstat, one read, close) into `out`, or only
// counts its bytes when `out` is null; the bytes read.
uint64_t read_file(const std::string& path, std::vector<char>* buffer, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    ssize_t n = 0;
    if (fstat(fd, &st) == 0) {
        if (buffer->size() < static_cast<size_t>(st.st_size))
            buffer->resize(static_cast<size_t>(st.st_size));
        n = pread(fd, buffer->data(), static_cast<size_t>(st.st_size), 0);
        if (n > 0 && out != nullptr)
            out->append(buffer->data(), static_cast<size_t>(n));
    }
    close(fd);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The floor: lists the directory and reads every file once; the bytes read.
uint64_t read_all(const std::string& dir) {
    uint64_t total = 0;
    std::vector<char> buffer(1 << 16);
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            total += read_file(dir + "/" + e->d_name, &buffer, nullptr);
    closedir(d);
    return total;
}

// The bytes of every file, in name order: what two copies are compared by.
std::string area_bytes(const std::string& dir) {
    std::string all;
    std::vector<char> buffer(1 << 16);
    for (const std::string& name : names_in(dir)) {
        all += name + '\n';
        read_file(dir + "/" + name, &buffer, &all);
    }
    return all;
}

void remove_dir(const std::string& dir) {
    for (const std::string& name : names_in(dir))
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

// A fresh copy of `from` at `to`, written through to the disk, so that a
// run's flush carries only what the run wrote.
bool fresh_copy(const std::string& from, const std::string& to) {
    remove_dir(to);
    mkdir(to.c_str(), 0755);
    std::vector<char> buffer(1 << 16);
    for (const std::string& name : names_in(from)) {
        std::string bytes;
        read_file(from + "/" + name, &buffer, &bytes);
        if (!write_file(to + "/" + name, bytes))
            return false;
    }
    int fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

struct Timed {
    double best = 0;
    long peak_kb = 0;
    std::string out;
};

bool timed_run(const std::string& quentor, const std::string& work, const char* options,
               MsgRunChild run_child, Timed* t, int round) {
    MsgChildRun r = run_child({quentor, options, "msg-area"}, work);
    if (r.exit_code != 0 || r.out.find(" OK\n") == std::string::npos) {
        fprintf(stdout, "quentor %s failed (exit code %d): %s\n", options, r.exit_code,
                r.out.c_str());
        return false;
    }
    if (round == 0 || r.seconds < t->best)
        t->best = r.seconds;
    t->peak_kb = std::max(t->peak_kb, r.peak_kb);
    t->out = r.out;
    return true;
}

std::string counters(const std::string& out) {
    size_t at = out.rfind(": ");
    std::string c = at == std::string::npos ? out : out.substr(at + 2);
    while (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

long g_console_unused = 0;
long quiet_console(const char*, size_t length) {
    g_console_unused += static_cast<long>(length);
    return static_cast<long>(length);
}

}  // namespace

bool msg_bench_row(const std::string& quentor, const std::string& work, int rounds,
                   MsgRunChild run_child) {
    const std::string master = work + "/msg-master", area = work + "/msg-area",
                      empty = work + "/msg-empty";
    fprintf(stdout, "\n*.MSG: generating %u messages...\n", MESSAGES);
    fflush(stdout);
    if (!generate(master)) {
        fprintf(stdout, "cannot write the *.MSG area in %s\n", work.c_str());
        return false;
    }
    mkdir(empty.c_str(), 0755);
    MsgChildRun base = run_child({quentor, "-l", "msg-empty"}, work);
    rmdir(empty.c_str());

    // The floor, with the page cache warm.
    read_all(master);
    double floor = 0;
    uint64_t bytes = 0;
    for (int k = 0; k < rounds + 1; ++k) {
        double started = now();
        bytes = read_all(master);
        double took = now() - started;
        if (k == 0 || took < floor)
            floor = took;
    }

    Timed first, relink, reset;
    std::string linked;
    for (int k = 0; k < rounds; ++k) {
        if (!fresh_copy(master, area) || !timed_run(quentor, work, "-l", run_child, &first, k))
            return false;
        std::string now_bytes = area_bytes(area);
        if (k == 0)
            linked = now_bytes;
        else if (now_bytes != linked)
            return fprintf(stdout, "*.MSG -l: the files differ from the first run's\n"), false;
    }
    for (int k = 0; k < rounds; ++k) {
        if (!timed_run(quentor, work, "-l", run_child, &relink, k) ||
            !timed_run(quentor, work, "-lr", run_child, &reset, k))
            return false;
        if (area_bytes(area) != linked)
            return fprintf(stdout, "*.MSG linked runs changed the files\n"), false;
    }
    // Where the time of a first link goes, in-process.
    PassTimings t = {};
    if (!fresh_copy(master, area))
        return false;
    platform_calls.console_write = quiet_console;
    run_msg_area_pass((work + "/").c_str(), "msg-area", PASS_LINK, &t);
    platform_restore_defaults();
    if (area_bytes(area) != linked)
        return fprintf(stdout, "*.MSG in-process -l: the files differ\n"), false;
    remove_dir(area);
    remove_dir(master);

    auto s = [](uint64_t a, uint64_t b) { return static_cast<double>(b - a) * 1e-9; };
    auto per_message = [&](long kb) {
        return static_cast<double>(kb - base.peak_kb) * 1024.0 / MESSAGES;
    };
    fprintf(stdout,
            "*.MSG, %u messages, %.1f MB in files (Release build expected, page cache warm):\n"
            "  floor: list the directory and read every file once   %8.3f s\n"
            "  quentor -l, first link (writes, flushes)  %8.3f s  %5.2fx the floor  %s  %.0f "
            "B/message\n"
            "  quentor -l, linked area (writes nothing)  %8.3f s  %5.2fx the floor  %s  %.0f "
            "B/message\n"
            "  quentor -lr, linked area                  %8.3f s  %5.2fx the floor  %s\n"
            "  first link in-process: list %.3f s, load %.3f s (of it reading %.3f s), link %.3f s,"
            " write %.3f s, flush %.3f s\n"
            "  target: a link in under 3x the floor: %s (linked area), %s (first link)\n",
            MESSAGES, static_cast<double>(bytes) / 1e6, floor, first.best, first.best / floor,
            counters(first.out).c_str(), per_message(first.peak_kb), relink.best,
            relink.best / floor, counters(relink.out).c_str(), per_message(relink.peak_kb),
            reset.best, reset.best / floor, counters(reset.out).c_str(), s(t.locked, t.indexed),
            s(t.indexed, t.parsed), static_cast<double>(t.reading) * 1e-9, s(t.parsed, t.linked),
            s(t.linked, t.written), s(t.written, t.flushed),
            relink.best < 3 * floor ? "met" : "NOT MET",
            first.best < 3 * floor ? "met" : "NOT MET");
    return true;
}
