/*
 * Defines the storage behind two shared name buffers, zero-filled at start.
 */
#include "common/records.h"

char user_name[USER_NAME_SIZE];
char server_name[SERVER_NAME_SIZE];
