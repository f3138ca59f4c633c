#pragma once
// Starts the zone allocator and the mbuf zones once per test binary, as the
// start-up records would (a global test environment does it before any case).

void mbuf_zones_start();
