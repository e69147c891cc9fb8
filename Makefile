# Brevindo — see README.md.
.PHONY: deps build run test test-asan bench fuzz package package-check clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target brevindo

# Opens the window when a display is there, otherwise runs the headless agent.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then exec ./build/bin/brevindo; \
	else echo "Sem display: iniciando o agente sem janela (--background)"; exec ./build/bin/brevindo --background; fi

# The whole suite, built with AddressSanitizer + UBSan, inside a private network namespace.
test:
	bash scripts/install-deps.sh --test
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	bash scripts/run-tests.sh build-asan

test-asan: test

bench:
	bash scripts/install-deps.sh --bench
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	bash scripts/run-bench.sh build

fuzz:
	bash scripts/install-deps.sh --test
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	bash scripts/run-fuzz.sh build-fuzz $${FUZZ_SECONDS:-60}

# The Debian package of the optimised build: build/brevindo_<version>_<arch>.deb.
package: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target brevindo_packaged
	cd build && rm -f brevindo_*.deb brevindo-dbgsym_*.ddeb && cpack -G DEB

# The package installed with apt into a fresh Debian 12 root and run there (needs the
# package mirror; not part of `make test`). Output and screenshots: build/package-check/.
package-check: package
	bash scripts/install-deps.sh --package-check
	bash scripts/package-check.sh build

clean:
	rm -rf build build-asan build-fuzz
