// Placeholder until the transport lands.
#include "tcpserver.h"

int get_server_ip(const char *, char *) { return -1; }
int new_tcp_server(const char *, int) { return -1; }
int init_tcp_sender() { return -1; }
int running() { return -1; }
int set_frame_handler(uint32_t, FrameHandler) { return 0; }
int sendData(const uint8_t *, int) { return -1; }
int close_tcp_server() { return 0; }
int destroy_tcp_server() { return 0; }
