// One case per process (as ctest runs them): peripheral drivers start once per process and cannot be taken out, and the scan and recovery cases need units that the disk and pass-through drivers of other cases would claim.
// The access method on the test adapter: heaps and queues, status and
// quirk tables, paths and bus numbering, completion through the software
// interrupt, scheduling, freezing, the high-power limit, polled execution,
// the dead SIM and events.

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cam/cam.h"
#include "cam/cam_ccb.h"
#include "cam/cam_ccb_user.h"
#include "cam/cam_periph.h"
#include "cam/cam_queue.h"
#include "cam/cam_sim.h"
#include "cam/cam_xpt.h"
#include "cam/cam_xpt_internal.h"
#include "cam/scsi/scsi_all.h"
#include "geom/geom_disk.h"
#include "platform/qrv_bootdev.h"
#include "platform/qrv_re.h"
#include "geom_fixture.h"
#include "kmem_hooks.h"
#include "machine/clock.h"
#include "sys/hints.h"
#include "sys/kenv.h"
#include "sys/conf.h"
#include "sys/sbuf.h"
#include "sys/errno.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/malloc.h"
#include "sys/taskqueue.h"
#include "test_sim.h"
#include "user_memory.h"

namespace {

// --- Heaps -------------------------------------------------------------------

struct rec {
  // Must stay the first member: the tests get a cam_pinfo pointer back from the heap and cast it
  // straight to the record around it.
  struct cam_pinfo pinfo;
  int id;
};

// Lower priority numbers leave first, and equal ones in order of age. Age is the sign of the
// difference between generations: 0xfffffffe - 1 is -3 as a signed number, so 0xfffffffe counts as
// older.
TEST(cam_queue, HeapRemovesByPriorityThenGenerationAcrossWrap) {
  // Generations near the wrap: 0xfffffffe is older than 1.
  struct {
    uint32_t priority, generation;
  } in[] = {{5, 10}, {1, 0xfffffffe}, {1, 1}, {3, 7}, {1, 0xffffffff}, {0, 50}, {5, 9}, {3, 6}};
  // Indexes into in[]: priority 0, then the three of priority 1 from oldest to newest (entries 1,
  // 4, 2), then priority 3 by generation 6 and 7, then priority 5 by 9 and 10.
  const int want[] = {5, 1, 4, 2, 7, 3, 6, 0};
  struct camq *q = camq_alloc(8);
  ASSERT_NE(q, nullptr);
  std::vector<rec> recs(8);
  for (int i = 0; i < 8; i++) {
    recs[i] = {{in[i].priority, in[i].generation, -1}, i};
    camq_insert(q, &recs[i].pinfo);
  }
  // Every record knows where it sits.
  for (int i = 1; i <= q->entries; i++) EXPECT_EQ(q->queue_array[i]->index, i);
  std::vector<int> got;
  while (struct cam_pinfo *p = camq_remove(q, 1)) {
    EXPECT_EQ(p->index, CAM_UNQUEUED_INDEX);
    // Works because pinfo is the first member of rec.
    got.push_back(reinterpret_cast<rec *>(p)->id);
  }
  EXPECT_EQ(got, std::vector<int>(std::begin(want), std::end(want)));
  // The heap counts from 1, and by now it is empty, so index 0 names nothing.
  EXPECT_EQ(camq_remove(q, 0), nullptr);
  camq_free(q);
}

// Runs random operations on the heap and, beside it, on a plain list. After each round the heap's
// root has to be the entry a linear search of the list finds best.
TEST(cam_queue, RandomInsertRemoveAndReprioritiseMatchAReference) {
  // A fixed seed, so a failing round number can be reproduced.
  std::mt19937 rng(129);
  struct camq *q = camq_alloc(64);
  std::vector<rec> recs(64);
  // Raised for each insertion, so no two records share a generation and there is one best entry.
  uint32_t gen = 0;
  std::vector<rec *> live;
  for (int round = 0; round < 2000; round++) {
    // Values 0 and 1 insert, so the heap grows faster than it shrinks. When it is full they fall
    // through to the last branch and change a priority instead.
    int op = static_cast<int>(rng() % 4);
    if (op <= 1 && q->entries < 64) {
      rec *r = nullptr;
      // A record is free if it was taken out, or if its index is still the 0 of a fresh vector.
      // Queued records have an index of 1 or more.
      for (auto &c : recs)
        if (c.pinfo.index == CAM_UNQUEUED_INDEX || c.pinfo.index == 0) {
          r = &c;
          break;
        }
      if (r == nullptr) continue;
      r->pinfo = {static_cast<uint32_t>(rng() % 8), ++gen, -1};
      camq_insert(q, &r->pinfo);
      live.push_back(r);
    } else if (op == 2 && !live.empty()) {
      // Remove from the middle by the stored index.
      rec *r = live[rng() % live.size()];
      // Uses the index stored in the record, so each move inside the heap has to update it; a
      // stale index would remove another entry.
      EXPECT_EQ(camq_remove(q, r->pinfo.index), &r->pinfo);
      live.erase(std::find(live.begin(), live.end(), r));
    } else if (!live.empty()) {
      rec *r = live[rng() % live.size()];
      camq_change_priority(q, r->pinfo.index, static_cast<uint32_t>(rng() % 8));
    }
    if (!live.empty()) {
      rec *best = *std::min_element(live.begin(), live.end(), [](rec *a, rec *b) {
        // The same order as the heap's: priority first, then the signed difference of the
        // generations.
        if (a->pinfo.priority != b->pinfo.priority) return a->pinfo.priority < b->pinfo.priority;
        return static_cast<int32_t>(a->pinfo.generation - b->pinfo.generation) < 0;
      });
      ASSERT_EQ(q->queue_array[1], &best->pinfo) << round;
    }
  }
  for (auto &c : recs) c.pinfo.index = 0;
  camq_free(q);
}

TEST(cam_queue, ResizeKeepsEntriesAndCcbqShrinkWaitsForRoom) {
  struct camq q;
  ASSERT_EQ(camq_init(&q, 2), 0);
  // The entry with the better priority goes in second, so the order of removal after the resize
  // shows that the heap was kept, not merely copied out in order of insertion.
  rec a{{2, 1, -1}, 0}, b{{1, 2, -1}, 1};
  camq_insert(&q, &a.pinfo);
  camq_insert(&q, &b.pinfo);
  EXPECT_EQ(camq_resize(&q, 5), CAM_REQ_CMP);
  EXPECT_EQ(q.array_size, 5);
  EXPECT_EQ(camq_remove(&q, 1), &b.pinfo);
  EXPECT_EQ(camq_remove(&q, 1), &a.pinfo);
  camq_fini(&q);

  struct cam_ccbq ccbq;
  // The queue starts with room for four. The counters are then set by hand as they stand with
  // three blocks out and one opening left.
  ASSERT_EQ(cam_ccbq_init(&ccbq, 4), 0);
  // Three blocks at the SIM: a shrink to 2 changes the openings only.
  ccbq.dev_active = 3;
  ccbq.dev_openings = 1;
  ccbq.devq_openings = 1;
  // Shrinking from 4 to 2 takes two from both opening counts, so 1 becomes -1: no new block may go
  // until enough have completed. The heap keeps its four places meanwhile.
  EXPECT_EQ(cam_ccbq_resize(&ccbq, 2), CAM_REQ_CMP);
  EXPECT_EQ(ccbq.dev_openings, -1);
  EXPECT_EQ(ccbq.devq_openings, -1);
  EXPECT_EQ(ccbq.queue.array_size, 4);
  // Once they completed the heap follows.
  ccbq.dev_active = 0;
  // Nothing active and two openings is the state after those three came back, starting from -1.
  // Now two places are enough and the heap can shrink.
  ccbq.dev_openings = 2;
  EXPECT_EQ(cam_ccbq_resize(&ccbq, 2), CAM_REQ_CMP);
  EXPECT_EQ(ccbq.queue.array_size, 2);
  cam_ccbq_fini(&ccbq);
}

// --- Tables ---------------------------------------------------------------------

TEST(cam_tables, StatusTextsRowByRow) {
  // The texts are compared character by character, because they are what a user reads on the
  // console and what other programs may look for.
  struct {
    uint32_t code;
    const char *text;
  } rows[] = {
      {0x00, "CCB request is in progress"},
      {0x01, "CCB request completed without error"},
      {0x02, "CCB request aborted by the host"},
      {0x03, "Unable to abort CCB request"},
      {0x04, "CCB request completed with an error"},
      {0x05, "CAM subsytem is busy"},
      {0x06, "CCB request was invalid"},
      {0x07, "Supplied Path ID is invalid"},
      {0x08, "Device Not Present"},
      {0x09, "Unable to terminate I/O CCB request"},
      {0x0A, "Selection Timeout"},
      {0x0B, "Command timeout"},
      {0x0C, "SCSI Status Error"},
      {0x0D, "Message Reject Reveived"},
      {0x0E, "SCSI Bus Reset Sent/Received"},
      {0x0F, "Uncorrectable parity/CRC error"},
      {0x10, "Auto-Sense Retrieval Failed"},
      {0x11, "No HBA Detected"},
      {0x12, "Data Overrun error"},
      {0x13, "Unexpected Bus Free"},
      {0x14, "Target Bus Phase Sequence Failure"},
      {0x15, "CCB length supplied is inadequate"},
      {0x16, "Unable to provide requested capability"},
      {0x17, "SCSI BDR Message Sent"},
      {0x18, "CCB request terminated by the host"},
      {0x19, "Unrecoverable Host Bus Adapter Error"},
      {0x1A, "The request was too large for this host"},
      {0x1B, "Unconditionally Re-queue Request"},
      {0x33, "Initiator Detected Error Message Received"},
      {0x34, "Resource Unavailable"},
      {0x35, "Unacknowledged Event by Host"},
      {0x36, "Message Received in Host Target Mode"},
      {0x37, "Invalid CDB received in Host Target Mode"},
      {0x38, "Invalid Lun"},
      {0x39, "Invalid Target ID"},
      {0x3A, "Function Not Available"},
      {0x3B, "Nexus Not Established"},
      {0x3C, "Invalid Initiator ID"},
      {0x3D, "CDB Received"},
      {0x3E, "LUN Already Enabled for Target Mode"},
      {0x3F, "SCSI Bus Busy"},
  };
  for (auto &r : rows) {
    // Checked first, so that a code without a text stops the test here instead of handing a null
    // pointer to the comparison.
    ASSERT_NE(cam_status_text(r.code), nullptr) << r.code;
    EXPECT_STREQ(cam_status_text(r.code), r.text) << r.code;
    // The flag bits do not change the code.
    EXPECT_STREQ(cam_status_text(r.code | CAM_DEV_QFRZN | CAM_AUTOSNS_VALID), r.text);
  }
  // Codes between 0x1B and 0x33 have no meaning assigned. They give null, and the caller has to
  // print the number itself.
  for (uint32_t gap : {0x1Cu, 0x20u, 0x32u}) EXPECT_EQ(cam_status_text(gap), nullptr) << gap;
}

// Builds inquiry data the way a device sends it: fixed-width fields padded with blanks and no
// terminator. The strings may be at most 8, 16 and 4 characters long.
struct scsi_inquiry_data inquiry(uint8_t type, bool removable, const char *vendor, const char *product,
                                 const char *rev) {
  struct scsi_inquiry_data inq = {};
  inq.device = type;
  // Bit 7 marks removable media. Quirk rows look at it, so the same name can match or not
  // depending on this argument.
  inq.dev_qual2 = removable ? 0x80 : 0;
  memset(inq.vendor, ' ', 8);
  memset(inq.product, ' ', 16);
  memset(inq.revision, ' ', 4);
  memcpy(inq.vendor, vendor, strlen(vendor));
  memcpy(inq.product, product, strlen(product));
  memcpy(inq.revision, rev, strlen(rev));
  return inq;
}

TEST(cam_tables, TransportQuirksMatchByPattern) {
  // XP39100 matches row 0 with or without a letter after it, while the shorter XP3910 and a
  // removable drive of the same name fall through to the last row. For the ST410800N the revision
  // decides.
  struct {
    struct scsi_inquiry_data inq;
    int row;  // index in the quirk table
  } cases[] = {
      {inquiry(T_DIRECT, false, "QUANTUM", "XP39100S", "1"), 0},
      {inquiry(T_DIRECT, false, "QUANTUM", "XP39100", "1"), 0},
      {inquiry(T_DIRECT, true, "QUANTUM", "XP39100", "1"), 41},  // removable: only the wildcard
      {inquiry(T_DIRECT, false, "QUANTUM", "XP3910", "1"), 41},
      {inquiry(T_WORM, true, "SONY", "CD-R   CDU928E", "1"), 23},
      {inquiry(T_WORM, true, "SONY", "CD-R CDU928E", "1"), 41},  // the blanks are required
      {inquiry(T_DIRECT, false, "SEAGATE", "ST410800N", "7100"), 8},
      {inquiry(T_DIRECT, false, "SEAGATE", "ST410800N", "6100"), 41},
      {inquiry(T_SEQUENTIAL, true, "TANDBERG", " TDC 3600", "U07:"), 30},
      {inquiry(T_CDROM, true, "DPT", "ANY", "1"), 21},
      {inquiry(T_DIRECT, false, "Kingston", "DataTraveler 2.0", "1.00"), 41},
  };
  // The last row, 41, is the wildcard that catches whatever no other row took, so its index
  // depends on the number of rows.
  EXPECT_EQ(xpt_quirk_table_size, 42);
  for (auto &c : cases) {
    struct cam_ed dev = {};
    dev.inq_data = c.inq;
    xpt_find_quirk(&dev);
    // Both pointers lie in the same table, so their difference is the row number.
    EXPECT_EQ(dev.quirk - xpt_quirk_table, c.row) << std::string(c.inq.product, 16);
  }
  EXPECT_EQ(xpt_quirk_table[23].quirks, CAM_QUIRK_NOLUNS);
  EXPECT_EQ(xpt_quirk_table[0].mintags, 24u);
  EXPECT_EQ(xpt_quirk_table[41].maxtags, 255u);
  // "?" takes anything but a blank.
  EXPECT_EQ(cam_strmatch(reinterpret_cast<const uint8_t *>("AB  "), reinterpret_cast<const uint8_t *>("A?"), 4), 0);
  // The comparison just above passes although two blanks follow the B: blanks after the end of a
  // pattern are accepted. A blank in the place of "?" is not.
  EXPECT_NE(cam_strmatch(reinterpret_cast<const uint8_t *>("A   "), reinterpret_cast<const uint8_t *>("A?"), 4), 0);
}

// Above 1024 MiB and with extended set, the geometry is 255 heads of 63 sectors: 4194304 / 16065
// gives 261 cylinders. Otherwise it is 64 by 32, and 4194304 / 2048 gives 2048.
TEST(cam_tables, FakeGeometry) {
  struct {
    uint64_t blocks;
    uint32_t bsize;
    int extended;
    uint32_t cyl;
    uint8_t heads, secs;
  } cases[] = {
      {4194304, 512, 1, 261, 255, 63},
      {4194304, 512, 0, 2048, 64, 32},
      {2097152, 512, 1, 1024, 64, 32},  // exactly 1024 MiB: not above
      {2097153, 2048, 1, 130, 255, 63},
  };
  // The limit is on bytes and not on blocks: the last case has one block more than the one before,
  // but blocks of 2048 bytes, which makes about 4 GiB.
  for (auto &c : cases) {
    struct ccb_calc_geometry ccg = {};
    ccg.block_size = c.bsize;
    ccg.volume_size = c.blocks;
    cam_calc_geometry(&ccg, c.extended);
    EXPECT_EQ(ccg.ccb_h.status, CAM_REQ_CMP);
    EXPECT_EQ(ccg.heads, c.heads) << c.blocks;
    EXPECT_EQ(ccg.secs_per_track, c.secs) << c.blocks;
    EXPECT_EQ(ccg.cylinders, c.cyl) << c.blocks;
  }
}

// --- The transport on the test adapter ---------------------------------------------------

// A peripheral driver of tests: its start routine logs and keeps each
// block, or gives it back at once.
struct tst_softc {
  std::vector<std::string> *log;
  std::string name;
  // With keep set the start routine holds on to the block in ccbs; otherwise it gives it back at
  // once and the opening is free again.
  bool keep = false;
  std::vector<union ccb *> ccbs;
};

std::vector<std::string> start_log;

// Logs the name and the priority the block was given at, as in "b@1", so the tests can read off
// the order in which waiting peripherals were served.
void tst_start(struct cam_periph *periph, union ccb *ccb) {
  auto *sc = static_cast<tst_softc *>(periph->softc);
  start_log.push_back(sc->name + "@" + std::to_string(ccb->ccb_h.pinfo.priority));
  if (sc->keep)
    sc->ccbs.push_back(ccb);
  else
    xpt_release_ccb(ccb);
}
// Stores the last argument of cam_periph_alloc as the softc, which the start routine reads. A test
// passes its own structure and keeps ownership of it.
cam_status tst_ctor(struct cam_periph *periph, void *arg) {
  periph->softc = arg;
  return CAM_REQ_CMP;
}
void tst_init(void) {}
// One peripheral of a driver per device: three drivers share one.
struct periph_driver tst_driver = {tst_init, "tst", {}, 0};
struct periph_driver tstb_driver = {tst_init, "tstb", {}, 0};
struct periph_driver tstc_driver = {tst_init, "tstc", {}, 0};

std::vector<std::string> done_log;
// Logs the bare status code in decimal, with the flag bits masked off: "1" is a command that
// completed, "2" one that was aborted and "8" a device that is not there.
void record_done(struct cam_periph *, union ccb *ccb) {
  done_log.push_back(std::to_string(ccb->ccb_h.status & CAM_STATUS_MASK));
}

// Brings up the transport layer for the tests and owns the adapters and control blocks they make.
// Paths are not owned here; a test frees its own.
class cam : public GeomTest {
 protected:
  void SetUp() override {
    GeomTest::SetUp();
    // Static, because drivers and transport start once per process. The drivers are registered
    // before xpt_init runs, and run_all then lets the work it queued finish.
    static bool started;
    if (!started) {
      started = true;
      periphdriver_register(&xpt_driver);
      periphdriver_register(&probe_driver);
      periphdriver_register(&tst_driver);
      periphdriver_register(&tstb_driver);
      periphdriver_register(&tstc_driver);
      xpt_init(nullptr);
      run_all();
    }
    // Busy-wait delays return at once, so polled commands and their timeouts cost no real time.
    do_delay_ptr = [](int) {};
    hints({});
    start_log.clear();
    done_log.clear();
    // Takes and drops what was printed so far, so that a test compares its own output only.
    take_kout();
  }
  // The blocks go first, then the adapters, whose removal leaves work behind that run_all
  // finishes. The base class comes last, because that work still needs what it set up.
  void TearDown() override {
    for (union ccb *c : ccbs_) xpt_free_ccb(c);
    ccbs_.clear();
    sims_.clear();
    run_all();
    hints({});
    GeomTest::TearDown();
  }
  void hints(const std::vector<std::string> &env) {
    env_.clear();
    // Copies each string with its terminator; two more zero bytes end the list. One entry
    // "hint.scbus.0.at=ahc0" becomes its 20 characters and three zeroes.
    for (auto &t : env) env_.insert(env_.end(), t.c_str(), t.c_str() + t.size() + 1);
    env_.push_back('\0');
    env_.push_back('\0');
    // Points into env_, so the vector may not be changed afterwards without setting this pointer
    // again.
    kern_envp = env_.data();
    // The hosted board keeps its hints in the environment for these tests.
    hintmode = env.empty() ? 1 : 0;
    // Comes after the environment is in place, so that the next look-up goes by the new strings
    // and not by earlier ones.
    hints_test_reset();
  }
  test_sim *sim(const char *name, uint32_t unit, int max_target = 0, int max_lun = 0, int openings = 4) {
    // The adapter belongs to the fixture. A test that needs the bus gone earlier clears sims_ and
    // then calls run_all.
    sims_.push_back(std::make_unique<test_sim>(name, unit, max_target, max_lun, openings));
    return sims_.back().get();
  }
  // Blocks made here are freed in TearDown, so a test may drop its pointer, but must not free the
  // block itself.
  union ccb *ccb() {
    ccbs_.push_back(xpt_alloc_ccb());
    return ccbs_.back();
  }
  // A SCSI I/O block of one command on the path, completed into done_log.
  union ccb *scsi(struct cam_path *path, std::vector<uint8_t> cdb, uint32_t flags = CAM_DIR_NONE) {
    // The block comes back filled in but not sent, so a caller can still change the timeout or the
    // flags before xpt_action.
    union ccb *c = ccb();
    xpt_setup_ccb(&c->ccb_h, path, 1);
    c->ccb_h.func_code = XPT_SCSI_IO;
    c->ccb_h.flags = flags;
    c->ccb_h.cbfcnp = record_done;
    c->ccb_h.timeout = 1000;
    c->csio.cdb_len = static_cast<uint8_t>(cdb.size());
    memcpy(c->csio.cdb_io.cdb_bytes, cdb.data(), cdb.size());
    c->csio.sense_len = SSD_FULL_SIZE;
    return c;
  }
  // Gives a new reference that the caller releases with xpt_free_path. If the creation fails the
  // test goes on with a null pointer.
  struct cam_path *path(path_id_t bus, target_id_t target, lun_id_t lun) {
    struct cam_path *p = nullptr;
    EXPECT_EQ(xpt_create_path(&p, nullptr, bus, target, lun), CAM_REQ_CMP);
    return p;
  }
  std::vector<std::unique_ptr<test_sim>> sims_;
  std::vector<union ccb *> ccbs_;
  // Backing store for the kernel environment; kern_envp points into it from one hints() call to
  // the next.
  std::vector<char> env_;
};

TEST_F(cam, PathsNameTheirAddressAndCompare) {
  test_sim *s = sim("umass-sim", 0);
  ASSERT_EQ(s->attach(0), 0);
  // Starts as a pointer that is not null, so the check below shows that a failed creation clears
  // it.
  struct cam_path *none = reinterpret_cast<struct cam_path *>(1);
  EXPECT_EQ(xpt_create_path(&none, nullptr, 77, 0, 0), CAM_PATH_INVALID);
  EXPECT_EQ(none, nullptr);

  struct cam_path *p = path(s->path_id(), 0, 1);
  char buf[64];
  // The text names peripheral, adapter with unit, bus, target and logical unit. No peripheral was
  // given, hence "noperiph".
  xpt_path_string(p, buf, sizeof buf);
  EXPECT_STREQ(buf, "(noperiph:umass-sim0:0:0:1): ");
  xpt_path_string(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "(nopath): ");
  EXPECT_EQ(xpt_path_lun_id(p), 1u);
  EXPECT_EQ(xpt_path_sim(p), s->sim);

  struct cam_path *same = path(s->path_id(), 0, 1);
  struct cam_path *other = path(s->path_id(), 0, 2);
  // Wildcards matter to the comparison: 0 is the same address and -1 a different one, 1 means that
  // the first path covers the second, and 2 that the second covers the first.
  struct cam_path *wild = path(s->path_id(), CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  EXPECT_EQ(xpt_path_comp(p, same), 0);
  EXPECT_EQ(xpt_path_comp(p, other), -1);
  EXPECT_EQ(xpt_path_comp(wild, p), 1);
  EXPECT_EQ(xpt_path_comp(p, wild), 2);
  for (struct cam_path *q : {p, same, other, wild}) xpt_free_path(q);
}

TEST_F(cam, BusNumbersComeFromHintsOrTheFirstFreeId) {
  // A hint that names the adapter fixes the number. Without one the first free id is taken,
  // leaving out ids that hints give to another adapter: with scbus0 reserved for ahc0, umass-sim0
  // gets 1.
  struct {
    std::vector<std::string> env;
    const char *name;
    uint32_t unit, bus_id;
    path_id_t want;
    bool ambiguous;
  } cases[] = {
      {{"hint.scbus.3.at=umass-sim0"}, "umass-sim", 0, 0, 3, false},
      {{}, "umass-sim", 0, 0, 0, false},
      // Id 0 is reserved by the hint for another adapter.
      {{"hint.scbus.0.at=ahc0"}, "umass-sim", 0, 0, 1, false},
      {{"hint.scbus.2.at=ahc0"}, "ahc", 0, 0, 2, false},
      {{"hint.scbus.2.at=ahc0"}, "ahc", 0, 1, 0, true},
      {{"hint.scbus.4.at=ahc0", "hint.scbus.4.bus=1"}, "ahc", 0, 1, 4, false},
  };
  for (auto &c : cases) {
    // The hints must be in place before the adapter attaches, because that is when the bus gets
    // its number.
    hints(c.env);
    take_kout();
    test_sim *s = sim(c.name, c.unit);
    ASSERT_EQ(s->attach(c.bus_id), 0);
    EXPECT_EQ(s->path_id(), c.want) << c.name << c.bus_id;
    // A second bus of an adapter cannot use a hint that names no bus. It says so and takes a free
    // number, 0 in that case; with "bus=1" in the hint it gets the 4 it asked for.
    std::string out = take_kout();
    EXPECT_EQ(out.find("Ambiguous scbus configuration for ahc0 bus 1, cannot wire down.  The kernel config entry "
                       "for scbus2 should specify a controller bus.\nScbus will be assigned dynamically.\n") !=
                  std::string::npos,
              c.ambiguous)
        << out;
    // Removes the adapter, so that the next case finds the ids free again.
    sims_.clear();
    run_all();
  }
}

// Follows one command through its states: active at the adapter, on the completion queue once the
// adapter has finished, and unqueued after the interrupt has run its callback.
TEST_F(cam, CompletionRunsFromTheSoftwareInterrupt) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  struct cam_path *p = path(s->path_id(), 0, 0);
  // A path inquiry is not queued: xpt_done leaves it to its caller.
  union ccb *cpi = ccb();
  xpt_setup_ccb(&cpi->ccb_h, p, 1);
  cpi->ccb_h.func_code = XPT_PATH_INQ;
  cpi->ccb_h.cbfcnp = record_done;
  // Answered within the call: the status is there on return and the callback does not run, even
  // after run_all.
  xpt_action(cpi);
  EXPECT_EQ(cpi->ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(cpi->cpi.max_target, 0u);
  run_all();
  EXPECT_TRUE(done_log.empty());

  // The adapter now keeps what it is sent until release_one, which lets the test look at the block
  // in between.
  s->hold = true;
  union ccb *io = scsi(p, {0x00, 0, 0, 0, 0, 0});
  xpt_action(io);
  ASSERT_EQ(s->held.size(), 1u);
  EXPECT_EQ(io->ccb_h.pinfo.index, CAM_ACTIVE_INDEX);
  // The adapter's completion only queues the block. Callbacks run later from the software
  // interrupt, so an adapter may complete a command while still in its own code.
  s->release_one();
  EXPECT_EQ(io->ccb_h.pinfo.index, CAM_DONEQ_INDEX);
  EXPECT_TRUE(done_log.empty());  // not before the interrupt runs
  run_all();
  EXPECT_EQ(done_log, std::vector<std::string>{"1"});
  EXPECT_EQ(io->ccb_h.pinfo.index, CAM_UNQUEUED_INDEX);
  // The opening was given back with the completion; otherwise the device would run out of them
  // after a few commands.
  EXPECT_EQ(p->device->ccbq.dev_active, 0);
  xpt_free_path(p);
}

TEST_F(cam, FunctionCodesTheTransportAnswers) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  struct cam_path *p = path(s->path_id(), 0, 0);
  // These requests are answered in place. The two device queries fail because no probe has
  // configured the device yet, while the path itself exists and has statistics.
  struct {
    uint32_t func;
    uint32_t status;
  } cases[] = {
      {XPT_DEBUG, CAM_FUNC_NOTAVAIL},
      {0x0FF, CAM_PROVIDE_FAIL},
      {XPT_GDEV_TYPE, CAM_DEV_NOT_THERE},  // not configured yet
      {XPT_GDEV_STATS, CAM_DEV_NOT_THERE},
      {XPT_PATH_STATS, CAM_REQ_CMP},
      {XPT_NOOP, CAM_REQ_CMP},
  };
  for (auto &c : cases) {
    union ccb *b = ccb();
    // The status is read right after xpt_action, with no run_all, so an answer that came later
    // would fail here.
    xpt_setup_ccb(&b->ccb_h, p, 1);
    b->ccb_h.func_code = c.func;
    xpt_action(b);
    EXPECT_EQ(b->ccb_h.status, c.status) << std::hex << c.func;
  }
  // Geometry with nothing to compute gives zeros; otherwise the SIM's.
  union ccb *g = ccb();
  xpt_setup_ccb(&g->ccb_h, p, 1);
  g->ccb_h.func_code = XPT_CALC_GEOMETRY;
  g->ccg.block_size = 512;
  g->ccg.volume_size = 0;
  // Set to a value other than 0, so that the zero afterwards shows that the block was written.
  g->ccg.heads = 9;
  xpt_action(g);
  EXPECT_EQ(g->ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(g->ccg.heads, 0);
  // The same block is sent again without a new set-up. 2 GiB take the large geometry: 255 heads
  // and 4194304 / 16065 = 261 cylinders.
  g->ccg.volume_size = 4194304;
  xpt_action(g);
  EXPECT_EQ(g->ccg.heads, 255);
  EXPECT_EQ(g->ccg.cylinders, 261u);
  xpt_free_path(p);
}

TEST_F(cam, OldDevicesCarryTheLunInTheCommand) {
  test_sim *s = sim("tsim", 0, 0, 7);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 3, 10);
  struct cam_path *p = path(s->path_id(), 0, 3);
  // The unit number goes into the top three bits of the second command byte: unit 3 shifted left
  // by 5 is 0x60. A device that reports version 3 gets the byte as the caller left it.
  struct {
    uint8_t version;
    const char *cdb;
  } cases[] = {{2, "00 60 00 00 00 00"}, {3, "00 00 00 00 00 00"}};
  for (auto &c : cases) {
    // Written straight into the device record, so no scan is needed to change the version between
    // the cases.
    p->device->inq_data.version = c.version;
    xpt_action(scsi(p, {0, 0, 0, 0, 0, 0}));
    run_all();
    EXPECT_EQ(s->unit(0, 3)->cdbs.back(), c.cdb) << int(c.version);
  }
  // A reused block starts without the residuals of its last run.
  union ccb *c = scsi(p, {0, 0, 0, 0, 0, 0});
  // Stand for what an earlier run left behind. If they were not cleared, a complete transfer would
  // look short by 77 bytes.
  c->csio.resid = 77;
  c->csio.sense_resid = 9;
  xpt_action(c);
  run_all();
  EXPECT_EQ(c->ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
  EXPECT_EQ(c->csio.resid, 0u);
  EXPECT_EQ(c->csio.sense_resid, 0);
  xpt_free_path(p);
}

TEST_F(cam, PeripheralsGetBlocksByPriorityThenInTurn) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  struct cam_path *p = path(s->path_id(), 0, 0);
  tst_softc a{nullptr, "a"}, b{nullptr, "b"}, c{nullptr, "c"};
  struct cam_periph *pa = nullptr, *pb = nullptr, *pc = nullptr;
  // One peripheral for each of three drivers, because a driver can have a single peripheral on a
  // device.
  struct {
    tst_softc *sc;
    const char *driver;
    struct cam_periph **out;
  } make[] = {{&a, "tst", &pa}, {&b, "tstb", &pb}, {&c, "tstc", &pc}};
  for (auto &m : make) {
    ASSERT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, m.driver, CAM_PERIPH_BIO, p, nullptr, 0, m.sc),
              CAM_REQ_CMP);
    *m.out = cam_periph_find(p, m.driver);
    ASSERT_NE(*m.out, nullptr);
  }
  // A second one of a driver on the same device is refused.
  EXPECT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, "tst", CAM_PERIPH_BIO, p, nullptr, 0, &a),
            CAM_REQ_INVALID);
  EXPECT_EQ(pa->unit_number, 0u);
  // Rises by one with each of the three peripherals; the refused fourth leaves it alone.
  EXPECT_EQ(p->device->generation, 3u);
  // With the allocation queue held, the waiting order decides.
  s->sim->devq->alloc_queue.qfrozen_cnt = 2;
  xpt_schedule(pa, 5);
  xpt_schedule(pb, 1);
  xpt_schedule(pc, 5);
  EXPECT_TRUE(start_log.empty());
  s->sim->devq->alloc_queue.qfrozen_cnt = 0;
  // Nothing runs the queue by itself after the count was set back by hand. The result is b with
  // priority 1, then a and c, both 5, in the order they asked.
  xpt_run_dev_allocq(p->bus);
  EXPECT_EQ(start_log, (std::vector<std::string>{"b@1", "a@5", "c@5"}));
  // A peripheral already waiting moves up to a better priority.
  start_log.clear();
  s->sim->devq->alloc_queue.qfrozen_cnt = 2;
  xpt_schedule(pa, 5);
  xpt_schedule(pc, 4);
  // Asks again while it already waits: a moves from 5 to 2 and passes c at 4. The log has a once,
  // so no second entry was made.
  xpt_schedule(pa, 2);
  s->sim->devq->alloc_queue.qfrozen_cnt = 0;
  xpt_run_dev_allocq(p->bus);
  EXPECT_EQ(start_log, (std::vector<std::string>{"a@2", "c@4"}));
  // Nothing else refers to them, so they go at once; both the driver's list and the device's have
  // to be empty afterwards.
  for (struct cam_periph *q : {pa, pb, pc}) cam_periph_invalidate(q);
  EXPECT_TRUE(tst_driver.units.empty());
  EXPECT_EQ(p->device->periphs.first(), nullptr);
  xpt_free_path(p);
}

