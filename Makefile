# Two commands matter: `make run` and `make test`. Both install what is missing first.
PRESET ?= dev
WERROR ?= $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)
BUILD = build/$(PRESET)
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
fuzz package: DEPS = ci

deps:
	@scripts/install-deps $(DEPS)

configure: deps
	@cmake --preset $(PRESET) -DPELORIN_WERROR=$(WERROR) >/dev/null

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
