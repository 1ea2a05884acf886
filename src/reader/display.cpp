#include "reader/display.h"

// Placeholder until the display lands.
void display_message(dos_file&, mail_offset, reply_capture&) {}
void capture_headers(const char*, reply_capture&) {}
