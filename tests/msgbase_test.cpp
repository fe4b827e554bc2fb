// The pieces every base format's pass shares: opening a base's files under
// its base lock, with the check that the names still refer to the files held
// (and starting again when a packer renamed a new set of files over them),
// and the stores in place with their guards against a file that shrinks, and
// the flush. Renames, truncations and failures are injected between the
// steps through the platform call table.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "msgbase/base_files.h"
#include "msgbase/in_place.h"
#include "platform/byte_order.h"
#include "support/fault_plan.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

typedef std::vector<uint8_t> Bytes;

std::string read_all(FileHandle h) {
    char buffer[256];
    long n = file_read_at(h, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Whether some open file description holds a lock on byte 0 of the file at
// `path` (asked with an open-file-description lock query, which sees the
// locks of this process too).
bool byte_zero_locked(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

struct Pair {
    TempDir dir;
    std::string data = dir / "echo.sqd";
    std::string index = dir / "echo.sqi";
    BaseFile files[2] = {{nullptr, FILE_READ_WRITE, NO_FILE}, {nullptr, FILE_READ, NO_FILE}};
    int generation = 0;

    Pair() {
        files[0].name = data.c_str();
        files[1].name = index.c_str();
        write_text_file(data, "data 0");
        write_text_file(index, "index 0");
    }
    ~Pair() { base_close(files, 2); }
    // A packer's work: a new pair written aside and renamed over the old.
    void swap_in_new_pair() {
        ++generation;
        write_text_file(dir / "new.sqd", "data " + std::to_string(generation));
        write_text_file(dir / "new.sqi", "index " + std::to_string(generation));
        ASSERT_EQ(rename((dir / "new.sqi").c_str(), index.c_str()), 0);
        ASSERT_EQ(rename((dir / "new.sqd").c_str(), data.c_str()), 0);
    }
};

TEST(BaseFiles, LockIsTakenBeforeTheOtherFilesAreOpened) {
    Pair pair;
    std::string order;
    FaultPlan plan;
    plan.before(
        FaultCall::OPEN, 1, [&] { order += 'O'; }, true);
    plan.before(
        FaultCall::LOCK, 1, [&] { order += 'L'; }, true);
    EXPECT_EQ(base_open(pair.files, 2), BASE_OPENED);
    EXPECT_EQ(order, "OLO");
    EXPECT_EQ(read_all(pair.files[0].handle), "data 0");
    EXPECT_EQ(read_all(pair.files[1].handle), "index 0");
    EXPECT_TRUE(byte_zero_locked(pair.data));
    EXPECT_TRUE(base_names_hold(pair.files, 2));
    base_close(pair.files, 2);
    EXPECT_FALSE(byte_zero_locked(pair.data));
}

// A new pair renamed over the old one at any point between the first open
// and the check: the pass starts again and ends up with the new pair, locked.
TEST(BaseFiles, PairRenamedOverTheOldOneIsOpenedAfresh) {
    static const struct {
        const char* between;
        FaultCall call;
        int nth;
    } cases[] = {
        {"data file opened, not yet locked", FaultCall::LOCK, 1},
        {"data file locked, index not yet opened", FaultCall::OPEN, 2},
        {"both open, names not yet checked", FaultCall::STAT, 1},
        {"data file's name checked, index's not yet", FaultCall::STAT, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        Pair pair;
        FaultPlan plan;
        plan.before(c.call, c.nth, [&] { pair.swap_in_new_pair(); });
        EXPECT_EQ(base_open(pair.files, 2), BASE_OPENED);
        EXPECT_EQ(plan.calls(FaultCall::LOCK), 2) << "not started again";
        EXPECT_EQ(read_all(pair.files[0].handle), "data 1");
        EXPECT_EQ(read_all(pair.files[1].handle), "index 1");
        EXPECT_TRUE(byte_zero_locked(pair.data));
    }
}

TEST(BaseFiles, NamesThatKeepChangingEndAsSwapped) {
    Pair pair;
    FaultPlan plan;
    plan.before(
        FaultCall::LOCK, 1, [&] { pair.swap_in_new_pair(); }, true);
    EXPECT_EQ(base_open(pair.files, 2), BASE_SWAPPED);
    EXPECT_EQ(plan.calls(FaultCall::LOCK), BASE_OPEN_ATTEMPTS);
    EXPECT_FALSE(file_is_open(pair.files[0].handle));
    EXPECT_TRUE(file_is_open(pair.files[1].handle));
    EXPECT_FALSE(byte_zero_locked(pair.data));
}

// A file that cannot be opened, or a lock that cannot be had, stops nothing
// else from being opened; only the failed file is not open.
TEST(BaseFiles, FailuresLeaveTheOtherFilesOpen) {
    static const struct {
        const char* what;
        bool data_missing;
        bool index_missing;
        bool lock_fails;
    } cases[] = {
        {"data file missing", true, false, false},
        {"index missing", false, true, false},
        {"lock held elsewhere", false, false, true},
        {"both missing", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair pair;
        if (c.data_missing)
            unlink(pair.data.c_str());
        if (c.index_missing)
            unlink(pair.index.c_str());
        FaultPlan plan;
        if (c.lock_fails)
            plan.fail(FaultCall::LOCK, 1, EAGAIN);
        EXPECT_EQ(base_open(pair.files, 2), BASE_INCOMPLETE);
        bool data_open = !c.data_missing && !c.lock_fails;
        EXPECT_EQ(file_is_open(pair.files[0].handle), data_open);
        EXPECT_EQ(file_is_open(pair.files[1].handle), !c.index_missing);
        EXPECT_EQ(byte_zero_locked(pair.data), data_open);
        EXPECT_EQ(plan.calls(FaultCall::LOCK), c.data_missing ? 0 : 1);
    }
}

// Names are found without regard to case, and checked the same way.
TEST(BaseFiles, NamesFoundInAnotherCaseAreCheckedAsFound) {
    Pair pair;
    ASSERT_EQ(rename(pair.data.c_str(), (pair.dir / "ECHO.SQD").c_str()), 0);
    EXPECT_EQ(base_open(pair.files, 2), BASE_OPENED);
    EXPECT_EQ(read_all(pair.files[0].handle), "data 0");
    EXPECT_TRUE(base_names_hold(pair.files, 2));
    // Another file under the name found: the names no longer hold.
    write_text_file(pair.dir / "other", "other");
    ASSERT_EQ(rename((pair.dir / "other").c_str(), (pair.dir / "ECHO.SQD").c_str()), 0);
    EXPECT_FALSE(base_names_hold(pair.files, 2));
    // Gone altogether: neither.
    base_close(pair.files, 2);
    EXPECT_EQ(base_open(pair.files, 2), BASE_OPENED);
    ASSERT_EQ(unlink((pair.dir / "ECHO.SQD").c_str()), 0);
    EXPECT_FALSE(base_names_hold(pair.files, 2));
}

// ---- stores in place ---------------------------------------------------------------

// A data file of random bytes, open for writing, and what it should hold.
struct StoreFile {
    TempDir dir;
    std::string path = dir / "echo.sqd";
    Bytes model;
    FileHandle handle = NO_FILE;
    InPlaceFile out = NO_IN_PLACE;

    explicit StoreFile(size_t size) {
        std::mt19937 random(size);
        model.resize(size);
        for (uint8_t& b : model)
            b = static_cast<uint8_t>(random());
        write_file_bytes(path, model);
        handle = file_open(path.c_str(), FILE_READ_WRITE);
    }
    ~StoreFile() {
        in_place_release(&out);
        file_close(&handle);
    }
    bool begin() { return in_place_reserve(&out) && in_place_begin(&out, handle, model.size()); }
    bool store(uint64_t at, uint32_t v) {
        if (at + 4 <= model.size())
            store_u32(model.data() + at, v);
        return in_place_store_u32(&out, at, v);
    }
    void cut_to(size_t size) {
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        model.resize(size);
    }
};

// Numbers at the edges of pages and of the window (also straddling them),
// texts across a page boundary, in no particular order: each lands where it
// belongs, nothing else changes, and the file keeps its length.
TEST(InPlace, StoresChangeOnlyTheirBytes) {
    const size_t page = page_size();
    StoreFile f(3 * IN_PLACE_WINDOW + 1000);
    ASSERT_TRUE(f.begin());
    const uint64_t offsets[] = {0,
                                page - 4,
                                page - 2,
                                page + 1,
                                IN_PLACE_WINDOW - 3,
                                IN_PLACE_WINDOW + page * 7 - 1,
                                17,
                                2 * IN_PLACE_WINDOW + 3,
                                f.model.size() - 4};
    uint32_t v = 0x01020304;
    for (uint64_t at : offsets) {
        SCOPED_TRACE(at);
        EXPECT_TRUE(f.store(at, v));
        uint32_t back = 0;
        EXPECT_TRUE(in_place_load_u32(&f.out, at, &back));
        EXPECT_EQ(back, v);
        v = v * 2654435761u + 1;
    }
    const uint8_t name[] = "Sysop of the station, with a long name";
    uint64_t text_at = 5 * page - 20;
    memcpy(f.model.data() + text_at, name, 36);
    EXPECT_TRUE(in_place_store_bytes(&f.out, text_at, name, 36));
    // Made writable first at a byte on the first page or on the second.
    for (size_t changing : {size_t{0}, size_t{30}}) {
        uint64_t at = (changing == 0 ? 9 : 11) * page - 20;
        ASSERT_NE(f.model[at + changing], name[changing]);
        memcpy(f.model.data() + at, name, 36);
        EXPECT_TRUE(in_place_replace_bytes(&f.out, at, name, 36, changing));
    }
    // No byte named that changes: nothing is stored, and the stores fail.
    StoreFile g(10000);
    ASSERT_TRUE(g.begin());
    EXPECT_FALSE(in_place_replace_bytes(&g.out, 100, name, 36, 36));
    EXPECT_FALSE(in_place_store_u32(&g.out, 200, load_u32(g.model.data() + 200) + 1));
    EXPECT_FALSE(in_place_end(&g.out));
    EXPECT_EQ(read_file_bytes(g.path), g.model);
    EXPECT_TRUE(in_place_end(&f.out));
    EXPECT_EQ(read_file_bytes(f.path), f.model);
}

// A number or text that the file already holds is not stored: the file is
// not written at all (its modification time stays), so bytes another
// program writes meanwhile are never undone.
TEST(InPlace, ValuesAlreadyHeldAreNotStored) {
    StoreFile f(10000);
    struct timespec aged[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.path.c_str(), aged, 0), 0);
    ASSERT_TRUE(f.begin());
    for (uint64_t at : {300u, 4094u, 9996u})
        EXPECT_TRUE(f.store(at, load_u32(f.model.data() + at)));
    EXPECT_TRUE(in_place_store_bytes(&f.out, 4090, f.model.data() + 4090, 36));
    EXPECT_TRUE(in_place_end(&f.out));
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "the file was written";

    ASSERT_TRUE(in_place_begin(&f.out, f.handle, f.model.size()));
    EXPECT_TRUE(f.store(300, 7));
    EXPECT_TRUE(in_place_end(&f.out));
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file_bytes(f.path), f.model);
}

// Nothing is stored at or past the end of the file; the first refused store
// ends the stores, and every later call fails without storing.
TEST(InPlace, NothingAtOrPastTheEnd) {
    for (uint64_t at : {uint64_t{9997}, uint64_t{10000}, uint64_t{1} << 40, ~uint64_t{0} - 1}) {
        SCOPED_TRACE(at);
        StoreFile f(10000);
        ASSERT_TRUE(f.begin());
        EXPECT_TRUE(f.store(16, 1));
        EXPECT_FALSE(in_place_store_u32(&f.out, at, 0xDEADBEEF));
        EXPECT_FALSE(in_place_store_u32(&f.out, 40, 2));
        EXPECT_FALSE(in_place_end(&f.out));
        EXPECT_EQ(read_file_bytes(f.path), f.model);
    }
}

// A file shorter than when the pass read it, found at the beginning, when
// the window moves, inside the window shown (a bus error, guarded), or at the
// end: the stores fail, the process goes on, and the file keeps the length
// it was cut to.
TEST(InPlace, FileCutShorterUnderTheStores) {
    const size_t page = page_size();
    const size_t size = 3 * IN_PLACE_WINDOW;
    static const struct {
        const char* what;
        int stores_before;  // stores made before the cut
        size_t cut_to;
        uint64_t store_at;  // the store after the cut; 0: none
    } cases[] = {
        {"before the stores begin", -1, 5000, 0},
        {"past the window shown, store beyond the new end", 1, IN_PLACE_WINDOW + 100,
         2 * IN_PLACE_WINDOW + 8},
        {"past the window shown, store past the new end in its last page", 1,
         2 * IN_PLACE_WINDOW + 100, 2 * IN_PLACE_WINDOW + 200},
        {"inside the window shown, store beyond the new end", 1, 3 * 4096, 5 * 4096 + 10},
        {"inside the window shown, to nothing", 1, 0, 9000},
        {"after the last store", 2, 4 * 4096, 0},
    };
    // The store after the cut: a number, or a text made writable first.
    const uint8_t text[36] = "a name that is not in the file here";
    for (const auto& c : cases)
        for (bool replace : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (replace ? ", text" : ", number"));
            StoreFile f(size);
            if (c.stores_before < 0) {
                f.cut_to(c.cut_to);
                EXPECT_TRUE(in_place_reserve(&f.out));
                EXPECT_FALSE(in_place_begin(&f.out, f.handle, size));
            } else {
                ASSERT_TRUE(f.begin());
                for (int k = 0; k < c.stores_before; ++k)
                    EXPECT_TRUE(f.store(page * k + 100, 0xA0A0A0A0u + k));
                f.cut_to(c.cut_to);
                if (c.store_at != 0 && replace) {
                    EXPECT_FALSE(in_place_replace_bytes(&f.out, c.store_at, text, sizeof text, 30));
                } else if (c.store_at != 0) {
                    EXPECT_FALSE(in_place_store_u32(&f.out, c.store_at, 0x55555555));
                }
                EXPECT_FALSE(in_place_end(&f.out));
            }
            EXPECT_EQ(read_file_bytes(f.path), f.model);
        }
}

TEST(InPlace, MappingAndAddressSpaceNotHad) {
    {
        FaultPlan plan;
        plan.fail(FaultCall::RESERVE, 1, ENOMEM);
        InPlaceFile out = NO_IN_PLACE;
        EXPECT_FALSE(in_place_reserve(&out));
        in_place_release(&out);
    }
    StoreFile f(10000);
    FaultPlan plan;
    plan.fail(FaultCall::MAP, 1, ENOMEM);
    ASSERT_TRUE(f.begin());
    EXPECT_FALSE(in_place_store_u32(&f.out, 100, 1));
    EXPECT_FALSE(in_place_end(&f.out));
    EXPECT_EQ(read_file_bytes(f.path), f.model);
}

// Wherever the window moves, it shows each file offset at an address
// congruent to it modulo WINDOW_ALIGNMENT, so that large blocks of cached
// pages can be mapped whole.
TEST(InPlace, WindowAddressesLineUpWithFileOffsets) {
    StoreFile f(3 * IN_PLACE_WINDOW + 5000);
    ASSERT_TRUE(f.begin());
    for (uint64_t at :
         {uint64_t{4096 * 3 + 8}, uint64_t{IN_PLACE_WINDOW} + 12288,
          uint64_t{2 * IN_PLACE_WINDOW} - 2, uint64_t{100}, uint64_t{3 * IN_PLACE_WINDOW} + 4990}) {
        SCOPED_TRACE(at);
        EXPECT_TRUE(f.store(at, static_cast<uint32_t>(at) ^ 0x5A5A5A5Au));
        const MapWindow& w = f.out.window;
        ASSERT_GT(w.length, 0u);
        EXPECT_LE(w.start, at);
        EXPECT_EQ((reinterpret_cast<uintptr_t>(w.base) - w.start) % WINDOW_ALIGNMENT, 0u);
    }
    EXPECT_TRUE(in_place_end(&f.out));
    EXPECT_EQ(read_file_bytes(f.path), f.model);
}

TEST(InPlace, FailedFlushIsReported) {
    StoreFile f(10000);
    ASSERT_TRUE(f.begin());
    EXPECT_TRUE(f.store(100, 1));
    EXPECT_TRUE(in_place_end(&f.out));
    for (int error : {EIO, ENOSPC, EDQUOT}) {
        FaultPlan plan;
        plan.fail(FaultCall::FDATASYNC, 1, error);
        EXPECT_FALSE(base_flush(f.handle));
        EXPECT_EQ(platform_last_error(), error);
    }
    EXPECT_TRUE(base_flush(f.handle));
}

}  // namespace
