# The commands of the README.
.PHONY: run test install build setup clean

PREFIX ?= /usr/local

run: build
	./scripts/run

test:
	./scripts/test

# The program, its icons and its desktop entry under PREFIX.
install: build
	cmake --install build --prefix "$(PREFIX)"

build: setup
	./scripts/build

setup:
	./scripts/setup

clean:
	rm -rf build
