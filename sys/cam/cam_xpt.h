#pragma once
// The transport: paths, the tree of buses, targets and devices behind them,
// execution of control blocks, scheduling, events and bus registration.

#include "cam/cam.h"
#include "cam/cam_ccb.h"

struct cam_sim;
struct cam_periph;
struct cam_ed;
struct cam_et;
struct cam_eb;
struct sbuf;

struct cam_path {
  struct cam_periph *periph;
  struct cam_eb *bus;
  struct cam_et *target;
  struct cam_ed *device;
};

__BEGIN_DECLS
void xpt_action(union ccb *new_ccb);
void xpt_done(union ccb *done_ccb);
// Runs the completion queue, as the "cambio" software interrupt does.
void camisr(void *dummy);
void xpt_polled_action(union ccb *ccb);

union ccb *xpt_alloc_ccb(void);
union ccb *xpt_alloc_ccb_nowait(void);
void xpt_free_ccb(union ccb *free_ccb);
void xpt_release_ccb(union ccb *free_ccb);

int32_t xpt_bus_register(struct cam_sim *sim, uint32_t bus);
int32_t xpt_bus_deregister(path_id_t path_id);

cam_status xpt_create_path(struct cam_path **new_path_ptr, struct cam_periph *perph, path_id_t path_id,
                           target_id_t target_id, lun_id_t lun_id);
void xpt_free_path(struct cam_path *path);
int xpt_path_comp(struct cam_path *path1, struct cam_path *path2);
void xpt_print_path(struct cam_path *path);
int xpt_path_string(struct cam_path *path, char *str, size_t str_len);
path_id_t xpt_path_path_id(struct cam_path *path);
target_id_t xpt_path_target_id(struct cam_path *path);
lun_id_t xpt_path_lun_id(struct cam_path *path);
struct cam_sim *xpt_path_sim(struct cam_path *path);
struct cam_periph *xpt_path_periph(struct cam_path *path);

void xpt_schedule(struct cam_periph *perph, uint32_t new_priority);
uint32_t xpt_freeze_devq(struct cam_path *path, uint32_t count);
uint32_t xpt_freeze_simq(struct cam_sim *sim, uint32_t count);
void xpt_release_devq(struct cam_path *path, uint32_t count, int run_queue);
void xpt_release_simq(struct cam_sim *sim, int run_queue);
void cam_freeze_devq(struct cam_path *path);
uint32_t cam_release_devq(struct cam_path *path, uint32_t relsim_flags, uint32_t openings, uint32_t timeout,
                          int getcount_only);
cam_status xpt_dev_ccbq_resize(struct cam_path *path, int newopenings);

void xpt_async(uint32_t async_code, struct cam_path *path, void *async_arg);
// Sets the events a callback gets on a path (the wildcard path, for every
// device, when none is given); 0 removes it. The status of the request.
cam_status xpt_register_async(uint32_t event, ac_callback_t *cbfunc, void *cbarg, struct cam_path *path);
cam_status xpt_add_periph(struct cam_periph *periph);
void xpt_remove_periph(struct cam_periph *periph);
void xpt_announce_periph(struct cam_periph *periph, const char *announce_string);

// Start-up: the transport's own SIM and peripheral, then the configuration
// of every bus.
void xpt_init(void *dummy);

extern uint32_t xpt_max_ccbs;
extern int num_highpower;
extern uint32_t xpt_generation;
extern uint32_t bus_generation;
extern struct cam_periph *xpt_periph;
__END_DECLS
