// The start-up records of the built kernel: their keys and the order in
// which the driver leaves them, read from this binary's own record set and
// symbol table; and the banner the booted kernel prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "boot/run_kernel.h"
#include "kern/init_main.h"
#include "sys/kthread.h"

namespace {

// The kernel's start-up order: for each key, the functions of its records
// (NULL for the placeholder) and, where it tells records of one function
// apart, their argument: the symbol it points at, or for "kproc:NAME" the
// kernel process of that name. Rows marked `many` stand for any number of
// records (tunables, malloc types, static locks, module records). A row
// whose function is not in this image is not built yet; every record of the
// image must be a row, with the row's keys.
struct expected_record {
  const char *func;
  const char *arg;
  uint32_t subsystem;
  uint32_t order;
  bool many = false;
};

constexpr uint32_t kMid = 0x1000000, kLast = 0xfffffff;

constexpr expected_record kStartupOrder[] = {
    {nullptr, nullptr, 0x0000000, kLast},  // the placeholder, never run
    {"mp_setvariables_for_up", nullptr, 0x0700000, 0},
    {"tunable_int_init", nullptr, 0x0700000, kMid, true},
    {"tunable_str_init", nullptr, 0x0700000, kMid, true},
    {"tunable_ulong_init", nullptr, 0x0700000, kMid, true},
    {"init_scsi_delay", nullptr, 0x0700000, kLast},
    {"set_boot_verbose", nullptr, 0x0700000, kLast},
    {"tunable_mbinit", nullptr, 0x0700000, kLast},
    {"print_caddr_t", "copyright", 0x0800001, 0},
    {"print_caddr_t", "version", 0x0800001, 1},
    {"net_warn_not_mpsafe", nullptr, 0x0880000, 1, true},  // one per component that needs Giant
    {"net_mpsafe_toolate", nullptr, 0x0880000, kLast},
    {"mtx_pool_setup_static", nullptr, 0x0900000, 0},
    {"vm_mem_init", nullptr, 0x1000000, 0},
    {"kmeminit", nullptr, 0x1800000, 0},
    {"malloc_init", nullptr, 0x1800000, 1, true},
    {"init_dynamic_kenv", nullptr, 0x1800000, kLast},
    {"sysctl_register_all", nullptr, 0x1800000, kLast},
    {"vid_malloc_init", nullptr, 0x1800000, kLast},
    {"scmeminit", nullptr, 0x1800000, kLast},
    {"vmmapentry_rsrc_init", nullptr, 0x1a00000, 0},
    {"mtx_pool_setup_dynamic", nullptr, 0x1ac0000, 0},
    {"selectinit", nullptr, 0x1b00000, 0},
    {"filelistinit", nullptr, 0x1b00000, 0},
    {"mtx_sysinit", nullptr, 0x1b00000, kMid, true},
    {"sx_sysinit", nullptr, 0x1b00000, kMid, true},
    {"kobj_init_mutex", nullptr, 0x1b00000, kLast},
    {"init_turnstile0", nullptr, 0x1b00000, kLast},
    {"arc4_init", nullptr, 0x1b00000, kLast},
    {"init_bounce_pages", nullptr, 0x1b00000, kLast},
    {"eventhandler_init", nullptr, 0x1c00000, 0},
    {"umtxq_init_chains", nullptr, 0x1c00001, kMid},
    {"module_init", nullptr, 0x2000000, 0},
    {"linker_init", nullptr, 0x2000000, 0},
    {"link_elf_init", nullptr, 0x2000000, 1},
    {"linker_preload", nullptr, 0x2000000, kMid},
    {"linker_stop_class_add", nullptr, 0x2000000, kLast},
    {"linker_init_kernel_modules", nullptr, 0x2000000, kLast},
    {"mptable_register", nullptr, 0x20fffff, 0},
    {"cpu_startup", nullptr, 0x2100000, 0},
    {"apic_init", nullptr, 0x2100000, 0},
    {"qrv_set_re_model", nullptr, 0x2100000, 1},
    {"bios32_init", nullptr, 0x2100000, kLast},
    {"proc0_init", nullptr, 0x2200000, 0},
    {"init_taskqueue_list", nullptr, 0x2200000, kLast},
    {"shutdown_conf", nullptr, 0x2200000, kLast},
    {"init_prison", nullptr, 0x2200000, kLast},
    {"vm_init_limits", "proc0", 0x2300000, 0},
    {"uma_startup3", nullptr, 0x2300000, 1},
    {"sched_setup", nullptr, 0x2400000, 0},
    {"ktrace_init", nullptr, 0x2480000, kLast},
    {"create_init", nullptr, 0x2500000, 0},
    {"idle_setup", nullptr, 0x2600000, 0},
    {"mbuf_init", nullptr, 0x2700000, 0},
    {"sf_buf_init", nullptr, 0x2700000, kLast},
    {"intr_init", nullptr, 0x2800000, 0},
    {"apic_setup_io", nullptr, 0x2800000, 1},
    {"atpic_init", nullptr, 0x2800000, 2},
    {"start_netisr", nullptr, 0x2800001, 0},
    {"start_softintr", nullptr, 0x2800001, 0},
    {"aclinit", nullptr, 0x2900000, 0},
    {"devfs_devs_init", nullptr, 0x2f00000, 0},
    {"module_register_init", nullptr, 0x3100000, 0, true},
    {"i686_mem_drvinit", nullptr, 0x3100000, 0},
    {"k6_mem_drvinit", nullptr, 0x3100000, 0},
    {"ata_init", nullptr, 0x3100000, 1},
    {"module_register_init", nullptr, 0x3100000, kMid, true},
    {"ctty_drvinit", nullptr, 0x3100000, kMid},
    {"log_drvinit", nullptr, 0x3100000, kMid},
    {"bpf_drvinit", nullptr, 0x3100000, kMid},
    {"fildesc_drvinit", nullptr, 0x3100000, kMid},
    {"sm_attach_mouse", nullptr, 0x3100000, kMid},
    {"cn_drvinit", nullptr, 0x3100000, kMid},
    {"ptc_drvinit", nullptr, 0x3100000, kMid},
    {"module_register_init", nullptr, 0x3100000, kLast, true},
    {"tekiic_drvinit", nullptr, 0x3100000, kLast},
    {"rts_ifstate_kern_init", nullptr, 0x3200000, 0},
    {"sppp_init", nullptr, 0x3800000, 0},
    {"ifinit", nullptr, 0x3800000, 0},
    {"configure_first", nullptr, 0x3800000, 0},
    {"taskqueue_define_fast", nullptr, 0x3800000, 1},
    {"module_register_init", nullptr, 0x3800000, 1, true},
    {"taskqueue_define_kqueue", nullptr, 0x3800000, 1},
    {"taskqueue_define_swi", nullptr, 0x3800000, 1},
    {"taskqueue_define_swi_giant", nullptr, 0x3800000, 1},
    {"taskqueue_define_thread", nullptr, 0x3800000, 1},
    {"configure", nullptr, 0x3800000, 2},
    {"qrv_set_prodinfo", nullptr, 0x3800000, kMid},
    {"usb_cold_explore", nullptr, 0x3800000, kMid},
    {"rts_ksync_init", nullptr, 0x3800000, kLast},
    {"pic_table_init", nullptr, 0x3800000, kLast},
    {"configure_final", nullptr, 0x3800000, kLast},
    {"iic_ds2502_platform_init", nullptr, 0x3800000, kLast},
    {"ifinit_platform", nullptr, 0x3800000, kLast},
    {"mastership_init", nullptr, 0x3800000, kLast},
    {"init_re_serialid", nullptr, 0x3800000, kLast},
    {"smb_ds2432_platform_init", nullptr, 0x3800000, kLast},
    {"iic_ds2432_platform_init", nullptr, 0x3800000, kLast},
    {"qrv_set_re_misc_properties", nullptr, 0x3900000, 0},
    {"policy_eng_init", nullptr, 0x3900000, kLast},
    {"provider_info_init", nullptr, 0x3900000, kLast},
    {"origin_info_init", nullptr, 0x3900000, kLast},
    {"em_late_attaches", nullptr, 0x3900000, kLast},
    {"fxp_late_attaches", nullptr, 0x3900000, kLast},
    {"ich5_lan_late_attaches", nullptr, 0x3900000, kLast},
    {"qrv_yk_late_attaches", nullptr, 0x3900000, kLast},
    {"vntblinit", nullptr, 0x4000000, 0},
    {"nchinit", nullptr, 0x4000000, 1},
    {"nameiinit", nullptr, 0x4000000, 1},
    {"vfs_hashinit", nullptr, 0x4000000, 1},
    {"module_register_init", nullptr, 0x4000000, kMid, true},
    {"vfs_event_init", nullptr, 0x4000000, kLast},
    {"pipeinit", nullptr, 0x4000000, kLast},
    {"module_register_init", nullptr, 0x4000000, kLast, true},
    {"initclocks", nullptr, 0x4800000, 0},
    {"inittimecounter", nullptr, 0x4800000, 1},
    {"ntp_init", nullptr, 0x4800000, kMid},
    {"clist_init", nullptr, 0x5800000, 0},
    {"module_register_init", "sysvshm_mod", 0x6400000, 0},
    {"module_register_init", "sysvsem_mod", 0x6800000, 0},
    {"module_register_init", "sysvmsg_mod", 0x6c00000, 0},
    {"p31binit", nullptr, 0x6e00000, 0},
    {"p31b_set_standard", nullptr, 0x6e00000, kLast},
    {"knote_init", nullptr, 0x7000000, kLast},
    {"veriexec_drvinit", nullptr, 0x7000000, kLast},
    {"gpio_drvinit", nullptr, 0x7000000, kLast},
    {"fileassoc_drvinit", nullptr, 0x7000000, kLast},
    {"pfpc_init", nullptr, 0x7000000, kLast},
    {"module_register_init", nullptr, 0x7000000, kLast, true},
    {"module_register_init", nullptr, 0x7400000, 0, true},
    {"elf32_insert_brand_entry", "halvern_brand_info", 0x7400000, kLast},
    {"elf32_insert_brand_entry", "halvern_brand_oinfo", 0x7400000, kLast},
    {"module_register_init", nullptr, 0x7400000, kLast, true},
    {"stp_init_idx", nullptr, 0x8400000, 0},
    {"pppoe_init", nullptr, 0x8400000, 2},
    {"isdn_if_init", nullptr, 0x8400000, 2},
    {"autoconf_init", nullptr, 0x8400000, 2},
    {"ethoam_init", nullptr, 0x8400000, 2},
    {"init_maxsockets", nullptr, 0x8800000, 0},
    {"bridge_domain_init_index", nullptr, 0x8800000, 0},
    {"domaininit", nullptr, 0x8800000, 1},
    {"net_add_domain", nullptr, 0x8800000, 2, true},
    {"vpls_rttable_start", nullptr, 0x8800000, 0x1000000},
    {"domainfinalize", nullptr, 0x8800001, 0},
    {"kmstartup", nullptr, 0x9000000, 0},
    {"tcov_init", nullptr, 0x9000000, 1},
    {"synch_setup", nullptr, 0xa000000, 0},
    {"run_interrupt_driven_config_hooks", nullptr, 0xa800000, 0},
    {"proc0_post", nullptr, 0xd000000, 0},
    {"kick_init", nullptr, 0xe000000, 0},
    {"kproc_start", "kproc:pagedaemon", 0xe400000, 0},
    {"pagezero_start", nullptr, 0xe800000, kLast},
    {"kproc_start", "kproc:bufdaemon", 0xea00000, 0},
    {"kproc_start", "kproc:vnlru", 0xec00000, 0},
    {"kproc_start", "kproc:syncer", 0xec00000, 0},
    {"kproc_start", "kproc:softdepflush", 0xec00000, kLast},
    {"start_netdaemon", nullptr, 0xed00000, 0},
    {"kproc_start", "kproc:vmkmemdaemon", 0xed00000, kLast},
    {"kproc_start", "kproc:if_pfe_listen", 0xed00000, kLast},
    {"kproc_start", "kproc:kern_dump_proc", 0xed00000, kLast},
    {"pfestat_init", nullptr, 0xed00000, kLast},
    {"kproc_start", "kproc:if_pic_listen", 0xed00000, kLast},
    {"kproc_start", "kproc:vmuncachedaemon", 0xed00000, kLast},
    {"in6_special_linklocal_init", nullptr, 0xed00000, kLast},
    {"nfsiod_setup", nullptr, 0xee00000, kLast},
    {"kproc_start", "kproc:schedcpu", 0xfffffff, 0},
    {"scheduler", nullptr, 0xfffffff, kLast},
};

// Records this kernel runs beyond that order, each at its own keys: the
// hosted programs and image activator, and set-up steps that other
// subsystems keep in records of their own. A record in neither table fails.
constexpr expected_record kBeyondTheOrder[] = {
    {"unit_init", nullptr, 0x1b00000, kMid},
    {"uuid_init", nullptr, 0x1b00000, kMid},
    {"securelevel_init", nullptr, 0x1b00000, kMid},
    {"kqueue_locks_init", nullptr, 0x1b00000, kMid},
    {"devfs_rules_init", nullptr, 0x2f00000, 0},
    {"syncer_wheel_init", nullptr, 0x4000000, 0},
    {"module_register_init", "shell_mod", 0x7400000, 1},
    {"module_register_init", "hosted_mod", 0x7400000, 2},
    {"register_programs", nullptr, 0x7400000, kLast},
    {"register_mdcheck", nullptr, 0x7400000, kLast},
    {"register_pcicheck", nullptr, 0x7400000, kLast},
    {"register_emdiag", nullptr, 0x7400000, kLast},
    {"register_proccheck", nullptr, 0x7400000, kLast},
    {"register_sockcheck", nullptr, 0x7400000, kLast},
    {"register_camcheck", nullptr, 0x7400000, kLast},
    {"register_routerinit", nullptr, 0x7400000, kLast},
    {"register_hooks", nullptr, 0x3800000, kLast},  // the board's VPLS hooks toward its engines
    {"configure_from_record", nullptr, 0xa800000, kLast},  // the boot interface of a diskless board
    {"em_register", nullptr, 0x3800000, kLast},  // the internal Ethernet stand-in driver
    {"peertype_limits_init", nullptr, 0x3800000, kLast},  // peer types' index limits from the product
    {"peer_client_types_init", nullptr, 0x3200000, 1},
    {"ack_filter_init", nullptr, 0x3200000, 1},
    {"rts_sysconf_ifstate_init", nullptr, 0x3200000, 1},
    {"rtsock_client_type_init", nullptr, 0x3200000, 1},
    {"rts_filter_kern_init", nullptr, 0x3200000, 1},
    {"rts_ntbl_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_async_opaque_init", nullptr, 0x3200000, 1},
    {"rts_commit_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_ksync_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_iflisteners_init", nullptr, 0x3200000, 1},
    {"rts_if_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_gencfg_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_gencfg_init", nullptr, 0x3200000, 2},
    {"vpls_token_init", nullptr, 0x3200000, 3},
    {"vpls_core_init", nullptr, 0x8800000, 0x1000000},
    {"rts_cos_ifstate_init", nullptr, 0x3800000, 0},
    {"rts_cos_msg_init", nullptr, 0x3200000, 1},
    {"rts_dfw_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_dfw_msg_init", nullptr, 0x3200000, 1},
    {"rts_dulvo_cfg_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_dulvo_msg_init", nullptr, 0x3200000, 1},
    {"rts_cp_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_cp_msg_init", nullptr, 0x3200000, 1},
    {"rts_cp_stats_msg_init", nullptr, 0x3200000, 1},
    {"rts_aggr_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_aggr_msg_init", nullptr, 0x3200000, 1},
    {"rts_ipsec_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_l2tp_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_l2tp_msg_init", nullptr, 0x3200000, 1},
    {"rts_monitor_ifstate_init", nullptr, 0x3800000, 0},
    {"rts_monitor_msg_init", nullptr, 0x3200000, 1},
    {"rts_pfeinfo_msg_init", nullptr, 0x3200000, 1},
    {"rts_pic_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_pic_msg_init", nullptr, 0x3200000, 1},
    {"rts_pkcs_msg_init", nullptr, 0x3200000, 1},
    {"rts_rt_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_rtcos_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_rtlisteners_init", nullptr, 0x3200000, 1},
    {"rts_sadb_msg_init", nullptr, 0x3200000, 1},
    {"rts_sample_ifstate_init", nullptr, 0x3800000, 0},
    {"rts_sample_msg_init", nullptr, 0x3200000, 1},
    {"rts_stp_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_ksdb_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_ksdb_msg_init", nullptr, 0x3200000, 1},
    {"rts_mesh_group_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_mesh_group_msg_init", nullptr, 0x3200000, 1},
    {"rts_bd_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_bd_msg_init", nullptr, 0x3200000, 1},
    {"rts_ifbd_ifstate_init", nullptr, 0x3200000, 1},
    {"rts_ifbd_msg_init", nullptr, 0x3200000, 1},
    {"rts_bulkstats_msg_init", nullptr, 0x3200000, 1},
    {"rts_stp_msg_init", nullptr, 0x3200000, 1},
    {"acct_init", nullptr, 0x1b00000, kMid},
    {"register_vepreinit", nullptr, 0x7400000, kLast},
};

// Names of this binary's symbols by address: functions without their
// parameter lists and enclosing scopes.
class symbol_table {
 public:
  symbol_table() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    std::string cmd = std::string("nm -C --defined-only '") + exe + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      size_t s1 = l.find(' '), s2 = s1 == std::string::npos ? s1 : l.find(' ', s1 + 1);
      if (s2 == std::string::npos) continue;
      uintptr_t addr = std::stoull(l.substr(0, s1), nullptr, 16);
      std::string name = plain(l.substr(s2 + 1));
      by_addr_.emplace(addr, name);
      names_[name] = true;
    }
    pclose(p);
  }
  bool empty() const { return by_addr_.empty(); }
  bool defines(const std::string &name) const { return names_.count(name) != 0; }
  bool names(const void *addr, const std::string &name) const {
    auto range = by_addr_.equal_range(reinterpret_cast<uintptr_t>(addr));
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == name) return true;
    return false;
  }
  std::string name_of(const void *addr) const {
    auto it = by_addr_.find(reinterpret_cast<uintptr_t>(addr));
    return it == by_addr_.end() ? "?" : it->second;
  }

 private:
  static std::string plain(std::string n) {
    if (!n.empty() && n.back() == ')') {  // the parameter list: its opening parenthesis
      int depth = 0;
      for (size_t i = n.size(); i-- > 0;) {
        if (n[i] == ')') depth++;
        if (n[i] == '(' && --depth == 0) {
          if (i > 0) n = n.substr(0, i);
          break;
        }
      }
    }
    // A start-up record's adapter is known by the function it calls.
    const std::string adapter = "sysinit_detail::call<&";
    size_t a = n.find(adapter);
    if (a != std::string::npos && n.back() == '>') n = n.substr(a + adapter.size(), n.size() - a - adapter.size() - 1);
    size_t scope = n.rfind("::");
    if (scope != std::string::npos) n = n.substr(scope + 2);
    return n;
  }
  std::multimap<uintptr_t, std::string> by_addr_;
  std::map<std::string, bool> names_;
};

