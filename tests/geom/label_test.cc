// The partition classes on disks: GUID tables, PC tables with their
// extended chains, BSD labels. Images come from Debian's partitioning
// tools where they can write the case (attached as memory disks) and are
// built here byte by byte for the cases they refuse to write; labels the
// kernel writes are read back by the same tools.

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "dev/md/md.h"
#include "geom/geom_bsd.h"
#include "geom/geom_ctl.h"
#include "geom/geom_disk.h"
#include "geom/geom_gpt.h"
#include "geom/geom_int.h"
#include "geom/geom_mbr.h"
#include "geom/geom_slice.h"
#include "geom/mirror/g_mirror.h"
#include "geom_fixture.h"
#include "sys/conf.h"
#include "sys/eventhandler.h"
#include "sys/kenv.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/sbuf.h"
#include "sys/systm.h"
#include "sys/tty.h"
#include "user_memory.h"

// The kernel environment's own forms (the C library has its own).
extern "C" int kern_setenv(const char *name, const char *value) __asm__("halvern_setenv");
extern "C" int kern_unsetenv(const char *name) __asm__("halvern_unsetenv");

extern struct g_class g_md_class;
extern struct g_class g_disk_class;

namespace {

using bytes = std::vector<unsigned char>;

// The class behind the tests' own readers, writers and holders. It has no taste method, so it
// attaches to nothing unless consume() makes it.
struct g_class user = test_class("LABELUSER");

// Stores the low byte first whatever the host's order: 0x1234 becomes 34 12. The caller keeps at +
// 1 inside the buffer, as operator[] does not check.
void put16(bytes &b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void put32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(bytes &b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
// Goes from the highest byte down, so that the byte at the lowest address ends up in the lowest
// bits: 01 02 followed by zeros gives 0x0201.
uint64_t get64(const bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[at + i];
  return v;
}

// A PC table entry: flag, type, first sector, sectors.
struct pc_entry {
  uint8_t flag, type;
  uint32_t start, size;
};
// Entry i goes to byte 446 + 16 * i of the sector at `at`, so the second entry's start is at 446 +
// 16 + 8 = 470. There is room for four, as a fifth would land on the signature at 510. The bytes
// of an entry that are not written here keep their old contents.
void put_pc_table(bytes &img, size_t at, std::initializer_list<pc_entry> entries) {
  size_t i = 0;
  for (const pc_entry &e : entries) {
    size_t p = at + 446 + 16 * i++;
    img[p] = e.flag;
    img[p + 4] = e.type;
    put32(img, p + 8, e.start);
    put32(img, p + 12, e.size);
  }
  img[at + 510] = 0x55;
  img[at + 511] = 0xaa;
}

// A GUID table: protective MBR, header at LBA 1, entries from LBA 2.
struct gpt_entry {
  uint32_t index;  // 0-based
  const char *type;  // text form
  uint64_t first, last;
};
// The first three fields are stored low byte first and the last eight bytes in the order of the
// text: 0fc63daf-8483-4772-8e79... becomes af 3d c6 0f 83 84 72 47 8e 79 and so on.
void put_uuid(bytes &b, size_t at, const char *text) {
  unsigned a, b1, c, d[8];
  sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b1, &c, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
         &d[6], &d[7]);
  put32(b, at, a);
  put16(b, at + 4, static_cast<uint16_t>(b1));
  put16(b, at + 6, static_cast<uint16_t>(c));
  for (int i = 0; i < 8; i++) b[at + 8 + i] = static_cast<unsigned char>(d[i]);
}
// The type decides the letter in a provider's name and the table index its number: entry 0 of
// kSliceType is expected as "s1", entry 2 of kLinuxType as "p3".
constexpr const char *kSliceType = "516e7cb4-6ecf-11d6-8ff8-00022d09712b";
constexpr const char *kLinuxType = "0fc63daf-8483-4772-8e79-3d69d8477de4";

// The defaults make a table that the class accepts; a case changes one field to see how the class
// takes it.
struct gpt_layout {
  uint32_t secsz = 512;
  uint32_t hdrsize = 92;
  uint32_t entries = 128;
  uint32_t entsz = 128;
  uint8_t mbr_type = 0xee;
  bool bad_crc = false;
};
// `sectors` counts sectors of l.secsz bytes. The table is written once, at the front, with no
// second copy at the end, and the header's CRC is the one checksum filled in.
bytes gpt_image(size_t sectors, const gpt_layout &l, const std::vector<gpt_entry> &ents) {
  bytes img(sectors * l.secsz, 0);
  put_pc_table(img, 0, {{0, l.mbr_type, 1, static_cast<uint32_t>(sectors - 1)}});
  size_t tbl = 2 * l.secsz;
  for (const gpt_entry &e : ents) {
    // The product is taken in size_t: index 2 with entries of 0x80000000 bytes is 4 GiB, which
    // would wrap to 0 in 32 bits and overwrite entry 0.
    size_t p = tbl + size_t{e.index} * l.entsz;
    if (p + 48 > img.size()) continue;  // an entry size the disk cannot hold
    put_uuid(img, p, e.type);
    put_uuid(img, p + 16, "01234567-89ab-cdef-0123-456789abcdef");
    put64(img, p + 32, e.first);
    put64(img, p + 40, e.last);
  }
  size_t h = l.secsz;
  memcpy(&img[h], "EFI PART", 8);
  put32(img, h + 8, 0x00010000);
  put32(img, h + 12, l.hdrsize);
  put64(img, h + 24, 1);
  put64(img, h + 72, 2);
  put32(img, h + 80, l.entries);
  put32(img, h + 84, l.entsz);
  // Computed while the CRC's own field at h + 16 is still zero, so it has to follow the other
  // header writes. The cap of 4096 bounds the read when a case claims a huge header.
  uint32_t crc = static_cast<uint32_t>(crc32(0, &img[h], std::min<uint32_t>(l.hdrsize, 4096)));
  put32(img, h + 16, l.bad_crc ? crc ^ 1 : crc);
  return img;
}

// A BSD label of the given entries {size, offset, fstype} in label sectors.
struct bsd_entry {
  uint32_t size, offset;
  uint8_t fstype;
};
// An entry's position gives its letter: the first is a, the third is c. Entries are 16 bytes from
// byte 148, so c's offset is at 152 + 32 = 184. An entry of size 0 is a letter not in use.
bytes bsd_label(uint32_t secsize, std::initializer_list<bsd_entry> parts) {
  bytes l(BSD_LABEL_SIZE, 0);
  put32(l, 0, DISKMAGIC);
  put32(l, 40, secsize);
  put32(l, 132, DISKMAGIC);
  put16(l, 138, static_cast<uint16_t>(parts.size()));
  size_t i = 0;
  for (const bsd_entry &p : parts) {
    put32(l, 148 + 16 * i, p.size);
    put32(l, 152 + 16 * i, p.offset);
    l[160 + 16 * i] = p.fstype;
    i++;
  }
  // The XOR of the 16-bit words up to the end of the last entry, taken while the field at 136 is
  // still zero. Once the sum is stored there, the same XOR over the label gives 0. For three
  // entries it covers 148 + 48 = 196 bytes.
  uint16_t sum = 0;
  for (size_t k = 0; k < 148 + 16 * parts.size(); k += 2) sum ^= static_cast<uint16_t>(l[k] | l[k + 1] << 8);
  put16(l, 136, sum);
  return l;
}

// Returns what the command wrote to its standard output. The exit status is dropped, so a caller
// judges by the text or by the file the tool left; an empty string also stands for a shell that
// did not start.
std::string sh(const std::string &cmd) {
  std::string out;
  FILE *f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}
bool have(const char *tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }
bytes read_file(const std::string &path) {
  // Opened at its end so that tellg() gives the size. A file that cannot be opened gives -1, which
  // becomes an empty vector.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  bytes b(static_cast<size_t>(std::max<std::streamoff>(f.tellg(), 0)));
  f.seekg(0);
  f.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}
void write_file(const std::string &path, const bytes &b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

class LabelTest : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    static bool once;
    if (!once) {
      once = true;
      ASSERT_EQ(load_shared(&g_md_class), 0);
      ASSERT_EQ(load(&user), 0);
    }
    // Unloading clears a class's taste method: each test loads the class
    // records as they were built.
    static std::map<struct g_class *, struct g_class> pristine;
    for (struct g_class *mp : classes_) {
      // The first test to meet a class saves its record before load() changes it, and later tests
      // copy it back. The copy also overwrites the class's list of geoms, so it relies on
      // TearDown() having unloaded the class.
      if (!pristine.count(mp)) pristine[mp] = *mp;
      *mp = pristine[mp];
      ASSERT_EQ(load(mp), 0);
    }
    char tmpl[] = "/tmp/h_label_XXXXXX";
    dir_ = mkdtemp(tmpl);
    take_kout();
  }
  void TearDown() override {
    // Memory disks are detached and test disks withered before the unloading, so that the classes
    // have let go of their geoms by then and unload() can succeed.
    for (uint32_t u : units_) {
      md_ioctl m = {};
      m.md_unit = u;
      EXPECT_EQ(mdctl(MDIOCDETACH, &m), 0);
    }
    cleanup();
    for (struct g_class *mp : classes_) EXPECT_EQ(unload(mp), 0);
    system(("rm -rf " + dir_).c_str());
    cleanup();  // switches threads: the user address space must still be there
    umem_.reset();
    // Goes past GeomTest::TearDown(), whose cleanup() has been done above while the user memory
    // was still there.
    KernelThreads::TearDown();
  }
  int mdctl(u_long cmd, md_ioctl *m) {
    // Calls the control device's ioctl entry directly, as the main thread. The run_all() after it
    // lets the events of an attach or detach finish before the caller looks.
    int error = status_dev->si_devsw->d_ioctl(status_dev, cmd, reinterpret_cast<caddr_t>(m), 0, &main_.td);
    run_all();
    return error;
  }
  // A test disk holding the image, offered to the classes.
  test_disk *disk(const char *name, const bytes &img, u_int secsz = 512) {
    disks_.push_back(std::make_unique<test_disk>());
    test_disk *d = disks_.back().get();
    // A copy: what the kernel writes later shows in d->data and not in the caller's image.
    d->data = img;
    topo([&] {
      d->gp = g_new_geomf(&test_disk_class, "%s", name);
      d->gp->softc = d;
      d->pp = g_new_providerf(d->gp, "%s", name);
      d->pp->mediasize = static_cast<off_t>(img.size());
      d->pp->sectorsize = secsz;
      // topo() returns when the threads sleep again, so the loaded classes have tasted the disk by
      // the time disk() returns.
      g_error_provider(d->pp, 0);
    });
    return d;
  }
  // A memory disk with the image written onto it; closing the writer makes
  // the classes taste it.
  std::string md(const bytes &img, u_int secsz = 512) {
    md_ioctl m = {};
    m.md_type = MD_MALLOC;
    m.md_mediasize = static_cast<int64_t>(img.size());
    m.md_sectorsize = secsz;
    // The kernel picks the unit and returns it in md_unit, which names the provider and is kept
    // for the detach in TearDown().
    m.md_options = MD_AUTOUNIT;
    EXPECT_EQ(mdctl(MDIOCATTACH, &m), 0);
    units_.push_back(m.md_unit);
    std::string name = "md" + std::to_string(m.md_unit);
    struct g_consumer *cp = consume(&user, g_provider_by_name(name.c_str()), "writer");
    topo([&] { EXPECT_EQ(g_access(cp, 0, 1, 0), 0); });
    // io() takes a buffer it may write to, so the const image is copied.
    bytes copy = img;
    EXPECT_EQ(io(cp, BIO_WRITE, 0, static_cast<off_t>(copy.size()), copy.data()), 0);
    // The taste at attachment came before the image was on the disk; this close after writing
    // brings the one that sees it.
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
    return name;
  }
  // The providers of a class's geoms, by name: offset of the slice on the
  // provider below and media size.
  struct slice {
    off_t offset, size;
  };
  // Reads softc as a g_slicer, so it suits the partition classes and not the mirror. pp->index
  // picks the slice that belongs to a provider. Withering geoms are passed over, as their
  // providers are on the way out.
  std::map<std::string, slice> providers(struct g_class *mp) {
    std::map<std::string, slice> out;
    topo([&] {
      for (struct g_geom *gp : iterate(mp->geom)) {
        if (gp->flags & G_GEOM_WITHER) continue;
        auto *gsp = static_cast<struct g_slicer *>(gp->softc);
        for (struct g_provider *pp : iterate(gp->provider))
          out[pp->name] = {gsp->slices[pp->index].offset, pp->mediasize};
      }
    });
    return out;
  }
  // The names come in the map's text order with one space between them, for example "bl0a bl0c";
  // no provider gives an empty string.
  std::string names(struct g_class *mp) {
    std::string s;
    for (auto &[n, sl] : providers(mp)) s += (s.empty() ? "" : " ") + n;
    return s;
  }
  // Reads a provider whole through a consumer of its own.
  bytes read_all(const char *name) {
    // The name is looked up before anything is attached, and a missing provider gives an empty
    // vector.
    struct g_provider *pp = g_provider_by_name(name);
    if (pp == nullptr) return {};
    struct g_consumer *cp = consume(&user, pp, "reader");
    topo([&] { EXPECT_EQ(g_access(cp, 1, 0, 0), 0); });
    bytes b(static_cast<size_t>(pp->mediasize));
    EXPECT_EQ(io(cp, BIO_READ, 0, pp->mediasize, b.data()), 0);
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
    return b;
  }

 public:
  // A verb's parameter, held by the kernel.
  struct param {
    std::string name;
    bytes value;
    u_int flag;
  };
 protected:
  static param ascii(const char *name, const char *v) {
    // The length counts the terminating NUL: "gm0" is sent as 4 bytes.
    return {name, bytes(v, v + strlen(v) + 1), GCTL_PARAM_RD | GCTL_PARAM_ASCII};
  }
  static param data(const char *name, const bytes &v, u_int flag = GCTL_PARAM_RD) { return {name, v, flag}; }
  // Runs a verb of a class with kernel-held parameters; the error text.
  // The request and its parameters are laid out in the test thread's user
  // memory as the tools lay them out, and sent through the ioctl of
  // "geom.ctl"; parameters the class changed come back into `params`.
  std::string verb(struct g_class *mp, const char *v, std::vector<param> params, int *nerror = nullptr) {
    // Made once per test and tied to the main thread, which is the thread that the ioctl is called
    // for.
    if (umem_ == nullptr) umem_ = std::make_unique<user_memory>(kUserMemory, 0x10000000, &main_.td);
    // The first 4096 bytes hold the error text and the parameters start after them. Clearing them
    // keeps the text of an earlier verb from being taken for this one's.
    memset(umem_->bytes(), 0, 4096);
    uint32_t heap = 4096;
    // Hands out user memory from the front: it copies the bytes, returns their user address and
    // moves on to the next multiple of 8. A 13-byte value at 4096 leaves the heap at 4112.
    auto put = [&](const void *p, size_t n) {
      memcpy(umem_->bytes() + heap, p, n);
      uint32_t at = umem_->base() + heap;
      heap += static_cast<uint32_t>((n + 7) & ~size_t{7});
      return at;
    };
    struct arg {
      // Addresses are 32-bit user addresses here, so the record holds uint32_t where a host
      // structure would hold pointers.
      uint32_t nlen, name, reserved[2], flag;
      int32_t len;
      uint32_t value, kvalue;
    };
    // The class and the verb come first, so the caller's parameter i is all[i + 2]; the copying
    // back below depends on that shift.
    std::vector<param> all = {ascii("class", mp->name), ascii("verb", v)};
    all.insert(all.end(), params.begin(), params.end());
    std::vector<arg> args;
    std::vector<uint32_t> values;
    for (const param &p : all) {
      arg a = {};
      a.nlen = static_cast<uint32_t>(p.name.size() + 1);
      a.name = put(p.name.c_str(), a.nlen);
      a.flag = p.flag;
      a.len = static_cast<int32_t>(p.value.size());
      a.value = put(p.value.data(), p.value.size());
      values.push_back(a.value);
      args.push_back(a);
    }
    struct {
      uint32_t version, r1, narg, arg, lerror, error, r2;
      int32_t nerror;
      uint32_t serror;
    } req = {};
    req.version = GCTL_VERSION;
    req.narg = static_cast<uint32_t>(args.size());
    // The records are written after the names and values, because they hold the addresses that
    // put() returned for them.
    req.arg = put(args.data(), args.size() * sizeof(arg));
    req.lerror = 1024;
    req.error = umem_->base();
    // The request itself is passed in host memory; the argument records, the values and the error
    // text it points to are in user memory.
    int error = g_ctl_ioctl(nullptr, 0x80244702, reinterpret_cast<caddr_t>(&req), 0, &main_.td);
    run_all();
    // This is the ioctl's own result and not the request's nerror field. A verb can leave an error
    // text while the ioctl returns 0.
    if (nerror != nullptr) *nerror = error;
    // Starts at 2 to skip the class and the verb, and copies each value back at its old length,
    // changed or not.
    for (size_t i = 2; i < all.size(); i++)
      memcpy(params[i - 2].value.data(), umem_->bytes() + (values[i] - umem_->base()), params[i - 2].value.size());
    last_params_ = std::move(params);
    // The text is cut at 1024 bytes, the length given in lerror, even if no NUL is found.
    return std::string(reinterpret_cast<char *>(umem_->bytes()), strnlen(reinterpret_cast<char *>(umem_->bytes()), 1024));
  }
  // A consumer opened on a provider, for tests that hold partitions open.
  struct g_consumer *open(const char *name, int r, int w, int e) {
    struct g_consumer *cp = consume(&user, g_provider_by_name(name), "holder");
    topo([&] { EXPECT_EQ(g_access(cp, r, w, e), 0); });
    return cp;
  }
  void close(struct g_consumer *cp) {
    // A null consumer is accepted, since open_mirror() returns one when the device is not there.
    if (cp != nullptr) topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  }
  int ioctl(const char *name, u_long cmd, void *data, int fflag) {
    struct g_provider *pp = g_provider_by_name(name);
    // Calls the geom's ioctl method on the test thread, with no device node between. fflag takes
    // the place of the open mode that a class checks, and the provider must exist.
    int error = pp->geom->ioctl(pp, cmd, data, fflag, &main_.td);
    run_all();
    return error;
  }

  static constexpr uint32_t kUserMemory = 64 * 1024;
  std::unique_ptr<user_memory> umem_;  // made by the first verb
  // The classes that SetUp() loads and TearDown() unloads. A fixture for another class replaces
  // the list in its constructor, before SetUp() reads it.
  std::vector<struct g_class *> classes_ = {&g_mbr_class, &g_mbrext_class, &g_bsd_class, &g_gpt_class};
  std::vector<uint32_t> units_;
  // The parameters of the last verb as the kernel left them, in the caller's order, without the
  // class and the verb.
  std::vector<param> last_params_;
  std::string dir_;
};

// The storage tree as XML.
std::string confxml() {
  // The buffer grows as the event thread writes the tree into it. The text is copied into the
  // string before sbuf_delete() frees it.
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  EXPECT_EQ(g_waitfor_event(g_confxml, sb, M_WAITOK, nullptr), 0);
  sbuf_finish(sb);
  std::string s = sbuf_data(sb);
  sbuf_delete(sb);
  return s;
}

class geom_gpt : public LabelTest {};
class geom_mbr : public LabelTest {};
class geom_bsd : public LabelTest {};

TEST_F(geom_gpt, SgdiskImageOnAMemoryDisk) {
  if (!have("sgdisk")) GTEST_SKIP() << "sgdisk (Debian's gdisk) is not installed";
  std::string img = dir_ + "/gpt.img";
  write_file(img, bytes(1 << 20, 0));
  // Entry 2 is left out, which shows that the number in a name follows the table index and not the
  // count. Both ends are inclusive: 40 to 839 is 800 sectors.
  sh("sgdisk -n 1:40:839 -t 1:" + std::string(kSliceType) + " -n 3:840:1639 -t 3:8300 " + img +
     " >/dev/null 2>&1");
  bytes image = read_file(img);
  // Fills from the first partition up to the last 34 sectors, so the tables at both ends survive.
  // i * 7 repeats every 256 bytes; adding the sector number makes neighbouring sectors differ, so
  // a shift by whole sectors would show.
  for (size_t i = 40 * 512; i < image.size() - 34 * 512; i++) image[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  std::string md0 = md(image);
  auto got = providers(&g_gpt_class);
  ASSERT_EQ(got.size(), 2u) << names(&g_gpt_class);
  ASSERT_TRUE(got.count(md0 + "s1"));
  ASSERT_TRUE(got.count(md0 + "p3"));
  EXPECT_EQ(got[md0 + "s1"].offset, 40 * 512);
  EXPECT_EQ(got[md0 + "s1"].size, (839 - 40 + 1) * 512);
  EXPECT_EQ(got[md0 + "p3"].offset, 840 * 512);
  EXPECT_EQ(got[md0 + "p3"].size, (1639 - 840 + 1) * 512);
  for (const char *p : {"s1", "p3"}) {
    bytes b = read_all((md0 + p).c_str());
    off_t off = got[md0 + p].offset;
    EXPECT_TRUE(std::equal(b.begin(), b.end(), image.begin() + off)) << p;
  }
  // The dump names the partition types.
  std::string line;
  // The dump method is called straight on the slices' geom, under the topology lock, with a null
  // indent for the one-line text form.
  topo([&] {
    struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
    for (const char *p : {"s1", "p3"}) {
      struct g_provider *pp = g_provider_by_name((md0 + p).c_str());
      pp->geom->dumpconf(sb, nullptr, pp->geom, nullptr, pp);
      sbuf_cat(sb, "|");
    }
    sbuf_finish(sb);
    line = sbuf_data(sb);
    sbuf_delete(sb);
  });
  // The i values are table indexes from 0, so p3 has 2. The o values are byte offsets: 40 * 512 =
  // 20480 and 840 * 512 = 430080.
  EXPECT_EQ(line, std::string(" i 0 o 20480 ty ") + kSliceType + "| i 2 o 430080 ty " + kLinuxType + "|");
}

TEST_F(geom_gpt, CraftedTables) {
  // The last sector is inclusive: 34 to 41 is 8 sectors and 50 to 99 is 50, the sizes that the
  // cases expect.
  std::vector<gpt_entry> two = {{0, kSliceType, 34, 41}, {2, kLinuxType, 50, 99}};
  std::vector<gpt_entry> many;
  // One-sector partitions at 300 + index. The case of 200 entries expects the first 128 of them,
  // the last being index 127 at sector 427, named gd0p128.
  for (uint32_t i = 0; i < 200; i++) many.push_back({i, kLinuxType, 300 + i, 300 + i});
  // A wrong entry size or header size makes the class refuse the table, while too large an entry
  // count does not: 0xffffffff entries still give the two partitions. An entry that ends before it
  // starts is left out and the others are kept.
  struct {
    const char *what;
    gpt_layout layout;
    std::vector<gpt_entry> ents;
    size_t providers;
    const char *name;  // one provider looked at
    off_t offset, size;
  } cases[] = {
      {"two entries", {}, two, 2, "gd0p3", 50 * 512, 50 * 512},
      {"4096-byte sectors", {.secsz = 4096}, two, 2, "gd0p3", 50 * 4096, 50 * 4096},
      {"protective entry beside type 0x83", {.mbr_type = 0x83}, two, 0, nullptr, 0, 0},
      {"bad header CRC", {.bad_crc = true}, two, 0, nullptr, 0, 0},
      {"header of 91 bytes", {.hdrsize = 91}, two, 0, nullptr, 0, 0},
      {"header larger than its sector", {.hdrsize = 513}, two, 0, nullptr, 0, 0},
      {"entries of 64 bytes", {.entsz = 64}, two, 0, nullptr, 0, 0},
      {"200 entries", {.entries = 200}, many, 128, "gd0p128", 427 * 512, 512},
      {"four thousand million entries", {.entries = 0xffffffffu}, two, 2, "gd0s1", 34 * 512, 8 * 512},
      {"entries of 2 GiB", {.entsz = 0x80000000u}, two, 0, nullptr, 0, 0},
      {"an entry that ends before it starts", {}, {{0, kSliceType, 40, 39}, {2, kLinuxType, 50, 99}}, 1, "gd0p3",
       50 * 512, 50 * 512},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both choices make a 512 KiB disk: 1024 * 512 = 128 * 4096.
    size_t sectors = c.layout.secsz == 512 ? 1024 : 128;
    test_disk *d = disk("gd0", gpt_image(sectors, c.layout, c.ents), c.layout.secsz);
    auto got = providers(&g_gpt_class);
    EXPECT_EQ(got.size(), c.providers) << ::testing::PrintToString(d->log);
    if (c.name != nullptr) {
      ASSERT_TRUE(got.count(c.name));
      EXPECT_EQ(got[c.name].offset, c.offset);
      EXPECT_EQ(got[c.name].size, c.size);
    }
    if (c.layout.secsz == 4096) EXPECT_EQ(d->log.at(0), "R 0 8192");  // header in the second 4096-byte sector
    // The next case makes "gd0" again, so this one has to be gone.
    cleanup();
  }
}

TEST_F(geom_mbr, SfdiskImageWithLogicalDrives) {
  if (!have("sfdisk")) GTEST_SKIP() << "sfdisk (Debian's fdisk) is not installed";
  std::string img = dir_ + "/mbr.img";
  write_file(img, bytes(2 << 20, 0));
  // One plain partition, one extended partition and three logical ones inside it. The kernel's
  // names are expected to carry the numbers that sfdisk gives them.
  sh("printf 'label: dos\\nstart=63, size=500, type=83\\nstart=600, size=3000, type=5\\n"
     "start=700, size=200, type=83\\nstart=1000, size=300, type=83\\nstart=1400, size=100, type=82\\n' | "
     "sfdisk -q " + img + " >/dev/null 2>&1");
  // Where sfdisk says each partition is.
  std::string json = sh("sfdisk --json " + img);
  std::map<int, slice> want;
  // A small parser for this one layout: it steps from one "node" key to the next and takes the
  // first "start" and "size" after each. The partition number follows the image's name, whose
  // "mbr.img" is 7 characters long.
  for (size_t at = json.find("\"node\""); at != std::string::npos; at = json.find("\"node\"", at + 1)) {
    size_t num = json.find("mbr.img", at) + 7;
    int n = atoi(json.c_str() + num);
    off_t start = atoll(json.c_str() + json.find("\"start\":", at) + 8);
    off_t size = atoll(json.c_str() + json.find("\"size\":", at) + 7);
    want[n] = {start * 512, size * 512};
  }
  ASSERT_EQ(want.size(), 5u) << json;
  bytes image = read_file(img);
  for (size_t i = 63 * 512; i < image.size(); i++)
    if (i % 512 < 440) image[i] = static_cast<unsigned char>(i * 13 + (i >> 9));  // keeps the boot records
  std::string md0 = md(image);
  std::map<std::string, slice> got = providers(&g_mbr_class);
  // Slices of the extended class are counted from the start of partition 2, so that start is added
  // to compare them with sfdisk's. A logical partition at sector 700 inside an extended one at 600
  // is reported at 100 sectors.
  for (auto &[n, s] : providers(&g_mbrext_class)) got[n] = {s.offset + want[2].offset, s.size};
  EXPECT_EQ(got.size(), 5u);
  for (auto &[n, s] : want) {
    std::string name = md0 + "s" + std::to_string(n);
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name));
    EXPECT_EQ(got[name].offset, s.offset);
    EXPECT_EQ(got[name].size, n == 2 ? s.size : s.size);
    bytes b = read_all(name.c_str());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), image.begin() + s.offset));
  }
}

