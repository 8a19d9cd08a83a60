# The two commands of the README.
.PHONY: run test build setup clean

run: build
	./scripts/run

test:
	./scripts/test

build: setup
	./scripts/build

setup:
	./scripts/setup

clean:
	rm -rf build