TEST_F(cam, FourHighPowerCommandsAtOnce) {
  // Eight openings for five commands, so the fifth can only be held back by the high-power limit.
  test_sim *s = sim("tsim", 0, 4, 0, 8);
  ASSERT_EQ(s->attach(0), 0);
  std::vector<struct cam_path *> paths;
  for (int t = 0; t < 5; t++) {
    s->add_unit(t, 0, 10);
    paths.push_back(path(s->path_id(), static_cast<target_id_t>(t), 0));
  }
  s->hold = true;
  // The flag marks a command that draws much current, here a start of the unit. Each one sent
  // takes one of four permits.
  for (int t = 0; t < 5; t++) xpt_action(scsi(paths[t], {0x1B, 0, 0, 0, 1, 0}, CAM_DIR_NONE | CAM_HIGH_POWER));
  EXPECT_EQ(s->held.size(), 4u);
  // The command that got no permit waits on its own device, which is frozen for it; the other
  // devices are not affected.
  EXPECT_EQ(paths[4]->device->qfrozen_cnt, 1u);
  EXPECT_EQ(num_highpower, 0);
  // One completion frees a permit, and run_all passes it to the waiting command: four are held
  // again, and the last is the fifth unit's.
  s->release_one();
  run_all();
  ASSERT_EQ(s->held.size(), 4u);
  EXPECT_EQ(s->held.back()->ccb_h.path->device, paths[4]->device);
  EXPECT_EQ(paths[4]->device->qfrozen_cnt, 0u);
  while (!s->held.empty()) s->release_one();
  run_all();
  // All permits are back, so none was lost on the way through the waiting list.
  EXPECT_EQ(num_highpower, 4);
  EXPECT_EQ(done_log.size(), 5u);
  for (auto *p : paths) xpt_free_path(p);
}

TEST_F(cam, AFrozenDeviceNeedsAsManyReleases) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 10);
  struct cam_path *p = path(s->path_id(), 0, 0);
  // Freezes count: each call adds to the number that has to be released, and this one returns the
  // new total.
  EXPECT_EQ(xpt_freeze_devq(p, 1), 1u);
  cam_freeze_devq(p);
  EXPECT_EQ(p->device->qfrozen_cnt, 2u);
  // Accepted and queued, but not sent while the count is above 0.
  xpt_action(scsi(p, {0, 0, 0, 0, 0, 0}));
  run_all();
  EXPECT_TRUE(s->unit(0, 0)->cdbs.empty());
  // Asking for the count alone keeps the freeze.
  EXPECT_EQ(cam_release_devq(p, 0, 0, 0, 1), 2u);
  // Takes one of the two away and returns what is left. One is enough to hold the command back.
  EXPECT_EQ(cam_release_devq(p, 0, 0, 0, 0), 1u);
  run_all();
  EXPECT_TRUE(s->unit(0, 0)->cdbs.empty());
  // The last release also asks for the queue to be run, which sends the waiting command without
  // another trigger.
  xpt_release_devq(p, 1, 1);
  run_all();
  EXPECT_EQ(s->unit(0, 0)->cdbs.size(), 1u);
  EXPECT_EQ(done_log, std::vector<std::string>{"1"});
  // Releasing what is not frozen does nothing.
  xpt_release_devq(p, 3, 1);
  // The count stops at 0. If it went below, the next freeze would not hold.
  EXPECT_EQ(p->device->qfrozen_cnt, 0u);
  xpt_free_path(p);
}

TEST_F(cam, AFreezeRequeuesTheBlockTheSimWasAccepting) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 10);
  struct cam_path *p = path(s->path_id(), 0, 0);
  s->hold = true;
  union ccb *io = scsi(p, {0, 0, 0, 0, 0, 0});
  // The adapter keeps the block without a result, so it still counts as being accepted when the
  // freeze comes.
  xpt_action(io);
  ASSERT_EQ(s->held.size(), 1u);
  (void)xpt_freeze_devq(p, 1);
  // The freeze marks that block for requeueing, because the adapter may not start work on a device
  // that has just been frozen.
  EXPECT_EQ(io->ccb_h.status, CAM_REQUEUE_REQ);
  xpt_release_devq(p, 1, 0);
  // The test now plays the adapter: it takes the block off the held list, sets a good status and
  // completes it, so that nothing is outstanding at the end.
  s->held.clear();
  io->ccb_h.status = CAM_REQ_CMP;
  xpt_done(io);
  run_all();
  xpt_free_path(p);
}

TEST_F(cam, PolledCommands) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 10);
  struct cam_path *p = path(s->path_id(), 0, 0);
  // From now on the adapter completes commands only from its poll routine, as when interrupts do
  // not come.
  s->polled = true;
  union ccb *io = scsi(p, {0, 0, 0, 0, 0, 0});
  io->ccb_h.timeout = 10;
  // Sends the block and polls until it has a status. The callback runs within the call, so no
  // run_all is needed before looking at the log.
  xpt_polled_action(io);
  EXPECT_EQ(io->ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(s->polls, 1);
  EXPECT_EQ(done_log, std::vector<std::string>{"1"});

  s->never_complete = true;
  s->polls = 0;
  union ccb *lost = scsi(p, {0, 0, 0, 0, 0, 0});
  lost->ccb_h.timeout = 10;
  // The adapter never answers. With a timeout of 10 the caller polls nine times, then marks the
  // block as timed out and returns.
  xpt_polled_action(lost);
  EXPECT_EQ(lost->ccb_h.status, CAM_CMD_TIMEOUT);
  EXPECT_EQ(s->polls, 9);
  // The SIM still holds it; it completes when the adapter goes.
  s->never_complete = false;
  s->polled = false;
  lost->ccb_h.status = CAM_REQ_ABORTED;
  xpt_free_path(p);
  s->detach();
  run_all();
}

TEST_F(cam, ADeregisteredBusAnswersDeviceNotThere) {
  // A single opening, so the second command has to wait in the transport while the first is at the
  // adapter.
  test_sim *s = sim("umass-sim", 0, 0, 0, 1);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 10);
  struct cam_path *p = path(s->path_id(), 0, 0);
  // One block at the SIM, one of another device waiting for the SIM's only
  // opening, one queued on a frozen device of the same bus.
  s->hold = true;
  // Taken by the adapter and held there. It is the adapter's to complete, even after the bus is
  // deregistered.
  xpt_action(scsi(p, {0, 0, 0, 0, 0, 0}));
  struct cam_path *p3 = path(s->path_id(), 2, 0);
  xpt_action(scsi(p3, {0, 0, 0, 0, 0, 1}));
  ASSERT_EQ(s->held.size(), 1u);
  struct cam_path *p2 = path(s->path_id(), 1, 0);
  (void)xpt_freeze_devq(p2, 1);
  xpt_action(scsi(p2, {0, 0, 0, 0, 0, 2}));
  // Takes the bus away with the three commands in three different places. The one that waited for
  // an opening fails at once with 8.
  s->detach();
  run_all();
  EXPECT_EQ(done_log, std::vector<std::string>{"8"});
  EXPECT_EQ(p->bus->sim, &cam_dead_sim);
  // The adapter completes what it held; the frozen device fails its own at
  // its release.
  s->hold = false;
  s->release_one();
  xpt_release_devq(p2, 1, 1);
  run_all();
  EXPECT_EQ(done_log, (std::vector<std::string>{"8", "1", "8"}));
  // A command sent long after the removal gets the same answer instead of reaching an adapter that
  // is gone.
  xpt_action(scsi(p, {0, 0, 0, 0, 0, 3}));
  run_all();
  EXPECT_EQ(done_log.back(), "8");
  xpt_free_path(p);
  xpt_free_path(p2);
  xpt_free_path(p3);
  // The bus is gone with its last reference.
  struct cam_path *none;
  // Each path held the bus alive. After the last one is freed, id 0 is no longer known.
  EXPECT_EQ(xpt_create_path(&none, nullptr, 0, 0, 0), CAM_PATH_INVALID);
}

