// Fuzz target for the NFS server on a booted kernel: datagrams and stream
// bytes of any content through the sockets' upcall, record marking, the
// call checks, the duplicate-request cache and every procedure of both
// versions, against a FAT volume and the ISO 9660 root, both exported.
//
// The kernel boots once in this process. Its init has the kernel register
// the test script's socket family (tests/peer/nfs_script.h), export the
// root and hand the server a datagram socket of that family, then forks
// two server threads that stay inside nfssvc. For each input the FAT
// volume on md1 is put back as mkfs.fat and mtools made it, mounted on
// /mnt and exported under the input's rules, and a fresh stream socket is
// handed to the server; what the input sends lands in the sockets' receive
// buffers as a network's arrival would, from one of four client addresses,
// and the header of each reply the server sends is kept here.
//
// Input: one byte of settings (bit 0 the reserved-port check on, bit 1
// write gathering on, bit 2 the FAT export public, bit 3 read-only, bit 4
// every user mapped to the anonymous user, bit 5 a cache of 8 entries in
// place of 2048), then messages, each a kind byte, a big-endian 16-bit
// length and that many bytes. Kind bits 0-1: a datagram, a stream record
// (marked here, cut into two fragments when bit 4 is set), raw stream
// bytes (marks and all from the input), or the last datagram sent again
// (no bytes follow its kind); bits 2-3 the client address and port (800
// or 2000); bit 5 hold: the server does not run before the next message
// arrives; bits 6-7 the number of receives a stream's bytes arrive in, less
// one. In datagrams and stream records the four bytes fe ed f0 k stand for
// handle k (mod 8) in version 3 form (length word and 28 bytes), fe ed f1 k
// in version 2 form (32 bytes): the FAT volume's root, a 20,000-byte file,
// a directory, a file in it and an empty file; the ISO root, a file of it;
// and a handle of no mount.
//
// After each input the stream socket is closed and torn down, the server
// must be idle with nothing queued, every reply must be an RPC reply to a
// transaction id the input sent, and once the cache is emptied the
// kernel's mbufs, clusters and open sockets must be back at their count
// before the input; the FAT volume must unmount (a vnode or write the
// server kept would keep it busy). A panic, a stopped board or a failed
// check is a finding, with the input's bytes; the sanitizers see the rest.
//
// Built with -DIDL_FUZZ=ON (clang) it is a libFuzzer target: between inputs
// init waits inside a system call whose kernel side switches back to the
// fuzzer's stack. Otherwise its main replays its built-in seeds, one valid
// call of every procedure of both versions among them, each with a fixed
// number of seeded mutations, for ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "fuzz_boot.h"
#include "fuzz_replay.h"
#include "imgact_hosted.h"
#include "netinet/in.h"
#include "nfs_script.h"
#include "nfsserver/nfs_srv.h"
#include "nfsserver/nfsrvcache.h"
#include "platform/qrv_watchdog.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/linker.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/preload.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/vfs_syscalls.h"
#include "usys.h"

