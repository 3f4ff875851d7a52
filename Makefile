# Entry points for people and CI. Everything builds with CMake and Ninja into
# build/ (and build-asan/ for the sanitizer run); see README.md.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
WERROR     := $(if $(CI),ON,OFF)
CMAKE_ARGS ?=
RELEASES   ?= bookworm trixie
# Packages and the image take their time stamps from the last commit unless
# SOURCE_DATE_EPOCH is set, so two builds of one commit are byte-identical.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
  SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
  export SOURCE_DATE_EPOCH
endif
export JOBS BUILD

.PHONY: all deps configure build test test-asan test-tsan demo package packages test-packages \
        image test-image release-files test-release-files test-reproducible test-ci-snippets \
        bench fuzz clean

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

# The tests where threads meet (the REST client, the transports with their
# transfer threads, the look-ahead, the shared budget, parallel runs and fix
# PRs) under ThreadSanitizer; tsan.supp names what it leaves alone and why.
TSAN_TESTS := Transport|Client|LookAhead|AnswerBudget|TransferThreads|Parallel|FixPR
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQSR_TSAN=ON -DQSR_BENCH=OFF -DQSR_WERROR=$(WERROR) >/dev/null
	@ninja -C $(TSAN_BUILD) -j $(JOBS) apiclient_test adapter_access_test adapter_fixpr_test \
	  adapter_parallel_test
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tsan.supp" \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

# Runs the adapter after a Brisq scan and after a Sagewise scan against the
# bundled stand-in server and shows what came out. It builds only the three
# programs it runs, with the build's output kept in a log (shown on failure).
# DEMO_KEEP=1 keeps the demo's work folder and says where it is.
# It installs only the build group and what configuring and building these
# three programs needs (scripts/install-deps build demo).
DEMO_PROGRAMS := quarmond-sca-results quarmond-standin quarmond-demo-view
demo:
	@bash scripts/install-deps build demo
	@$(MAKE) --no-print-directory configure
	@echo "demo: building $(DEMO_PROGRAMS) (log: $(BUILD)/demo-build.log)"
	@ninja -C $(BUILD) -j $(JOBS) $(DEMO_PROGRAMS) >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/demo-build.log; echo "demo: the build failed" >&2; exit 1; }
	@bash scripts/demo.sh $(BUILD)

package: deps build
	@cd $(BUILD) && cpack -G DEB

# One Debian package per release and architecture, each built in a clean
# chroot of its release (arm64 cross-built there), with its CycloneDX SBOM:
# build/packages/quarmond-sca-results_0.1.0-1+debNN_ARCH.deb and .cdx.json.
# ARCHES="amd64" builds one architecture.
packages:
	@bash scripts/install-deps build packaging
	@bash scripts/build-packages $(RELEASES)

# Each package installed into a fresh minimal chroot of its release and
# architecture (arm64 under qemu-aarch64-static) and run there against the
# stand-in, checked with lintian and hardening-check, and removed again, its
# SBOM validated; then the whole tree's tests in a Debian 13 chroot.
test-packages: deps build
	@bash scripts/test-packages $(RELEASES)

# The OCI image quarmond-sca-results:0.1.0 for amd64 and arm64, only the
# program and what it loads (plus jq and a shell for CI jobs) from the
# trixie package: build/image/quarmond-sca-results_0.1.0_image_ARCH.tar
# (docker-archive; docker load and podman load take it) with its SBOM, and
# the OCI layout whose tag names both (oci/ and _image_oci.tar).
image:
	@bash scripts/install-deps build packaging
	@bash scripts/build-image

# Each image unpacked and its entrypoint run in a chroot as its user (arm64
# under qemu-aarch64-static), the index and the SBOMs checked.
test-image: deps build
	@bash scripts/test-image

# build/release/: every package, image archive and SBOM with SHA256SUMS
# over them; SIGNING_KEY=KEYID (gpg) adds the detached signature
# SHA256SUMS.asc.
release-files:
	@bash scripts/install-deps packaging
	@bash scripts/release-files

# release-files made with a throwaway key and checked: sums, signature, and
# that a changed file or SHA256SUMS is caught.
test-release-files:
	@bash scripts/install-deps packaging
	@bash scripts/test-release-files

# The host package built twice in two clean build folders, compared byte for byte.
test-reproducible:
	@bash scripts/install-deps build packaging
	@bash scripts/check-reproducible

# The README's CI snippets as complete workflows, through yamllint and
# actionlint, and their shell steps run against the stand-in server with the
# program built here standing in for the image (only those two are built).
test-ci-snippets:
	@bash scripts/install-deps build test packaging
	@$(MAKE) --no-print-directory configure
	@ninja -C $(BUILD) -j $(JOBS) quarmond-sca-results quarmond-standin
	@bash scripts/check-ci-snippets

bench: deps build
	@bash bench/run.sh $(BUILD)

fuzz: deps
	@bash fuzz/run.sh

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz
