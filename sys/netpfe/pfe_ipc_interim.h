#pragma once
// What the stand-ins of the message handlers recorded.
// interim: goes with pfe_ipc_interim.cc when the handlers are written.

#include "sys/types.h"

struct ipc_msg_hdr;
struct pfe_peer;

#define PFE_IPC_INTERIM_MAX 64
#define PFE_IPC_INTERIM_PAYLOAD 16

struct pfe_ipc_interim_log {
  struct handled_rec {
    int major, subtype, length, error, index;
    uint8_t payload[PFE_IPC_INTERIM_PAYLOAD];  // its first bytes
  } handled[PFE_IPC_INTERIM_MAX];
  int nhandled;
  int result_major;  // the handler of this major type answers result (0: none)
  int result;
};
extern struct pfe_ipc_interim_log pfe_ipc_interim;

int pfe_ipc_interim_handled(int major, struct ipc_msg_hdr *msg, int index);
void pfe_ipc_interim_reset(void);
