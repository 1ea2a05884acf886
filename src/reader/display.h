// Showing one message, writing the quote file, capturing reply headers.
#pragma once

#include "common/run_state.h"
#include "platform/file.h"

// Shows the message whose separator line is at offset, rewrites the quote
// file and updates capture.
void display_message(dos_file& saved, mail_offset offset, reply_capture& capture);

// Header capture on one piece (not the separator line).
void capture_headers(const char* piece, reply_capture& capture);