std::vector<std::string> events;
// Logs "arg:code:target.unit": "w:128:1.0" is a found device and "w:256:2.0" a lost one. A
// wildcard is printed as 4294967295.
void record_event(void *arg, uint32_t code, struct cam_path *path, void *) {
  events.push_back(std::string(static_cast<const char *>(arg)) + ":" + std::to_string(code) + ":" +
                   std::to_string(xpt_path_target_id(path)) + "." + std::to_string(xpt_path_lun_id(path)));
}

TEST_F(cam, AsyncCallbacksSeeExistingDevicesAndLaterEvents) {
  test_sim *s = sim("tsim", 0, 3, 0);
  ASSERT_EQ(s->attach(0), 0);
  struct cam_path *d1 = path(s->path_id(), 1, 0), *d2 = path(s->path_id(), 2, 0);
  // Clearing the flag makes the first device look probed, while the second stays unconfigured.
  d1->device->flags &= ~CAM_DEV_UNCONFIGURED;  // as a probe leaves it
  events.clear();
  // A path on the transport's own bus with wildcards, which makes the callback hear of devices on
  // every bus.
  struct cam_path *wild = path(CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  union ccb *csa = ccb();
  xpt_setup_ccb(&csa->ccb_h, wild, 5);
  csa->ccb_h.func_code = XPT_SASYNC_CB;
  csa->csa.event_enable = AC_FOUND_DEVICE | AC_LOST_DEVICE;
  csa->csa.callback = record_event;
  csa->csa.callback_arg = const_cast<char *>("w");
  // Registering for found devices reports those already there, so a driver that comes late does
  // not have to search. The unconfigured device is left out.
  xpt_action(csa);
  EXPECT_EQ(csa->ccb_h.status, CAM_REQ_CMP);
  // Only the configured device is reported at registration.
  EXPECT_EQ(events, std::vector<std::string>{"w:128:1.0"});
  events.clear();
  xpt_async(AC_LOST_DEVICE, d2, nullptr);
  xpt_async(AC_BUS_RESET, d2, nullptr);  // not asked for
  EXPECT_EQ(events, std::vector<std::string>{"w:256:2.0"});
  // Nobody asked for the bus reset, but its time is noted all the same, since later commands may
  // have to wait for devices to settle.
  EXPECT_NE(d2->bus->last_reset.tv_sec + d2->bus->last_reset.tv_usec, 0);
  // Re-registering with the same mask adds nothing; a mask of 0 removes it.
  events.clear();
  // The same callback and argument name the existing registration, so its mask is replaced, and no
  // device is reported twice.
  xpt_action(csa);
  EXPECT_TRUE(events.empty());
  csa->csa.event_enable = 0;
  xpt_action(csa);
  // With no listener left the event still has its effect: the device is marked as unconfigured,
  // checked below.
  xpt_async(AC_LOST_DEVICE, d1, nullptr);
  EXPECT_TRUE(events.empty());
  EXPECT_NE(d1->device->flags & CAM_DEV_UNCONFIGURED, 0u);
  for (auto *p : {d1, d2, wild}) xpt_free_path(p);
}

TEST_F(cam, AbortTakesABlockOffItsDeviceQueue) {
  test_sim *s = sim("tsim", 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 10);
  struct cam_path *p = path(s->path_id(), 0, 0);
  (void)xpt_freeze_devq(p, 1);
  union ccb *io = scsi(p, {0, 0, 0, 0, 0, 0});
  // The frozen device keeps the command on its own queue, where an abort can still take hold of
  // it.
  xpt_action(io);
  union ccb *ab = ccb();
  xpt_setup_ccb(&ab->ccb_h, p, 1);
  ab->ccb_h.func_code = XPT_ABORT;
  ab->cab.abort_ccb = io;
  xpt_action(ab);
  EXPECT_EQ(ab->ccb_h.status, CAM_REQ_CMP);
  // The aborted block carries the frozen flag because the abort added a freeze of its own. The
  // count goes from 1 to 2, and whoever gets the block has to release it.
  EXPECT_EQ(io->ccb_h.status, CAM_REQ_ABORTED | CAM_DEV_QFRZN);
  EXPECT_EQ(p->device->qfrozen_cnt, 2u);
  // On the completion queue it is too late.
  xpt_action(ab);
  EXPECT_EQ(ab->ccb_h.status, CAM_UA_ABORT);
  run_all();
  EXPECT_EQ(done_log, std::vector<std::string>{"2"});
  // Releases both, the freeze made above and the one that came with the abort.
  xpt_release_devq(p, 2, 1);
  xpt_free_path(p);
}

// --- Scans and the probe --------------------------------------------------------------

class cam_scan : public cam {
 protected:
  void SetUp() override {
    cam::SetUp();
    events.clear();
    wild_ = path(CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
    // Kept for TearDown, which sends the same block again with an empty mask to take the
    // registration back.
    csa_ = ccb();
    xpt_setup_ccb(&csa_->ccb_h, wild_, 5);
    csa_->ccb_h.func_code = XPT_SASYNC_CB;
    csa_->csa.event_enable = AC_FOUND_DEVICE | AC_LOST_DEVICE;
    csa_->csa.callback = record_event;
    csa_->csa.callback_arg = const_cast<char *>("s");
    xpt_action(csa_);
    // Units are held back this long after a bus reset (the clock starts
    // at 0 here, as if the bus had just been reset).
    ASSERT_EQ(set_int("kern.cam.scsi_delay", 100), 0);
  }
  // The registration goes while its block and path still exist; the base class frees the blocks.
  // The two controls are global to the process, so their usual values are put back.
  void TearDown() override {
    csa_->csa.event_enable = 0;
    xpt_action(csa_);
    xpt_free_path(wild_);
    set_int("kern.cam.cam_srch_hi", 0);
    set_int("kern.cam.scsi_delay", 5000);
    cam::TearDown();
  }
  // Writes without reading the old value and returns the errno, so tests can also check that a
  // value is refused.
  int set_int(const char *name, int v) {
    size_t got = 0;
    return kernel_sysctlbyname(nullptr, name, nullptr, nullptr, &v, sizeof v, &got, 0);
  }
  int get_int(const char *name) {
    int v = -1;
    size_t len = sizeof v, got = 0;
    EXPECT_EQ(kernel_sysctlbyname(nullptr, name, &v, &len, nullptr, 0, &got, 0), 0);
    return v;
  }
  // Scans the whole bus and waits for the end; the request's status.
  uint32_t scan_bus(test_sim *s, uint32_t flags = 0) {
    // Wildcards for target and unit ask for the whole bus.
    struct cam_path *p = path(s->path_id(), CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
    union ccb *req = ccb();
    xpt_setup_ccb(&req->ccb_h, p, 5);
    req->ccb_h.func_code = XPT_SCAN_BUS;
    req->ccb_h.cbfcnp = record_done;
    req->crcn.flags = flags;
    // Emptied right before the request, because wait_done takes the first entry in the log for the
    // end of the scan.
    done_log.clear();
    xpt_action(req);
    wait_done();
    EXPECT_EQ(done_log.size(), 1u);
    xpt_free_path(p);
    return req->ccb_h.status;
  }
  // Lets the kernel run, and time pass while devices settle after a bus
  // reset, until a completion is logged.
  void wait_done() {
    // Bounded at 200 rounds of about a tenth of a second of virtual time, so a scan that does not
    // end fails the test instead of hanging it.
    for (int i = 0; i < 200 && done_log.empty(); i++) {
      run_all();
      if (done_log.empty()) {
        // Nothing wakes this channel, so the sleep lasts its full time; it serves only to let the
        // clock advance.
        int chan;
        (void)tsleep(&chan, 0, "camtst", hz / 10 + 1);
      }
    }
  }
  // The logical units of a target that got an INQUIRY, in order.
  static std::vector<int> inquired(test_sim *s, int target) {
    std::vector<int> luns;
    for (auto &e : s->io_log) {
      int t, l;
      char op[4];
      // Reads log lines such as "0:7 12". A unit can get more than one INQUIRY, for the standard
      // data and for the serial-number page, so repeated units are left out.
      if (sscanf(e.c_str(), "%d:%d %3s", &t, &l, op) == 3 && t == target && strcmp(op, "12") == 0 &&
          std::find(luns.begin(), luns.end(), l) == luns.end())
        luns.push_back(l);
    }
    return luns;
  }
  struct cam_path *wild_ = nullptr;
  union ccb *csa_ = nullptr;
};

// The end is included: upto(7) gives the eight numbers 0 to 7.
std::vector<int> upto(int n) {
  std::vector<int> v;
  for (int i = 0; i <= n; i++) v.push_back(i);
  return v;
}

// How far a scan goes depends on the version the units report, the control and the adapter's
// limit. What counts is which units were sent an INQUIRY, whether they exist or not.
TEST_F(cam_scan, LogicalUnitsAScanVisits) {
  struct {
    uint8_t version;
    int srch_hi;
    int max_lun;
    int last_lun;  // the highest unit asked
    int unit7;     // whether unit 7 answers too
  } cases[] = {
      {2, 0, 15, 7, 0},   // SCSI-2: units 1 to 7, never 8
      {2, 1, 15, 7, 0},   // the control applies to SCSI-3 and later only
      {3, 0, 15, 7, 0},
      {3, 1, 10, 10, 0},  // up to the adapter's highest unit
      {5, 1, 0, 0, 0},    // a USB adapter: logical unit 0 only
      {2, 0, 15, 7, 1},   // a SCSI-2 unit 7 ends the scan
      {3, 0, 15, 8, 1},   // past a SCSI-3 unit that answered, whatever the control
  };
  for (auto &c : cases) {
    ASSERT_EQ(set_int("kern.cam.cam_srch_hi", c.srch_hi), 0);
    test_sim *s = sim("tsim", 0, 0, c.max_lun);
    ASSERT_EQ(s->attach(0), 0);
    std::vector<std::string> found = {"s:128:0.0"};
    // Unit 0 is always there. Unit 7 is added in the last two cases: as a SCSI-2 unit it is the
    // end, while a SCSI-3 unit there makes the scan try 8, which does not answer.
    for (int lun : {0, 7}) {
      if (lun == 7 && !c.unit7) continue;
      sim_unit &u = s->add_unit(0, lun, 2048);
      u.version = c.version;
      // Different serial numbers keep the two from looking like one device that answers at two
      // addresses.
      u.serial = lun == 0 ? "SN0001" : "SN0007";
      if (lun == 7) found.push_back("s:128:0.7");
    }
    events.clear();
    EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
    EXPECT_EQ(inquired(s, 0), upto(c.last_lun)) << int(c.version) << " " << c.srch_hi << " " << c.unit7;
    EXPECT_EQ(events, found);
    // The next case attaches the same adapter with another limit, so this one has to be gone
    // first.
    sims_.clear();
    run_all();
  }
  // The control is a switch, so a value of 2 is refused.
  EXPECT_EQ(set_int("kern.cam.cam_srch_hi", 2), EINVAL);
}

TEST_F(cam_scan, ProbeAsksTheIdentityAndARescanAnnouncesOnlyChanges) {
  test_sim *s = sim("tsim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 2048);
  u.serial = "AAAA";
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  // The selection timeout of target 1 reports every unit of it lost.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"s:128:0.0", "s:256:1.4294967295"}));
  // INQUIRY (36 bytes), the serial-number page, then TEST UNIT READY.
  EXPECT_EQ(u.cdbs, (std::vector<std::string>{"12 00 00 00 24 00", "12 01 80 00 ff 00", "00 00 00 00 00 00"}));
  // Target 1 has nothing: a selection timeout, and no device stays.
  struct cam_path *gone = path(s->path_id(), 1, 0);
  union ccb *gd = ccb();
  xpt_setup_ccb(&gd->ccb_h, gone, 1);
  gd->ccb_h.func_code = XPT_GDEV_TYPE;
  xpt_action(gd);
  EXPECT_EQ(gd->ccb_h.status, CAM_DEV_NOT_THERE);
  xpt_free_path(gone);
  struct cam_path *p = path(s->path_id(), 0, 0);
  ASSERT_NE(p->device->serial_num, nullptr);
  EXPECT_STREQ(reinterpret_cast<char *>(p->device->serial_num), "AAAA");
  EXPECT_EQ(p->device->serial_num_len, 4);

  // Each scan reports the empty target 1 as lost again, so the checks from here on look only at
  // the events of target 0.
  auto target0 = [] {
    std::vector<std::string> v;
    for (auto &e : events)
      if (e.rfind("s:", 0) == 0 && e.find(":0.") != std::string::npos) v.push_back(e);
    return v;
  };
  events.clear();
  // Same inquiry data and same serial number, so nothing is announced.
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  EXPECT_TRUE(target0().empty());

  u.serial = "BBBB";
  events.clear();
  // Another serial number at the same address means another device: the old one is reported lost
  // first, then the new one found.
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  EXPECT_EQ(target0(), (std::vector<std::string>{"s:256:0.0", "s:128:0.0"}));
  // The path made before the change sees the new number, because the device record was updated and
  // not replaced.
  EXPECT_STREQ(reinterpret_cast<char *>(p->device->serial_num), "BBBB");
  // Expected changes are not announced.
  events.clear();
  u.serial = "CCCC";
  // The flag tells the probe that a change is expected, so the new serial number is taken without
  // events.
  EXPECT_EQ(scan_bus(s, CAM_EXPECT_INQ_CHANGE), CAM_REQ_CMP);
  EXPECT_TRUE(target0().empty());
  // A target that no longer answers is lost: its TEST UNIT READY and then
  // its INQUIRY each time out.
  s->remove_unit(0, 0);
  events.clear();
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  EXPECT_EQ(target0(), (std::vector<std::string>{"s:256:0.4294967295", "s:256:0.4294967295"}));
  EXPECT_NE(p->device->flags & CAM_DEV_UNCONFIGURED, 0u);
  xpt_free_path(p);
}

TEST_F(cam_scan, AdaptersThatScanOneTargetAtATime) {
  test_sim *s = sim("tsim", 0, 3, 0);
  // The adapter asks for one target to be finished before the next is begun, which is what gives
  // the log a fixed order.
  s->hba_misc = PIM_SEQSCAN;
  // The adapter's own address on the bus; a scan that asked it would have the adapter select
  // itself.
  s->initiator_id = 2;
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(1, 0, 100);
  s->add_unit(3, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  std::vector<std::string> targets;
  // Keeps the INQUIRY lines and drops one that repeats the line before it, so each target shows up
  // once.
  for (auto &e : s->io_log)
    if (e.find(" 12") != std::string::npos && (targets.empty() || targets.back() != e)) targets.push_back(e);
  // In target order, the adapter's own id left out.
  EXPECT_EQ(targets, (std::vector<std::string>{"0:0 12", "1:0 12", "3:0 12"}));
  EXPECT_EQ(events, (std::vector<std::string>{"s:256:0.4294967295", "s:128:1.0", "s:128:3.0"}));
  // A bus where the adapter is not an initiator is not scanned.
  test_sim *t = sim("tsim", 1, 3, 0);
  t->hba_misc = PIM_NOINITIATOR;
  ASSERT_EQ(t->attach(0), 0);
  // The scan completes normally and sends nothing, so a caller that waits for it is not left
  // hanging.
  EXPECT_EQ(scan_bus(t), CAM_REQ_CMP);
  EXPECT_TRUE(t->io_log.empty());
}

TEST_F(cam_scan, SettleDelayControl) {
  int before = get_int("kern.cam.scsi_delay");
  take_kout();
  // 50 is below the smallest accepted value of 100 and is refused, leaving the old value in place.
  EXPECT_EQ(set_int("kern.cam.scsi_delay", 50), EINVAL);
  EXPECT_EQ(get_int("kern.cam.scsi_delay"), before);
  // Zero is not refused: it is taken as a wish for the shortest delay and becomes 100, with a
  // message.
  EXPECT_EQ(set_int("kern.cam.scsi_delay", 0), 0);
  EXPECT_EQ(get_int("kern.cam.scsi_delay"), 100);
  EXPECT_EQ(take_kout(), "cam: using minimum scsi_delay (100ms)\n");
  EXPECT_EQ(set_int("kern.cam.scsi_delay", 5000), 0);
}

TEST_F(cam_scan, StartUpConfigurationScansEveryBus) {
  // A bus is reset only if its adapter can negotiate, and the message appears only when a reset is
  // followed by a long delay. Without a reset even 5000 is not mentioned.
  struct {
    uint8_t hba_inquiry;
    int delay;
    bool message;
  } cases[] = {
      {PI_SDTR_ABLE, 5000, true},
      {0, 5000, false},  // nothing to reset
      {PI_SDTR_ABLE, 1000, false},
  };
  for (auto &c : cases) {
    ASSERT_EQ(set_int("kern.cam.scsi_delay", c.delay), 0);
    test_sim *s = sim("tsim", 0, 0, 0);
    s->hba_inquiry = c.hba_inquiry;
    ASSERT_EQ(s->attach(0), 0);
    s->add_unit(0, 0, 100);
    take_kout();
    events.clear();
    s->funcs.clear();
    done_log.clear();
    xpt_run_config();
    // The scan runs on after xpt_run_config has returned, so the loop lets time pass until the
    // unit is reported.
    for (int i = 0; i < 200 && events.empty(); i++) {
      run_all();
      int chan;
      if (events.empty()) (void)tsleep(&chan, 0, "camtst", hz / 10 + 1);
    }
    std::string out = take_kout();
    EXPECT_EQ(out.find("Waiting 5 seconds for SCSI devices to settle\n") != std::string::npos, c.message) << out;
    // The requests the adapter saw are counted: one reset for an adapter that can negotiate, none
    // otherwise.
    EXPECT_EQ(std::count(s->funcs.begin(), s->funcs.end(), XPT_RESET_BUS), c.hba_inquiry != 0 ? 1 : 0);
    EXPECT_EQ(events, std::vector<std::string>{"s:128:0.0"});
    sims_.clear();
    run_all();
  }
  ASSERT_EQ(set_int("kern.cam.scsi_delay", 5000), 0);
}

TEST_F(cam_scan, AnnouncementOfAPeripheral) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 100);
  u.vendor = "Kingston";
  u.product = "DataTraveler 2.0";
  u.revision = "1.00";
  u.removable = true;
  u.version = 2;
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *p = path(s->path_id(), 0, 0);
  tst_softc a{nullptr, "a"};
  ASSERT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, "tst", CAM_PERIPH_BIO, p, nullptr, 0, &a),
            CAM_REQ_CMP);
  struct cam_periph *periph = cam_periph_find(p, "tst");
  take_kout();
  // The first line gives the place, the second the inquiry data with the padding removed, then the
  // speed. The last argument becomes a line of its own.
  xpt_announce_periph(periph, "hello");
  EXPECT_EQ(take_kout(),
            "tst0 at umass-sim0 bus 0 target 0 lun 0\n"
            "tst0: <Kingston DataTraveler 2.0 1.00> Removable Direct Access SCSI-2 device \n"
            "tst0: 1.000MB/s transfers\n"
            "tst0: hello\n");
  // Only fields marked valid are used. Before this the line had nothing to go on but the base
  // speed.
  s->current_settings.valid = CCB_TRANS_SYNC_OFFSET_VALID | CCB_TRANS_SYNC_RATE_VALID | CCB_TRANS_BUS_WIDTH_VALID;
  s->current_settings.sync_period = 12;
  s->current_settings.sync_offset = 15;
  s->current_settings.bus_width = 1;
  xpt_announce_periph(periph, nullptr);
  std::string out = take_kout();
  // Period 12 is 20 MHz, and a width code of 1 is 16 bits, two bytes at a time: 20 x 2 = 40 MB/s.
  EXPECT_NE(out.find("tst0: 40.000MB/s transfers (20.000MHz, offset 15, 16bit)\n"), std::string::npos) << out;
  cam_periph_invalidate(periph);
  xpt_free_path(p);
  // Results are in kHz. Factor 12 is a special value; 25 stands for 100 ns in units of 4 ns, which
  // is 10000 kHz; 0 falls back to 3300.
  EXPECT_EQ(scsi_calc_syncsrate(12), 20000u);
  EXPECT_EQ(scsi_calc_syncsrate(25), 10000u);
  EXPECT_EQ(scsi_calc_syncsrate(0), 3300u);
}

// --- Device-table matches ----------------------------------------------------------

class cam_match : public cam_scan {
 protected:
  // One match call on kernel buffers: the results it returned, as text.
  std::vector<std::string> match(union ccb *c, std::vector<struct dev_match_pattern> pats, uint32_t room) {
    // The block holds pointers to both buffers, so the copies live in the fixture and stay valid
    // after this function returns.
    patterns_ = pats;
    results_.assign(room, {});
    c->ccb_h.func_code = XPT_DEV_MATCH;
    c->cdm.num_patterns = static_cast<uint32_t>(pats.size());
    c->cdm.pattern_buf_len = static_cast<uint32_t>(pats.size() * sizeof(struct dev_match_pattern));
    c->cdm.patterns = patterns_.data();
    c->cdm.match_buf_len = room * static_cast<uint32_t>(sizeof(struct dev_match_result));
    c->cdm.matches = results_.data();
    // The position in the block is left as it is. Passing the same block again continues the walk,
    // and one from fresh() starts at the top.
    xpt_action(c);
    std::vector<std::string> out;
    // Only as many results as the call says it wrote are read; the rest of the buffer is not
    // looked at.
    for (uint32_t i = 0; i < c->cdm.num_matches; i++) {
      const struct dev_match_result &r = results_[i];
      char b[64];
      if (r.type == DEV_MATCH_BUS)
        snprintf(b, sizeof b, "bus %d %s%d", r.result.bus_result.path_id, r.result.bus_result.dev_name,
                 r.result.bus_result.unit_number);
      else if (r.type == DEV_MATCH_DEVICE)
        snprintf(b, sizeof b, "dev %d:%d:%d%s", r.result.device_result.path_id, r.result.device_result.target_id,
                 r.result.device_result.target_lun,
                 (r.result.device_result.flags & DEV_RESULT_UNCONFIGURED) != 0 ? " u" : "");
      else
        snprintf(b, sizeof b, "periph %s%d", r.result.periph_result.periph_name, r.result.periph_result.unit_number);
      out.push_back(b);
    }
    return out;
  }
  union ccb *fresh(struct cam_path *p) {
    union ccb *c = ccb();
    xpt_setup_ccb(&c->ccb_h, p, 1);
    return c;
  }
  std::vector<struct dev_match_pattern> patterns_;
  std::vector<struct dev_match_result> results_;
};

TEST_F(cam_match, TheWholeTreeInOrderAndResumedOneAtATime) {
  test_sim *s = sim("tsim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  s->add_unit(1, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *d0 = path(s->path_id(), 0, 0);
  tst_softc a{nullptr, "a"};
  ASSERT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, "tst", CAM_PERIPH_BIO, d0, nullptr, 0, &a),
            CAM_REQ_CMP);
  const std::string bus0 = "bus " + std::to_string(s->path_id()) + " tsim0";
  const std::string dev0 = "dev " + std::to_string(s->path_id()) + ":0:0";
  const std::string dev1 = "dev " + std::to_string(s->path_id()) + ":1:0";
  // An empty pattern list matches the whole tree.
  std::vector<std::string> all = match(fresh(wild_), {}, 64);
  // By path id: the adapter's tree, then the transport's own bus (path id
  // -1) with its wildcard device and peripheral.
  std::vector<std::string> want = {bus0, dev0, "periph tst0", dev1, "bus -1 xpt0", "dev -1:-1:-1 u", "periph xpt0"};
  EXPECT_EQ(all, want);

  // One result at a time, resuming from the returned position.
  union ccb *c = fresh(wild_);
  std::vector<std::string> got;
  // The tree has seven entries, so 20 rounds are more than enough and a position that does not
  // advance cannot loop for ever.
  for (int i = 0; i < 20; i++) {
    std::vector<std::string> one = match(c, {}, 1);
    got.insert(got.end(), one.begin(), one.end());
    if (c->cdm.status != CAM_DEV_MATCH_MORE) break;
    EXPECT_EQ(one.size(), 1u);
  }
  EXPECT_EQ(c->cdm.status, CAM_DEV_MATCH_LAST);
  // Walking in steps of one must give the same list as one large call, with nothing repeated or
  // left out between two steps.
  EXPECT_EQ(got, want);

  // A disk added between two calls: the position is no longer valid.
  c = fresh(wild_);
  EXPECT_EQ(match(c, {}, 2).size(), 2u);
  EXPECT_EQ(c->cdm.status, CAM_DEV_MATCH_MORE);
  // Creating a path to a new target adds it to the tree, which is enough to make the saved
  // position stale.
  struct cam_path *d2 = path(s->path_id(), 2, 0);
  EXPECT_TRUE(match(c, {}, 4).empty());
  EXPECT_EQ(c->cdm.status, CAM_DEV_MATCH_LIST_CHANGED);
  cam_periph_invalidate(cam_periph_find(d0, "tst"));
  xpt_free_path(d2);
  xpt_free_path(d0);
}

