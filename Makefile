# Drives the CMake build. `make test` and `make run` install the Debian
# packages they need first (as root; otherwise they say what to install).

BUILD_DIR := build
ASAN_DIR := build-asan
PLAIN_DIR := build-plain
PACKAGE_DIR := build-package
ARM64_DIR := build-arm64
FUZZ_DIR := build-fuzz
WINDOWS_DIR := build-windows
JOBS ?= $(shell nproc)
# The scripts that build or test in parallel take it too.
export JOBS
PREFIX ?= /usr/local
# The recipes read DIR and PREFIX from their environment ("$$PREFIX"),
# never pasted into their text, where a quote, a backquote or a $(...) in
# a value would be run by the shell, or send a run elsewhere than the
# directory that was checked. A DIR given on the command line is
# exported by make itself.
export PREFIX

# What `make install` put in place, and where, for `make uninstall`: a
# file of their own (scripts/install), since every `cmake --install`
# rewrites CMake's install_manifest.txt, the install test's among them.
# It lies outside the build directories, so that `make clean` keeps it
# and `make uninstall` still removes the install after it.
INSTALL_RECORD = make-install.record

# The time that the package, its files and the zips carry, as Debian's
# reproducible builds have it: the last commit's, so that two builds of
# one commit give the same bytes; outside a git checkout, the newest
# changelog entry's.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null || \
  dpkg-parsechangelog -l doc/changelog -S Timestamp 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif

# The prefix is given to the install alone (scripts/install), where it is
# quoted: the build does not depend on it.
CONFIGURE = cmake -S . -B $(1) $(2) >/dev/null

.PHONY: all help build check test test-arm64 run install install-built uninstall bench package deb windows test-windows windows-tests-built clean

all: build

# The targets, as the lines that start with "#: " below list them.
help:
	@sed -n 's/^#: //p' $(firstword $(MAKEFILE_LIST))

#: build          build/tidy_paths (also plain `make`)
#: run            run it on a fresh copy of examples/ (DIR=path: on path)
#: check          the unit and end-to-end tests under ASan and UBSan, quickly
#: test           the whole Linux suite, also under ASan and UBSan
#: test-arm64     the Linux suite built for arm64, run under QEMU
#: bench          the benchmarks
#: package, deb   the Debian package in build-package/, checked by lintian
#: install        install under PREFIX (/usr/local), within DESTDIR
#: uninstall      remove what the last make install put in place
#: windows        both Windows programs and zips, in build-windows/release/
#: test-windows   the Windows programs' checks and suites under Wine
#: clean          remove every build directory
#: help           this list

build:
	@scripts/install-deps build
	@$(call CONFIGURE,$(BUILD_DIR),)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The quick check of a change: the unit and end-to-end tests, under
