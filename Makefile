# The two commands a newcomer needs on a fresh Debian machine:
#   make run    install what building and running need, build, start the shell
#   make test   install that and the test tools too, build with the tests, run every test
# and, for a Debian package of the build under build/: make package
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: run test build deps test-deps package bench clean

deps:
	@bash scripts/install-deps.sh run

test-deps:
	@bash scripts/install-deps.sh test

build: deps
	@$(CONFIGURE) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD_DIR)

test: test-deps
	@$(CONFIGURE) -DDORAVIK_TESTS=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@bash scripts/test.sh $(BUILD_DIR)

package: build
	@cmake --build $(BUILD_DIR) --target package

bench: test-deps
	@bash scripts/bench.sh

clean:
	rm -rf $(BUILD_DIR)
