#pragma once
// interim: the SA database's entry is not built: this record carries only
// the fields that the authentication and cipher tables, the replay window,
// the tunnel check and the log texts read, under the names and in the order
// the entry will give them. The SA database replaces it with the whole entry.

#include "sys/cdefs.h"
#include "sys/types.h"

// A key: algorithm number, length in bits, then bits / 8 key bytes.
struct sadbe_keyrec {
  uint16_t alg;
  uint16_t bits;
  uint8_t key[];
};

// An initialisation vector: its length, then its bytes.
struct sadbe_ivrec {
  uint32_t len;
  uint8_t iv[];
};

// Sequence and anti-replay state, kept in the SA.
struct sadbe_replay {
  uint32_t count;   // input: packets accepted; output: last sequence number sent
  uint32_t wsize;   // window in bytes, 0 without replay protection
  uint32_t reserved;
  uint32_t lastseq;
  uint8_t *bitmap;  // wsize bytes, the last byte holding the newest numbers
  uint32_t overflow;
};

#define SADBE_FLAG_SEQ_WRAP 0x40  // the sequence counter may wrap

#define SADBE_MODE_TRANSPORT 1
#define SADBE_MODE_TUNNEL 2

struct sadb_entry {
  uint8_t sadbe_flags;
  uint8_t sadbe_proto;  // 50 ESP, 51 AH
  uint8_t sadbe_mode;
  uint32_t sadbe_spi;   // network order
  struct sadbe_keyrec *sadbe_auth_key;
  struct sadbe_keyrec *sadbe_enc_key;
  struct sadbe_ivrec *sadbe_iv;
  struct sadbe_replay sadbe_replay;
  uint8_t sadbe_dst4[16];  // socket address: length, family, port, address
  uint8_t sadbe_dst6[28];
};
