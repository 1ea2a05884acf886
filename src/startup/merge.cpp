#include "startup/merge.h"

// Placeholder until the merge lands.
mail_offset merge_new_mail(const char*) { return -1; }