namespace {

constexpr int32_t kSetupRow = 223, kNextRow = 224, kFailRow = 225;
constexpr int32_t kNfssvcCall = 155;
constexpr int kThreads = 2;
constexpr uint32_t kAnon = 65534;

// The FAT volume's files, as the host tools write them.
constexpr size_t kDataSize = 20000;
constexpr char kNote[] = "a note in the directory\n";

// Settings bits.
constexpr uint8_t kPrivport = 0x01, kGather = 0x02, kPublic = 0x04, kReadOnly = 0x08, kMapAll = 0x10,
                  kSmallCache = 0x20;
// Message kinds.
enum : uint8_t { kDatagram = 0, kRecord = 1, kRawStream = 2, kResend = 3 };
constexpr uint8_t kTwoFragments = 0x10, kHold = 0x20;

// ---- the kernel side ----

using fuzzboot::finding;
using fuzzboot::input;

std::string fat_name;  // the FAT image's module name (its host path)
uint8_t *fat_image;    // the md unit's memory
size_t fat_size;
std::vector<uint8_t> fat_pristine;

struct fhandle handles[8];
struct sockaddr_in clients[4];
struct socket *dgram_so;
uint64_t replies_seen, inputs_run;

// What the server sends, kept without host allocations: the server threads
// send while the clock may switch to another thread, and the host heap
// must have one user at a time (this input's row). A reply's header words
// are kept; stream bytes are cut at their record marks here.
struct reply_head {
  uint32_t xid, type, stat, len;
};
constexpr size_t kMaxReplies = 4096;
reply_head replies[kMaxReplies];
size_t nreplies;
bool replies_overflowed;
uint8_t stream_bytes[NFS_MAXPACKET + 2 * NFSX_UNSIGNED];
size_t stream_have;

uint32_t word_at(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void keep_reply(const uint8_t *p, size_t len) {
  if (nreplies == kMaxReplies) {
    replies_overflowed = true;
    return;
  }
  reply_head &r = replies[nreplies++];
  r.len = static_cast<uint32_t>(len);
  r.xid = len >= 4 ? word_at(p) : 0;
  r.type = len >= 8 ? word_at(p + 4) : 0xffffffffu;
  r.stat = len >= 12 ? word_at(p + 8) : 0xffffffffu;
}

// The script family's send, in place of its own.
int take_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *) {
  m_freem(control);
  const int len = m_length(m, nullptr);
  if (so->so_type != SOCK_STREAM) {
    static uint8_t dgram[NFS_MAXPACKET];
    const int n = len < static_cast<int>(sizeof dgram) ? len : static_cast<int>(sizeof dgram);
    m_copydata(m, 0, n, dgram);
    keep_reply(dgram, static_cast<size_t>(n));
    m_freem(m);
    return 0;
  }
  if (stream_have + static_cast<size_t>(len) > sizeof stream_bytes) finding("a stream reply beyond the largest", len);
  m_copydata(m, 0, len, stream_bytes + stream_have);
  m_freem(m);
  stream_have += static_cast<size_t>(len);
  while (stream_have >= NFSX_UNSIGNED) {
    const uint32_t mark = word_at(stream_bytes);
    if ((mark & 0x80000000u) == 0) finding("a stream reply in more than one fragment", mark);
    const size_t rec = mark & 0x7fffffffu;
    if (stream_have < NFSX_UNSIGNED + rec) break;
    keep_reply(stream_bytes + NFSX_UNSIGNED, rec);
    memmove(stream_bytes, stream_bytes + NFSX_UNSIGNED + rec, stream_have - NFSX_UNSIGNED - rec);
    stream_have -= NFSX_UNSIGNED + rec;
  }
  return 0;
}

// The memory of the preloaded image of that name.
bool find_image(const std::string &name) {
  for (caddr_t mod = preload_search_next_name(nullptr); mod != nullptr; mod = preload_search_next_name(mod)) {
    const char *n = preload_search_info(mod, MODINFO_NAME);
    if (n == nullptr || name != n) continue;
    caddr_t c = preload_search_info(mod, MODINFO_ADDR), s = preload_search_info(mod, MODINFO_SIZE);
    if (c == nullptr || s == nullptr) return false;
    uint32_t addr, len;
    memcpy(&addr, c, sizeof addr);
    memcpy(&len, s, sizeof len);
    fat_image = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
    fat_size = len;
    fat_pristine.assign(fat_image, fat_image + fat_size);
    return true;
  }
  return false;
}

struct giant {
  giant() { mtx_lock(&Giant); }
  ~giant() { mtx_unlock(&Giant); }
};

int handle_of(struct thread *td, const char *path, struct fhandle *fh) {
  *fh = {};
  return kern_getfh(td, path, SEG_SYS, fh, 1);
}

int export_path(struct thread *td, const char *path, uint32_t flags) {
  struct fhandle fh;
  int error = handle_of(td, path, &fh);
  if (error != 0) return error;
  struct mount *mp = vfs_getvfs(&fh.fh_fsid);
  if (mp == nullptr) return ESTALE;
  struct export_args a = {};
  a.ex_flags = MF_EXPORTED | flags;
  a.ex_anon.cr_uid = kAnon;
  a.ex_anon.cr_ngroups = 1;
  a.ex_anon.cr_groups[0] = kAnon - 1;
  return vfs_export(mp, &a);
}

// A socket of the script's family, connected, handed to the server as the
// daemon hands its sockets in; the descriptor is closed again, so the
// server holds the only reference.
struct socket *add_socket(struct thread *td, int type) {
  struct file *fp;
  int fd;
  if (falloc(td, &fp, &fd) != 0) finding("no descriptor for a socket");
  struct socket *so = nullptr;
  if (socreate(nfs_script::kFamily, &so, type, 0, td->td_ucred, td) != 0) finding("the socket was refused", type);
  mtx_lock(fp->f_mutexp);
  fp->f_mode = FMODE_READ | FMODE_WRITE;
  fp->f_kind = FTYPE_SOCKET;
  fp->f_object = so;
  fp->f_fops = &socketops;
  mtx_unlock(fp->f_mutexp);
  if (soconnect(so, nfs_script::address(), td) != 0) finding("the socket did not connect", type);
  int error;
  {
    giant g;
    error = nfssvc_addsock(fp, nullptr, td);
  }
  if (error != 0) finding("the server refused a socket", error);
  (void)fdrop(fp, td);
  (void)kern_close(td, fd);
  return so;
}

// The server's record of the socket, while it is valid.
struct nfsrv_socket *server_record(struct socket *so) {
  mtx_assert(&nfsd_mtx, MA_OWNED);
  for (struct nfsrv_socket *slp = nfssvc_sockhead.first(); slp != nullptr; slp = nfssvc_sockhead.next(slp))
    if (slp->ns_so == so && (slp->ns_flag & SLP_VALID) != 0) return slp;
  return nullptr;
}

// Every thread idle without a socket, and every socket valid, unreferenced
// and with nothing queued, marked or gathered.
bool server_idle() {
  mtx_guard g(&nfsd_mtx);
  if (nfsrv_numnfsd != kThreads || nfsd_waiting != kThreads || (nfsd_head_flag & NFSD_CHECKSLP) != 0) return false;
  for (struct nfsd_thread *t = nfsd_head.first(); t != nullptr; t = nfsd_head.next(t))
    if (t->nfsd_slp != nullptr || (t->nfsd_flag & NFSD_WAITING) == 0) return false;
  for (struct nfsrv_socket *slp = nfssvc_sockhead.first(); slp != nullptr; slp = nfssvc_sockhead.next(slp)) {
    if ((slp->ns_flag & SLP_VALID) == 0 || slp->ns_sref != 0 || !slp->ns_rec.empty() ||
        (slp->ns_flag & (SLP_DOREC | SLP_NEEDQ | SLP_DISCONN)) != 0 || gather_queue(slp).first() != nullptr)
      return false;
  }
  return true;
}

// Lets the server threads run until they are idle (gathered writes wait
// for their deadline, 10 ms).
void settle() {
  static int chan;
  for (int i = 0; !server_idle(); i++) {
    if (i == 5000) {
      mtx_lock(&nfsd_mtx);
      for (struct nfsd_thread *t = nfsd_head.first(); t != nullptr; t = nfsd_head.next(t))
        fprintf(stderr, "nfsrv_request_fuzz: a server thread %s \"%s\", flags %#x\n",
                t->nfsd_slp != nullptr ? "with a socket" : "without a socket",
                t->nfsd_td->td_wmesg != nullptr ? t->nfsd_td->td_wmesg : "", t->nfsd_flag);
      for (struct nfsrv_socket *slp = nfssvc_sockhead.first(); slp != nullptr; slp = nfssvc_sockhead.next(slp))
        fprintf(stderr, "nfsrv_request_fuzz: a socket, flags %#x, references %u, records %s, gathered writes %s\n",
                slp->ns_flag, slp->ns_sref, slp->ns_rec.empty() ? "none" : "queued",
                gather_queue(slp).first() == nullptr ? "none" : "queued");
      fprintf(stderr, "nfsrv_request_fuzz: thread list flags %#x\n", nfsd_head_flag);
      mtx_unlock(&nfsd_mtx);
      finding("the server did not come to rest", nfsrv_numnfsd, nfsd_waiting);
    }
    (void)tsleep(&chan, PZERO, "nfsrvfz", 1);
  }
}

int setup_row(struct thread *td, void *) {
  nfs_script::start();
  if (!find_image(fat_name)) {
    td->td_retval[0] = 1;
    return 0;
  }
  {
    giant g;
    if (export_path(td, "/", 0) != 0 || handle_of(td, "/", &handles[5]) != 0 ||
        handle_of(td, "/etc/motd", &handles[6]) != 0) {
      td->td_retval[0] = 2;
      return 0;
    }
  }
  for (int i = 0; i < 4; i++) {
    clients[i].sin_len = sizeof clients[i];
    clients[i].sin_family = AF_INET;
    clients[i].sin_addr.s_addr = htonl(0x0a000001u + static_cast<uint32_t>(i / 2));
    clients[i].sin_port = htons(i % 2 == 0 ? 800 : 2000);
  }
  dgram_so = add_socket(td, SOCK_DGRAM);
  dgram_so->so_proto->pr_usrreqs->pru_send = take_send;
  td->td_retval[0] = 0;
  return 0;
}

int fail_row(struct thread *, void *args) {
  auto *a = static_cast<const int32_t *>(args);
  finding("init could not set up the server", a[0], a[1]);
}

// The FAT volume as made, mounted and exported under the settings, and
// the handles of its files.
struct mount *mount_fat(struct thread *td, uint8_t settings) {
  memcpy(fat_image, fat_pristine.data(), fat_size);
  giant g;
  int error = kernel_vmount(0, "fstype", "msdosfs", "fspath", "/mnt", "from", "/dev/md1", "uid", "1000", "gid",
                            "100", "mask", "420", "dirmask", "493", static_cast<const char *>(nullptr));
  if (error != 0) finding("the FAT volume did not mount", error);
  uint32_t flags = 0;
  if (settings & kPublic) flags |= MF_PUBLIC_EXPORT;
  if (settings & kReadOnly) flags |= MF_EXRDONLY;
  if (settings & kMapAll) flags |= MF_EXPORTANON;
  if ((error = export_path(td, "/mnt", flags)) != 0) finding("the FAT volume was not exported", error);
  const char *const paths[] = {"/mnt", "/mnt/data.bin", "/mnt/sub", "/mnt/sub/note.txt", "/mnt/empty"};
  for (int i = 0; i < 5; i++)
    if ((error = handle_of(td, paths[i], &handles[i])) != 0) finding("a FAT file has no handle", i, error);
  handles[7] = handles[0];
  handles[7].fh_fsid.val[0] ^= 0x5a5a;
  struct mount *mp = vfs_getvfs(&handles[0].fh_fsid);
  if (mp == nullptr) finding("the FAT mount is not found");
  return mp;
}

void unmount_fat(struct thread *td, struct mount *mp) {
  giant g;
  if (mp->mnt_writeopcount != 0) finding("a write on the export was not finished", mp->mnt_writeopcount);
  vfs_ref(mp);
  int error = dounmount(mp, 0, td);
  if (error != 0) finding("the exported FAT volume did not unmount", error);
  if (nfs_pub.np_valid && nfs_pub.np_mount == mp) finding("the public file system outlived its unmount");
}

// The bytes with every handle token replaced by its handle.
nfs_script::Bytes patched(const uint8_t *p, size_t n) {
  nfs_script::Bytes out;
  out.reserve(n + 64);
  for (size_t i = 0; i < n;) {
    if (i + 4 <= n && p[i] == 0xfe && p[i + 1] == 0xed && (p[i + 2] == 0xf0 || p[i + 2] == 0xf1)) {
      const auto *fh = reinterpret_cast<const uint8_t *>(&handles[p[i + 3] % 8]);
      if (p[i + 2] == 0xf0) {
        for (uint8_t b : {0, 0, 0, NFSX_V3FH}) out.push_back(b);
        out.insert(out.end(), fh, fh + NFSX_V3FH);
      } else {
        out.insert(out.end(), fh, fh + NFSX_V3FH);
        out.insert(out.end(), NFSX_V2FH - NFSX_V3FH, 0);
      }
      i += 4;
      continue;
    }
    out.push_back(p[i++]);
  }
  return out;
}

struct run_state {
  struct socket *stream = nullptr;
  nfs_script::Bytes last_datagram;
  std::set<uint32_t> xids;  // every transaction id the input may have sent
};

void note_xids(run_state &st, const nfs_script::Bytes &b, bool anywhere) {
  if (!anywhere) {
    if (b.size() >= 4) st.xids.insert(word_at(b.data()));
    return;
  }
  for (size_t i = 0; i + 4 <= b.size(); i++) st.xids.insert(word_at(b.data() + i));
}

void send_datagram(run_state &st, const nfs_script::Bytes &b, uint8_t kind) {
  nfs_script::srv().from = reinterpret_cast<struct sockaddr *>(&clients[(kind >> 2) & 3]);
  nfs_script::srv().client = dgram_so;
  nfs_script::srv().raw(b);
}

// Stream bytes in the receives the kind asks for; a connection the server
// tore down is replaced by a new one first.
void send_stream(struct thread *td, run_state &st, const nfs_script::Bytes &b, uint8_t kind) {
  bool valid;
  {
    mtx_guard g(&nfsd_mtx);
    valid = st.stream != nullptr && server_record(st.stream) != nullptr;
  }
  if (!valid) {
    settle();
    st.stream = add_socket(td, SOCK_STREAM);
  }
  const size_t pieces = 1 + (kind >> 6);
  for (size_t i = 0, at = 0; i < pieces && at < b.size(); i++) {
    size_t len = i + 1 == pieces ? b.size() - at : (b.size() - at + pieces - i - 1) / (pieces - i);
    {
      mtx_guard g(&nfsd_mtx);
      if (server_record(st.stream) == nullptr) return;
    }
    nfs_script::srv().client = st.stream;
    nfs_script::srv().raw(nfs_script::Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len)));
    at += len;
    if (i + 1 < pieces && (kind & kHold) == 0) settle();
  }
}

