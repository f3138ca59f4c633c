// The media registry and the per-device media lists: registration,
// all-or-nothing creation, additions that keep the list, and the routing
// of options, sends, alarms and device messages to the media in list
// order. The media modules are this file's recording modules; no media
// registers from within the kernel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_names.h"
#include "kmem_hooks.h"

#include "net/if_var.h"
#include "netpfe/if_pfe_media.h"
#include "netpfe/if_pfe_media_list.h"
#include "netpfe/pfe_peer.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/syslog.h"

namespace {

using strings = std::vector<std::string>;

// What the recording modules did, in order: "<id>:<slot> <detail>".
strings calls;

// One entry per media id. The -1 defaults match nothing: an option or subtype arrives as a
// uint16_t, which widens to a non-negative int before the comparison.
struct media_script {
  bool no_object = false;   // slot 0 makes none
  int option = -1;          // the option slot 2 takes
  int subtype = -1;         // the subtype slot 10 takes
  int result = 0;           // what the error-returning slots answer
  uint32_t tlv_len = 0;     // slot 12
};
// Indexed by media id. The slots receive only their object, so they come back here through id_of;
// a case may change an entry after creation and the next slot call sees it.
media_script script[IF_PFE_MEDIA_MAX];

// A media object names its id.
struct object {
  uint32_t id;
};
// Valid only for objects made by create<Id>, since the cast takes the first bytes to be the id.
uint32_t id_of(void *obj) { return static_cast<object *>(obj)->id; }
void note(void *obj, const std::string &what) { calls.push_back(std::to_string(id_of(obj)) + ":" + what); }

// The creation slot is not told which media it serves, so the id is fixed at compile time and each
// table gets its own instance. The call is noted before no_object is looked at, so a creation that
// fails still appears in calls.
template <uint32_t Id>
void *create(void *) {
  calls.push_back(std::to_string(Id) + ":create");
  if (script[Id].no_object) return nullptr;
  // Taken from M_DEVBUF, the type whose block count the allocation table compares, so an object
  // left behind by a stopped creation shows as a difference.
  auto *o = static_cast<object *>(kern_malloc(sizeof(object), M_DEVBUF, M_WAITOK | M_ZERO));
  o->id = Id;
  return o;
}
// The note comes first because it reads the id out of the object that the next line frees.
void destroy(void *obj) {
  note(obj, "destroy");
  kern_free(obj, M_DEVBUF);
}
int handles_option(void *obj, uint16_t opt) { return script[id_of(obj)].option == opt; }
// The stored value names both the media and the option: media 1 asked for option 51 gives 1 * 100
// + 51 = 151. It is stored whatever result the script answers.
int get_option(void *obj, uint16_t opt, int arg, uint32_t *value) {
  note(obj, "get " + std::to_string(opt) + "/" + std::to_string(arg));
  *value = id_of(obj) * 100 + opt;
  return script[id_of(obj)].result;
}
int send_tlv(void *, void *obj, void *, uint32_t v1, uint32_t v2) {
  note(obj, "send " + std::to_string(v1) + "," + std::to_string(v2));
  return script[id_of(obj)].result;
}
// The value is printed as signed, so an all-ones word, which stands for a media without a pair,
// reads as -1 in the expected strings.
int alarm(ifd_t *, void *obj, const uint8_t *body, int asserted, uint32_t value) {
  note(obj, std::string(asserted ? "assert " : "clear ") + std::to_string(body[0]) + " " +
                std::to_string(static_cast<int32_t>(value)));
  return script[id_of(obj)].result;
}
int handles_subtype(void *obj, uint16_t subtype) { return script[id_of(obj)].subtype == subtype; }
int ifd_ipc(ifd_t *, void *obj, struct ipc_msg_hdr *msg, void *) {
  note(obj, "ipc " + std::to_string(msg->subtype));
  return script[id_of(obj)].result;
}
// Adding both arguments makes the sum depend on which pairs the caller passed; with (0, 0) the
// answer is just the scripted length.
uint32_t tlv_len(void *obj, int a, int b) { return script[id_of(obj)].tlv_len + static_cast<uint32_t>(a + b); }
// Fills its part with the digit of its id, so the finished buffer shows which media wrote which
// bytes. A scripted length of 0 writes nothing.
void put_tlv(void *obj, int, uint8_t *buf, uint32_t *len) {
  *len = script[id_of(obj)].tlv_len;
  memset(buf, static_cast<int>('0' + id_of(obj)), *len);
}
int force_down(ifd_t *, void *obj, void *, void *) {
  note(obj, "down");
  return script[id_of(obj)].result;
}

// The initialiser is positional, so the order here must follow the slot order of if_pfe_media_ops.
// Counting from 0, slots 3, 5, 7, 8 and 14 are empty, and the ENOENT answers for setting an option
// and for its TLV depend on such gaps.
template <uint32_t Id>
constexpr struct if_pfe_media_ops kOps = {
    create<Id>, destroy, handles_option, nullptr,   get_option, nullptr, send_tlv, nullptr,
    nullptr,    alarm,   handles_subtype, ifd_ipc,  tlv_len,    put_tlv, nullptr,  force_down};
// Media 4 has no slots beyond creation: its objects go back as memory.
constexpr struct if_pfe_media_ops kBare = {create<4>};

// Ids 0 to 6 are registered once for the whole program; 7 to 9 never are.
void register_all() {
  // The registry outlives each test while SetUp runs before every one. Registering an id a second
  // time answers EEXIST, so without this guard the assertions below would fail from the second
  // test on.
  static bool done = false;
  if (done) return;
  done = true;
  ASSERT_EQ(if_pfe_media_register(0, &kOps<0>), 0);
  ASSERT_EQ(if_pfe_media_register(1, &kOps<1>), 0);
  ASSERT_EQ(if_pfe_media_register(2, &kOps<2>), 0);
  ASSERT_EQ(if_pfe_media_register(3, &kOps<3>), 0);
  ASSERT_EQ(if_pfe_media_register(4, &kBare), 0);
  ASSERT_EQ(if_pfe_media_register(5, &kOps<5>), 0);
  ASSERT_EQ(if_pfe_media_register(6, &kOps<6>), 0);
}

class if_pfe_media : public ::testing::Test {
 protected:
  void SetUp() override {
    register_all();
    calls.clear();
    // Cases leave options, results and lengths behind in the global script, so every entry goes
    // back to its defaults.
    for (auto &s : script) s = {};
    // The kernel log is shared by the whole program; remembering its size lets logged() look only
    // at lines written since this point.
    log_from_ = kmem::log().size();
  }
  // Both the priority and the full text must match, including a trailing newline where the message
  // has one.
  bool logged(int pri, const std::string &line) const {
    const auto &log = kmem::log();
    for (size_t i = log_from_; i < log.size(); i++)
      if (log[i].first == pri && log[i].second == line) return true;
    return false;
  }
  // Reads count entries only, so cleared entries beyond the count do not show up.
  static strings ids(const struct if_pfe_media_list *l) {
    strings out;
    for (int i = 0; i < l->count; i++) out.push_back(std::to_string(l->entries[i].id));
    return out;
  }
  size_t log_from_ = 0;
};

// Even the very same table is refused for an id that is already taken.
TEST_F(if_pfe_media, registers_an_id_once) {
  EXPECT_EQ(if_pfe_media_register(3, &kOps<3>), EEXIST) << "a second table for a taken id";
  EXPECT_EQ(if_pfe_media_register(IF_PFE_MEDIA_MAX, &kOps<3>), EINVAL) << "no id beyond 9";
}

// Creation is all or nothing: a stop releases every object made so far as
// memory, without the modules' destructors, and the list with them.
struct alloc_row {
  const char *name;
  std::vector<uint32_t> ids;
  int no_object;  // id whose slot 0 fails, or -1
  const char *line;
  strings calls;
};
class if_pfe_media_alloc_table : public if_pfe_media, public ::testing::WithParamInterface<alloc_row> {};

TEST_P(if_pfe_media_alloc_table, makes_all_or_nothing) {
  const alloc_row &r = GetParam();
  if (r.no_object >= 0) script[r.no_object].no_object = true;
  // Counted before the list is made, so that after a failure the same number proves that both the
  // objects and the list went back.
  const int64_t blocks = kmem::blocks(M_DEVBUF);
  struct if_pfe_media_list *l =
      if_pfe_media_alloc(r.ids.data(), static_cast<int>(r.ids.size()), nullptr);
  // Compared before the list is freed, because freeing would append destroy entries. In the
  // failing rows the absence of such entries shows that the destructors were not run.
  EXPECT_EQ(calls, r.calls);
  if (r.line == nullptr) {
    ASSERT_NE(l, nullptr);
    strings want;
    for (uint32_t id : r.ids) want.push_back(std::to_string(id));
    EXPECT_EQ(ids(l), want);
    if_pfe_media_free(l);
  } else {
    EXPECT_EQ(l, nullptr);
    EXPECT_TRUE(logged(LOG_ERR, r.line)) << r.line;
    EXPECT_EQ(kmem::blocks(M_DEVBUF), blocks) << "the objects made and the list are released";
  }
}

// In the no_object row media 5 is made, media 6 is asked and gives none, and media 0 is never
// asked. The empty row still yields a list, with a count of 0, and not a null pointer.
INSTANTIATE_TEST_SUITE_P(
    rows, if_pfe_media_alloc_table,
    ::testing::Values(
        alloc_row{"two", {2, 0}, -1, nullptr, {"2:create", "0:create"}},
        alloc_row{"unregistered_third", {0, 1, 8}, -1, "if_pfe_media_alloc: Media 8 is not registered.",
                  {"0:create", "1:create"}},
        alloc_row{"no_object", {5, 6, 0}, 6, "if_pfe_media_alloc: Unable to allocate media object for media 6.",
                  {"5:create", "6:create"}},
        alloc_row{"empty", {}, -1, nullptr, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(if_pfe_media, set_word_takes_ids_0_to_9_lowest_first) {
  // Of bits 31, 10, 5 and 1 only 1 and 5 are below ten, and they come out lowest first whatever
  // the order in the expression.
  struct if_pfe_media_list *l = if_pfe_media_alloc_from_mstr(1u << 10 | 1u << 5 | 1u << 31 | 1u << 1, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(ids(l), (strings{"1", "5"})) << "bits above 9 are no media";
  // Bit 12 is skipped and media 0 is appended. The lowest-first order holds within one word only,
  // so 0 ends up after 1 and 5.
  EXPECT_EQ(if_pfe_media_add_from_mstr(l, 1u << 12 | 1u << 0, nullptr), 0);
  EXPECT_EQ(ids(l), (strings{"1", "5", "0"}));
  if_pfe_media_free(l);
  EXPECT_EQ(calls, (strings{"1:create", "5:create", "0:create", "1:destroy", "5:destroy", "0:destroy"}));
}

TEST_F(if_pfe_media, add_keeps_the_list_on_failure_and_at_ten) {
  const uint32_t first[] = {0, 1};
  struct if_pfe_media_list *l = if_pfe_media_alloc(first, 2, nullptr);
  ASSERT_NE(l, nullptr);
  const uint32_t bad[] = {2, 3, 9};
  // Media 2 and 3 are made before 9 stops the call, so there are two new objects to undo. The
  // count stays 2, and the answer is ENOMEM although the cause is a missing registration.
  EXPECT_EQ(if_pfe_media_add(l, bad, 3, nullptr), ENOMEM);
  EXPECT_TRUE(logged(LOG_ERR, "if_pfe_media_add: Media 9 is not registered."));
  EXPECT_EQ(ids(l), (strings{"0", "1"}));
  EXPECT_EQ(l->entries[2].obj, nullptr) << "the entries of the failed add are cleared";
  EXPECT_EQ(l->entries[3].obj, nullptr);

  // Eight more fill the ten entries; an eleventh is refused.
  const uint32_t more[] = {2, 3, 4, 5, 6, 0, 1, 2};
  // Two entries plus eight make ten. Ids 0, 1 and 2 now appear twice: a list does not refuse
  // duplicates.
  ASSERT_EQ(if_pfe_media_add(l, more, 8, nullptr), 0);
  ASSERT_EQ(l->count, IF_PFE_MEDIA_MAX);
  // Emptied so that a creation during the refused add would be visible.
  calls.clear();
  const uint32_t eleventh[] = {3};
  EXPECT_EQ(if_pfe_media_add(l, eleventh, 1, nullptr), ENOMEM);
  EXPECT_EQ(l->count, IF_PFE_MEDIA_MAX);
  EXPECT_EQ(calls, strings{}) << "no object is made for a media that cannot be kept";
  EXPECT_EQ(ids(l), (strings{"0", "1", "2", "3", "4", "5", "6", "0", "1", "2"}));
  EXPECT_EQ(if_pfe_media_alloc(more, 11, nullptr), nullptr) << "nor a list of eleven";
  if_pfe_media_free(l);
}

TEST_F(if_pfe_media, options_go_to_the_first_taker) {
  const uint32_t set[] = {0, 1, 2};
  struct if_pfe_media_list *l = if_pfe_media_alloc(set, 3, nullptr);
  ASSERT_NE(l, nullptr);
  script[1].option = 51;
  script[2].option = 51;
  // The 7 is a marker: if it is still there after a call, nothing was stored.
  uint32_t v = 7;
  EXPECT_EQ(if_pfe_media_get_config_opt_value(l, 51, 102, &v), 0);
  EXPECT_EQ(v, 151u);
  EXPECT_EQ(calls.back(), "1:get 51/102") << "media 2 takes it too but comes later";
  v = 7;
  EXPECT_EQ(if_pfe_media_get_config_opt_value(l, 73, 102, &v), ENOENT) << "no media takes 73";
  EXPECT_EQ(v, 7u);
  // Media 1 is found as the taker, but its table has no function for setting, which gives the same
  // answer as having no taker at all.
  EXPECT_EQ(if_pfe_media_set_config_opt_value(l, 51, nullptr, nullptr), ENOENT) << "the taker has no set slot";
  EXPECT_EQ(if_pfe_media_config_tlv(51, nullptr, l, nullptr, nullptr), ENOENT) << "nor a TLV slot";
  EXPECT_EQ(if_pfe_media_get_config_opt_value(nullptr, 51, 102, &v), 0) << "no list";
  EXPECT_EQ(v, 7u) << "and nothing stored";
  EXPECT_EQ(if_pfe_media_set_config_opt_value(nullptr, 51, nullptr, nullptr), 0);

  // This asks whether an id is in the list; a null list contains nothing, not even media 0.
  EXPECT_TRUE(if_pfe_media_svcs_avail(l, 2));
  EXPECT_FALSE(if_pfe_media_svcs_avail(l, 4));
  EXPECT_FALSE(if_pfe_media_svcs_avail(nullptr, 0));
  if_pfe_media_free(l);
}

TEST_F(if_pfe_media, sends_stop_at_the_first_error) {
  const uint32_t set[] = {3, 4, 5, 6};
  struct if_pfe_media_list *l = if_pfe_media_alloc(set, 4, nullptr);
  ASSERT_NE(l, nullptr);
  // Each triple is an id followed by its two values. The list decides the sending order, so media
  // 3 goes first although its triple is second, and media 5, which has no triple, is sent 0,0.
  const struct if_pfe_media_triple t[] = {{6, 60, 61}, {3, 30, 31}};
  script[5].result = EIO;
  calls.clear();
  EXPECT_EQ(if_pfe_media_send_tlv_all_media(nullptr, l, nullptr, t, 2), EIO);
  EXPECT_EQ(calls, (strings{"3:send 30,31", "5:send 0,0"})) << "media 4 has no send slot; 6 is not reached";
  calls.clear();
  // Addressed by id, so the error still scripted for media 5 earlier in the list plays no part.
  EXPECT_EQ(if_pfe_media_send_tlv_one_media(nullptr, l, nullptr, 6, 1, 2), 0);
  EXPECT_EQ(calls, (strings{"6:send 1,2"}));

  // Statistics TLVs: lengths summed, each media written after the last.
  script[3].tlv_len = 4;
  script[6].tlv_len = 8;
  // Media 3, 5 and 6 give 4 + 0 + 8.
  EXPECT_EQ(if_pfe_media_get_tlv_len(l, 0, 0), 12u + 0u);
  // (0, 1): 5 + 1 + 9; (1, 1): 6 + 2 + 10; media 4 has no length slot.
  EXPECT_EQ(if_pfe_media_get_stat_tlv_buf_len(l), 33u);
  uint8_t buf[16] = {};
  // Media 3 writes four bytes, media 5 none, and media 6 its eight from offset 4 on; the return
  // value is the total.
  EXPECT_EQ(if_pfe_media_put_tlv(l, 0, buf), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 12), "333366666666");

  EXPECT_EQ(if_pfe_media_force_media_down(nullptr, l, 4, nullptr, nullptr), ENOENT) << "media 4 has no slot";
  EXPECT_EQ(if_pfe_media_force_media_down(nullptr, l, 9, nullptr, nullptr), ENOENT) << "not in the list";
  script[6].result = 0;
  EXPECT_EQ(if_pfe_media_force_media_down(nullptr, l, 6, nullptr, nullptr), 0);
  EXPECT_EQ(calls.back(), "6:down");
  if_pfe_media_free(l);
}

// A device message of a subtype, with its first body byte.
struct message {
  // The handler is given only the address of h, so the body has to follow the header directly for
  // the alarm slot to find 42 as its first byte.
  struct ipc_msg_hdr h;
  uint8_t body[8];
};

TEST_F(if_pfe_media, alarms_reach_every_media) {
  const uint32_t set[] = {0, 1};
  struct if_pfe_media_list *l = if_pfe_media_alloc(set, 2, nullptr);
  ASSERT_NE(l, nullptr);
  ifd_t d = {};
  snprintf(d.ifd_name, sizeof d.ifd_name, "%s", "ct1-1/0/0");
  const struct if_pfe_media_pair pairs[] = {{1, 9}};
  script[0].result = EIO;
  calls.clear();
  message m = {{3, 17, 16, 0, 0}, {42}};
  // Subtype 17 is the clear and 16, further down, the assert. The EIO from media 0 is logged as
  // err 5 but neither keeps the alarm from media 1 nor becomes the result.
  EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(&d, l, &m.h, nullptr, pairs, 1), 0);
  EXPECT_EQ(calls, (strings{"0:clear 42 -1", "1:clear 42 9"})) << "media 0 has no pair: -1";
  EXPECT_TRUE(logged(LOG_WARNING, "ct1-1/0/0: Alarm Handling for media 0 returned err 5 on Alarm Clear.\n"));
  calls.clear();
  m.h.subtype = 16;
  EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(&d, l, &m.h, nullptr, nullptr, 0), 0);
  EXPECT_EQ(calls, (strings{"0:assert 42 -1", "1:assert 42 -1"}));

  // Other subtypes go to the first taker, whose answer is the result.
  calls.clear();
  // Media 0 still has subtype -1, so it is passed over and media 1 is the first taker.
  script[1].subtype = 2;
  script[1].result = 0;
  m.h.subtype = 2;
  EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(&d, l, &m.h, nullptr, nullptr, 0), 0);
  EXPECT_EQ(calls, (strings{"1:ipc 2"}));
  script[1].subtype = -1;
  EXPECT_EQ(if_pfe_media_handle_ifd_ipcs(&d, l, &m.h, nullptr, nullptr, 0), ENOENT);
  EXPECT_TRUE(
      logged(LOG_WARNING, "if_pfe_media_handle_ifd_ipcs: ct1-1/0/0 Unable to find handler for message subtype 2.\n"));
  if_pfe_media_free(l);
}

TEST_F(if_pfe_media, free_uses_the_destroy_slot_or_releases_memory) {
  // Media 4 comes first in the list and has no destroy slot, so the single recorded call also
  // shows that freeing goes on past it.
  const uint32_t set[] = {4, 2};
  struct if_pfe_media_list *l = if_pfe_media_alloc(set, 2, nullptr);
  ASSERT_NE(l, nullptr);
  calls.clear();
  if_pfe_media_free(l);
  EXPECT_EQ(calls, (strings{"2:destroy"})) << "media 4's object goes back as memory";
  if_pfe_media_free(nullptr);
}

}  // namespace
