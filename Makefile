# Entry points for people and CI. Everything builds with CMake and Ninja into
# build/ (and build-asan/ for the sanitizer run); see README.md.

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
WERROR     := $(if $(CI),ON,OFF)
CMAKE_ARGS ?=

.PHONY: all deps configure build test test-asan demo package bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQSR_WERROR=$(WERROR) $(CMAKE_ARGS) >/dev/null

build: configure
	@ninja -C $(BUILD) -j $(JOBS)

# Installs what is missing, builds, and runs every test through CTest.
test: deps build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQSR_SANITIZE=ON -DQSR_BENCH=OFF -DQSR_WERROR=$(WERROR) >/dev/null
	@ninja -C $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Runs the adapter after a Brisq scan and after a Sagewise scan against the
# bundled stand-in server and shows what came out. It builds only the three
# programs it runs, with the build's output kept in a log (shown on failure).
# DEMO_KEEP=1 keeps the demo's work folder and says where it is.
DEMO_PROGRAMS := quarmond-sca-results quarmond-standin quarmond-demo-view
demo: deps configure
	@echo "demo: building $(DEMO_PROGRAMS) (log: $(BUILD)/demo-build.log)"
	@ninja -C $(BUILD) -j $(JOBS) $(DEMO_PROGRAMS) >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/demo-build.log; echo "demo: the build failed" >&2; exit 1; }
	@bash scripts/demo.sh $(BUILD)

package: deps build
	@cd $(BUILD) && cpack -G DEB

bench: deps build
	@bash bench/run.sh $(BUILD)

fuzz: deps
	@bash fuzz/run.sh

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
