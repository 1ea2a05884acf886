// The PC-NFS "net name" stand-in.
#pragma once

#include <cstddef>

// The NFS server of the mount (in the mount table text, /proc/mounts form)
// that holds posix_path, into out; false when that mount is not NFS, its
// server cannot be told, or the name does not fit. posix_path must be
// absolute and free of links (realpath). The mount that holds it is the one
// with the longest mount point covering it; of two at one point, the later
// one (mounted on top).
bool nfs_server_for(const char* mounts_text, const char* posix_path, char* out, size_t outsize);