TEST_F(cam_match, PositionsAreCheckedAgainstTheLiveTree) {
  test_sim *s = sim("tsim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  union ccb *c = fresh(wild_);
  // The tree is the bus, its device, the transport's bus, that bus's device and its peripheral.
  // Four results leave the last one to come, so the position is deep in the walk.
  EXPECT_EQ(match(c, {}, 4).size(), 4u);
  ASSERT_EQ(c->cdm.status, CAM_DEV_MATCH_MORE);
  // The position is passed back by the caller and may hold anything, so each part of it has to be
  // looked up again in the live lists. The cases change one part each.
  struct ccb_dm_cookie good = c->cdm.pos;
  struct {
    const char *what;
    void (*forge)(struct ccb_dm_cookie &);
    uint32_t status;
  } cases[] = {
      {"as returned", [](struct ccb_dm_cookie &) {}, CAM_DEV_MATCH_LAST},
      {"a bus that does not exist", [](struct ccb_dm_cookie &p) { p.cookie[CAM_POS_BUS] = 77; },
       CAM_DEV_MATCH_LIST_CHANGED},
      {"a target that does not exist", [](struct ccb_dm_cookie &p) { p.cookie[CAM_POS_TARGET] = 9; },
       CAM_DEV_MATCH_LIST_CHANGED},
      {"an old bus generation", [](struct ccb_dm_cookie &p) { p.generations[CAM_BUS_GENERATION]--; },
       CAM_DEV_MATCH_LIST_CHANGED},
      {"a driver slot past the table", [](struct ccb_dm_cookie &p) {
         p.position_type |= CAM_DEV_POS_PERIPH;
         p.cookie[CAM_POS_PDRV] = 1000;
       },
       CAM_DEV_MATCH_LIST_CHANGED},
      {"an unknown walk", [](struct ccb_dm_cookie &p) { p.position_type = 0x300; }, CAM_DEV_MATCH_ERROR},
  };
  for (auto &k : cases) {
    // Each case starts from the position the first call returned, because the call before has
    // overwritten it.
    c->cdm.pos = good;
    k.forge(c->cdm.pos);
    (void)match(c, {}, 16);
    EXPECT_EQ(c->cdm.status, k.status) << k.what;
  }
  // A pattern buffer shorter than the patterns it is said to hold.
  c = fresh(wild_);
  struct dev_match_pattern any = {};
  any.type = DEV_MATCH_BUS;
  any.pattern.bus_pattern.flags = BUS_MATCH_ANY;
  c->ccb_h.func_code = XPT_DEV_MATCH;
  patterns_ = {any};
  c->cdm.patterns = patterns_.data();
  // Claims two patterns, while the length covers one. The mismatch is found before a second
  // pattern is read.
  c->cdm.num_patterns = 2;
  c->cdm.pattern_buf_len = sizeof(struct dev_match_pattern);
  c->cdm.matches = results_.data();
  c->cdm.match_buf_len = sizeof(struct dev_match_result);
  xpt_action(c);
  EXPECT_EQ(c->cdm.status, CAM_DEV_MATCH_SIZE_ERROR);
}

TEST_F(cam_match, PatternsSelectBusesDevicesAndPeripherals) {
  test_sim *s = sim("tsim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(1, 0, 100);
  u.vendor = "QUANTUM";
  u.product = "XP39100S";
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *d1 = path(s->path_id(), 1, 0);
  tst_softc a{nullptr, "a"};
  ASSERT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, "tst", CAM_PERIPH_BIO, d1, nullptr, 0, &a),
            CAM_REQ_CMP);
  std::string pid = std::to_string(s->path_id());
  struct dev_match_pattern bus = {};
  bus.type = DEV_MATCH_BUS;
  // Only the name is compared; the other fields of the pattern stay 0 and have no say.
  bus.pattern.bus_pattern.flags = BUS_MATCH_NAME;
  strcpy(bus.pattern.bus_pattern.dev_name, "tsim");
  struct dev_match_pattern dev = {};
  dev.type = DEV_MATCH_DEVICE;
  dev.pattern.device_pattern.flags = DEV_MATCH_INQUIRY;
  // Takes a fixed direct-access device whose product begins with XP39100, at any revision. The
  // unit's XP39100S fits the star.
  dev.pattern.device_pattern.inq_pat = {T_DIRECT, SIP_MEDIA_FIXED, "QUANTUM", "XP39100*", "*"};
  struct dev_match_pattern per = {};
  per.type = DEV_MATCH_PERIPH;
  per.pattern.periph_pattern.flags = PERIPH_MATCH_NAME;
  strcpy(per.pattern.periph_pattern.periph_name, "tst");
  // A device that no pattern asks for is not returned, even when the walk has to pass it on the
  // way from its bus to its peripheral.
  struct {
    std::vector<struct dev_match_pattern> pats;
    std::vector<std::string> want;
  } cases[] = {
      {{bus}, {"bus " + pid + " tsim0"}},
      {{dev}, {"dev " + pid + ":1:0"}},
      // Peripheral patterns alone walk the drivers' lists.
      {{per}, {"periph tst0"}},
      {{bus, per}, {"bus " + pid + " tsim0", "periph tst0"}},
  };
  for (auto &c : cases) {
    union ccb *b = fresh(wild_);
    EXPECT_EQ(match(b, c.pats, 16), c.want);
    EXPECT_EQ(b->cdm.status, CAM_DEV_MATCH_LAST);
  }
  // The driver walk resumes too.
  union ccb *b = fresh(wild_);
  struct dev_match_pattern anyp = {};
  anyp.type = DEV_MATCH_PERIPH;
  anyp.pattern.periph_pattern.flags = PERIPH_MATCH_ANY;
  std::vector<std::string> first = match(b, {anyp}, 1);
  EXPECT_EQ(b->cdm.status, CAM_DEV_MATCH_MORE);
  // With peripheral patterns alone the walk goes through the drivers and not the buses, and the
  // position says so, so that the next call goes on in the same way.
  EXPECT_EQ(b->cdm.pos.position_type & CAM_DEV_POS_TYPEMASK, CAM_DEV_POS_PDRV);
  std::vector<std::string> second = match(b, {anyp}, 16);
  // The order is that in which the fixture registered the drivers: the transport's own first, the
  // test's after it.
  EXPECT_EQ(first, std::vector<std::string>{"periph xpt0"});
  EXPECT_EQ(second, std::vector<std::string>{"periph tst0"});
  cam_periph_invalidate(cam_periph_find(d1, "tst"));
  xpt_free_path(d1);
}

// --- Error recovery -------------------------------------------------------------

// A peripheral that sends one command per block it is given and runs the
// error recovery on each completion.
struct rec_softc {
  std::vector<uint8_t> cdb;
  uint32_t retries = 4;
  // Handed unchanged to cam_periph_error, so a test can ask for special treatment such as retrying
  // selection timeouts.
  uint32_t camflags = 0, sense_flags = 0;
  int pending = 0;  // commands still to send
  std::vector<int> errors;  // the recovery's result of each command
  // Room for the recovery to keep the original command while it uses the block to poll the unit.
  // It has to outlive the whole recovery, so it sits here and not on a stack.
  union ccb saved;
  uint8_t buf[512];
};

// Completion routine of the recovery tests. It lets cam_periph_error decide, and records a result
// only when the command is finished for good.
void rec_done(struct cam_periph *periph, union ccb *ccb) {
  auto *sc = static_cast<rec_softc *>(periph->softc);
  int error = cam_periph_error(ccb, sc->camflags, sc->sense_flags, &sc->saved);
  // The recovery has sent the block again and owns it, so it must not be touched or released here.
  if (error == -1) return;  // sent again
  // An error leaves the device frozen once for this block. Without the release nothing more would
  // be sent to it. The path comes from the block, so this has to happen before the block is given
  // back.
  if ((ccb->ccb_h.status & CAM_DEV_QFRZN) != 0) (void)cam_release_devq(ccb->ccb_h.path, 0, 0, 0, 0);
  sc->errors.push_back(error);
  xpt_release_ccb(ccb);
}

void rec_start(struct cam_periph *periph, union ccb *ccb) {
  auto *sc = static_cast<rec_softc *>(periph->softc);
  // A start routine can be called with nothing to do. The block goes back at once, or its opening
  // would stay taken.
  if (sc->pending == 0) {
    xpt_release_ccb(ccb);
    return;
  }
  sc->pending--;
  struct ccb_scsiio *csio = &ccb->csio;
  csio->ccb_h.func_code = XPT_SCSI_IO;
  csio->ccb_h.flags = CAM_DIR_IN;
  // Limits how often the recovery may send the command again; with 4, a command is sent five times
  // at most.
  csio->ccb_h.retry_count = sc->retries;
  csio->ccb_h.cbfcnp = rec_done;
  csio->ccb_h.timeout = 60000;
  csio->data_ptr = sc->buf;
  csio->dxfer_len = 512;
  csio->sense_len = SSD_FULL_SIZE;
  csio->cdb_len = static_cast<uint8_t>(sc->cdb.size());
  csio->tag_action = MSG_SIMPLE_Q_TAG;
  memcpy(csio->cdb_io.cdb_bytes, sc->cdb.data(), sc->cdb.size());
  xpt_action(ccb);
  // Each call gets one block and sends one command, so it asks for the next block until all are
  // out.
  if (sc->pending > 0) xpt_schedule(periph, 1);
}

struct periph_driver rec_driver = {tst_init, "rec", {}, 0};

class cam_recovery : public cam_scan {
 protected:
  void SetUp() override {
    cam_scan::SetUp();
    // Registered once per process, after the base fixture has started the transport.
    static bool registered;
    if (!registered) {
      registered = true;
      periphdriver_register(&rec_driver);
    }
  }
  // The test keeps sc; it has to live until the peripheral has been invalidated.
  struct cam_periph *attach_rec(struct cam_path *p, rec_softc *sc) {
    EXPECT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, rec_start, "rec", CAM_PERIPH_BIO, p, nullptr, 0, sc),
              CAM_REQ_CMP);
    return cam_periph_find(p, "rec");
  }
  // Runs until every command of the peripheral has a result, letting time
  // pass; the virtual milliseconds it took.
  int run_until(rec_softc *sc, size_t results) {
    int start = ticks;
    // Each round is a twentieth of a second of virtual time, so the limit is about 100 seconds and
    // a lost command ends the loop.
    for (int i = 0; i < 2000 && sc->errors.size() < results; i++) {
      run_all();
      if (sc->errors.size() < results) {
        int chan;
        (void)tsleep(&chan, 0, "camtst", hz / 20 + 1);
      }
    }
    // Ticks are turned into milliseconds of the virtual clock. Tests use this to check the pauses
    // between retries, not the speed of the machine.
    return (ticks - start) * 1000 / hz;
  }
  // Command texts start with the opcode in hex, so a prefix such as "28" counts one kind of
  // command.
  static int count(const std::vector<std::string> &cdbs, const char *prefix) {
    return static_cast<int>(std::count_if(cdbs.begin(), cdbs.end(),
                                          [&](const std::string &c) { return c.rfind(prefix, 0) == 0; }));
  }
};

