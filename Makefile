# Two commands matter: `make run` and `make test`. Both install what is missing first.
PRESET ?= dev
WERROR ?= $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)
# The programs preset is the dev build without its tests and benchmarks, in the same folder:
# `make test` after `make run` compiles only what the tests add.
BUILD = build/$(if $(filter programs,$(PRESET)),dev,$(PRESET))
# Tests never reach the real web services: whatever a test does not point at its own local
# server goes to a closed local port.
OFFLINE = http://127.0.0.1:9
TEST_ENV = PELORIN_WEBSITE_URL=$(OFFLINE) PELORIN_FORECAST_BASE_URL=$(OFFLINE) \
           PELORIN_GEOCODING_BASE_URL=$(OFFLINE) PELORIN_GEOLOCATION_BASE_URL=$(OFFLINE)

.PHONY: all deps configure build run test demo sanitize fuzz bench package clean

all: build

# What install-deps installs follows the target: run (build and run), test (adds the test
# frameworks and peers) or ci (adds the Windows cross build, Wine, NSIS, clang, lintian).
DEPS ?= test
run demo: DEPS = run
# `make run` and `make demo` build the programs alone: no test or benchmark framework is needed
# or looked for.
run demo: PRESET = programs
fuzz package: DEPS = ci

deps:
	@scripts/install-deps $(DEPS)

# Quiet when it works; a failed configure shows CMake's whole output (it names what is missing).
CONFIGURE_LOG = build/configure-$(PRESET).log
configure: deps
	@mkdir -p build
	@cmake --preset $(PRESET) -DPELORIN_WERROR=$(WERROR) >$(CONFIGURE_LOG) 2>&1 || \
	  { cat $(CONFIGURE_LOG); echo "Configuring the '$(PRESET)' build failed (log: $(CONFIGURE_LOG))." >&2; exit 1; }
	@sed -n '/^CMake Warning/,/^$$/p' $(CONFIGURE_LOG) >&2

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-program $(BUILD)

test: build
	@$(TEST_ENV) scripts/run-tests $(BUILD) -j $(JOBS) --timeout 300

demo: build
	@scripts/demo $(BUILD)

# The suite under ASan+UBSan and under TSan (what CI runs besides `make test`).
sanitize: deps
	@$(MAKE) --no-print-directory test PRESET=asan
	@$(MAKE) --no-print-directory test PRESET=tsan

fuzz: deps
	@scripts/run-fuzzers

# The .deb (from the release build) and the Windows installer (from the mingw build), in
# build/packages.
package: deps
	@scripts/build-packages

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@scripts/run-benchmarks build/release

clean:
	rm -rf build