nfs_script::Bytes marked(const nfs_script::Bytes &rec, bool two) {
  nfs_script::Bytes out;
  auto mark = [&out](uint32_t w) {
    for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<uint8_t>(w >> sh));
  };
  const size_t first = two ? rec.size() / 2 : 0;
  if (first != 0) {
    mark(static_cast<uint32_t>(first));
    out.insert(out.end(), rec.begin(), rec.begin() + static_cast<long>(first));
  }
  mark(0x80000000u | static_cast<uint32_t>(rec.size() - first));
  out.insert(out.end(), rec.begin() + static_cast<long>(first), rec.end());
  return out;
}

void close_stream(run_state &st) {
  if (st.stream == nullptr) return;
  {
    mtx_guard g(&nfsd_mtx);
    if (server_record(st.stream) == nullptr) return;
  }
  // The client closes its end: the server's next receive pass finds the
  // end of the stream and tears the socket down.
  socantrcvmore(st.stream);
  settle();
  mtx_guard g(&nfsd_mtx);
  for (struct nfsrv_socket *slp = nfssvc_sockhead.first(); slp != nullptr; slp = nfssvc_sockhead.next(slp))
    if (slp->ns_so == st.stream) finding("a closed connection was kept");
}

struct counts {
  uint32_t mbufs, clusters;
  int sockets;
};
counts now() { return {mbstat.ms_mbufs, mbstat.ms_clusters, numopensockets}; }

