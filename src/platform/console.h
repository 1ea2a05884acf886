// Screen, keyboard and the interrupt key.
#pragma once

#include <cstddef>

// Ignores SIGINT and SIGQUIT (the Ctrl-Break stand-in) for the whole run.
void ignore_interrupts();

// Writes bytes to the screen as data.
void screen_write(const char* data, size_t len);
void screen_puts(const char* s);

// Reads one keyboard line into buf (size bufsize) after flushing the screen.
// The line feed is dropped; a longer line is cut to bufsize - 1 bytes and the
// rest of it is discarded. Reads byte by byte, never ahead of the line: the
// editor shares the keyboard. False at end of input (nothing read).
bool read_keyboard_line(char* buf, size_t bufsize);
