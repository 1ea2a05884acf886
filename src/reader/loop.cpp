/*
 * Runs the command prompt: each turn reads a line, acts on its first character as a command, then
 * parses the same line as a message number. current_message and message_count place the user in
 * index, which L and A fill anew, while D clears keep flags in table for the expunge after the
 * loop. Showing a message updates capture, from which R and S take their names, and last, the byte
 * range W copies in the text view. W also depends on the quote file the display wrote, so that
 * file stays until the loop ends.
 */
#include "reader/loop.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/report.h"
#include "common/text.h"
#include "outgoing/compose.h"
#include "platform/console.h"
#include "platform/device.h"
#include "platform/fsops.h"
#include "platform/mailfile.h"
#include "reader/display.h"
#include "reader/listing_screen.h"
#include "reader/writer.h"
#include "store/listing.h"
#include "store/paths.h"

namespace {

constexpr const char* RED = "\033[31;1m";
constexpr const char* YELLOW = "\033[33;1m";
constexpr const char* NORMAL = "\033[37;0m";
constexpr const char* HELP_HINT = "\n\nType Help or a question mark ('?') for help!\n\n";
constexpr const char* PROMPT_NUMBER = "Read message number %d>";
constexpr const char* PROMPT_END = "End of messages>";
constexpr const char* ERASE_ONLY_AFTER_A =
    "\033[31;1mErasing is only possible after execution of the 'A'-command!\033[37;0m\n";
constexpr const char* ASK_TARGET = "\nEnter filename or devicename:";
constexpr const char* READ_FIRST = "\nYou must read a message first...\n";

constexpr const char* HELP_TEXTS[] = {
    "\n\033[36;1mQ\033[37;0m=Quit\n",
    "\033[36;1mR\033[37;0m=Reply previous message\n",
    "\033[36;1mD\033[37;0m=Delete previous message\n",
    "\033[36;1mW\033[37;0m=Write previous message on file (or printer device)\n",
    "\033[36;1mS\033[37;0m=Send a new message\n",
    "\033[36;1mL\033[37;0m=List new messages\n",
    "\033[36;1mA\033[37;0m=List all messages (new and saved)\n",
    "\nSelect command, or enter message number and press <RETURN>\n\n",
};

constexpr size_t COMMAND_BUF = 160;   // 159 characters
constexpr size_t FILE_NAME_BUF = 80;  // 79 characters

// Cut at the capture's size, byte for byte.
void build_sender_text(reply_capture& capture, const char* mailbox_name,
                       const sender_names& sender)
{
    std::snprintf(capture.sender_text, sizeof capture.sender_text, "%s@%s", mailbox_name,
                  sender.server);
}

// Outgoing mail names the user in its From line; a reply to a message whose
// To line was empty has none.
const char* from_name(const reply_capture& capture, const sender_names& sender)
{
    // build_sender_text leaves at least the "@", so an empty text can only come from the To: line
    // of a shown message.
    return capture.sender_text[0] != '\0' ? sender.user : "";
}

// Leading spaces and tabs, one optional sign, then digits; no digits give 0.
// Held within int so that the prompt's "+ 1" stays defined.
int line_number(const char* line)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        // Digits stop counting once the value reaches INT_MAX + 1, so the long long cannot
        // overflow however long the line is. "99999999999" stops at 9999999999 and is then held to
        // INT_MAX.
        if (value < static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (*p - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// A flag of 1 keeps the message; D sets it to 0.
void reset_flags(message_table& table, int16_t mode)
{
    for (int i = 0; i < TABLE_ENTRIES; i++)
        table.keep_flags[i] = 1;
    table.list_mode = mode;
}

void print_prompt(int current_message, int message_count)
{
    screen_puts(YELLOW);
    // current_message is the one last chosen, so the prompt offers the next: 0 of 3 gives "Read
    // message number 1>", 3 of 3 gives the end prompt.
    if (current_message < message_count) {
        char text[64];
        std::snprintf(text, sizeof text, PROMPT_NUMBER, current_message + 1);
        screen_puts(text);
    } else {
        screen_puts(PROMPT_END);
    }
    screen_puts(NORMAL);
}

// Where message number (from 1) ends: at the next listed message, or where
// the listing found the last one ends (the file's end when it has no record).
mail_offset message_end(const dos_file& saved, const mailbox_index& index, int number,
                        int message_count)
{
    // Numbers count from 1 and offsets from 0, so offsets[number] is already the next message:
    // number 2 of 5 ends at offsets[2], where message 3 begins.
    if (number < message_count)
        return index.offsets[number];
    if (index.valid && index.count == message_count)
        return index.end_of_last;
    int64_t size = dos_size(saved);
    // Without a size the message's own start is returned, which makes the range empty.
    return size < 0 ? index.offsets[number - 1] : size;
}

// The message shown last, for W to a file in the text view.
struct shown_message {
    // Until a message has been shown, begin and end mean nothing. L and A leave all three as they
    // are, so W still finds the last shown message after a new listing.
    bool any = false;
    mail_offset begin = 0;
    mail_offset end = 0;
};

void write_command(dos_file& saved, display_view view, const shown_message& last)
{
    dos_file probe;
    // The quote file's presence is the test for a message having been shown; it is closed again
    // before the name is asked.
    if (!working_open(probe, quote_file, "r")) {
        screen_puts(READ_FIRST);
        return;
    }
    dos_close(probe);
    screen_puts(ASK_TARGET);
    char name[FILE_NAME_BUF];
    if (!read_keyboard_line(name, sizeof name))
        return;
    // An empty name cancels the command.
    if (name[0] == '\0')
        return;
    // A file keeps the mail as stored; a device (the printer) gets the text
    // shown.
    if (view == DISPLAY_TEXT && last.any && !is_dos_device(name))
        write_stored_message(name, saved, last.begin, last.end);
    else
        write_message_to(name);
}

}  // namespace

int reader_loop(dos_file& saved, message_table& table, mailbox_index& index, int message_count,
                mail_offset new_mail_offset, const char* mailbox_name, const sender_names& sender)
{
    int current_message = 0;
    bool quit = false;
    reply_capture capture{};
    build_sender_text(capture, mailbox_name, sender);
    display_view view = view_from_environment();
    shown_message last;

    screen_puts(RED);
    screen_puts(HELP_HINT);
    screen_puts(NORMAL);

    char line[COMMAND_BUF];
    while (!quit) {
        print_prompt(current_message, message_count);
        // The end of input leaves the loop as Q does, so the quote file is still removed below.
        if (!read_keyboard_line(line, sizeof line))
            break;

        // The switch does not end the turn: the number test below sees the same line. A command
        // such as "d" parses as 0 there and selects nothing, while "5" matches no case here and
        // goes on to be shown.
        switch (line[0]) {
        case 'q':
        case 'Q':
            quit = true;
            break;
        case 'd':
        case 'D':
            if (current_message > 0) {
                if (table.list_mode == LIST_ALL) {
                    // current_message can be beyond the list, after a number that is too large or
                    // RETURN at the end, so it is checked before it indexes the flags.
                    if (current_message <= message_count)
                        table.keep_flags[current_message - 1] = 0;
                } else {
                    screen_puts(ERASE_ONLY_AFTER_A);
                }
            }
            break;
        case 'h':
        case 'H':
        case '?':
            for (const char* text : HELP_TEXTS)
                screen_puts(text);
            break;
        case 'r':
        case 'R':
            // A message that could not be queued has said why, and where its
            // text is kept: the run ends there, the quote file left.
            if (compose_and_queue(capture.reply_address, mailbox_name, from_name(capture, sender),
                                  capture.reply_subject)
                    .status == COMPOSE_FAILED)
                return EXIT_FAILED;
            break;
        case 's':
        case 'S':
            // A shown message's To: line may have replaced the sender text, so it is built again
            // before a new message names its sender.
            build_sender_text(capture, mailbox_name, sender);
            if (send_new_message(mailbox_name, from_name(capture, sender)).status == COMPOSE_FAILED)
                return EXIT_FAILED;
            break;
        case 'l':
        case 'L':
            // Flags are reset only when the mode changes. A second A keeps the D marks; L after A
            // drops them, and the run then ends without an expunge, which needs LIST_ALL.
            if (table.list_mode != LIST_NEW)
                reset_flags(table, LIST_NEW);
            message_count = index_and_list(saved, table, new_mail_offset, index);
            // Back before the first entry, so that RETURN shows message 1 of the new listing.
            current_message = 0;
            break;
        case 'a':
        case 'A':
            if (table.list_mode != LIST_ALL)
                reset_flags(table, LIST_ALL);
            message_count = index_and_list(saved, table, 0, index);
            // Everything counts as passed: the prompt shows the end, and a message is read by
            // typing its number.
            current_message = message_count;
            break;
        case 'w':
        case 'W':
            write_command(saved, view, last);
            break;
        default:
            break;
        }

        bool selected = false;
        int number = line_number(line);
        if (number != 0) {
            current_message = number;
            selected = true;
        }
        if (line[0] == '\0') {
            // RETURN steps on to the next message and stops one past the last: with 3 messages, 3
            // becomes 4 and stays there, and nothing is shown.
            if (current_message <= message_count)
                current_message++;
            selected = true;
        }
        // Even a number past the end: R then has no one to answer.
        if (selected)
            forget_shown_message(capture);
        // Both bounds are needed, because a typed number may be negative or past the end and is
        // kept in current_message either way.
        if (selected && current_message >= 1 && current_message <= message_count) {
            last.any = true;
            last.begin = index.offsets[current_message - 1];
            last.end = message_end(saved, index, current_message, message_count);
            display_message(saved, last.begin, last.end, view, capture);
        }
    }

    // No quote file is the normal case when no message was shown, so ENOENT is not reported.
    if (dos_remove(quote_file) != 0 && errno != ENOENT)
        error_report(quote_file);
    return EXIT_NORMAL;
}
