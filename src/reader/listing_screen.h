// The listing on the screen: the index the store hands back, numbered, with
// the D marks, and what the end-of-run expunge has to tell.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "store/expunge.h"
#include "store/listing.h"

constexpr const char* TABLE_FULL_NOTICE = "\nCan not index more messages!\n\n";

// Prints the full-table notice when due and the numbered entries, with the
// D marks of keep_flags.
void print_listing(const mailbox_index& index, const uint16_t* keep_flags);

// The listing as the L and A commands show it: a line on the error output
// first when a read cut the index short, the entries, then the full
// table's advice on the error output.
void show_listing(const mailbox_index& index, const uint16_t* keep_flags);

// Indexes saved from start_offset through index (index_for_listing) and
// shows it with the table's marks; the count of messages listed. Nothing
// shown for a negative start_offset.
int index_and_list(const dos_file& saved, const message_table& table, mail_offset start_offset,
                   mailbox_index& index);

// What the expunge did, as the run's end shows it: the listing it hands
// back, then one line on the error output unless all went well (and the
// screen's notice when no copy could be made).
void show_expunge(const expunge_result& result, const message_table& table);
