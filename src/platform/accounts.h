// Who this run is and whom it acts for: accounts of the user database, this
// process and this machine's name.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ACCOUNT_NAME_SIZE = 256;

// An account of the user database.
struct host_account {
    uint32_t uid = 0;
    uint32_t gid = 0;
    char name[ACCOUNT_NAME_SIZE] = {0};
    char gecos[ACCOUNT_NAME_SIZE] = {0};  // the comment field, cut to fit
};

enum account_lookup {
    ACCOUNT_FOUND,
    ACCOUNT_MISSING,        // the database answered: no such account
    ACCOUNT_LOOKUP_FAILED,  // the database could not answer (errno set)
};

account_lookup account_by_name(const char* name, host_account& out);
account_lookup account_by_uid(uint32_t uid, host_account& out);

// The real user id of this process.
uint32_t current_uid();

// This process's id.
long this_process_id();

// This host's name. False with errno.
bool this_host_name(char* out, size_t outsize);