TEST_F(cam_recovery, NotReadyIsPolledUntilTheUnitIsReady) {
  test_sim *s = sim("tsim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  // The read, then three test-unit-readies, find the unit becoming ready.
  for (int i = 0; i < 4; i++) {
    sim_answer a;
    // Check condition with sense 2/04/01, a unit that is becoming ready. The read takes the first
    // of the four answers and the polls the other three.
    a.scsi_status = 0x02;
    a.key = 0x2;
    a.asc = 0x04;
    a.ascq = 0x01;
    u.script.push_back(a);
  }
  // Drops the commands of the scan, so the counts below are those of the recovery.
  u.cdbs.clear();
  struct cam_path *p = path(s->path_id(), 0, 0);
  rec_softc sc;
  sc.cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  sc.pending = 1;
  struct cam_periph *periph = attach_rec(p, &sc);
  xpt_schedule(periph, 1);
  int ms = run_until(&sc, 1);
  EXPECT_EQ(sc.errors, std::vector<int>{0});
  EXPECT_EQ(count(u.cdbs, "00"), 4);  // three not ready, the fourth ready
  EXPECT_EQ(count(u.cdbs, "28"), 2);  // the read, and its retry once the unit is ready
  // 500 ms between the polls.
  EXPECT_GE(ms, 1500);
  EXPECT_LT(ms, 2500);
  // The polling block may poll the unit 120 times.
  EXPECT_EQ(sc.saved.ccb_h.retry_count, 3u);
  cam_periph_invalidate(periph);
  xpt_free_path(p);
}

TEST_F(cam_recovery, BusyIsRetriedASecondApartThenFails) {
  test_sim *s = sim("tsim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  for (int i = 0; i < 5; i++) {
    sim_answer a;
    // Status 8 is busy. Five of them answer the command and its four retries, so the last one
    // finds no retry left.
    a.scsi_status = 0x08;
    u.script.push_back(a);
  }
  u.cdbs.clear();
  struct cam_path *p = path(s->path_id(), 0, 0);
  rec_softc sc;
  sc.cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  sc.pending = 1;
  struct cam_periph *periph = attach_rec(p, &sc);
  bootverbose = 1;  // every retry and the final error are reported
  take_kout();
  xpt_schedule(periph, 1);
  int ms = run_until(&sc, 1);
  bootverbose = 0;
  EXPECT_EQ(sc.errors, std::vector<int>{EIO});
  EXPECT_EQ(count(u.cdbs, "28"), 5);  // the command and its four retries
  // Four pauses of a second lie between the five attempts; the upper bound excludes a fifth pause
  // after the last one.
  EXPECT_GE(ms, 4000);
  EXPECT_LT(ms, 5000);
  const std::string retry = "(rec0:tsim0:0:0:0): Device Busy\n(rec0:tsim0:0:0:0): Retrying Command\n";
  std::string want;
  for (int i = 0; i < 4; i++) want += retry;
  // The last attempt prints the errno, 5 for EIO, in place of the line about retrying.
  want += "(rec0:tsim0:0:0:0): Device Busy\n(rec0:tsim0:0:0:0): error 5\n(rec0:tsim0:0:0:0): Unretryable Error\n";
  EXPECT_EQ(take_kout(), want);
  cam_periph_invalidate(periph);
  xpt_free_path(p);
}

TEST_F(cam_recovery, ASelectionTimeoutLosesTheTarget) {
  test_sim *s = sim("tsim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  struct cam_path *p = path(s->path_id(), 0, 0);
  rec_softc sc;
  sc.cdb = {0x00, 0, 0, 0, 0, 0};
  sc.pending = 1;
  struct cam_periph *periph = attach_rec(p, &sc);
  events.clear();
  xpt_schedule(periph, 1);
  run_until(&sc, 1);
  EXPECT_EQ(sc.errors, std::vector<int>{ENXIO});
  // Nobody answered at the address, so the target as a whole is reported lost, with a wildcard for
  // the unit, and the command fails with ENXIO without a retry.
  EXPECT_EQ(events, std::vector<std::string>{"s:256:0.4294967295"});
  // Asked to, it retries a selection timeout a second later instead.
  sc.camflags = CAM_RETRY_SELTO;
  sc.retries = 1;
  sc.pending = 1;
  // The unit is there now, but its first answer is scripted to be a selection timeout. One retry
  // is allowed, and that one succeeds.
  s->add_unit(0, 0, 100);
  sim_answer a;
  a.cam_status = CAM_SEL_TIMEOUT;
  s->unit(0, 0)->script.push_back(a);
  xpt_schedule(periph, 1);
  int ms = run_until(&sc, 2);
  // The list keeps the result of the first part, so the second command is the second entry.
  EXPECT_EQ(sc.errors, (std::vector<int>{ENXIO, 0}));
  EXPECT_GE(ms, 1000);
  cam_periph_invalidate(periph);
  xpt_free_path(p);
}

TEST_F(cam_recovery, QueueFullTakesTheActiveCountAsOpenings) {
  // Sixteen openings for nine commands, so all of them reach the adapter at once.
  test_sim *s = sim("tsim", 0, 0, 0, 16);
  s->hba_inquiry = PI_TAG_ABLE;
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 100);
  // The unit reports tagged queueing and the adapter supports it; otherwise the device would not
  // be given several commands at a time.
  u.cmdque = true;
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *p = path(s->path_id(), 0, 0);
  ASSERT_NE(p->device->flags & CAM_DEV_INQUIRY_DATA_VALID, 0u);
  s->hold = true;
  rec_softc sc;
  sc.cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  sc.pending = 9;
  struct cam_periph *periph = attach_rec(p, &sc);
  xpt_schedule(periph, 1);
  run_all();
  ASSERT_EQ(s->held.size(), 9u);
  // The unit turns one away with 8 others outstanding.
  union ccb *full = s->held.front();
  s->held.erase(s->held.begin());
  (void)xpt_freeze_devq(p, 1);
  // The test plays the adapter: it takes one block out, freezes the device and completes the block
  // with queue full and the frozen flag.
  full->ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_DEV_QFRZN;
  full->csio.scsi_status = SCSI_STATUS_QUEUE_FULL;
  xpt_done(full);
  run_all();
  // Eight commands were outstanding when the unit refused the ninth, so eight is what it can hold.
  // Active blocks and openings together come down from 16 to that number.
  EXPECT_EQ(p->device->ccbq.dev_active + p->device->ccbq.dev_openings, 8);
  s->hold = false;
  while (!s->held.empty()) s->release_one();
  run_until(&sc, 9);
  // The refused command was sent again later, and no error reached the peripheral.
  EXPECT_EQ(sc.errors, std::vector<int>(9, 0));
  cam_periph_invalidate(periph);
  xpt_free_path(p);
}

// --- The transport device and user control blocks ---------------------------------------

class cam_xpt_dev : public cam_scan {
 protected:
  struct cdev dev0_ = {}, dev1_ = {};
  void SetUp() override {
    cam_scan::SetUp();
    // Stands for a node with minor number 1, which does not exist: there is one transport device.
    dev1_.si_drv0 = 1;
  }
  struct ccb_user user(uint32_t func, path_id_t bus, target_id_t target, lun_id_t lun) {
    struct ccb_user u = {};
    u.ccb_h.func_code = func;
    u.ccb_h.path_id = bus;
    u.ccb_h.target_id = target;
    u.ccb_h.target_lun = lun;
    u.ccb_h.priority = 1;
    // The private words belong to the calling program. Tests look for this value afterwards to see
    // that the kernel did not write over it.
    u.ccb_h.periph_priv[0] = 0x12345678;
    return u;
  }
};

TEST_F(cam_xpt_dev, OpenNeedsBothDirectionsAndBlocking) {
  // Open flags are bits: 1 is read and 2 is write. Commands can change devices, so both are
  // required.
  EXPECT_EQ(xptopen(&dev0_, 0x1, 0, nullptr), EPERM);
  take_kout();
  EXPECT_EQ(xptopen(&dev0_, 0x3 | 0x0004 /* O_NONBLOCK */, 0, nullptr), ENODEV);
  EXPECT_EQ(take_kout(), "xpt0: can't do nonblocking access\n");
  EXPECT_EQ(xptopen(&dev1_, 0x3, 0, nullptr), ENXIO);
  EXPECT_EQ(take_kout(), "xptopen: got invalid xpt unit 1\n");
  EXPECT_EQ(xptopen(&dev0_, 0x3, 0, nullptr), 0);
  // The open and close pair leaves no state behind that the later ioctls need.
  EXPECT_EQ(xptclose(&dev0_, 0, 0, nullptr), 0);
  EXPECT_EQ(xptioctl(&dev1_, CAMIOCOMMAND, nullptr, 0, nullptr), ENXIO);
}

TEST_F(cam_xpt_dev, CommandsFromUserBlocks) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  // Path inquiry: the body comes back in the user layout, the caller's
  // private words untouched.
  struct ccb_user u = user(XPT_PATH_INQ, s->path_id(), CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  ASSERT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&u), 0, nullptr), 0);
  EXPECT_EQ(u.ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(u.ccb_h.periph_priv[0], 0x12345678u);
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&u);
  uint32_t initiator;
  // Read by byte offset and not by member, because programs built separately depend on exactly
  // this layout.
  memcpy(&initiator, raw + 132, 4);
  EXPECT_EQ(initiator, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw + 168)), "umass-sim");
  // A bus scan names no target or unit; run through the ioctl it waits
  // for its completion.
  struct ccb_user scan = user(XPT_SCAN_BUS, s->path_id(), 0, CAM_LUN_WILDCARD);
  // Target 0 together with a wildcard unit is not a whole bus, so the scan is refused with EINVAL.
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&scan), 0, nullptr), EINVAL);
  scan = user(XPT_SCAN_BUS, s->path_id(), CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  events.clear();
  // The call returns only after the scan has completed, so both the status and the event are
  // already there.
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&scan), 0, nullptr), 0);
  EXPECT_EQ(scan.ccb_h.status, CAM_REQ_CMP);
  EXPECT_EQ(events, std::vector<std::string>{"s:128:0.0"});
  struct ccb_user dbg = user(XPT_DEBUG, s->path_id(), 0, 0);
  // The ioctl itself succeeds; that the function is not available is reported in the block's
  // status.
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&dbg), 0, nullptr), 0);
  EXPECT_EQ(dbg.ccb_h.status, CAM_FUNC_NOTAVAIL);
  // An engine inquiry runs on its path, and nothing here offers it; its
  // body comes back as it went.
  struct ccb_user eng = user(XPT_ENG_INQ, s->path_id(), 0, 0);
  // Filled with a pattern, so a single changed byte in the returned body would show.
  memset(eng.body.bytes, 0x5A, sizeof eng.body.bytes);
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&eng), 0, nullptr), 0);
  EXPECT_EQ(eng.ccb_h.status, CAM_PROVIDE_FAIL);
  EXPECT_EQ(eng.ccb_h.periph_priv[0], 0x12345678u);
  EXPECT_EQ(std::vector<uint8_t>(eng.body.bytes, eng.body.bytes + sizeof eng.body.bytes),
            std::vector<uint8_t>(sizeof eng.body.bytes, 0x5A));
  struct ccb_user eng_missing = user(XPT_ENG_INQ, 77, 0, 0);
  // A path that cannot be made fails the ioctl, unlike a function that is not offered, which fails
  // in the status.
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&eng_missing), 0, nullptr), EINVAL);
  struct ccb_user io = user(XPT_SCSI_IO, s->path_id(), 0, 0);
  // SCSI commands do not go through the transport device, even for a unit that exists; the
  // pass-through devices carry them.
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&io), 0, nullptr), EOPNOTSUPP);
  struct ccb_user missing = user(XPT_PATH_INQ, 77, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&missing), 0, nullptr), EINVAL);
  struct ccb_user phys = user(XPT_DEV_MATCH, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  // Claims that the buffers are physical addresses, which a process may not name.
  phys.ccb_h.flags = CAM_DATA_PHYS;
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&phys), 0, nullptr), EINVAL);
  EXPECT_EQ(xptioctl(&dev0_, 0x1234, reinterpret_cast<caddr_t>(&phys), 0, nullptr), ENOTTY);
}

TEST_F(cam_xpt_dev, PassThroughLookUp) {
  test_sim *s = sim("tsim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *p = path(s->path_id(), 0, 0);
  tst_softc a{nullptr, "a"};
  ASSERT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, "tst", CAM_PERIPH_BIO, p, nullptr, 0, &a),
            CAM_REQ_CMP);
  // Only the last case gets as far as a live peripheral. The message appears there, because that
  // is where the absence of a pass-through device is the reason.
  struct {
    const char *name;
    uint32_t unit;
    int error;
    bool messages;
  } cases[] = {
      {"", 0, EINVAL, false},
      {"da", 0, ENOENT, false},   // no such peripheral
      {"tst", 5, ENOENT, false},  // nor unit
      {"tst", 0, ENOENT, true},   // there, but with no pass-through device beside it
  };
  for (auto &c : cases) {
    struct ccb_user u = user(XPT_GDEVLIST, 0, 0, 0);
    strcpy(u.body.cgdl.periph_name, c.name);
    u.body.cgdl.unit_number = c.unit;
    take_kout();
    EXPECT_EQ(xptioctl(&dev0_, CAMGETPASSTHRU, reinterpret_cast<caddr_t>(&u), 0, nullptr), c.error) << c.name;
    std::string out = take_kout();
    EXPECT_EQ(out.find("xptioctl: pass driver is not in the kernel\n") != std::string::npos, c.messages) << out;
    // Even when the ioctl fails the block is written: the status says error and the name is
    // emptied, so a program that ignores the errno finds no stale device.
    if (c.error == ENOENT) {
      EXPECT_EQ(u.body.cgdl.status, CAM_GDEVLIST_ERROR);
      EXPECT_EQ(u.body.cgdl.periph_name[0], '\0');
    }
  }
  cam_periph_invalidate(cam_periph_find(p, "tst"));
  xpt_free_path(p);
}

TEST_F(cam_xpt_dev, UserBlocksCannotNameKernelOrPhysicalMemory) {
  struct {
    uint32_t func, flags;
    uint8_t cdb_len;
    int error;
  } cases[] = {
      {XPT_SCSI_IO, CAM_DIR_IN | CAM_DATA_PHYS, 6, EINVAL},
      {XPT_SCSI_IO, CAM_DIR_IN | CAM_SENSE_PTR, 6, EINVAL},
      {XPT_SCSI_IO, CAM_DIR_IN | CAM_SENSE_PHYS, 6, EINVAL},
      {XPT_SCSI_IO, CAM_DIR_IN, 17, EINVAL},
      {XPT_SCSI_IO, CAM_DIR_IN, 6, 0},
      {XPT_DEV_MATCH, CAM_DATA_PHYS, 0, EINVAL},
  };
  for (auto &c : cases) {
    struct ccb_user u = user(c.func, 0, 0, 0);
    u.ccb_h.flags = c.flags;
    u.body.csio.cdb_len = c.cdb_len;
    u.body.csio.cdb[0] = 0x12;
    u.body.csio.cdb[4] = 36;
    union ccb k = {};
    EXPECT_EQ(cam_ccb_from_user(&u, &k), c.error) << std::hex << c.flags;
    // When the block is accepted, the command bytes and the flags have to arrive unchanged.
    if (c.error == 0) {
      EXPECT_EQ(k.csio.cdb_io.cdb_bytes[4], 36);
      EXPECT_EQ(k.ccb_h.flags, c.flags);
    }
  }
  // Buffers the kernel maps are bounded by a physical buffer's size.
  union ccb k = {};
  k.ccb_h.func_code = XPT_SCSI_IO;
  k.ccb_h.flags = CAM_DIR_IN;
  k.csio.data_ptr = reinterpret_cast<uint8_t *>(0x10000000);
  // One byte more than the 65536 a physical buffer can map. The length alone is enough to refuse
  // it, before the address matters.
  k.csio.dxfer_len = 65537;
  struct cam_periph_map_info mi = {};
  take_kout();
  EXPECT_EQ(cam_periph_mapmem(&k, &mi), E2BIG);
  EXPECT_EQ(take_kout(),
            "cam_periph_mapmem: attempt to map 65537 bytes, which is greater than DFLTPHYS(65536)\n");
  k.ccb_h.func_code = XPT_DEV_MATCH;
  // The opposite end: a match request needs room for results, so a length of 0 is an error and not
  // an empty success.
  k.cdm.match_buf_len = 0;
  EXPECT_EQ(cam_periph_mapmem(&k, &mi), EINVAL);
  EXPECT_EQ(take_kout(), "cam_periph_mapmem: invalid match buffer length 0\n");
}

// --- The pass-through device -------------------------------------------------------------

int pass_cdevsw_open(struct cdev *dev, int flags, struct thread *td) {
  auto *periph = static_cast<struct cam_periph *>(dev->si_drv1);
  return pass_switch()->d_open(dev, flags, 0, td) + 0 * (periph != nullptr);
}
int pass_cdevsw_close(struct cdev *dev, struct thread *td) { return pass_switch()->d_close(dev, 0, 0, td); }
// Passes 0x3, read and write, as the mode of the open file, which is what a successful open
// required.
int pass_cdevsw_ioctl(struct cdev *dev, u_long cmd, struct ccb_user *u, struct thread *td) {
  return pass_switch()->d_ioctl(dev, cmd, reinterpret_cast<caddr_t>(u), 0x3, td);
}

// Adds the pass-through driver, which gives each device found by a scan a node of its own, and
// helpers to get at that node.
class cam_pass : public cam_xpt_dev {
 protected:
  void SetUp() override {
    cam_xpt_dev::SetUp();
    // The driver starts once, as at start-up.
    static bool started;
    if (!started) {
      started = true;
      periphdriver_register(&pass_driver);
      // Starting the driver registers its interest in found devices, so it has to come before the
      // scans of the test.
      pass_driver.init();
    }
  }
  // An adapter with one unit at target 0, scanned; its path in *p.
  sim_unit &one_unit(struct cam_path **p) {
    // The adapter has one target and one unit, so the unit is the only device that a scan can
    // find.
    test_sim *s = sim("tsim", 0, 0, 0);
    EXPECT_EQ(s->attach(0), 0);
    sim_unit &unit = s->add_unit(0, 0, 100);
    EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
    *p = path(s->path_id(), 0, 0);
    return unit;
  }
  // The pass-through node of the unit at target 0, found by the scan.
  struct cdev *pass_node(struct cam_path *p) {
    // Expects a scan to have run: the peripheral comes with the found event. If there is none the
    // test gets null and has to stop there.
    struct cam_periph *periph = cam_periph_find(p, "pass");
    EXPECT_NE(periph, nullptr);
    if (periph == nullptr) return nullptr;
    return pass_dev(periph);
  }
};

TEST_F(cam_pass, EveryFoundDeviceGetsOneAndItsDiskFindsIt) {
  test_sim *s = sim("tsim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  // A tape is used here to show that the kind of device does not matter to the pass-through
  // driver.
  s->add_unit(1, 0, 100).type = T_SEQUENTIAL;
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *p0 = path(s->path_id(), 0, 0), *p1 = path(s->path_id(), 1, 0);
  struct cam_periph *pass0 = cam_periph_find(p0, "pass"), *pass1 = cam_periph_find(p1, "pass");
  ASSERT_NE(pass0, nullptr);
  ASSERT_NE(pass1, nullptr);
  // Units are numbered in the order the devices were found.
  EXPECT_EQ(pass0->unit_number, 0u);
  EXPECT_EQ(pass1->unit_number, 1u);
  // CAMGETPASSTHRU on the transport device, for a peripheral beside it.
  tst_softc a{nullptr, "a"};
  ASSERT_EQ(cam_periph_alloc(tst_ctor, nullptr, nullptr, tst_start, "tst", CAM_PERIPH_BIO, p1, nullptr, 0, &a),
            CAM_REQ_CMP);
  struct ccb_user u = user(XPT_GDEVLIST, 0, 0, 0);
  strcpy(u.body.cgdl.periph_name, "tst");
  // The request names tst0. The answer overwrites the name and the unit with those of the
  // pass-through device on the same path, and fills in the address.
  ASSERT_EQ(xptioctl(&dev0_, CAMGETPASSTHRU, reinterpret_cast<caddr_t>(&u), 0, nullptr), 0);
  EXPECT_STREQ(u.body.cgdl.periph_name, "pass");
  EXPECT_EQ(u.body.cgdl.unit_number, 1u);
  EXPECT_EQ(u.ccb_h.target_id, 1u);
  EXPECT_EQ(u.ccb_h.status, CAM_REQ_CMP);
  cam_periph_invalidate(cam_periph_find(p1, "tst"));
  xpt_free_path(p0);
  xpt_free_path(p1);
}

TEST_F(cam_pass, OpenChecksAndCommands) {
  struct cam_path *p;
  sim_unit &unit = one_unit(&p);
  test_sim *s = sims_.back().get();
  struct cdev *dev = pass_node(p);
  ASSERT_NE(dev, nullptr);
  struct thread *td = &thread0;
  EXPECT_EQ(pass_cdevsw_open(dev, 0x1, td), EPERM);
  take_kout();
  // Non-blocking access is refused here with EINVAL, where the transport device answers ENODEV.
  EXPECT_EQ(pass_cdevsw_open(dev, 0x3 | 0x0004, td), EINVAL);
  EXPECT_NE(take_kout().find("can't do nonblocking access\n"), std::string::npos);
  ASSERT_EQ(pass_cdevsw_open(dev, 0x3, td), 0);

  // Transport-only functions belong to xpt0.
  struct ccb_user m = user(XPT_DEV_MATCH, 0, 0, 0);
  // Matching concerns the whole tree and not one device, so the node of a device does not take it.
  EXPECT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &m, td), ENODEV);
  // A command without data: status and the caller's words come back.
  struct ccb_user tur = user(XPT_SCSI_IO, 0, 0, 0);
  tur.ccb_h.flags = CAM_DIR_NONE;
  tur.ccb_h.timeout = 5000;
  tur.body.csio.cdb_len = 6;
  tur.body.csio.sense_len = SSD_FULL_SIZE;
  // The addresses in the block are 0, but the command goes to the device whose node is open.
  ASSERT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &tur, td), 0);
  EXPECT_EQ(tur.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
  EXPECT_EQ(tur.ccb_h.periph_priv[0], 0x12345678u);
  EXPECT_EQ(unit.cdbs.back(), "00 00 00 00 00 00");
  // A failing command without error recovery: 0, the error in the block.
  sim_answer a;
  a.scsi_status = 0x02;
  a.key = 0x5;
  a.asc = 0x24;
  unit.script.push_back(a);
  // Without recovery the ioctl returns 0, since the command was carried out and answered. The
  // caller finds the failure in the status and the sense data: the key at byte 2, the code at byte
  // 12.
  ASSERT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &tur, td), 0);
  EXPECT_EQ(tur.ccb_h.status & CAM_STATUS_MASK, CAM_SCSI_STATUS_ERROR);
  EXPECT_EQ(tur.body.csio.scsi_status, 0x02);
  EXPECT_EQ(tur.body.csio.sense_data[2], 0x5);
  EXPECT_EQ(tur.body.csio.sense_data[12], 0x24);
  // With it, the recovery's errno.
  unit.script.push_back(a);
  tur.ccb_h.flags = CAM_DIR_NONE | CAM_PASS_ERR_RECOVER;
  // With the recovery flag the error is judged in the kernel, and an illegal request becomes
  // EINVAL as the result of the ioctl.
  EXPECT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &tur, td), EINVAL);

  // Unplugged: opens fail, the peripheral goes at the last close.
  EXPECT_EQ(pass_cdevsw_close(dev, td), 0);
  // Opened again so that the device is in use when the adapter goes away.
  ASSERT_EQ(pass_cdevsw_open(dev, 0x3, td), 0);
  s->detach();
  run_all();
  EXPECT_EQ(pass_cdevsw_open(dev, 0x3, td), ENXIO);
  EXPECT_EQ(pass_cdevsw_close(dev, td), 0);
  // The open node kept the peripheral alive after the removal; the last close lets it go.
  EXPECT_TRUE(pass_driver.units.empty());
  xpt_free_path(p);
}

