// Entry point of plug_bench: the console log goes to /dev/null so the
// benchmark table stays readable, while every log call still formats its
// entry and makes its write call as it does in the daemon.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "common.h"
#include "env.h"

int main(int argc, char **argv)
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        PlugEnv h = plug_env();
        h.log_fd = null_fd;
        plug_set_env(&h);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (null_fd >= 0)
        close(null_fd);
    return 0;
}
