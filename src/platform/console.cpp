#include "platform/console.h"

// Placeholder until the platform lands.
#include <cstdio>
#include <cstring>
void ignore_interrupts() {}
void screen_write(const char* data, size_t len) { std::fwrite(data, 1, len, stdout); }
void screen_puts(const char* s) { screen_write(s, std::strlen(s)); }
bool read_keyboard_line(char* buf, size_t) { buf[0] = '\0'; return false; }