TEST_F(geom_mbr, CraftedTables) {
  auto table = [](std::initializer_list<pc_entry> e) {
    bytes img(1 << 20, 0);
    put_pc_table(img, 0, e);
    return img;
  };
  bytes no_sig = table({{0, 0x83, 63, 100}});
  // Spoils the second of the two signature bytes and leaves the rest of the table valid.
  no_sig[511] = 0;
  bytes bogus(1 << 20, 0), bogus_fixed;
  // This table's single entry is the fourth, at 446 + 48 = 494, and both forms of it are expected
  // to give no partitions although the signature is right.
  const unsigned char fourth[16] = {0x80, 0x00, 0x01, 0x00, 0xA5, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x50, 0xC3, 0, 0};
  memcpy(&bogus[446 + 48], fourth, 16);
  bogus[510] = 0x55;
  bogus[511] = 0xaa;
  bogus_fixed = bogus;
  bogus_fixed[446 + 48 + 5] = 0xFE;
  // Extended chains: records at 0, 100 and 300 sectors into s2 (at 1000).
  auto chain = [&](uint32_t last_link) {
    // Two kinds of start meet in a chain. A record's first entry counts from the record itself,
    // while its link counts from the start of the extended partition. The link 100 in the record
    // at 1000 leads to 1100, whose partition at 10 is therefore 110 sectors into s2.
    bytes img = table({{0, 0x83, 63, 100}, {0, 5, 1000, 1000}});
    put_pc_table(img, 1000 * 512, {{0, 0x83, 10, 20}, {0, 5, 100, 300}});
    put_pc_table(img, 1100 * 512, {{0, 0x07, 10, 30}, {0, 15, 300, 100}});
    // A last_link of 0 gives the second entry type 0, which ends the chain.
    put_pc_table(img, 1300 * 512, {{0, 0x0b, 10, 40}, {0, last_link != 0 ? uint8_t{5} : uint8_t{0}, last_link, 10}});
    return img;
  };
  // Forty records two sectors apart, each with a partition of one sector and a link to the next.
  // The class is expected to stop after 32, so the highest number is 5 + 31 = 36.
  bytes long_chain = table({{0, 5, 100, 1800}});
  for (uint32_t k = 0; k < 40; k++)
    put_pc_table(long_chain, (100 + 2 * k) * 512, {{0, 0x83, 1, 1}, {0, 5, 2 * (k + 1), 2}});
  struct {
    const char *what;
    bytes img;
    u_int secsz;
    const char *names;
  } cases[] = {
      {"0x55 0x00 signature", no_sig, 512, ""},
      {"flag 0x01", table({{0x01, 0x83, 63, 100}, {0x80, 0x83, 200, 100}}), 512, "pc0s2"},
      {"protective entry 0xEE", table({{0, 0xee, 1, 2000}}), 512, ""},
      {"historical table", bogus, 512, ""},
      {"historical table with FE", bogus_fixed, 512, ""},
      {"three chained records", chain(0), 512, "pc0s1 pc0s2 pc0s5 pc0s6 pc0s7"},
      {"a chain that loops to its start", chain(0 + 0), 512, "pc0s1 pc0s2 pc0s5 pc0s6 pc0s7"},
      {"a chain that loops to its second record", chain(100), 512, "pc0s1 pc0s2 pc0s5 pc0s6 pc0s7"},
      {"an extended partition on 4096-byte sectors", chain(0), 4096, "pc0s1 pc0s2"},
  };
  // The looping chains: the last link points back to a record visited.
  cases[6].img = chain(0);
  // chain() takes 0 to mean no link, so a link back to the first record has to be written here,
  // with type 5 and start 0.
  put_pc_table(cases[6].img, 1300 * 512, {{0, 0x0b, 10, 40}, {0, 5, 0, 10}});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    disk("pc0", c.img, c.secsz);
    // The names of both classes are joined in the order that the cases list them, plain partitions
    // first.
    std::string got = names(&g_mbr_class);
    std::string ext = names(&g_mbrext_class);
    if (!ext.empty()) got += " " + ext;
    EXPECT_EQ(got, c.names);
    cleanup();
  }
  {
    SCOPED_TRACE("offsets of logical partitions and 4096-byte sectors");
    disk("pc0", chain(0));
    auto ext = providers(&g_mbrext_class);
    EXPECT_EQ(ext["pc0s5"].offset, 10 * 512);
    EXPECT_EQ(ext["pc0s6"].offset, (100 + 10) * 512);
    EXPECT_EQ(ext["pc0s7"].size, 40 * 512);
    cleanup();
    // The table counts in the provider's own sectors, so start 2 on this disk is byte 8192 and not
    // 1024.
    disk("pc0", table({{0, 0x83, 2, 10}}), 4096);
    auto got = providers(&g_mbr_class);
    EXPECT_EQ(got["pc0s1"].offset, 2 * 4096);
    EXPECT_EQ(got["pc0s1"].size, 10 * 4096);
    cleanup();
  }
  {
    SCOPED_TRACE("a chain of 40 records");
    disk("pc0", long_chain);
    EXPECT_EQ(providers(&g_mbrext_class).size(), 32u);
    EXPECT_TRUE(providers(&g_mbrext_class).count("pc0s36"));
  }
}

