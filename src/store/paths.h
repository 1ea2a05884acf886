// Where the working files lie that carry a run's state from one step to the
// next. The mail drive's own files are store/drive_files.h's.
#pragma once

// The output of "net name", in the current folder, read during start-up.
constexpr const char* net_output_file = "nfs.tmp";
// The captured DIR listing of mailbox discovery, in the temporary folder.
constexpr const char* capture_file = "slask";
// The last message shown, quoted, in the current folder: written by the
// display, read by W and by the editor of a reply.
constexpr const char* quote_file = "msgtmp";
