// The case server of a test binary (case_server.cc).
#pragma once

// When the binary was started as its cases' server (by case_client), serves
// cases until it has none for a while and ends; returns in each case's own
// process with argc and argv the case's. Otherwise returns at once.
void serve_cases_if_asked(int &argc, char **&argv);
