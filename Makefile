# The two commands of the README:
#   make run   installs what is missing, builds (Release) and starts the server in local mode
#   make test  installs what is missing, builds with sanitizers and runs every test
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench

.PHONY: run test bench deps test-deps build-release build-test

deps:
	./scripts/install-deps

test-deps:
	./scripts/install-deps --test

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVENO_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build-release
	TARVENO_LOCAL=1 TARVENO_BIND=127.0.0.1 TARVENO_PORT=8787 ./$(RELEASE_DIR)/server/tarveno-server

build-test: test-deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVENO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1"
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

bench: test-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVENO_TESTS=OFF -DTARVENO_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	./bench/run-all $(BENCH_DIR)
