// The message-buffer ring: sequence arithmetic, lapping, clearing and the
// kernel buffer's placement.
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"

namespace {

// A small ring with its header beside it.
struct ring {
  char data[8];
  struct msgbuf hdr;
  ring() { msgbuf_init(&hdr, data, sizeof data); }
  void put(const std::string &s) {
    for (char c : s) msgbuf_addchar(&hdr, c);
  }
  std::string drain() {
    std::string s;
    char buf[64];
    int n;
    while ((n = msgbuf_getbytes(&hdr, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  uint32_t sum() const {
    uint32_t s = 0;
    for (unsigned char c : data) s += c;
    return s;
  }
};

TEST(Msgbuf, LappedReaderStartsAtOldestByte) {
  struct {
    const char *what;
    int drained_first;    // bytes written and read before
    std::string written;
    std::string first_read;  // what getbytes returns first (no wrap in one call)
    std::string rest;
  } cases[] = {
      {"fits", 0, "abc", "abc", ""},
      {"exactly full", 0, "abcdefgh", "abcdefgh", ""},
      {"lapped once", 0, "0123456789AB", "4567", "89AB"},
      {"lapped many times", 0, std::string(110, '.') + "0123456", ".01", "23456"},
      // 16 x 8 = 128 is the modulus: the sequences wrap and still agree.
      {"sequence wrap", 100, std::string(33, '.') + "0123456", ".012", "3456"},
  };
  for (const auto &c : cases) {
    ring r;
    r.put(std::string(static_cast<size_t>(c.drained_first), '-'));
    r.drain();
    r.put(c.written);
    EXPECT_EQ(msgbuf_getcount(&r.hdr), static_cast<int>(std::min<size_t>(c.written.size(), 8))) << c.what;
    EXPECT_EQ(r.hdr.msg_cksum, r.sum()) << c.what;
    char buf[64];
    int n = msgbuf_getbytes(&r.hdr, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.first_read) << c.what;
    EXPECT_EQ(r.drain(), c.rest) << c.what;
    EXPECT_EQ(msgbuf_getcount(&r.hdr), 0) << c.what;
  }
}

TEST(Msgbuf, GetcharAndPeek) {
  ring r;
  r.put("0123456789");
  EXPECT_EQ(msgbuf_getchar(&r.hdr), '2');  // the writer lapped the reader
  EXPECT_EQ(msgbuf_getchar(&r.hdr), '3');
  EXPECT_EQ(msgbuf_getcount(&r.hdr), 6);

  // Peeking starts at the oldest byte still present and leaves the read
  // sequence alone.
  u_int seq = 12345;
  EXPECT_EQ(msgbuf_peekbytes(&r.hdr, nullptr, 0, &seq), 0);
  std::string peeked;
  char buf[3];
  int n;
  while ((n = msgbuf_peekbytes(&r.hdr, buf, sizeof buf, &seq)) > 0) peeked.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(peeked, "23456789");
  EXPECT_EQ(msgbuf_getcount(&r.hdr), 6);
  EXPECT_EQ(r.drain(), "456789");
  EXPECT_EQ(msgbuf_getchar(&r.hdr), -1);

  r.put(std::string(1, '\xff'));
  EXPECT_EQ(msgbuf_getchar(&r.hdr), 0xff);  // bytes come back unsigned
}

TEST(Msgbuf, ReinitAndClearEmptyTheBuffer) {
  ring r;
  r.put("abcdef");
  r.hdr.msg_wseq += 128 * 3;  // as found after a restart: not reduced yet
  msgbuf_reinit(&r.hdr, r.data, sizeof r.data);
  EXPECT_EQ(msgbuf_getcount(&r.hdr), 0);
  EXPECT_EQ(r.hdr.msg_wseq, 0u);
  EXPECT_EQ(r.hdr.msg_cksum, 0u);
  EXPECT_EQ(r.sum(), 0u);
  EXPECT_EQ(r.hdr.msg_magic, static_cast<uint32_t>(MSG_MAGIC));

  r.put("xyz");
  msgbuf_clear(&r.hdr);
  EXPECT_EQ(msgbuf_getcount(&r.hdr), 0);
  EXPECT_EQ(r.drain(), "");

  // A header with another size or no magic is set up afresh.
  r.hdr.msg_magic = 0;
  r.hdr.msg_seqmod = 7;
  msgbuf_reinit(&r.hdr, r.data, 4);
  EXPECT_EQ(r.hdr.msg_size, 4u);
  EXPECT_EQ(r.hdr.msg_seqmod, 64u);
  EXPECT_EQ(r.hdr.msg_magic, static_cast<uint32_t>(MSG_MAGIC));
}

TEST(Msgbuf, CopyMovesPendingBytes) {
  ring a, b;
  a.put("0123456789");
  b.put("x");
  msgbuf_copy(&a.hdr, &b.hdr);
  EXPECT_EQ(msgbuf_getcount(&a.hdr), 0);
  EXPECT_EQ(b.drain(), "23456789");  // b lapped in turn
}

TEST(Msgbuf, KernelBufferHeaderEndsTheArea) {
  alignas(16) static char area_a[MSGBUF_SIZE], area_b[MSGBUF_SIZE];
  msgbufmapped = 0;
  msgbufinit(area_a, MSGBUF_SIZE);
  EXPECT_EQ(reinterpret_cast<char *>(msgbufp), area_a + MSGBUF_SIZE - 28);
  EXPECT_EQ(msgbufp->msg_size, 32740u);
  EXPECT_EQ(msgbufp->msg_seqmod, 16u * 32740u);
  EXPECT_EQ(msgbufp->msg_ptr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(area_a)));
  EXPECT_EQ(msgbuf_data(msgbufp), area_a);
  EXPECT_EQ(msgbufmapped, 1);

  // Moving the buffer carries its text along.
  for (char c : std::string("boot text")) msgbuf_addchar(msgbufp, c);
  msgbufinit(area_b, MSGBUF_SIZE);
  EXPECT_EQ(reinterpret_cast<char *>(msgbufp), area_b + MSGBUF_SIZE - 28);
  EXPECT_EQ(msgbuf_text(), "boot text");
}

TEST(Msgbuf, NothingIsRecordedBeforeTheBufferExists) {
  fresh_msgbuf();
  msgbufmapped = 0;
  msglogchar('a', -1);
  msgbufmapped = 1;
  msglogchar('b', -1);
  EXPECT_EQ(msgbuf_text(), "b");
}

}  // namespace
