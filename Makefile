# Entry points: `make` builds build/zimb and build/zimbplot and says which
# optional features they have, `make test` builds and runs every test (and
# says why a skipped one was skipped), `make demo` renders examples/demo.zb
# into demo.voc, `make install` installs the programs, their manual pages,
# completions and the example scripts under PREFIX (default /usr/local),
# staged under DESTDIR if given, and `make uninstall` removes them again;
# `make deb` builds a Debian package in DEB_BUILD.

BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
BENCH_BUILD ?= build-bench
DEB_BUILD ?= build-deb
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ifeq ($(WERROR),1)
CMAKE_FLAGS += -DZIMB_WERROR=ON
endif

.PHONY: all configure test demo install uninstall deb asan fuzz bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS) --target zimb zimbplot
	@cat $(BUILD)/features.txt

configure:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	@cat $(BUILD)/features.txt
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS); status=$$?; \
		$(CURDIR)/tests/skip-reasons Testing/Temporary/LastTest.log; exit $$status

demo: all
	$(BUILD)/zimb demo.voc examples/demo.zb

# Builds every target first, so that whatever has an install rule exists.
install: configure
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# Removes what `make install` with the same PREFIX and DESTDIR installed, and
# the folders of zimb's own that are left empty.
uninstall: configure
	cmake --build $(BUILD) -j $(JOBS)
	packaging/uninstall $(BUILD) "$(DESTDIR)" "$(PREFIX)"

# A Debian package of both programs under /usr, from a release build of its
# own without the tests; dpkg-shlibdeps finds what they are linked with.
deb:
	@cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZIMB_TESTS=OFF \
		-DZIMB_DEB=ON -DZIMB_GZIP_MANPAGES=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(DEB_BUILD) -j $(JOBS)
	@cat $(DEB_BUILD)/features.txt
	cd $(DEB_BUILD) && cpack -G DEB

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZIMB_SANITIZE=ON -DZIMB_WERROR=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS); status=$$?; \
		$(CURDIR)/tests/skip-reasons Testing/Temporary/LastTest.log; exit $$status

# The fuzz targets in fuzz/, built with clang's libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, each run for FUZZ_SECONDS
# by FUZZ_WORKERS processes; a finding fails.
fuzz:
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZIMB_FUZZ=ON \
		-DZIMB_TESTS=OFF -DZIMB_WERROR=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target script_fuzzer voice_file_fuzzer render_fuzzer
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_WORKERS)

# Times zimb on one core on fixed one-hour scripts (and an eight-hour one)
# beside FFmpeg and SoX where they are installed and the time the machine
# takes to write as many bytes, and each fast kernel against a build without
# it; release builds of its own, not part of `make test`.
bench:
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DZIMB_BENCH=ON -DZIMB_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target zimb zimbplot zimb_bench
	@cmake -S . -B $(BENCH_BUILD)-plain-sine -DCMAKE_BUILD_TYPE=Release -DZIMB_TESTS=OFF -DZIMB_PLAIN_SINE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD)-plain-sine -j $(JOBS) --target zimb
	@cmake -S . -B $(BENCH_BUILD)-plain-walk -DCMAKE_BUILD_TYPE=Release -DZIMB_TESTS=OFF -DZIMB_PLAIN_WALK=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD)-plain-walk -j $(JOBS) --target zimb
	@cmake -S . -B $(BENCH_BUILD)-plain-cycle-sine -DCMAKE_BUILD_TYPE=Release -DZIMB_TESTS=OFF -DZIMB_PLAIN_CYCLE_SINE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD)-plain-cycle-sine -j $(JOBS) --target zimb
	@cmake -S . -B $(BENCH_BUILD)-plain-steps -DCMAKE_BUILD_TYPE=Release -DZIMB_TESTS=OFF -DZIMB_PLAIN_STEPS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD)-plain-steps -j $(JOBS) --target zimb
	$(BENCH_BUILD)/zimb_bench $(BENCH_BUILD)/zimb $(BENCH_BUILD)/bench-files \
		$(BENCH_BUILD)-plain-sine/zimb $(BENCH_BUILD)-plain-walk/zimb $(BENCH_BUILD)-plain-cycle-sine/zimb \
		$(BENCH_BUILD)-plain-steps/zimb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(BENCH_BUILD)-plain-sine $(BENCH_BUILD)-plain-walk $(BENCH_BUILD)-plain-cycle-sine $(BENCH_BUILD)-plain-steps
