#pragma once
// A recorder of the blob handler (major 27) for the cases that watch the
// receive path hand sub-messages on: while on, the handler's calls are
// recorded and answered with the scripted result instead of reaching the
// blob layer; otherwise they pass through. The program links with
// -Wl,--wrap=gencfg_pfe_msg_handler.

#include <cstdint>

struct ipc_msg_hdr;

constexpr int kHandlerLogMax = 64;
constexpr int kHandlerLogPayload = 16;

struct handler_log {
  struct handled_rec {
    int major, subtype, length, error, index;
    uint8_t payload[kHandlerLogPayload];  // its first bytes
  } handled[kHandlerLogMax];
  int nhandled;
  int result;  // what the recorded handler answers
  bool on;
};
extern struct handler_log pfe_handler_log;

void handler_log_reset();
