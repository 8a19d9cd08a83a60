# Sourced by the test steps that run the sanitizer build: where it is, how it is made, and the
# sanitizers' settings. The first report ends the program with status 1 (UBSan's checks are
# compiled not to recover); leaks are reported at exit.
sanitize_build=${SANITIZE_BUILD_DIR:-${BUILD_DIR:-$ORVALIS_TOP/build}-asan}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$ORVALIS_TOP/scripts/lsan.supp:print_suppressions=0
# The GTK program's toolkit and web engine keep caches for the life of the process, which the
# leak checker reports at exit: in runs of the whole program, leaks are not looked for (the
# native tests still check them).
program_asan_options="${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0}"

# Configures and builds the sanitizer build (clang, AddressSanitizer, UndefinedBehaviorSanitizer,
# the fuzz targets) into $sanitize_build; with target names, only those.
build_sanitized() {
  local werror=${ORVALIS_WERROR:-OFF}
  [ "${CI:-}" = true ] && werror=ON
  mkdir -p "$sanitize_build"
  CC=clang-14 CXX=clang++-14 cmake -S "$ORVALIS_TOP" -B "$sanitize_build" -DORVALIS_SANITIZE=ON \
    -DORVALIS_FUZZ=ON -DORVALIS_WERROR=$werror ${CMAKE_ARGS:-} >"$sanitize_build/configure.log" \
    || { cat "$sanitize_build/configure.log"; return 1; }
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --build "$sanitize_build" -j "$(nproc)" "${targets[@]}"
}
