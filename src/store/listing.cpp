#include "store/listing.h"

// Placeholder until the listing lands.
int index_and_list(dos_file&, mail_offset*, mail_offset, const uint16_t*) { return 0; }
bool is_separator(const char*, size_t) { return false; }
