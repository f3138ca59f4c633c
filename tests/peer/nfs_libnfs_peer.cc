// A version 3 NFS client of libnfs's for the server tests, run in the
// namespace behind a booted kernel's port. Given the server, the transport
// (tcp: libnfs's raw calls speak it alone) and the handle of an exported directory, it calls NULL, GETATTR on the
// handle, LOOKUP of each component of a path and READ of the file it names
// to its end, and prints "type <n>", "size <n>" and "sha256 <hex>" of the
// bytes read (or "error <step> <status>").
//
//   nfs_libnfs_peer <server> <tcp|udp> <handle hex> <a/b/c>

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <openssl/evp.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The result of one call, filled by its callback. main resets it before each new request, since a
// done left set would make run_until return before the reply came.
struct waiter {
  bool done = false;
  int status = 0;
  std::vector<uint8_t> data;
  nfs_fh3 fh = {};
  std::vector<char> fh_bytes;
  uint64_t size = 0;
  int type = 0;
  bool eof = false;
};

// Drives the connection until a callback, run from within rpc_service, sets done. The 10 seconds
// limit each wait for an event and not the whole call. False means a timeout, a poll error or a
// failed service step.
bool run_until(struct rpc_context *rpc, waiter &w) {
  while (!w.done) {
    struct pollfd pfd = {rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    if (rpc_service(rpc, pfd.revents) < 0) return false;
  }
  return true;
}

void on_connect(struct rpc_context *, int status, void *, void *priv) {
  auto *w = static_cast<waiter *>(priv);
  w->status = status;
  w->done = true;
}

void on_null(struct rpc_context *, int status, void *, void *priv) {
  auto *w = static_cast<waiter *>(priv);
  w->status = status;
  w->done = true;
}

// The status is first that of the RPC layer and, once that succeeded, the server's NFS status.
// done is set ahead of the early return so that a failed call also ends run_until.
void on_getattr(struct rpc_context *, int status, void *data, void *priv) {
  auto *w = static_cast<waiter *>(priv);
  w->done = true;
  w->status = status;
  if (status != RPC_STATUS_SUCCESS) return;
  auto *r = static_cast<GETATTR3res *>(data);
  w->status = r->status;
  if (r->status == NFS3_OK) {
    w->type = r->GETATTR3res_u.resok.obj_attributes.type;
    w->size = r->GETATTR3res_u.resok.obj_attributes.size;
  }
}

void on_lookup(struct rpc_context *, int status, void *data, void *priv) {
  auto *w = static_cast<waiter *>(priv);
  w->done = true;
  w->status = status;
  if (status != RPC_STATUS_SUCCESS) return;
  auto *r = static_cast<LOOKUP3res *>(data);
  w->status = r->status;
  if (r->status == NFS3_OK) {
    const nfs_fh3 &o = r->LOOKUP3res_u.resok.object;
    // The handle is copied because the decoded reply belongs to libnfs and does not outlive the
    // callback.
    w->fh_bytes.assign(o.data.data_val, o.data.data_val + o.data.data_len);
  }
}

void on_read(struct rpc_context *, int status, void *data, void *priv) {
  auto *w = static_cast<waiter *>(priv);
  w->done = true;
  w->status = status;
  if (status != RPC_STATUS_SUCCESS) return;
  auto *r = static_cast<READ3res *>(data);
  w->status = r->status;
  if (r->status == NFS3_OK) {
    const auto &ok = r->READ3res_u.resok;
    w->data.insert(w->data.end(), ok.data.data_val, ok.data.data_val + ok.data.data_len);
    w->eof = ok.eof != 0;
    w->size = ok.count;
  }
}

// Takes two digits at a time and drops an odd last one: "0a1" gives the single byte 0x0a. A pair
// that does not start with a hex digit makes std::stoi throw.
std::vector<char> from_hex(const std::string &hex) {
  std::vector<char> v;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return v;
}

int fail(const char *step, int status) {
  printf("error %s %d\n", step, status);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: nfs_libnfs_peer <server> <tcp|udp> <handle hex> <path>\n");
    return 2;
  }
  if (strcmp(argv[2], "tcp") != 0) return fail("transport", -1);
  struct rpc_context *rpc = rpc_init_context();
  if (rpc == nullptr) return fail("context", -1);
  waiter w;
  // The three tests run in order: queue the request, wait for its callback, then look at the
  // status. Status 0 in an error line means that no callback stored a failure, as when the wait
  // timed out. Later calls follow the same pattern.
  if (rpc_connect_async(rpc, argv[1], 2049, on_connect, &w) != 0 || !run_until(rpc, w) || w.status != 0)
    return fail("connect", w.status);
  w = {};
  if (rpc_nfs3_null_async(rpc, on_null, &w) != 0 || !run_until(rpc, w) || w.status != 0) return fail("null", w.status);

  std::vector<char> fh = from_hex(argv[3]);
  w = {};
  GETATTR3args ga = {};
  ga.object.data.data_len = static_cast<u_int>(fh.size());
  ga.object.data.data_val = fh.data();
  if (rpc_nfs3_getattr_async(rpc, on_getattr, &ga, &w) != 0 || !run_until(rpc, w) || w.status != 0)
    return fail("getattr", w.status);
  printf("type %d\n", w.type);

  std::stringstream path(argv[4]);
  std::string name;
  while (std::getline(path, name, '/')) {
    // Leading and doubled slashes give empty names, so "/a//b" looks up a and then b. An empty
    // path does no lookup and leaves fh at the given handle.
    if (name.empty()) continue;
    w = {};
    LOOKUP3args la = {};
    la.what.dir.data.data_len = static_cast<u_int>(fh.size());
    la.what.dir.data.data_val = fh.data();
    la.what.name = const_cast<char *>(name.c_str());
    if (rpc_nfs3_lookup_async(rpc, on_lookup, &la, &w) != 0 || !run_until(rpc, w) || w.status != 0)
      return fail("lookup", w.status);
    // The handle found becomes the directory of the next lookup and, after the last component, the
    // file to read.
    fh = w.fh_bytes;
  }

  std::vector<uint8_t> bytes;
  for (;;) {
    w = {};
    READ3args ra = {};
    ra.file.data.data_len = static_cast<u_int>(fh.size());
    ra.file.data.data_val = fh.data();
    // Reading goes on from the bytes gathered so far, so a short reply leaves no gap. With full
    // replies a 70000-byte file is read at 0, 32768 and 65536.
    ra.offset = bytes.size();
    ra.count = 32768;
    if (rpc_nfs3_read_async(rpc, on_read, &ra, &w) != 0 || !run_until(rpc, w) || w.status != 0)
      return fail("read", w.status);
    bytes.insert(bytes.end(), w.data.begin(), w.data.end());
    // An empty reply also ends the loop, since without eof the same offset would be asked for
    // again without end.
    if (w.eof || w.data.empty()) break;
  }
  unsigned char md[32];
  unsigned int mdlen = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &mdlen, EVP_sha256(), nullptr);
  // This size counts the bytes read; it is not the size GETATTR reported.
  printf("size %zu\nsha256 ", bytes.size());
  for (unsigned i = 0; i < mdlen; i++) printf("%02x", md[i]);
  printf("\n");
  rpc_destroy_context(rpc);
  return 0;
}
