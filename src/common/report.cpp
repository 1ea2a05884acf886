#include "common/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* report_prefix = "";

}  // namespace

void set_report_prefix(const char* prefix)
{
    report_prefix = prefix != nullptr ? prefix : "";
}

void report_warning(const char* name, const char* what, int err)
{
    std::fflush(stdout);
    // One write: the line stays whole beside other writers.
    std::fprintf(stderr, "%s%s%s%s%s%s\n", report_prefix, name, what != nullptr ? ": " : "",
                 what != nullptr ? what : "", err != 0 ? ": " : "",
                 err != 0 ? std::strerror(err) : "");
    std::fflush(stderr);
}

void report_fatal(const char* name, const char* what, int err)
{
    report_warning(name, what, err);
    end_run(EXIT_FAILED);
}

void error_report_errno(const char* name, int err)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s%s: %s\n", report_prefix, name, std::strerror(err));
    std::fflush(stderr);
}

void error_report(const char* name)
{
    error_report_errno(name, errno);
}

void error_line(const char* text)
{
    report_warning(text, nullptr);
}

void end_run(int status)
{
    std::fflush(stdout);
    std::exit(status);
}
