#pragma once
// The clock the shutdown and live-dump code read in these tests: uptime
// and boot time stand still where the test puts them.
#include <ctime>
#include <sys/time.h>

void test_clock_set(const struct timeval *uptime, const struct timeval *boottime);
