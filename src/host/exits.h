// Exit statuses of mdmail-host: the sysexits values that mail transfer
// agents read (64 usage, 67 no such user, 75 try again later).
#pragma once

constexpr int HOST_OK = 0;
// collect: something was kept for the next pass, or refused.
constexpr int HOST_INCOMPLETE = 1;
constexpr int HOST_USAGE = 64;
constexpr int HOST_NO_USER = 67;
constexpr int HOST_CANNOT_CREATE = 73;
constexpr int HOST_TRY_LATER = 75;
