// protool: the cloud protocol engine: frames, payload encryption, the
// process-wide ProtocolState, the login/link/run cycle, the heartbeat, the
// inbound dispatcher cb_handle and the packets sent upward.
#pragma once

#include <cstdint>

#include "tcpserver.h"

constexpr int kFrameBufSize = 1024;

// Management data handed to send_management_pack_up.
struct ManagementData {
    uint8_t datatype;      // 3 notice, 4 command (down); 5 upgrade report, 6 version report (up)
    uint16_t len;          // number of data bytes, host order
    const uint8_t *data;   // len bytes, not NUL-terminated on the wire
};

int protool_init();
int protool_deinit();
int protool_start();
int protool_stop();
int protool_link_state();
int load_settings();

uint8_t frame_checksum(const uint8_t *bytes, int n);
int send_frame(const uint8_t *opt, const uint8_t *body, uint8_t kind, uint8_t flag,
               uint8_t optlen, uint16_t body_len, uint8_t checksum);

int cb_handle(uint32_t context, FrameHead1 head1, FrameHead2 head2, const uint8_t *opt,
              const uint8_t *body, int16_t status);

int send_management_pack_ack(int code, const char *text, int text_len);
int send_bissness_pack_ack(int code);
int send_management_pack_up(const ManagementData *record, int size);
int send_bissness_pack_up(const uint8_t *data, int data_len);
