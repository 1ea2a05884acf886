// The PC-NFS "net name" stand-in.
#pragma once

#include <cstddef>

// The NFS server of the mount (in the mount table text, /proc/mounts form)
// that holds host_path, into out; false when that mount is not NFS.
bool nfs_server_for(const char* mounts_text, const char* host_path, char* out, size_t outsize);
