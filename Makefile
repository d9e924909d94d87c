# Entry points for people: `make run` starts a demo, `make test` runs every test, `make image`
# builds the container image (as root).
BUILD ?= build/release

.PHONY: deps build run test unit e2e image clean
deps:
	scripts/deps.sh --test

build:
	scripts/deps.sh
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	ninja -C $(BUILD)

run: deps build
	scripts/demo.sh $(BUILD)/marlquist

test:
	scripts/test.sh

unit: build
	ctest --test-dir $(BUILD) --output-on-failure

e2e: build
	MARLQUIST_BIN=$(BUILD)/marlquist /usr/bin/python3 -m pytest -q tests/e2e

image: build
	scripts/image.sh $(BUILD)/marlquist

clean:
	rm -rf build