void check_replies(const run_state &st) {
  if (replies_overflowed) finding("more replies than an input can send");
  if (stream_have != 0) finding("a stream reply cut short", long(stream_have));
  for (size_t i = 0; i < nreplies; i++) {
    const reply_head &r = replies[i];
    replies_seen++;
    if (r.len < 12) finding("a reply too short for its header", r.len);
    if (r.type != 1) finding("a reply that is no REPLY", r.type);
    if (r.stat > 1) finding("a reply neither accepted nor denied", r.stat);
    if (st.xids.count(r.xid) == 0) finding("a reply to a transaction id never sent", r.xid);
  }
}

void run_one(struct thread *td, const uint8_t *data, size_t size) {
  if (size == 0) return;
  const uint8_t settings = data[0];
  nfs_privport = (settings & kPrivport) ? 1 : 0;
  notstarted = (settings & kGather) ? 0 : 1;
  desirednfsrvcache = (settings & kSmallCache) ? 8 : 2048;
  struct mount *mp = mount_fat(td, settings);
  nreplies = 0;
  replies_overflowed = false;
  stream_have = 0;
  const counts before = now();
  run_state st;
  for (size_t at = 1; at < size;) {
    const uint8_t kind = data[at++];
    const uint8_t form = kind & 3;
    size_t len = 0;
    if (form != kResend) {
      if (at + 2 > size) break;
      len = size_t{data[at]} << 8 | data[at + 1];
      at += 2;
      if (len > size - at) len = size - at;
    }
    const uint8_t *body = data + at;
    at += len;
    switch (form) {
      case kDatagram:
        st.last_datagram = patched(body, len);
        note_xids(st, st.last_datagram, false);
        send_datagram(st, st.last_datagram, kind);
        break;
      case kResend:
        if (!st.last_datagram.empty()) send_datagram(st, st.last_datagram, kind);
        break;
      case kRecord: {
        nfs_script::Bytes rec = patched(body, len);
        if (rec.empty()) break;
        note_xids(st, rec, false);
        send_stream(td, st, marked(rec, (kind & kTwoFragments) != 0), kind);
        break;
      }
      default: {
        nfs_script::Bytes raw(body, body + len);
        if (raw.empty()) break;
        note_xids(st, raw, true);
        send_stream(td, st, raw, kind);
        break;
      }
    }
    if ((kind & kHold) == 0) settle();
  }
  settle();
  close_stream(st);
  check_replies(st);
  nfs_script::srv().from = nullptr;
  {
    mtx_guard g(&nfsd_mtx);
    nfsrv_cleancache();
  }
  const counts after = now();
  if (after.mbufs != before.mbufs) finding("mbufs not back to their count", after.mbufs, before.mbufs);
  if (after.clusters != before.clusters) finding("clusters not back to their count", after.clusters, before.clusters);
  if (after.sockets != before.sockets) finding("sockets not back to their count", after.sockets, before.sockets);
  if (dgram_so->so_rcv.sb_cc != 0) finding("datagrams left unread", long(dgram_so->so_rcv.sb_cc));
  unmount_fat(td, mp);
  nfs_privport = 0;
  notstarted = 1;
  desirednfsrvcache = 2048;
}

