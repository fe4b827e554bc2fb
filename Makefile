# Convenience targets over CMake. BUILD selects the build directory,
# PREFIX and DESTDIR the installation place, CMAKE_FLAGS the settings of the
# build (given again, they are applied to an existing build directory), e.g.
#   make test BUILD=build-release CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release -DQUENTOR_WERROR=ON"
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all configure test demo install bench fuzz memcheck package clean
FUZZ_SECONDS ?= 30
MEMCHECK ?= valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ -n '$(CMAKE_FLAGS)' ]; then \
		cmake -S . -B $(BUILD) $(CMAKE_FLAGS); fi

test: all
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

demo: configure
	cmake --build $(BUILD) --target quentor -j $(JOBS)
	sh examples/demo.sh $(BUILD)/quentor

install: all
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Benchmark figures for 1M and 2M messages against the I/O floor (release
# build), in three page states (just written, read back, cold), the best of
# BENCH_ROUNDS runs of each kind (about 18 minutes with 3 on this machine;
# fewer rounds take less time, more give steadier figures). BENCH_FORMAT
# (Squish, JAM or MSG) measures one format alone.
BENCH_ROUNDS ?= 3
BENCH_FORMAT ?=
bench:
	@test -f build-bench/CMakeCache.txt || cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUENTOR_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/quentor_bench_run build-bench/quentor build-bench/bench-work 2000000 $(BENCH_ROUNDS) $(BENCH_FORMAT)

# Every libFuzzer target for FUZZ_SECONDS seconds (clang, ASan, UBSan).
fuzz:
	bash fuzz/run.sh $(FUZZ_SECONDS)

# The test suite under valgrind memcheck, the quentor runs of the
# end-to-end tests included (the kill tests are left out: they end quentor
# on purpose).
memcheck: all
	QUENTOR_TEST_WRAPPER="$(MEMCHECK)" $(MEMCHECK) $(BUILD)/quentor_tests --gtest_filter='-Interruption.*'

# A Debian package: $(BUILD)/quentor_<version>-1_<arch>.deb; the build needs
# -DQUENTOR_PACKAGE_MAINTAINER="Name <address>" in CMAKE_FLAGS.
package: all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
