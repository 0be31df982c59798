// Placeholder until the upgrade lands.
#include "plugupgrade.h"

UpgradeTask upgrade_task;

int parse_upgrade_notice(const char *) { return -1; }
int parse_upgrade_command(const char *) { return -1; }
int upgrade_start_async() { return -1; }
int gw_parse_do_upgrade() { return -1; }
int write_upgrade_status(int) { return -1; }
