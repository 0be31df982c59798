// Test helpers over the hooks record (common.h): each changes one part and
// keeps the rest, so fixtures can set what they replace in any order.
#pragma once

#include "common.h"

namespace fake {

template <typename Change>
void edit_hooks(Change change)
{
    PlugHooks h = plug_hooks();
    change(h);
    plug_set_hooks(&h);
}

inline void set_clock_speed(unsigned speed)
{
    edit_hooks([speed](PlugHooks &h) { h.clock_speed = speed; });
}

// Steps the wall clock: clock_time() reads offset_s seconds more from now on.
inline void set_wall_offset(int64_t offset_s)
{
    edit_hooks([offset_s](PlugHooks &h) { h.clock_wall_offset_s = offset_s; });
}

// Returns the previous descriptor.
inline int set_log_fd(int fd)
{
    int previous = plug_hooks().log_fd;
    edit_hooks([fd](PlugHooks &h) { h.log_fd = fd; });
    return previous;
}

inline void set_send(int (*send)(const uint8_t *data, int len))
{
    edit_hooks([send](PlugHooks &h) { h.send = send; });
}

}  // namespace fake
