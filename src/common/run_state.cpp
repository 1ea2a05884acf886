/*
 * Holds the run's two global names, both empty strings until filled.
 */
#include "common/run_state.h"

char user_name[USER_NAME_SIZE];
char server_name[SERVER_NAME_SIZE];
