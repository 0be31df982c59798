// The protocol engine's per-packet work: the checksum, the payload
// encryption in both directions, and the whole inbound dispatch of a
// management packet (decrypt, unpad, checksum, parse, encrypt and frame the
// acknowledgement) with the send replaced by a stub.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common.h"
#include "env.h"
#include "protool.h"
#include "protool_for_test.h"

namespace {

const char kKey[] = "0123456789abcdef";

std::vector<uint8_t> payload(int len)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(len));
    for (int i = 0; i < len; i++)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

// Stands in for the connection: counts the frames handed to it.
int sent_frames = 0;
int stub_send(const uint8_t *, int)
{
    sent_frames++;
    return 0;
}

} // namespace

static void BM_frame_checksum(benchmark::State &state)
{
    const std::vector<uint8_t> bytes = payload(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(frame_checksum(bytes.data(), static_cast<int>(bytes.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_frame_checksum)->Arg(112)->Arg(kFrameBufSize);

static void BM_aes_encrypt(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    const std::vector<uint8_t> in = payload(len);
    uint8_t out[kFrameBufSize + 16];
    int out_len = 0;
    for (auto _ : state) {
        if (aes_encrypt(kKey, in.data(), out, len, &out_len, false) != 0) {
            state.SkipWithError("aes_encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// 112 bytes: a typical management document; 1008: the largest payload whose
// padded form fills a 1024-byte frame buffer.
BENCHMARK(BM_aes_encrypt)->Arg(112)->Arg(1008);

static void BM_aes_decrypt(benchmark::State &state)
{
    const int len = static_cast<int>(state.range(0));
    const std::vector<uint8_t> plain = payload(len);
    uint8_t cipher[kFrameBufSize + 16];
    uint8_t out[kFrameBufSize + 16];
    int cipher_len = 0, out_len = 0;
    aes_encrypt(kKey, plain.data(), cipher, len, &cipher_len, false);
    for (auto _ : state) {
        if (aes_decrypt(kKey, cipher, out, cipher_len, &out_len, false) != 0) {
            state.SkipWithError("aes_decrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_aes_decrypt)->Arg(112)->Arg(1008);

// An upgrade notice as the platform sends it (management_pack_down, data
// type 3): accepted, acknowledged, and it starts nothing, so every round is
// the same work.
static void BM_cb_handle_management(benchmark::State &state)
{
    static const char kNotice[] =
        R"({"pluginID":"plug-sim-0001","fromVersion":"V1.0.1","toVersion":"V1.0.2"})";
    const int doc_len = static_cast<int>(sizeof(kNotice) - 1);
    std::vector<uint8_t> plain = {0, 0, 3, static_cast<uint8_t>(doc_len & 0xFF),
                                  static_cast<uint8_t>(doc_len >> 8)};
    plain.insert(plain.end(), kNotice, kNotice + doc_len);

    memset(protool_state.protool_key, 0, sizeof(protool_state.protool_key));
    memcpy(protool_state.protool_key, kKey, sizeof(kKey) - 1);
    uint8_t body[kFrameBufSize + 16];
    int body_len = 0;
    aes_encrypt(protool_state.protool_key, plain.data(), body, static_cast<int>(plain.size()),
                &body_len, false);
    const uint8_t len_bytes[2] = {static_cast<uint8_t>(body_len & 0xFF),
                                  static_cast<uint8_t>(body_len >> 8)};
    const FrameHead head{18, 0,
                         static_cast<uint8_t>(frame_checksum(len_bytes, 2) +
                                              frame_checksum(plain.data(),
                                                             static_cast<int>(plain.size()))),
                         static_cast<uint16_t>(body_len)};

    // The acknowledgement's half-second spacing is a rate limit, not work:
    // the compressed clock turns it into an empty pause.
    const PlugEnv previous = plug_env();
    PlugEnv h = previous;
    h.clock_speed = 1000000;
    plug_set_env(&h);
    EngineWiring wiring;
    wiring.send = stub_send;
    protool_wire(&wiring);
    protool_state.link_state.store(1);
    sent_frames = 0;
    const uint8_t no_opt[1] = {0};
    for (auto _ : state)
        cb_handle(0, &head, no_opt, body);
    if (sent_frames != static_cast<int>(state.iterations()))
        state.SkipWithError("not every notice was acknowledged");
    protool_state.link_state.store(0);
    protool_wire(nullptr);
    plug_set_env(&previous);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_cb_handle_management);
