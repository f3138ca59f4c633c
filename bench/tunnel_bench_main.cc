// The tunnel benchmarks' main: their ratios, baseline time over kernel time.
#include "bench_support.h"

HALVERN_BENCH_MAIN()
