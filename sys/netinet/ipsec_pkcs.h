#pragma once
// Public-key operations on the cryptographic hardware of an
// encryption-services card, as key-management daemons ask for them through
// routing sockets (request type 42, replies type 45).

#include "sys/cdefs.h"
#include "sys/types.h"

struct mbuf;

// Operation types of requests and replies.
#define PKCS_RSA_SIGN 2
#define PKCS_RSA_VERIFY 3
#define PKCS_RSA_ENCRYPT 4
#define PKCS_RSA_DECRYPT 5
#define PKCS_DSA_SIGN 7
#define PKCS_DSA_VERIFY 8
#define PKCS_DH_GENERATE 9
#define PKCS_DH_COMPUTE 10

// The card's operation codes.
#define PKCS_CODE_DH_GENERATE 99
#define PKCS_CODE_DH_COMPUTE 100
#define PKCS_CODE_RSA_SIGN 101
#define PKCS_CODE_RSA_VERIFY 102
#define PKCS_CODE_DSA_SIGN 103
#define PKCS_CODE_DSA_VERIFY 104

// Operand slots of a request, in the order of its fourteen lengths.
enum pkcs_operand {
  PKCS_OP_E, PKCS_OP_N, PKCS_OP_P, PKCS_OP_Q, PKCS_OP_DP, PKCS_OP_DQ, PKCS_OP_PINV,
  PKCS_OP_G, PKCS_OP_X, PKCS_OP_Y, PKCS_OP_INPUT, PKCS_OP_OUTPUT, PKCS_OP_IFDNAME, PKCS_OP_OTHER,
  PKCS_OPERANDS
};
#define PKCS_REQ_OFFSET 20  // u16: where the operands start
#define PKCS_REQ_ID 24      // u32 async id
#define PKCS_REQ_TYPE 28    // u32 operation type
#define PKCS_REQ_LENS 40    // 14 x u16 operand lengths in bytes

// Record lengths sent to the card, by operation code.
#define PKCS_REC_DH_GENERATE 400
#define PKCS_REC_DH_COMPUTE 396
#define PKCS_REC_RSA_SIGN 912
#define PKCS_REC_RSA_VERIFY 1044
#define PKCS_REC_DSA_SIGN 572
#define PKCS_REC_DSA_VERIFY 588
#define PKCS_REC_MAX 1044

// The card's answer as the IPsec layer gets it (host order): u32 device
// index, u32 async id, u32 status, then the operation's values (their
// bytes least significant first).
#define PKCS_ANSWER_LEN 656
#define PKCS_ANS_ID 4
#define PKCS_ANS_STATUS 8
#define PKCS_ANS_DATA 12
#define PKCS_ANS_VALUE 16       // the value behind the bit counts
#define PKCS_ANS_DH_SECOND 144  // the second value of a Diffie-Hellman generation

__BEGIN_DECLS
// Answer requests in the kernel with filler data instead of the card
// (net.inet.ipsec.pkcs_testing).
extern int pkcs_testing;

// Checks, packs and sends the operation of a type-42 request (the whole
// message): 0 when the card has it (or the test switch answered), EINVAL
// for a refused type or device, EMSGSIZE for operands out of bounds, or
// the sender's error.
[[nodiscard]] int ipsec_pkcs_request(struct mbuf *m);
// A card answered: hands the answer (PKCS_ANSWER_LEN bytes) to the
// routing socket's reply listeners when any are registered.
void ipsec_pkcs_reply(uint32_t engine_type, uint8_t *answer);
// The request type of a card's operation code, 0 for another code.
uint32_t ipsec_pkcs_pfe2ker_type(uint32_t code);
// One debug line of the non-zero header fields of a request or reply.
void pkcs_dump_cmd_brief(const uint8_t *msg, uint32_t len);

// Routing-socket side.
int rts_pkcsreplyreport(int op, uint32_t optype, uint8_t *answer);
int rts_pkcsreply_listener_count(void);
__END_DECLS
