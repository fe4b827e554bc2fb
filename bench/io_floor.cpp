#include "io_floor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t WINDOW = size_t{1} << 20;

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string failure(const std::string& what) {
    return what + ": " + strerror(errno);
}

// A whole file mapped read-only, every page faulted in at once, so that
// touching them later costs nothing.
struct Mapped {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    bool ok = false;
    explicit Mapped(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0)
                close(fd);
            return;
        }
        size = static_cast<size_t>(st.st_size);
        void* p = nullptr;
        if (size > 0) {
            p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p == MAP_FAILED) {
                close(fd);
                return;
            }
        }
        close(fd);
        bytes = static_cast<const uint8_t*>(p);
        ok = true;
    }
    ~Mapped() {
        if (bytes != nullptr)
            munmap(const_cast<uint8_t*>(bytes), size);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
};

bool read_full(int fd, uint8_t* buffer, size_t n, off_t at) {
    while (n > 0) {
        ssize_t got = pread(fd, buffer, n, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        n -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

uint64_t checksum(uint64_t sum, const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        sum = (sum ^ w) * 0x100000001b3ull;
    }
    for (; i < n; ++i)
        sum = (sum ^ p[i]) * 0x100000001b3ull;
    return sum;
}

// The floor's buffers come from malloc, as the reference floor's do, so
// that its figures compare with it. Where a buffer starts matters: the
// kernel copies file pages into it, and a destination a few bytes past a
// page boundary (where malloc puts a large block: 16 bytes in) makes that
// copy several times slower on some processors (4 KiB aliasing of the loads
// and stores). Measured here: reading a 1 GB data file into a malloc'ed
// 1 MiB buffer took 0.40-0.59 s, into a page-aligned one 0.11 s.
struct PageBuffer {
    uint8_t* bytes = nullptr;
    explicit PageBuffer(size_t size) { bytes = static_cast<uint8_t*>(malloc(size > 0 ? size : 1)); }
    ~PageBuffer() { free(bytes); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
};

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

namespace {

// The runs of bytes that differ between two files of one size.
bool plan_changes(const std::string& before_path, const std::string& after_path,
                  std::vector<ChangedRange>* ranges, uint64_t* changed, std::string* error) {
    Mapped before(before_path), after(after_path);
    if (!before.ok || !after.ok) {
        *error = failure(before.ok ? after_path : before_path);
        return false;
    }
    if (before.size != after.size) {
        *error = "the files " + before_path + " and " + after_path + " differ in size";
        return false;
    }
    const uint8_t* a = before.bytes;
    const uint8_t* b = after.bytes;
    const size_t n = before.size;
    constexpr size_t BLOCK = 64;
    for (size_t i = 0; i < n;) {
        if (a[i] == b[i]) {
            // Equal blocks are passed over whole.
            if (i % BLOCK == 0 && i + BLOCK <= n && memcmp(a + i, b + i, BLOCK) == 0)
                i += BLOCK;
            else
                ++i;
            continue;
        }
        size_t j = i;
        while (j < n && a[j] != b[j])
            ++j;
        ranges->push_back({i, j - i});
        *changed += j - i;
        i = j;
    }
    return true;
}

// Stores the planned ranges from `after` into the file open as `fd`
// through a shared mapping of it.
bool store_ranges(int fd, size_t size, const std::vector<ChangedRange>& ranges,
                  const uint8_t* after) {
    if (size == 0 || ranges.empty())
        return true;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    uint8_t* out = static_cast<uint8_t*>(p);
    for (const ChangedRange& r : ranges)
        memcpy(out + r.at, after + r.at, r.length);
    munmap(p, size);
    return true;
}

}  // namespace

bool plan_floor(const std::string& data_before, const std::string& data_linked, FloorPlan* plan,
                std::string* error) {
    *plan = FloorPlan();
    return plan_changes(data_before, data_linked, &plan->ranges, &plan->changed_bytes, error);
}

bool plan_index_floor(const std::string& index_before, const std::string& index_linked,
                      FloorPlan* plan, std::string* error) {
    plan->index_ranges.clear();
    plan->index_changed_bytes = 0;
    return plan_changes(index_before, index_linked, &plan->index_ranges, &plan->index_changed_bytes,
                        error);
}

bool run_floor(const std::string& index, const std::string& data, const std::string& data_linked,
               const FloorPlan& plan, FloorTimes* times, std::string* error,
               const std::string& index_linked) {
    *times = FloorTimes();
    // The sources of the stores, with their pages in memory beforehand.
    Mapped after(data_linked);
    if (!after.ok) {
        *error = failure(data_linked);
        return false;
    }
    const bool index_stores = !plan.index_ranges.empty();
    Mapped index_after(index_stores ? index_linked : data_linked);
    if (!index_after.ok) {
        *error = failure(index_linked);
        return false;
    }
    PageBuffer buffer(WINDOW);
    if (buffer.bytes == nullptr) {
        *error = "no memory for the window";
        return false;
    }

    double t0 = now_seconds();
    Descriptor ifd, dfd;
    ifd.fd = open(index.c_str(), (index_stores ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    dfd.fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
    struct stat ist, dst;
    if (ifd.fd < 0 || dfd.fd < 0 || fstat(ifd.fd, &ist) != 0 || fstat(dfd.fd, &dst) != 0) {
        *error = failure(ifd.fd < 0 ? index : data);
        return false;
    }
    const size_t data_size = static_cast<size_t>(dst.st_size);
    if (data_size != after.size) {
        *error = "the data files differ in size";
        return false;
    }
    const size_t index_size = static_cast<size_t>(ist.st_size);
    PageBuffer entries(index_size);
    if (entries.bytes == nullptr || !read_full(ifd.fd, entries.bytes, index_size, 0)) {
        *error = failure(index);
        return false;
    }
    uint64_t sum = checksum(0xcbf29ce484222325ull, entries.bytes, index_size);
    for (size_t at = 0; at < data_size; at += WINDOW) {
        size_t n = data_size - at < WINDOW ? data_size - at : WINDOW;
        if (!read_full(dfd.fd, buffer.bytes, n, static_cast<off_t>(at))) {
            *error = failure(data);
            return false;
        }
        // A word of every page: the read is the cost.
        for (size_t k = 0; k + 8 <= n; k += 4096)
            sum = checksum(sum, buffer.bytes + k, 8);
    }
    double t1 = now_seconds();
    if (!store_ranges(dfd.fd, data_size, plan.ranges, after.bytes)) {
        *error = failure(data);
        return false;
    }
    if (index_stores && (index_after.size != index_size ||
                         !store_ranges(ifd.fd, index_size, plan.index_ranges, index_after.bytes))) {
        *error = failure(index);
        return false;
    }
    double t2 = now_seconds();
    if (fdatasync(dfd.fd) != 0) {
        *error = failure(data);
        return false;
    }
    if (index_stores && fdatasync(ifd.fd) != 0) {
        *error = failure(index);
        return false;
    }
    double t3 = now_seconds();
    // The checksum keeps the reads from being optimised away.
    volatile uint64_t keep = sum;
    (void)keep;
    times->read = t1 - t0;
    times->write = t2 - t1;
    times->flush = t3 - t2;
    times->total = t3 - t0;
    return true;
}