bool matches(const symbol_table &syms, const expected_record &e, const struct sysinit *r) {
  if (e.func == nullptr) return r->func == nullptr;
  if (r->func == nullptr || !syms.names(reinterpret_cast<const void *>(r->func), e.func)) return false;
  if (e.arg == nullptr) return true;
  if (strncmp(e.arg, "kproc:", 6) == 0)
    return r->udata != nullptr && strcmp(static_cast<const struct kproc_record *>(r->udata)->name, e.arg + 6) == 0;
  return syms.names(r->udata, e.arg);
}

bool defined(const symbol_table &syms, const expected_record &e) {
  if (e.func == nullptr) return true;
  if (!syms.defines(e.func)) return false;
  return e.arg == nullptr || strncmp(e.arg, "kproc:", 6) == 0 || syms.defines(e.arg);
}

std::string row_name(const expected_record &e) {
  if (e.func == nullptr) return "the placeholder";
  char keys[40];
  snprintf(keys, sizeof keys, " (%#x, %#x)", e.subsystem, e.order);
  return std::string(e.func) + (e.arg ? std::string("(") + e.arg + ")" : "") + keys;
}

std::string describe(const symbol_table &syms, const struct sysinit *r) {
  char keys[40];
  snprintf(keys, sizeof keys, " (%#x, %#x)", r->subsystem, r->order);
  if (r->func == nullptr) return std::string("placeholder") + keys;
  return syms.name_of(reinterpret_cast<const void *>(r->func)) + "(" + syms.name_of(r->udata) + ")" + keys;
}

