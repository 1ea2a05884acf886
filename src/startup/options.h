// The two options a Linux user expects: --help and --version.
#pragma once

// When arg is exactly "--help" or "--version", prints the text on the
// standard output and gives the status to end with: 0, or 1 when the text
// could not be written (said in one line). The mail drive is not touched
// and no command runs. Any other argument gives -1: it keeps its meaning
// for the run.
int answer_option(const char* arg);
