// Crafted identifiers against ordinary ones: times `quentor -l` on areas
// whose MSGID addresses were chosen to collide in the group table of the
// link index under its former, unkeyed hash, and on areas of the same size
// with ordinary addresses, at 80,000 and 160,000 messages. With the keyed
// hash both kinds take the same time, and twice the messages take about
// twice the time; an unkeyed hash gives the crafted areas a time that grows
// with the square of the area.
//
//   quentor_collision_bench <quentor binary> [other quentor binary] [work directory]
//
// The crafted addresses: the former hash of an address key was
// mix64(mix64(serial + K) ^ address), and mix64 can be inverted, so for a
// fixed serial every wanted hash value gives its address. The wanted values
// share their low 32 bits (the slot in any table of up to 2^32 entries) and
// differ above them, so every address key lands in one run of slots. Half
// the messages answer an earlier message, the others answer messages that
// are not in the area, through addresses crafted the same way.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/squish_writer.h"

namespace {

constexpr uint64_t MIX1 = 0xFF51AFD7ED558CCDull;
constexpr uint64_t MIX2 = 0xC4CEB9FE1A85EC53ull;
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
constexpr uint32_t SERIAL = 0x1234abcd;

uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= MIX1;
    x ^= x >> 33;
    x *= MIX2;
    x ^= x >> 33;
    return x;
}

uint64_t inverse_of(uint64_t odd) {
    uint64_t inv = odd;
    for (int k = 0; k < 6; ++k)
        inv *= 2 - odd * inv;
    return inv;
}

uint64_t unmix64(uint64_t x) {
    x ^= x >> 33;
    x *= inverse_of(MIX2);
    x ^= x >> 33;
    x *= inverse_of(MIX1);
    x ^= x >> 33;
    return x;
}

// The former hash of an address key (kind 0) with the serial SERIAL.
uint64_t former_hash(uint64_t packed) {
    return mix64(mix64(SERIAL + GOLDEN) ^ packed);
}

struct Address {
    uint16_t zone, net, node, point;
};

// The k-th crafted address: one whose former hash is (k + 1) << 32 plus a
// constant, with no part 0 (a net of 0 would make the origin stand in).
std::vector<Address> crafted_addresses(size_t count) {
    std::vector<Address> out;
    uint64_t h0 = mix64(SERIAL + GOLDEN);
    for (uint64_t k = 1; out.size() < count; ++k) {
        uint64_t packed = unmix64((k << 32) | 0x5A5A) ^ h0;
        Address a = {static_cast<uint16_t>(packed), static_cast<uint16_t>(packed >> 16),
                     static_cast<uint16_t>(packed >> 32), static_cast<uint16_t>(packed >> 48)};
        if (a.zone == 0 || a.net == 0 || a.node == 0 || a.point == 0)
            continue;
        if (former_hash(packed) != ((k << 32) | 0x5A5A)) {
            fprintf(stdout, "the inverse of the former hash is wrong\n");
            exit(1);
        }
        out.push_back(a);
    }
    return out;
}

std::vector<Address> ordinary_addresses(size_t count) {
    std::vector<Address> out;
    for (size_t k = 0; k < count; ++k)
        out.push_back({2, static_cast<uint16_t>(5000 + k % 400),
                       static_cast<uint16_t>(1 + (k / 400) % 1000),
                       static_cast<uint16_t>(1 + k / 400000)});
    return out;
}

std::string text_of(const Address& a) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%u:%u/%u.%u %08x", a.zone, a.net, a.node, a.point, SERIAL);
    return buffer;
}

// n messages with the first n addresses; message i answers message i / 2
// when i is even, else an address of the second n (no message of the area).
void write_area(const std::string& base, const std::vector<Address>& addresses, size_t n) {
    std::vector<TestMessage> m(n);
    for (size_t i = 0; i < n; ++i) {
        m[i].number = static_cast<uint32_t>(i + 1);
        std::string reply = i == 0       ? ""
                            : i % 2 == 0 ? text_of(addresses[i / 2])
                                         : text_of(addresses[n + i]);
        m[i].control = control_lines(text_of(addresses[i]), reply);
        m[i].body.clear();
    }
    write_base(base, build_base(m, 7));
}

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `quentor -l area` in `dir`; its wall time, or -1 when it failed.
double run_link(const std::string& quentor, const std::string& dir) {
    double start = now_seconds();
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        int out = open("/dev/null", O_WRONLY);
        if (out >= 0)
            dup2(out, 1);
        execl(quentor.c_str(), quentor.c_str(), "-l", "area", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = now_seconds() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The fastest of three runs, each on a fresh copy of the area.
double best_time(const std::string& quentor, const std::string& dir, const std::string& master) {
    double best = -1;
    TestBase copy;
    copy.sqi = read_file_bytes(master + ".sqi");
    copy.sqd = read_file_bytes(master + ".sqd");
    for (int r = 0; r < 3; ++r) {
        write_base(dir + "/area", copy);
        double t = run_link(quentor, dir);
        if (t < 0)
            return -1;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

void table(const std::string& quentor, const std::string& dir) {
    const size_t sizes[] = {80000, 160000};
    double times[2][2];
    fprintf(stdout, "%s\n  %9s  %11s  %10s  %9s\n", quentor.c_str(), "messages", "ordinary s",
            "crafted s", "crafted/ordinary");
    for (int s = 0; s < 2; ++s) {
        size_t n = sizes[s];
        for (int crafted = 0; crafted < 2; ++crafted) {
            std::vector<Address> a = crafted ? crafted_addresses(2 * n) : ordinary_addresses(2 * n);
            write_area(dir + "/master", a, n);
            times[s][crafted] = best_time(quentor, dir, dir + "/master");
        }
        fprintf(stdout, "  %9zu  %11.3f  %10.3f  %9.2f\n", n, times[s][0], times[s][1],
                times[s][1] / times[s][0]);
        fflush(stdout);
    }
    fprintf(stdout, "  time(160,000)/time(80,000): ordinary %.2f, crafted %.2f\n\n",
            times[1][0] / times[0][0], times[1][1] / times[0][1]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stdout,
                "usage: quentor_collision_bench <quentor binary> [other quentor binary] "
                "[work directory]\n");
        return 2;
    }
    std::string dir = argc >= 4 ? argv[3] : "collision-bench-work";
    mkdir(dir.c_str(), 0755);
    table(argv[1], dir);
    if (argc >= 3)
        table(argv[2], dir);
    for (const char* name : {"/master.sqi", "/master.sqd", "/area.sqi", "/area.sqd"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
    return 0;
}
