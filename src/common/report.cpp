#include "common/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void error_report_errno(const char* name, int err)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name, std::strerror(err));
    std::fflush(stderr);
}

void error_report(const char* name)
{
    error_report_errno(name, errno);
}

void error_line(const char* text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
}

void end_run(int status)
{
    std::fflush(stdout);
    std::exit(status);
}
