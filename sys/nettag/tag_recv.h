#pragma once
// MPLS input of a received packet.

#include "sys/cdefs.h"

struct mbuf;

__BEGIN_DECLS
// Consumes the packet, which starts at its top label stack entry.
void tag_recv_input(struct mbuf *m);
// The steps of input: the label count (the packet gone on NULL), the LSP
// ping check, the VPLS ping check (true when it took the packet) and the
// router-alert and LSP ping deliveries.
struct mbuf *tagpkt_get_no_of_labels(struct mbuf *m, int *count);
struct mbuf *tag_check_lsp_ping(struct mbuf *m, bool *is_ping, int *count);
bool tag_check_vpls_ping(struct mbuf *m);
void tag_recv_1(struct mbuf *m, bool is_ping, int count);
void tag_recv_lsp_ping(struct mbuf *m, int count);
__END_DECLS
