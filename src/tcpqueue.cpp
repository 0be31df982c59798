// Placeholder until the receive queue lands.
#include "tcpqueue.h"

int tcpqueue_init() { return 0; }
int tcpqueue_destroy() { return 0; }
int tcpqueue_push(const uint8_t *, int) { return -1; }
int tcpqueue_pop(uint8_t *, uint8_t *, uint8_t *, uint8_t *, int16_t *) { return -1; }