// Control blocks as a process sends them: data, pattern and match buffers at
// user addresses, mapped through physical buffers.
class cam_user : public cam_pass {
 protected:
  // Address in the process at which the test memory starts. Tests compute with offsets, and ua()
  // turns these into user addresses.
  static constexpr uint32_t kBase = 0x10000;
  uint32_t ua(uint32_t off) { return kBase + off; }
  // One device-table match through xpt0 with n results of room at user
  // offset 0x1000 (patterns at 0); its results as text.
  std::vector<std::string> user_match(struct ccb_user &u, user_memory &um, uint32_t n,
                                      const std::vector<struct dev_match_pattern> &pats = {}) {
    memcpy(um.bytes(), pats.data(), pats.size() * sizeof(struct dev_match_pattern));
    u.ccb_h.func_code = XPT_DEV_MATCH;
    u.body.cdm.num_patterns = static_cast<uint32_t>(pats.size());
    u.body.cdm.pattern_buf_len = static_cast<uint32_t>(pats.size() * sizeof(struct dev_match_pattern));
    // Without patterns the address is 0, so the call has to go by the count and must not map a
    // pattern buffer.
    u.body.cdm.patterns = pats.empty() ? 0 : ua(0);
    u.body.cdm.match_buf_len = n * static_cast<uint32_t>(sizeof(struct dev_match_result));
    u.body.cdm.matches = ua(0x1000);
    // Marks the result area and one result more. A write past the room that was granted would
    // change a marked byte.
    memset(um.bytes() + 0x1000, 0xEE, u.body.cdm.match_buf_len + sizeof(struct dev_match_result));
    std::vector<std::string> out;
    // Blocks keep their position in u, so a second call with the same block continues where the
    // first ended.
    if (xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&u), 0, nullptr) != 0) return {"error"};
    for (uint32_t i = 0; i < u.body.cdm.num_matches; i++) {
      struct dev_match_result r;
      memcpy(&r, um.bytes() + 0x1000 + i * sizeof r, sizeof r);
      char b[64];
      if (r.type == DEV_MATCH_BUS)
        snprintf(b, sizeof b, "bus %s%d", r.result.bus_result.dev_name, r.result.bus_result.unit_number);
      else if (r.type == DEV_MATCH_DEVICE)
        snprintf(b, sizeof b, "dev %d:%d", r.result.device_result.target_id, r.result.device_result.target_lun);
      else
        snprintf(b, sizeof b, "periph %s%d", r.result.periph_result.periph_name, r.result.periph_result.unit_number);
      out.push_back(b);
    }
    return out;
  }
};

TEST_F(cam_user, PassCommandsMoveUserData) {
  struct cam_path *p;
  sim_unit &unit = one_unit(&p);
  struct cdev *dev = pass_node(p);
  ASSERT_NE(dev, nullptr);
  // Four pages of process memory at kBase, mapped for the current thread. Addresses outside of
  // them are not mapped.
  user_memory um(4 * 4096, kBase, curthread);
  struct thread *td = curthread;
  ASSERT_EQ(pass_cdevsw_open(dev, 0x3, td), 0);
  // INQUIRY of 36 bytes into the process's memory, at an offset inside a page.
  struct ccb_user inq = user(XPT_SCSI_IO, 0, 0, 0);
  inq.ccb_h.flags = CAM_DIR_IN;
  inq.ccb_h.timeout = 5000;
  inq.ccb_h.periph_priv[1] = 0x9abcdef0;
  // 0x123 is deliberately not aligned: the mapping has to keep the offset within the page.
  inq.body.csio.data_ptr = ua(0x123);
  inq.body.csio.dxfer_len = 36;
  inq.body.csio.cdb_len = 6;
  inq.body.csio.sense_len = SSD_FULL_SIZE;
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  memcpy(inq.body.csio.cdb, cdb, 6);
  memset(um.bytes(), 0xEE, 0x200);
  // For the command the kernel replaces the address with one of its own, and has to put the user's
  // back before it returns the block.
  ASSERT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &inq, td), 0);
  EXPECT_EQ(inq.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
  EXPECT_EQ(inq.ccb_h.periph_priv[0], 0x12345678u);
  EXPECT_EQ(inq.ccb_h.periph_priv[1], 0x9abcdef0u);
  EXPECT_EQ(inq.body.csio.data_ptr, ua(0x123));  // the user's address is given back
  EXPECT_EQ(inq.body.csio.resid, 0u);
  // The vendor name starts at byte 8 of the inquiry data.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(um.bytes() + 0x123 + 8), 7), unit.vendor);
  EXPECT_EQ(um.bytes()[0x123 + 36], 0xEE);  // nothing past the length
  EXPECT_EQ(um.bytes()[0x122], 0xEE);
  // A write takes its bytes from the process.
  for (int i = 0; i < 512; i++) um.bytes()[0x2000 + i] = static_cast<uint8_t>(i * 7);
  struct ccb_user wr = user(XPT_SCSI_IO, 0, 0, 0);
  wr.ccb_h.flags = CAM_DIR_OUT;
  wr.ccb_h.timeout = 5000;
  wr.body.csio.data_ptr = ua(0x2000);
  wr.body.csio.dxfer_len = 512;
  wr.body.csio.cdb_len = 10;
  wr.body.csio.sense_len = SSD_FULL_SIZE;
  const uint8_t w10[10] = {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0};
  memcpy(wr.body.csio.cdb, w10, 10);
  ASSERT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &wr, td), 0);
  EXPECT_EQ(wr.ccb_h.status & CAM_STATUS_MASK, CAM_REQ_CMP);
  std::vector<uint8_t> back(512);
  // Block 5 of the command is byte 5 x 512 of the file behind the unit. Reading that file directly
  // checks the write without using the same path again.
  ASSERT_EQ(pread(unit.fd, back.data(), back.size(), 5 * 512), 512);
  EXPECT_EQ(back, std::vector<uint8_t>(um.bytes() + 0x2000, um.bytes() + 0x2200));
  // An address the process does not map is refused and nothing is sent.
  size_t sent = unit.cdbs.size();
  // Far outside the four mapped pages. The mapping fails first, so the count of commands at the
  // unit must not change.
  inq.body.csio.data_ptr = 0x7000000;
  EXPECT_EQ(pass_cdevsw_ioctl(dev, CAMIOCOMMAND, &inq, td), EACCES);
  EXPECT_EQ(unit.cdbs.size(), sent);
  EXPECT_EQ(pass_cdevsw_close(dev, td), 0);
  xpt_free_path(p);
}

TEST_F(cam_user, DeviceTableMatchesInUserBuffers) {
  test_sim *s = sim("tsim", 0, 2, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 100);
  s->add_unit(1, 0, 100);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  user_memory um(4 * 4096, kBase, curthread);
  // No patterns: the whole tree in order.
  struct ccb_user all = user(0, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  std::vector<std::string> want = {"bus tsim0", "dev 0:0", "periph pass0", "dev 1:0", "periph pass1",
                                   "bus xpt0",  "dev -1:-1", "periph xpt0"};
  // Room for twelve and eight results, so one call reaches the end. The pass-through peripherals
  // appear below the devices they belong to.
  EXPECT_EQ(user_match(all, um, 12), want);
  EXPECT_EQ(all.body.cdm.status, CAM_DEV_MATCH_LAST);
  EXPECT_EQ(all.body.cdm.matches, ua(0x1000));
  // Room for one 276-byte result: one, status 1, then the next from the position.
  struct ccb_user u = user(0, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  EXPECT_EQ(user_match(u, um, 1), std::vector<std::string>{"bus tsim0"});
  EXPECT_EQ(u.body.cdm.status, CAM_DEV_MATCH_MORE);
  // One result takes 276 bytes. The byte after it still has the mark, so the call kept to the room
  // it was given.
  EXPECT_EQ(um.bytes()[0x1000 + 276], 0xEE);
  EXPECT_EQ(user_match(u, um, 1), std::vector<std::string>{"dev 0:0"});
  EXPECT_EQ(u.body.cdm.status, CAM_DEV_MATCH_MORE);
  // A disk found between two calls: the position is stale.
  s->add_unit(2, 0, 100);
  // The scan adds a device to the tree, after which the saved position is refused and no result is
  // returned.
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  EXPECT_TRUE(user_match(u, um, 1).empty());
  EXPECT_EQ(u.body.cdm.status, CAM_DEV_MATCH_LIST_CHANGED);
  // Peripheral patterns from user memory; a pattern buffer shorter than
  // the stated patterns is a size error.
  struct dev_match_pattern pass1 = {};
  pass1.type = DEV_MATCH_PERIPH;
  strcpy(pass1.pattern.periph_pattern.periph_name, "pass");
  pass1.pattern.periph_pattern.unit_number = 1;
  // Both conditions have to hold, so pass0 is not returned.
  pass1.pattern.periph_pattern.flags = PERIPH_MATCH_NAME | PERIPH_MATCH_UNIT;
  struct ccb_user q = user(0, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  EXPECT_EQ(user_match(q, um, 4, {pass1}), std::vector<std::string>{"periph pass1"});
  EXPECT_EQ(q.body.cdm.status, CAM_DEV_MATCH_LAST);
  q = user(0, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  q.body.cdm.num_patterns = 2;
  memcpy(um.bytes(), &pass1, sizeof pass1);
  q.ccb_h.func_code = XPT_DEV_MATCH;
  q.body.cdm.pattern_buf_len = sizeof pass1;
  q.body.cdm.patterns = ua(0);
  q.body.cdm.match_buf_len = 4 * sizeof(struct dev_match_result);
  q.body.cdm.matches = ua(0x1000);
  // The ioctl succeeds, because the buffers could be mapped; that they do not agree with the count
  // is told in the match status.
  ASSERT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&q), 0, nullptr), 0);
  EXPECT_EQ(q.body.cdm.status, CAM_DEV_MATCH_SIZE_ERROR);
  // A match buffer the process does not map.
  q = user(0, CAM_XPT_PATH_ID, CAM_TARGET_WILDCARD, CAM_LUN_WILDCARD);
  q.ccb_h.func_code = XPT_DEV_MATCH;
  q.body.cdm.match_buf_len = sizeof(struct dev_match_result);
  q.body.cdm.matches = 0x7000000;
  EXPECT_EQ(xptioctl(&dev0_, CAMIOCOMMAND, reinterpret_cast<caddr_t>(&q), 0, nullptr), EACCES);
}

// The transport device's node (minor 0).
struct cam_xpt_dev_node {
  struct cdev dev = {};
};

// --- The direct-access disk --------------------------------------------------------------

struct g_class da_user = test_class("DAUSER");

// Runs the disk driver on the test adapter and uses its disks through GEOM, as a file system
// would.
class cam_disk : public cam_scan {
 protected:
  void SetUp() override {
    cam_scan::SetUp();
    ASSERT_EQ(load_shared(&g_disk_class), 0);
    ASSERT_EQ(load_shared(&da_user), 0);
    // The thread task queue, which start-up makes at the configuration
    // stage, serves the disks' controls; here the test runs its tasks.
    if (taskqueue_thread == nullptr)
      taskqueue_thread = taskqueue_create("thread", M_WAITOK, [](void *) {}, nullptr, nullptr);
    // The driver starts once, as at start-up.
    static bool started;
    if (!started) {
      started = true;
      periphdriver_register(&dadriver);
      dadriver.init();
    }
  }
  struct g_consumer *open_disk(const char *name, int *error = nullptr) {
    // Work that the driver put off to the task queue is done before the look-up, so the disk is
    // complete when it is opened.
    taskqueue_run(taskqueue_thread);
    struct g_provider *pp = nullptr;
    // Looks the provider up under the topology lock, as GEOM requires. Null means that there is no
    // disk of that name.
    topo([&] { pp = g_provider_by_name(name); });
    if (pp == nullptr) return nullptr;
    struct g_consumer *cp = consume(&da_user, pp, "u");
    topo([&] {
      // One reader and one writer, not exclusive. The consumer is returned even if this fails; the
      // error goes to the caller who asks for it.
      int err = g_access(cp, 1, 1, 0);
      if (error != nullptr) *error = err;
    });
    return cp;
  }
  void close_disk(struct g_consumer *cp) {
    topo([&] { g_wither_geom_close(cp->geom, ENXIO); });
  }
  // Disk I/O through GEOM; its error.
  int disk_io(struct g_consumer *cp, int cmd, off_t off, std::vector<uint8_t> &buf) {
    int error = -1;
    // The I/O sleeps until it completes, so it runs in a thread of its own, while this one runs
    // the interrupts and lets the clock advance. Its error stays -1 if it does not finish.
    kthread *k = spawn(100, [&] { error = io(cp, cmd, off, static_cast<off_t>(buf.size()), buf.data()); });
    for (int i = 0; i < 200 && !k->done; i++) {
      run_all();
      int chan;
      if (!k->done) (void)tsleep(&chan, 0, "camtst", hz / 20 + 1);
    }
    return error;
  }
};

TEST_F(cam_disk, AttachesSizesAndMovesData) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 8192);
  u.removable = true;
  take_kout();
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  std::string out = take_kout();
  EXPECT_NE(out.find("da0 at umass-sim0 bus 0 target 0 lun 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("da0: <HALVERN TESTDISK 1.0> Removable Direct Access SCSI-5 device \n"), std::string::npos);
  // 8192 sectors of 512 bytes are 4 MiB. With 64 heads of 32 sectors a cylinder has 2048 sectors,
  // which gives 4 cylinders.
  EXPECT_NE(out.find("da0: 4MB (8192 512 byte sectors: 64H 32S/T 4C)\n"), std::string::npos) << out;
  struct g_consumer *cp = open_disk("da0");
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->provider->mediasize, 8192 * 512);
  // Cleared after the open, so the commands of probing and opening do not count below.
  u.cdbs.clear();
  std::vector<uint8_t> data(8 * 512);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(disk_io(cp, BIO_WRITE, 100 * 512, data), 0);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(pread(u.fd, back.data(), back.size(), 100 * 512), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, data);
  std::vector<uint8_t> rd(data.size());
  ASSERT_EQ(disk_io(cp, BIO_READ, 100 * 512, rd), 0);
  EXPECT_EQ(rd, data);
  // Sector 100 is 0x64 and eight sectors are asked for, which a six-byte command can hold.
  EXPECT_EQ(u.cdbs, (std::vector<std::string>{"0a 00 00 64 08 00", "08 00 00 64 08 00"}));
  close_disk(cp);
  // Removable media were locked while open, and the cache flushed at close.
  int syncs = 0, prevents = 0;
  for (auto &c : u.cdbs) {
    syncs += c.rfind("35", 0) == 0;
    prevents += c.rfind("1e", 0) == 0;
  }
  EXPECT_EQ(syncs, 1);
  // The commands of the open were dropped above, so this one is the close that unlocks the medium.
  EXPECT_EQ(prevents, 1);
  // Unplugged: the disk is lost.
  take_kout();
  s->detach();
  run_all();
  EXPECT_NE(take_kout().find("lost device\n"), std::string::npos);
}

// A cache flush refused at close reports the device's sense; one refused
// as an illegal request (a device without the command) says nothing.
TEST_F(cam_disk, AFailedCacheFlushAtCloseShowsItsSense) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 8192);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  // Key 3 is a medium error, which means that data may be lost; key 5 only says that the unit does
  // not know the command. Both rounds open and close the same disk.
  for (uint8_t key : {0x3, 0x5}) {
    SCOPED_TRACE(int(key));
    struct g_consumer *cp = open_disk("da0");
    ASSERT_NE(cp, nullptr);
    sim_answer a;
    a.scsi_status = 0x02;
    a.key = key;
    a.asc = key == 0x3 ? 0x0C : 0x20;
    // Keeps the scripted answer for the flush, so other commands sent at close do not use it up.
    a.only_opcode = 0x35;
    u.script.push_back(a);
    take_kout();
    close_disk(cp);
    run_all();
    std::string out = take_kout();
    if (key == 0x3)
      EXPECT_NE(out.find("MEDIUM ERROR"), std::string::npos) << out;
    else
      EXPECT_EQ(out.find("ILLEGAL REQUEST"), std::string::npos) << out;
    EXPECT_EQ(out.find("Synchronize cache failed"), std::string::npos) << out;
  }
}

TEST_F(cam_disk, CommandSizesFollowTheAddressAndTheDevice) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  // Past 2 TiB of 512-byte sectors: READ CAPACITY(10) cannot tell.
  sim_unit &big = s->add_unit(0, 0, (1ULL << 33) + 16);
  big.no_6byte = true;
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  struct g_consumer *cp = open_disk("da0");
  ASSERT_NE(cp, nullptr);
  // The sector count needs more than 32 bits, so the size is right only if the driver asked again
  // with the longer command.
  EXPECT_EQ(cp->provider->mediasize, static_cast<off_t>(((1ULL << 33) + 16) * 512));
  big.cdbs.clear();
  std::vector<uint8_t> buf(8 * 512);
  // READ(6) refused: READ(10) from then on, and the request succeeds.
  take_kout();
  EXPECT_EQ(disk_io(cp, BIO_READ, 100 * 512, buf), 0);
  EXPECT_NE(take_kout().find("increasing minimum_cmd_size to 10"), std::string::npos);
  // Both commands are for the same eight sectors: the refused six-byte one, then the ten-byte one
  // that took its place. The caller sees just one successful read.
  EXPECT_EQ(big.cdbs, (std::vector<std::string>{"08 00 00 64 08 00", "28 00 00 00 00 64 00 00 08 00"}));
  // The size found this way is remembered for the disk, so later reads start with ten bytes.
  EXPECT_EQ(get_int("kern.cam.da.0.minimum_cmd_size"), 10);
  big.cdbs.clear();
  // Sector 2097152 needs more than the 21 address bits of a six-byte command and still fits ten
  // bytes. Sector 2^32 does not fit 32 bits and takes sixteen.
  EXPECT_EQ(disk_io(cp, BIO_READ, 2097152LL * 512, buf), 0);
  EXPECT_EQ(disk_io(cp, BIO_READ, (1LL << 32) * 512, buf), 0);
  ASSERT_EQ(big.cdbs.size(), 2u);
  EXPECT_EQ(big.cdbs[0].substr(0, 2), "28");
  EXPECT_EQ(big.cdbs[1], "88 00 00 00 00 01 00 00 00 00 00 00 00 08 00 00");
  // The control normalises what it is given.
  struct {
    int set, stored;
  } sizes[] = {{8, 10}, {13, 16}, {6, 6}, {11, 12}, {2, 6}};
  // Values are rounded up to the next size that exists, 6, 10, 12 or 16: 8 becomes 10, 11 becomes
  // 12 and 13 becomes 16.
  for (auto &c : sizes) {
    ASSERT_EQ(set_int("kern.cam.da.0.minimum_cmd_size", c.set), 0);
    EXPECT_EQ(get_int("kern.cam.da.0.minimum_cmd_size"), c.stored) << c.set;
  }
  close_disk(cp);
}

TEST_F(cam_disk, QuirkedSticksAreNeverFlushed) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 2048);
  u.vendor = "Kingston";
  u.product = "DataTraveler 2.0";
  u.removable = true;
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  struct g_consumer *cp = open_disk("da0");
  ASSERT_NE(cp, nullptr);
  close_disk(cp);
  // The disk was opened and closed, which flushes an ordinary one. For this product the flush
  // command, opcode 35, must not appear at all.
  for (auto &c : u.cdbs) EXPECT_NE(c.substr(0, 2), "35") << c;
}

// A board whose boot list holds boot device 1 only, while the disk units
// 0-3 sit at boot devices 2-5.
uint8_t board_bootmask = 0x02;
int board_set_calls = 0;
uint8_t board_set_mask = 0;
// Each boot device has the bit of its own number, and disk i is boot device 2 + i. The list 0x02
// holds bit 1 alone, so no disk is in it; the default 0x06 adds bit 2, for disk 0.
struct re_data boot_board = [] {
  struct re_data d = {};
  d.def_bootmask = 0x06;
  for (int i = 0; i < 11; i++) d.bootdev_bit[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 4; i++) d.disk_bootdev[i] = static_cast<uint32_t>(2 + i);
  d.get_bootdevs = [] { return board_bootmask; };
  d.set_bootdevs = [](uint8_t m) {
    board_set_calls++;
    board_set_mask = m;
  };
  d.disk_opt = 1;
  return d;
}();

