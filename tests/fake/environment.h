// Test helpers over the environment record (env.h): each changes one part
// and keeps the rest, so fixtures can set what they replace in any order.
#pragma once

#include "env.h"

namespace fake {

template <typename Change>
void edit_env(Change change)
{
    PlugEnv env = plug_env();
    change(env);
    plug_set_env(&env);
}

inline void set_clock_speed(unsigned speed)
{
    edit_env([speed](PlugEnv &env) { env.clock_speed = speed; });
}

// Steps the wall clock: clock_time() reads offset_s seconds more from now on.
inline void set_wall_offset(int64_t offset_s)
{
    edit_env([offset_s](PlugEnv &env) { env.clock_wall_offset_s = offset_s; });
}

// Returns the previous descriptor.
inline int set_log_fd(int fd)
{
    int previous = plug_env().log_fd;
    edit_env([fd](PlugEnv &env) { env.log_fd = fd; });
    return previous;
}

}  // namespace fake
