/*
 * Composes failure lines for stderr behind one shared prefix. Plain, formatted and fatal calls
 * pass through report_warning, while the errno pair writes its own line. A fatal call then leaves
 * through end_run.
 */
#include "common/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    // errno is passed on before the flush, which could overwrite it.
    error_report_errno(name, errno);
}

void error_line(const char* text)
{
    report_warning(text, nullptr);
}

void warning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring vsnprintf uses up args, so the real write needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A failed measurement (negative n) leaves text empty: only the prefix and line feed appear.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    report_warning(text.c_str(), nullptr);
}

void end_run(int status)
{
    std::fflush(stdout);
    // exit runs static destructors, but not those of the callers' locals.
    std::exit(status);
}