// Waits (on the fuzzer's side) for the next input and runs it. The first
// call first waits for the server threads to be in place.
int next_row(struct thread *td, void *) {
  static bool ready;
  if (!ready) {
    settle();
    ready = true;
  }
  fuzzboot::wait_for_input();
  // Inputs take the virtual clock on (gathered writes wait for their
  // deadline): the watchdog is patted as the daemon that owns it would.
  if (dogreset != nullptr) dogreset(-1);
  run_one(td, input.data(), input.size());
  inputs_run++;
  td->td_retval[0] = 0;
  return 0;
}

// ---- init (hosted user code) ----

void fuzz_init_main() {
  if (int32_t e = usys::call(kSetupRow, {}); e != 0) usys::call(kFailRow, {1, e});
  for (int i = 0; i < kThreads; i++) {
    if (usys::fork() == 0) {
      int32_t e = usys::call(kNfssvcCall, {NFSSVC_NFSD, 0});
      usys::call(kFailRow, {2, e});
      usys::exit(1);
    }
  }
  for (;;) (void)usys::call(kNextRow, {});
}

void install(void *) {
  hosted_program_register("nfsrvfuzz", fuzz_init_main);
  sysent[kSetupRow] = {0 | SYF_MPSAFE, setup_row, 0};
  sysent[kNextRow] = {0 | SYF_MPSAFE, next_row, 0};
  sysent[kFailRow] = {2 | SYF_MPSAFE, fail_row, 0};
}
SYSINIT(nfsrv_request_fuzz_programs, SI_SUB_EXEC, SI_ORDER_ANY, install, nullptr);

