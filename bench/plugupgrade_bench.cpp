// parse_upgrade_command on a typical upgrade command: cJSON parse, eight
// case-insensitive member lookups, URL split and one log line per value.
// The log goes to /dev/null (bench_main.cpp), so its formatting and write
// calls are part of the figure.
#include <benchmark/benchmark.h>

#include "plugupgrade.h"

static const char kCommand[] =
    R"({"pluginID":"plug-sim-0001","fromVersion":"V1.0.1","toVersion":"V1.0.2",)"
    R"("url":"http://downloads.example.net:8080/plug/plug-1.0.2.bin","fileLength":131072,)"
    R"("fileMD5":"0123456789abcdef0123456789abcdef","token":"upgrade-token-0001"})";

static void BM_parse_upgrade_command(benchmark::State &state)
{
    for (auto _ : state) {
        int rc = parse_upgrade_command(kCommand);
        if (rc != kUpgradeOk) {
            state.SkipWithError("command refused");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_parse_upgrade_command);
