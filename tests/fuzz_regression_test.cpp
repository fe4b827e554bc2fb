// Replays the fuzz seeds (fuzz/corpus/<target>) and every input a fuzzer
// found (fuzz/regressions/<target>) through the target bodies that the
// libFuzzer programs run (tests/support/fuzz_targets.h). A target checks the
// parsers against reference models and the area pass against the rules of
// what quentor may write; here that runs without libFuzzer, and under the
// sanitizer build of the tests with AddressSanitizer as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fuzz_targets.h"
#include "support/squish_writer.h"
#include "support/test_env.h"

namespace {

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    if (!file_exists(dir))
        return names;
    for (const std::string& name : list_dir(dir))
        if (name[0] != '.')
            names.push_back(dir + "/" + name);
    return names;
}

TEST(FuzzRegression, SeedsAndFoundInputsPassEveryCheck) {
    const std::string fuzz_dir = std::string(QUENTOR_SOURCE_DIR) + "/fuzz";
    for (size_t t = 0; t < FUZZ_TARGET_COUNT; ++t) {
        const FuzzTarget& target = FUZZ_TARGETS[t];
        SCOPED_TRACE(target.name);
        std::vector<std::string> seeds = files_in(fuzz_dir + "/corpus/" + target.name);
        EXPECT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/" << target.name;
        std::vector<std::string> inputs = seeds;
        for (const std::string& found : files_in(fuzz_dir + "/regressions/" + target.name))
            inputs.push_back(found);
        for (const std::string& path : inputs) {
            std::vector<uint8_t> bytes = read_file_bytes(path);
            EXPECT_EQ(target.run(bytes.data(), bytes.size()), "") << path;
        }
    }
}

}  // namespace