// ---- the host side: one boot for every input ----

std::string image_dir;

// The root image (init, /etc/motd, the mount point) and the FAT volume
// with its files, in a directory of /tmp; false when a tool is missing.
bool make_images(std::string *root, std::string *fat) {
  char tmpl[] = "/tmp/nfsrv_request_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  const std::string d = tmpl, t = d + "/t";
  image_dir = d;
  if (std::system(("mkdir -p " + t + "/dev " + t + "/sbin " + t + "/etc " + t + "/mnt").c_str()) != 0) return false;
  auto put = [](const std::string &p, const std::string &text) {
    FILE *f = fopen(p.c_str(), "wb");
    if (f == nullptr) return false;
    fwrite(text.data(), 1, text.size(), f);
    return fclose(f) == 0;
  };
  std::string data;
  for (size_t i = 0; i < kDataSize; i++) data += static_cast<char>('A' + (i * 7) % 53);
  if (!put(t + "/sbin/init", "#hosted nfsrvfuzz\n") || !put(t + "/etc/motd", "served read-only\n") ||
      !put(d + "/data.bin", data) || !put(d + "/note.txt", kNote) || !put(d + "/empty", ""))
    return false;
  const std::string img = d + "/vol.fat";
  const std::string cmd = "chmod 755 " + t + "/sbin/init && xorriso -as mkisofs -quiet -R -o " + d + "/root.iso " + t +
                          " >/dev/null 2>&1 && mkfs.fat -C " + img + " 1024 >/dev/null 2>&1 && mcopy -i " + img +
                          " " + d + "/data.bin " + d + "/empty ::/ && mmd -i " + img + " ::/sub && mcopy -i " + img +
                          " " + d + "/note.txt ::/sub/";
  if (std::system(cmd.c_str()) != 0) return false;
  *root = d + "/root.iso", *fat = img;
  return true;
}

void run(const uint8_t *data, size_t size) {
  fuzzboot::target_name = "nfsrv_request_fuzz";
  fuzzboot::run_input(data, size, [](board_config &cfg) {
    std::string root, fat;
    if (!make_images(&root, &fat)) {
      fprintf(stderr, "nfsrv_request_fuzz: xorriso, mkfs.fat or mtools is missing (scripts/setup installs them)\n");
      return false;
    }
    fat_name = fat;
    cfg.memsize = 64u << 20;
    cfg.settings.push_back({"clock", "virtual"});
    cfg.root_image = root;
    cfg.modules.push_back({"md_image", root});
    cfg.modules.push_back({"md_image", fat});
    cfg.env = {"vfs.root.mountfrom=cd9660:/dev/md0", "init_path=/sbin/init"};
    return true;
  });
}

// ---- seeds ----

using fuzz::Input;

void put32(Input &b, uint32_t w) {
  for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<uint8_t>(w >> sh));
}
void put64(Input &b, uint64_t w) {
  put32(b, static_cast<uint32_t>(w >> 32));
  put32(b, static_cast<uint32_t>(w));
}
// A handle token.
void fh(Input &b, bool v3, uint8_t k) {
  for (uint8_t x : {uint8_t{0xfe}, uint8_t{0xed}, uint8_t(v3 ? 0xf0 : 0xf1), k}) b.push_back(x);
}
void name(Input &b, const std::string &s) {
  put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}
// Version 3 attributes to set: the mode, the rest left alone.
void sattr3(Input &b, uint32_t mode) {
  for (uint32_t w : {1u, mode, 0u, 0u, 0u, 0u, 0u}) put32(b, w);
}
// Version 2 attributes to set: the mode and size given, "no value" for
// the rest.
void sattr2(Input &b, uint32_t mode, uint32_t size = 0xffffffffu) {
  for (uint32_t w : {mode, 0xffffffffu, 0xffffffffu, size}) put32(b, w);
  for (int i = 0; i < 4; i++) put32(b, 0xffffffffu);
}

// An RPC call of AUTH_UNIX uid 1000, group 100.
Input call(uint32_t xid, uint32_t vers, uint32_t proc, const Input &args) {
  Input b;
  for (uint32_t w : {xid, 0u, 2u, 100003u, vers, proc, 1u, 28u, 0u}) put32(b, w);
  name(b, "fz");
  for (uint32_t w : {1000u, 100u, 1u, 100u, 0u, 0u}) put32(b, w);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}

