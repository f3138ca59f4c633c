// interim: the Ethernet link layer's demultiplexing side is not built.
// The underlying unit is the one whose index the forwarding side stored
// on the demultiplexing unit; units are made and removed the plain way
// and their prefix sets released at the delete; families are refused;
// input is dropped; every call is recorded.

#include "net/if_demux.h"

#include "libkern/patricia.h"
#include "net/if_unit.h"
#include "net/if_var_req.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"

const char *demux_interim_calls[DEMUX_INTERIM_CALLS];
int demux_interim_ops[DEMUX_INTERIM_CALLS];
int demux_interim_ncalls;

namespace {

void note(const char *what, int op) {
  if (demux_interim_ncalls >= DEMUX_INTERIM_CALLS) return;
  demux_interim_calls[demux_interim_ncalls] = what;
  demux_interim_ops[demux_interim_ncalls++] = op;
}

}  // namespace

extern "C" {

void demux_uintf_find(ifl_t *ifl, ifd_t **ifd, ifl_t **uifl) {
  note("demux_uintf_find", 0);
  ifl_t *u = ifl != nullptr && ifl->ifl_demux_uindex != 0 ? ifl_lookup_index(ifl->ifl_demux_uindex) : nullptr;
  if (ifd != nullptr) *ifd = u != nullptr ? u->ifl_dev : nullptr;
  if (uifl != nullptr) *uifl = u;
}

int demux_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out) {
  note("demux_iflconfig", op);
  if (op == IFOP_DELETE) {
    if (ifl->ifl_demux_inet != nullptr) free(ifl->ifl_demux_inet, M_IFDEVICE);
    if (ifl->ifl_demux_inet6 != nullptr) free(ifl->ifl_demux_inet6, M_IFDEVICE);
  }
  int e = ifl_plain_config(ifd, ifl, op, req, out);
  if (e == 0 && op == IFOP_ADD) (*out)->ifl_channel = req->ilr_channel;
  return e;
}

int demux_iffconfig(ifl_t *, iff_t *, int op, struct iffconfig_req *, iff_t **, uint32_t) {
  note("demux_iffconfig", op);
  return EOPNOTSUPP;
}

int demux_iffinfo(iff_t *, void *) {
  note("demux_iffinfo", 0);
  return 0;
}

void demux_input(ifd_t *, struct mbuf *m) {
  note("demux_input", 0);
  m_freem(m);
}

}  // extern "C"
