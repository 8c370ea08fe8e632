# The two everyday commands: `make run` boots the built-in default board, `make test` builds and
# runs the test suite. Both install missing packages first.
.PHONY: deps run test refresh-goldens asan-test coverage firmware firmware-check fuzz-smoke bench install
.PHONY: clean

deps:
	@scripts/install-deps

build/default/build.ninja: | deps
	cmake --preset default >/dev/null

run: deps build/default/build.ninja
	cmake --build --preset default --target peisim
	build/default/peisim boot

test: deps build/default/build.ninja
	cmake --build --preset default
	ctest --preset default

# Rewrites tests/golden/*.json from the current reports of scenarios/*.json: review `git diff
# tests/golden` before committing.
refresh-goldens: deps build/default/build.ninja
	cmake --build --preset default --target peisim_tests
	PEISIM_UPDATE_GOLDENS=1 build/default/tests/peisim_tests --gtest_filter='Scenarios/Golden.*'

asan-test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# Source-line coverage under build/coverage/: the firmware image's (the example scenarios and the
# suite's boots on the emulated engine) and the host build's (gcov); docs/debugging.md. Slower
# than `make test`, and not part of it.
coverage: deps
	scripts/coverage

# The firmware image in build/firmware/: module.efi (PE32), module.te, module.ffs (the PEIM file),
# module.fv (the module's volume), module.map; docs/firmware.md describes them.
firmware: deps
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware --target firmware_image
	@scripts/firmware-check --sizes build/firmware

firmware-check: deps
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware --target firmware-check

fuzz-smoke: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	scripts/fuzz-smoke build/fuzz

bench: deps build/default/build.ninja
	cmake --preset release >/dev/null
	cmake --build --preset release --target peisim_bench
	cmake --build --preset default --target peisim
	build/release/bench/peisim_bench
	@echo "6. firmware build (-Os; goals: code <= 16384 bytes, read-only data <= 4096 bytes)"
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware --target firmware-check | grep -E '^(code|writable|  writable)'

# Installs peisim, its man page and its bash completion under $(PREFIX) (bin/, share/man/man1/,
# share/bash-completion/completions/), built optimised.
PREFIX ?= /usr/local
install: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target peisim peisim-docs
	cmake --install build/release --prefix $(PREFIX)

clean:
	rm -rf build
