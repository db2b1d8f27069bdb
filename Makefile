# The two commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
PREFIX ?= /usr/local
FUZZ_BUILD ?= build-fuzz
FUZZ_MINUTES ?= 30

.PHONY: all deps build build-asan fuzz fuzz-long test test-fast bench demo-programs demo demo-bbs dist install clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The libFuzzer targets of fuzz/ (clang, AddressSanitizer, UBSan) in a build
# directory of their own.
fuzz: deps
	@scripts/install-deps.sh clang libclang-rt-dev nlohmann-json3-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTQ_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

# Every fuzz target for FUZZ_MINUTES, as many at once as there are cores;
# each keeps its corpus and log in $(FUZZ_BUILD)/long/<target>.
fuzz-long: fuzz
	fuzz/run-long.sh $(FUZZ_BUILD) $(FUZZ_MINUTES) $(JOBS)

# Everything, twice: the normal build and the sanitizer build; then each fuzz
# target for a few seconds.
test: build build-asan fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)
	ctest --test-dir $(FUZZ_BUILD) --output-on-failure -j $(JOBS)

# The normal build's tests only, for quick rounds while working.
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Benchmarks: figures printed as ratios against the limit or against a
# baseline measured in the same run, medians of several runs.
bench: build
	python3 bench/dos_speed.py $(BUILD)
	python3 bench/dos_fossil_speed.py $(BUILD)
	python3 bench/flood_serve.py $(BUILD)
	python3 bench/lockout_serve.py $(BUILD)
	python3 bench/login_rate.py $(BUILD)
	python3 bench/login_lookup.py $(BUILD)
	python3 bench/idle_serve.py $(BUILD)
	python3 bench/guess_rate.py $(BUILD)
	TQ_BUILD_DIR=$(BUILD) python3 bench/load_serve.py
	TQ_BUILD_DIR=$(BUILD) python3 bench/load_serve.py --cpus 2
	bash bench/line-bench.sh $(BUILD)
	bash bench/login-feed-bench.sh $(BUILD)
	python3 bench/linux_door.py $(BUILD)
	python3 bench/idle_chat.py $(BUILD)
	python3 bench/web_serve.py $(BUILD)
	python3 bench/door_handover.py $(BUILD)
	python3 bench/ssh_serve.py $(BUILD)

# Only the two programs the demos run, quietly.
demo-programs: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@echo "building tqstats and tqnode..."
	@cmake --build $(BUILD) -j $(JOBS) --target tqstats tqnode >$(BUILD)/demo-build.log 2>&1 || { cat $(BUILD)/demo-build.log; exit 1; }

demo: demo-programs
	@scripts/demo.sh $(BUILD)

# The sysop's side of a Linux BBS: tqnode serve, a telnet caller and the
# sysop's console of the caller's node, side by side in tmux.
demo-bbs: demo-programs
	@scripts/demo-bbs.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# The DOS release, zip-ready: dist/TQSTATS/ with TQSTATS.EXE, WAITCALL.EXE,
# the sysops' manual and the release's FILE_ID.DIZ in DOS text form.
dist: build
	rm -rf dist/TQSTATS && mkdir -p dist/TQSTATS
	cp $(BUILD)/platform/dos/TQSTATS.EXE dist/TQSTATS/TQSTATS.EXE
	cp $(BUILD)/platform/dos/WAITCALL.EXE dist/TQSTATS/WAITCALL.EXE
	awk '{ printf "%s\r\n", $$0 }' platform/dos/TQSTATS.TXT > dist/TQSTATS/TQSTATS.TXT
	awk '{ printf "%s\r\n", $$0 }' $(BUILD)/FILE_ID.DIZ > dist/TQSTATS/FILE_ID.DIZ

# Both programs, TQSTATS.EXE, the manual, man pages and the systemd unit under
# PREFIX (DESTDIR is honoured for staging). Only what is installed is built
# (the target installable), not the tests.
install: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target installable
	cmake --install $(BUILD) --prefix $(PREFIX)