TEST(StartupOrder, TableIsInKeyOrder) {
  for (size_t i = 1; i < std::size(kStartupOrder); i++) {
    const auto &a = kStartupOrder[i - 1], &b = kStartupOrder[i];
    EXPECT_TRUE(a.subsystem < b.subsystem || (a.subsystem == b.subsystem && a.order <= b.order))
        << "row " << i << ": " << row_name(b);
  }
}

TEST(StartupOrder, EveryKernelRecordHasTheKeysOfItsRow) {
  symbol_table syms;
  ASSERT_FALSE(syms.empty()) << "no symbols read from this binary";

  // The static list as the driver sorts it, on a copy.
  std::vector<struct sysinit *> list(SET_BEGIN(sysinit_set), SET_LIMIT(sysinit_set));
  ASSERT_FALSE(list.empty());
  sysinit_sort(list.data(), list.data() + list.size());

  std::vector<const expected_record *> rows;
  for (const auto &e : kStartupOrder) rows.push_back(&e);
  for (const auto &e : kBeyondTheOrder) rows.push_back(&e);
  std::map<const expected_record *, int> found;
  uint64_t last_key = 0;
  for (const struct sysinit *r : list) {
    // Of the rows of its function, the one with its keys.
    const expected_record *row = nullptr, *first = nullptr;
    for (const expected_record *e : rows) {
      if (!matches(syms, *e, r)) continue;
      if (first == nullptr) first = e;
      if (e->subsystem == r->subsystem && e->order == r->order) {
        row = e;
        break;
      }
    }
    if (first == nullptr) {
      ADD_FAILURE() << describe(syms, r) << " is not in the start-up order";
      continue;
    }
    if (row == nullptr) {
      char want[40];
      snprintf(want, sizeof want, " (%#x, %#x)", first->subsystem, first->order);
      ADD_FAILURE() << describe(syms, r) << " should have the keys" << want;
      continue;
    }
    found[row]++;
    uint64_t key = (static_cast<uint64_t>(r->subsystem) << 32) | r->order;
    EXPECT_GE(key, last_key) << describe(syms, r) << " sorts out of key order";
    last_key = key;
  }

  for (const expected_record *e : rows) {
    int n = found[e];
    // A row of a function in this image needs its record, unless it stands
    // for several or names a kernel process that is not built yet.
    bool kproc = e->arg != nullptr && strncmp(e->arg, "kproc:", 6) == 0;
    if (defined(syms, *e) && !e->many && !kproc) EXPECT_GT(n, 0) << "no record of " << row_name(*e);
    if (!e->many) EXPECT_LE(n, 1) << row_name(*e) << " has " << n << " records";
  }
  EXPECT_EQ(found[&kStartupOrder[0]], 1) << "one placeholder";
}

// The booted kernel prints the copyright lines, then the version text, and
// ends in init's panic when no init program is found.
TEST(Banner, BootPrintsCopyrightThenVersion) {
  const std::string banner = std::string(copyright) + version;
  auto r = run_kernel({});
  EXPECT_EQ(r.status, 3) << r.out;
  size_t at = r.out.find(banner);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("panic: no init\n", at + banner.size()), std::string::npos) << r.out;

  EXPECT_TRUE(std::regex_search(copyright, std::regex("^Copyright [\\s\\S]*\\n$"))) << copyright;
  const std::regex version_form(
      "^RAVEK [^ \\n]+ #[0-9]+: [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC [0-9]{4}\\n"
      "    [^@\\n]+@[^:\\n]+:[^\\n]+\\n$");
  EXPECT_TRUE(std::regex_search(version, version_form)) << version;
}

}  // namespace
