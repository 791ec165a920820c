# Front door: `make test` and `make demo` do all the set-up on a fresh machine.
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build test demo sanitize fuzz bench load clean

all: build

deps:
	@sh scripts/deps.sh

build: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja") -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The tests under load (CTest label "load"), which take minutes.
load: build
	@cd $(BUILD) && T_LOAD=1 ctest -L load -V

demo: build
	@sh scripts/demo.sh $(BUILD)/src/trk

# AddressSanitizer + UndefinedBehaviorSanitizer build, with every test.
sanitize: deps
	@test -f build-san/CMakeCache.txt || cmake -S . -B build-san $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTRK_SANITIZE=ON
	@cmake --build build-san -j $(JOBS)
	@cd build-san && ctest -j $(JOBS) --output-on-failure

# libFuzzer targets (clang), in build-fuzz/fuzz/.
fuzz: deps
	@test -f build-fuzz/CMakeCache.txt || CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRK_FUZZ=ON -DTRK_TESTS=OFF
	@cmake --build build-fuzz -j $(JOBS)

bench: build
	@for b in bench/*.sh; do bash $$b $(BUILD) || exit 1; done

clean:
	rm -rf $(BUILD) build-san build-fuzz
