# The two everyday commands: `make run` boots the built-in default board, `make test` builds and
# runs the test suite. Both install missing packages first.
.PHONY: deps run test asan-test firmware-check fuzz-smoke bench clean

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
	@echo "5. firmware build (-Os)"
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware --target firmware-check | grep -E '^(code|writable|  writable)'

clean:
	rm -rf build
