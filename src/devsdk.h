// devsdk: the gateway-facing hooks: identity, MAC address, version report and
// the business data coming down from the platform.
#pragma once

#include <cstdint>

int dev_identity(char *buf);
int dev_mac(uint8_t mac[6]);
int dev_version(char *buf);
int dev_version_report();
int dev_data_down(const char *data, int16_t len);
