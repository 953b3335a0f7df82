# Quillmere: the two commands of the README, and the steps they are made of.
BUILD_DIR ?= Quillmere/build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test render clean bench

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S Quillmere -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

render: build
	@bash scripts/render-default.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

# Runs every benchmark program once (they print their own figures).
bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done
