#pragma once
// The route layer as the route tests start it once per binary: the
// next-hop index space, its parking table and resource usage, and the IPv4
// tables as start-up makes them, on the interface layer's .local. units
// (with `v6`, the IPv6 tables too).

#include "libkern/itable.h"
#include "net/if_local.h"
#include "net/nh_index.h"
#include "net/nh_rusage.h"
#include "netinet6/ip6_var.h"
#include "netinet/ip_var.h"
#include "inet_start.h"
#include "sys/domain.h"

inline void route_layer_start(bool v6 = false) {
  static bool started;
  if (!started) {
    started = true;
    // The interface layer's start (in inet_start) makes the next-hop index
    // space; a test whose device type started that layer already needs one
    // of its own first.
    if (iflocal_ch_tbl != nullptr && rnhtable == nullptr) {
      nhid_init(nhid_reserved_size(10), 192);
      nhid_set_maxidx(NHID_PUBLIC_MAX);
      rnhnoreftable = itable32_create(0, 0);
      rnh_rusage_init();
    }
    inet_start();
  }
  // A later caller may want the IPv6 tables that an earlier one did not.
  if (v6 && rt_table_get(28, 0) == nullptr) net_add_domain(&inet6domain);
}
