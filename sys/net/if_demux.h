#pragma once
// What the link layers do for demultiplexing units: find the unit a
// demultiplexing unit sits on, make and remove its units and families,
// describe its families, and take its input.
// interim: the Ethernet link layer's demultiplexing side is not built;
// if_demux_interim.cc finds the underlying unit by the index the
// forwarding side stored on the unit, makes and removes units the plain
// way (releasing their prefix sets), refuses families, and records each
// call.

#include "net/if_var.h"
#include "sys/cdefs.h"

struct iflconfig_req;
struct iffconfig_req;
struct mbuf;

__BEGIN_DECLS
// The underlying device and unit of a demultiplexing unit; either NULL
// when it is not known.
void demux_uintf_find(ifl_t *ifl, ifd_t **ifd, ifl_t **uifl);
int demux_iflconfig(ifd_t *ifd, ifl_t *ifl, int op, struct iflconfig_req *req, ifl_t **out);
int demux_iffconfig(ifl_t *ifl, iff_t *iff, int op, struct iffconfig_req *req, iff_t **out, uint32_t extra);
int demux_iffinfo(iff_t *iff, void *buf);
void demux_input(ifd_t *ifd, struct mbuf *m);

// The calls the stand-ins were handed, "name op", for tests.
#define DEMUX_INTERIM_CALLS 32
extern const char *demux_interim_calls[DEMUX_INTERIM_CALLS];
extern int demux_interim_ops[DEMUX_INTERIM_CALLS];
extern int demux_interim_ncalls;
__END_DECLS
