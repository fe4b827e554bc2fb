// split_path: DOS/Windows path rules, buffer limits and the all-empty result
// on overflow.
#include "platform/split_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owned copies of the four results, so that they outlive the character buffers inside split_all.
struct Parts {
    std::string drive, dir, name, ext;
};

// Asks for all four parts in the buffer sizes the mask step uses.
bool split_all(const std::string& path, Parts* out) {
    // Each buffer starts as "?", so a part that split_path never writes shows up as "?" instead of
    // passing for an empty one. Three bytes hold a letter, the colon and the terminator.
    char drive[3] = "?";
    char dir[256] = "?";
    char name[256] = "?";
    char ext[256] = "?";
    // The result is kept and the buffers are copied even after a failure, because the overflow
    // test checks what a failed call leaves in them.
    bool ok = split_path(path.c_str(), drive, sizeof drive, dir, sizeof dir, name, sizeof name, ext,
                         sizeof ext);
    *out = Parts{drive, dir, name, ext};
    return ok;
}

// The rows fix these rules: both slashes separate, the extension starts at the last dot after the
// last separator, and a drive needs its colon as second character. So ".." gives name "." and
// extension ".", the dot in "\my.dir\area" stays in the directory, and ":x" is all name. A leading
// "\\?\" is dropped, but "\\?x" lacks its last backslash and is split as an ordinary path.
TEST(SplitPath, SplitsByWindowsRules) {
    static const struct {
        const char* path;
        const char* drive;
        const char* dir;
        const char* name;
        const char* ext;
    } cases[] = {
        {"C:\\msg\\echo*", "C:", "\\msg\\", "echo*", ""},
        {"d:area", "d:", "", "area", ""},
        {"..\\base\\net.mail", "", "..\\base\\", "net", ".mail"},
        {"C:\\my.dir\\area", "C:", "\\my.dir\\", "area", ""},
        {".sqd", "", "", "", ".sqd"},
        {"echo.mail.sqd", "", "", "echo.mail", ".sqd"},
        {"", "", "", "", ""},
        {"C:", "C:", "", "", ""},
        {"x", "", "", "x", ""},
        {":x", "", "", ":x", ""},
        {"sub/deeper\\file.ext", "", "sub/deeper\\", "file", ".ext"},
        {"/abs/path/", "", "/abs/path/", "", ""},
        {"C:/msg/", "C:", "/msg/", "", ""},
        {"name.", "", "", "name", "."},
        {"..", "", "", ".", "."},
        {"dir.x/", "", "dir.x/", "", ""},
        {"\\\\?\\C:\\msg\\echo.sqd", "C:", "\\msg\\", "echo", ".sqd"},
        {"\\\\?\\", "", "", "", ""},
        {"\\\\?x", "", "\\\\", "?x", ""},
        {"\\\\server\\share\\echo", "", "\\\\server\\share\\", "echo", ""},
        {"C:echo.sqd.sqd", "C:", "", "echo.sqd", ".sqd"},
        {"base\\C:echo", "", "base\\", "C:echo", ""},
        // Bytes 0x80-0xFF are ordinary characters, one byte each.
        {"\x81\\\xE4.\xAE", "", "\x81\\", "\xE4", ".\xAE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("path '") + c.path + "'");
        Parts p;
        EXPECT_TRUE(split_all(c.path, &p));
        EXPECT_EQ(p.drive, c.drive);
        EXPECT_EQ(p.dir, c.dir);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.ext, c.ext);
    }
}

// The directory (254 + 1), the name (255) and the extension (1 + 254) each have 255 characters,
// which with the terminator fill their 256 bytes exactly.
TEST(SplitPath, PartsOfExactlyTheirBufferFit) {
    std::string dir(254, 'd');
    dir += '\\';  // 255 characters
    std::string name(255, 'n');
    std::string ext = "." + std::string(254, 'e');
    Parts p;
    ASSERT_TRUE(split_all("Z:" + dir + name + ext, &p));
    EXPECT_EQ(p.drive, "Z:");
    EXPECT_EQ(p.dir, dir);
    EXPECT_EQ(p.name, name);
    EXPECT_EQ(p.ext, ext);
}

// In each row just one part reaches 256 characters, one more than its buffer can take beside the
// terminator: 255 + "\", 256, and "." + 255.
TEST(SplitPath, OnePartTooLongEmptiesEveryPart) {
    // 101 characters, well within the limit, so that only the name or the extension can cause the
    // failure in the rows that use it.
    const std::string fits_dir = std::string(100, 'd') + "\\";
    static const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"directory of 256", "C:" + std::string(255, 'd') + "\\name.ext"},
        {"file name of 256", "C:" + fits_dir + std::string(256, 'n') + ".ext"},
        {"extension of 256", "C:" + fits_dir + "name." + std::string(255, 'e')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parts p;
        EXPECT_FALSE(split_all(c.path, &p));
        // The buffers held "?" before: every part, also those filled before
        // the overflow was seen, must now be empty.
        EXPECT_EQ(p.drive, "");
        EXPECT_EQ(p.dir, "");
        EXPECT_EQ(p.name, "");
        EXPECT_EQ(p.ext, "");
    }
}

// Two bytes hold one character and the terminator, so "C:" does not fit, and the name is emptied
// along with it.
TEST(SplitPath, SmallDriveBufferDoesNotHoldADrive) {
    char drive[2] = "?";
    char name[256] = "?";
    EXPECT_FALSE(
        split_path("C:echo", drive, sizeof drive, nullptr, 0, name, sizeof name, nullptr, 0));
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(name, "");
    // Without a drive in the path, the small buffer is enough.
    EXPECT_TRUE(split_path("echo", drive, sizeof drive, nullptr, 0, name, sizeof name, nullptr, 0));
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(name, "echo");
}

// The directory search asks for the file name alone: parts not asked for are
// neither produced nor tested against any limit.
TEST(SplitPath, PartsNotAskedForAreIgnored) {
    // Directory and extension have 401 characters each, too long for the 256-byte buffers used
    // above, yet the calls must succeed because both parts are passed as null with size 0.
    std::string long_dir = std::string(400, 'd') + "/";
    std::string long_ext = "." + std::string(400, 'e');
    static const struct {
        std::string path;
        const char* name;
    } cases[] = {
        {long_dir + "area", "area"}, {"area" + long_ext, "area"},
        {"echo.sqd", "echo"},        {"echo", "echo"},
        {"C:echo.sqd", "echo"},      {"e[1].x.sqd", "e[1].x"},
    };
    for (const auto& c : cases) {
        // The first 40 characters identify the row without printing hundreds of filler letters.
        SCOPED_TRACE(c.path.substr(0, 40));
        char name[256] = "?";
        EXPECT_TRUE(
            split_path(c.path.c_str(), nullptr, 0, nullptr, 0, name, sizeof name, nullptr, 0));
        EXPECT_STREQ(name, c.name);
    }
    // The one part asked for keeps its limit: 256 characters need 257 bytes with the terminator.
    char name[256] = "?";
    EXPECT_FALSE(split_path((std::string(256, 'n') + ".sqd").c_str(), nullptr, 0, nullptr, 0, name,
                            sizeof name, nullptr, 0));
    EXPECT_STREQ(name, "");
}

}  // namespace
