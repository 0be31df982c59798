// libFuzzer's start-up hook of the targets that need nothing at start but a
// quiet console log (see fuzz::quiet_log); CMakeLists.txt links it into them.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    return 0;
}
