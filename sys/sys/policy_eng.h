#pragma once
// The policy engine: the capabilities and resource limits of programs from
// outside providers, kept as file-association data on their executables,
// and the evaluator of the limits' expressions.

#include <cstddef>

#include "sys/cdefs.h"
#include "sys/types.h"

struct proc;
struct thread;
struct image_params;

// Result and accumulator of the evaluator.
#define PE_KIND_32 1     // a 32-bit value or a truth value
#define PE_KIND_64 2     // a 64-bit value
#define PE_KIND_ERROR 254
#define PE_KIND_VAR 253  // operand kind: the value under test

// Operand kinds and operators of an expression.
#define PE_ARG_EXPR 0
#define PE_ARG_32 1
#define PE_ARG_64 2
enum { PE_OP_NOP, PE_OP_OR, PE_OP_AND, PE_OP_EQ, PE_OP_GT, PE_OP_GE, PE_OP_LT, PE_OP_LE, PE_NOPS };

// Evaluation modes.
#define PE_MODE_TEST 0
#define PE_MODE_HIGH 1
#define PE_MODE_LOW 2

#define PE_MAX_DEPTH 32  // deepest nesting of expressions evaluated

// Stored permission bits of a resource.
#define PE_PERM_GET 1
#define PE_PERM_ADD 2
#define PE_PERM_DELETE 4
#define PE_PERM_CHANGE 8

struct pe_result {
  uint8_t kind;
  uint32_t value;  // the value, its low word, or the errno of an error
  uint32_t high;
};

// One value to check against a named limit (type 1: the low 32 bits count).
struct policy_eng_limit_check {
  int type;  // 0 ends the list
  const char *name;
  int64_t value;
};

// One limit value to fetch: `which` 1 high, 0 low; out points at 32 or 64 bits.
struct policy_eng_limit_get {
  int type;  // 0 ends the list
  const char *name;
  int which;
  void *out;
};

__BEGIN_DECLS
// Validation callbacks of the "capability" and "resource" hooks.
int policy_eng_add_capabilities(void **data, size_t *size, int level, void **freep);
int policy_eng_add_resources(void **data, size_t *size, int level, void **freep);
int policy_eng_valid_limits(uint8_t *block, size_t size);
// Evaluates the limit record's expression, reading nothing at or past `end`.
int policy_eng_eval_limit(const uint8_t *limit, const uint8_t *end, const struct pe_result *var, int mode,
                          struct pe_result *acc);
// The limits block of a stored capability (resource: head 5) record, or null.
const uint8_t *policy_eng_record_limits(const uint8_t *rec, const uint8_t *end, bool resource);
// The next limit record of a block after `limit` (null at the end), and the first.
const uint8_t *policy_eng_next_limit(const uint8_t *limit, const uint8_t *end);
const uint8_t *policy_eng_next_record(const uint8_t *rec, const uint8_t *end, bool resource);

// Registers the "capability", "resource" and "role" hooks.
void policy_eng_init(void *);
[[nodiscard]] int policy_eng_at_exec(struct image_params *imgp, struct proc *p);
void policy_eng_enforce_proc(struct proc *p);
[[nodiscard]] int policy_eng_enforce_resource_limit(struct thread *td);
int policy_eng_priv_grant(struct proc *p, int priv);

int policy_eng_has_capability(struct proc *p, const char *name);
int policy_eng_check_resource_access(struct proc *p, const char *resource, int perms);
int policy_eng_check_capability_limits(struct proc *p, const char *capability, struct policy_eng_limit_check *list);
int policy_eng_check_resource_limits(struct proc *p, const char *resource, struct policy_eng_limit_check *list);
int policy_eng_get_capability_limit_values(struct proc *p, const char *capability, struct policy_eng_limit_get *list);
int policy_eng_get_resource_limit_values(struct proc *p, const char *resource, struct policy_eng_limit_get *list);

[[nodiscard]] int policy_eng_check_bind_low_ports_capability_port_limit(struct proc *p, int32_t value);
[[nodiscard]] int policy_eng_get_bind_low_ports_capability_port_limit_high_value(struct proc *p, int32_t *out);
[[nodiscard]] int policy_eng_get_bind_low_ports_capability_port_limit_low_value(struct proc *p, int32_t *out);
[[nodiscard]] int policy_eng_check_process_file_resource_size_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_file_resource_open_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_file_resource_core_size_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_memory_resource_data_size_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_memory_resource_locked_in_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_memory_resource_resident_set_size_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_memory_resource_socket_buffers_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_memory_resource_stack_size_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_memory_resource_virtual_process_size_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_check_process_cpu_resource_priority_limit(struct proc *p, int32_t value);
[[nodiscard]] int policy_eng_check_process_cpu_resource_time_limit(struct proc *p, int64_t value);
[[nodiscard]] int policy_eng_get_process_file_resource_size_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_file_resource_size_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_file_resource_open_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_file_resource_open_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_file_resource_core_size_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_file_resource_core_size_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_data_size_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_data_size_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_locked_in_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_locked_in_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_resident_set_size_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_resident_set_size_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_socket_buffers_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_socket_buffers_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_stack_size_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_stack_size_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_memory_resource_virtual_process_size_limit_low_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_cpu_resource_priority_limit_high_value(struct proc *p, int32_t *out);
[[nodiscard]] int policy_eng_get_process_cpu_resource_priority_limit_low_value(struct proc *p, int32_t *out);
[[nodiscard]] int policy_eng_get_process_cpu_resource_time_limit_high_value(struct proc *p, int64_t *out);
[[nodiscard]] int policy_eng_get_process_cpu_resource_time_limit_low_value(struct proc *p, int64_t *out);
__END_DECLS
