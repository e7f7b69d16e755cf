# make run          — install what is missing, build, start Velmor
# make test         — install what is missing, build (warnings are errors),
#                     run every test, the sanitizer suites and the JS lint
# make format       — lay out the C and C++ sources with .clang-format
# make format-check — list the sources whose layout differs (fails if any)
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
FORMAT_FILES = $(shell find src tests bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) | sort)

.PHONY: setup configure build run test asan fuzz lint format format-check clean

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DVELMOR_WERROR=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program: the tests are built by `make test`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velmor
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then $(BUILD)/velmor; \
	else echo "no display: running under xvfb-run"; xvfb-run -a -s "-screen 0 1600x1000x24" $(BUILD)/velmor; fi

# The unit suites that parse outside input and the parsers' libFuzzer targets,
# built once with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (tests/fuzz/run.sh runs each target over its corpus and a few seconds more,
# scripts/fuzz-long.sh for longer). A folder configured by another compiler is
# configured afresh.
asan: setup
	@if [ -f $(ASAN_BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' $(ASAN_BUILD)/CMakeCache.txt; then \
	  rm -rf $(ASAN_BUILD); fi
	@CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVELMOR_WERROR=ON -DVELMOR_SANITIZE=ON -DVELMOR_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

fuzz: asan

# The layout check, every suite of the main build (lint_js among them), then
# the sanitizer suites and the fuzz targets.
test: build asan
	@$(MAKE) --no-print-directory format-check
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

lint: setup
	@node_modules/.bin/eslint ui/js

format:
	@clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
