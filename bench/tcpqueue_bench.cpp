// The receive queue as the two transport threads use it: the receiver pushes
// what one receive brought, the dispatcher pops every complete frame. Two
// shapes of arrival: one frame per receive (a quiet link), and a burst of
// frames in one receive (the platform sending several packets back to back).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame.h"
#include "tcpqueue.h"

namespace {

// A management-sized frame: marker, kind 18, no option area, a 128-byte body.
constexpr int kBodyLen = 128;

std::vector<uint8_t> make_frames(int count)
{
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; i++) {
        const uint8_t head[kFrameHeadSize] = {0xCC, 0xDD, 18, 0, 0,
                                              static_cast<uint8_t>(kBodyLen & 0xFF),
                                              static_cast<uint8_t>(kBodyLen >> 8)};
        bytes.insert(bytes.end(), head, head + sizeof(head));
        for (int j = 0; j < kBodyLen; j++)
            bytes.push_back(static_cast<uint8_t>(i + j));
    }
    return bytes;
}

void run_queue(benchmark::State &state, int frames_per_push)
{
    tcpqueue_init();
    const std::vector<uint8_t> piece = make_frames(frames_per_push);
    FrameHead head;
    static uint8_t opt[kFrameBufSize], body[kFrameBufSize];
    for (auto _ : state) {
        if (tcpqueue_push(piece.data(), static_cast<int>(piece.size())) != 0) {
            state.SkipWithError("push refused");
            break;
        }
        for (int i = 0; i < frames_per_push; i++) {
            if (tcpqueue_pop(&head, opt, body) != 0) {
                state.SkipWithError("no frame");
                break;
            }
        }
        benchmark::DoNotOptimize(body);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frames_per_push);
    tcpqueue_destroy();
}

} // namespace

static void BM_tcpqueue_one_frame_per_push(benchmark::State &state) { run_queue(state, 1); }
BENCHMARK(BM_tcpqueue_one_frame_per_push);

// 40 frames of 135 bytes: 5400 bytes, about what one receive holds at most
// when the platform bursts, and well inside the 10240-byte queue.
static void BM_tcpqueue_many_frames_per_push(benchmark::State &state) { run_queue(state, 40); }
BENCHMARK(BM_tcpqueue_many_frames_per_push);
