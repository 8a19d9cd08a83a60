# The commands of the README.
.PHONY: run test install build setup clean format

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

# Applies the C++ style of .clang-format to every tracked source.
format:
	git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format-14 -i
