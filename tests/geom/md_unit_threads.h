#pragma once
// Memory-disk unit threads as fixture threads: while a spawner is set, a
// kernel thread named "md..." is started through it instead of as a kernel
// process (the test binary links with --wrap=kthread_create).

#include <functional>

#include "kthreads.h"

extern std::function<kthread *(std::function<void()>)> md_unit_spawner;