TEST_F(geom_mbr, WriteVerbAndIoctl) {
  bytes img(1 << 20, 0);
  put_pc_table(img, 0, {{0, 0x83, 63, 100}, {0, 0x83, 200, 100}});
  test_disk *d = disk("pc1", img);
  struct g_geom *gp = g_provider_by_name("pc1s1")->geom;
  (void)gp;
  // 1000 bytes are refused for their length, where 512 and 1024 are accepted further down.
  EXPECT_EQ(verb(&g_mbr_class, "write MBR", {ascii("geom", "pc1"), data("data", bytes(1000, 0))}),
            "Wrong request length");
  EXPECT_EQ(verb(&g_mbr_class, "erase", {ascii("geom", "pc1")}), "Unknown verb");
  // A table that moves the open s1.
  struct g_consumer *held = open("pc1s1", 1, 0, 0);
  // s1 starts at sector 63 on the disk and at 64 here. It is held open, so this table must be
  // refused as a whole.
  bytes moved(512, 0);
  put_pc_table(moved, 0, {{0, 0x83, 64, 100}, {0, 0x83, 300, 50}});
  int nerror = 0;
  EXPECT_EQ(verb(&g_mbr_class, "write MBR", {ascii("geom", "pc1"), data("data", moved)}, &nerror),
            "conflict with open slices");
  // The second text does not replace the first; the ioctl itself succeeds.
  EXPECT_EQ(nerror, 0);
  // Nothing reached the disk, and s2 keeps its old place although nobody held it: one open slice
  // in the way stops the whole change.
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 512, d->data.begin()));
  EXPECT_EQ(providers(&g_mbr_class)["pc1s2"].offset, 200 * 512);
  // The ioctl: EPERM without write access, EBUSY for the same move.
  EXPECT_EQ(ioctl("pc1s2", DIOCSMBR, moved.data(), FREAD), EPERM);
  EXPECT_EQ(ioctl("pc1s2", DIOCSMBR, moved.data(), FREAD | FWRITE), EBUSY);
  // One that grows s1 in place, with 1024 bytes of boot code and table.
  bytes grown(1024, 0x5a);
  // The open s1 keeps its start of 63 and grows from 100 to 120 sectors, which is allowed. s2
  // moves from 200 to 400, which is allowed because it is not open.
  put_pc_table(grown, 0, {{0x80, 0x83, 63, 120}, {0, 0x07, 400, 30}});
  EXPECT_EQ(verb(&g_mbr_class, "write MBR", {ascii("geom", "pc1"), data("data", grown)}), "");
  close(held);
  // The comparison covers the second sector too, so more than the table itself was written.
  EXPECT_TRUE(std::equal(grown.begin(), grown.end(), d->data.begin()));
  auto got = providers(&g_mbr_class);
  EXPECT_EQ(got["pc1s1"].size, 120 * 512);
  EXPECT_EQ(got["pc1s2"].offset, 400 * 512);
  // The ioctl replaces the table at once.
  bytes third(512, 0);
  put_pc_table(third, 0, {{0, 0x83, 63, 120}, {0, 0x0c, 500, 60}});
  EXPECT_EQ(ioctl("pc1s1", DIOCSMBR, third.data(), FREAD | FWRITE), 0);
  EXPECT_EQ(providers(&g_mbr_class)["pc1s2"].offset, 500 * 512);
  EXPECT_TRUE(std::equal(third.begin(), third.end(), d->data.begin()));
  // Returns without marking the test as skipped, since the kernel's side has been checked by now.
  if (!have("sfdisk")) return;
  std::string img_path = dir_ + "/w.img";
  write_file(img_path, d->data);
  std::string dump = sh("sfdisk --dump " + img_path);
  EXPECT_NE(dump.find("start=          63, size=         120, type=83"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=         500, size=          60, type=c"), std::string::npos) << dump;
}

TEST_F(geom_mbr, AnswersTypeAndOffset) {
  bytes img(1 << 20, 0);
  put_pc_table(img, 0, {{0, 0x83, 63, 100}, {0, 0xa5, 200, 100}});
  disk("pc2", img);
  struct g_consumer *cp = consume(&user, g_provider_by_name("pc2s2"), "asker");
  topo([&] { EXPECT_EQ(g_access(cp, 1, 0, 0), 0); });
  // The type is answered as an int and the offset as an off_t. The variables need those sizes,
  // because g_getattr() compares the lengths.
  int type = 0;
  off_t offset = 0;
  EXPECT_EQ(g_getattr("MBR::type", cp, &type), 0);
  EXPECT_EQ(g_getattr("MBR::offset", cp, &offset), 0);
  EXPECT_EQ(type, 0xa5);
  EXPECT_EQ(offset, 200 * 512);
  topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
}

TEST_F(geom_bsd, FdiskNestedLabel) {
  if (!have("fdisk") || !have("sfdisk")) GTEST_SKIP() << "fdisk (Debian's fdisk) is not installed";
  std::string img = dir_ + "/bsd.img";
  write_file(img, bytes(8 << 20, 0));  // fdisk's label wants a whole cylinder
  sh("printf 'label: dos\\nstart=63, size=6000, type=a5\\n' | sfdisk -q " + img + " >/dev/null 2>&1");
  // The answers drive fdisk's own label menu: it adds a and b, deletes d and writes, which leaves
  // a, b and c.
  sh("printf 'b\\ny\\nn\\na\\n\\n+1M\\nn\\nb\\n2200\\n+500K\\nd\\nd\\nw\\n' | fdisk " + img + " >/dev/null 2>&1");
  bytes image = read_file(img);
  // The slice starts at sector 63 and its label is in the sector after, so the pattern starts at
  // 65 to keep both.
  for (size_t i = 65 * 512; i < image.size(); i++) image[i] = static_cast<unsigned char>(i * 5 + (i >> 9));
  std::string md0 = md(image);
  std::string out = take_kout();
  // No warning is expected: the label counts sectors from the start of the disk, and its partition
  // c agrees with where the slice begins.
  EXPECT_EQ(out.find("rawoffset"), std::string::npos) << out;
  auto got = providers(&g_bsd_class);
  EXPECT_EQ(names(&g_bsd_class), md0 + "s1a " + md0 + "s1b " + md0 + "s1c");
  EXPECT_EQ(got[md0 + "s1a"].offset, 0);
  // The label says 2200 from the start of the disk; the provider counts from the start of the
  // slice, so 2200 - 63 = 2137 sectors remain.
  EXPECT_EQ(got[md0 + "s1b"].offset, (2200 - 63) * 512);
  EXPECT_EQ(got[md0 + "s1c"].size, 6000 * 512);
  for (const char *p : {"a", "b", "c"}) {
    std::string name = md0 + "s1" + p;
    bytes b = read_all(name.c_str());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), image.begin() + 63 * 512 + got[name].offset)) << name;
  }
}