# AddressSanitizer and UndefinedBehaviorSanitizer, in the build that
# `make test` uses for them.
check:
	@scripts/install-deps test
	@$(call CONFIGURE,$(ASAN_DIR),-DTIDY_PATHS_TESTS=ON -DTIDY_PATHS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j$(JOBS) -L 'unit|e2e'

# The whole suite, once as built and once under AddressSanitizer and
# UndefinedBehaviorSanitizer; the unit tests once more with the plain
# classifier that processors without SSE2 use, and with char unsigned, as
# it is on arm64, armhf, ppc64el and s390x; then the fuzz target of
# the passes, for a bounded time (clang's libFuzzer).
test:
	@scripts/install-deps test
	@$(call CONFIGURE,$(BUILD_DIR),-DTIDY_PATHS_TESTS=ON)
	cmake --build $(BUILD_DIR) -j$(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)
	@$(call CONFIGURE,$(ASAN_DIR),-DTIDY_PATHS_TESTS=ON -DTIDY_PATHS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(ASAN_DIR) -j$(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j$(JOBS)
	@$(call CONFIGURE,$(PLAIN_DIR),-DTIDY_PATHS_TESTS=ON -DTIDY_PATHS_PLAIN_VECTORS=ON -DCMAKE_CXX_FLAGS=-funsigned-char)
	cmake --build $(PLAIN_DIR) -j$(JOBS)
	cd $(PLAIN_DIR) && ctest --output-on-failure -j$(JOBS) -L unit
	@$(call CONFIGURE,$(FUZZ_DIR),-DCMAKE_CXX_COMPILER=clang++ -DTIDY_PATHS_FUZZ=ON)
	cmake --build $(FUZZ_DIR) --target path_case_fuzz -j$(JOBS)
	cd $(FUZZ_DIR) && ctest --output-on-failure -L fuzz

# The Linux program and its suite for arm64, cross-built against a sysroot
# of Debian's arm64 packages and run under QEMU's user mode
# (scripts/arm64-tests): the plain block classifier and an unsigned char,
# as Debian's arm64 package has them.
test-arm64:
	@scripts/install-deps test-arm64
	scripts/arm64-tests $(ARM64_DIR)

# Runs on a fresh copy of the sample directory, so that the committed
# sample stays as it is; `make run DIR=path` runs in that directory
# instead. Only the command line may name it: a DIR in the environment,
# from a profile or a script, must never send the run to rewrite its files.
# A DIR that is empty (a script's unset variable), not a directory, or the
# checkout or a directory in it (whose files are the project's sources)
# is refused before anything is built or run (scripts/check-run-dir).
run:
ifneq ($(origin DIR),command line)
	@$(MAKE) --no-print-directory build
	rm -rf $(BUILD_DIR)/sample
	cp -R examples $(BUILD_DIR)/sample
	cd $(BUILD_DIR)/sample && ../tidy_paths
else
	@scripts/check-run-dir "$$DIR" $(BUILD_DIR)/sample
	@$(MAKE) --no-print-directory build
	unset CDPATH; cd -- "$$DIR" && "$(CURDIR)/$(BUILD_DIR)/tidy_paths"
endif

# Speed and memory against the bare I/O; see bench/run.
bench:
	@scripts/install-deps bench
	@$(call CONFIGURE,$(BUILD_DIR),-DTIDY_PATHS_BENCH=ON)
	cmake --build $(BUILD_DIR) -j$(JOBS)
	$(BUILD_DIR)/bench/path_case_bench
	$(BUILD_DIR)/bench/text_mode_bench
	JOBS=$(JOBS) bench/run $(BUILD_DIR)

# A Debian package, built with the distribution's hardening flags (as
# Debian builds its own: fortify, stack protector, relro, bindnow, PIE),
# checked with lintian, which must find no error, no hardening tag and no
# section that dh_strip would have removed. The files' times are
# SOURCE_DATE_EPOCH's and their modes the umask's that dpkg-buildpackage
# sets, whatever the user's.
BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
package:
	@scripts/install-deps package
	@cmake -S . -B $(PACKAGE_DIR) -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_INSTALL_DOCDIR=share/doc/tidy-paths -DTIDY_PATHS_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$($(BUILDFLAGS) CPPFLAGS) $$($(BUILDFLAGS) CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)" >/dev/null
	umask 022 && cmake --build $(PACKAGE_DIR) -j$(JOBS)
	rm -rf $(PACKAGE_DIR)/_CPack_Packages
	cd $(PACKAGE_DIR) && umask 022 && cpack
	@# lintian leaves its index of the ELF files (mldbm-elf-*) in TMPDIR:
	@# it is given a directory of its own, which goes after it.
	scratch=$$(mktemp -d) && TMPDIR=$$scratch lintian -I --pedantic \
	  --fail-on error $(PACKAGE_DIR)/tidy-paths_*.deb \
	  >$(PACKAGE_DIR)/lintian.txt; status=$$?; rm -rf "$$scratch"; \
	  cat $(PACKAGE_DIR)/lintian.txt; exit $$status
	@! grep -e hardening-no- -e binary-has-unneeded-section $(PACKAGE_DIR)/lintian.txt

# What a packager tries first.
deb: package

# tidy_paths.exe for 32-bit Windows (build-windows/win32) and for 64-bit
# Windows (build-windows/win64), each with its zip, cross-built against
# Allegro built once for each from Debian's source package; then the
# release's files, both zips and their SHA256SUMS, in
# build-windows/release/.
WINDOWS_PROGRAMS := win32 win64
WINDOWS_RELEASE := $(WINDOWS_DIR)/release
# The version's zips alone, where a build directory holds an older one too.
VERSION := $(shell sed -n 's/^project.tidy_paths VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
windows_arch = $(if $(filter win64,$(1)),x86_64,i686)
WINDOWS_CONFIGURE = cmake -S . -B $(WINDOWS_DIR)/$(1) \
  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-$(call windows_arch,$(1)).cmake \
  -DTIDY_PATHS_ALLEGRO=$(CURDIR)/$(WINDOWS_DIR)/$(1)/allegro/install \
  -DTIDY_PATHS_NOTICES=$(CURDIR)/$(WINDOWS_DIR)/mingw-notices $(2) >/dev/null
windows:
	@scripts/install-deps windows
	@scripts/mingw-notices $(WINDOWS_DIR)/mingw-notices
	@for program in $(WINDOWS_PROGRAMS); do \
	  $(MAKE) --no-print-directory windows-$$program || exit 1; \
	done
	@rm -rf $(WINDOWS_RELEASE)
	@mkdir -p $(WINDOWS_RELEASE)
	@for program in $(WINDOWS_PROGRAMS); do \
	  cp $(WINDOWS_DIR)/$$program/tidy_paths-$(VERSION)-$$program.zip $(WINDOWS_RELEASE)/ || exit 1; \
	done
	@# In CR LF, which every Notepad shows as lines, and sha256sum -c takes.
	cd $(WINDOWS_RELEASE) && sha256sum tidy_paths-*.zip | sed 's/$$/\r/' >SHA256SUMS

windows-win32 windows-win64: windows-%:
	@scripts/windows-allegro $(WINDOWS_DIR)/$*/allegro $(call windows_arch,$*)
	@$(call WINDOWS_CONFIGURE,$*,)
	cmake --build $(WINDOWS_DIR)/$* -j$(JOBS)

# The built programs' imports, resources and zips, checked from Linux; the
# passes built for 32-bit x86 as the program has them, run under QEMU's
# user mode on two processors (scripts/test-i686); then, for each program,
# its unit tests cross-built and run under Wine and the end-to-end tests,
# which run its tidy_paths.exe under Wine from a Linux test program
# (scripts/windows-tests: the 32-bit program under emulation where this
# machine cannot run 32-bit code).
test-windows: windows
	@scripts/install-deps test-windows
	/usr/bin/python3 tests/windows_exe_test.py $(WINDOWS_DIR)
	scripts/test-i686 $(WINDOWS_DIR)/i686-passes
	@$(MAKE) --no-print-directory windows-tests-built
	scripts/windows-tests $(WINDOWS_DIR) $(WINDOWS_PROGRAMS)

windows-tests-built:
	@for program in $(WINDOWS_PROGRAMS); do \
	  $(MAKE) --no-print-directory windows-tests-built-$$program || exit 1; \
	done

windows-tests-built-win32 windows-tests-built-win64: windows-tests-built-%:
	@$(call WINDOWS_CONFIGURE,$*,-DTIDY_PATHS_TESTS=ON)
	cmake --build $(WINDOWS_DIR)/$* -j$(JOBS)
	@cmake -S . -B $(WINDOWS_DIR)/$*/runner -DTIDY_PATHS_TESTS=ON \
	  -DTIDY_PATHS_WINDOWS_BUILD=$(CURDIR)/$(WINDOWS_DIR)/$* >/dev/null
	cmake --build $(WINDOWS_DIR)/$*/runner --target windows_test -j$(JOBS)

# Installs under PREFIX (within DESTDIR, if given) and records what it put
# in place; install-built installs the build as it is, without building.
install: build
	@$(MAKE) --no-print-directory install-built

install-built:
	@scripts/install $(BUILD_DIR) "$$PREFIX" "$(INSTALL_RECORD)"

# Removes what the last `make install` put in place, as it recorded it,
# within the DESTDIR it used, and the directories it made, once empty.
uninstall:
	@scripts/uninstall "$(INSTALL_RECORD)"

# The install record stays: `make uninstall` needs it after a clean too.
clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(PLAIN_DIR) $(PACKAGE_DIR) $(FUZZ_DIR) $(ARM64_DIR) \
	  $(WINDOWS_DIR)
