# Selka Rezi: the two commands most people need are `make run` and `make test`.
#
# Deployment values (passed to both the UI build and the host build):
#   BACKEND_URL, AUTH_URL, PUBLISHABLE_KEY, IDENTIFIER, WEB_APP_DEV_URL

BUILD_DIR       ?= build
BACKEND_URL     ?= http://127.0.0.1:8787
AUTH_URL        ?= http://127.0.0.1:54321
PUBLISHABLE_KEY ?= sb_publishable_selkaLocalDevelopmentKey0000000
IDENTIFIER      ?= dev.selkarezi.companion
WEB_APP_DEV_URL ?= http://127.0.0.1:5174
JOBS            ?= $(shell nproc)

export SELKA_BACKEND_URL=$(BACKEND_URL)
export SELKA_AUTH_URL=$(AUTH_URL)
export SELKA_PUBLISHABLE_KEY=$(PUBLISHABLE_KEY)
export SELKA_WEB_APP_DEV_URL=$(WEB_APP_DEV_URL)

CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELKA_WERROR=ON \
  -DSELKA_IDENTIFIER=$(IDENTIFIER) -DSELKA_BACKEND_URL=$(BACKEND_URL) \
  -DSELKA_AUTH_URL=$(AUTH_URL) -DSELKA_PUBLISHABLE_KEY=$(PUBLISHABLE_KEY) \
  -DSELKA_WEB_APP_DEV_URL=$(WEB_APP_DEV_URL) -DSELKA_UI_DIST=$(CURDIR)/$(BUILD_DIR)/ui

.PHONY: all deps ui build run test test-cpp test-ui test-localstack test-integration bench clean lint-ui

all: build

deps:
	@scripts/install-deps.sh

ui: deps
	npx vite build --logLevel warn

build: ui
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	@scripts/run.sh $(BUILD_DIR)

test: build
	@scripts/run-tests.sh $(BUILD_DIR)

# Format check (Prettier) and ESLint over the TypeScript, at zero warnings.
lint-ui: deps
	npm run --silent lint

bench: build
	@scripts/run-bench.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
