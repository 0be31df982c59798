// Placeholder until the device hooks land.
#include "devsdk.h"

int dev_identity(char *) { return -1; }
int dev_mac(uint8_t *) { return -1; }
int dev_version(char *) { return -1; }
int dev_version_report() { return -1; }
int dev_data_down(const char *, int16_t) { return -1; }
