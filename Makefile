# Selka Rezi: the two commands most people need are `make run` and `make test`.
#
# Deployment values (passed to both the UI build and the host build):
#   BACKEND_URL, AUTH_URL, PUBLISHABLE_KEY, IDENTIFIER, WEB_APP_DEV_URL,
#   UPDATE_ENDPOINT, UPDATE_PUBLIC_KEY (base64 of a minisign .pub file; the default is the
#   development TEST key of tests/update-keys/)
# Their defaults have one definition, config/defaults.json, which the UI build reads as well.
#
# One test tier at a time, after `make build`: make test-<tier> for each tier that
# `scripts/test-tier.sh --list` names (test-windows after `make build-windows`); test-ui and
# test-localstack run two tiers each, lint runs lint-cpp and lint-ui.

BUILD_DIR       ?= build
WINDOWS_BUILD_DIR ?= build-windows
DEFAULTS_FILE   := config/defaults.json
default_of       = $(shell sed -n 's/^ *"$(1)": *"\([^"]*\)".*/\1/p' $(DEFAULTS_FILE))
BACKEND_URL     ?= $(call default_of,backendUrl)
AUTH_URL        ?= $(call default_of,authUrl)
PUBLISHABLE_KEY ?= $(call default_of,publishableKey)
IDENTIFIER      ?= dev.selkarezi.companion
WEB_APP_DEV_URL ?= $(call default_of,webAppDevUrl)
UPDATE_ENDPOINT ?= http://127.0.0.1:5174/updates/latest.json
UPDATE_PUBLIC_KEY ?= $(shell base64 -w0 tests/update-keys/test-release.pub)
JOBS            ?= $(shell nproc)

export SELKA_BACKEND_URL=$(BACKEND_URL)
export SELKA_AUTH_URL=$(AUTH_URL)
export SELKA_PUBLISHABLE_KEY=$(PUBLISHABLE_KEY)
export SELKA_WEB_APP_DEV_URL=$(WEB_APP_DEV_URL)

CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELKA_WERROR=ON \
  -DSELKA_IDENTIFIER=$(IDENTIFIER) -DSELKA_UI_DIST=$(CURDIR)/$(BUILD_DIR)/ui \
  -DSELKA_UPDATE_ENDPOINT=$(UPDATE_ENDPOINT) -DSELKA_UPDATE_PUBLIC_KEY=$(UPDATE_PUBLIC_KEY)

TIER = scripts/test-tier.sh

.PHONY: FORCE all deps ui build run test test-ui test-ui-unit test-localstack \
  test-localstack-server lint lint-cpp lint-ui bench bench-soak package clean build-windows \
  test-windows package-windows

all: build

deps:
	@scripts/install-deps.sh

# A build with nothing changed does no work: the UI layer is built again only when a file it is
# made from or a deployment value changed, and CMake is configured again only when its flags did.
# (The packer then sees the same files, and nothing is re-packed or relinked.)
LIVE2D_DIR   := $(or $(SELKA_LIVE2D_DIR),../shared/live2d)
UI_INPUTS    := $(shell find assets client voice conversation ui -type f 2>/dev/null) \
  $(shell find $(LIVE2D_DIR) -type f 2>/dev/null) \
  package.json package-lock.json vite.config.ts tsconfig.json config/defaults.json
UI_OUTPUT    := $(BUILD_DIR)/ui/index.html
# The capture path's echo canceller (WebRTC's, from Debian's source, compiled to WebAssembly).
ECHO_WASM    := $(BUILD_DIR)/echo/echo_canceller.wasm
export SELKA_ECHO_DIR=$(CURDIR)/$(BUILD_DIR)/echo

# Rewrites $@ with the text on standard input only when that text differs.
write_if_changed = { cat > $@.new; cmp -s $@.new $@ && rm -f $@.new || mv -f $@.new $@; }

$(BUILD_DIR)/ui-values: FORCE
	@mkdir -p $(BUILD_DIR)
	@printf '%s\n' "$(BACKEND_URL)" "$(AUTH_URL)" "$(PUBLISHABLE_KEY)" "$(WEB_APP_DEV_URL)" "$(LIVE2D_DIR)" \
	  | $(write_if_changed)