extern "C" int scsi_use_boot_mask;

TEST_F(cam_disk, DisksMissingFromTheBootListAreReported) {
  // The board is global, so it is swapped for the test and put back at the end.
  const struct re_data *saved = this_re;
  this_re = &boot_board;
  qrv_re_type = 19;
  // With use_mask set the driver only reports. Without it, it also writes the default list back.
  // Five disks give four messages, since the fifth has no boot position.
  struct {
    int use_mask;
    int units;
    std::vector<std::string> messages;
    int restores;
  } cases[] = {
      {1, 1, {"da0: missing in Boot List\n"}, 0},
      {0, 1, {"da0: missing in Boot List, restoringBoot List to default\n"}, 1},
      // Unit 4 is past the board's four boot positions: nothing to check.
      {1, 5,
       {"da0: missing in Boot List\n", "da1: missing in Boot List\n", "da2: missing in Boot List\n",
        "da3: missing in Boot List\n"},
       0},
  };
  for (auto &c : cases) {
    scsi_use_boot_mask = c.use_mask;
    board_set_calls = 0;
    test_sim *s = sim("umass-sim", 0, c.units - 1, 0);
    ASSERT_EQ(s->attach(0), 0);
    for (int t = 0; t < c.units; t++) s->add_unit(t, 0, 2048);
    take_kout();
    EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
    run_all();
    taskqueue_run(taskqueue_thread);
    std::string out = take_kout();
    std::vector<std::string> got;
    // Cuts out each whole line that contains the phrase, so the comparison also covers the disk's
    // name before it and the text after it.
    for (size_t pos = 0; (pos = out.find("missing in Boot List", pos)) != std::string::npos; pos++) {
      size_t start = out.rfind('\n', pos);
      start = start == std::string::npos ? 0 : start + 1;
      got.push_back(out.substr(start, out.find('\n', pos) - start + 1));
    }
    EXPECT_EQ(got, c.messages) << out;
    EXPECT_EQ(board_set_calls, c.restores);
    // The mask written is the board's default and not the present list with one bit added.
    if (c.restores != 0) EXPECT_EQ(board_set_mask, 0x06);
    // Every disk attached all the same.
    int attached = 0;
    for (struct cam_periph *p : iterate(dadriver.units)) attached += p != nullptr;
    EXPECT_EQ(attached, c.units);
    sims_.clear();
    run_all();
  }
  this_re = saved;
  scsi_use_boot_mask = 1;
}

TEST_F(cam_disk, ACapacityBufferThatCannotBeHadEndsTheProbe) {
  // Finds the no-wait allocation of the capacity buffer by failing each
  // allocation of an attach in turn.
  bool seen = false;
  // The number of the allocation is not fixed, so the test tries one after the other until the
  // message it looks for appears.
  for (int n = 1; n < 120 && !seen; n++) {
    test_sim *s = sim("umass-sim", 0, 0, 0);
    ASSERT_EQ(s->attach(0), 0);
    s->add_unit(0, 0, 2048);
    struct cam_path *p = path(s->path_id(), 0, 0);
    // Found by a scan first, so that only the disk's own steps remain.
    p->device->flags &= ~CAM_DEV_UNCONFIGURED;
    p->device->flags |= CAM_DEV_INQUIRY_DATA_VALID;
    union ccb cgd;
    xpt_setup_ccb(&cgd.ccb_h, p, 1);
    cgd.ccb_h.func_code = XPT_GDEV_TYPE;
    // Fills in the device description that a found event carries as its argument.
    xpt_action(&cgd);
    take_kout();
    kmem::fail_once(n);
    xpt_async(AC_FOUND_DEVICE, p, &cgd);
    // Ended before run_all, so only allocations made inside the event itself can be the one that
    // fails.
    kmem::fail_from(0);
    run_all();
    taskqueue_run(taskqueue_thread);
    std::string out = take_kout();
    if (out.find("dastart: Couldn't malloc read_capacity data\n") != std::string::npos) {
      seen = true;
      EXPECT_NE(out.find("fatal error, failed to attach to device\n"), std::string::npos) << out;
      // Not left locked in its probe: the peripheral is gone.
      EXPECT_EQ(cam_periph_find(p, "da"), nullptr);
    }
    // Other failures may leave a disk that did attach. It is taken out here, so that the next
    // round starts without one.
    struct cam_periph *left = cam_periph_find(p, "da");
    if (left != nullptr && (left->flags & CAM_PERIPH_INVALID) == 0) cam_periph_invalidate(left);
    xpt_free_path(p);
    sims_.clear();
    run_all();
  }
  // Without this the loop could end without having met the failure, and the test would pass for
  // nothing.
  EXPECT_TRUE(seen);
}

// A sizing that fails with sense: without a medium the disk attaches and
// says why it has no size; a unit that is not supported is not attached.
TEST_F(cam_disk, AFailedSizingSaysWhyInItsSenseTexts) {
  test_sim *s = sim("umass-sim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_answer no_medium;
  no_medium.scsi_status = SCSI_STATUS_CHECK_COND;
  no_medium.key = SSD_KEY_NOT_READY;
  no_medium.asc = 0x3A;
  // The answer waits for READ CAPACITY, opcode 25, so the commands of the scan before it are
  // answered normally.
  no_medium.only_opcode = 0x25;
  s->add_unit(0, 0, 2048).script.push_back(no_medium);
  // A copy, so it keeps the status and the opcode; only the sense differs: 5/25 for a unit that is
  // not supported.
  sim_answer no_lun = no_medium;
  no_lun.key = SSD_KEY_ILLEGAL_REQUEST;
  no_lun.asc = 0x25;
  s->add_unit(1, 0, 2048).script.push_back(no_lun);
  take_kout();
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  taskqueue_run(taskqueue_thread);
  std::string out = take_kout();
  EXPECT_NE(out.find("da0: Attempt to query device size failed: NOT READY, Medium not present\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("(da1:umass-sim0:0:1:0): ILLEGAL REQUEST asc:25,0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(da1:umass-sim0:0:1:0): Logical unit not supported\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(da1:umass-sim0:0:1:0): fatal error, failed to attach to device\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("got CAM status"), std::string::npos) << out;
  struct cam_path *p0 = path(s->path_id(), 0, 0), *p1 = path(s->path_id(), 1, 0);
  // A drive without a medium is a working drive and keeps its peripheral; a unit that is not
  // supported loses it.
  EXPECT_NE(cam_periph_find(p0, "da"), nullptr);
  EXPECT_EQ(cam_periph_find(p1, "da"), nullptr);
  xpt_free_path(p0);
  xpt_free_path(p1);
}

TEST_F(cam_disk, AnOrderedTagAfterABusyInterval) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 2048);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct g_consumer *cp = open_disk("da0");
  ASSERT_NE(cp, nullptr);
  // One read kept at the adapter for more than a whole interval (a quarter
  // of the default timeout, 15 s).
  s->hold = true;
  // The buffers and errors are used by the threads by reference, so the test may not leave before
  // both reads are done; the last loop waits for that.
  std::vector<uint8_t> a(512), b(512);
  int ea = -1, eb = -1;
  spawn(100, [&] { ea = io(cp, BIO_READ, 0, 512, a.data()); });
  run_all();
  ASSERT_EQ(s->held.size(), 1u);
  EXPECT_EQ(s->held[0]->csio.tag_action, MSG_SIMPLE_Q_TAG);
  // Lets 32 seconds pass, more than two intervals of 15. However the first read fell within an
  // interval, one whole interval went by with a command outstanding.
  for (int i = 0; i < 32; i++) {
    int chan;
    (void)tsleep(&chan, 0, "camtst", hz);
    run_all();
  }
  spawn(100, [&] { eb = io(cp, BIO_READ, 512, 512, b.data()); });
  run_all();
  ASSERT_EQ(s->held.size(), 2u);
  // Simple tags let a unit put a command off again and again. An ordered one has to wait for those
  // before it, which makes the old read complete.
  EXPECT_EQ(s->held[1]->csio.tag_action, MSG_ORDERED_Q_TAG);
  s->hold = false;
  while (!s->held.empty()) s->release_one();
  for (int i = 0; i < 20 && (ea < 0 || eb < 0); i++) {
    run_all();
    int chan;
    (void)tsleep(&chan, 0, "camtst", hz / 10 + 1);
  }
  EXPECT_EQ(ea, 0);
  EXPECT_EQ(eb, 0);
  close_disk(cp);
}

TEST_F(cam_scan, ReportsNameCommandsAndSenseAfterTheDevice) {
  // A drive whose command and sense meanings its quirks change: the reports
  // of its path use its inquiry data.
  test_sim *s = sim("tsim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &cd = s->add_unit(0, 0, 100);
  cd.type = T_CDROM;
  cd.removable = true;
  cd.vendor = "PLEXTOR";
  cd.product = "CD-ROM PX-40TS";
  sim_unit &mo = s->add_unit(1, 0, 100);
  mo.removable = true;
  mo.vendor = "SONY";
  mo.product = "SMO-F541";
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct {
    target_id_t target;
    std::vector<uint8_t> cdb;
    uint8_t key, asc, ascq;
    uint32_t action;
    const char *text;
  } cases[] = {
      {0, {0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x2, 0x3A, 0x00, 0x020806,
       // A vendor command group: its length is not known, one byte is shown.
       "(noperiph:tsim0:0:0:0): CD-DA READ. CDB: d8 \n"
       "(noperiph:tsim0:0:0:0): NOT READY asc:3a,0\n"
       "(noperiph:tsim0:0:0:0): Medium not present\n"},
      {0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x3, 0x11, 0x00, 0x010905,
       "(noperiph:tsim0:0:0:0): READ CD-ROM CAPACITY. CDB: 25 0 0 0 0 0 0 0 0 0 \n"
       "(noperiph:tsim0:0:0:0): MEDIUM ERROR asc:11,0\n"
       "(noperiph:tsim0:0:0:0): Unrecovered read error\n"},
      {1, {0x00, 0, 0, 0, 0, 0}, 0x2, 0x04, 0x00, 0x030106,
       "(noperiph:tsim0:0:1:0): TEST UNIT READY. CDB: 0 0 0 0 0 0 \n"
       "(noperiph:tsim0:0:1:0): NOT READY asc:4,0\n"
       "(noperiph:tsim0:0:1:0): Logical unit not ready, cause not reportable\n"},
  };
  for (auto &c : cases) {
    struct cam_path *p = path(s->path_id(), c.target, 0);
    union ccb *k = scsi(p, c.cdb);
    // Sense data in the fixed format: 0x70 for a current error, the key at byte 2, ten further
    // bytes, and the code and qualifier at bytes 12 and 13.
    const uint8_t sense[14] = {0x70, 0, c.key, 0, 0, 0, 0, 10, 0, 0, 0, 0, c.asc, c.ascq};
    memcpy(k->csio.sense_data.bytes, sense, sizeof sense);
    // The inquiry data decides which quirk rows apply, so the same sense can lead to another
    // action on another drive.
    EXPECT_EQ(scsi_error_action(&k->csio, &p->device->inq_data, 0), c.action) << int(c.cdb[0]);
    char buf[512];
    struct sbuf sb;
    sbuf_new(&sb, buf, sizeof buf, 0);
    // With 1 as the last argument the text begins with the command. The table test below passes 0
    // and gets the sense lines alone.
    ASSERT_EQ(scsi_sense_sbuf(&k->csio, &sb, 1), 0);
    sbuf_finish(&sb);
    EXPECT_EQ(std::string(sbuf_data(&sb)), c.text);
    xpt_free_path(p);
  }
}

TEST_F(cam_scan, TaggedQueueingStartsAfterFiveCompletions) {
  test_sim *s = sim("tsim", 0, 0, 0, 8);
  s->hba_inquiry = PI_TAG_ABLE;
  // The adapter would allow eight tagged commands; the product's quirk lowers that to two.
  s->sim->max_tagged_dev_openings = 8;
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 100);
  u.cmdque = true;
  u.vendor = "SEAGATE";
  u.product = "ST34520W";  // at most 2 tags
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct cam_path *p = path(s->path_id(), 0, 0);
  union ccb *cts = ccb();
  xpt_setup_ccb(&cts->ccb_h, p, 1);
  cts->ccb_h.func_code = XPT_SET_TRAN_SETTINGS;
  cts->cts.valid = CCB_TRANS_TQ_VALID | CCB_TRANS_DISC_VALID;
  cts->cts.flags = CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_TAG_ENB | CCB_TRANS_DISC_ENB;
  // Tags are asked for, but not used at once: the device is marked, and the switch waits until
  // some commands have completed.
  xpt_action(cts);
  run_all();
  EXPECT_NE(p->device->flags & CAM_DEV_TAG_AFTER_COUNT, 0u);
  EXPECT_EQ(p->device->inq_flags & SID_CmdQue, 0);
  // One at a time, each completed before the next, so after the fifth the switch has taken place.
  for (int i = 0; i < 5; i++) {
    xpt_action(scsi(p, {0, 0, 0, 0, 0, 0}));
    run_all();
  }
  // Tags in use, with the quirk's two openings.
  EXPECT_NE(p->device->inq_flags & SID_CmdQue, 0);
  // Active blocks and openings together are the limit of the device, whichever way they are split
  // at the moment.
  EXPECT_EQ(p->device->ccbq.dev_openings + p->device->ccbq.dev_active, 2);
  // Changing over freezes the device until the commands in flight are done. A freeze left behind
  // would stop it for good.
  EXPECT_EQ(p->device->qfrozen_cnt, 0u);
  // Switched off, the device goes back to the adapter's openings.
  cts->cts.flags = CCB_TRANS_CURRENT_SETTINGS | CCB_TRANS_DISC_ENB;
  xpt_action(cts);
  run_all();
  EXPECT_EQ(p->device->inq_flags & SID_CmdQue, 0);
  EXPECT_EQ(p->device->ccbq.dev_openings + p->device->ccbq.dev_active, 8);
  EXPECT_EQ(p->device->qfrozen_cnt, 0u);
  xpt_free_path(p);
}

TEST(cam_tables, SenseActionsAndTexts) {
  // A row with a null text checks the action only. Actions with named parts are spelled out; the
  // others are compared as whole numbers.
  struct {
    std::vector<uint8_t> sense;
    uint32_t flags;
    uint32_t action;
    const char *text;  // after the path
  } cases[] = {
      // UNIT ATTENTION 29/00: fail with ENXIO, or retry when the caller allows.
      {{0x70, 0, 0x6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00}, 0, SS_FAIL | SSQ_PRINT_SENSE | ENXIO,
       "UNIT ATTENTION asc:29,0\nPower on, reset, or bus device reset occurred\n"},
      {{0x70, 0, 0x6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00}, SF_RETRY_UA,
       SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE | ENXIO, nullptr},
      // Deferred errors keep the default action.
      {{0x71, 0, 0x3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x7e, 0x00}, 0, SS_RETRY | SSQ_DECREMENT_COUNT | SSQ_PRINT_SENSE,
       "Deferred Error: MEDIUM ERROR asc:7e,0\nReserved ASC/ASCQ pair\n"},
      // An invalid field with its pointer: command byte 5, no bit.
      {{0x70, 0, 0x5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0xC0, 0x00, 0x05}, 0,
       SS_FAIL | SSQ_PRINT_SENSE | EINVAL,
       "ILLEGAL REQUEST asc:24,0\nInvalid field in CDB: Command byte 5 is invalid\n"},
      {{0x70, 0, 0x5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00}, SF_QUIET_IR, SS_FAIL | EINVAL, nullptr},
      {{0x70, 0, 0x2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01}, 0, SS_TUR | SSQ_MANY | SSQ_DECREMENT_COUNT | EBUSY,
       nullptr},
      {{0x70, 0, 0x1, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x17, 0x01}, 0, SS_NOP | SSQ_PRINT_SENSE, nullptr},
      {{0x70, 0, 0x3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x90, 0x00}, SF_NO_PRINT, SS_RETRY | SSQ_DECREMENT_COUNT | EIO,
       "MEDIUM ERROR asc:90,0\nVendor Specific ASC\n"},
      // A qualifier inside a range row, and one below it.
      {{0x70, 0, 0x4, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x40, 0x85}, 0, 0x010D05,
       "HARDWARE FAILURE asc:40,85\nDiagnostic failure: ASCQ = Component ID\n"},
      {{0x70, 0, 0x4, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x40, 0x10}, 0, 0x010905,
       "HARDWARE FAILURE asc:40,10\nReserved ASC/ASCQ pair\n"},
      {{0x70, 0, 0x3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00}, 0, 0x010905,
       "MEDIUM ERROR asc:11,0\nUnrecovered read error\n"},
      {{0x70, 0, 0x7, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x27, 0x00}, 0, 0x02080D,
       "DATA PROTECT asc:27,0\nWrite protected\n"},
  };
  for (auto &c : cases) {
    union ccb ccb = {};
    // Only the sense bytes are set. With no inquiry data and no path the result depends on the
    // table alone.
    memcpy(ccb.csio.sense_data.bytes, c.sense.data(), c.sense.size());
    EXPECT_EQ(scsi_error_action(&ccb.csio, nullptr, c.flags), c.action) << std::hex << int(c.sense[12]);
    if (c.text == nullptr) continue;
    char buf[256];
    struct sbuf sb;
    sbuf_new(&sb, buf, sizeof buf, 0);
    ASSERT_EQ(scsi_sense_sbuf(&ccb.csio, &sb, 0), 0);
    sbuf_finish(&sb);
    // The path comes before each line, so it is put in front of the first line and, after its line
    // end, in front of the second.
    EXPECT_EQ(std::string(sbuf_data(&sb)), std::string("(nopath): ") + std::string(c.text).insert(
                                               std::string(c.text).find('\n') + 1, "(nopath): "));
  }
  union ccb ccb = {};
  ccb.csio.scsi_status = SCSI_STATUS_QUEUE_FULL;
  EXPECT_STREQ(scsi_status_string(&ccb.csio), "Queue Full");
  ccb.csio.scsi_status = 0x7e;
  // A status without a name is printed as a number, so the result is a usable string in either
  // case.
  EXPECT_STREQ(scsi_status_string(&ccb.csio), "Unknown 0x7e");
  char cdb[64];
  const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0x64, 0, 0, 8, 0};
  // Bytes are printed in hex without leading zeroes and with a blank after the last one, unlike
  // cdb_text, which pads to two digits.
  EXPECT_STREQ(scsi_cdb_string(read10, cdb, sizeof cdb), "28 0 0 0 0 64 0 0 8 0 ");
}

TEST(cam_tables, ReadWriteCommandSizes) {
  // The shortest command that holds the address and the count is chosen, but none below min.
  // 2097152 is the first address beyond 21 bits, 256 does not fit a one-byte count, and 70000
  // (0x11170) does not fit two bytes.
  struct {
    uint64_t lba;
    uint32_t count;
    int min;
    const char *cdb;
  } cases[] = {
      {100, 8, 6, "08 00 00 64 08 00"},
      {2097152, 8, 6, "28 00 00 20 00 00 00 00 08 00"},
      {100, 256, 6, "28 00 00 00 00 64 00 01 00 00"},
      {1ULL << 32, 8, 6, "88 00 00 00 00 01 00 00 00 00 00 00 00 08 00 00"},
      {100, 70000, 6, "a8 00 00 00 00 64 00 01 11 70 00 00"},
      {100, 8, 16, "88 00 00 00 00 00 00 00 00 64 00 00 00 08 00 00"},
      {100, 8, 12, "a8 00 00 00 00 64 00 00 00 08 00 00"},
  };
  for (auto &c : cases) {
    union ccb ccb = {};
    uint8_t buf[1];
    scsi_read_write(&ccb.csio, 4, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, c.min, c.lba, c.count, buf, 512, SSD_FULL_SIZE,
                    1000);
    EXPECT_EQ(cdb_text(ccb.csio.cdb_io.cdb_bytes, ccb.csio.cdb_len), c.cdb) << c.lba << " " << c.count;
    EXPECT_EQ(ccb.ccb_h.flags, CAM_DIR_IN);
  }
  union ccb ccb = {};
  scsi_start_stop(&ccb.csio, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 1, 0, SSD_FULL_SIZE, 50000);
  // Starting a unit draws current, so the command carries the flag that puts it under the
  // high-power limit.
  EXPECT_EQ(ccb.ccb_h.flags, CAM_DIR_NONE | CAM_HIGH_POWER);
  EXPECT_EQ(cdb_text(ccb.csio.cdb_io.cdb_bytes, 6), "1b 00 00 00 03 00");
}

