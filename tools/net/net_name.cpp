// Placeholder until the PC-NFS stand-in lands.
#include "net_name.h"
bool nfs_server_for(const char*, const char*, char* out, size_t) { out[0] = '\0'; return false; }