TEST_F(geom_bsd, WhereLabelsAreFoundAndPlaced) {
  auto on_disk = [](size_t size, size_t at, const bytes &label) {
    bytes img(size, 0);
    std::copy(label.begin(), label.end(), img.begin() + static_cast<long>(at));
    return img;
  };
  // Written for a slice at sector 63: c starts there, so a at 63 lands at offset 0 of the slice
  // and b at 200 lands at 137 sectors.
  bytes good = bsd_label(512, {{100, 63, 7}, {50, 200, 1}, {1000, 63, 0}});
  bytes magic2 = good;
  // Bytes 132 and 136 are both the low halves of their words. Flipping the same bit in each leaves
  // the XOR as it was, so the second magic is the one thing wrong.
  magic2[132] ^= 1;
  magic2[136] ^= 1;  // checksum still cancels out
  bytes sum = good;
  // One bit in the size of partition a, with nothing to balance it, so the XOR over the label is
  // no longer 0.
  sum[150] ^= 1;
  // Partition a starts at 10, before c at 63, so taking c's start off would give a negative
  // offset. The offsets are expected to be used as written, with a at 10 * 512.
  bytes below_c = bsd_label(512, {{100, 10, 7}, {0, 0, 0}, {1000, 63, 0}});
  auto in_slice = [&](uint8_t type, const bytes &label) {
    bytes img(1 << 20, 0);
    put_pc_table(img, 0, {{0, type, 63, 1200}});
    // The label goes into the second sector of the slice, at sector 64 of the disk.
    std::copy(label.begin(), label.end(), img.begin() + 63 * 512 + 512);
    return img;
  };
  struct {
    const char *what;
    bytes img;
    u_int secsz;
    const char *names;
    const char *out;     // expected in the kernel's output, or empty for none
    off_t a_offset;      // of partition a on the provider below
  } cases[] = {
      {"2048-byte sectors, label at 512", on_disk(1 << 20, 512, bsd_label(2048, {{10, 1, 7}, {0, 0, 0}, {100, 0, 0}})),
       2048, "bl0a bl0c", "", 2048},
      {"label at 64", on_disk(1 << 20, 64, bsd_label(512, {{10, 16, 7}, {0, 0, 0}, {100, 0, 0}})), 512,
       "bl0a bl0c", "", 16 * 512},
      {"wrong second magic", on_disk(1 << 20, 512, magic2), 512, "", "", 0},
      {"checksum that does not cancel", on_disk(1 << 20, 512, sum), 512, "", "", 0},
      {"in a slice of type 165", in_slice(0xa5, good), 512, "bl0s1a bl0s1b bl0s1c", "", 0},
      {"in a slice of type 6", in_slice(0x06, good), 512, "", "", 0},
      {"rawoffset expected 0, found 63", on_disk(1 << 20, 512, good), 512, "bl0a bl0b bl0c",
       "WARNING: Expected rawoffset 0, found 63\n", 0},
      {"partition a below c", in_slice(0xa5, below_c), 512, "bl0s1a bl0s1c", "", 10 * 512},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    take_kout();
    disk("bl0", c.img, c.secsz);
    std::string out = take_kout();
    EXPECT_EQ(names(&g_bsd_class), c.names);
    if (*c.out != '\0')
      EXPECT_NE(out.find(c.out), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("rawoffset"), std::string::npos) << out;
    auto got = providers(&g_bsd_class);
    // The map is sorted by name, so its first element is partition a when the label was accepted.
    if (!got.empty()) EXPECT_EQ(got.begin()->second.offset, c.a_offset);
    if (strcmp(c.what, "in a slice of type 165") == 0) {
      EXPECT_EQ(got["bl0s1b"].offset, (200 - 63) * 512);
      // Partition c shows the same label: tasted, not attached again.
      topo([&] { EXPECT_EQ(g_bsd_class.taste(&g_bsd_class, g_provider_by_name("bl0s1c"), 0), nullptr); });
      EXPECT_EQ(names(&g_bsd_class), c.names);
    }
    if (strcmp(c.what, "in a slice of type 6") == 0) {
      // Insisting finds it.
      topo([&] { EXPECT_NE(g_bsd_class.taste(&g_bsd_class, g_provider_by_name("bl0s1"), 1), nullptr); });
      EXPECT_EQ(names(&g_bsd_class), "bl0s1a bl0s1b bl0s1c");
    }
    cleanup();
  }
}

TEST_F(geom_bsd, WritingLabels) {
  bytes img(1 << 20, 0);
  // Partition c covers the whole disk: 2048 sectors of 512 bytes are 1 MiB.
  bytes label = bsd_label(512, {{100, 16, 7}, {50, 200, 1}, {2048, 0, 0}});
  std::copy(label.begin(), label.end(), img.begin() + 64);
  // Bytes of the boot area before the label, set to nonzero values so that the sum checked below
  // has something to count.
  for (int i = 0; i < 64; i++) img[i] = static_cast<unsigned char>(i + 1);
  test_disk *d = disk("wl0", img);
  ASSERT_EQ(names(&g_bsd_class), "wl0a wl0b wl0c");
  // The verb, growing b and adding d.
  bytes next = bsd_label(512, {{100, 16, 7}, {80, 200, 1}, {2048, 0, 0}, {40, 400, 9}});
  EXPECT_EQ(verb(&g_bsd_class, "write label", {ascii("geom", "wl0"), data("label", next)}), "");
  EXPECT_EQ(names(&g_bsd_class), "wl0a wl0b wl0c wl0d");
  EXPECT_EQ(providers(&g_bsd_class)["wl0b"].size, 80 * 512);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), d->data.begin() + 64));
  uint64_t want = 0;
  // Writing a label also updates the boot block's own sum: the 63 little-endian words before byte
  // 504 are added, wrapping at 64 bits, and the result is stored at 504.
  for (int i = 0; i < 504; i += 8) want += get64(d->data, static_cast<size_t>(i));
  EXPECT_EQ(get64(d->data, 504), want);
  // A label that shrinks the open a is refused; nothing is written.
  struct g_consumer *held = open("wl0a", 1, 0, 0);
  // Partition a goes from 100 to 90 sectors while it is open. The refusal must leave both the disk
  // and the running slices as they were.
  bytes shrink = bsd_label(512, {{90, 16, 7}, {80, 200, 1}, {2048, 0, 0}});
  bytes before = d->data;
  EXPECT_EQ(verb(&g_bsd_class, "write label", {ascii("geom", "wl0"), data("label", shrink)}),
            "write label failed (error=16)");
  EXPECT_EQ(d->data, before);
  EXPECT_EQ(providers(&g_bsd_class)["wl0a"].size, 100 * 512);
  close(held);
  EXPECT_EQ(verb(&g_bsd_class, "write label", {ascii("geom", "wl0"), data("label", bytes(100, 0))}),
            "Wrong length label argument");
  EXPECT_EQ(verb(&g_bsd_class, "format", {ascii("geom", "wl0")}), "Unknown verb parameter");
  // read mbroffset: none below a bare disk.
  bytes mbroff(8, 0xff);
  EXPECT_EQ(verb(&g_bsd_class, "read mbroffset",
                 {ascii("geom", "wl0"), data("mbroffset", mbroff, GCTL_PARAM_RD | GCTL_PARAM_WR)}),
            "");
  // The value was sent as 0xff bytes, so a zero here was written by the kernel. Index 1 is the
  // second parameter of the call, after "geom".
  EXPECT_EQ(get64(last_params_[1].value, 0), 0u);
  // The ioctls: get, set without writing, write.
  struct disklabel dl;
  EXPECT_EQ(ioctl("wl0c", DIOCGDINFO, &dl, FREAD), 0);
  EXPECT_EQ(dl.d_npartitions, 4);
  EXPECT_EQ(dl.d_partitions[3].p_offset, 400u);
  dl.d_partitions[3].p_size = 60;
  // The same call is refused for a descriptor open for reading and accepted below with FWRITE
  // added.
  EXPECT_EQ(ioctl("wl0c", DIOCSDINFO, &dl, FREAD), EPERM);
  struct g_consumer *w = open("wl0c", 1, 1, 0);
  before = d->data;
  EXPECT_EQ(ioctl("wl0c", DIOCSDINFO, &dl, FREAD | FWRITE), 0);
  EXPECT_EQ(providers(&g_bsd_class)["wl0d"].size, 60 * 512);
  // Setting the label changes the running slices alone; the disk changes with DIOCWDINFO further
  // down.
  EXPECT_EQ(d->data, before);
  dl.d_partitions[3].p_size = 70;
  EXPECT_EQ(ioctl("wl0c", DIOCWDINFO, &dl, FREAD | FWRITE), 0);
  EXPECT_EQ(providers(&g_bsd_class)["wl0d"].size, 70 * 512);
  // The low byte of partition d's size: the label starts at 64 and d is its entry 3, so 64 + 148 +
  // 48 = 260.
  EXPECT_EQ(d->data[148 + 16 * 3 + 64], 70);
  dl.d_npartitions = 9;
  EXPECT_EQ(ioctl("wl0c", DIOCSDINFO, &dl, FREAD | FWRITE), EINVAL);
  // A write of sector 0 through c: a valid label applies, a broken one is
  // refused with EPERM and not written.
  bytes sec0(d->data.begin(), d->data.begin() + 512);
  bytes again = bsd_label(512, {{100, 16, 7}, {80, 200, 1}, {2048, 0, 0}, {10, 500, 9}});
  std::copy(again.begin(), again.end(), sec0.begin() + 64);
  EXPECT_EQ(io(w, BIO_WRITE, 0, 512, sec0.data()), 0);
  run_all();
  EXPECT_EQ(providers(&g_bsd_class)["wl0d"].offset, 500 * 512);
  // Breaks the first magic, which makes the label invalid. The write that was accepted a moment
  // ago now fails.
  sec0[64] ^= 0xff;
  EXPECT_EQ(io(w, BIO_WRITE, 0, 512, sec0.data()), EPERM);
  EXPECT_EQ(d->data[64], again[0]);
  close(w);
}

TEST_F(geom_bsd, FdiskListsTheLabelTheKernelWrote) {
  if (!have("fdisk") || !have("sfdisk")) GTEST_SKIP() << "fdisk (Debian's fdisk) is not installed";
  bytes img(4 << 20, 0);
  put_pc_table(img, 0, {{0, 0xa5, 63, 8000}});
  // The offsets count from the start of the disk, so c at 63 is the slice itself. b has size 0 and
  // gets no provider.
  bytes label = bsd_label(512, {{1000, 63, 7}, {0, 0, 0}, {8000, 63, 0}});
  std::copy(label.begin(), label.end(), img.begin() + 64 * 512);
  test_disk *d = disk("fl0", img);
  ASSERT_EQ(names(&g_bsd_class), "fl0s1a fl0s1c");
  // b starts where a ends, at 63 + 1000 = 1063, and its last sector is 1063 + 2000 - 1 = 3062, as
  // in the line expected from fdisk.
  bytes next = bsd_label(512, {{1000, 63, 7}, {2000, 1063, 1}, {8000, 63, 0}});
  EXPECT_EQ(verb(&g_bsd_class, "write label", {ascii("geom", "fl0s1"), data("label", next)}), "");
  EXPECT_EQ(names(&g_bsd_class), "fl0s1a fl0s1b fl0s1c");
  std::string path = dir_ + "/fl.img";
  write_file(path, d->data);
  std::string list = sh("printf 'b\\np\\nq\\n' | fdisk " + path + " 2>&1");
  EXPECT_NE(list.find("b      1063  3062    2000"), std::string::npos) << list;
}

