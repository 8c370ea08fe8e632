# The two everyday commands: `make run` boots the built-in default board, `make test` builds and
# runs the test suite. Both install missing packages first.
.PHONY: deps run test refresh-goldens asan-test firmware-check fuzz-smoke bench clean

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

firmware-check: deps
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware --target firmware-check

fuzz-smoke: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	scripts/fuzz-smoke build/fuzz

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target peisim_bench
	build/release/bench/peisim_bench
	@echo "5. firmware build (-Os; goals: code <= 16384 bytes, read-only data <= 4096 bytes)"
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware --target firmware-check | grep -E '^(code|writable|  writable)'

clean:
	rm -rf build
