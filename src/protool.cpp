// Placeholder until the protocol engine lands.
#include "protool.h"

int protool_init() { return 0; }
int protool_deinit() { return 0; }
int protool_start() { return 0; }
int protool_stop() { return 0; }
int protool_link_state() { return 0; }
int load_settings() { return 0; }
uint8_t frame_checksum(const uint8_t *, int) { return 0; }
int send_frame(const uint8_t *, const uint8_t *, uint8_t, uint8_t, uint8_t, uint16_t, uint8_t)
{
    return -1;
}
int cb_handle(uint32_t, FrameHead1, FrameHead2, const uint8_t *, const uint8_t *, int16_t)
{
    return 0;
}
int send_management_pack_ack(int, const char *, int) { return -1; }
int send_bissness_pack_ack(int) { return -1; }
int send_management_pack_up(const ManagementData *, int) { return -1; }
int send_bissness_pack_up(const uint8_t *, int) { return -1; }
