# Sourced by the scripts that run instrumented code (scripts/test.sh, scripts/sanitize.sh): the
# sanitizer options of every such run, before any the caller set.
# Stack use after return finds callbacks that outlive the locals they captured by reference.
export ASAN_OPTIONS="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
