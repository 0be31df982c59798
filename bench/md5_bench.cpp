// md5_update throughput for the piece sizes the daemon and callers use: the
// 1024-byte reads of md5_file_hex, a 64-byte block, and a large run that
// shows the compression function alone.
#include <benchmark/benchmark.h>

#include <vector>

#include "md5.h"

static void BM_md5_update(benchmark::State &state)
{
    const size_t piece = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(piece);
    for (size_t i = 0; i < piece; i++)
        data[i] = static_cast<uint8_t>(i * 131u + 7u);
    Md5Context ctx;
    md5_init(&ctx);
    for (auto _ : state)
        md5_update(&ctx, data.data(), piece);
    uint8_t digest[16];
    md5_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece));
}
BENCHMARK(BM_md5_update)->Arg(64)->Arg(kMd5ReadChunk)->Arg(64 * 1024);
