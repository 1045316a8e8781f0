# Drives the CMake build. `make test` and `make run` install the Debian
# packages they need first (as root; otherwise they say what to install).

BUILD_DIR := build
ASAN_DIR := build-asan
PACKAGE_DIR := build-package
FUZZ_DIR := build-fuzz
WINDOWS_DIR := build-windows
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

CONFIGURE = cmake -S . -B $(1) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(2) >/dev/null

.PHONY: all build test run install bench package windows test-windows windows-tests-built wine-tests clean

all: build

build:
	@scripts/install-deps build
	@$(call CONFIGURE,$(BUILD_DIR),)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The whole suite, once as built and once under AddressSanitizer and
# UndefinedBehaviorSanitizer; then the fuzz target of the passes, for a
# bounded time (clang's libFuzzer).
test:
	@scripts/install-deps test
	@$(call CONFIGURE,$(BUILD_DIR),-DTIDY_PATHS_TESTS=ON)
	cmake --build $(BUILD_DIR) -j$(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	@$(call CONFIGURE,$(ASAN_DIR),-DTIDY_PATHS_TESTS=ON -DTIDY_PATHS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j$(JOBS)
	@$(call CONFIGURE,$(FUZZ_DIR),-DCMAKE_CXX_COMPILER=clang++ -DTIDY_PATHS_FUZZ=ON)
	cmake --build $(FUZZ_DIR) --target path_case_fuzz -j$(JOBS)
	cd $(FUZZ_DIR) && ctest --output-on-failure -L fuzz

# Runs on a fresh copy of the sample directory, so that the committed
# sample stays as it is; `make run DIR=path` runs in that directory
# instead. Only the command line may name it: a DIR in the environment,
# from a profile or a script, must never send the run to rewrite its files.
run: build
ifneq ($(origin DIR),command line)
	rm -rf $(BUILD_DIR)/sample
	cp -R examples $(BUILD_DIR)/sample
	cd $(BUILD_DIR)/sample && ../tidy_paths
else
	cd "$(DIR)" && "$(CURDIR)/$(BUILD_DIR)/tidy_paths"
endif

# Speed and memory against the bare I/O; see bench/run.
bench:
	@scripts/install-deps bench
	@$(call CONFIGURE,$(BUILD_DIR),-DTIDY_PATHS_BENCH=ON)
	cmake --build $(BUILD_DIR) -j$(JOBS)
	$(BUILD_DIR)/bench/path_case_bench
	$(BUILD_DIR)/bench/text_mode_bench
	bench/run $(BUILD_DIR)

# A Debian package, built with the distribution's hardening flags (as
# Debian builds its own: fortify, stack protector, relro, bindnow, PIE),
# checked with lintian, which must find no error and no hardening tag.
BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@scripts/install-deps package
	@cmake -S . -B $(PACKAGE_DIR) -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_INSTALL_DOCDIR=share/doc/tidy-paths -DTIDY_PATHS_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$($(BUILDFLAGS) CPPFLAGS) $$($(BUILDFLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)" >/dev/null
	cmake --build $(PACKAGE_DIR) -j$(JOBS)
	cd $(PACKAGE_DIR) && cpack
	lintian -I --pedantic --fail-on error $(PACKAGE_DIR)/tidy-paths_*.deb \
	  >$(PACKAGE_DIR)/lintian.txt; status=$$?; \
	  cat $(PACKAGE_DIR)/lintian.txt; exit $$status
	@! grep hardening-no- $(PACKAGE_DIR)/lintian.txt

# tidy_paths.exe for 32-bit Windows and its zip, cross-built against
# Allegro built once from Debian's source package.
WINDOWS_CONFIGURE = cmake -S windows -B $(WINDOWS_DIR) \
  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake \
  -DTIDY_PATHS_ALLEGRO=$(CURDIR)/$(WINDOWS_DIR)/allegro/install $(1) >/dev/null
windows:
	@scripts/install-deps windows
	@scripts/windows-allegro $(WINDOWS_DIR)/allegro
	@$(call WINDOWS_CONFIGURE,)
	cmake --build $(WINDOWS_DIR) -j$(JOBS)

# The built program's imports, resources and zip, checked from Linux; the
# passes built for 32-bit x86 as the program has them, run under QEMU's
# user mode (scripts/test-i686); then the unit tests cross-built and run
# under Wine, and the end-to-end tests, which run tidy_paths.exe under Wine
# from a Linux test program. Where this machine cannot run 32-bit programs
# natively, Wine cannot either: the tests are still built, so that they
# compile with every change, and the Wine part is skipped, and says so.
test-windows: windows
	@scripts/install-deps test-windows
	/usr/bin/python3 tests/windows_exe_test.py $(WINDOWS_DIR)
	scripts/test-i686 $(WINDOWS_DIR)/i686-passes
	@$(MAKE) --no-print-directory windows-tests-built
	@if reason=$$(scripts/wine-can-run); then \
	  $(MAKE) --no-print-directory wine-tests; \
	else \
	  echo "test-windows: the tests under Wine are built, not run: $$reason"; \
	fi

windows-tests-built:
	@$(call WINDOWS_CONFIGURE,-DTIDY_PATHS_TESTS=ON)
	cmake --build $(WINDOWS_DIR) -j$(JOBS)
	@cmake -S . -B $(WINDOWS_DIR)/runner -DTIDY_PATHS_TESTS=ON \
	  -DTIDY_PATHS_WINDOWS_BUILD=$(CURDIR)/$(WINDOWS_DIR) >/dev/null
	cmake --build $(WINDOWS_DIR)/runner --target windows_test -j$(JOBS)

wine-tests: windows-tests-built
	$(WINDOWS_DIR)/wine-run wineboot -i
	cd $(WINDOWS_DIR) && ctest --output-on-failure -j$(JOBS)
	cd $(WINDOWS_DIR)/runner && ctest --output-on-failure -L windows

install: build
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(PACKAGE_DIR) $(FUZZ_DIR) $(WINDOWS_DIR)