// The selection, log and LUN-report commands: each field at its byte, the
// data direction, and the 10-byte mode select where the length or the
// device asks for it.
TEST(cam_tables, CommandConstructorsPlaceTheirFields) {
  uint8_t buf[512];
  // The builders are lambdas, because each constructor has its own list of arguments. 300 bytes
  // are 0x12c, too much for the one-byte length of the short mode select, hence the ten-byte form.
  struct {
    const char *name;
    std::function<void(struct ccb_scsiio *)> build;
    uint32_t dir;
    const char *cdb;
  } cases[] = {
      {"mode select",
       [&](struct ccb_scsiio *c) { scsi_mode_select(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 1, buf, 28, 32, 1000); },
       CAM_DIR_OUT, "15 11 00 00 1c 00"},
      {"mode select of 300 bytes",
       [&](struct ccb_scsiio *c) { scsi_mode_select(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 1, 0, buf, 300, 32, 1000); },
       CAM_DIR_OUT, "55 10 00 00 00 00 00 01 2c 00"},
      {"mode select, 10-byte device",
       [&](struct ccb_scsiio *c) {
         scsi_mode_select_len(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 0, 1, buf, 28, 10, 32, 1000);
       },
       CAM_DIR_OUT, "55 01 00 00 00 00 00 00 1c 00"},
      {"log sense",
       [&](struct ccb_scsiio *c) {
         scsi_log_sense(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 0x40, 0x0d, 1, 1, 0x1234, buf, 0x200, 32, 1000);
       },
       CAM_DIR_IN, "4d 03 4d 00 00 12 34 02 00 00"},
      {"log select",
       [&](struct ccb_scsiio *c) {
         scsi_log_select(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 0xcd, 0, 1, buf, 0x40, 32, 1000);
       },
       CAM_DIR_OUT, "4c 02 0d 00 00 00 00 00 40 00"},
      {"report luns",
       [&](struct ccb_scsiio *c) { scsi_report_luns(c, 1, nullptr, MSG_SIMPLE_Q_TAG, 2, buf, 0x10008, 32, 1000); },
       CAM_DIR_IN, "a0 00 02 00 00 00 00 01 00 08 00 00"},
  };
  for (auto &c : cases) {
    union ccb ccb = {};
    c.build(&ccb.csio);
    // Multi-byte fields are big-endian: in the log sense 0x1234 is at bytes 5 and 6 and the length
    // 0x200 at 7 and 8. The page shares its byte with the control bits, 0x40 and 0x0d making 0x4d.
    EXPECT_EQ(cdb_text(ccb.csio.cdb_io.cdb_bytes, ccb.csio.cdb_len), c.cdb) << c.name;
    EXPECT_EQ(ccb.ccb_h.flags, c.dir) << c.name;
    EXPECT_EQ(ccb.ccb_h.func_code, XPT_SCSI_IO) << c.name;
  }

  // The sense text into a caller's buffer, cut to its size.
  union ccb ccb = {};
  const uint8_t sense[] = {0x70, 0, 0x3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00};
  memcpy(ccb.csio.sense_data.bytes, sense, sizeof sense);
  const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0x64, 0, 0, 8, 0};
  memcpy(ccb.csio.cdb_io.cdb_bytes, read10, sizeof read10);
  ccb.csio.cdb_len = 10;
  char whole[512], cut[24];
  ASSERT_EQ(scsi_sense_string(&ccb.csio, whole, sizeof whole), whole);
  EXPECT_NE(std::string(whole).find("MEDIUM ERROR asc:11,0\n"), std::string::npos) << whole;
  EXPECT_NE(std::string(whole).find("Unrecovered read error"), std::string::npos) << whole;
  ASSERT_EQ(scsi_sense_string(&ccb.csio, cut, sizeof cut), cut);
  // A buffer of 24 gets the first 23 characters and the terminator, so a text that is too long is
  // shortened and not dropped.
  EXPECT_EQ(std::string(cut), std::string(whole, sizeof cut - 1));
  ccb.ccb_h.flags = CAM_SENSE_PHYS;
  // Sense data given as a physical address cannot be read here, so there is no text.
  EXPECT_EQ(scsi_sense_string(&ccb.csio, whole, sizeof whole), nullptr);
}

TEST_F(cam_disk, HintsWireUnitsAndTheDisksAreListed) {
  // da1 is wired to target 0; the others take the free units around it.
  hints({"hint.da.1.at=scbus0", "hint.da.1.target=0", "hint.da.1.lun=0"});
  test_sim *s = sim("umass-sim", 0, 2, 0);
  ASSERT_EQ(s->attach(0), 0);
  // The hint names scbus0, so it applies only if this adapter is bus 0.
  ASSERT_EQ(s->path_id(), 0u);
  for (int t = 0; t < 3; t++) s->add_unit(t, 0, 2048);
  take_kout();
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  taskqueue_run(taskqueue_thread);
  std::string out = take_kout();
  EXPECT_NE(out.find("da1 at umass-sim0 bus 0 target 0 lun 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("da0 at umass-sim0 bus 0 target 1 lun 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("da2 at umass-sim0 bus 0 target 2 lun 0\n"), std::string::npos) << out;
  char buf[128] = {};
  // One byte less than the buffer, so the zero behind the names stays and the buffer can be read
  // as a string.
  size_t len = sizeof buf - 1, got = 0;
  ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.disks", buf, &len, nullptr, 0, &got, 0), 0);
  std::string disks(buf);
  for (const char *d : {"da0", "da1", "da2"}) EXPECT_NE(disks.find(d), std::string::npos) << disks;
}

TEST_F(cam_disk, PolledDumpsAndUnplugging) {
  test_sim *s = sim("umass-sim", 0, 0, 0);
  ASSERT_EQ(s->attach(0), 0);
  sim_unit &u = s->add_unit(0, 0, 2048);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  struct g_consumer *cp = open_disk("da0");
  ASSERT_NE(cp, nullptr);
  // The geom behind the provider keeps the disk structure, whose dump routine is called directly,
  // as the crash path does.
  auto *dp = static_cast<struct disk *>(cp->provider->geom->softc);
  ASSERT_NE(dp->d_dump, nullptr);
  // As at a crash: nothing completes but through the adapter's poll.
  s->polled = true;
  u.cdbs.clear();
  std::vector<uint8_t> page(4096, 0xA5);
  // Offset 5120 is sector 10, or 0x0a, and 4096 bytes are eight sectors, which gives the command
  // checked below.
  EXPECT_EQ(dp->d_dump(dp, page.data(), 0, 512 * 10, page.size()), 0);
  // A call without data ends the dump: it writes nothing and makes the unit flush its cache.
  EXPECT_EQ(dp->d_dump(dp, nullptr, 0, 0, 0), 0);
  EXPECT_GT(s->polls, 0);
  ASSERT_EQ(u.cdbs.size(), 2u);
  EXPECT_EQ(u.cdbs[0], "0a 00 00 0a 08 00");
  EXPECT_EQ(u.cdbs[1].substr(0, 2), "35");
  std::vector<uint8_t> back(page.size());
  ASSERT_EQ(pread(u.fd, back.data(), back.size(), 512 * 10), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, page);
  s->polled = false;
  // Unplugged while open: the disk is lost, and I/O fails.
  take_kout();
  s->detach();
  run_all();
  EXPECT_NE(take_kout().find("(da0:umass-sim0:0:0:0): lost device\n"), std::string::npos);
  std::vector<uint8_t> buf(512);
  // The disk is still open, so the request reaches it and has to fail instead of waiting for a
  // unit that is gone.
  EXPECT_EQ(disk_io(cp, BIO_READ, 0, buf), ENXIO);
  close_disk(cp);
  run_all();
  // The peripheral stays until the disk has been closed, since the open consumer still leads to
  // it.
  EXPECT_TRUE(dadriver.units.empty());
}

TEST(cam_tables, ErrorReports) {
  // There is no path in the block, so the lines start with "(nopath)" and the text can be compared
  // without an adapter.
  union ccb ccb = {};
  ccb.ccb_h.func_code = XPT_SCSI_IO;
  ccb.ccb_h.status = CAM_SCSI_STATUS_ERROR | CAM_AUTOSNS_VALID;
  ccb.csio.scsi_status = SCSI_STATUS_CHECK_COND;
  const uint8_t cdb[6] = {0x08, 0, 0, 0x64, 8, 0};
  memcpy(ccb.csio.cdb_io.cdb_bytes, cdb, 6);
  const uint8_t sense[14] = {0x70, 0, 0x2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};
  memcpy(ccb.csio.sense_data.bytes, sense, sizeof sense);
  char buf[512];
  EXPECT_EQ(std::string(cam_error_string(&ccb, buf, sizeof buf, CAM_ESF_ALL, CAM_EPF_ALL)),
            "(nopath): READ(6). CDB: 8 0 0 64 8 0 \n"
            "(nopath): CAM Status: SCSI Status Error\n"
            "(nopath): SCSI Status: Check Condition\n"
            "(nopath): NOT READY asc:4,1\n"
            "(nopath): Logical unit is in process of becoming ready\n");
  // The third argument chooses the parts of the report. With the status alone there is neither a
  // command line nor sense lines.
  EXPECT_EQ(std::string(cam_error_string(&ccb, buf, sizeof buf, CAM_ESF_CAM_STATUS, CAM_EPF_NONE)),
            "(nopath): CAM Status: SCSI Status Error\n");
  // With no part chosen there is nothing to say, and the result is null and not an empty string.
  EXPECT_EQ(cam_error_string(&ccb, buf, sizeof buf, 0, CAM_EPF_ALL), nullptr);
  ccb.ccb_h.status = 0x2f;
  EXPECT_EQ(std::string(cam_error_string(&ccb, buf, sizeof buf, CAM_ESF_CAM_STATUS, CAM_EPF_NONE)),
            "(nopath): CAM Status: Unknown (0x2f)\n");
  struct scsi_inquiry_data tape = {};
  tape.device = T_SEQUENTIAL;
  // The same opcode has different names for different devices: 0x01 rewinds a tape and rezeroes a
  // disk. Without inquiry data the disk names are used.
  struct {
    uint8_t op;
    const struct scsi_inquiry_data *inq;
    const char *text;
  } ops[] = {
      {0x01, nullptr, "REZERO UNIT"}, {0x01, &tape, "REWIND"}, {0x1B, &tape, "LOAD UNLOAD"},
      {0x65, nullptr, "Vendor Specific Command"}, {0xC1, nullptr, "Vendor Specific Command"},
      {0x9E, nullptr, "READ CAPACITY(16)"},
  };
  for (auto &o : ops) EXPECT_STREQ(scsi_op_desc(o.op, o.inq), o.text) << int(o.op);
}

TEST(cam_tables, CommandAndSenseRowsWithTheirQuirks) {
  auto typed = [](uint8_t type) { return inquiry(type, false, "ACME", "UNIT", "1"); };
  const struct scsi_inquiry_data tape = typed(T_SEQUENTIAL), printer = typed(T_PRINTER),
                                 processor = typed(T_PROCESSOR), cd = inquiry(T_CDROM, true, "ACME", "CD", "1"),
                                 scanner = typed(T_SCANNER), changer = typed(T_CHANGER), array = typed(T_STORARRAY),
                                 rbc = typed(T_RBC), plextor = inquiry(T_CDROM, true, "PLEXTOR", "CD-ROM PX-40TS", "1.0"),
                                 plextor_fixed = inquiry(T_CDROM, false, "PLEXTOR", "CD-ROM PX-40TS", "1.0");
  // Several opcodes appear twice with different device types, and some have no meaning for a type,
  // as 0x43 without inquiry data, which then counts as vendor specific.
  struct {
    uint8_t op;
    const struct scsi_inquiry_data *inq;
    const char *text;
  } ops[] = {
      // Six-byte group, per device type.
      {0x00, &tape, "TEST UNIT READY"}, {0x0A, &printer, "PRINT"}, {0x08, &processor, "RECEIVE"},
      {0x0A, &processor, "SEND(6)"}, {0x1B, &changer, "OPEN/CLOSE IMPORT/EXPORT ELEMENT"},
      {0x1B, nullptr, "START STOP UNIT"}, {0x11, &tape, "SPACE(6)"}, {0x11, nullptr, "Vendor Specific Command"},
      // Ten-byte groups.
      {0x25, &cd, "READ CD-ROM CAPACITY"}, {0x25, nullptr, "READ CAPACITY(10)"}, {0x28, &scanner, "READ(10)"},
      {0x28, &rbc, "READ(10)"}, {0x2B, &tape, "LOCATE(10)"}, {0x43, &cd, "READ TOC/PMA/ATIP"},
      {0x43, nullptr, "Vendor Specific Command"}, {0x5E, nullptr, "PERSISTENT RESERVE IN"},
      {0x5E, &cd, "Vendor Specific Command"}, {0x4D, &printer, "Vendor Specific Command"},
      // Sixteen- and twelve-byte groups.
      {0x88, &tape, "READ(16)"}, {0x91, &tape, "SPACE(16)"}, {0x91, nullptr, "SYNCHRONIZE CACHE(16)"},
      {0xA5, &changer, "MOVE MEDIUM"}, {0xA5, &cd, "PLAY AUDIO(12)"}, {0xA0, &array, "REPORT LUNS"},
      {0xBF, &cd, "SEND DVD STRUCTURE"}, {0xBF, &array, "VOLUME SET (OUT)"},
      // The command-name quirk, and only for its devices.
      {0xD8, &plextor, "CD-DA READ"}, {0xD8, &cd, "Vendor Specific Command"},
      {0xD8, &plextor_fixed, "Vendor Specific Command"}, {0x28, &plextor, "READ(10)"},
  };
  for (auto &o : ops) EXPECT_STREQ(scsi_op_desc(o.op, o.inq), o.text) << std::hex << int(o.op);

  // The rows sit at the edges of the table and of its ranges: 40/80 has its own text, just below
  // the range that starts at 81, while 40/7F belongs to nothing.
  struct {
    uint8_t asc, ascq;
    const char *text;
  } ascs[] = {
      {0x00, 0x00, "No additional sense information"},  // first row
      {0x73, 0x05, "Program memory area is full"},  // last row
      {0x2A, 0x05, "Registrations preempted"}, {0x3E, 0x04, "Logical unit unable to update self-test log"},
      {0x5D, 0x02, "Logical unit failure prediction threshold exceeded"},
      {0x6F, 0x03, "Read of scrambled sector without authentication"},
      {0x6F, 0x06, "Reserved ASC/ASCQ pair"}, {0x3B, 0x10, "Reserved ASC/ASCQ pair"},
      {0x4D, 0x00, "Tagged overlapped commands: ASCQ = Queue tag ID"},
      {0x4D, 0x7F, "Tagged overlapped commands: ASCQ = Queue tag ID"},
      {0x70, 0x01, "Decompression exception short: ASCQ = Algorithm ID"},
      {0x40, 0x80, "Diagnostic failure: ASCQ = Component ID"}, {0x40, 0x7F, "Reserved ASC/ASCQ pair"},
      {0x05, 0x90, "Vendor Specific ASCQ"}, {0x80, 0x00, "Vendor Specific ASC"},
  };
  for (auto &a : ascs) {
    const char *key, *text;
    // The key is passed along but does not influence the text of the code, so one key serves all
    // rows.
    scsi_sense_desc(0x4, a.asc, a.ascq, nullptr, &key, &text);
    EXPECT_STREQ(key, "HARDWARE FAILURE");
    EXPECT_STREQ(text, a.text) << std::hex << int(a.asc) << "/" << int(a.ascq);
  }
  // Every row is found: 319 single rows and the four ranges
  // (40/81-FF, 4D/01-FF, 70/01-FF, 71/01-FF).
  int named = 0;
  // Asks for all 65536 pairs and counts those that get a text of their own. The ranges add 127
  // pairs for 81 to FF and 255 for each of the three from 01 to FF.
  for (int asc = 0; asc < 256; asc++)
    for (int ascq = 0; ascq < 256; ascq++) {
      const char *key, *text;
      scsi_sense_desc(0, asc, ascq, nullptr, &key, &text);
      named += strcmp(text, "Reserved ASC/ASCQ pair") != 0 && strcmp(text, "Vendor Specific ASC") != 0 &&
               strcmp(text, "Vendor Specific ASCQ") != 0;
    }
  EXPECT_EQ(named, 319 + 127 + 255 * 3);

  // The sense quirks act for their devices only.
  const struct scsi_inquiry_data fireball = inquiry(T_DIRECT, false, "QUANTUM", "FIREBALL ST3.2A", "0F0C"),
                                 fireball_removable = inquiry(T_DIRECT, true, "QUANTUM", "FIREBALL ST3.2A", "0F0C"),
                                 sony = inquiry(T_DIRECT, true, "SONY", "SMO-F541", "1"),
                                 sony_fixed = inquiry(T_DIRECT, false, "SONY", "SMO-F541", "1");
  // The fixed Fireball and the removable SMO-F541 match their quirks. The same names with the
  // other kind of medium do not, and neither does a call without inquiry data.
  struct {
    const struct scsi_inquiry_data *inq;
    uint8_t ascq;
    uint32_t action;
  } quirks[] = {
      {&fireball, 0x0B, 0x030106}, {&fireball_removable, 0x0B, 0x040310}, {nullptr, 0x0B, 0x040310},
      {&fireball, 0x00, 0x040305}, {&sony, 0x00, 0x030106}, {&sony_fixed, 0x00, 0x040305},
  };
  for (auto &q : quirks) {
    union ccb ccb = {};
    const uint8_t sense[14] = {0x70, 0, 0x2, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, q.ascq};
    memcpy(ccb.csio.sense_data.bytes, sense, sizeof sense);
    EXPECT_EQ(scsi_error_action(&ccb.csio, q.inq, 0), q.action) << std::hex << int(q.ascq) << " " << q.inq;
  }
  const char *key, *text;
  // The quirk also brings its own text. Without the device's inquiry data the same code is not
  // known.
  scsi_sense_desc(0x2, 0x04, 0x0B, &fireball, &key, &text);
  EXPECT_STREQ(text, "Logical unit not ready, initializing cmd. required");
  scsi_sense_desc(0x2, 0x04, 0x0B, nullptr, &key, &text);
  EXPECT_STREQ(text, "Reserved ASC/ASCQ pair");
}

TEST_F(cam_disk, TheDiskFindsItsPassThroughDevice) {
  // Registered here and not in the fixture, so that the other disk cases run without pass-through
  // devices. It comes before the scan, whose found events both drivers need.
  periphdriver_register(&pass_driver);
  pass_driver.init();
  cam_xpt_dev_node xpt;
  test_sim *s = sim("umass-sim", 0, 1, 0);
  ASSERT_EQ(s->attach(0), 0);
  s->add_unit(0, 0, 2048);
  s->add_unit(1, 0, 2048);
  EXPECT_EQ(scan_bus(s), CAM_REQ_CMP);
  run_all();
  taskqueue_run(taskqueue_thread);
  // Starting from the disk's name and unit, the request has to arrive at the pass-through device
  // of the same target, so the unit numbers agree.
  for (uint32_t unit : {0u, 1u}) {
    struct ccb_user u = {};
    u.ccb_h.func_code = XPT_GDEVLIST;
    strcpy(u.body.cgdl.periph_name, "da");
    u.body.cgdl.unit_number = unit;
    ASSERT_EQ(xptioctl(&xpt.dev, CAMGETPASSTHRU, reinterpret_cast<caddr_t>(&u), 0, nullptr), 0);
    EXPECT_STREQ(u.body.cgdl.periph_name, "pass");
    EXPECT_EQ(u.body.cgdl.unit_number, unit);
    EXPECT_EQ(u.ccb_h.status, CAM_REQ_CMP);
  }
  // The driver's list of units starts with the lowest number.
  EXPECT_EQ(pass_driver.units.first()->unit_number, 0u);
}

}  // namespace
