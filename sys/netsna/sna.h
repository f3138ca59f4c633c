#pragma once
// The SNA domain (family 11): one program exchanges raw SNA frames with the
// Ethernet units. Received frames of the units enabled for SNA reach the
// newest SNA socket with a control record naming their unit; what the
// program writes leaves unchanged out of the unit its control data names.

#include <stdint.h>

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;
struct socket;

// The control record: length, level, type, unit index, four spare octets.
inline constexpr int SNA_CTL_LEN = 20;
inline constexpr int SNA_CTL_OUTUNIT = 0, SNA_CTL_RCVUNIT = 1;

struct sna_pcb {
  struct socket *sp_socket;  // the socket that receives, NULL for none
  uint32_t sp_spare[3];
};

__BEGIN_DECLS
extern struct domain snadomain;
extern struct pr_usrreqs sna_usrreqs;
extern struct sna_pcb *snacb_ptr;
extern const uint32_t snaqmaxlen;
extern int sna_max_intr_pkts;
extern u_long sna_sendspace, sna_recvspace;

void sna_init(void);
void snaintr(struct mbuf *unused);
// Sends a frame out of the unit the control data names; consumes the
// frame (not the control data).
int sna_output(struct mbuf *m, struct mbuf *control);
__END_DECLS