$(BUILD_DIR)/cmake-flags: FORCE
	@mkdir -p $(BUILD_DIR)
	@printf '%s\n' $(CMAKE_FLAGS) | $(write_if_changed)

$(ECHO_WASM): $(wildcard voice/echo/native/*.cc voice/echo/native/*.h) \
  $(shell find voice/echo/native/shim -type f) scripts/echo-wasm.sh scripts/debian-source.sh | deps
	@scripts/echo-wasm.sh $(BUILD_DIR)

$(UI_OUTPUT): $(UI_INPUTS) $(ECHO_WASM) $(BUILD_DIR)/ui-values | deps
	npx vite build --logLevel warn --outDir $(CURDIR)/$(BUILD_DIR)/ui

$(BUILD_DIR)/CMakeCache.txt: $(BUILD_DIR)/cmake-flags
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null && touch $@

ui: deps $(UI_OUTPUT)

build: ui $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)

FORCE:

# The Windows host (its display-free libraries, platform layer, program and tests), cross-built with
# MinGW-w64 into $(WINDOWS_BUILD_DIR)/; the libraries Windows lacks are built first from Debian's
# source packages (scripts/windows-deps.sh). The tests run under Wine: make test-windows.
WINDOWS_CMAKE_FLAGS = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_CROSSCOMPILING_EMULATOR=/usr/lib/wine/wine64 -DCMAKE_BUILD_TYPE=Release \
  -DSELKA_WERROR=ON -DSELKA_IDENTIFIER=$(IDENTIFIER) -DSELKA_UI_DIST=$(CURDIR)/$(BUILD_DIR)/ui \
  -DSELKA_UPDATE_ENDPOINT=$(UPDATE_ENDPOINT) -DSELKA_UPDATE_PUBLIC_KEY=$(UPDATE_PUBLIC_KEY)

# The program, $(WINDOWS_BUILD_DIR)/selka-rezi.exe, packs the same UI layer as the Linux build.
build-windows: deps $(UI_OUTPUT)
	@JOBS=$(JOBS) scripts/windows-deps.sh $(WINDOWS_BUILD_DIR)
	cmake -S . -B $(WINDOWS_BUILD_DIR) $(WINDOWS_CMAKE_FLAGS) >/dev/null
	cmake --build $(WINDOWS_BUILD_DIR) -j$(JOBS)

# The Windows installer, $(WINDOWS_BUILD_DIR)/selka-rezi-setup-<version>.exe (NSIS): a per-user
# installation of $(WINDOWS_BUILD_DIR)/selka-rezi.exe, with its Start-menu entry, the pavochat:
# scheme and an uninstaller.
package-windows: build-windows
	@IDENTIFIER=$(IDENTIFIER) scripts/package-windows.sh $(WINDOWS_BUILD_DIR)

run: build
	@scripts/run.sh $(BUILD_DIR)

test: build build-windows
	@scripts/run-tests.sh $(BUILD_DIR) $(WINDOWS_BUILD_DIR)

# One tier: make test-<tier> for any tier of scripts/test-tier.sh --list; test-ui and
# test-localstack each run two.
test-ui: test-typecheck test-ui-unit
test-ui-unit:
	@$(TIER) ui $(BUILD_DIR)

test-localstack: test-localstack-server test-fuzz
test-localstack-server:
	@$(TIER) localstack $(BUILD_DIR)

test-windows:
	@$(TIER) windows $(WINDOWS_BUILD_DIR)

test-%:
	@$(TIER) $* $(BUILD_DIR)

lint: lint-cpp lint-ui

lint-cpp lint-ui:
	@$(TIER) $@ $(BUILD_DIR)

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

# The soak alone (30 minutes; SOAK_MINUTES=480 for a working day).
bench-soak: build
	@scripts/test-session.sh -- npx vitest run --config bench/soak/vitest.config.ts

# A Debian package of build/selka-rezi: $(BUILD_DIR)/selka-rezi_<version>_amd64.deb. It refuses a
# build that trusts a committed test update key unless ALLOW_TEST_KEY=1 (version <version>+testkey).
package: build
	@ALLOW_TEST_KEY=$(ALLOW_TEST_KEY) scripts/build-deb.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR)