// The mirror, on components labelled by tests/geom/mirror_label.py.
class geom_mirror : public LabelTest {
 protected:
  // Set in the constructor because LabelTest::SetUp() loads what classes_ names.
  geom_mirror() { classes_ = {&g_mirror_class}; }
  void SetUp() override {
    LabelTest::SetUp();
    // The message level is a global of the class and outlives a test, so it is reset before and
    // after each one.
    g_mirror_debug = 0;
  }
  void TearDown() override {
    g_mirror_debug = 0;
    for (;;) {
      // The lookup returns with the device's lock held. It has to be dropped before stop(), which
      // looks the device up again. The loop ends when no device is found, so that the class can be
      // unloaded afterwards.
      struct g_mirror_softc *sc = g_mirror_find_device(&g_mirror_class, "gm0");
      if (sc == nullptr) break;
      sx_xunlock(&sc->sc_lock);
      stop(true);
    }
    run_all();
    LabelTest::TearDown();
  }
  // An image of `size` bytes (a pattern of its own below the last sector)
  // with the script's record in its last sector.
  bytes labelled(size_t size, u_int secsz, const std::string &args, unsigned char pattern = 0) {
    // The counter gives each image a file name of its own in the test's directory.
    std::string path = dir_ + "/c" + std::to_string(images_++);
    bytes img(size, 0);
    // Pattern 0 leaves the data zero, so that data copied from a patterned component can be told
    // from what was there.
    if (pattern != 0) {
      // A block of its own for every sector, repeated every 64 KiB.
      bytes block(65536);
      for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<unsigned char>(i * pattern + (i >> 9));
      for (size_t at = 0; at + secsz < size; at += block.size())
        memcpy(img.data() + at, block.data(), std::min(block.size(), size - secsz - at));
    }
    write_file(path, img);
    std::string cmd = std::string("python3 " HALVERN_SOURCE_DIR "/tests/geom/mirror_label.py write ") + path +
                      " --sectorsize " + std::to_string(secsz) + " " + args;
    // The script writes into the file in place, so the image is read back after it has run.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return read_file(path);
  }
  // The record the script reads back from the last sector.
  std::map<std::string, std::string> check(const bytes &disk, u_int secsz = 512) {
    std::string path = dir_ + "/k" + std::to_string(images_++);
    write_file(path, disk);
    std::string out = sh(std::string("python3 " HALVERN_SOURCE_DIR "/tests/geom/mirror_label.py check ") + path +
                         " --sectorsize " + std::to_string(secsz));
    std::map<std::string, std::string> rec;
    size_t at = 0;
    // Splits the output into name=value lines. A line without '=' is kept under "error", for
    // example "bad: no magic". A name that the script did not print reads as an empty string
    // through the map's operator[].
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      size_t eq = line.find('=');
      if (eq != std::string::npos) rec[line.substr(0, eq)] = line.substr(eq + 1);
      else rec["error"] = line;
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return rec;
  }
  // Components of one device "gm0": did i + 1, priority from high to low.
  std::string args(size_t size, u_int secsz, int all, int i, const std::string &more = "") {
    // did is i + 1 and the priority is 10 - i, so mc0 ranks highest. The media size given is that
    // of the whole component, with the record's sector included.
    return "--name gm0 --mid 4242 --all " + std::to_string(all) + " --did " + std::to_string(i + 1) +
           " --priority " + std::to_string(10 - i) + " --mediasize " + std::to_string(size - secsz) + " " + more;
  }
  std::vector<test_disk *> mirror(int n, size_t size, u_int secsz, const std::string &more = "",
                                  int all = 0) {
    std::vector<test_disk *> out;
    // `all` is the number of components that the records claim, with 0 meaning n. A larger one
    // leaves the device waiting for components that do not come. mc0 alone gets a pattern; the
    // others hold zeros.
    for (int i = 0; i < n; i++) {
      std::string name = "mc" + std::to_string(i);
      out.push_back(disk(name.c_str(), labelled(size, secsz, args(size, secsz, all ? all : n, i, more), i == 0 ? 7 : 0),
                         secsz));
    }
    return out;
  }
  struct g_consumer *open_mirror(int r = 1, int w = 1) {
    struct g_provider *pp = g_provider_by_name("mirror/gm0");
    if (pp == nullptr) return nullptr;
    struct g_consumer *cp = consume(&user, pp, "mirror-user");
    topo([&] { EXPECT_EQ(g_access(cp, r, w, 0), 0); });
    return cp;
  }
  // Lets virtual time run on by the given seconds. The fixture's clock
  // moves only the tick count, so the uptime in seconds moves here.
  void wait_seconds(int s) {
    static int chan;
    time_uptime = time_uptime + s;
    // Nothing wakes the channel, so the main thread sleeps for the full time while the mirror's
    // own timeouts run.
    tsleep(&chan, PRIBIO, "test", s * hz);
    run_all();
  }
  std::string stop(bool force, int *nerror = nullptr) {
    // The verb takes its numbers as raw bytes, so the variables' sizes are part of the call. A
    // device that is open goes away only with force set.
    int f = force ? 1 : 0, nargs = 1;
    uint32_t version = 4;
    return verb(&g_mirror_class, "stop",
                {data("version", bytes(reinterpret_cast<u_char *>(&version), reinterpret_cast<u_char *>(&version) + 4)),
                 data("nargs", bytes(reinterpret_cast<u_char *>(&nargs), reinterpret_cast<u_char *>(&nargs) + 4)),
                 data("force", bytes(reinterpret_cast<u_char *>(&f), reinterpret_cast<u_char *>(&f) + 4)),
                 ascii("arg0", "gm0")},
                nerror);
  }
  static std::vector<std::string> reads(test_disk *d) {
    std::vector<std::string> r;
    for (auto &l : d->log)
      if (l[0] == 'R') r.push_back(l);
    return r;
  }
  // A test disk that keeps every request until release() lets it through.
  test_disk *held_disk(const char *name, const bytes &img) {
    disks_.push_back(std::make_unique<test_disk>());
    test_disk *d = disks_.back().get();
    d->data = img;
    // Set before the provider exists, because the classes start reading it as soon as it is
    // offered; those reads wait in held as well.
    d->hold = true;
    topo([&] {
      d->gp = g_new_geomf(&test_disk_class, "%s", name);
      d->gp->softc = d;
      d->pp = g_new_providerf(d->gp, "%s", name);
      d->pp->mediasize = static_cast<off_t>(d->data.size());
      d->pp->sectorsize = 512;
      g_error_provider(d->pp, 0);
    });
    return d;
  }
  // Completes the first n requests the disk keeps, oldest first, or the
  // first of them at the given offset.
  void release(test_disk *d, size_t n, int error = 0, off_t at = -1) {
    for (size_t i = 0; i < n && !d->held.empty(); i++) {
      // With `at` given, the search passes over older requests at other offsets. If none matches,
      // the function returns without delivering anything.
      auto it = d->held.begin();
      while (at >= 0 && it != d->held.end() && (*it)->bio_offset != at) ++it;
      if (it == d->held.end()) return;
      struct bio *bp = *it;
      // Taken off the list before the delivery, since the delivery and the threads it wakes can
      // add new requests to held and make the iterator invalid.
      d->held.erase(it);
      if (error == 0 && bp->bio_cmd == BIO_READ)
        memcpy(bp->bio_data, d->data.data() + bp->bio_offset, static_cast<size_t>(bp->bio_length));
      else if (error == 0 && bp->bio_cmd == BIO_WRITE)
        memcpy(d->data.data() + bp->bio_offset, bp->bio_data, static_cast<size_t>(bp->bio_length));
      // The disk's start method has returned long before, so its work is done here: the data is
      // copied above, and a failed request reports 0 bytes.
      bp->bio_completed = error == 0 ? bp->bio_length : 0;
      g_io_deliver(bp, error);
      run_all();
    }
  }
  // A component of gm0, found without the device's lock, which the worker
  // holds while it waits for a kept metadata write; with one processor
  // nothing changes while the test reads it.
  struct g_mirror_disk *component(const char *name) {
    struct g_mirror_disk *found = nullptr;
    topo([&] {
      for (struct g_geom *gp : iterate(g_mirror_class.geom)) {
        auto *sc = static_cast<struct g_mirror_softc *>(gp->softc);
        // A device has a second geom for its synchronisation; following the main one alone visits
        // each component once.
        if (sc == nullptr || sc->sc_geom != gp) continue;
        for (struct g_mirror_disk *d : iterate(sc->sc_disks))
          if (strcmp(d->d_consumer->provider->name, name) == 0) found = d;
      }
    });
    return found;
  }
  int images_ = 0;
};

TEST_F(geom_mirror, WritesReachEveryComponentAndRecordsReadBack) {
  constexpr size_t kSize = 256 * 1024;
  auto disks = mirror(2, kSize, 512, "--syncid 1 --balance 1");
  ASSERT_NE(g_provider_by_name("mirror/gm0"), nullptr) << take_kout();
  // The device is one sector smaller than its components, as the last sector holds the record.
  EXPECT_EQ(g_provider_by_name("mirror/gm0")->mediasize, static_cast<off_t>(kSize - 512));
  struct g_consumer *cp = open_mirror();
  ASSERT_NE(cp, nullptr);
  bytes data(65536);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 31 + 5);
  EXPECT_EQ(io(cp, BIO_WRITE, 8192, 65536, data.data()), 0);
  for (test_disk *d : disks) EXPECT_TRUE(std::equal(data.begin(), data.end(), d->data.begin() + 8192));
  // Written dirty before the write went out.
  for (test_disk *d : disks) EXPECT_EQ(check(d->data)["dflags"], "1");
  bytes back(65536);
  EXPECT_EQ(io(cp, BIO_READ, 8192, 65536, back.data()), 0);
  EXPECT_EQ(back, data);
  // Five seconds after the last write the components are clean again.
  g_mirror_debug = 1;
  take_kout();
  // Six seconds pass the five that must go by without a write before a component is marked clean.
  wait_seconds(6);
  EXPECT_NE(take_kout().find("GEOM_MIRROR[1]: Disk mc0 (device gm0) marked as clean."), std::string::npos);
  for (test_disk *d : disks) {
    auto rec = check(d->data);
    EXPECT_EQ(rec["dflags"], "0");
    EXPECT_EQ(rec["length"], "143");
    EXPECT_EQ(rec["zero_tail"], "1");
    EXPECT_EQ(rec["version"], "4");
    EXPECT_EQ(rec["name"], "gm0");
  }
  // A write after the idle time makes the components dirty again, and the record is on the disk by
  // the time the write returns.
  EXPECT_EQ(io(cp, BIO_WRITE, 0, 512, data.data()), 0);
  for (test_disk *d : disks) EXPECT_EQ(check(d->data)["dflags"], "1");
  close(cp);
  // Shutdown destroys the device and leaves every record clean.
  EVENTHANDLER_INVOKE(shutdown_post_sync, 0);
  run_all();
  EXPECT_EQ(g_provider_by_name("mirror/gm0"), nullptr);
  for (test_disk *d : disks) EXPECT_EQ(check(d->data)["dflags"], "0");
}

TEST_F(geom_mirror, OnMemoryDisks) {
  constexpr size_t kSize = 128 * 1024;
  std::string a = md(labelled(kSize, 512, args(kSize, 512, 2, 0, "--syncid 1 --balance 1")));
  // The device can start with this component: both records say that it has two, and the second is
  // tasted when its writer closes.
  std::string b = md(labelled(kSize, 512, args(kSize, 512, 2, 1, "--syncid 1 --balance 1")));
  ASSERT_NE(g_provider_by_name("mirror/gm0"), nullptr) << take_kout();
  struct g_consumer *cp = open_mirror();
  ASSERT_NE(cp, nullptr);
  bytes data(16384, 0xa5);
  EXPECT_EQ(io(cp, BIO_WRITE, 4096, 16384, data.data()), 0);
  close(cp);
  for (const std::string &n : {a, b}) {
    bytes all = read_all(n.c_str());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), all.begin() + 4096)) << n;
  }
}

