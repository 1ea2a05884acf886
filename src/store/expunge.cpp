#include "store/expunge.h"

// Placeholder until the expunge lands.
void expunge_deleted(mail_offset*, const uint16_t*, const char*) {}
