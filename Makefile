# Two entry points for a fresh machine:
#   make run   installs, builds and starts the daemon
#   make test  installs, builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench format clean

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/zorvane start

# The runners' reports go to $(BUILD)/test-results; scripts/testskips then
# prints the count of skipped tests and why each was skipped.
RESULTS = $(abspath $(BUILD))/test-results
# Most tests wait on daemons, browsers and peers more than they compute, so
# ctest runs twice as many at once as there are processors (at most one per
# GiB of available memory), and the tests' wait bounds grow by the same factor
# (ZV_TEST_WAIT_SCALE, unless set).
TEST_JOBS ?= $(shell n=$(JOBS); j=$$((2 * n)); \
  m=$$(awk '/^MemAvailable:/ {print int($$2 / 1048576)}' /proc/meminfo 2>/dev/null); \
  [ -n "$$m" ] && [ $$j -gt $$m ] && j=$$m; [ $$j -lt $$n ] && j=$$n; echo $$j)
TEST_WAIT_SCALE = $(shell awk -v n=$(JOBS) -v j=$(TEST_JOBS) \
  'BEGIN { s = 8 / n; if (s < 1) s = 1; print s * j / n }')
test: build
	@rm -rf $(RESULTS) && mkdir -p $(RESULTS)/gtest
	@cd $(BUILD) && $(if $(filter-out $(JOBS),$(TEST_JOBS)),ZV_TEST_WAIT_SCALE=$${ZV_TEST_WAIT_SCALE:-$(TEST_WAIT_SCALE)}) \
	  GTEST_OUTPUT=xml:$(RESULTS)/gtest/ ctest --output-on-failure -j $(TEST_JOBS) \
	  --output-junit $(RESULTS)/ctest.xml; rc=$$?; \
	  python3 $(CURDIR)/scripts/testskips $(RESULTS) || rc=1; exit $$rc

bench: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

.PHONY: bench-compare
bench-compare: bench
	@bash bench/compare.sh $(BUILD)

# The dashboard's large lists in headless chromium (also part of bench-compare).
.PHONY: bench-ui
bench-ui: bench
	@node bench/ui_bench.mjs $(BUILD)/uiembed

format:
	@find src bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