TEST_F(geom_mirror, ReadBalance) {
  // Which component served each read, and the pieces it was sent.
  struct served {
    int disk;
    std::string piece;
  };
  // Splitting halves the request and rounds up to whole sectors. 12288 bytes over two components
  // is 6144 each with 512-byte sectors. With 4096-byte sectors 6144 becomes 8192, which leaves
  // 4096 for the second. A request no longer than the slice is sent whole.
  struct {
    const char *what;
    int n;
    u_int secsz;
    const char *more;
    off_t len;
    int reads;
    // Gets one list per read, holding the pieces that the read was sent as and the component that
    // served each.
    std::function<void(const std::vector<std::vector<served>> &)> check;
  } cases[] = {
      {"round-robin: 1, 2, 3, 1", 3, 512, "--balance 1", 512, 4,
       [](auto &s) {
         int a = s[0][0].disk;
         EXPECT_EQ(s[1][0].disk, (a + 1) % 3);
         EXPECT_EQ(s[2][0].disk, (a + 2) % 3);
         EXPECT_EQ(s[3][0].disk, a);
       }},
      {"none reads round-robin", 2, 512, "--balance 0", 512, 2,
       [](auto &s) { EXPECT_NE(s[0][0].disk, s[1][0].disk); }},
      {"prefer", 2, 512, "--balance 4", 512, 2,
       [](auto &s) {
         EXPECT_EQ(s[0][0].disk, 0);
         EXPECT_EQ(s[1][0].disk, 0);
       }},
      {"split, no longer than the slice", 2, 512, "--balance 3 --slice 4096", 4096, 1,
       [](auto &s) {
         ASSERT_EQ(s[0].size(), 1u);
         EXPECT_EQ(s[0][0].piece, "R 0 4096");
       }},
      {"split on 512-byte sectors", 2, 512, "--balance 3 --slice 4096", 12288, 1,
       [](auto &s) {
         ASSERT_EQ(s[0].size(), 2u);
         EXPECT_EQ(s[0][0].disk, 0);
         EXPECT_EQ(s[0][0].piece, "R 0 6144");
         EXPECT_EQ(s[0][1].piece, "R 6144 6144");
       }},
      {"split on 4096-byte sectors", 2, 4096, "--balance 3 --slice 4096", 12288, 1,
       [](auto &s) {
         ASSERT_EQ(s[0].size(), 2u);
         EXPECT_EQ(s[0][0].piece, "R 0 8192");
         EXPECT_EQ(s[0][1].piece, "R 8192 4096");
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto disks = mirror(c.n, 256 * 1024, c.secsz, std::string("--syncid 1 ") + c.more);
    struct g_consumer *cp = open_mirror(1, 0);
    ASSERT_NE(cp, nullptr);
    bytes buf(static_cast<size_t>(c.len));
    std::vector<std::vector<served>> seen;
    for (int i = 0; i < c.reads; i++) {
      // The logs are emptied before each read, so the taste's reads and earlier rounds are not
      // counted.
      for (test_disk *d : disks) d->log.clear();
      EXPECT_EQ(io(cp, BIO_READ, 0, c.len, buf.data()), 0);
      seen.emplace_back();
      for (int k = 0; k < c.n; k++)
        for (auto &r : reads(disks[k])) seen.back().push_back({k, r});
      std::sort(seen.back().begin(), seen.back().end(), [](auto &a, auto &b) { return a.disk < b.disk; });
      ASSERT_FALSE(seen.back().empty());
    }
    c.check(seen);
    close(cp);
    // The next case builds its own gm0 from components of the same names, so the device and its
    // disks must be gone.
    stop(true);
    cleanup();
  }
  {
    SCOPED_TRACE("load: a component unused for two seconds gets the next read");
    auto disks = mirror(2, 256 * 1024, 512, "--syncid 1 --balance 2");
    struct g_consumer *cp = open_mirror(1, 0);
    ASSERT_NE(cp, nullptr);
    // The fixture's clock does not move the uptime the choice reads: mc1's
    // last use is put three seconds back instead.
    struct g_mirror_softc *sc = g_mirror_find_device(&g_mirror_class, "gm0");
    ASSERT_NE(sc, nullptr);
    for (struct g_mirror_disk *d : iterate(sc->sc_disks)) {
      binuptime(&d->d_last_used);
      // mc1 is now past the two seconds and mc0 is not. Serving one read makes mc1 recently used
      // again, which is why it gets one of the three reads and mc0 the other two.
      if (d->d_consumer->provider == disks[1]->pp) d->d_last_used.sec -= 3;
    }
    sx_xunlock(&sc->sc_lock);
    for (test_disk *d : disks) d->log.clear();
    bytes buf(512);
    for (int i = 0; i < 3; i++) EXPECT_EQ(io(cp, BIO_READ, 0, 512, buf.data()), 0);
    EXPECT_EQ(reads(disks[0]).size(), 2u);
    EXPECT_EQ(reads(disks[1]).size(), 1u);
    close(cp);
  }
}

TEST_F(geom_mirror, FailuresAreRetriedOrDisconnect) {
  auto disks = mirror(2, 256 * 1024, 512, "--syncid 1 --balance 4");
  struct g_consumer *cp = open_mirror();
  ASSERT_NE(cp, nullptr);
  // The prefer balance sends reads to mc0, the higher priority, so the read of bytes 0 to 4095 is
  // sure to meet this failure.
  disks[0]->fail_at = 1000;  // reads and writes over byte 1000 of mc0 fail
  take_kout();
  bytes buf(4096);
  // The issuer sees success: the read was sent again to mc1, and the failure shows in the messages
  // alone.
  EXPECT_EQ(io(cp, BIO_READ, 0, 4096, buf.data()), 0);
  std::string out = take_kout();
  EXPECT_NE(out.find("GEOM_MIRROR: Request failed (error=5). mc0[READ(offset=0, length=4096)]"), std::string::npos)
      << out;
  EXPECT_NE(out.find("GEOM_MIRROR: Device gm0: provider mc0 disconnected."), std::string::npos) << out;
  EXPECT_EQ(reads(disks[1]).back(), "R 0 4096");  // the retry
  // mc0 coming back (tasted again) is refused for its older genid.
  disks[0]->fail_at = -1;
  // The class's taste method is called by hand under the topology lock, as when a provider is
  // offered; null means that it did not attach.
  topo([&] { EXPECT_EQ(g_mirror_class.taste(&g_mirror_class, disks[0]->pp, 0), nullptr); });
  out = take_kout();
  EXPECT_NE(out.find("GEOM_MIRROR: Component mc0 (device gm0) broken, skipping."), std::string::npos) << out;
  // The survivor's genid went up when mc0 was disconnected. mc0 kept its old one, and that is how
  // its missing data is noticed.
  EXPECT_EQ(check(disks[1]->data)["genid"], "1");
  EXPECT_EQ(check(disks[0]->data)["genid"], "0");
  EXPECT_NE(confxml().find("<State>DEGRADED</State>"), std::string::npos);
  close(cp);
  stop(true);
  cleanup();
  // A write failing on one of two components succeeds on the other.
  disks = mirror(2, 256 * 1024, 512, "--syncid 1 --balance 1");
  cp = open_mirror();
  // The write at 4096 covers this byte, while mc1's record in the last sector can still be
  // written.
  disks[1]->fail_at = 4096;
  bytes w(512, 0x3c);
  EXPECT_EQ(io(cp, BIO_WRITE, 4096, 512, w.data()), 0);
  out = take_kout();
  EXPECT_NE(out.find("Device gm0: provider mc1 disconnected."), std::string::npos) << out;
  EXPECT_EQ(check(disks[0]->data)["genid"], "1");
  EXPECT_EQ(disks[0]->data[4096], 0x3c);
  close(cp);
}

TEST_F(geom_mirror, StartsAfterTheTimeout) {
  g_mirror_debug = 0;
  // The records claim two components and one is there, so the device waits instead of starting.
  auto disks = mirror(1, 256 * 1024, 512, "--syncid 1", 2);
  EXPECT_EQ(g_provider_by_name("mirror/gm0"), nullptr);
  take_kout();
  wait_seconds(5);
  std::string out = take_kout();
  EXPECT_NE(out.find("GEOM_MIRROR: Force device gm0 start due to timeout."), std::string::npos) << out;
  EXPECT_NE(g_provider_by_name("mirror/gm0"), nullptr);
  EXPECT_NE(confxml().find("<State>DEGRADED</State>"), std::string::npos);
  stop(true);
  cleanup();
  // A lone component that was being copied is not enough to start.
  mirror(1, 256 * 1024, 512, "--syncid 1 --dflags 2", 2);
  wait_seconds(5);
  EXPECT_EQ(g_provider_by_name("mirror/gm0"), nullptr);
  EXPECT_EQ(g_mirror_find_device(&g_mirror_class, "gm0"), nullptr);
}

TEST_F(geom_mirror, Synchronisation) {
  // Eight chunks of 131072 bytes and a rest of 4096, so nine data writes are expected, the last at
  // 1048576.
  constexpr size_t kMedia = (1 << 20) + 4096;
  std::vector<test_disk *> disks;
  // mc0 has syncid 2 and mc1 has 1, so mc0 is the fresher one and the copy runs from it to mc1.
  disks.push_back(disk("mc0", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 0, "--syncid 2"), 7)));
  take_kout();
  disks.push_back(disk("mc1", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 1, "--syncid 1"))));
  std::string out = take_kout();
  EXPECT_NE(out.find("GEOM_MIRROR: Device gm0: rebuilding provider mc1 finished."), std::string::npos) << out;
  std::vector<std::string> writes;
  for (auto &l : disks[1]->log)
    if (l[0] == 'W' && l != "W " + std::to_string(kMedia) + " 512") writes.push_back(l);
  ASSERT_GE(writes.size(), 9u);
  EXPECT_EQ(writes[0], "W 0 131072");
  EXPECT_EQ(writes[1], "W 131072 131072");
  EXPECT_EQ(writes[8], "W 1048576 4096");
  // Compares the data alone; the records in the last sectors differ by component.
  EXPECT_TRUE(std::equal(disks[0]->data.begin(), disks[0]->data.begin() + kMedia, disks[1]->data.begin()));
  EXPECT_NE(confxml().find("<State>COMPLETE</State>"), std::string::npos);
  EXPECT_EQ(check(disks[1]->data)["syncid"], check(disks[0]->data)["syncid"]);
}

TEST_F(geom_mirror, WritesAndChunksWaitForEachOther) {
  constexpr size_t kMedia = 1 << 20;
  std::vector<test_disk *> disks;
  disks.push_back(disk("mc0", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 0, "--syncid 2"), 7)));
  // mc1 keeps its requests: the first two chunks stay in flight.
  test_disk *d1 = held_disk("mc1", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 1, "--syncid 1")));
  auto release = [&](size_t n) { this->release(d1, n); };
  while (g_provider_by_name("mirror/gm0") == nullptr && !d1->held.empty()) release(1);
  ASSERT_NE(g_provider_by_name("mirror/gm0"), nullptr);
  // Metadata writes of mc1 go through; the chunks stay.
  for (int guard = 0; guard < 20; guard++) {
    bool chunk = false;
    for (struct bio *bp : d1->held) chunk |= bp->bio_length == 131072;
    if (chunk) break;
    release(1);
  }
  struct g_consumer *cp = open_mirror();
  ASSERT_NE(cp, nullptr);
  disks[0]->log.clear();
  // A regular write over chunk 0 waits for that chunk's write.
  bytes w(512, 0x77);
  // Sent by hand and not through io(), which would put this thread to sleep while the chunk that
  // the write waits for is still kept.
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = BIO_WRITE;
  bp->bio_offset = 0;
  bp->bio_length = 512;
  bp->bio_data = reinterpret_cast<char *>(w.data());
  g_io_request(bp, cp);
  run_all();
  EXPECT_EQ(disks[0]->log, std::vector<std::string>{}) << "the write went out before the chunk";
  // Half the device copied: the dump says 50%.
  release(2);
  std::string xml = confxml();
  EXPECT_NE(xml.find("<Synchronized>50%</Synchronized>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<State>DEGRADED</State>"), std::string::npos);
  // Cleared first, so that new requests are completed at once; the release() after it then drains
  // those already kept.
  d1->hold = false;
  release(1000);
  EXPECT_EQ(biowait(bp, "test"), 0);
  g_destroy_bio(bp);
  EXPECT_EQ(d1->data[0], 0x77);  // the write landed after the chunk
  EXPECT_EQ(disks[0]->data[0], 0x77);
  close(cp);
}

