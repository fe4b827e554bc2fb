// The fuzz target of the *.MSG pass (see fuzz_targets.h for the layout):
// the input becomes a directory of files, the pass runs on it in-process,
// once as it is, again on its result, and once with a fault in one platform
// call; what it printed and what it left in every file is checked against
// the rules of what quentor may write in a *.MSG area.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "msg/msg_area_pass.h"
#include "msg/msg_records.h"
#include "platform/byte_order.h"
#include "platform/platform.h"
#include "support/fuzz_targets.h"

namespace {

typedef std::map<std::string, std::vector<uint8_t>> Files;

// The names an input's files can take: messages in both letter cases, one
// name that repeats a number in capitals, and names that are no messages.
const char* const NAMES[] = {"1.msg", "2.msg",  "3.msg", "4.msg",     "5.msg",    "6.MSG",
                             "7.msg", "8.Msg",  "9.msg", "10.msg",    "11.msg",   "12.msg",
                             "2.MSG", "05.msg", "0.msg", "65536.msg", "lastread", "65535.msg"};
constexpr size_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

std::string g_dir;  // one directory for the whole fuzzing process

void clear_dir() {
    if (DIR* d = opendir(g_dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((g_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// Empties and removes the directory when the process ends.
void remove_dir_at_exit() {
    clear_dir();
    rmdir(g_dir.c_str());
}

void write_files(const Files& files) {
    clear_dir();
    for (const auto& f : files) {
        FILE* out = fopen((g_dir + "/" + f.first).c_str(), "wb");
        if (out == nullptr)
            abort();
        if (!f.second.empty())
            fwrite(f.second.data(), 1, f.second.size(), out);
        fclose(out);
    }
}

Files read_files() {
    Files files;
    if (DIR* d = opendir(g_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::vector<uint8_t> bytes;
            if (FILE* in = fopen((g_dir + "/" + e->d_name).c_str(), "rb")) {
                int c;
                while ((c = fgetc(in)) != EOF)
                    bytes.push_back(static_cast<uint8_t>(c));
                fclose(in);
            }
            files[e->d_name] = bytes;
        }
        closedir(d);
    }
    return files;
}

// ---- faults -----------------------------------------------------------------

PlatformCalls g_real;  // the calls the fault wrappers hand on to

enum MsgFaultCall { F_OPEN, F_PREAD, F_PWRITE, F_FSTAT, F_SYNC, F_READ_DIR, F_ALLOC, F_COUNT };
int g_fault_call = -1;
int g_fault_nth = 0;
int g_calls[F_COUNT];

bool fault_due(int call) {
    return call == g_fault_call && ++g_calls[call] == g_fault_nth;
}

int f_open(const char* path, int flags, unsigned mode) {
    if (fault_due(F_OPEN)) {
        errno = EACCES;
        return -1;
    }
    return g_real.open(path, flags, mode);
}
long f_pread(int fd, void* b, size_t n, uint64_t at) {
    if (fault_due(F_PREAD)) {
        errno = EIO;
        return -1;
    }
    return g_real.pread(fd, b, n, at);
}
long f_pwrite(int fd, const void* b, size_t n, uint64_t at) {
    if (fault_due(F_PWRITE)) {
        errno = ENOSPC;
        return -1;
    }
    return g_real.pwrite(fd, b, n, at);
}
int f_fstat(int fd, FileInfo* info) {
    if (fault_due(F_FSTAT)) {
        errno = EIO;
        return -1;
    }
    return g_real.fstat(fd, info);
}
int f_sync(int) {
    if (fault_due(F_SYNC)) {
        errno = EIO;
        return -1;
    }
    return 0;  // nothing of a fuzzed area needs to reach a disk
}
const char* f_read_dir(void* dir) {
    if (fault_due(F_READ_DIR)) {
        errno = EIO;
        return nullptr;
    }
    return g_real.read_dir(dir);
}
void* f_alloc(size_t n) {
    if (fault_due(F_ALLOC))
        return nullptr;
    return g_real.alloc(n);
}

std::string g_console;
std::string g_errors;
long f_console(const char* text, size_t n) {
    g_console.append(text, n);
    return static_cast<long>(n);
}
long f_error(const char* text, size_t n) {
    g_errors.append(text, n);
    return static_cast<long>(n);
}

// Runs the pass with the fault set up (call -1: none); what it printed.
std::string run(PassFlags flags, int call, int nth) {
    platform_restore_defaults();
    g_real = platform_calls;
    g_fault_call = call;
    g_fault_nth = nth;
    memset(g_calls, 0, sizeof g_calls);
    g_console.clear();
    g_errors.clear();
    platform_calls.open = f_open;
    platform_calls.pread = f_pread;
    platform_calls.pwrite = f_pwrite;
    platform_calls.fstat = f_fstat;
    platform_calls.sync_filesystem = f_sync;
    platform_calls.read_dir = f_read_dir;
    platform_calls.alloc = f_alloc;
    platform_calls.console_write = f_console;
    platform_calls.error_write = f_error;
    run_msg_area_pass((g_dir + "/").c_str(), "", flags);
    platform_restore_defaults();
    return g_console;
}

// ---- the rules ----------------------------------------------------------------

bool is_message(const std::string& name, const std::vector<uint8_t>& bytes,
                const std::set<uint32_t>& doubled) {
    uint32_t n = msg_number_of_name(name.c_str());
    if (n == 0 || doubled.count(n) || bytes.size() < MSG_HEADER_SIZE)
        return false;
    return memcmp(bytes.data(), MSG_HIGH_WATER_AUTHOR, sizeof MSG_HIGH_WATER_AUTHOR) != 0;
}

const char* const STATUSES[] = {"OK",
                                "Nothing to do",
                                "ERROR: Can't open index file",
                                "ERROR: Insufficient memory available",
                                "ERROR: Can't read data file",
                                "ERROR: Can't write data file"};

// Checks one pass that started from `before` and left `after`, printing
// `out`. Empty when every rule held.
std::string check(const Files& before, const Files& after, const std::string& out,
                  PassFlags flags) {
    std::set<uint32_t> numbers, doubled;
    for (const auto& f : before) {
        uint32_t n = msg_number_of_name(f.first.c_str());
        if (n != 0 && !numbers.insert(n).second)
            doubled.insert(n);
    }
    std::map<uint32_t, const std::vector<uint8_t>*> messages;  // after the pass
    for (const auto& f : after)
        if (is_message(f.first, before.at(f.first), doubled))
            messages[msg_number_of_name(f.first.c_str())] = &f.second;

    // The line: counters (only under -l, before "OK" or a write failure),
    // then one status text.
    size_t at = 0;
    int parts = 0;
    uint32_t total = 0;
    while (at < out.size() && out[at] >= '0' && out[at] <= '9') {
        uint32_t v = 0;
        while (at < out.size() && out[at] >= '0' && out[at] <= '9')
            v = v * 10 + static_cast<uint32_t>(out[at++] - '0');
        total = v;
        ++parts;
        if (at < out.size() && out[at] == '/')
            ++at;
        else if (at < out.size() && out[at] == ' ') {
            ++at;
            break;
        }
    }
    std::string status = out.substr(at);
    bool known = false;
    for (const char* s : STATUSES)
        known = known || status == s;
    if (!known)
        return "unknown status text: " + out;
    bool failed = status.compare(0, 7, "ERROR: ") == 0;
    if (failed != !g_errors.empty())
        return "standard error does not match the status: " + g_errors;
    bool counted =
        (flags & PASS_LINK) && (status == "OK" || status == "ERROR: Can't write data file");
    if (counted != (parts > 0))
        return "counters do not match the status: " + out;
    if (parts > 0 && parts != ((flags & PASS_FIX_ALL) ? 3 : 2))
        return "counters of the wrong form: " + out;
    if (parts > 0 && total != messages.size())
        return "total " + std::to_string(total) + " for " + std::to_string(messages.size()) +
               " messages";
    if (status == "Nothing to do" && !messages.empty())
        return "\"Nothing to do\" in an area with messages";

    bool may_write = status == "OK" || status == "ERROR: Can't write data file";
    for (const auto& f : before) {
        const std::vector<uint8_t>& now = after.at(f.first);
        if (now.size() != f.second.size())
            return f.first + " changed its size";
        bool message = is_message(f.first, f.second, doubled);
        for (size_t i = 0; i < now.size(); ++i) {
            if (now[i] == f.second[i])
                continue;
            bool field = i == MSG_REPLY || i == MSG_REPLY + 1 || i == MSG_UP || i == MSG_UP + 1;
            bool name =
                (flags & PASS_FIX_ALL) && i >= MSG_TO_NAME && i < MSG_TO_NAME + MSG_NAME_SIZE;
            if (!message || !may_write || !(field || name))
                return f.first + ": byte " + std::to_string(i) + " changed";
        }
        if (!message || !may_write)
            continue;
        uint16_t reply0 = load_u16(f.second.data() + MSG_REPLY),
                 up0 = load_u16(f.second.data() + MSG_UP);
        uint16_t reply = load_u16(now.data() + MSG_REPLY), up = load_u16(now.data() + MSG_UP);
        if (!(flags & PASS_RESET) && ((reply0 != 0 && reply != reply0) || (up0 != 0 && up != up0)))
            return f.first + ": a link already set changed without -r";
        if ((flags & PASS_RESET) && !(flags & PASS_LINK) && status == "OK" &&
            (reply != 0 || up != 0))
            return f.first + ": -r left a link";
        uint32_t self = msg_number_of_name(f.first.c_str());
        if (reply != reply0 && reply != 0 && !messages.count(reply))
            return f.first + ": reply names no message of the area";
        // Ups are stored before replies: a pass cut short may leave an up
        // whose reply is still to come.
        if (up != up0 && up != 0 &&
            (!messages.count(up) ||
             (status == "OK" && load_u16(messages[up]->data() + MSG_REPLY) != self)))
            return f.first + ": up names a message that does not answer it";
        // And never a reply before its parent's up.
        if (reply != reply0 && reply != 0 && load_u16(messages[reply]->data() + MSG_UP) == 0)
            return f.first + ": its reply is stored while its parent's up is 0";
    }
    return "";
}

}  // namespace

std::string fuzz_msg_area_pass(const uint8_t* data, size_t size) {
    if (size < 3)
        return "";
    if (g_dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/quentor-fuzz-msg-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            abort();
        g_dir = name.data();
        atexit(remove_dir_at_exit);
    }
    PassFlags flags = fuzz_pass_flags(data[0]);
    int call = (data[1] >> 1) % (F_COUNT + 1) - 1;  // -1: no fault
    int nth = data[2] + 1;
    // The files: a name byte, a 2-byte length, the bytes; at most 24 files.
    Files files;
    size_t at = 3;
    while (at + 3 <= size && files.size() < 24) {
        std::string name = NAMES[data[at] % NAME_COUNT];
        size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        files[name].assign(data + at + 3, data + at + 3 + length);
        at += 3 + length;
    }

    write_files(files);
    std::string out = run(flags, -1, 0);
    Files after = read_files();
    std::string failure = check(files, after, out, flags);
    if (!failure.empty())
        return failure;
    // A pass that ended well leaves an area on which the same options
    // change nothing.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "OK") == 0) {
        run(flags, -1, 0);
        if (read_files() != after)
            return "a second pass with the same options changed the area";
    }
    if (call < 0)
        return "";
    write_files(files);
    std::string faulty = run(flags, call, nth);
    failure = check(files, read_files(), faulty, flags);
    if (!failure.empty())
        return "with a fault in call kind " + std::to_string(call) + " #" + std::to_string(nth) +
               ": " + failure;
    return "";
}
