#pragma once
// A bare rtnetlink client of Linux's route table, for the route
// benchmarks' baselines: binary route requests, no text parsed, each one
// asking for its acknowledgement (NLM_F_ACK), `per_send` requests to a
// sendmsg and every acknowledgement of a send read before the next. It
// makes the requests `ip route add|del PREFIX via 10.0.0.2 dev veth0`
// makes, in a namespace whose veth0 has 10.0.0.1/24. Kept apart from the
// benchmark's kernel headers: it uses the host's.

#include <functional>
#include <string>
#include <vector>

#include "prefix_gen.h"

namespace rtnetlink {

// The adds and then the deletes of `pfx`, from a thread in network
// namespace `ns` (its name under /run/netns), each timed by the wall clock;
// `between` runs after the adds, untimed. "" or what failed.
std::string run(const std::string &ns, const std::vector<bench::Prefix> &pfx, size_t per_send, double *add_seconds,
                double *delete_seconds, const std::function<void()> &between);

}  // namespace rtnetlink