TEST_F(geom_mirror, RecordsThatAreRefused) {
  struct {
    const char *what;
    std::string more;
    const char *out;
    // The debug level to run the case at; an empty `out` leaves the text unchecked.
    int level;
  } cases[] = {
      {"version 5", "--version 5", "GEOM_MIRROR: Kernel module is too old to handle metadata from mc0.", 0},
      {"another provider named", "--provider mcX", "", 0},
      {"inactive", "--dflags 8", "GEOM_MIRROR: Device gm0: provider mc0 marked as inactive, skipping.", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_mirror_debug = c.level;
    take_kout();
    mirror(1, 128 * 1024, 512, "--syncid 1 " + c.more);
    std::string out = take_kout();
    if (*c.out != '\0') EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_EQ(g_mirror_find_device(&g_mirror_class, "gm0"), nullptr);
    cleanup();
  }
  // A hash byte changed: refused, said at level 1 only.
  for (int level : {0, 1}) {
    g_mirror_debug = level;
    bytes img = labelled(128 * 1024, 512, args(128 * 1024, 512, 1, 0, "--syncid 1"));
    // Changes one bit at byte 130 of the record, which lies in the image's last sector.
    img[img.size() - 512 + 130] ^= 1;
    take_kout();
    disk("mc0", img);
    std::string out = take_kout();
    // Compares two truth values: the message must be there at level 1 and absent at level 0.
    EXPECT_EQ(out.find("MD5 metadata hash mismatch for provider mc0.") != std::string::npos, level == 1) << out;
    cleanup();
  }
  // A version-2 record is taken and rewritten as version 4.
  g_mirror_debug = 0;
  take_kout();
  auto disks = mirror(1, 128 * 1024, 512, "--syncid 1 --version 2 --genid 0");
  EXPECT_NE(take_kout().find("GEOM_MIRROR: Upgrading metadata on mc0 (v2->v4)."), std::string::npos);
  EXPECT_EQ(check(disks[0]->data)["version"], "4");
  stop(true);
  cleanup();
  // A second device of the same name with another mid.
  mirror(1, 128 * 1024, 512, "--syncid 1");
  take_kout();
  // The media size is 128 * 1024 - 512 = 130560, as for the first device, so that the mid is what
  // sets it apart.
  disk("mx0", labelled(128 * 1024, 512, "--name gm0 --mid 99 --all 1 --did 5 --syncid 1 --mediasize 130560"));
  EXPECT_NE(take_kout().find("GEOM_MIRROR: Device gm0 already configured."), std::string::npos);
  // A component whose slice differs, at level 1.
  g_mirror_debug = 1;
  stop(true);
  cleanup();
  // The records claim two components, so the device is still waiting and would have room for my0.
  mirror(1, 128 * 1024, 512, "--syncid 1 --slice 4096", 2);
  take_kout();
  disk("my0", labelled(128 * 1024, 512, args(128 * 1024, 512, 2, 1, "--syncid 1 --slice 8192")));
  EXPECT_NE(take_kout().find("GEOM_MIRROR[1]: Invalid 'md_slice' field on disk my0 (device gm0), skipping."),
            std::string::npos);
}

TEST_F(geom_mirror, BootLoaderMirror) {
  // No metadata on the disk: the variable makes one.
  // The kernel environment as start-up makes it, from an empty loader block.
  if (!dynamic_kenv) {
    // Static, because kern_envp goes on pointing at it after this test. Later runs find
    // dynamic_kenv set and skip this step.
    static char empty[2] = {0, 0};
    if (kern_envp == nullptr) kern_envp = empty;
    init_dynamic_kenv(nullptr);
  }
  // The later words of the variable come back in the fields checked below: 10 is the priority,
  // 4096 the slice, "load" becomes balance 2, and gm0 and lb0 name the device and its component.
  ASSERT_EQ(kern_setenv("geom.mirror.root", "1 1 0 10 4096 load gm0 lb0"), 0);
  g_mirror_debug = 0;
  disk("lb0", bytes(128 * 1024, 0));
  struct g_mirror_softc *sc = g_mirror_find_device(&g_mirror_class, "gm0");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->sc_balance, 2u);
  EXPECT_EQ(sc->sc_slice, 4096u);
  EXPECT_EQ(sc->sc_start_offset, 8192u);
  EXPECT_EQ(sc->sc_ndisks, 1u);
  EXPECT_EQ(sc->sc_syncid, 1u);
  EXPECT_EQ(sc->sc_disks.first()->d_priority, 10u);
  // g_mirror_find_device() took this lock; stop() cannot go on until it is dropped.
  sx_xunlock(&sc->sc_lock);
  stop(true);
  cleanup();
  // A word longer than its field: the variable is ignored.
  ASSERT_EQ(kern_setenv("geom.mirror.root", "1 1 0 10 4096 load gm0-with-a-long-name lb0"), 0);
  take_kout();
  disk("lb0", bytes(128 * 1024, 0));
  EXPECT_NE(take_kout().find("Ignoring geom.mirror.root"), std::string::npos);
  EXPECT_EQ(g_mirror_find_device(&g_mirror_class, "gm0-with-a-long-name"), nullptr);
  // Removed so that disks in later tests are not matched against it.
  kern_unsetenv("geom.mirror.root");
}

// Sends exactly sizeof(T) bytes, so the argument's type is part of the call: the flags are int,
// while slice and priority need int64_t.
template <typename T>
LabelTest::param num(const char *name, T v) {
  auto *p = reinterpret_cast<u_char *>(&v);
  return {name, bytes(p, p + sizeof v), GCTL_PARAM_RD};
}

TEST_F(geom_mirror, Verbs) {
  constexpr size_t kSize = 256 * 1024;
  auto disks = mirror(2, kSize, 512, "--syncid 1 --balance 1 --slice 4096");
  ASSERT_NE(g_provider_by_name("mirror/gm0"), nullptr);
  // Puts the version in front of the parameters, since a verb with another version is refused
  // before anything else is looked at.
  auto run = [&](const char *v, std::vector<param> extra, int *nerror = nullptr) {
    std::vector<param> ps = {num("version", 4u)};
    ps.insert(ps.end(), extra.begin(), extra.end());
    return verb(&g_mirror_class, v, ps, nerror);
  };
  // The balance "none" and a slice of -1 both mean "leave as it is": with the four flags at 0 as
  // well, the answer is "Nothing has changed."
  auto configure = [&](const char *balance, int64_t slice, int a, int na, int h, int d) {
    return run("configure", {num("nargs", 1), ascii("arg0", "gm0"), ascii("balance", balance), num("slice", slice),
                             num("autosync", a), num("noautosync", na), num("hardcode", h), num("dynamic", d)});
  };
  EXPECT_EQ(verb(&g_mirror_class, "stop", {num("version", 3u)}), "Userland and kernel parts are out of sync.");
  EXPECT_EQ(run("grow", {}), "Unknown verb.");
  EXPECT_EQ(configure("none", -1, 1, 1, 0, 0), "'autosync' and 'noautosync' specified.");
  EXPECT_EQ(configure("none", -1, 0, 0, 1, 1), "'hardcode' and 'dynamic' specified.");
  EXPECT_EQ(configure("none", -1, 0, 0, 0, 0), "Nothing has changed.");
  EXPECT_EQ(configure("fastest", -1, 0, 0, 0, 0), "Invalid balance algorithm.");
  EXPECT_EQ(run("configure", {num("nargs", 2), ascii("arg0", "gm0")}), "Invalid number of arguments.");
  EXPECT_EQ(run("configure", {num("nargs", 1), ascii("arg0", "gm9"), ascii("balance", "load"), num("slice", int64_t{-1}),
                              num("autosync", 0), num("noautosync", 0), num("hardcode", 0), num("dynamic", 0)}),
            "No such device: gm9.");
  EXPECT_EQ(configure("split", 8192, 0, 0, 0, 0), "");
  // The new settings are written to both components and not just kept in the running device.
  for (test_disk *d : disks) {
    auto rec = check(d->data);
    EXPECT_EQ(rec["balance"], "3");
    EXPECT_EQ(rec["slice"], "8192");
  }
  // stop of an open device without force.
  struct g_consumer *cp = open_mirror(1, 0);
  ASSERT_NE(cp, nullptr);
  g_mirror_debug = 1;
  take_kout();
  int nerror = 0;
  // One reader is enough to keep the device: without force it is refused and the provider stays.
  EXPECT_EQ(run("stop", {num("nargs", 1), num("force", 0), ascii("arg0", "gm0")}, &nerror),
            "Cannot destroy device gm0 (error=16).");
  EXPECT_NE(take_kout().find("GEOM_MIRROR[1]: Device mirror/gm0 is still open (r1w0e0)."), std::string::npos);
  EXPECT_NE(g_provider_by_name("mirror/gm0"), nullptr);
  close(cp);
  // rebuild of a second component copies it again.
  EXPECT_EQ(run("rebuild", {num("nargs", 1), ascii("arg0", "gm0")}), "Too few arguments.");
  EXPECT_EQ(run("rebuild", {num("nargs", 2), ascii("arg0", "gm0"), ascii("arg1", "mcX")}), "No such provider: mcX.");
  take_kout();
  EXPECT_EQ(run("rebuild", {num("nargs", 2), ascii("arg0", "gm0"), ascii("arg1", "mc1")}), "");
  EXPECT_NE(take_kout().find("Device gm0: rebuilding provider mc1 finished."), std::string::npos);
  // remove: one component left, its metadata says so; mc1's is gone. The
  // component's consumer gives back the access it held.
  g_mirror_debug = 2;
  take_kout();
  EXPECT_EQ(run("remove", {num("nargs", 2), ascii("arg0", "gm0"), ascii("arg1", "mc1")}), "");
  std::string removed = take_kout();
  // A negative count in the message is access given back: the consumer held one each of read,
  // write and exclusive.
  EXPECT_NE(removed.find("GEOM_MIRROR[2]: Access mc1 r-1w-1e-1 = 0"), std::string::npos) << removed;
  g_mirror_debug = 1;
  EXPECT_EQ(check(disks[0]->data)["all"], "1");
  // Removal wipes the record itself, so mc1 would not be taken for a component if it were tasted
  // again.
  EXPECT_EQ(check(disks[1]->data)["error"], "bad: no magic");
  EXPECT_EQ(run("rebuild", {num("nargs", 2), ascii("arg0", "gm0"), ascii("arg1", "mc0")}),
            "Provider mc0 is the last active provider in gm0.");
  take_kout();
  EXPECT_EQ(run("forget", {num("nargs", 1), ascii("arg0", "gm0")}), "");
  EXPECT_NE(take_kout().find("GEOM_MIRROR[1]: All disks connected in gm0, skipping."), std::string::npos);
  // The synchronisation geom's name finds its device too.
  EXPECT_EQ(run("forget", {num("nargs", 1), ascii("arg0", "gm0.sync")}), "");
  EXPECT_NE(take_kout().find("GEOM_MIRROR[1]: All disks connected in gm0, skipping."), std::string::npos);
  EXPECT_EQ(run("forget", {num("nargs", 0)}), "Missing device(s).");
  // insert: /dev/ names, a provider too small, then mc1 back as a new
  // component that is copied.
  disk("small", bytes(kSize - 512, 0));
  // Inserts with priority 0 and the three flags off. The names in the calls below check the size,
  // a component already in use, a provider that is not there and the "/dev/" prefix.
  auto insert = [&](const char *name) {
    return run("insert", {num("nargs", 2), ascii("arg0", "gm0"), ascii("arg1", name), num("priority", int64_t{0}),
                          num("keeplabel", 0), num("inactive", 0), num("hardcode", 0)});
  };
  // "small" has kSize - 512 bytes, just the size of the device. A component needs one more sector
  // for its record.
  EXPECT_EQ(insert("small"), "Provider small too small.");
  EXPECT_EQ(insert("mc0"), "Provider mc0 already inserted.");
  EXPECT_EQ(insert("nothere"), "Unknown provider nothere.");
  take_kout();
  EXPECT_EQ(insert("/dev/mc1"), "");
  std::string out = take_kout();
  EXPECT_NE(out.find("Device gm0: rebuilding provider mc1 finished."), std::string::npos) << out;
  // The count on mc0 goes from 1 to 2 as well, so the record of a component already there is
  // rewritten on an insert.
  EXPECT_EQ(check(disks[0]->data)["all"], "2");
  EXPECT_EQ(check(disks[1]->data)["all"], "2");
  EXPECT_NE(confxml().find("<State>COMPLETE</State>"), std::string::npos);
  // deactivate: mc1 leaves and is not taken back; forget then counts one.
  EXPECT_EQ(run("deactivate", {num("nargs", 2), ascii("arg0", "gm0"), ascii("arg1", "mc1")}), "");
  EXPECT_EQ(check(disks[1]->data)["dflags"], "8");
  take_kout();
  topo([&] { EXPECT_EQ(g_mirror_class.taste(&g_mirror_class, disks[1]->pp, 0), nullptr); });
  EXPECT_NE(take_kout().find("provider mc1 marked as inactive, skipping."), std::string::npos);
  EXPECT_EQ(run("forget", {num("nargs", 1), ascii("arg0", "gm0")}), "");
  // forget lowers the count to the components connected now: mc1 was deactivated, which leaves
  // one.
  EXPECT_EQ(check(disks[0]->data)["all"], "1");
  EXPECT_EQ(run("stop", {num("nargs", 1), num("force", 0), ascii("arg0", "gm0")}), "");
  EXPECT_EQ(g_mirror_find_device(&g_mirror_class, "gm0"), nullptr);
  cleanup();
  // insert on a device that has not started has nothing to compare with.
  mirror(1, kSize, 512, "--syncid 1", 2);
  disk("spare", bytes(kSize, 0));
  EXPECT_EQ(insert("spare"), "Device gm0 is not running.");
}

