#pragma once
// The message buffer: a ring of recent kernel output, read by the log device
// and the "kern.msgbuf" node.

#include "sys/cdefs.h"
#include "sys/types.h"

// The header lies right after its data area, at the end of the buffer's
// memory, so a crash dump can find it there. Its layout is that of the i386
// kernel on both targets: seven 32-bit words.
struct msgbuf {
  uint32_t msg_ptr;     // the data area (its 32-bit address)
  uint32_t msg_magic;
  uint32_t msg_size;    // bytes in the data area
  uint32_t msg_wseq;    // write sequence number
  uint32_t msg_rseq;    // read sequence number
  uint32_t msg_cksum;   // sum of all data bytes
  uint32_t msg_seqmod;  // sequence numbers run modulo this (16 x size)
};
static_assert(sizeof(struct msgbuf) == 28, "message buffer header layout");

#define MSG_MAGIC 0x063062
#define MSGBUF_SIZE 0x8000  // the kernel buffer's area, header included

// Sequence arithmetic: the byte of sequence s is data[s mod size].
#define MSGBUF_SEQNORM(mbp, seq) (((seq) + (mbp)->msg_seqmod) % (mbp)->msg_seqmod)
#define MSGBUF_SEQ_TO_POS(mbp, seq) ((seq) % (mbp)->msg_size)
#define MSGBUF_SEQSUB(mbp, seq1, seq2) (MSGBUF_SEQNORM((mbp), (seq1) - (seq2)))

__BEGIN_DECLS
extern struct msgbuf *msgbufp;  // the kernel buffer
extern int msgbufmapped;        // 0 until the kernel buffer exists
extern int msgbuftrigger;       // new data should wake the log readers

// The data area of a buffer. The header keeps only its 32-bit address; the
// full pointer is rebuilt relative to the header, which lies within 2 GiB of
// its data on every target.
static inline char *msgbuf_data(const struct msgbuf *mbp) {
  uintptr_t h = reinterpret_cast<uintptr_t>(mbp);
  return reinterpret_cast<char *>(h + static_cast<intptr_t>(static_cast<int32_t>(mbp->msg_ptr - static_cast<uint32_t>(h))));
}

void msgbuf_init(struct msgbuf *mbp, void *ptr, int size);
void msgbuf_reinit(struct msgbuf *mbp, void *ptr, int size);
void msgbuf_clear(struct msgbuf *mbp);
int msgbuf_getcount(struct msgbuf *mbp);
void msgbuf_addchar(struct msgbuf *mbp, int c);
int msgbuf_getchar(struct msgbuf *mbp);
int msgbuf_getbytes(struct msgbuf *mbp, char *buf, int buflen);
int msgbuf_peekbytes(struct msgbuf *mbp, char *buf, int buflen, u_int *seqp);
void msgbuf_copy(struct msgbuf *src, struct msgbuf *dst);

void msgbufinit(void *ptr, int size);
void msglogchar(int c, int pri);

// The debugger's "show msgbuf" command.
void db_show_msgbuf(intptr_t addr, bool have_addr, intptr_t count, const char *modif);
__END_DECLS
