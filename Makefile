# Quillmere: the two commands of the README, and the steps they are made of.
BUILD_DIR ?= Quillmere/build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# PGO=on: profile-guided optimisation of the kernel code (scripts/pgo-profile.sh trains it first). Off by
# default: paired runs put it between 0.84x and 1.24x of the plain build on the realtime frame and within
# noise on the path tracer, not worth a training run in every build. Sanitizer builds never use it.
PGO ?= off
ifneq ($(filter -DQM_TSAN=ON -DQM_ASAN=ON,$(CMAKE_FLAGS)),)
PGO := off
endif

.PHONY: deps configure build test render clean bench fuzz

deps:
	@bash scripts/install-deps.sh

configure: deps
ifeq ($(PGO),on)
	@pgo=$$(bash scripts/pgo-profile.sh $(BUILD_DIR) $(JOBS) "$(CMAKE_FLAGS)") && \
		cmake -S Quillmere -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) $$pgo >/dev/null
else
	@cmake -S Quillmere -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) -DQM_PGO=off >/dev/null
endif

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

# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour sanitizers in their
# own folder, then runs each reader's target for FUZZ_SECONDS on one core each, all at once.
FUZZ_DIR ?= Quillmere/build-fuzz
FUZZ_SECONDS ?= 180
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@cmake -S Quillmere -B $(FUZZ_DIR) -G Ninja -DQM_FUZZ=ON -DQM_BENCHMARKS=OFF \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)