TEST_F(geom_mirror, AnInterruptedCopyResumes) {
  // 128 chunks of 131072 bytes, enough to get past the first saved position at 100 chunks, or
  // 13107200 bytes.
  constexpr size_t kMedia = 16 << 20;
  disk("mc0", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 0, "--syncid 2"), 7));
  test_disk *d1 = held_disk("mc1", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 1, "--syncid 1")));
  // Past the first saved point (100 chunks), short of the end.
  // The taste's read first (the event thread waits for it), up to the
  // first chunk.
  auto chunk_held = [&] {
    for (struct bio *bp : d1->held)
      if (bp->bio_length == 131072) return true;
    return false;
  };
  for (int guard = 0; guard < 20 && !chunk_held(); guard++) release(d1, 1);
  struct g_mirror_disk *copying = component("mc1");
  ASSERT_NE(copying, nullptr);
  // 14 MiB is 14680064 bytes, which is beyond that saved position and short of the 16 MiB end.
  // Each release lets one kept request finish, so the copy moves on step by step.
  for (int guard = 0; guard < 2000 && copying->d_sync.ds_offset < (14u << 20) && !d1->held.empty(); guard++)
    release(d1, 1);
  ASSERT_GE(copying->d_sync.ds_offset, 14u << 20);
  // The copy's position: the lowest chunk still out.
  uint64_t at = UINT64_MAX;
  for (struct bio *bp : d1->held)
    if (bp->bio_length == 131072) at = std::min<uint64_t>(at, static_cast<uint64_t>(bp->bio_offset));
  // mc1 goes away mid-copy; what it had written stays on it.
  topo([&] { g_wither_geom(d1->gp, ENXIO); });
  // With an error, release() copies nothing, so d1->data keeps the record as last written while
  // the copy was going on.
  release(d1, 1000, ENXIO);
  bytes saved = d1->data;
  auto rec = check(saved);
  ASSERT_EQ(rec["dflags"], "3");  // dirty and synchronizing
  uint64_t resume = std::stoull(rec["sync_offset"]);
  // Copying some chunks twice is harmless, but starting beyond the lowest unfinished one would
  // leave a hole. The saved position may therefore lag by up to 100 chunks and must not be ahead.
  EXPECT_LE(resume, at);
  EXPECT_LE(at - resume, 13107200u);
  EXPECT_GT(resume, 0u);
  // Back again, it copies on from there.
  take_kout();
  test_disk *back = disk("mc1", saved);
  EXPECT_NE(take_kout().find("Device gm0: rebuilding provider mc1 finished."), std::string::npos);
  std::string first;
  for (auto &l : back->log)
    if (l[0] == 'W' && l.find(" 131072") != std::string::npos) {
      first = l;
      break;
    }
  // The first write of chunk length shows where the copy began: at the saved offset and not at 0.
  EXPECT_EQ(first, "W " + std::to_string(resume) + " 131072");
  // The part before the saved offset was not copied again, so equality here also proves that it
  // was right the first time. disks_[0] is mc0, the first disk that the test made.
  EXPECT_TRUE(std::equal(disks_[0]->data.begin(), disks_[0]->data.begin() + kMedia, back->data.begin()));
}

TEST_F(geom_mirror, AFailedCopyReadDisconnects) {
  constexpr size_t kMedia = 1 << 20;
  test_disk *src = disk("mc0", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 0, "--syncid 2"), 7));
  // The second chunk covers bytes 131072 to 262143, so the first chunk is copied and the second
  // read fails.
  src->fail_at = 200000;  // in the second chunk
  take_kout();
  disk("mc1", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 1, "--syncid 1")));
  std::string out = take_kout();
  EXPECT_NE(out.find("GEOM_MIRROR: Synchronization request failed (error=5). mirror/gm0[READ(offset=131072, length=131072)]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("GEOM_MIRROR: Device gm0: provider mc1 disconnected."), std::string::npos) << out;
  EXPECT_EQ(check(src->data)["genid"], "1");  // the partly copied component is not trusted later
}

TEST_F(geom_mirror, AChunkWaitsForAWriteInFlight) {
  constexpr size_t kMedia = 1 << 20;
  // mc0, the source, keeps its requests; mc1 is copied onto.
  test_disk *src = held_disk("mc0", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 0, "--syncid 2"), 7));
  for (int guard = 0; guard < 10 && !src->held.empty(); guard++) release(src, 1);  // the taste's read
  test_disk *dst = disk("mc1", labelled(kMedia + 512, 512, args(kMedia + 512, 512, 2, 1, "--syncid 1")));
  auto chunk_reads = [&] {
    int n = 0;
    for (struct bio *bp : src->held) n += bp->bio_cmd == BIO_READ && bp->bio_length == 131072;
    return n;
  };
  // Releases the source's oldest request until two reads of chunk length are out together; other
  // requests are let through on the way.
  for (int guard = 0; guard < 40 && chunk_reads() < 2; guard++) release(src, 1);
  ASSERT_EQ(chunk_reads(), 2);  // chunks 0 and 1 are read
  ASSERT_NE(g_provider_by_name("mirror/gm0"), nullptr);
  // A regular write into chunk 2's region, kept by mc0.
  struct g_consumer *cp = open_mirror();
  ASSERT_NE(cp, nullptr);
  bytes w(512, 0x5e);
  struct bio *bp = g_alloc_bio();
  bp->bio_cmd = BIO_WRITE;
  // 300 * 1024 = 307200 lies in chunk 2, which covers 262144 to 393215. Chunks 0 and 1 are in
  // flight already and do not touch it.
  bp->bio_offset = 300 * 1024;
  bp->bio_length = 512;
  bp->bio_data = reinterpret_cast<char *>(w.data());
  g_io_request(bp, cp);
  // The write is now on its way to mc0, where it stays until it is released by its offset.
  run_all();
  // Metadata writes (the components marked dirty) go through first.
  for (int guard = 0; guard < 10; guard++) release(src, 1, 0, static_cast<off_t>(kMedia));
  ASSERT_EQ(src->held.size(), 3u);  // chunks 0 and 1, and the write
  // Chunk 0 comes back and is written; chunk 2 must wait for the write.
  src->log.clear();
  // Picks the request at offset 0, the read of chunk 0. Its end makes room for the next chunk, the
  // moment at which chunk 2 could wrongly start.
  release(src, 1, 0, 0);
  for (auto &l : src->log) EXPECT_NE(l, "R 262144 131072") << "chunk 2 went out beside the write";
  EXPECT_EQ(dst->log.back(), "W 0 131072");
  // The write completes; chunk 2 follows it.
  src->log.clear();
  release(src, 1, 0, 300 * 1024);
  EXPECT_EQ(biowait(bp, "test"), 0);
  g_destroy_bio(bp);
  EXPECT_NE(std::find(src->log.begin(), src->log.end(), "R 262144 131072"), src->log.end())
      << ::testing::PrintToString(src->log);
  // From here the source answers at once, so draining the kept requests lets the copy run to its
  // end.
  src->hold = false;
  release(src, 1000);
  close(cp);
  EXPECT_TRUE(std::equal(src->data.begin(), src->data.begin() + kMedia, dst->data.begin()));
}

TEST_F(geom_mirror, WhichComponentsHoldCurrentData) {
  struct {
    const char *what;
    const char *first, *second;  // each component's own fields
    const char *out;             // said while the device starts
  } cases[] = {
      {"both dirty: the higher priority is the master", "--syncid 3 --dflags 1", "--syncid 3 --dflags 1",
       "GEOM_MIRROR[1]: Using disk mc0 (device gm0) as a master disk for synchronization."},
      {"one dirty, one clean: the dirty one is copied", "--syncid 3", "--syncid 3 --dflags 1",
       "GEOM_MIRROR[0]: Device gm0: rebuilding provider mc1 finished."},
      {"the other way round", "--syncid 3 --dflags 1", "--syncid 3",
       "GEOM_MIRROR[0]: Device gm0: rebuilding provider mc0 finished."},
      {"no automatic copy: an older component is stale", "--syncid 3 --mflags 1", "--syncid 2 --mflags 1",
       "GEOM_MIRROR[0]: Device gm0: provider mc1 is stale."},
      {"no automatic copy, but forced", "--syncid 3 --mflags 1", "--syncid 2 --mflags 1 --dflags 4",
       "GEOM_MIRROR[0]: Device gm0: rebuilding provider mc1 finished."},
      {"an older genid is broken", "--syncid 3 --genid 2", "--syncid 3 --genid 1",
       "GEOM_MIRROR[0]: Component mc1 (device gm0) broken, skipping."},
  };
  g_mirror_debug = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    take_kout();
    // The two components get different patterns and records that differ by the case, so the
    // messages tell which of them was taken as current.
    disk("mc0", labelled(128 * 1024, 512, args(128 * 1024, 512, 2, 0, c.first), 7));
    disk("mc1", labelled(128 * 1024, 512, args(128 * 1024, 512, 2, 1, c.second), 9));
    std::string out = take_kout();
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    stop(true);
    cleanup();
  }
  // A component fresher than the running device is not used.
  disk("mc0", labelled(128 * 1024, 512, args(128 * 1024, 512, 2, 0, "--syncid 1")));
  // The record claims two components, so the device starts with mc0 alone only after its timeout.
  wait_seconds(5);
  ASSERT_NE(g_provider_by_name("mirror/gm0"), nullptr);
  take_kout();
  // mc1's syncid of 9 is above the running device's, so it holds newer data. Copying onto it would
  // destroy that data, hence the refusal.
  disk("mc1", labelled(128 * 1024, 512, args(128 * 1024, 512, 2, 1, "--syncid 9")));
  std::string out = take_kout();
  EXPECT_NE(out.find("Device gm0 was started before the freshest disk (mc1) arrives!! It will not be connected to the "
                     "running device."),
            std::string::npos)
      << out;
}

// A driver's disk of host memory, for the text dump that lists disks.
bytes *drive_data;
// Serves reads from the image; other commands complete without storing anything. drive_data is a
// bare pointer, so the image must outlive the disk that uses it.
void drive_strategy(struct bio *bp) {
  if (bp->bio_cmd == BIO_READ)
    memcpy(bp->bio_data, drive_data->data() + bp->bio_offset, static_cast<size_t>(bp->bio_bcount));
  bp->bio_resid = 0;
  biodone(bp);
}

TEST_F(geom_gpt, TheTextDumpShowsTheTypes) {
  ASSERT_EQ(load_shared(&g_disk_class), 0);
  // 4096 sectors of 512 bytes give the 2097152 in the disk's line. Each partition has 1024
  // sectors, or 524288 bytes, starting at 34 * 512 = 17408 and 1058 * 512 = 541696.
  bytes img = gpt_image(4096, {}, {{0, kLinuxType, 34, 1057}, {1, kSliceType, 1058, 2081}});
  drive_data = &img;
  struct disk *dp = disk_alloc();
  dp->d_name = "ad";
  dp->d_unit = 7;
  dp->d_strategy = drive_strategy;
  dp->d_sectorsize = 512;
  dp->d_mediasize = static_cast<off_t>(img.size());
  dp->d_maxsize = 65536;
  dp->d_fwheads = 16;
  dp->d_fwsectors = 63;
  disk_create(dp, DISK_VERSION);
  run_all();
  struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SB_AUTOEXTEND);
  ASSERT_EQ(g_waitfor_event(g_conftxt, sb, M_WAITOK, nullptr), 0);
  sbuf_finish(sb);
  std::string txt = sbuf_data(sb);
  sbuf_delete(sb);
  EXPECT_NE(txt.find("0 DISK ad7 2097152 512 hd 16 sc 63\n"), std::string::npos) << txt;
  EXPECT_NE(txt.find(std::string("1 GPT ad7p1 524288 512 i 0 o 17408 ty ") + kLinuxType + "\n"), std::string::npos)
      << txt;
  EXPECT_NE(txt.find(std::string("1 GPT ad7s2 524288 512 i 1 o 541696 ty ") + kSliceType + "\n"), std::string::npos)
      << txt;
  // The image is a local of this test, so the disk has to be destroyed before the test returns.
  disk_destroy(dp);
  run_all();
}

TEST_F(geom_mirror, KernelDumpsGoToTheFirstComponent) {
  auto disks = mirror(2, 128 * 1024, 512, "--syncid 1");
  struct g_consumer *cp = open_mirror(1, 0);
  ASSERT_NE(cp, nullptr);
  // Asks for a length far beyond the device, so that the mirror has to cut it down.
  struct {
    off_t offset, length;
  } gkd = {0, 0x7fffffffffffffff};
  for (test_disk *d : disks) d->log.clear();
  g_mirror_debug = 1;
  take_kout();
  // The result of the call is dropped: the test disk answers this attribute with EOPNOTSUPP. What
  // counts is which component was asked and what length came back.
  int len = sizeof gkd;
  (void)g_io_getattr("GEOM::kerneldump", cp, &len, &gkd);
  EXPECT_EQ(gkd.length, 128 * 1024 - 512);  // cut to the device
  EXPECT_EQ(disks[0]->log, std::vector<std::string>{"A GEOM::kerneldump"});
  // The second component must not be asked at all, since a dump goes to one disk.
  EXPECT_TRUE(disks[1]->log.empty());
  EXPECT_NE(take_kout().find("GEOM_MIRROR[1]: Kernel dump will go to mc0."), std::string::npos);
  close(cp);
}

}  // namespace