void message(Input &in, uint8_t kind, const Input &body) {
  in.push_back(kind);
  if ((kind & 3) == kResend) return;
  in.push_back(static_cast<uint8_t>(body.size() >> 8));
  in.push_back(static_cast<uint8_t>(body.size()));
  in.insert(in.end(), body.begin(), body.end());
}

// Arguments of a valid call of every version 3 procedure.
Input v3_args(uint32_t proc) {
  Input a;
  switch (proc) {
    case 1: case 18: case 19: case 20: fh(a, true, 0); break;
    case 2:
      fh(a, true, 1);
      for (uint32_t w : {1u, 0600u, 0u, 0u, 1u}) put32(a, w);
      put64(a, 100);
      for (uint32_t w : {1u, 0u, 0u}) put32(a, w);  // atime to the server's clock, no guard
      break;
    case 3: fh(a, true, 0); name(a, "data.bin"); break;
    case 4: fh(a, true, 1); put32(a, 0x3f); break;
    case 5: fh(a, true, 6); break;
    case 6: fh(a, true, 1); put64(a, 4096); put32(a, 8192); break;
    case 7:
      fh(a, true, 1);
      put64(a, 19995);
      for (uint32_t w : {10u, 2u, 10u}) put32(a, w);
      name(a, "0123456789");
      break;
    case 8: fh(a, true, 0); name(a, "new.txt"); put32(a, 0); sattr3(a, 0644); break;
    case 9: fh(a, true, 0); name(a, "newdir"); sattr3(a, 0755); break;
    case 10: fh(a, true, 0); name(a, "ln"); sattr3(a, 0777); name(a, "data.bin"); break;
    case 11: fh(a, true, 0); name(a, "fifo"); put32(a, 7); sattr3(a, 0644); break;
    case 12: fh(a, true, 0); name(a, "empty"); break;
    case 13: fh(a, true, 0); name(a, "sub"); break;
    case 14: fh(a, true, 0); name(a, "data.bin"); fh(a, true, 2); name(a, "moved.bin"); break;
    case 15: fh(a, true, 1); fh(a, true, 2); name(a, "hard"); break;
    case 16: fh(a, true, 0); put64(a, 0); put64(a, 0); put32(a, 4096); break;
    case 17: fh(a, true, 5); put64(a, 0); put64(a, 0); put32(a, 4096); put32(a, 8192); break;
    case 21: fh(a, true, 1); put64(a, 0); put32(a, 0); break;
    default: break;
  }
  return a;
}

// Arguments of a valid call of every version 2 procedure.
Input v2_args(uint32_t proc) {
  Input a;
  switch (proc) {
    case 1: case 5: case 17: fh(a, false, proc == 5 ? 6 : 0); break;
    case 2: fh(a, false, 1); sattr2(a, 0600, 100); break;
    case 4: fh(a, false, 2); name(a, "note.txt"); break;
    case 6: fh(a, false, 1); for (uint32_t w : {0u, 8192u, 0u}) put32(a, w); break;
    case 8: fh(a, false, 4); for (uint32_t w : {0u, 0u, 0u}) put32(a, w); name(a, "hello"); break;
    case 9: fh(a, false, 0); name(a, "v2new"); sattr2(a, 0644); break;
    case 10: fh(a, false, 0); name(a, "empty"); break;
    case 11: fh(a, false, 2); name(a, "note.txt"); fh(a, false, 0); name(a, "note2.txt"); break;
    case 12: fh(a, false, 1); fh(a, false, 0); name(a, "hard"); break;
    case 13: fh(a, false, 0); name(a, "ln"); name(a, "data.bin"); sattr2(a, 0777); break;
    case 14: fh(a, false, 0); name(a, "v2dir"); sattr2(a, 0755); break;
    case 15: fh(a, false, 0); name(a, "sub"); break;
    case 16: fh(a, false, 0); put32(a, 0); put32(a, 4096); break;
    default: break;
  }
  return a;
}

std::vector<Input> seeds() {
  std::vector<Input> out;
  // Every procedure of both versions, alone, as a datagram and as a record.
  for (uint32_t vers : {2u, 3u}) {
    for (uint32_t proc = 0; proc < (vers == 3 ? 22u : 18u); proc++) {
      Input args = vers == 3 ? v3_args(proc) : v2_args(proc);
      for (uint8_t kind : {kDatagram, kRecord}) {
        Input in = {0};
        message(in, kind, call(0x1000 + proc, vers, proc, args));
        out.push_back(in);
      }
    }
  }
  // Retransmissions: a version 2 and a version 3 REMOVE and a GETATTR
  // sent again, one held behind the first copy, one from another client.
  {
    Input in = {0};
    message(in, kDatagram, call(0x2001, 2, 10, v2_args(10)));
    message(in, kResend, {});
    message(in, kDatagram, call(0x2002, 3, 12, v3_args(12)));
    message(in, kResend | kHold, {});
    message(in, kResend | 0x08, {});
    message(in, kDatagram, call(0x2003, 3, 1, v3_args(1)));
    message(in, kResend, {});
    out.push_back(in);
  }
  // A small cache recycled by ten calls, the first sent again.
  {
    Input in = {kSmallCache};
    for (uint32_t i = 0; i < 10; i++) message(in, kDatagram, call(0x3000 + i, 3, 9, [i] {
                                                Input a;
                                                fh(a, true, 0);
                                                name(a, "d" + std::to_string(i));
                                                sattr3(a, 0755);
                                                return a;
                                              }()));
    out.push_back(in);
  }
  // Gathered version 2 writes: two adjacent ranges held together.
  {
    Input in = {kGather};
    for (uint32_t i = 0; i < 2; i++) {
      Input a;
      fh(a, false, 1);
      for (uint32_t w : {0u, i * 4096u, 0u}) put32(a, w);
      name(a, std::string(4096, static_cast<char>('a' + i)));
      message(in, kDatagram | kHold, call(0x4000 + i, 2, 8, a));
    }
    out.push_back(in);
  }
  // The reserved-port check: NULL and GETATTR from port 2000, GETATTR from
  // 800, and over the stream, which has no address.
  {
    Input in = {kPrivport};
    message(in, kDatagram | 0x04, call(0x5001, 3, 0, {}));
    message(in, kDatagram | 0x04, call(0x5002, 3, 1, v3_args(1)));
    message(in, kDatagram, call(0x5003, 3, 1, v3_args(1)));
    message(in, kRecord, call(0x5004, 3, 1, v3_args(1)));
    out.push_back(in);
  }
  // Public and read-only exports: a public LOOKUP of a path from the
  // zero-length handle, and a write refused.
  {
    Input in = {kPublic | kReadOnly | kMapAll};
    Input a;
    put32(a, 0);
    name(a, "sub%2Fnote.txt");
    message(in, kDatagram, call(0x6001, 3, 3, a));
    message(in, kDatagram, call(0x6002, 3, 7, v3_args(7)));
    out.push_back(in);
  }
  // Exclusive create, resent with its verifier and with another.
  {
    Input in = {0};
    for (uint32_t verf : {7u, 7u, 8u}) {
      Input a;
      fh(a, true, 0);
      name(a, "excl");
      put32(a, 2);
      put64(a, verf);
      message(in, kDatagram, call(0x7000 + verf, 3, 8, a));
    }
    out.push_back(in);
  }
  // A stream: a call in two fragments arriving in three receives, one with
  // a mark split over two receives, then a mark of 0 that tears the
  // connection down, and a call on the next connection.
  {
    Input in = {0};
    message(in, kRecord | kTwoFragments | 0x80, call(0x8001, 3, 16, v3_args(16)));
    Input raw;
    Input c = call(0x8002, 2, 1, {});
    put32(raw, 0x80000000u | static_cast<uint32_t>(c.size() + 32));
    raw.insert(raw.end(), c.begin(), c.end());
    raw.insert(raw.end(), 32, 0);  // a handle of no mount, in version 2 form
    put32(raw, 0);
    message(in, kRawStream | 0x40, raw);
    message(in, kRecord, call(0x8003, 3, 19, v3_args(19)));
    out.push_back(in);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  run(data, size);
  return 0;
}

#ifndef IDL_FUZZ
int main(int argc, char **argv) {
  // nfsrv_request_fuzz [mutations per seed [corpus directory]], or --write-seeds <directory>
  if (argc == 3 && strcmp(argv[1], "--write-seeds") == 0) {
    fuzz::write_seeds(argv[2], seeds());
    return 0;
  }
  uint32_t rounds = fuzz::rounds_arg(argc, argv, 10);
  std::vector<Input> all;
  if (argc > 2) fuzz::read_corpus(argv[2], all, false);
  for (Input &s : seeds()) all.push_back(s);
  uint32_t x = fuzz::kSeed;
  fuzz::replay(all, rounds, x, [](const uint8_t *d, size_t n) { run(d, n); },
               [](const Input &s, uint32_t &st) { return fuzz::mutate(s, st, 0, 160); });
  printf("nfsrv_request_fuzz: %llu inputs, %llu replies, no finding\n", static_cast<unsigned long long>(inputs_run),
         static_cast<unsigned long long>(replies_seen));
  if (image_dir.rfind("/tmp/nfsrv_request_fuzz.", 0) == 0) (void)std::system(("rm -rf " + image_dir).c_str());
  return replies_seen == 0 ? 1 : 0;
}
#endif
